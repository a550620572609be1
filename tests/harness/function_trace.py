"""What a request runs in the CGI program, function by function: the
request stepped instruction by instruction under ptrace on this machine's
processor, each address named by the program's symbol table."""

import bisect
import ctypes
import os
import re
import subprocess
import sys

PTRACE_TRACEME, PTRACE_PEEKUSER, PTRACE_SINGLESTEP = 0, 3, 9
RIP_OFFSET = 16 * 8  # struct user_regs_struct on x86-64: rip is the 17th word

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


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
