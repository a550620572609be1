#!/usr/bin/env python3
"""Writes the list of functions that the CGI program runs for its requests,
in the order they first run, for the linker to place side by side
(programs/hot_functions.txt).

A CGI process starts afresh for every request, and the kernel maps its code
in 64 KiB windows, a page fault each. The functions a request runs lie all
over the program's 0.9 MB of code, so a request faulted in nearly every
window; placed together, they fill a few.

Each request runs once, stepped instruction by instruction under ptrace on
this machine's processor, so start-up and exit are in the list as they
really run (the C library picks its string functions and reads the vDSO at
start). The catalog page comes first; each further request adds what it
ran that the others did not. The other processor forms of the C library's
string functions (AVX2, EVEX, AVX-512) follow the form that ran, so the
list serves other machines too. Given several builds (the Release build
the site runs and the test build), it runs the requests in each and lists
what any of them ran, the first build's order first: which functions the
optimiser keeps whole differs between build types, and a name that a
build lacks is passed over by the linker.

tests/link/hot_functions_test.py checks the list against a build: every
name in it still names a function, and every function of the shop that the
catalog request runs is in it. Write it again when that check fails:

    bench/hot_functions.py --build build-bench --build build > programs/hot_functions.txt
"""

import argparse
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
import bench  # noqa: E402  (the benchmark's request bodies)
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "harness"))
from cgi_cases import Case, Site  # noqa: E402
from function_trace import functions_run  # noqa: E402

HEADER = """\
# The functions the CGI program runs for its requests, start-up and exit
# included, in the order they first run: the linker places them side by side
# so that a request faults in few windows of code. Written by
# bench/hot_functions.py; docs/performance.md has the figures.
"""


def requests(site):
    return [
        Case(site, "catalog", "GET", ""),
        Case(site, "add", "POST", "/VhoditDoKosiku", bench.ADD_BODY, entries=10),
        Case(site, "view", "POST", "/InformaceOKosiku", bench.VIEW_BODY, entries=10),
        Case(site, "removal", "POST", "/VymazKosik", bench.removal_body(10, 2), entries=10),
        Case(site, "success", "GET", "/Uspech"),
        Case(site, "empty-view", "POST", "/InformaceOKosiku", bench.VIEW_BODY),
        Case(site, "payment", "POST", "/PlatitSETem", bench.PAY_BODY, entries=10),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, action="append",
                        help="build directory with KupecCGI.exe (may be given again)")
    args = parser.parse_args()
    names = []
    with tempfile.TemporaryDirectory() as scratch:
        site = Site(os.path.join(scratch, "site"))
        for build in args.build:
            program = os.path.join(os.path.abspath(build), "KupecCGI.exe")
            for name in functions_run(program, requests(site), site):
                if name not in names:
                    names.append(name)
    sys.stdout.write(HEADER + "".join(n + "\n" for n in names))


if __name__ == "__main__":
    main()
