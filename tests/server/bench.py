#!/usr/bin/env python3
"""Requests per second of the shop's catalog page through the real server,
against a CGI program that does nothing (minimal_cgi.c) served in the shop's
place by the same server and configuration. Prints both and their ratio.

    bench.py --build BUILD_DIR [--server lighttpd|apache] [--seconds 10]
             [--connections 4]

Uses wrk (scripts/packages.d/server.list). Loopback only.
"""

import argparse
import re
import shutil
import subprocess
import sys
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
from served_site import ServedSite  # noqa: E402


def wrk(url, seconds, connections):
    result = subprocess.run(
        ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency", url],
        capture_output=True, text=True, check=True)
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", result.stdout).group(1))
    # Any error (socket errors, non-2xx answers) spoils the figure.
    problems = re.findall(r"(Socket errors:.*|Non-2xx or 3xx responses: \d+)", result.stdout)
    median = re.search(r"50%\s+(\S+)", result.stdout).group(1)
    return rate, median, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--server", default="lighttpd", choices=["lighttpd", "apache"])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=4)
    args = parser.parse_args()
    floor_program = Path(args.build) / "tests" / "server" / "kupec_minimal_cgi"
    if not floor_program.exists():
        sys.exit(f"{floor_program} is missing; build the target kupec_minimal_cgi")
    if not shutil.which("wrk"):
        sys.exit("wrk is missing (scripts/install-deps)")

    rows = []
    for label in ("shop catalog page", "minimal C CGI"):
        with ServedSite(args.build, args.server) as site:
            if label == "minimal C CGI":
                # Same path, same server configuration; only the program differs.
                shutil.copy(floor_program, site.cgi_bin / "KupecCGI.exe")
            with urllib.request.urlopen(site.url) as answer:
                page = answer.read()
                assert answer.status == 200, answer.status
            if label == "shop catalog page":
                assert b"<title>T.R.K. - Afterburner Enhancer</title>" in page, page[:200]
            wrk(site.url, 1, args.connections)  # warm the caches
            rows.append((label, *wrk(site.url, args.seconds, args.connections)))

    print(f"{args.server}, {args.connections} connections, {args.seconds} s each:")
    for label, rate, median, problems in rows:
        print(f"  {label:18} {rate:9.1f} requests/s  median latency {median}"
              + (f"  ({'; '.join(problems)})" if problems else ""))
    print(f"  shop / minimal     {rows[0][1] / rows[1][1]:9.2f}")
    if any(problems for *_, problems in rows):
        sys.exit("errors during the run; the figures are not usable")


if __name__ == "__main__":
    main()
