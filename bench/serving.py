#!/usr/bin/env python3
"""Requests per second through real web servers, side by side in one run:

- the catalog page through nginx and the program as FastCGI workers;
- the same page through lighttpd, a CGI process per request;
- a minimal libfcgi responder (bench/fcgi_floor.c) that writes the same
  bytes, in the program's place behind the same nginx configuration;
- nginx serving the same page as a static file;
- adds to the cart through FastCGI and through CGI, each to a cart of its
  own (a Host of its own per request), so every add does the same work.

Each site is laid out and started as scripts/serve does it
(deploy/serve-site). wrk drives them in turns, round after round, so load
from elsewhere on the machine falls on all alike; the median round counts.
Run through bench/run, which builds the programs first. Prints a Markdown
report; exits 1 when a target is missed.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "server"))
from served_site import PROGRAM_PATH, ServedSite  # noqa: E402

ADD_BODY = "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku"
CATALOG_TITLE = b"<title>T.R.K. - Afterburner Enhancer</title>"

# Every add under a Host of its own: a new cart of one entry each time.
ADD_SCRIPT = """
counter = 0
request = function()
  counter = counter + 1
  return wrk.format("POST", "%s/VhoditDoKosiku",
    {["Host"] = "add" .. counter .. ".bench", ["Content-Type"] = "application/x-www-form-urlencoded"},
    "%s")
end
""" % (PROGRAM_PATH, ADD_BODY)


def wrk(url, seconds, connections, script=None):
    command = ["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds]
    if script:
        command += ["-s", script]
    result = subprocess.run(command + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, check=True)
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", result.stdout).group(1))
    # Any error (socket errors, non-2xx answers) spoils the figure.
    problems = re.findall(r"(Socket errors:.*|Non-2xx or 3xx responses: \d+)", result.stdout)
    return rate, problems


def fetch(url, body=None, host=None):
    request = urllib.request.Request(url, data=body.encode() if body else None)
    if host:
        request.add_header("Host", host)
    with urllib.request.urlopen(request, timeout=20) as answer:
        return answer.status, answer.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True,
                        help="build directory with KupecCGI.exe, the images and bench/fcgi_floor")
    parser.add_argument("--seconds", type=int, default=5, help="length of one wrk run")
    parser.add_argument("--rounds", type=int, default=3, help="turns of all the runs")
    parser.add_argument("--connections", type=int, default=4, help="wrk's connections")
    parser.add_argument("--workers", type=int, default=4, help="FastCGI workers behind nginx")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    floor = build / "bench" / "fcgi_floor"
    for tool in ("wrk", "nginx", "lighttpd", "spawn-fcgi"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/install-deps)" % tool)

    scratch = Path(tempfile.mkdtemp(prefix="kupec-bench-"))
    scratch.chmod(0o755)  # the workers may run as www-data
    workers = ["--workers", args.workers]
    fastcgi = ServedSite(build, "nginx", site=scratch / "fastcgi", options=workers)
    # nginx keeps its connections to the workers (deploy/nginx.conf.in), and
    # libfcgi serves one connection at a time until the server closes it: the
    # floor gets a process for every connection nginx may keep (8 for each
    # of its processes), or its requests wait behind kept idle ones.
    floor_workers = ["--workers", str(max(int(args.workers), 8 * (os.cpu_count() or 1)))]
    floor_site = ServedSite(build, "nginx", site=scratch / "floor",
                            options=floor_workers + ["--program", floor])
    cgi = ServedSite(build, "lighttpd", site=scratch / "cgi")
    sites = [fastcgi, floor_site, cgi]
    started = time.time()
    load_before = os.getloadavg()
    try:
        for site in sites:
            site.start()
        # The catalog answer as the program writes it (header block and page)
        # for the floor, and the page alone as nginx's static file.
        answer = subprocess.run([str(build / "KupecCGI.exe")], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, check=True, cwd=scratch,
                                env={"REQUEST_METHOD": "GET", "SERVER_PROTOCOL": "HTTP/1.1",
                                     "HTTP_HOST": "bench", "SCRIPT_NAME": PROGRAM_PATH}).stdout
        page = answer.partition(b"\r\n\r\n")[2]
        (floor_site.cgi_bin / "floor-answer").write_bytes(answer)
        (fastcgi.cgi_bin / "images" / "catalog.html").write_bytes(page)
        for path in (floor_site.cgi_bin / "floor-answer", fastcgi.cgi_bin / "images" / "catalog.html"):
            path.chmod(0o644)
        add_script = scratch / "add.lua"
        add_script.write_text(ADD_SCRIPT)

        runs = [
            ("catalog page, nginx + FastCGI", fastcgi.url, None),
            ("catalog page, lighttpd + CGI", cgi.url, None),
            ("floor responder, nginx + FastCGI", floor_site.url, None),
            ("static file, nginx", fastcgi.base_url + "/cgi-bin/images/catalog.html", None),
            ("add, nginx + FastCGI", fastcgi.url, str(add_script)),
            ("add, lighttpd + CGI", cgi.url, str(add_script)),
        ]
        # Each answers as it should before it is timed.
        for label, url, _ in runs[:3]:
            status, body = fetch(url)
            if status != 200 or CATALOG_TITLE not in body:
                sys.exit("%s: not the catalog page: %r" % (label, body[:200]))
        status, body = fetch(runs[3][1])
        if status != 200 or body != page:
            sys.exit("the static file is not the catalog page")
        for site in (fastcgi, cgi):
            status, body = fetch(site.url + "/VhoditDoKosiku", ADD_BODY, "check.bench")
            if status != 200 or b"Gun Coolant Mk II" not in body:
                sys.exit("an add did not answer with the cart: %r" % body[:200])
        for _, url, script in runs:
            wrk(url, 1, args.connections, script)  # warm up
        rates = {label: [] for label, _, _ in runs}
        problems = {label: [] for label, _, _ in runs}
        for _ in range(args.rounds):
            for label, url, script in runs:
                rate, found = wrk(url, args.seconds, args.connections, script)
                rates[label].append(rate)
                problems[label] += found
    finally:
        for site in sites:
            site.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    median = {label: statistics.median(values) for label, values in rates.items()}
    out = ["## Through the web servers", ""]
    out.append("wrk, %d connections, one thread; %d rounds of %d s per line, all lines in "
               "turns; %d FastCGI workers behind nginx; the median round counts. Load "
               "average %s at the start, %s at the end; %.0f s in all." % (
                   args.connections, args.rounds, args.seconds, args.workers,
                   " ".join("%.2f" % x for x in load_before),
                   " ".join("%.2f" % x for x in os.getloadavg()), time.time() - started))
    out.append("")
    out.append("| what | requests/s | rounds | errors |")
    out.append("|---|---:|---|---|")
    for label, _, _ in runs:
        out.append("| %s | %.0f | %s | %s |" % (
            label, median[label], ", ".join("%.0f" % r for r in rates[label]),
            "; ".join(problems[label]) or "none"))
    out.append("")
    fcgi = median["catalog page, nginx + FastCGI"]
    ratios = [
        ("catalog page, FastCGI / CGI", fcgi / median["catalog page, lighttpd + CGI"], 10.0),
        ("catalog page, FastCGI / floor responder",
         fcgi / median["floor responder, nginx + FastCGI"], 0.9),
        ("catalog page, FastCGI / static file", fcgi / median["static file, nginx"], None),
        ("add, FastCGI / CGI", median["add, nginx + FastCGI"] / median["add, lighttpd + CGI"], None),
    ]
    out.append("| ratio | | target |")
    out.append("|---|---:|---|")
    missed = [label for label in problems if problems[label]]
    for label, value, goal in ratios:
        verdict = "(reported)"
        if goal is not None:
            verdict = "≥ %g: %s" % (goal, "met" if value >= goal else "**missed**")
            if value < goal:
                missed.append(label)
        out.append("| %s | %.2f | %s |" % (label, value, verdict))
    print("\n".join(out))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
