#!/usr/bin/env python3
"""Clients that send their POST bodies a byte at a time, through a server in
front of ONE worker: servers that pass a body on as it arrives hand the
worker connections that trickle, and another visitor's catalog page must
still come within a second.

    slow_bodies_test.py --build BUILD_DIR --server SERVER
    slow_bodies_test.py --url http://127.0.0.1:PORT/cgi-bin/KupecCGI.exe

With --url, through a shop served already (the package's snippets), by
however many workers it has.
"""

import argparse
import http.client
import socket
import sys
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
from served_site import PROGRAM_PATH, ServedSite  # noqa: E402

ARGS = None
SLOW_CLIENTS = 8
BODY = b"posun=" + b"x" * 54  # 60 bytes
SLOWEST = 1.0  # seconds


def trickle(port, program, stop):
    """Sends POSTs a byte every 0.2 s until stop is set, a new one when
    the server ends the last."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                sock.sendall(f"POST {program}/InformaceOKosiku HTTP/1.1\r\n"
                             f"Host: slow.example\r\nContent-Length: {len(BODY)}\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n\r\n".encode())
                for byte in BODY:
                    if stop.wait(0.2):
                        return
                    sock.sendall(bytes([byte]))
                sock.recv(65536)
        except OSError:
            time.sleep(0.1)


class SlowBodiesTest(unittest.TestCase):
    def test_slow_bodies_leave_the_catalog_answered_at_once(self):
        if ARGS.url:
            url = urllib.parse.urlsplit(ARGS.url)
            self.catalog_stays_answered(url.port or 80, url.path, "served already")
        else:
            with ServedSite(ARGS.build, ARGS.server, options=["--workers", "1"]) as site:
                self.catalog_stays_answered(site.port, PROGRAM_PATH, "one worker")

    def catalog_stays_answered(self, port, program, workers):
        stop = threading.Event()
        threads = [threading.Thread(target=trickle, args=(port, program, stop))
                   for _ in range(SLOW_CLIENTS)]
        for thread in threads:
            thread.start()
        took = []
        try:
            time.sleep(1.0)
            for _ in range(10):
                start = time.monotonic()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                connection.request("GET", program, headers={"Host": "fast.example"})
                response = connection.getresponse()
                body = response.read()
                connection.close()
                took.append(time.monotonic() - start)
                self.assertEqual(response.status, 200)
                self.assertTrue(body.startswith(b"<html><head><title>T.R.K."))
                time.sleep(0.5)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        print(f"[ figures  ] {ARGS.server or ARGS.url}, {workers}, {SLOW_CLIENTS} slow bodies: "
              f"catalog slowest {max(took) * 1000:.0f} ms of {len(took)}", file=sys.stderr)
        self.assertLess(max(took), SLOWEST)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build")
    parser.add_argument("--server")
    parser.add_argument("--url")
    ARGS, rest = parser.parse_known_args()
    if not ARGS.url and not (ARGS.build and ARGS.server):
        parser.error("give --build and --server, or --url")
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
