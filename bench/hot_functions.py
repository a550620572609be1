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
import bisect
import ctypes
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the benchmark's requests and carts)

HEADER = """\
# The functions the CGI program runs for its requests, start-up and exit
# included, in the order they first run: the linker places them side by side
# so that a request faults in few windows of code. Written by
# bench/hot_functions.py; docs/performance.md has the figures.
"""

PTRACE_TRACEME, PTRACE_PEEKUSER, PTRACE_SINGLESTEP = 0, 3, 9
RIP_OFFSET = 16 * 8  # struct user_regs_struct on x86-64: rip is the 17th word

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


def requests(site):
    return [
        bench.Case(site, "catalog", "GET", ""),
        bench.Case(site, "add", "POST", "/VhoditDoKosiku", bench.ADD_BODY, entries=10),
        bench.Case(site, "view", "POST", "/InformaceOKosiku", bench.VIEW_BODY, entries=10),
        bench.Case(site, "removal", "POST", "/VymazKosik", bench.removal_body(10, 2), entries=10),
        bench.Case(site, "success", "GET", "/Uspech"),
        bench.Case(site, "empty-view", "POST", "/InformaceOKosiku", bench.VIEW_BODY),
        bench.Case(site, "payment", "POST", "/PlatitSETem", bench.PAY_BODY, entries=10),
    ]


def addresses_run(program, case, site):
    """Every instruction address the request ran, in the order first run."""
    case.reset()
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(site.root)
            os.dup2(os.open(case.input, os.O_RDONLY), 0)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            libc.ptrace(PTRACE_TRACEME, 0, None, None)
            os.execve(program, [program], case.env)
        finally:
            os._exit(127)
    seen = {}
    _, status = os.waitpid(pid, 0)  # stopped at the exec
    while os.WIFSTOPPED(status):
        ctypes.set_errno(0)
        rip = libc.ptrace(PTRACE_PEEKUSER, pid, ctypes.c_void_p(RIP_OFFSET), None)
        if rip == -1 and ctypes.get_errno() != 0:
            break
        seen.setdefault(rip & 0xFFFFFFFFFFFFFFFF, None)
        libc.ptrace(PTRACE_SINGLESTEP, pid, None, None)
        _, status = os.waitpid(pid, 0)
    if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
        sys.exit("%s: the %s request did not exit with 0" % (program, case.name))
    return list(seen)


class Symbols:
    """The program's functions by address."""

    def __init__(self, program):
        header = subprocess.run(["readelf", "-hW", program], stdout=subprocess.PIPE, text=True,
                                check=True).stdout
        if not re.search(r"Type:\s+EXEC", header):
            sys.exit("%s: not a position-dependent program (link it static)" % program)
        table = subprocess.run(["readelf", "-sW", program], stdout=subprocess.PIPE, text=True,
                               check=True).stdout
        functions, self.defined = {}, set()
        for line in table.splitlines():
            parts = line.split()
            if len(parts) == 8 and parts[3] in ("FUNC", "IFUNC") and parts[6] != "UND":
                address, name = int(parts[1], 16), parts[7]
                self.defined.add(name)
                # One name for a place: a global one before a local, the shortest.
                rank = (parts[4] == "LOCAL", len(name), name)
                if address not in functions or rank < functions[address][2]:
                    functions[address] = (name, int(parts[2], 0), rank)
        self.starts = sorted(functions)
        self.names = [functions[a][0] for a in self.starts]
        self.ends = [a + max(functions[a][1], 1) for a in self.starts]

    def name_at(self, address):
        i = bisect.bisect_right(self.starts, address) - 1
        # Outside every function: the ifunc call stubs (.iplt), .init, .fini,
        # the vDSO.
        return self.names[i] if i >= 0 and address < self.ends[i] else None


CPU_FORM = re.compile(r"_(avx2|avx512|evex|avx)(?=_|$)")


def other_cpu_forms(name, defined):
    """The same C library string function in its other processor forms."""
    m = CPU_FORM.search(name)
    if not m:
        return []
    forms = [name[:m.start(1)] + other + name[m.end(1):]
             for other in ("avx2", "evex", "avx512", "avx") if other != m.group(1)]
    return [f for f in forms if f in defined]


def functions_run(program, cases, site):
    """The functions the requests ran, in the order first run, each string
    function followed by its other processor forms."""
    symbols = Symbols(program)
    names = []
    for case in cases:
        for address in addresses_run(program, case, site):
            name = symbols.name_at(address)
            if name is None or name in names:
                continue
            names.append(name)
            names += [f for f in other_cpu_forms(name, symbols.defined) if f not in names]
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, action="append",
                        help="build directory with KupecCGI.exe (may be given again)")
    args = parser.parse_args()
    names = []
    with tempfile.TemporaryDirectory() as scratch:
        site = bench.Site(os.path.join(scratch, "site"))
        for build in args.build:
            program = os.path.join(os.path.abspath(build), "KupecCGI.exe")
            for name in functions_run(program, requests(site), site):
                if name not in names:
                    names.append(name)
    sys.stdout.write(HEADER + "".join(n + "\n" for n in names))


if __name__ == "__main__":
    main()
