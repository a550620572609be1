#!/usr/bin/env python3
"""Load on one cart through nginx and four FastCGI workers: a thousand adds
and removals at once, from many connections. Every add that was answered
is in the cart, and the removals took exactly the entries they ticked.

    load_test.py --build BUILD_DIR
"""

import argparse
import concurrent.futures
import http.client
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
from served_site import PROGRAM_PATH, ServedSite  # noqa: E402

ARGS = None
HOST = "load.nginx.example"
WORKERS = 4
CONNECTIONS = 64
PRELOADED = 400  # the removals take these, one each
REMOVALS = 400
ADDS = 600  # with the preloaded ones, never above the cart bound of 1,000
MINES_PRICE = 150
DECOYS_PRICE = 400


def entry(product, quantity, unit_price):
    return b"%s\r\n%d\r\n%d\r\n" % (product, quantity, quantity * unit_price)


def post(port, path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        connection.request("POST", PROGRAM_PATH + path, body=body,
                           headers={"Host": HOST,
                                    "Content-Type": "application/x-www-form-urlencoded"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class FastCGILoadTest(unittest.TestCase):
    def test_a_thousand_adds_and_removals_on_one_cart_lose_nothing(self):
        with ServedSite(ARGS.build, "nginx", options=["--workers", str(WORKERS)]) as site:
            cart = site.cgi_bin / "Hosts" / HOST
            preloaded = [entry(b"Decoys", q, DECOYS_PRICE) for q in range(1, PRELOADED + 1)]
            cart.write_bytes(b"".join(preloaded))
            cart.chmod(0o666)  # the workers may run as www-data
            # Interleaved, so that both kinds start early and late: two
            # removals in every five requests. An add's quantity names it.
            requests = []
            quantity = 0
            for i in range(ADDS + REMOVALS):
                if i % 5 in (1, 3):
                    requests.append(("/VymazKosik", b"0000=yes&vyhod=Vyhodit+z+ko%9A%EDku", None))
                else:
                    quantity += 1
                    requests.append(("/VhoditDoKosiku",
                                     b"zbozi=Mines&pocet=%d&kosik=Vhodit+do+kosiku" % quantity,
                                     quantity))
            self.assertEqual(sum(1 for r in requests if r[2] is None), REMOVALS)
            self.assertEqual(sorted(r[2] for r in requests if r[2] is not None),
                             list(range(1, ADDS + 1)))

            started = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(CONNECTIONS) as pool:
                answers = list(pool.map(lambda r: post(site.port, r[0], r[1]), requests))
            took = time.monotonic() - started

            failed = [(path, status, page[:300]) for (path, _, _), (status, page)
                      in zip(requests, answers) if status != 200]
            self.assertEqual(failed, [], site.error_log()[-2000:])
            for (path, _, quantity), (_, page) in zip(requests, answers):
                if quantity is not None:  # an add answers with the cart, its entry in it
                    self.assertIn(b"Mines", page)
            # The removals took the preloaded entries, oldest first; every add
            # is there, once.
            rows = cart.read_bytes().split(b"\r\n")
            self.assertEqual(rows[-1], b"")
            entries = [b"\r\n".join(rows[i:i + 3]) + b"\r\n" for i in range(0, len(rows) - 1, 3)]
            added = sorted(entry(b"Mines", q, MINES_PRICE) for _, _, q in requests if q is not None)
            self.assertEqual(sorted(entries), added)
            print(f"[ figures  ] nginx, {WORKERS} workers: {ADDS} adds and {REMOVALS} removals "
                  f"on one cart from {CONNECTIONS} connections in {took:.1f} s, 0 lost",
                  file=sys.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
