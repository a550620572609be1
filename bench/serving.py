#!/usr/bin/env python3
"""Requests per second through real web servers, side by side in one run:

- the catalog page through nginx and the program as FastCGI workers;
- the same page through lighttpd, a CGI process per request;
- a minimal libfcgi responder (bench/fcgi_floor.c) that writes the same
  bytes, in the program's place behind the same nginx configuration;
- nginx serving the same page as a static file;
- adds to the cart through FastCGI and through CGI, each to a cart of its
  own (a Host of its own per request), so every add does the same work;
- cart actions through FastCGI on carts that keep their size: views, and
  adds and removals in turns, on one cart that every client shares (the
  Host's: its lock serialises them) and on a cart per client (visitor
  carts, a cookie per wrk connection); then the system calls a worker
  makes per action (strace -c -f on every worker over a run of actions).

Each site is laid out and started as scripts/serve does it
(deploy/serve-site). wrk drives them in turns, round after round, so load
from elsewhere on the machine falls on all alike; the median round counts.
Run through bench/run, which builds the programs first. Prints a Markdown
report; exits 1 when a target is missed.
"""

import argparse
import os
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
sys.path.insert(0, str(SOURCE_DIR / "tests" / "harness"))
from served_site import PROGRAM_PATH, ServedSite  # noqa: E402
import cart_actions  # noqa: E402
import wrk_load  # noqa: E402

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
    # A thread per connection: the cart scripts need it (a visitor per
    # thread), and every line runs alike.
    result = wrk_load.run(url, seconds, connections, threads=connections, script=script)
    return result["rate"], result["problems"]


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
    parser.add_argument("--traced", type=int, default=50,
                        help="actions of each kind run under strace")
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
    visitors = ServedSite(build, "nginx", site=scratch / "visitors",
                          options=workers + ["--carts", "visitor"])
    sites = [fastcgi, floor_site, cgi, visitors]
    calls = {}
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
        cart_scripts = {}
        for mode in ("view", "add-remove", "add"):
            for visitor in (False, True):
                path = scratch / ("%s-%s.lua" % (mode, "visitor" if visitor else "host"))
                path.write_text(cart_actions.script(PROGRAM_PATH, mode, visitor))
                cart_scripts[(mode, visitor)] = str(path)
        new_cart_script = scratch / "add-new-cart.lua"  # no cookie: a new visitor each time
        new_cart_script.write_text(cart_actions.script(PROGRAM_PATH, "add-remove", False)
                                   .replace("step % 2 == 1", "true"))
        cart_actions.seed_carts(fastcgi.port, PROGRAM_PATH, 0)
        cart_actions.seed_carts(visitors.port, PROGRAM_PATH, args.connections)

        runs = [
            ("catalog page, nginx + FastCGI", fastcgi.url, None),
            ("catalog page, lighttpd + CGI", cgi.url, None),
            ("floor responder, nginx + FastCGI", floor_site.url, None),
            ("static file, nginx", fastcgi.base_url + "/cgi-bin/images/catalog.html", None),
            ("add, nginx + FastCGI", fastcgi.url, str(add_script)),
            ("add, lighttpd + CGI", cgi.url, str(add_script)),
            ("view, one cart", fastcgi.url, cart_scripts[("view", False)]),
            ("add and removal in turns, one cart", fastcgi.url, cart_scripts[("add-remove", False)]),
            ("view, own cart", visitors.url, cart_scripts[("view", True)]),
            ("add and removal in turns, own cart", visitors.url,
             cart_scripts[("add-remove", True)]),
            ("add, own cart (1 to %d entries)" % cart_actions.ADDS_PER_CART, visitors.url,
             cart_scripts[("add", True)]),
            ("add, a new visitor's cart each", visitors.url, str(new_cart_script)),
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
        # The target's two lines once more, back to back and in alternating
        # order, so that the ratio compares runs a few seconds apart.
        own_add_script = cart_scripts[("add", True)]
        for label in (PAIRED_CATALOG, PAIRED_ADD):
            rates[label] = []
        for r in range(args.rounds):
            pair = [(PAIRED_CATALOG, fastcgi.url, None), (PAIRED_ADD, visitors.url, own_add_script)]
            for label, url, script in (pair if r % 2 == 0 else pair[::-1]):
                rate, found = wrk(url, args.seconds, args.connections, script)
                rates[label].append(rate)
                problems.setdefault(label, []).extend(found)
        calls = traced_calls(fastcgi, visitors, args.traced)
    finally:
        for site in sites:
            site.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    median = {label: statistics.median(values) for label, values in rates.items()}
    out = ["## Through the web servers", ""]
    out.append("wrk, %d connections, a thread each; %d rounds of %d s per line, all lines in "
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
    out += cart_report(rates, calls)
    missed += [label for label, value, goal in cart_targets(rates) if value < goal]
    print("\n".join(out))
    return 1 if missed else 0


def traced_calls(host_site, visitor_site, count):
    """System calls per action: label -> (calls per action, {call: per action})."""
    program = PROGRAM_PATH
    cookie = cart_actions.visitor_cookie(1)  # a cart seeded with 10 entries
    port = visitor_site.port

    def action(path, body, cookie=cookie, host=cart_actions.SHARED_HOST):
        return lambda conn: cart_actions.post(port, program + path, body, cookie, host, conn)

    traced = [
        ("catalog page", visitor_site, lambda conn: cart_actions.get(port, program, conn)),
        ("view, own cart", visitor_site, action("/InformaceOKosiku", cart_actions.VIEW_BODY)),
        ("add, own cart", visitor_site, action("/VhoditDoKosiku", cart_actions.ADD_BODY)),
        ("removal, own cart", visitor_site, action("/VymazKosik", cart_actions.REMOVE_BODY)),
        ("add, a new visitor's cart", visitor_site,
         action("/VhoditDoKosiku", cart_actions.ADD_BODY, cookie=None)),
    ]
    # The same add on the Host's one cart, and its removal.
    traced += [
        ("add, one cart", host_site, action("/VhoditDoKosiku", cart_actions.ADD_BODY, cookie=None)),
        ("removal, one cart", host_site, action("/VymazKosik", cart_actions.REMOVE_BODY, cookie=None)),
    ]
    # Traced, then timed, each kind in this order: the adds' carts grow by
    # count entries, and the removals that follow take them back.
    calls = {}
    for label, site, run in traced:
        port = site.port
        calls[label] = cart_actions.system_calls(site, run, count)
    for label, site, run in traced:
        port = site.port
        calls[label] += (cart_actions.worker_cpu(site, run, count),)
    return calls


OWN_ADD = "add, own cart (1 to %d entries)" % cart_actions.ADDS_PER_CART
CART_LINES = ("view, one cart", "add and removal in turns, one cart", "view, own cart",
              "add and removal in turns, own cart", OWN_ADD, "add, a new visitor's cart each")


CATALOG = "catalog page, nginx + FastCGI"
FLOOR = "floor responder, nginx + FastCGI"


def round_ratio(rates, line, against):
    """The median over the rounds of line / against in the same round: the
    lines of one round share the machine's load, the rounds do not."""
    return statistics.median(a / b for a, b in zip(rates[line], rates[against]))


PAIRED_CATALOG = "catalog page, paired"
PAIRED_ADD = "add, own cart, paired"


def cart_targets(rates):
    return [(OWN_ADD + " / catalog page, back to back",
             round_ratio(rates, PAIRED_ADD, PAIRED_CATALOG), 0.5)]


def cart_report(rates, calls):
    out = ["", "### Cart actions through FastCGI", ""]
    out.append("Each cart starts with %d entries and keeps about that size (an add before "
               "each removal of the first entry). One cart: every connection on the Host's "
               "cart; own cart: a visitor cookie per connection. Requests (actions) per "
               "second, the median round; the ratios to the catalog page and the floor "
               "responder are taken within each round, their median:" %
               cart_actions.STARTING_ENTRIES)
    out.append("")
    out.append("| line | actions/s | / catalog page | / floor responder |")
    out.append("|---|---:|---:|---:|")
    for label in CART_LINES:
        out.append("| %s | %.0f | %.2f | %.2f |" % (
            label, statistics.median(rates[label]), round_ratio(rates, label, CATALOG),
            round_ratio(rates, label, FLOOR)))
    # An add and a removal in turns take twice the line's time per action:
    # less the add's own time, the rest is the removal's.
    removals = [1 / (2 / pair - 1 / add)
                for pair, add in zip(rates["add and removal in turns, own cart"], rates[OWN_ADD])
                if 2 / pair > 1 / add]
    if len(removals) == len(rates[OWN_ADD]):
        rates["removal, own cart"] = removals
        out.append("| removal, own cart (from the add's line and the turns' line) | %.0f | %.2f "
                   "| %.2f |" % (statistics.median(removals),
                                 round_ratio(rates, "removal, own cart", CATALOG),
                                 round_ratio(rates, "removal, own cart", FLOOR)))
    out.append("")
    out.append("The add on its own cart and the catalog page once more, back to back in "
               "alternating order: %s against %s requests/s." % (
                   ", ".join("%.0f" % r for r in rates[PAIRED_ADD]),
                   ", ".join("%.0f" % r for r in rates[PAIRED_CATALOG])))
    out.append("")
    out.append("| target | | |")
    out.append("|---|---:|---|")
    for label, value, goal in cart_targets(rates):
        out.append("| %s | %.2f | ≥ %g: %s |" % (label, value, goal,
                                                 "met" if value >= goal else "**missed**"))
    if calls:
        out.append("")
        out.append("System calls per action of a worker (`strace -c -f` on every worker, the "
                   "actions one after another on a kept connection, divided by their number), "
                   "and the workers' processor time per action in another such run, untraced "
                   "(`/proc/PID/schedstat`):")
        out.append("")
        out.append("| action | calls | worker CPU µs | of which (calls per action) |")
        out.append("|---|---:|---:|---|")
        for label, (total, per_call, cpu) in calls.items():
            out.append("| %s | %.1f | %.0f | %s |" % (label, total, cpu,
                                                     cart_actions.describe_calls(per_call)))
    return out


if __name__ == "__main__":
    sys.exit(main())
