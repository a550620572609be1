#!/usr/bin/env python3
"""Three answers to the catalog request through one nginx, on the
connections nginx keeps to its FastCGI servers, in one run:

- nginx serving the page as a static file;
- the libfcgi floor responder (bench/fcgi_floor.c), which writes the same
  bytes, with a process for every connection nginx may keep (libfcgi holds
  one connection until the server closes it);
- the shop's FastCGI workers (deploy/nginx.conf.in as shipped).

wrk drives them in turns, the order rotating from round to round, so load
from elsewhere on the machine falls on all alike; the ratios are taken
within each round. Then the idle-connection check: more clients than
workers, while idle kept clients and slow clients hold connections, and
after nginx's kept connections have sat idle. The slowest request must
stay below the bound. The floor responder with as many processes as the
shop has workers runs the same check for contrast (its requests wait
behind idle kept connections); it is reported, not judged.

Run through bench/run --side-by-side, which builds the programs first.
Prints a Markdown report; exits 1 when a target is missed.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "harness"))
from served_site import PROGRAM_PATH, ServedSite  # noqa: E402
import wrk_load  # noqa: E402

CATALOG_TITLE = b"<title>T.R.K. - Afterburner Enhancer</title>"
FLOOR_PATH = "/floor/KupecCGI.exe"
FEW_FLOOR_PATH = "/floor-few/KupecCGI.exe"
KEPT_PER_NGINX_PROCESS = 8  # keepalive in deploy/nginx.conf.in
IDLE_BOUND_MS = 1000


def fetch(url, timeout=20):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.status, answer.read()


class FloorPool:
    """The floor responder on a socket of its own, kept running by kupec-pool
    as the shop's workers are, started by spawn-fcgi."""

    def __init__(self, site, name, program, answer, processes):
        self.directory = site.site / name
        self.directory.mkdir()
        self.directory.chmod(0o755)
        shutil.copy(program, self.directory / "fcgi_floor")
        (self.directory / "floor-answer").write_bytes(answer)
        (self.directory / "floor-answer").chmod(0o644)
        self.socket = site.site / "run" / (name + ".sock")
        as_user = []
        if os.getuid() == 0:  # serve-site runs nginx as www-data then
            as_user = ["-u", "www-data", "-g", "www-data", "-U", "www-data", "-G", "www-data"]
        self.process = subprocess.Popen(
            ["spawn-fcgi", "-s", str(self.socket), "-M", "0660", *as_user,
             "-d", str(self.directory), "-n", "--", str(site.site / "bin" / "kupec-pool"),
             "--workers", str(processes), "--", str(self.directory / "fcgi_floor")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        try:
            os.killpg(self.process.pid, signal.SIGKILL)  # workers left behind
        except OSError:
            pass


def add_fastcgi_location(conf, path, upstream, socket_path):
    """Serves path from another upstream with the program's own location's
    settings, kept connections included."""
    text = conf.read_text()
    start = text.index("    location ~ ^/cgi-bin/KupecCGI\\.exe(/|$) {")
    end = text.index("\n    }\n", start) + len("\n    }\n")
    location = text[start:end]
    copy = location.replace("^/cgi-bin/KupecCGI\\.exe(/|$)", "^%s(/|$)" % re.escape(path)) \
                   .replace("^(/cgi-bin/KupecCGI\\.exe)(/.*)$", "^(%s)(/.*)$" % re.escape(path)) \
                   .replace("fastcgi_pass kupec_workers;", "fastcgi_pass %s;" % upstream)
    text = text[:end] + "\n" + copy + text[end:]
    upstream_block = "  upstream %s {\n    server unix:%s;\n    keepalive %d;\n  }\n\n" % (
        upstream, socket_path, KEPT_PER_NGINX_PROCESS)
    at = text.index("  upstream kupec_workers {")
    conf.write_text(text[:at] + upstream_block + text[at:])


def reload_nginx(site):
    conf = site.site / "conf" / "nginx.conf"
    subprocess.run(["nginx", "-t", "-q", "-c", str(conf)], check=True)
    pid = int((site.site / "run" / "nginx.pid").read_text())
    os.kill(pid, signal.SIGHUP)


def wait_for_page(url, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        try:
            status, body = fetch(url, timeout=5)
            if status == 200 and CATALOG_TITLE in body:
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            sys.exit("%s does not answer with the catalog page" % url)
        time.sleep(0.2)


class HeldClients:
    """Clients that hold connections to nginx while a load runs: idle ones,
    which ask for one page and then keep their connection without a word,
    and slow ones, which send each request a byte at a time."""

    def __init__(self, port, path, idle, slow, byte_gap=0.01):
        self.port, self.path = port, path
        self.stopping = threading.Event()
        self.sockets = []
        self.slow_answers = 0
        self.errors = []
        for _ in range(idle):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                self.sockets.append(s)
                s.sendall(self.request())
                self.read_answer(s)
            except OSError as e:
                self.errors.append("idle client: %s" % (e or "timed out"))
        self.threads = [threading.Thread(target=self.slow_client, args=(byte_gap,))
                        for _ in range(slow)]
        for t in self.threads:
            t.start()

    def request(self):
        return ("GET %s HTTP/1.1\r\nHost: bench\r\nConnection: keep-alive\r\n\r\n" %
                self.path).encode()

    @staticmethod
    def read_answer(s):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("connection closed")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: (\d+)", head, re.I)
        if m:
            while len(body) < int(m.group(1)):
                body += s.recv(65536)
        else:  # chunked: to the last chunk
            while not body.endswith(b"0\r\n\r\n"):
                body += s.recv(65536)
        if not head.startswith(b"HTTP/1.1 200"):
            raise OSError("answer " + head.split(b"\r\n", 1)[0].decode())

    def slow_client(self, byte_gap):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                while not self.stopping.is_set():
                    for byte in self.request():
                        s.sendall(bytes([byte]))
                        if self.stopping.wait(byte_gap):
                            return
                    self.read_answer(s)
                    self.slow_answers += 1
        except OSError as e:
            self.errors.append("slow client: %s" % (e or "timed out"))

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        for s in self.sockets:
            s.close()


def idle_check(site, url, path, workers, seconds, nginx_processes):
    """The load with more clients than workers, after nginx's kept
    connections sat idle, while idle and slow clients hold connections."""
    kept = KEPT_PER_NGINX_PROCESS * nginx_processes
    wrk_load.run(url, 1, kept * 2, threads=2)  # nginx opens and keeps its connections
    time.sleep(2)  # which now sit idle
    started = time.monotonic()
    try:
        status, body = fetch(url, timeout=10)
    except OSError:
        status, body = None, b""
    first_ms = (time.monotonic() - started) * 1000
    held = HeldClients(site.port, path, idle=kept, slow=4)
    try:
        result = wrk_load.run(url, seconds, 4 * workers, threads=2)
    finally:
        held.stop()
    result["first_ms"] = first_ms if status == 200 and CATALOG_TITLE in body else None
    result["slow_answers"] = held.slow_answers
    result["problems"] += held.errors
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True,
                        help="build directory with KupecCGI.exe and bench/fcgi_floor")
    parser.add_argument("--seconds", type=int, default=5, help="length of one wrk run")
    parser.add_argument("--rounds", type=int, default=3, help="turns of the three lines")
    parser.add_argument("--threads", type=int, default=2, help="wrk's threads")
    parser.add_argument("--connections", type=int, default=4, help="wrk's connections")
    parser.add_argument("--workers", type=int, default=2, help="the shop's FastCGI workers")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    for tool in ("wrk", "nginx", "spawn-fcgi"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/install-deps)" % tool)
    nginx_processes = os.cpu_count() or 1  # worker_processes auto
    floor_processes = KEPT_PER_NGINX_PROCESS * nginx_processes

    scratch = Path(tempfile.mkdtemp(prefix="kupec-side-"))
    scratch.chmod(0o755)  # the workers may run as www-data
    site = ServedSite(build, "nginx", site=scratch / "site", options=["--workers", args.workers])
    pools = []
    load_before = os.getloadavg()
    started = time.time()
    try:
        site.start()
        answer = subprocess.run([str(build / "KupecCGI.exe")], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, check=True, cwd=scratch,
                                env={"REQUEST_METHOD": "GET", "SERVER_PROTOCOL": "HTTP/1.1",
                                     "HTTP_HOST": "bench", "SCRIPT_NAME": PROGRAM_PATH}).stdout
        page = answer.partition(b"\r\n\r\n")[2]
        static = site.cgi_bin / "images" / "catalog.html"
        static.write_bytes(page)
        static.chmod(0o644)
        floor_program = build / "bench" / "fcgi_floor"
        pools.append(FloorPool(site, "floor", floor_program, answer, floor_processes))
        pools.append(FloorPool(site, "floor-few", floor_program, answer, args.workers))
        conf = site.site / "conf" / "nginx.conf"
        add_fastcgi_location(conf, FLOOR_PATH, "floor_responders", pools[0].socket)
        add_fastcgi_location(conf, FEW_FLOOR_PATH, "few_floor_responders", pools[1].socket)
        reload_nginx(site)
        lines = [
            ("static file", site.base_url + "/cgi-bin/images/catalog.html"),
            ("floor responder", site.base_url + FLOOR_PATH),
            ("shop worker", site.url),
        ]
        wait_for_page(lines[1][1])
        status, body = fetch(lines[0][1])
        if status != 200 or body != page:
            sys.exit("the static file is not the catalog page")
        wait_for_page(lines[2][1])
        for _, url in lines:
            wrk_load.run(url, 1, args.connections, threads=args.threads)  # warm up
        results = {label: [] for label, _ in lines}
        for r in range(args.rounds):
            order = lines[r % len(lines):] + lines[:r % len(lines)]
            for label, url in order:
                results[label].append(wrk_load.run(url, args.seconds, args.connections,
                                                   threads=args.threads))
        idle = idle_check(site, site.url, PROGRAM_PATH, args.workers, args.seconds,
                          nginx_processes)
        wait_for_page(site.base_url + FEW_FLOOR_PATH)
        few = idle_check(site, site.base_url + FEW_FLOOR_PATH, FEW_FLOOR_PATH, args.workers,
                         args.seconds, nginx_processes)
    finally:
        for pool in pools:
            pool.stop()
        site.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    out = ["## Side by side through one nginx, kept connections", ""]
    out.append("wrk -t%d -c%d, %d rounds of %d s, the three lines in turns (the order rotating); "
               "%d shop workers, %d floor responder processes (one per connection nginx may "
               "keep); load average %s at the start, %s at the end; %.0f s in all." % (
                   args.threads, args.connections, args.rounds, args.seconds, args.workers,
                   floor_processes, " ".join("%.2f" % x for x in load_before),
                   " ".join("%.2f" % x for x in os.getloadavg()), time.time() - started))
    out.append("")
    out.append("| line | requests/s (median) | rounds | slowest request | errors |")
    out.append("|---|---:|---|---:|---|")
    for label, _ in lines:
        runs = results[label]
        out.append("| %s | %.0f | %s | %.1f ms | %s |" % (
            label, statistics.median(r["rate"] for r in runs),
            ", ".join("%.0f" % r["rate"] for r in runs), max(r["max_ms"] or 0 for r in runs),
            "; ".join(p for r in runs for p in r["problems"]) or "none"))
    out.append("")

    def ratios(a, b):
        return [x["rate"] / y["rate"] for x, y in zip(results[a], results[b])]

    missed = [label for label in results if any(r["problems"] for r in results[label])]
    out.append("Ratios within each round (median; the rounds' range):")
    out.append("")
    out.append("| ratio | median | rounds | target |")
    out.append("|---|---:|---|---|")
    for a, b, goal in (("shop worker", "floor responder", 1.1),
                       ("shop worker", "static file", None),
                       ("floor responder", "static file", None)):
        values = ratios(a, b)
        value = statistics.median(values)
        verdict = "(reported)"
        if goal is not None:
            verdict = "≥ %g: %s" % (goal, "met" if value >= goal else "**missed**")
            if value < goal:
                missed.append("%s / %s" % (a, b))
        out.append("| %s / %s | %.2f | %s | %s |" % (a, b, value,
                                                   ", ".join("%.2f" % v for v in values), verdict))
    out.append("")
    out.append("No request waits on an idle connection: nginx's kept connections (%d per "
               "nginx process) left idle for 2 s, then one request; then wrk -t2 -c%d (more "
               "clients than the %d workers) for %d s while %d idle kept clients and 4 slow "
               "clients (a byte every 10 ms) hold connections to nginx:" % (
                   KEPT_PER_NGINX_PROCESS, 4 * args.workers, args.workers, args.seconds,
                   KEPT_PER_NGINX_PROCESS * nginx_processes))
    out.append("")
    out.append("| behind nginx | first request after idle | requests/s | 99th percentile "
               "| slowest | slow clients' answers | errors | bound |")
    out.append("|---|---:|---:|---:|---:|---:|---|---|")
    for label, r, judged in (("shop workers (%d)" % args.workers, idle, True),
                             ("floor responder, %d processes" % args.workers, few, False)):
        ok = (not r["problems"] and r["first_ms"] is not None and r["max_ms"] is not None
              and max(r["max_ms"], r["first_ms"]) < IDLE_BOUND_MS)
        verdict = ("slowest < %d ms: %s" % (IDLE_BOUND_MS, "met" if ok else "**missed**")
                   if judged else "(contrast)")
        if judged and not ok:
            missed.append("idle connections")
        out.append("| %s | %s | %.0f | %s | %s | %d | %s | %s |" % (
            label, "%.1f ms" % r["first_ms"] if r["first_ms"] is not None else "failed",
            r["rate"], "%.1f ms" % r["p99_ms"] if r["p99_ms"] is not None else "n/a",
            "%.1f ms" % r["max_ms"] if r["max_ms"] is not None else "n/a", r["slow_answers"],
            "; ".join(r["problems"]) or "none", verdict))
    print("\n".join(out))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
