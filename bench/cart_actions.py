"""Cart actions through FastCGI for bench/serving.py: wrk scripts that keep
each cart at a steady size, the carts they start from, and the system
calls a worker makes per action (strace on every worker)."""

import http.client
import os
import re
import signal
import subprocess
import time
from pathlib import Path

ADD_BODY = "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku"
VIEW_BODY = "posun=N%E1kupn%ED+ko%9A%EDk"
# The first entry ticked: with an add before each removal, the cart keeps its size.
REMOVE_BODY = "0000=yes&vyhod=Vyhodit+z+ko%9A%EDku"
FORM = "application/x-www-form-urlencoded"
SHARED_HOST = "shared.bench"
STARTING_ENTRIES = 10

# wrk runs one connection per thread (-tN -cN), so a thread's requests reach
# its cart one after another; each thread has a visitor of its own. An add
# comes before every removal, so a removal never meets an empty cart, and the
# first entry it removes is one the cart started with or an earlier add.
SCRIPT = """
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
-- Visitors of this run only: each run starts in a second of its own (a
-- run lasts a second at least), so no run adds to an earlier run's carts.
local run = 0
function init(args)
  run = os.time() %% 4294967296
end
local step = 0
function request()
  step = step + 1
  local headers = {["Content-Type"] = "%(form)s", ["Host"] = "%(host)s"}
  if "%(mode)s" == "add" then
    -- Adds alone: a visitor of the thread's own for every %(adds)d adds, so the
    -- carts grow from 1 to %(adds)d entries, over and over.
    headers["Cookie"] = string.format("KupecVisitor=%%08x%%08x%%016x", run, id,
                                      math.floor(step / %(adds)d))
    return wrk.format("POST", "%(path)s/VhoditDoKosiku", headers, "%(add)s")
  end
  if %(visitor)s then
    headers["Cookie"] = string.format("KupecVisitor=%%032x", id)
  end
  if "%(mode)s" == "view" then
    return wrk.format("POST", "%(path)s/InformaceOKosiku", headers, "%(view)s")
  end
  if step %% 2 == 1 then
    return wrk.format("POST", "%(path)s/VhoditDoKosiku", headers, "%(add)s")
  end
  return wrk.format("POST", "%(path)s/VymazKosik", headers, "%(remove)s")
end
"""


def visitor_cookie(number):
    return "KupecVisitor=%032x" % number


ADDS_PER_CART = 20


def script(path, mode, visitor):
    """mode: "view", "add-remove" or "add"; visitor: a cart per thread
    (visitor carts) rather than the one cart of the Host."""
    return SCRIPT % {"adds": ADDS_PER_CART, "form": FORM, "host": SHARED_HOST, "visitor": "true" if visitor else "false",
                     "mode": mode, "path": path, "view": VIEW_BODY, "add": ADD_BODY,
                     "remove": REMOVE_BODY}


def post(port, path, body, cookie=None, host=SHARED_HOST, connection=None):
    """One action; returns the status. connection: an http.client connection to reuse."""
    conn = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    headers = {"Content-Type": FORM, "Host": host}
    if cookie:
        headers["Cookie"] = cookie
    conn.request("POST", path, body=body, headers=headers)
    answer = conn.getresponse()
    answer.read()
    if connection is None:
        conn.close()
    return answer.status


def get(port, path, connection):
    connection.request("GET", path, headers={"Host": SHARED_HOST})
    answer = connection.getresponse()
    answer.read()
    return answer.status


def seed_carts(port, program_path, visitors):
    """The one cart of SHARED_HOST, or the carts of visitors 1..visitors,
    each with STARTING_ENTRIES entries."""
    cookies = [visitor_cookie(n) for n in range(1, visitors + 1)] or [None]
    for cookie in cookies:
        for _ in range(STARTING_ENTRIES):
            status = post(port, program_path + "/VhoditDoKosiku", ADD_BODY, cookie)
            if status != 200:
                raise RuntimeError("an add to start a cart answered %d" % status)


def worker_pids(site):
    """The FastCGI workers: the children of the site's kupec-pool."""
    pool = int((Path(site.site) / "run" / "workers.pid").read_text())
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pool:
                pids.append(int(entry))
    return pids


def system_calls(site, actions, count):
    """strace -c -f on every worker while count actions run one after
    another; returns (calls per action, {system call: calls per action})."""
    out = Path(site.site) / "run" / "strace.txt"
    command = ["strace", "-c", "-f", "-o", str(out)]
    for pid in worker_pids(site):
        command += ["-p", str(pid)]
    tracer = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
    attached = 0
    deadline = time.monotonic() + 10
    while attached < len(command[5:]) // 2 and time.monotonic() < deadline:
        line = tracer.stderr.readline()
        if "attached" in line:
            attached += 1
    connection = http.client.HTTPConnection("127.0.0.1", site.port, timeout=20)
    try:
        for _ in range(count):
            status = actions(connection)
            if status != 200:
                raise RuntimeError("an action answered %d while traced" % status)
    finally:
        connection.close()
        time.sleep(0.2)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=20)
    calls = {}
    total = None
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] != "syscall" and fields[3].isdigit():
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                calls[fields[-1]] = int(fields[3]) / count
    if total is None:
        raise RuntimeError("strace printed no summary:\n" + out.read_text())
    return total / count, calls


def cpu_nanoseconds(pids):
    """Time on a processor so far, all the processes together (schedstat)."""
    total = 0
    for pid in pids:
        with open("/proc/%d/schedstat" % pid) as f:
            total += int(f.read().split()[0])
    return total


def worker_cpu(site, actions, count):
    """The workers' processor time per action, in µs, over count actions
    one after another (untraced)."""
    pids = worker_pids(site)
    connection = http.client.HTTPConnection("127.0.0.1", site.port, timeout=20)
    try:
        actions(connection)  # the connection made and kept, outside the count
        before = cpu_nanoseconds(pids)
        for _ in range(count):
            status = actions(connection)
            if status != 200:
                raise RuntimeError("an action answered %d" % status)
        after = cpu_nanoseconds(pids)
    finally:
        connection.close()
    return (after - before) / count / 1000


def describe_calls(calls):
    """"accept4 0.0, read 2.0, ..." for the calls made at least once per 2 actions."""
    return ", ".join("%s %s" % (name, ("%.1f" % n).rstrip("0").rstrip("."))
                     for name, n in sorted(calls.items(), key=lambda kv: (-kv[1], kv[0]))
                     if n >= 0.5)
