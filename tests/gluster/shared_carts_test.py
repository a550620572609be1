#!/usr/bin/env python3
"""Two web servers serving one set of carts from a GlusterFS volume.

    shared_carts_test.py --build BUILD_DIR --work DIR [--rounds N]

One volume (one brick on 127.0.0.2, glusterd started by hand in WORK/state,
made and mounted by deploy/gluster-carts), two FUSE clients of it, and two
lighttpd servers laid out by deploy/serve-site, each with its Hosts/ on its
own client. Every request runs as process 1 of a PID namespace of its own
(own-pid-namespace), so process ids collide as they do across machines.

- Concurrent adds, removals and views on several carts through both servers,
  with the required settings: nothing lost, torn or mixed between carts,
  every answer the shop's page listing a whole state of its cart.
- The same while requests on one server are killed: the other server's
  requests are all served, each cart stays whole.
- The same load with each cache setting of the client or the volume turned
  back on, one at a time: what it breaks is reported, and the deployment
  script's check must warn about it.
- The cost of an add, a view and a removal on the volume against a local
  disk, running the program directly.

Figures are printed on lines that start with "[ figures  ]". Exit status 1
when a check fails. The caller (tests/gluster/run) owns WORK and cleans up
whatever is left in it; this driver stops what it started as well.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "harness"))
from cart_requests import ask  # noqa: E402
from carts import UNIT_PRICE, cart_entries, entry, file_bytes, is_cart_state  # noqa: E402
from commands import run  # noqa: E402
from request_cost import cost  # noqa: E402
from served_site import ServedSite  # noqa: E402
from shop_pages import is_empty_cart_page, is_shop_page, listed_entries, shown_total  # noqa: E402
from stages import CheckedStage, figures, run_stage  # noqa: E402

GLUSTER_CARTS = SOURCE_DIR / "deploy" / "gluster-carts"
WRAPPER = HERE / "own-pid-namespace"
VOLUME = "kupec-test"
BRICK_HOST = "127.0.0.2"
BRICK_BASE_PORT = "21100"
LOCK_WAIT_BOUND = 5.0  # seconds, kCartLockWait

STRICT_MOUNT = {"attribute-timeout": "0", "entry-timeout": "0", "negative-timeout": "0"}
STRICT_VOLUME = ["performance.stat-prefetch", "performance.quick-read",
                 "performance.open-behind", "performance.write-behind"]


@dataclass
class Setting:
    """One way to run the volume: the required settings, or one changed."""
    name: str
    mount: dict = field(default_factory=dict)  # mount options changed from STRICT_MOUNT
    volume_on: str = ""  # the volume option turned back on

    def mount_options(self):
        options = dict(STRICT_MOUNT, **self.mount)
        return ",".join(f"{key}={value}" for key, value in options.items())

    @property
    def warning(self):
        """What deploy/gluster-carts check must name, or None."""
        if self.volume_on:
            return f"volume option {self.volume_on} is on"
        if self.mount:
            return f"mount option {next(iter(self.mount))} is"
        return None


STRICT = Setting("required settings")
# Each default of the client and of the volume turned back on. The client's
# negative-timeout is 0 by default; 1 s is the usual tuning, tried as well.
RELAXED = [
    Setting("attribute-timeout=1 (default)", {"attribute-timeout": "1"}),
    Setting("entry-timeout=1 (default)", {"entry-timeout": "1"}),
    Setting("negative-timeout=1", {"negative-timeout": "1"}),
    Setting("performance.stat-prefetch on (default)", volume_on="performance.stat-prefetch"),
    Setting("performance.quick-read on (default)", volume_on="performance.quick-read"),
    Setting("performance.open-behind on (default)", volume_on="performance.open-behind"),
    Setting("performance.write-behind on (default)", volume_on="performance.write-behind"),
]


# --- the volume -----------------------------------------------------------------


class Volume:
    """The test's volume and its clients, made with deploy/gluster-carts."""

    def __init__(self, work):
        self.work = work
        self.state = work / "state"
        self.brick = work / "brick"
        self.mounts = []

    def cli(self, *args):
        run(["gluster", "--mode=script", f"--glusterd-sock={self.state}/run/glusterd.socket",
             *args], stdout=subprocess.DEVNULL)

    def setup(self, first_mount):
        run([GLUSTER_CARTS, "setup", first_mount, "--brick", f"{BRICK_HOST}:{self.brick}",
             "--volume", VOLUME, "--state", self.state],
            env=dict(os.environ, GLUSTER_BASE_PORT=BRICK_BASE_PORT))
        self.mounts.append(first_mount)

    def mount_as_web_server(self, mount_point):
        """What a further web server runs: deploy/gluster-carts mount."""
        run([GLUSTER_CARTS, "mount", mount_point, "--server", BRICK_HOST, "--volume", VOLUME])
        self.mounts.append(mount_point)

    def mount(self, mount_point, options):
        """The volume's carts' directory at MOUNT/Hosts, as deploy/gluster-carts
        mounts it, with the options."""
        carts = mount_point / "Hosts"
        carts.mkdir(parents=True, exist_ok=True)
        run(["mount", "-t", "glusterfs", "-o", options, f"{BRICK_HOST}:/{VOLUME}/Hosts", carts])
        if mount_point not in self.mounts:
            self.mounts.append(mount_point)

    def unmount(self, mount_point):
        carts = mount_point / "Hosts"
        if subprocess.run(["mountpoint", "-q", carts]).returncode == 0:
            if subprocess.run(["umount", carts]).returncode != 0:
                run(["umount", "-l", carts])

    def apply(self, setting, mount_points):
        for option in STRICT_VOLUME:
            self.cli("volume", "set", VOLUME, option,
                     "on" if option == setting.volume_on else "off")
        for mount_point in mount_points:
            self.unmount(mount_point)
            self.mount(mount_point, setting.mount_options())

    def check(self, mount_point):
        """deploy/gluster-carts check: (exit status, its messages)."""
        done = subprocess.run([str(GLUSTER_CARTS), "check", str(mount_point)],
                              capture_output=True, text=True)
        return done.returncode, done.stderr

    def stop(self):
        for mount_point in self.mounts:
            self.unmount(mount_point)
        subprocess.run([str(GLUSTER_CARTS), "stop", "--volume", VOLUME, "--state",
                        str(self.state)])


# --- answers ------------------------------------------------------------------------


@dataclass
class Answer:
    server: int
    kind: str  # add, view, removal
    cart: str
    entry: tuple = None  # the entry an add asks for
    status: int = 0
    content_type: str = ""
    page: bytes = b""
    sent: float = 0.0  # monotonic time
    took: float = 0.0
    failure: str = ""  # no answer at all (connection error)


# --- one round of load -----------------------------------------------------------


class Carts:
    """The carts of a round and what belongs in each. Cart c owns the
    quantities c*1000 to c*1000+999: Decoys preloaded, Mines added, so an
    entry in the wrong cart or a mixed-up line shows."""

    def __init__(self, count, preloaded, adds):
        self.hosts = [f"cart{c}.test" for c in range(1, count + 1)]
        self.preloaded = {}
        self.asked = {}
        for c, host in enumerate(self.hosts, start=1):
            self.preloaded[host] = [entry("Decoys", c * 1000 + k) for k in range(preloaded)]
            self.asked[host] = [entry("Mines", c * 1000 + 500 + k) for k in range(adds)]

    def owner(self, row):
        try:
            return self.hosts[int(row[1]) // 1000 - 1]
        except (ValueError, IndexError):
            return None


@dataclass
class Tally:
    """What went wrong, by kind, and what was done."""
    rounds: int = 0
    requests: int = 0
    adds: int = 0
    removals: int = 0
    views: int = 0
    lost: int = 0  # served adds missing, preloaded entries gone beyond the removals
    resurrected: int = 0  # removals served but not in the cart
    torn: int = 0  # cart files or listings with half an entry or a wrong price
    mixed: int = 0  # entries of another cart, or twice
    bad_answers: int = 0  # not the shop's page (500 page, server error, no answer)
    bad_listings: int = 0  # a page listing no state its cart ever had
    slowest: float = 0.0
    killed: int = 0  # requests killed on server 0
    cut_off: int = 0  # answers of server 0 that are not the shop's page meanwhile
    other_slowest: float = 0.0  # the slowest request on server 1 meanwhile
    leftovers: int = 0  # files in Hosts/ other than the carts after a round
    notes: list = field(default_factory=list)

    def faults(self):
        return (self.lost + self.resurrected + self.torn + self.mixed + self.bad_answers +
                self.bad_listings)

    def note(self, text):
        if len(self.notes) < 12:
            self.notes.append(text)

    def summary(self):
        return (f"{self.rounds} rounds, {self.requests} requests ({self.adds} adds, "
                f"{self.removals} removals, {self.views} views): {self.lost} entries lost, "
                f"{self.resurrected} removals undone, {self.torn} torn, {self.mixed} mixed, "
                f"{self.bad_answers} answers not the shop's page, {self.bad_listings} pages "
                f"listing no state of the cart; slowest request {self.slowest * 1000:.0f} ms")


class Round:
    def __init__(self, servers, mount, brick, carts, per_cart, rng):
        self.servers = servers  # ports
        self.mount = mount  # a client's Hosts/ used to lay out the carts
        self.brick = brick  # the brick's Hosts/: what the volume holds
        self.carts = carts
        self.per_cart = per_cart  # (removals, views)
        self.rng = rng

    def prepare(self):
        hosts_dir = self.mount
        for name in os.listdir(hosts_dir):
            os.unlink(hosts_dir / name)
        for host in self.carts.hosts:
            with open(hosts_dir / host, "wb") as cart:
                cart.write(file_bytes(self.carts.preloaded[host]))

    def requests(self):
        removals, views = self.per_cart
        plan = []
        for host in self.carts.hosts:
            plan += [Answer(0, "add", host, wanted) for wanted in self.carts.asked[host]]
            plan += [Answer(0, "removal", host) for _ in range(removals)]
            plan += [Answer(0, "view", host) for _ in range(views)]
        self.rng.shuffle(plan)
        for i, answer in enumerate(plan):
            answer.server = i % len(self.servers)
        return plan

    def send(self, plan, workers):
        def one(answer):
            return ask(self.servers[answer.server], {"Host": answer.cart}, answer)
        with ThreadPoolExecutor(max_workers=workers) as pool:
            return list(pool.map(one, plan))

    def judge(self, answers, tally, unsure_server=None):
        """Counts every fault of the round into tally. Requests of
        unsure_server that got no page may or may not have happened."""
        tally.rounds += 1
        for host in self.carts.hosts:
            mine = [a for a in answers if a.cart == host]
            served = [a for a in mine if is_shop_page(a)]
            unsure = [a for a in mine if not is_shop_page(a) and a.server == unsure_server]
            tally.cut_off += len(unsure)
            for a in mine:
                if not is_shop_page(a) and a.server != unsure_server:
                    tally.bad_answers += 1
                    tally.note(f"{a.kind} on {host} through server {a.server}: " + describe(a))
            added = {a.entry for a in served if a.kind == "add"}
            maybe_added = added | {a.entry for a in unsure if a.kind == "add"}
            removed = sum(a.kind == "removal" for a in served)
            maybe_removed = removed + sum(a.kind == "removal" for a in unsure)
            preloaded = self.carts.preloaded[host]
            for a in served:
                rows = listed_entries(a.page)
                total = shown_total(a.page)
                if rows and total != sum(int(r[2]) for r in rows):
                    tally.torn += 1
                    tally.note(f"{a.kind} on {host}: total {total} for {rows}")
                if not rows and not is_empty_cart_page(a.page):
                    tally.bad_listings += 1
                    tally.note(f"{a.kind} on {host}: a page listing nothing")
                elif not is_cart_state(rows, preloaded, maybe_removed, maybe_added):
                    tally.bad_listings += 1
                    tally.note(f"{a.kind} on {host} listed {rows}")
                elif a.kind == "add" and a.entry not in rows:
                    tally.bad_listings += 1
                    tally.note(f"add on {host}: its entry {a.entry} not on its page")
            self.judge_file(host, added, maybe_added, removed, maybe_removed, tally)
        tally.requests += len(answers)
        for kind in ("add", "removal", "view"):
            setattr(tally, kind + "s", getattr(tally, kind + "s") +
                    sum(a.kind == kind for a in answers))
        tally.slowest = max([tally.slowest] + [a.took for a in answers])

    def judge_file(self, host, added, maybe_added, removed, maybe_removed, tally):
        path = self.brick / host
        data = path.read_bytes() if path.exists() else b""
        entries = cart_entries(data)
        if entries is None:
            tally.torn += 1
            tally.note(f"{host}: torn file {data[-60:]!r}")
            return
        for row in entries:
            if row[0] not in UNIT_PRICE or row[2] != str(UNIT_PRICE[row[0]] * int(row[1] or 0)):
                tally.torn += 1
                tally.note(f"{host}: mixed-up entry {row}")
            elif self.carts.owner(row) != host:
                tally.mixed += 1
                tally.note(f"{host}: holds {row} of {self.carts.owner(row)}")
        own = [row for row in entries if self.carts.owner(row) == host]
        if len(set(own)) != len(own):
            tally.mixed += len(own) - len(set(own))
            tally.note(f"{host}: entries twice in {own}")
        preloaded = self.carts.preloaded[host]
        kept = [row for row in own if row[0] == "Decoys"]
        # Removals take the first entry: the oldest preloaded ones go.
        gone = len(preloaded) - len(kept)
        if kept != preloaded[gone:]:
            tally.lost += 1
            tally.note(f"{host}: preloaded entries out of order: {kept}")
        if gone > maybe_removed:
            tally.lost += gone - maybe_removed
            tally.note(f"{host}: {gone} preloaded entries gone, {maybe_removed} removals")
        if gone < removed:
            tally.resurrected += removed - gone
            tally.note(f"{host}: {removed} removals served, {gone} entries gone")
        mines = {row for row in own if row[0] == "Mines"}
        missing = added - mines
        if missing:
            tally.lost += len(missing)
            tally.note(f"{host}: served adds missing: {sorted(missing)}")
        if mines - maybe_added:
            tally.mixed += len(mines - maybe_added)
            tally.note(f"{host}: entries no add put there: {sorted(mines - maybe_added)}")


def describe(answer):
    if answer.failure:
        return answer.failure
    start = answer.page.find(b"Exception: ")
    detail = answer.page[start:start + 120] if start >= 0 else answer.page[:120]
    return f"status {answer.status}, {answer.content_type!r}, {detail!r}"


# --- killing requests ----------------------------------------------------------------


def children(pid):
    """Process ids whose parent is pid, with their command names. Read from
    the parent's own list of children, not from a scan of every process: a
    request lives a few milliseconds, and on a busy machine a scan of /proc
    may take longer."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children", "rb") as listing:
                ids = listing.read().split()
        except OSError:
            continue
        for child in ids:
            try:
                with open(f"/proc/{int(child)}/comm", "rb") as comm:
                    found.append((int(child), comm.read().rstrip(b"\n")))
            except OSError:
                pass  # ended meanwhile
    return found


class Killer(threading.Thread):
    """Kills the shop programs that one server runs, at random moments of
    their work: the server's children, or the children of the wrapper the
    server starts."""

    def __init__(self, server_pid, rng):
        super().__init__(daemon=True)
        self.server_pid = server_pid
        self.rng = rng
        self.stopping = threading.Event()
        self.killed = 0

    def run(self):
        seen = set()
        while not self.stopping.is_set():
            programs = []
            for child, name in children(self.server_pid):
                programs += [child] if name == b"KupecCGI.exe" else [
                    grandchild for grandchild, _ in children(child)]
            for program in programs:
                if program in seen:
                    continue
                seen.add(program)
                if self.rng.random() < 0.5:
                    time.sleep(self.rng.uniform(0, 0.02))
                    try:
                        os.kill(program, signal.SIGKILL)
                        self.killed += 1
                    except ProcessLookupError:
                        pass
            time.sleep(0.001)

    def stop(self):
        self.stopping.set()
        self.join()


def longest_lock_wait(traces):
    """The longest time from a request's first refused flock to the one that
    took the lock, in the strace logs of traces."""
    longest = 0.0
    for log in traces.iterdir():
        refused_since = {}  # (process, descriptor): time of the first refusal
        for line in log.read_text(errors="replace").splitlines():
            parts = line.split(None, 2)
            if len(parts) < 3 or not parts[2].startswith("flock("):
                continue
            process, when, call = parts[0], float(parts[1]), parts[2]
            key = (process, call[6:call.index(",")])
            if "EAGAIN" in call or "EWOULDBLOCK" in call:
                refused_since.setdefault(key, when)
            elif call.rstrip().endswith("= 0") and key in refused_since:
                longest = max(longest, when - refused_since.pop(key))
    return longest


# --- the stage ---------------------------------------------------------------------------


class Stage(CheckedStage):
    def __init__(self, args):
        super().__init__()
        self.args = args
        self.work = Path(args.work).resolve()
        self.volume = Volume(self.work)
        self.mounts = [self.work / "client-a", self.work / "client-b"]
        self.wrapper = self.work / "cgi-wrapper"
        self.sites = []
        self.rng = random.Random(args.seed)

    def wrap_requests(self, traces=None):
        """How both servers start a request, from the next request on: in a
        PID namespace of its own (unless --no-pid-namespaces), and under
        strace, its lock calls logged to a file in traces, if given."""
        command = '"$@"' if self.args.no_pid_namespaces else f'"{WRAPPER}" "$@"'
        if traces:
            command = (f'strace -f -qq -ttt -e trace=flock -o "$(mktemp {traces}/XXXXXX)" ' +
                       command)
        self.wrapper.write_text(f"#!/bin/sh\nexec {command}\n")
        self.wrapper.chmod(0o755)

    def start(self):
        self.volume.setup(self.mounts[0])
        self.volume.mount_as_web_server(self.mounts[1])
        self.wrap_requests()
        for name, mount_point in zip("ab", self.mounts):
            options = ["--hosts", mount_point / "Hosts", "--cgi-wrapper", self.wrapper]
            site = ServedSite(self.args.build, site=self.work / f"site-{name}", options=options)
            site._own_site = False  # the caller removes WORK
            self.sites.append(site)
            site.start()

    def stop(self):
        for site in self.sites:
            site.stop()
        self.volume.stop()

    def load(self, setting, rounds, kill=False):
        tally = Tally()
        ports = [site.port for site in self.sites]
        brick_hosts = self.volume.brick / "Hosts"
        for _ in range(rounds):
            carts = Carts(self.args.carts, preloaded=8, adds=self.args.adds)
            game = Round(ports, self.mounts[0] / "Hosts", brick_hosts, carts,
                         (self.args.removals, self.args.views), self.rng)
            game.prepare()
            if setting is not STRICT:
                time.sleep(1.2)  # every client's caches of the last round are stale now
            killer = None
            if kill:
                killer = Killer(int((self.sites[0].site / "run" / "server.pid").read_text()),
                                self.rng)
                killer.start()
            answers = game.send(game.requests(), self.args.workers)
            if killer:
                killer.stop()
                tally.killed += killer.killed
            if setting is not STRICT:
                time.sleep(0.3)  # what a client still holds reaches the brick
            game.judge(answers, tally, unsure_server=0 if kill else None)
            tally.leftovers += sum(name not in carts.hosts for name in os.listdir(brick_hosts))
            if kill:
                # The other server kept working: served at once, never past
                # the lock wait bound.
                other = [a for a in answers if a.server == 1]
                tally.other_slowest = max([tally.other_slowest] + [a.took for a in other])
        return tally

    def run(self):
        args = self.args
        self.start()
        for mount_point in self.mounts:
            status, messages = self.volume.check(mount_point)
            self.expect(status == 0, f"the check finds fault with the required settings: "
                                     f"{messages}")

        strict = self.load(STRICT, args.rounds)
        pids = ("process ids as they come" if args.no_pid_namespaces else
                "each request process 1 of its own PID namespace")
        figures(f"shared carts, required settings, two servers, {pids}: {strict.summary()}")
        for text in strict.notes:
            print("    " + text)
        self.expect(strict.faults() == 0, "faults with the required settings")

        killed = self.load(STRICT, max(2, args.rounds // 2), kill=True)
        figures(f"shared carts, requests on server 0 killed ({killed.killed} kills, "
                f"{killed.cut_off} answers cut off): {killed.summary()}; slowest request on "
                f"server 1 {killed.other_slowest * 1000:.0f} ms; side files left after the rounds: "
                f"{killed.leftovers}")
        for text in killed.notes:
            print("    " + text)
        self.expect(killed.killed > 0, "no request was killed")
        # A kill cuts off one answer at most; any other failed answer is a fault.
        self.expect(killed.cut_off <= killed.killed,
                    f"{killed.cut_off} answers cut off by {killed.killed} kills")
        self.expect(killed.faults() == 0, "faults while requests were killed")
        self.expect(killed.other_slowest < LOCK_WAIT_BOUND,
                    "the other server waited out the lock wait bound")

        traces = self.work / "traces"
        traces.mkdir()
        self.wrap_requests(traces)
        traced = self.load(STRICT, 1)
        self.wrap_requests()
        figures(f"shared carts, one round with every request's lock calls traced: "
                f"{traced.summary()}; longest lock wait {longest_lock_wait(traces) * 1000:.0f} ms")
        self.expect(traced.faults() == 0, "faults in the traced round")

        if not args.skip_relaxed:
            for setting in [s for s in RELAXED if args.relaxed in s.name]:
                self.volume.apply(setting, self.mounts)
                status, messages = self.volume.check(self.mounts[0])
                self.expect(status != 0 and setting.warning in messages,
                            f"the check does not warn about {setting.name}: {messages}")
                tally = self.load(setting, args.relaxed_rounds)
                figures(f"shared carts, {setting.name}: {tally.summary()}")
                for text in tally.notes:
                    print("    " + text)
            self.volume.apply(STRICT, self.mounts)

        local = self.work / "local-site"
        (local / "Hosts").mkdir(parents=True, exist_ok=True)
        shared = self.work / "shared-site"
        shared.mkdir(exist_ok=True)
        if not (shared / "Hosts").exists():
            (shared / "Hosts").symlink_to(self.mounts[0] / "Hosts")
        program = Path(args.build).resolve() / "KupecCGI.exe"
        medians = cost(program, local, shared, args.cost_runs)
        figures("cost per request, median of {} runs, local disk / shared volume: {}".format(
            args.cost_runs, ", ".join(
                f"{kind} {medians[('local', kind)]:.1f} / {medians[('volume', kind)]:.1f} ms"
                for kind in ("add", "view", "removal"))))
        return not self.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True, help="an empty scratch directory")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--relaxed-rounds", type=int, default=3)
    parser.add_argument("--carts", type=int, default=3)
    parser.add_argument("--adds", type=int, default=10, help="per cart and round")
    parser.add_argument("--removals", type=int, default=3, help="per cart and round")
    parser.add_argument("--views", type=int, default=3, help="per cart and round")
    parser.add_argument("--workers", type=int, default=12, help="requests at once")
    parser.add_argument("--cost-runs", type=int, default=30)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--skip-relaxed", action="store_true",
                        help="only the required settings")
    parser.add_argument("--relaxed", default="",
                        help="only the relaxed settings whose names hold this text")
    parser.add_argument("--no-pid-namespaces", action="store_true",
                        help="requests keep their process ids (to tell causes apart)")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    print(f"seed {args.seed} (--seed repeats the order of the requests)", flush=True)
    return run_stage("shared carts", lambda: Stage(args))


if __name__ == "__main__":
    sys.exit(main())
