#!/usr/bin/env python3
"""A steady stream of requests through a server that keeps its FastCGI
connections or writes a request's records in its own order, to ONE worker:
every answer is the shop's page, and none waits a second or more (as it
would behind a connection the server keeps idle, or after a connection
closed while the server still wrote to it).

    stream_test.py --build BUILD_DIR --server SERVER [--requests N]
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
HOST = "stream.example"
SLOWEST = 1.0  # seconds


def stream(port, count):
    """count requests on one kept HTTP connection, catalog pages and cart
    views (a POST with a body) in turn; (bad answers, slowest seconds)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    bad = []
    slowest = 0.0
    try:
        for i in range(count):
            post = i % 2 == 1
            start = time.monotonic()
            try:
                if post:
                    connection.request("POST", PROGRAM_PATH + "/InformaceOKosiku", body=b"posun=x",
                                       headers={"Host": HOST, "Content-Type":
                                                "application/x-www-form-urlencoded"})
                else:
                    connection.request("GET", PROGRAM_PATH, headers={"Host": HOST})
                response = connection.getresponse()
                body = response.read()
            except (OSError, http.client.HTTPException) as error:
                bad.append(f"request {i}: {error!r}")
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                continue
            slowest = max(slowest, time.monotonic() - start)
            if response.status != 200 or not body.startswith(b"<html><head><title>T.R.K."):
                bad.append(f"request {i}: {response.status} {body[:80]!r}")
    finally:
        connection.close()
    return bad, slowest


class SteadyStreamTest(unittest.TestCase):
    def run_clients(self, site, clients):
        each = ARGS.requests // clients
        with concurrent.futures.ThreadPoolExecutor(clients) as pool:
            results = list(pool.map(lambda _: stream(site.port, each), range(clients)))
        bad = [line for lines, _ in results for line in lines]
        slowest = max(s for _, s in results)
        print(f"[ figures  ] {ARGS.server}, one worker, {clients} client(s): "
              f"{each * clients} requests, {len(bad)} not the shop's, slowest {slowest * 1000:.0f} ms",
              file=sys.stderr)
        self.assertEqual(bad[:5], [], f"{len(bad)} answers were not the shop's")
        self.assertLess(slowest, SLOWEST)

    def test_one_and_several_clients_get_every_page_without_waiting(self):
        with ServedSite(ARGS.build, ARGS.server, options=["--workers", "1"]) as site:
            for clients in (1, 4):
                with self.subTest(clients=clients):
                    self.run_clients(site, clients)
            errors = [line for line in site.error_log().splitlines()
                      if "broken pipe" in line.lower() or "reset by peer" in line.lower()]
            self.assertEqual(errors[:5], [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--requests", type=int, default=10000)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
