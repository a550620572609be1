#!/usr/bin/env python3
"""A steady stream of shop requests through a web server, for as long as a
file exists and at least until it made a number of requests: each client walks catalog page, add, cart view and removal on
a cart of its own, one request after the other on fresh connections, as
browsers do. Any answer but the expected status is a failure, noted with
its time and reason; the client then starts its walk over. At the end one JSON line: the counts and failures.

    stream.py --url URL --while FILE [--at-least N] [--clients N]
"""
import argparse
import http.client
import json
import os
import threading
import time
import urllib.parse

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
REMOVE_FIRST = "0000=yes&vyhod=Vyhodit+z+ko%9A%EDku"


# The requests of one round: (method, path, body, a text the page holds).
WALK = [
    ("GET", "", None, b"T.R.K."),
    ("POST", "/VhoditDoKosiku", "zbozi=Mines&pocet=2&kosik=Vhodit+do+kosiku", b"Mines"),
    ("POST", "/InformaceOKosiku", "posun=x", b"Mines"),
    ("POST", "/VymazKosik", REMOVE_FIRST, b"T.R.K."),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--while", dest="flag", required=True)
    parser.add_argument("--at-least", type=int, default=0)
    parser.add_argument("--clients", type=int, default=4)
    args = parser.parse_args()
    url = urllib.parse.urlsplit(args.url)
    lock = threading.Lock()
    counts = {"requests": 0, "failed": 0}
    failures = []
    started = time.monotonic()

    def client(number):
        host = f"stream{number}.test"
        while os.path.exists(args.flag) or counts["requests"] < args.at_least:
            for method, path, body, expected in WALK:
                reason = None
                try:
                    connection = http.client.HTTPConnection(url.hostname, url.port or 80,
                                                            timeout=30)
                    headers = dict(FORM) if body is not None else {}
                    headers["Host"] = host
                    connection.request(method, url.path + path, body=body, headers=headers)
                    answer = connection.getresponse()
                    text = answer.read()
                    connection.close()
                    if answer.status != 200 or expected not in text:
                        reason = f"{answer.status} {text[:120]!r}"
                except (OSError, http.client.HTTPException) as error:
                    reason = f"{type(error).__name__}: {error}"
                with lock:
                    counts["requests"] += 1
                    if reason is not None:
                        counts["failed"] += 1
                        failures.append(
                            f"{time.monotonic() - started:.2f}s {method} {path}: {reason}")
                if reason is not None:
                    # The rest of the walk builds on this step (a view
                    # after a lost add shows no entry, a removal then
                    # finds no cart): the client starts over, as a
                    # visitor would, and one fault counts once.
                    break

    threads = [threading.Thread(target=client, args=(n,)) for n in range(args.clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    counts["seconds"] = round(time.monotonic() - started, 1)
    counts["failures"] = failures[:50]
    print(json.dumps(counts))


if __name__ == "__main__":
    main()
