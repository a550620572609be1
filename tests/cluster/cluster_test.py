#!/usr/bin/env python3
"""The shop on three storage machines and two web machines behind two
balancers sharing one address, each machine lost in turn under load.

    cluster_test.py --build BUILD_DIR --work DIR [--hold S] [--faults NAMES]

The cluster (cluster.py): a replica 3 volume made with deploy/gluster-carts
across three storage nodes, each with its own network namespace, address,
glusterd and brick; two web nodes, each with its own FUSE client and its own
HAProxy and FastCGI workers per cart naming; two balancer nodes in front,
each with one HAProxy per cart naming (deploy/haproxy-balancer.cfg.in)
bound to an address they share by VRRP (keepalived with
deploy/keepalived-balancer.conf.in). The load clients reach the shop only
through that address.

For each fault, load runs through both balancers (adds, removals, views and
payments on carts named by host and by visitor), the fault is made, held,
and undone, and then:
- the volume heals to 0 pending entries and 0 split-brain entries;
- every brick holds the same bytes for every cart;
- every add answered with the shop's page is in its cart, once; no entry
  is in a cart that no add sent there; every removal answered is not
  undone; no cart file or page is torn; every page lists a state its cart
  had;
- no request waited longer than the bound, and requests failed only where
  the fault allows it;
- for a balancer node lost: the shared address moved to the other node
  once, within the bound, and stayed there after the node's return;
  requests failed only while it moved, and only for want of an answer.
Figures are printed on lines that start with "[ figures  ]". Exit status 1
when a check fails. The caller (tests/cluster/run) owns WORK and removes
whatever is left; this driver stops what it started as well.
"""

import argparse
import http.client
import math
import os
import pwd
import random
import re
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "harness"))
import cgi_system_calls  # noqa: E402
from cart_requests import add_body, ask  # noqa: E402
from carts import UNIT_PRICE, cart_entries, entry, file_bytes, is_cart_state  # noqa: E402
from cluster import VOLUME, Balancer, Cluster  # noqa: E402
from commands import run  # noqa: E402
from request_cost import cost  # noqa: E402
from served_site import PROGRAM_PATH, free_port  # noqa: E402
from shop_pages import is_empty_cart_page, is_shop_page, listed_entries, shown_total  # noqa: E402
from stages import CheckedStage, figures, run_stage  # noqa: E402

PAYMENT_TYPE = "application/set-payment-initiation"
PING_TIMEOUT = 3.0  # network.ping-timeout that deploy/gluster-carts sets
# The longest a request may take while one storage machine is lost: its
# wait for the cart's lock behind a request caught by the lost brick (one
# ping-timeout and that request's work), then its own wait on the lost
# brick, with a second to spare on a loaded machine.
STALL_BOUND = 3 * PING_TIMEOUT + 1.0
CART_LOCK_WAIT = 5.0  # how long a request waits for its cart's lock
# How long the shared address may take to move to the other balancer node:
# three missed advertisements a second apart and the skew (0.06 s), or two
# failed checks of HAProxy a second apart, with a second and a half to
# spare on a loaded machine.
FAILOVER_BOUND = 4.5
# A request sent while the address moved may still fail this long after it
# moved: its connection, made to the node that failed, is found dead by
# TCP keepalive (3 probes a second apart after a second), or reset once
# the next packet reaches the node that took the address.
MOVE_GRACE = 5.0
# Load kept on after a balancer node's return, on top of --after: the
# address must stay where it is meanwhile.
RETURN_WATCH = 4.0
PRELOADED = 30  # entries per cart before the load; removals take these
ADD_LIMIT = 400  # adds per cart at most (each its own quantity)


# --- carts and requests ----------------------------------------------------------


@dataclass
class Cart:
    number: int  # quantities number*1000 to number*1000+999 are this cart's
    naming: str  # host or visitor
    file_name: str  # in Hosts/
    headers: dict
    preloaded: list
    adds: int = 0
    removals: int = 0

    def next_add(self):
        self.adds += 1
        return entry("Mines", self.number * 1000 + 500 + self.adds)


def make_carts(count, rng):
    carts = []
    for index in range(count * 2):
        number = index + 1
        naming = "host" if index < count else "visitor"
        if naming == "host":
            name = f"cart{number}.test"
            headers = {"Host": name}
        else:
            visitor = "%032x" % rng.getrandbits(128)
            name = "\\visitor." + visitor
            headers = {"Host": "shop.test", "Cookie": f"KupecVisitor={visitor}"}
        preloaded = [entry("Decoys", number * 1000 + k) for k in range(PRELOADED)]
        carts.append(Cart(number, naming, name, headers, preloaded))
    return carts


@dataclass
class Answer:
    cart: Cart
    kind: str  # add, removal, view, payment
    entry: tuple = None
    sent: float = 0.0  # monotonic time
    took: float = 0.0
    status: int = 0
    content_type: str = ""
    page: bytes = b""
    failure: str = ""

    @property
    def served(self):
        if self.kind == "payment":
            return (self.status == 200 and self.content_type == PAYMENT_TYPE and
                    self.page.startswith(b"Mime version: 1.0\r\n") and
                    b"\r\n\r\n" in self.page)
        return is_shop_page(self)

    @property
    def shop_error_page(self):
        """The shop's own 500 page: it names the exception."""
        return self.status == 500 and b"Exception" in self.page

    def describe(self):
        if self.failure:
            return self.failure
        at = self.page.find(b"Exception")
        detail = self.page[at:at + 100] if at >= 0 else self.page[:100]
        return f"status {self.status}, {detail!r}"


class Load:
    """Worker threads sending requests on random carts through the
    balancers until stopped."""

    def __init__(self, shop, carts, workers, rng):
        self.shop = shop  # (address, port) by naming
        self.carts = carts
        self.workers = workers
        self.rng = rng
        self.lock = threading.Lock()
        self.answers = []
        self.stopping = threading.Event()
        self.threads = []

    def pick(self):
        with self.lock:
            cart = self.rng.choice(self.carts)
            roll = self.rng.random()
            if roll < 0.45 and cart.adds < ADD_LIMIT:
                return Answer(cart, "add", cart.next_add())
            # A removal takes the first entry: one of the preloaded while any
            # is left, so the cart's history stays readable.
            if roll < 0.65 and cart.removals < PRELOADED - 1:
                cart.removals += 1
                return Answer(cart, "removal")
            return Answer(cart, "view" if roll < 0.85 else "payment")

    def work(self):
        while not self.stopping.is_set():
            answer = self.pick()
            ask(self.shop[answer.cart.naming], answer.cart.headers, answer)
            with self.lock:
                self.answers.append(answer)

    def start(self):
        for _ in range(self.workers):
            thread = threading.Thread(target=self.work, daemon=True)
            thread.start()
            self.threads.append(thread)

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()
        return self.answers


# --- judging ---------------------------------------------------------------------


@dataclass
class Verdict:
    sent: int = 0
    answered: int = 0  # the shop's page or payment message
    failed: int = 0
    shop_errors: int = 0  # of the failed: the shop's 500 page
    lost: int = 0
    undone: int = 0  # removals answered but undone
    torn: int = 0
    mixed: int = 0  # entries of no add of the cart, or twice
    bad_listings: int = 0
    shown_empty: int = 0  # pages showing an empty cart that was not empty
    diverged: int = 0  # carts whose bytes differ between bricks
    refused_adds_present: int = 0  # failed adds whose entry is there after all
    longest: float = 0.0
    notes: list = None

    def __post_init__(self):
        self.notes = []

    def note(self, text):
        if len(self.notes) < 15:
            self.notes.append(text)

    def faults(self):
        return (self.lost + self.undone + self.torn + self.mixed + self.bad_listings +
                self.diverged)


def payment_rows(message):
    """The cart's entries in a payment message, or None when one is torn."""
    rows = []
    for line in message.split(b"\r\n\r\n", 1)[1].split(b"\r\n")[:-1]:
        fields = line.decode("cp1250").split(";")
        if len(fields) != 3:
            return None
        rows.append(tuple(fields))
    return rows


def judge(answers, carts, bricks, since=0.0):
    """since: when the fault was made, for the notes' times."""
    verdict = Verdict()
    verdict.sent = len(answers)
    verdict.answered = sum(a.served for a in answers)
    verdict.failed = verdict.sent - verdict.answered
    verdict.shop_errors = sum(a.shop_error_page for a in answers if not a.served)
    verdict.longest = max([0.0] + [a.took for a in answers])
    for cart in carts:
        mine = [a for a in answers if a.cart is cart]
        served = [a for a in mine if a.served]
        unsure = [a for a in mine if not a.served]
        added = {a.entry for a in served if a.kind == "add"}
        maybe_added = added | {a.entry for a in unsure if a.kind == "add"}
        removed = sum(a.kind == "removal" for a in served)
        maybe_removed = removed + sum(a.kind == "removal" for a in unsure)
        for a in served:
            if a.kind == "payment":
                rows = payment_rows(a.page)
                if rows is None or not is_cart_state(rows, cart.preloaded, maybe_removed,
                                                     maybe_added):
                    verdict.bad_listings += 1
                    verdict.note(f"payment on {cart.file_name} lists no state of its cart")
                continue
            rows = listed_entries(a.page)
            if rows and shown_total(a.page) != sum(int(r[2]) for r in rows):
                verdict.torn += 1
                verdict.note(f"{a.kind} on {cart.file_name}: total for {rows[:3]}...")
            if not rows and not is_empty_cart_page(a.page):
                verdict.bad_listings += 1
                verdict.note(f"{a.kind} on {cart.file_name}: a page listing nothing")
            elif not is_cart_state(rows, cart.preloaded, maybe_removed, maybe_added):
                if not rows:
                    verdict.shown_empty += 1
                    verdict.note(f"{a.kind} on {cart.file_name} showed the cart empty, sent "
                                 f"{a.sent - since:+.2f} s from the fault, took {a.took:.2f} s")
                else:
                    verdict.bad_listings += 1
                    verdict.note(f"{a.kind} on {cart.file_name} listed no state of its cart")
            elif a.kind == "add" and a.entry not in rows:
                verdict.bad_listings += 1
                verdict.note(f"add on {cart.file_name}: its entry not on its page")
        copies = [(brick / "Hosts" / cart.file_name) for brick in bricks]
        contents = [path.read_bytes() if path.exists() else b"" for path in copies]
        if len(set(contents)) != 1:
            verdict.diverged += 1
            verdict.note(f"{cart.file_name}: the bricks hold {[len(c) for c in contents]} bytes")
        entries = cart_entries(contents[0])
        if entries is None:
            verdict.torn += 1
            verdict.note(f"{cart.file_name}: torn file {contents[0][-60:]!r}")
            continue
        for row in entries:
            if row[0] not in UNIT_PRICE or row[2] != str(UNIT_PRICE[row[0]] * int(row[1] or 0)):
                verdict.torn += 1
                verdict.note(f"{cart.file_name}: mixed-up entry {row}")
        own = [row for row in entries if int(row[1]) // 1000 == cart.number]
        if len(own) != len(entries):
            verdict.mixed += len(entries) - len(own)
            verdict.note(f"{cart.file_name}: entries of other carts")
        if len(set(own)) != len(own):
            verdict.mixed += len(own) - len(set(own))
            verdict.note(f"{cart.file_name}: an entry twice (an add applied twice?)")
        kept = [row for row in own if row[0] == "Decoys"]
        gone = len(cart.preloaded) - len(kept)
        if kept != cart.preloaded[gone:] or gone > maybe_removed:
            verdict.lost += max(1, gone - maybe_removed)
            verdict.note(f"{cart.file_name}: {gone} preloaded entries gone, "
                         f"{maybe_removed} removals sent")
        if gone < removed:
            verdict.undone += removed - gone
            verdict.note(f"{cart.file_name}: {removed} removals answered, {gone} entries gone")
        mines = {row for row in own if row[0] == "Mines"}
        if added - mines:
            verdict.lost += len(added - mines)
            verdict.note(f"{cart.file_name}: answered adds missing: {sorted(added - mines)[:4]}")
        if mines - maybe_added:
            verdict.mixed += len(mines - maybe_added)
            verdict.note(f"{cart.file_name}: entries no add sent")
        verdict.refused_adds_present += len((mines & maybe_added) - added)
    return verdict


class BalancerWatch(threading.Thread):
    """Notes when the balancers log a web server going down or up."""

    def __init__(self, balancers):
        super().__init__(daemon=True)
        self.logs = [(f"{b.node.name} {b.naming}", b.run_dir / "haproxy.log") for b in balancers]
        self.offsets = {naming: path.stat().st_size for naming, path in self.logs}
        self.changes = []  # (monotonic time, "host: web1 DOWN")
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.05):
            for naming, path in self.logs:
                with open(path, "rb") as log:
                    log.seek(self.offsets[naming])
                    text = log.read()
                self.offsets[naming] += len(text)
                for server, state in re.findall(rb"Server web/(\w+) is (UP|DOWN)", text):
                    change = f"{naming}: {server.decode()} {state.decode()}"
                    # HAProxy logs the change once for the server, once for
                    # the backend.
                    if not self.changes or self.changes[-1][1] != change:
                        self.changes.append((time.monotonic(), change))

    def stop(self):
        self.stopping.set()
        self.join()


class AddressWatch(threading.Thread):
    """Notes where the shared address leads this machine's clients: to the
    balancer node whose link address this machine's neighbour entry for it
    holds. The node that takes the address over announces it (gratuitous
    ARP), which changes the entry."""

    def __init__(self, cluster):
        super().__init__(daemon=True)
        nodes = cluster.balancer_nodes
        self.names = {node.mac(): node.name for node in nodes}
        self.virtual = nodes[0].virtual
        self.bridge = cluster.network.bridge
        self.changes = []  # (monotonic time, node name)
        self.stopping = threading.Event()

    def leads_to(self):
        done = subprocess.run(["ip", "neigh", "show", "to", self.virtual, "dev", self.bridge],
                              capture_output=True, text=True)
        found = re.search(r"lladdr (\S+)", done.stdout)
        return self.names.get(found.group(1), found.group(1)) if found else None

    def run(self):
        while not self.stopping.wait(0.05):
            where = self.leads_to()
            if where and (not self.changes or self.changes[-1][1] != where):
                self.changes.append((time.monotonic(), where))

    def stop(self):
        self.stopping.set()
        self.join()


class FakeWebServer(threading.Thread):
    """A web server that passes the balancer's checks and, for a POST, either
    answers or closes the connection without a word, as one that dies with
    the request in hand. Counts the POSTs it received."""

    def __init__(self, answer_posts):
        super().__init__(daemon=True)
        self.answer_posts = answer_posts
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.posts = 0

    def run(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return  # closed
            with connection:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                if request.startswith(b"POST "):
                    self.posts += 1
                    if not self.answer_posts:
                        continue
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                   b"Connection: close\r\n\r\nok")

    def stop(self):
        self.listener.close()


class Ports:
    """A web node, as the balancer sees it."""

    def __init__(self, port):
        self.address = "127.0.0.1"
        self.ports = {"retry": port}


def post(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("POST", PROGRAM_PATH + "/VhoditDoKosiku", body=add_body("Mines", "1"),
                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


# --- heal ------------------------------------------------------------------------------


def heal_counts(node):
    """(pending entries, split-brain entries, bricks not connected), from
    glusterd's view on node."""
    info = node.heal_info()
    pending = sum(int(n) for n in re.findall(r"^Number of entries: (\d+)", info, re.M))
    unreachable = len(re.findall(r"^Status: (?!Connected)", info, re.M))
    if len(re.findall(r"^Number of entries:", info, re.M)) != 3:
        unreachable = 3
    split = node.heal_info("split-brain")
    counts = re.findall(r"^Number of entries in split-brain: (\d+)", split, re.M)
    if len(counts) != 3:
        unreachable = 3
    return pending, sum(int(n) for n in counts), unreachable


HEAL_WAIT = 60.0


def show_pending(cluster):
    """What an operator looks at for entries that stay pending: heal info's
    list, and each entry's replication attributes and size on every brick."""
    info = cluster.up_node().heal_info()
    names = sorted({line.strip() for line in info.splitlines()
                    if line.startswith(("/", "<gfid:"))})
    print("    " + "\n    ".join(info.strip().splitlines()[:40]))
    for name in names[:6]:
        for node in cluster.storage:
            if name.startswith("<gfid:"):
                gfid = name[6:-1]
                path = node.brick / ".glusterfs" / gfid[:2] / gfid[2:4] / gfid
            else:
                path = node.brick / name.lstrip("/")
            done = subprocess.run(["getfattr", "--absolute-names", "-d", "-m", "trusted\\.",
                                   "-e", "hex", str(path)], capture_output=True, text=True)
            size = path.stat().st_size if path.exists() else None
            print(f"    {node.name} {name} ({size} bytes): "
                  f"{' '.join(done.stdout.split()[3:]) or done.stderr.strip()}")


def mark_dirty(brick, path):
    """What a change's first step leaves on a brick: the copy marked dirty,
    and noted in the brick's index of dirty copies, which the self-heal
    daemon reads."""
    run(["setfattr", "-n", "trusted.afr.dirty", "-v", "0x000000010000000000000000", path])
    gfid = subprocess.run(["getfattr", "--absolute-names", "--only-values", "-n", "trusted.gfid",
                           str(path)], capture_output=True, check=True).stdout.hex()
    gfid = f"{gfid[:8]}-{gfid[8:12]}-{gfid[12:16]}-{gfid[16:20]}-{gfid[20:]}"
    index = brick / ".glusterfs" / "indices" / "dirty"
    base = next(name for name in index.iterdir() if name.name.startswith("dirty-"))
    if not (index / gfid).exists():
        os.link(base, index / gfid)


def wait_for_heal(cluster):
    """Waits until every brick is connected and nothing is pending, at most
    HEAL_WAIT seconds: (healed, pending, split-brain entries) then. Entries
    still pending a third of the way, with every brick connected, get what
    an operator gives them: "gluster volume heal" once (said on a line)."""
    start = time.monotonic()
    asked = False
    while True:
        pending, split_brain, unreachable = heal_counts(cluster.up_node())
        if pending == 0 and unreachable == 0:
            return True, 0, split_brain
        waited = time.monotonic() - start
        if waited > HEAL_WAIT:
            print(f"    not healed: {pending} pending, {unreachable} bricks unreachable")
            show_pending(cluster)
            return False, pending, split_brain
        if not asked and unreachable == 0 and waited > HEAL_WAIT / 3:
            print(f"    {pending} entries still pending after {waited:.0f} s: "
                  f"gluster volume heal {VOLUME}", flush=True)
            cluster.up_node().cli("volume", "heal", VOLUME, check=False)
            asked = True
        time.sleep(0.5)


# --- the faults ----------------------------------------------------------------------


@dataclass
class Fault:
    name: str
    make: object  # cluster -> None
    undo: object
    # What failed requests are allowed: "shop page" (the shop's 500 page
    # only), "lock wait" (a few that waited out the cart lock behind a
    # stalled request), "balancer" (502/503 while the balancer notices a
    # dead web node), "web partition" (the shop's page or the balancer's
    # 502/503/504 for requests a cut-off web node held) or "refused" (the
    # shop's 500 page while the volume refuses writes).
    failures_allowed: str
    bounded: bool = True  # the stall bound applies
    # The requests a hung web node took wait for it to run again (or for
    # the balancer's server timeout); the bound then counts from its return.
    held_by_node: bool = False
    # Made on the balancer node holding the shared address: the address
    # must move to the other node once, and not back when this one returns.
    balancer: bool = False
    # Done before the load starts (cluster -> None).
    prepare: object = None


def restart(nodes):
    for node in nodes:
        node.start()


class OnActiveBalancer:
    """A fault made on the balancer node that holds the shared address, and
    undone on the same node."""

    def __init__(self, make, undo):
        self.make_on, self.undo_on = make, undo
        self.node = None

    def make(self, cluster):
        self.node = cluster.active_balancer()
        if self.node is None:
            raise RuntimeError("no balancer node alone holds the shared address")
        self.make_on(self.node)

    def undo(self, cluster):
        self.undo_on(self.node)


def wait_for_address(cluster, node, bound=30.0):
    deadline = time.monotonic() + bound
    while cluster.active_balancer() is not node:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the shared address did not move to {node.name}")
        time.sleep(0.1)


def address_to_second(cluster):
    """The second balancer node takes the shared address, as after the
    first's HAProxy ended; then the first runs again, as a backup."""
    first, second = cluster.balancer_nodes
    if cluster.active_balancer() is not second:
        first.kill_haproxy()
        wait_for_address(cluster, second)
        first.start_haproxy()
        time.sleep(3)  # its check passes again (rise 2)


BALANCER_KILLED = OnActiveBalancer(lambda n: n.kill(), lambda n: n.restart())
BALANCER_HAPROXY_KILLED = OnActiveBalancer(lambda n: n.kill_haproxy(),
                                           lambda n: n.start_haproxy())
BALANCER_CUT = OnActiveBalancer(lambda n: n.cut_off(), lambda n: n.reconnect())
BALANCER_PAUSED = OnActiveBalancer(lambda n: n.pause(), lambda n: n.resume())


FAULTS = [
    Fault("storage node killed (SIGKILL)", lambda c: c.storage[2].kill(),
          lambda c: restart([c.storage[2]]), "lock wait"),
    Fault("storage node paused (SIGSTOP)", lambda c: c.storage[1].pause(),
          lambda c: c.storage[1].resume(), "lock wait"),
    Fault("storage node cut off (partition)", lambda c: c.storage[0].cut_off(),
          lambda c: c.storage[0].reconnect(), "lock wait"),
    Fault("web node killed (SIGKILL)", lambda c: c.web[0].kill(),
          lambda c: c.web[0].start(), "balancer"),
    # Writes are refused, but a change may reach the surviving brick as the
    # other two die and stay there, blamed on no copy: the heal keeps the
    # longer copy of a cart (a refused add may stay) and, for a refused
    # removal's rename, the two returning bricks' cart
    # (check_refused_rename).
    Fault("two storage nodes killed", lambda c: (c.storage[1].kill(), c.storage[2].kill()),
          lambda c: restart([c.storage[1], c.storage[2]]), "refused"),
    # A hung web node holds the requests it took, and the cart locks of
    # those it was serving, until it runs again: a request queued behind
    # such a lock on the other node may wait out the lock's bound. (Once,
    # run right before the loss of two storage nodes, it was followed by two
    # entries that the self-heal did not take up within a minute.)
    Fault("web node paused (SIGSTOP)", lambda c: c.web[1].pause(), lambda c: c.web[1].resume(),
          "lock wait", held_by_node=True),
    # Cut off, a web node neither answers the balancer nor reaches the
    # storage nodes. The requests it holds end in its shop's error page
    # once its client gives up on the bricks (or in the balancer's 504);
    # one whose body was cut off on the way ends in its server's 408 once
    # that server stops waiting for the rest (timeout http-request); the
    # shop never ran it, since a worker serves only a whole request. The
    # cart locks it held are released when the bricks drop its connections.
    Fault("web node cut off (partition)", lambda c: c.web[0].cut_off(),
          lambda c: c.web[0].reconnect(), "web partition", held_by_node=True),
    # The balancer node holding the shared address lost: the other takes the
    # address over; the requests in hand at the lost node fail (they may
    # have been carried out), none is sent again. Back, the node stays a
    # backup (nopreempt).
    Fault("balancer node's HAProxy killed (SIGKILL)", BALANCER_HAPROXY_KILLED.make,
          BALANCER_HAPROXY_KILLED.undo, "address move", balancer=True),
    Fault("balancer node killed (SIGKILL)", BALANCER_KILLED.make, BALANCER_KILLED.undo,
          "address move", balancer=True),
    Fault("balancer node cut off (partition)", BALANCER_CUT.make, BALANCER_CUT.undo,
          "address move", balancer=True),
    # A hung node runs again still holding the address, and keeps it against
    # a node of lower priority: the one paused is the second, of lower
    # priority, which the others have left holding it.
    Fault("balancer node paused (SIGSTOP)", BALANCER_PAUSED.make, BALANCER_PAUSED.undo,
          "address move", balancer=True, prepare=address_to_second),
    # Last: the cluster goes on with the new node. The clients switch to
    # the volume's new description when the brick is replaced, and fail
    # opens for a few seconds meanwhile (the shop's page).
    Fault("storage node killed and replaced by a new one", lambda c: c.storage[2].kill(),
          lambda c: c.replace(2), "shop page"),
]


class Stage(CheckedStage):
    def __init__(self, args):
        super().__init__()
        self.args = args
        self.work = Path(args.work).resolve()
        self.rng = random.Random(args.seed)
        self.cluster = Cluster(self.work, Path(args.build).resolve())

    def prepare(self, carts):
        hosts = self.cluster.web[0].mount_point / "Hosts"
        for old in hosts.iterdir():
            old.unlink()
        # The web servers run the shop as www-data, whose carts these are.
        owner = pwd.getpwnam("www-data")
        for cart in carts:
            path = hosts / cart.file_name
            path.write_bytes(file_bytes(cart.preloaded))
            os.chown(path, owner.pw_uid, owner.pw_gid)

    def bricks(self):
        return [node.brick for node in self.cluster.storage]

    def one_fault(self, fault):
        if fault.prepare:
            fault.prepare(self.cluster)
        carts = make_carts(self.args.carts, self.rng)
        self.prepare(carts)
        load = Load(self.cluster.shop, carts, self.args.workers, self.rng)
        load.start()
        address = AddressWatch(self.cluster)
        address.start()
        time.sleep(self.args.before)
        watch = BalancerWatch(self.cluster.balancers())
        watch.start()
        made = time.monotonic()
        fault.make(self.cluster)
        time.sleep(self.args.hold)
        fault.undo(self.cluster)
        undone = time.monotonic()
        # A returning balancer node would take the address back within
        # three advertisements of its start.
        time.sleep(self.args.after + (RETURN_WATCH if fault.balancer else 0.0))
        answers = load.stop()
        watch.stop()
        address.stop()
        if watch.changes:
            figures(f"{fault.name}: the balancers' checks, from the fault on: " + ", ".join(
                f"{what} at {when - made:.1f} s" for when, what in watch.changes) +
                f" (the node was back at {undone - made:.1f} s)")
        healed, pending, split_brain = wait_for_heal(self.cluster)
        heal_time = time.monotonic() - undone
        self.expect(healed, f"{fault.name}: {pending} entries still pending after "
                            f"{heal_time:.0f} s")
        verdict = judge(answers, carts, self.bricks(), since=made)
        during = [a for a in answers if made <= a.sent + a.took and a.sent <= undone]
        longest_during = max([0.0] + [a.took for a in during])
        kinds = {k: sum(a.kind == k for a in answers) for k in ("add", "removal", "view",
                                                                "payment")}
        figures(f"{fault.name}: {verdict.sent} requests sent ({kinds['add']} adds, "
                f"{kinds['removal']} removals, {kinds['view']} views, {kinds['payment']} "
                f"payments; both cart namings), {verdict.answered} answered, {verdict.failed} "
                f"failed ({verdict.shop_errors} with the shop's error page); longest request "
                f"{verdict.longest:.2f} s ({longest_during:.2f} s while the fault lasted); "
                f"{'healed' if healed else 'NOT healed'} {heal_time:.1f} s after the node "
                f"returned; lost {verdict.lost}, "
                f"undone {verdict.undone}, torn {verdict.torn}, mixed {verdict.mixed}, "
                f"split-brain {split_brain}, carts differing between bricks "
                f"{verdict.diverged}; refused adds present after all "
                f"{verdict.refused_adds_present}; pages showing a cart empty that was not "
                f"{verdict.shown_empty}")
        ends = [(a.sent + a.took, a.served) for a in answers]
        first = min(a.sent for a in answers)
        rates = []
        for start, end in ((first, made), (made, undone), (undone, undone + self.args.after)):
            rates.append(sum(served and start <= e < end for e, served in ends) /
                         max(end - start, 0.001))
        figures(f"{fault.name}: pages and messages answered per second before / while / after "
                f"the fault: {rates[0]:.0f} / {rates[1]:.0f} / {rates[2]:.0f}")
        for text in verdict.notes:
            print("    " + text)
        failed = [a for a in answers if not a.served]
        shown = set()
        for a in failed:
            if len(shown) < 6 and (a.kind, a.status) not in shown:
                shown.add((a.kind, a.status))
                print(f"    failed {a.kind} at +{a.sent - made:.1f} s: {a.describe()}")
        self.expect(verdict.faults() == 0, f"{fault.name}: carts lost, undone, torn, mixed "
                                           f"or diverged")
        self.expect(split_brain == 0, f"{fault.name}: {split_brain} split-brain entries")
        # A cart out of reach gives the error page, never an empty cart.
        self.expect(verdict.shown_empty == 0,
                    f"{fault.name}: {verdict.shown_empty} pages showed a cart empty")
        unexpected = [a for a in failed if not a.shop_error_page and a.status != 503]
        if unexpected and not fault.balancer:
            self.show_web_logs()
        self.expect(verdict.answered > 0, f"{fault.name}: nothing answered")
        if fault.bounded:
            bound = STALL_BOUND + (self.args.hold if fault.held_by_node else 0.0)
            self.expect(verdict.longest <= bound,
                        f"{fault.name}: a request took {verdict.longest:.1f} s, over the "
                        f"bound of {bound:.0f} s")
        if failed:
            figures(f"{fault.name}: requests failed from {min(a.sent for a in failed) - made:.1f} "
                    f"s to {max(a.sent + a.took for a in failed) - made:.1f} s after the fault "
                    f"(the node was back at {undone - made:.1f} s)")
        if fault.failures_allowed == "shop page":
            wrong = [a for a in failed if not a.shop_error_page]
            self.expect(not wrong, f"{fault.name}: {len(wrong)} failures not the shop's "
                                   f"error page: " + "; ".join(a.describe() for a in wrong[:3]))
        elif fault.failures_allowed == "lock wait":
            # A request queued for a cart behind one caught by the lost brick
            # may wait out the cart lock's bound (5 s) and answer the shop's
            # page "Cannot open file": seldom, and never anything else.
            wrong = [a for a in failed if not (a.shop_error_page and
                                               b"Cannot open file" in a.page)]
            self.expect(not wrong, f"{fault.name}: {len(wrong)} requests failed otherwise "
                                   f"than by the lock wait: " +
                        "; ".join(a.describe() for a in wrong[:3]))
            # A hung web node holds its carts' locks for the whole fault:
            # each client may then lose one request per lock wait, however
            # few requests get through meanwhile.
            allowed = (self.args.workers * math.ceil(self.args.hold / CART_LOCK_WAIT)
                       if fault.held_by_node else len(answers) // 100)
            self.expect(len(failed) <= allowed,
                        f"{fault.name}: {len(failed)} requests gave up on the lock, "
                        f"{allowed} allowed")
        elif fault.failures_allowed == "web partition":
            kinds = {}
            for a in failed:
                kind = ("shop page" if a.shop_error_page else
                        f"status {a.status}" if a.status else "no answer")
                kinds[kind] = kinds.get(kind, 0) + 1
            figures(f"{fault.name}: failures by kind: {kinds}")
            wrong = [a for a in failed
                     if not a.shop_error_page and a.status not in (408, 502, 503, 504)]
            self.expect(not wrong, f"{fault.name}: {len(wrong)} failures other than the shop's "
                                   f"page, the balancer's or the cut-off server's")
        elif fault.failures_allowed == "balancer":
            wrong = [a for a in failed if a.status not in (502, 503) and not a.failure]
            self.expect(not wrong, f"{fault.name}: {len(wrong)} failures other than the "
                                   f"balancer's")
        elif fault.failures_allowed == "address move":
            self.judge_move(fault, address.changes, made, undone, failed)
        elif fault.failures_allowed == "refused":
            # A worker that finds Hosts/ unreachable, and again when it is
            # back, ends so that a fresh one takes its place; a request sent
            # on its kept connection meanwhile gets the web server's 502.
            # Counted, allowed only here.
            cut = sum(a.status == 502 for a in failed)
            figures(f"{fault.name}: {cut} requests answered 502 by a web node whose worker "
                    f"ended")
            wrong = [a for a in failed if not a.shop_error_page and a.status != 502]
            self.expect(not wrong, f"{fault.name}: {len(wrong)} failures not the shop's "
                                   f"error page: " + "; ".join(a.describe() for a in wrong[:3]))
            refused_writes = [a for a in failed if a.kind in ("add", "removal")]
            self.expect(refused_writes, f"{fault.name}: no write was refused")
        return verdict

    def judge_move(self, fault, changes, made, undone, failed):
        """The shared address moved once, away from the failed node, within
        the bound, and stayed there after its return; requests failed only
        while it moved, and only for want of an answer (the web nodes are
        all there)."""
        before = [where for when, where in changes if when < made]
        after = [(when, where) for when, where in changes if when >= made]
        path = " -> ".join([before[-1] if before else "?"] + [
            f"{where} at {when - made:.2f} s" for when, where in after])
        figures(f"{fault.name}: the shared address led to {path} (the node was back at "
                f"{undone - made:.1f} s)")
        self.expect(before and len(after) == 1 and after[0][1] != before[-1],
                    f"{fault.name}: the shared address did not move once and stay: {path}")
        if not after:
            return
        moved = after[0][0]
        figures(f"{fault.name}: failover {moved - made:.2f} s; {len(failed)} requests failed")
        self.expect(moved - made <= FAILOVER_BOUND,
                    f"{fault.name}: the address took {moved - made:.2f} s to move, over the "
                    f"bound of {FAILOVER_BOUND} s")
        answered = [a for a in failed if not a.failure]
        self.expect(not answered, f"{fault.name}: {len(answered)} requests failed with an "
                                  f"answer: " + "; ".join(a.describe() for a in answered[:3]))
        late = [a for a in failed if a.sent > moved or a.sent + a.took > moved + MOVE_GRACE]
        self.expect(not late, f"{fault.name}: {len(late)} requests failed after the address "
                              f"moved: " + "; ".join(f"sent at +{a.sent - made:.1f} s, "
                                                      f"{a.describe()}" for a in late[:3]))

    def check_balancer_retries(self):
        """The balancer sends a request that reached a web server to no other,
        and one that could not be sent to the other."""
        # Both web servers take the request and die with it: one 502, one
        # request received in all.
        dying = [FakeWebServer(answer_posts=False) for _ in range(2)]
        # One web server refuses connections (its port is closed), the other
        # answers: every request answered, by the other.
        dead_port = free_port()
        alive = FakeWebServer(answer_posts=True)
        for setup, servers in (("dying", dying), ("dead", [Ports(dead_port), alive])):
            for server in servers:
                if isinstance(server, FakeWebServer):
                    server.start()
            nodes = [Ports(s.port) if isinstance(s, FakeWebServer) else s for s in servers]
            balancer = Balancer("retry", self.work / f"balancer-retry-{setup}", nodes)
            balancer.start()
            try:
                time.sleep(0.5)
                statuses = [post(balancer.port) for _ in range(4)]
            finally:
                balancer.stop()
                for server in servers:
                    if isinstance(server, FakeWebServer):
                        server.stop()
            if setup == "dying":
                received = sum(server.posts for server in dying)
                figures(f"balancer, both web servers dying with the request: answers "
                        f"{statuses}, requests received {received} for 4 sent")
                self.expect(statuses == [502] * 4 and received == 4,
                            f"a request that reached a web server was sent again or not "
                            f"answered 502: {statuses}, {received} received")
            else:
                figures(f"balancer, one web server refusing connections: answers {statuses}, "
                        f"the other received {alive.posts} of 4")
                self.expect(statuses == [200] * 4 and alive.posts == 4,
                            f"a request that could not be sent was not sent to the other "
                            f"web server: {statuses}, {alive.posts} received")

    def show_web_logs(self):
        for node in self.cluster.web:
            for naming, site in node.sites.items():
                # Other than the shop's line for each of its 500 pages.
                lines = [line for line in site.error_log().splitlines()
                         if not line.startswith("KupecCGI.exe: 500 for ")][-8:]
                if lines:
                    print(f"    {node.name} ({naming}) error log, last lines but the "
                          f"500 pages':")
                    for line in lines:
                        print("      " + line[:200])

    def costs(self):
        """Median cost of an add, a view and a removal: local disk, a one-brick
        volume, the replica 3 volume (a process per request, as a CGI server
        runs it)."""
        program = Path(self.args.build).resolve() / "KupecCGI.exe"
        first = self.cluster.storage[0]
        one_brick = first.brick.parent / "one-brick"
        one_brick.mkdir()
        first.cli("volume", "create", "kupec-one", f"{first.address}:{one_brick}", "force")
        for option in ("performance.stat-prefetch", "performance.quick-read",
                       "performance.open-behind", "performance.write-behind"):
            first.cli("volume", "set", "kupec-one", option, "off")
        first.cli("volume", "start", "kupec-one")
        one_mount = self.work / "one-brick-mount"
        self.cluster.resources.add("mount", one_mount)
        one_mount.mkdir()
        run(["mount", "-t", "glusterfs", "-o",
             "attribute-timeout=0,entry-timeout=0,negative-timeout=0",
             f"{first.address}:/kupec-one", one_mount])
        try:
            (one_mount / "Hosts").mkdir()
            sites = {}
            for where, hosts in (("local", None), ("one brick", one_mount / "Hosts"),
                                 ("replica 3", self.cluster.web[0].mount_point / "Hosts")):
                site = self.work / f"cost-{where.replace(' ', '-')}"
                site.mkdir()
                if hosts:
                    (site / "Hosts").symlink_to(hosts)
                else:
                    (site / "Hosts").mkdir()
                sites[where] = site
            one = cost(program, sites["local"], sites["one brick"], self.args.cost_runs)
            three = cost(program, sites["local"], sites["replica 3"], self.args.cost_runs)
            figures("cost per request, median of {} runs, local disk / one brick / replica 3: "
                    "{}".format(self.args.cost_runs, ", ".join(
                        f"{kind} {one[('local', kind)]:.1f} / {one[('volume', kind)]:.1f} / "
                        f"{three[('volume', kind)]:.1f} ms" for kind in ("add", "view",
                                                                         "removal"))))
            # Another build of the program in the same turns (the one before a
            # change, say), on the same volume.
            if self.args.compare_program:
                other = Path(self.args.compare_program).resolve()
                mine = cost(program, sites["local"], sites["replica 3"], self.args.cost_runs)
                theirs = cost(other, sites["local"], sites["replica 3"], self.args.cost_runs)
                figures(f"cost per request, this build then {other.name}, local disk / replica 3: " +
                        ", ".join(f"{kind} {mine[('local', kind)]:.1f} / "
                                  f"{mine[('volume', kind)]:.1f} then "
                                  f"{theirs[('local', kind)]:.1f} / {theirs[('volume', kind)]:.1f} ms"
                                  for kind in ("add", "view", "removal")))
            # Volume options that might save round trips, each measured on
            # its own against the volume as deployed (none is set by
            # deploy/gluster-carts unless the stages pass with it).
            first_volume = self.cluster.storage[0]
            for option, value in (o.split("=", 1) for o in self.args.try_options.split(",") if o):
                original = re.search(rf"^{re.escape(option)}\s+(\S+)", first_volume.cli(
                    "volume", "get", VOLUME, option), re.M).group(1)
                first_volume.cli("volume", "set", VOLUME, option, value)
                time.sleep(1)  # the clients take the new description
                try:
                    tried = cost(program, sites["local"], sites["replica 3"], self.args.cost_runs)
                finally:
                    first_volume.cli("volume", "set", VOLUME, option, original)
                    time.sleep(1)
                figures(f"cost per request with {option} {value} (was {original}), local disk / "
                        "replica 3: " + ", ".join(
                            f"{kind} {tried[('local', kind)]:.1f} / {tried[('volume', kind)]:.1f} ms"
                            for kind in ("add", "view", "removal")))
            # The same actions' system calls, those on Hosts/ (each at least
            # a round trip to the bricks) apart from the rest.
            for where in ("local", "replica 3"):
                counted = cgi_system_calls.count(program, (sites[where] / "Hosts").resolve(), 10)
                figures(f"system calls per request on {where}, on Hosts/ / in all: " + ", ".join(
                    f"{action} {on} / {total}" for action, (on, total, _) in counted.items()))
        finally:
            subprocess.run(["umount", str(one_mount)])
            first.cli("volume", "stop", "kupec-one", check=False)

    def check_refused_rename(self):
        """A removal refused by quorum may have renamed its side file over the
        cart on the one brick it reached: that brick then holds another file
        under the cart's name, and no copy is blamed for it. Made here on
        the first brick directly, as the failed request leaves it. The
        volume must heal it to the two other bricks' cart by itself
        (cluster.favorite-child-policy majority); left alone, the cart
        answers EIO and "heal info" lists nothing."""
        hosts = self.cluster.web[0].mount_point / "Hosts"
        cart, side = "refused-rename.test", "\\refused-rename.side"
        before = file_bytes([entry("Mines", k) for k in range(3)])
        (hosts / cart).write_bytes(before)
        (hosts / side).write_bytes(file_bytes([entry("Mines", 1), entry("Mines", 2)]))
        first = self.cluster.storage[0]
        os.rename(first.brick / "Hosts" / side, first.brick / "Hosts" / cart)
        for node in self.cluster.storage:
            mark_dirty(node.brick, node.brick / "Hosts")
        first.cli("volume", "heal", VOLUME, check=False)
        start = time.monotonic()
        while True:
            try:
                read = (hosts / cart).read_bytes()
            except OSError as error:
                read = error
            copies = {(node.brick / "Hosts" / cart).read_bytes() for node in self.cluster.storage}
            if read == before and copies == {before}:
                break
            if time.monotonic() - start > 30:
                break
            time.sleep(0.5)
        figures(f"a removal's rename on one brick, refused: the cart read "
                f"{'as the other bricks hold it' if read == before else repr(read)[:60]}, "
                f"{len(copies)} different copies on the bricks, "
                f"{time.monotonic() - start:.1f} s after the heal was asked for")
        self.expect(read == before and copies == {before},
                    f"a rename left on one brick was not healed to the majority's cart: "
                    f"read {repr(read)[:60]}, {len(copies)} different copies")
        for name in (cart, side):
            try:
                (hosts / name).unlink()
            except OSError:
                pass

    def check_deployment(self):
        """deploy/gluster-carts check passes on the cluster's settings and warns
        about a wrong one."""
        mount = self.cluster.web[1].mount_point
        first = self.cluster.storage[0]
        check = [str(HERE.parents[1] / "deploy" / "gluster-carts"), "check", str(mount),
                 "--state", str(first.state)]
        done = subprocess.run(first.in_namespace(check), capture_output=True, text=True)
        self.expect(done.returncode == 0, f"the check finds fault with the cluster: "
                                          f"{done.stderr}")
        for option, value, warning in (
                ("network.ping-timeout", "42", "network.ping-timeout is 42"),
                ("cluster.quorum-type", "none", "cluster.quorum-type is none"),
                ("cluster.server-quorum-type", "none", "cluster.server-quorum-type is none"),
                ("server.keepalive-count", "9", "server.keepalive-count is 9"),
                ("cluster.favorite-child-policy", "none",
                 "cluster.favorite-child-policy is none")):
            original = re.search(rf"^{option}\s+(\S+)", first.cli("volume", "get", VOLUME,
                                                                   option), re.M).group(1)
            first.cli("volume", "set", VOLUME, option, value)
            time.sleep(1)  # the clients take the new description
            done = subprocess.run(first.in_namespace(check), capture_output=True, text=True)
            self.expect(done.returncode != 0 and warning in done.stderr,
                        f"the check does not warn about {option} {value}: {done.stderr}")
            first.cli("volume", "set", VOLUME, option, original)
        # A setting for speed alone is warned about, and fails nothing.
        first.cli("volume", "set", VOLUME, "performance.iot-pass-through", "false")
        time.sleep(1)
        done = subprocess.run(first.in_namespace(check), capture_output=True, text=True)
        self.expect(done.returncode == 0 and "performance.iot-pass-through is false" in done.stderr,
                    f"the check does not warn, or fails, about performance.iot-pass-through "
                    f"false: {done.returncode} {done.stderr}")
        first.cli("volume", "set", VOLUME, "performance.iot-pass-through", "true")
        time.sleep(1)

    def run(self):
        start = time.monotonic()
        self.cluster.start()
        figures(f"cluster up in {time.monotonic() - start:.1f} s: 3 storage nodes "
                f"({', '.join(n.address for n in self.cluster.storage)}), replica 3, "
                f"2 web nodes, 2 balancer nodes sharing "
                f"{self.cluster.balancer_nodes[0].virtual}")
        self.check_deployment()
        self.check_refused_rename()
        self.check_balancer_retries()
        if self.args.faults:
            chosen = [f for f in FAULTS if any(k in f.name for k in self.args.faults.split(","))]
        else:
            chosen = FAULTS
        for fault in chosen:
            self.one_fault(fault)
        if self.args.cost_runs:
            self.costs()
        return not self.failures

    def stop(self):
        self.cluster.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True, help="an empty scratch directory")
    parser.add_argument("--carts", type=int, default=6, help="per cart naming")
    parser.add_argument("--workers", type=int, default=8, help="requests at once")
    parser.add_argument("--before", type=float, default=2.0, help="seconds of load before")
    parser.add_argument("--hold", type=float, default=8.0, help="seconds the fault lasts")
    parser.add_argument("--after", type=float, default=3.0, help="seconds of load after")
    parser.add_argument("--faults", default="", help="only faults whose names hold one "
                                                     "of these comma-separated texts")
    parser.add_argument("--cost-runs", type=int, default=20)
    parser.add_argument("--compare-program", default="",
                        help="another build of the program to measure the costs of as well")
    parser.add_argument("--try-options", default="",
                        help="volume options to measure the cost with, one at a time: "
                             "comma-separated OPTION=VALUE")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    print(f"seed {args.seed}", flush=True)
    return run_stage("cluster", lambda: Stage(args))


if __name__ == "__main__":
    sys.exit(main())
