"""System calls per cart action of the program run as CGI, a process per
request, counted by strace (-f -y): those on the carts' directory (a path
in Hosts/ or a descriptor of it or of a file in it), which on a network
volume each go to the bricks, and all the others, which never leave the
machine."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from served_site import PROGRAM_PATH

CART = "calls.test"
ENTRY = b"Decoys\r\n1\r\n1200\r\n"
ACTIONS = {
    "add": ("/VhoditDoKosiku", "zbozi=Mines&pocet=7&kosik=Vhodit+do+kosiku"),
    "view": ("/InformaceOKosiku", "posun=x"),
    "removal": ("/VymazKosik", "0000=yes&vyhod=Vyhodit+z+ko%9A%EDku"),
    "removal of the last entry": ("/VymazKosik", "0000=yes&vyhod=Vyhodit+z+ko%9A%EDku"),
    "first add": ("/VhoditDoKosiku", "zbozi=Mines&pocet=7&kosik=Vhodit+do+kosiku"),
}
LOCAL_CALLS = {"landlock_add_rule"}
OPENED = re.compile(r"\) = (\d+)<")
CLOSED = re.compile(r"close\((\d+)<")
# strace -y: a descriptor as 3</path>; a path argument as "text".
CALL = re.compile(r"^(?:\d+\s+)?([a-z_0-9]+)\(")


def classify(log_text, hosts):
    """(calls on the carts' directory, all calls, {name: (on it, all)}) of a
    strace -f -y log. hosts: the directory's real path."""
    hosts = str(hosts)
    on_hosts = 0
    total = 0
    names = {}
    path_only = set()  # descriptors opened with O_PATH, as "pid fd"
    for line in log_text.splitlines():
        match = CALL.match(line)
        if not match or line.startswith("+++") or "resumed>" in line:
            continue
        name = match.group(1)
        # Names a descriptor of Hosts/ but only binds a rule to it in the
        # kernel: nothing reaches the file system.
        local = name in LOCAL_CALLS
        pid = line.split()[0] if line[0].isdigit() else ""
        opened = OPENED.search(line)
        if opened and "O_PATH" in line:
            path_only.add(pid + " " + opened.group(1))
        closed = CLOSED.search(line)
        if closed:
            # Closing a descriptor opened with O_PATH flushes nothing.
            local = local or (pid + " " + closed.group(1)) in path_only
            path_only.discard(pid + " " + closed.group(1))
        # Descriptors are shown by their real paths; a path argument as the
        # program wrote it, which for the carts is "Hosts" or below.
        touches = not local and ("<" + hosts + ">" in line or "<" + hosts + "/" in line or
                   '"Hosts"' in line or '"Hosts/' in line)
        total += 1
        on_hosts += touches
        seen = names.setdefault(name, [0, 0])
        seen[0] += touches
        seen[1] += 1
    return on_hosts, total, names


def run_action(program, site, hosts, path, body, log):
    environment = {"REQUEST_METHOD": "POST", "PATH_INFO": path, "HTTP_HOST": CART,
                   "URL": PROGRAM_PATH, "SCRIPT_NAME": PROGRAM_PATH,
                   "CONTENT_LENGTH": str(len(body)), "SERVER_PROTOCOL": "HTTP/1.0"}
    done = subprocess.run(["strace", "-f", "-y", "-qq", "-o", str(log), str(program)],
                          input=body.encode(), cwd=site, env=environment,
                          capture_output=True)
    if not done.stdout.startswith(b"Status: 200 OK\r\n"):
        raise RuntimeError("%s: %r" % (path, done.stdout[:300]))
    return classify(log.read_text(), hosts)


def count(program, hosts, entries):
    """{action: (on the carts' directory, all, {name: (on it, all)})}."""
    site = Path(tempfile.mkdtemp(prefix="kupec-calls-"))
    try:
        link = site / "Hosts"
        link.symlink_to(hosts)
        real = Path(os.path.realpath(hosts))
        cart = real / CART
        results = {}
        for action, (path, body) in ACTIONS.items():
            if action == "first add":
                cart.unlink(missing_ok=True)
            elif action == "removal of the last entry":
                cart.write_bytes(ENTRY)
            else:
                cart.write_bytes(ENTRY * entries)
            results[action] = run_action(program, site, real, path, body, site / "trace")
        cart.unlink(missing_ok=True)
        return results
    finally:
        shutil.rmtree(site, ignore_errors=True)
