#!/usr/bin/env python3
"""System calls per cart action of the program run as CGI (a process per
request, as lighttpd or the cluster stage's cost measurement runs it),
counted apart: those on the carts' directory (a path in Hosts/ or a
descriptor of it or of a file in it), which on a network volume each go
to the bricks, and all the others, which never leave the machine (a write
to standard output is not a round trip). Two calls on Hosts/ count with
the others, since no file system sees them: binding a Landlock rule to its
descriptor, and closing a descriptor opened with O_PATH.

    cgi_calls.py --program BUILD/KupecCGI.exe [--hosts DIR] [--entries N]

HOSTS is the carts' directory to use (a volume's directory, say); without
it a scratch one on local disk. The counts are strace's (-f -y), so they
are the same on every run of the same build; the cart starts with N
entries (10) for every action. Prints a Markdown table.
"""

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "harness"))
from cgi_system_calls import count  # noqa: E402


def describe(names):
    return ", ".join("%s %d" % (name, on) for name, (on, _) in
                     sorted(names.items(), key=lambda kv: (-kv[1][0], kv[0])) if on)


def report(results):
    out = ["| action | calls on Hosts/ | calls in all | of which on Hosts/ |",
           "|---|---:|---:|---|"]
    for action, (on_hosts, total, names) in results.items():
        out.append("| %s | %d | %d | %s |" % (action, on_hosts, total, describe(names)))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--hosts", help="the carts' directory (a scratch one if not given)")
    parser.add_argument("--entries", type=int, default=10)
    args = parser.parse_args()
    if not shutil.which("strace"):
        sys.exit("strace is missing (scripts/install-deps)")
    program = Path(args.program).resolve()
    scratch = None
    hosts = args.hosts
    if hosts is None:
        scratch = Path(tempfile.mkdtemp(prefix="kupec-calls-hosts-"))
        hosts = scratch
    try:
        print("\n".join(report(count(program, Path(hosts).resolve(), args.entries))))
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
