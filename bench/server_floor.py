#!/usr/bin/env python3
"""Requests per second of the shop's catalog page through the real server,
against a CGI program that does nothing (tests/server/minimal_cgi.c, linked
dynamically and statically) served in the shop's place by the same server
and configuration. Prints the rates and the shop's ratio to each.

    bench/server_floor.py --build BUILD_DIR [--server lighttpd|apache] [--seconds 10]
                          [--connections 4] [--rounds 3] [--floor-build DIR]

Uses wrk (scripts/packages.d/bench.list). Loopback only.
"""

import argparse
import re
import shutil
import statistics
import subprocess
import sys
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "harness"))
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
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--floor-build", help="build tree with the minimal programs "
                        "(default: --build)")
    args = parser.parse_args()
    floors_dir = Path(args.floor_build or args.build) / "tests" / "server"
    floors = {"minimal C, dynamic": floors_dir / "kupec_minimal_cgi",
              "minimal C, static": floors_dir / "kupec_minimal_cgi_static"}
    for program in floors.values():
        if not program.exists():
            sys.exit(f"{program} is missing; build the targets kupec_minimal_cgi*")
    if not shutil.which("wrk"):
        sys.exit("wrk is missing (scripts/install-deps)")

    # All sites run at once and the measurements alternate, so that load
    # from elsewhere on the machine falls on each alike.
    labels = ["shop catalog page", *floors]
    sites = [ServedSite(args.build, args.server) for _ in labels]
    try:
        for site in sites:
            site.start()
        for label, site in zip(labels[1:], sites[1:]):
            # Same path, same server configuration; only the program differs.
            shutil.copy(floors[label], site.cgi_bin / "KupecCGI.exe")
        for index, site in enumerate(sites):
            with urllib.request.urlopen(site.url) as answer:
                page = answer.read()
            marker = b"<title>T.R.K. - Afterburner Enhancer</title>" if index == 0 else b"ok"
            assert answer.status == 200 and marker in page, page[:200]
            wrk(site.url, 1, args.connections)  # warm the caches
        runs = {label: [] for label in labels}
        for _ in range(args.rounds):
            for label, site in zip(labels, sites):
                runs[label].append(wrk(site.url, args.seconds, args.connections))
    finally:
        for site in sites:
            site.stop()

    print(f"{args.server}, {args.connections} connections, {args.rounds} rounds of "
          f"{args.seconds} s each (median round):")
    medians = {}
    for label in labels:
        medians[label] = statistics.median(rate for rate, _, _ in runs[label])
        problems = [p for _, _, found in runs[label] for p in found]
        print(f"  {label:18} {medians[label]:8.1f} requests/s, median latency "
              f"{runs[label][0][1]} (rounds: "
              + ", ".join(f"{rate:.0f}" for rate, _, _ in runs[label]) + ")"
              + (f"  ({'; '.join(problems)})" if problems else ""))
    for label in labels[1:]:
        print(f"  shop / {label:11} {medians[labels[0]] / medians[label]:8.2f}")
    if any(found for label in labels for _, _, found in runs[label]):
        sys.exit("errors during the run; the figures are not usable")


if __name__ == "__main__":
    main()
