"""A shop cluster on one machine: three storage machines, two web machines and
a balancer, each storage and web machine with a network of its own.

- Every node is a network namespace joined to a bridge by a veth pair, with
  an address of its own, and everything that runs on it runs there.
  Killing a node kills every process in its namespace; pausing stops them;
  cutting it off takes its link down, so that packets to and from it
  vanish as on a pulled cable.
- Storage node: its own glusterd (deploy/gluster-carts daemon, working
  directory of its own) and its own brick.
- Web node: its own FUSE client of the volume (deploy/gluster-carts mount,
  with the other storage nodes as backup volume servers) and its own sites
  laid out by deploy/serve-site: HAProxy in front of kupec-pool's FastCGI
  workers, one site per cart naming (host, visitor). Its processes run in
  its network namespace; its mount and files are this machine's.
- Balancer node (two): HAProxy with deploy/haproxy-balancer.cfg.in, one
  per cart naming, health-checking both web nodes, bound to an address the
  two nodes share by VRRP: keepalived with deploy/keepalived-balancer.conf.in
  gives it to one of them, and to the other when that one fails. The load
  clients, in this machine's own network, reach the shop only through it.

Every name of a link or namespace, and every mount, is recorded in
WORK/cluster-resources, so that tests/cluster/run can remove them whatever
happened to this process.
"""

import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "harness"))
from commands import run  # noqa: E402
from served_site import ServedSite, free_port  # noqa: E402

GLUSTER_CARTS = SOURCE_DIR / "deploy" / "gluster-carts"
BALANCER_TEMPLATE = SOURCE_DIR / "deploy" / "haproxy-balancer.cfg.in"
KEEPALIVED_TEMPLATE = SOURCE_DIR / "deploy" / "keepalived-balancer.conf.in"
# The shared address's last number; the balancer nodes' are the next ones.
VIRTUAL_HOST = 50
# Different, so that of two nodes both holding the address (one that hung
# and runs again) one gives it up: the second, of lower priority
# (deploy/keepalived-balancer.conf.in). High, so that the other node takes
# the address over soon after three missed advertisements: VRRP's skew time
# is (256 - priority) / 256 s.
PRIORITIES = (250, 240)
VOLUME = "kupec-cluster"
CART_NAMINGS = ("host", "visitor")


class Resources:
    """What tests/cluster/run must remove after this process: one "kind name"
    per line (netns, link, mount)."""

    def __init__(self, work):
        self.path = work / "cluster-resources"

    def add(self, kind, name):
        with open(self.path, "a") as record:
            record.write(f"{kind} {name}\n")


class Network:
    """A bridge on this machine, with an address of its own, that every
    node's link joins; this machine's clients reach the balancer nodes
    through it."""

    def __init__(self, work, resources):
        self.resources = resources
        self.tag = f"kc{os.getpid() % 100000}"
        self.bridge = f"{self.tag}br"
        # A /24 that no interface of this machine uses yet.
        used = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True,
                              text=True).stdout
        for _ in range(100):
            self.prefix = f"10.{random.randint(64, 250)}.{random.randint(1, 250)}"
            if f" {self.prefix}." not in used:
                break
        self.resources.add("link", self.bridge)
        run(["ip", "link", "add", self.bridge, "type", "bridge"])
        run(["ip", "addr", "add", f"{self.prefix}.1/24", "dev", self.bridge])
        run(["ip", "link", "set", self.bridge, "up"])

    def add_node(self, name, host):
        """A namespace with one link to the bridge: (namespace, address, the
        link's end on the bridge). host: the address's last number."""
        namespace = f"{self.tag}{name}"
        outside, inside = f"{namespace}h", f"{namespace}p"
        address = f"{self.prefix}.{host}"
        self.resources.add("netns", namespace)
        # The kernel may keep a dead namespace's link for a while.
        self.resources.add("link", outside)
        run(["ip", "netns", "add", namespace])
        run(["ip", "link", "add", outside, "type", "veth", "peer", "name", inside])
        run(["ip", "link", "set", inside, "netns", namespace])
        run(["ip", "link", "set", outside, "master", self.bridge, "up"])
        run(["ip", "-n", namespace, "addr", "add", f"{address}/24", "dev", inside])
        run(["ip", "-n", namespace, "link", "set", inside, "up"])
        run(["ip", "-n", namespace, "link", "set", "lo", "up"])
        return namespace, address, outside


class Node:
    """A machine's network: its namespace, address and link."""

    def __init__(self, network, name, host):
        self.name = name
        self.namespace, self.address, self.link = network.add_node(name, host)
        self.down = True  # not started yet, or lost

    def in_namespace(self, command):
        """command run in this node's network (and this machine's files)."""
        return ["nsenter", f"--net=/run/netns/{self.namespace}"] + [str(p) for p in command]

    def processes(self):
        """Every process in this node's network: all that runs on it."""
        done = subprocess.run(["ip", "netns", "pids", self.namespace], capture_output=True,
                              text=True)
        return [int(pid) for pid in done.stdout.split()]

    def signal_all(self, number):
        for pid in self.processes():
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass

    def die(self):
        """Everything on the machine stops at once, then ends. Killed one by
        one, a process could outlive another it depends on (a worker its
        FUSE client) and answer for a machine that is gone."""
        self.signal_all(signal.SIGSTOP)
        self.signal_all(signal.SIGKILL)

    def pause(self):
        """The machine hangs: nothing of it runs, its connections stay open."""
        self.signal_all(signal.SIGSTOP)
        self.down = True

    def resume(self):
        self.signal_all(signal.SIGCONT)
        self.down = False

    def cut_off(self):
        run(["ip", "link", "set", self.link, "down"])
        self.down = True

    def reconnect(self):
        run(["ip", "link", "set", self.link, "up"])
        self.down = False


class StorageNode(Node):
    def __init__(self, network, number, work):
        super().__init__(network, f"st{number}", 10 + number)
        self.state = work / self.name / "state"
        self.brick = work / self.name / "brick"
        self.brick.mkdir(parents=True)

    def start(self):
        """Starts glusterd, which starts the brick and the self-heal daemon of
        a started volume."""
        run(self.in_namespace([GLUSTER_CARTS, "daemon", "--state", self.state]),
            stdout=subprocess.DEVNULL)
        self.down = False

    def cli(self, *args, check=True, timeout=60):
        # In the node's network: "heal info" starts a client that asks the
        # glusterd of its own machine.
        done = subprocess.run(self.in_namespace(
            ["gluster", "--mode=script", f"--glusterd-sock={self.state}/run/glusterd.socket",
             *args]), capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise RuntimeError(f"gluster {' '.join(map(str, args))} on {self.name}: "
                               f"{done.stdout}{done.stderr}")
        return done.stdout

    def members(self):
        """The peers this node's glusterd holds as members of the pool, and
        connected: "peer status" blocks of "Hostname:" and "State:"."""
        members, host = set(), None
        for line in self.cli("peer", "status").splitlines():
            key, _, value = line.partition(":")
            if key == "Hostname":
                host = value.strip()
            elif key == "State" and value.strip() == "Peer in Cluster (Connected)":
                members.add(host)
        return members

    def heal_info(self, *args):
        """gluster volume heal VOLUME info ARGS. Its client (glfsheal) asks the
        glusterd at /run/glusterd.socket, which this machine's nodes do not
        use: in a mount namespace of its own, that name is the node's."""
        socket = f"{self.state}/run/glusterd.socket"
        script = ('socket=$0 volume=$1 && shift && mount -t tmpfs kupec-heal /run && '
                  'touch /run/glusterd.socket && mount --bind "$socket" /run/glusterd.socket && '
                  'exec gluster --mode=script --glusterd-sock="$socket" volume heal "$volume" '
                  'info "$@"')
        done = subprocess.run(self.in_namespace(
            ["unshare", "--mount", "sh", "-c", script, socket, VOLUME, *args]),
            capture_output=True, text=True, timeout=120)
        return done.stdout

    def kill(self):
        """The machine dies: glusterd, its brick and self-heal daemon."""
        self.die()
        deadline = time.monotonic() + 10
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.down = True

    def stop(self):
        """Whatever runs on it, paused or not, ends."""
        self.signal_all(signal.SIGCONT)
        self.signal_all(signal.SIGKILL)


class NodeSite(ServedSite):
    """A site whose server and workers run in a node's network."""

    def __init__(self, node, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.node = node

    def command(self):
        return self.node.in_namespace(super().command())


class WebNode(Node):
    """A FUSE client of the volume and a site per cart naming on it."""

    def __init__(self, network, number, work, build, storage, resources):
        super().__init__(network, f"web{number}", 30 + number)
        self.work = work / self.name
        self.mount_point = self.work / "carts"
        # deploy/gluster-carts mounts the volume's carts' directory there.
        self.carts_mount = self.mount_point / "Hosts"
        self.build = build
        self.storage = storage
        self.resources = resources
        self.ports = {naming: free_port() for naming in CART_NAMINGS}
        self.sites = {}

    def mount(self):
        self.resources.add("mount", self.carts_mount)
        servers = []
        for node in self.storage:
            servers += ["--server", node.address]
        # The client, started by the mount, stays in this node's network.
        run(self.in_namespace([GLUSTER_CARTS, "mount", self.mount_point, "--volume", VOLUME] +
                              servers), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.mount()
        for naming in CART_NAMINGS:
            site = NodeSite(self, self.build, server="haproxy", port=self.ports[naming],
                            site=self.work / f"site-{naming}",
                            options=["--address", self.address, "--hosts",
                                     self.mount_point / "Hosts", "--carts", naming,
                                     "--workers", "3"])
            site._own_site = False  # the caller removes WORK
            site.start()
            self.sites[naming] = site
        self.down = False

    def kill(self):
        """The machine dies: its servers, workers and FUSE client at once."""
        self.die()
        for site in self.sites.values():
            site.stop()
        subprocess.run(["umount", "-l", str(self.carts_mount)], stderr=subprocess.DEVNULL)
        self.down = True

    def stop(self):
        for site in self.sites.values():
            site.stop()
        self.sites = {}
        if subprocess.run(["mountpoint", "-q", str(self.carts_mount)]).returncode == 0:
            if subprocess.run(["umount", str(self.carts_mount)]).returncode != 0:
                subprocess.run(["umount", "-l", str(self.carts_mount)])


class Balancer:
    """HAProxy in front of the web nodes' sites of one cart naming, run as
    Debian's unit runs it (master and worker, the master's pid in
    RUN_DIR/balancer.pid). On a balancer node, bound to the shared address
    in that node's network; otherwise on this machine's loopback."""

    def __init__(self, naming, run_dir, web_nodes, address="127.0.0.1", port=None, node=None):
        self.naming = naming
        self.run_dir = run_dir
        self.run_dir.mkdir(parents=True)
        self.address = address
        self.port = port or free_port()
        self.node = node
        text = BALANCER_TEMPLATE.read_text()
        for name, value in {"@ADDRESS@": address, "@PORT@": str(self.port),
                            "@RUN@": str(self.run_dir),
                            "@WEB1@": f"{web_nodes[0].address}:{web_nodes[0].ports[naming]}",
                            "@WEB2@": f"{web_nodes[1].address}:{web_nodes[1].ports[naming]}"
                            }.items():
            text = text.replace(name, value)
        # Started by root; this scratch directory needs no other user.
        text = "\n".join(line for line in text.splitlines()
                         if line.split()[:1] not in (["user"], ["group"])) + "\n"
        self.conf = self.run_dir / "haproxy.cfg"
        self.conf.write_text(text)
        self.process = None

    def command(self, command):
        return self.node.in_namespace(command) if self.node else [str(p) for p in command]

    def start(self):
        run(self.command(["haproxy", "-c", "-q", "-f", self.conf]))
        self.log = open(self.run_dir / "haproxy.log", "ab")
        pid_file = self.run_dir / "balancer.pid"
        pid_file.unlink(missing_ok=True)
        self.process = subprocess.Popen(self.command(["haproxy", "-Ws", "-f", self.conf]),
                                        stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        deadline = time.monotonic() + 10
        while not pid_file.exists() or not pid_file.read_text().strip():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the balancer for {self.naming} did not start: "
                                   f"{(self.run_dir / 'haproxy.log').read_text()[-500:]}")
            time.sleep(0.05)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.log.close()
        self.process = None


class BalancerNode(Node):
    """A balancer machine: a HAProxy per cart naming bound to the shared
    address, and keepalived (deploy/keepalived-balancer.conf.in) giving the
    address to one of the two balancer nodes at a time."""

    def __init__(self, network, number, work, web_nodes, ports, peer_host, priority):
        super().__init__(network, f"bal{number}", VIRTUAL_HOST + number)
        self.work = work / self.name
        self.virtual = f"{network.prefix}.{VIRTUAL_HOST}"
        self.interface = f"{self.namespace}p"
        self.balancers = {naming: Balancer(naming, self.work / naming, web_nodes,
                                           address=self.virtual, port=ports[naming], node=self)
                          for naming in CART_NAMINGS}
        text = KEEPALIVED_TEMPLATE.read_text()
        for name, value in {"@NAME@": self.name, "@INTERFACE@": self.interface,
                            "@ADDRESS@": self.address,
                            "@PEER@": f"{network.prefix}.{peer_host}",
                            "@PRIORITY@": str(priority),
                            "@VIRTUAL@": f"{self.virtual}/24",
                            # One HAProxy per cart naming: both must run.
                            "@PIDFILE@": f"{self.work}/*/balancer.pid"}.items():
            text = text.replace(name, value)
        self.keepalived_conf = self.work / "keepalived.conf"
        self.keepalived_conf.write_text(text)
        self.keepalived = None
        # HAProxy binds the shared address while another node holds it.
        run(self.in_namespace(["sysctl", "-q", "-w", "net.ipv4.ip_nonlocal_bind=1"]))

    def start(self):
        self.start_haproxy()
        run(self.in_namespace(["keepalived", "-t", "-f", self.keepalived_conf]))
        self.keepalived_log = open(self.work / "keepalived.log", "ab")
        # Pid files of its own: several run on this machine.
        self.keepalived = subprocess.Popen(self.in_namespace(
            ["keepalived", "--dont-fork", "--log-console", "--log-detail", "--no-syslog",
             "--vrrp", "-f", self.keepalived_conf, "--pid", self.work / "keepalived.pid",
             "--vrrp_pid", self.work / "keepalived-vrrp.pid",
             "--checkers_pid", self.work / "keepalived-checkers.pid"]),
            stdout=self.keepalived_log, stderr=subprocess.STDOUT, start_new_session=True)
        self.down = False

    def start_haproxy(self):
        for balancer in self.balancers.values():
            balancer.start()

    def holds_address(self):
        done = subprocess.run(["ip", "-n", self.namespace, "-4", "-o", "addr", "show", "dev",
                               self.interface], capture_output=True, text=True)
        return f" {self.virtual}/" in done.stdout

    def mac(self):
        done = subprocess.run(["ip", "-n", self.namespace, "-o", "link", "show", self.interface],
                              capture_output=True, text=True)
        return done.stdout.split("link/ether ")[1].split()[0]

    def kill_haproxy(self):
        """Its HAProxy ends, master and worker, on the node alone."""
        for pid in self.processes():
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "haproxy":
                    os.kill(pid, signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError):
                pass
        for balancer in self.balancers.values():
            balancer.process.wait()
            balancer.log.close()
            balancer.process = None

    def kill(self):
        """The machine dies: its link goes silent, everything on it ends, and
        the address keepalived gave it is gone with it (a machine starts
        again without it)."""
        run(["ip", "link", "set", self.link, "down"])
        self.die()
        deadline = time.monotonic() + 10
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.stop()
        if self.holds_address():
            run(["ip", "-n", self.namespace, "addr", "del", f"{self.virtual}/24", "dev",
                 self.interface])
        self.down = True

    def restart(self):
        run(["ip", "link", "set", self.link, "up"])
        self.start()

    def stop(self):
        self.signal_all(signal.SIGCONT)
        for balancer in self.balancers.values():
            balancer.stop()
        if self.keepalived and self.keepalived.poll() is None:
            self.keepalived.terminate()
            try:
                self.keepalived.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.keepalived.kill()
                self.keepalived.wait()
        if self.keepalived:
            self.keepalived_log.close()
        self.keepalived = None


class Cluster:
    def __init__(self, work, build):
        self.work = work
        self.resources = Resources(work)
        self.network = Network(work, self.resources)
        self.storage = [StorageNode(self.network, n, work) for n in (1, 2, 3)]
        self.web = [WebNode(self.network, n, work, build, self.storage, self.resources)
                    for n in (1, 2)]
        ports = {naming: free_port() for naming in CART_NAMINGS}
        self.balancer_nodes = [
            BalancerNode(self.network, n, work, self.web, ports, VIRTUAL_HOST + 3 - n,
                         PRIORITIES[n - 1]) for n in (1, 2)]
        # Where the load clients reach the shop: the shared address only.
        self.shop = {naming: (self.balancer_nodes[0].virtual, port)
                     for naming, port in ports.items()}
        self.retired = []  # storage nodes replaced by others

    def start(self):
        # glusterd takes seconds to start: all three at once.
        threads = [threading.Thread(target=node.start) for node in self.storage]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if any(node.down for node in self.storage):
            raise RuntimeError("a storage node's glusterd did not start")
        first = self.storage[0]
        command = [GLUSTER_CARTS, "volume", "--volume", VOLUME, "--state", first.state,
                   "--replica", "3", "--force"]
        for node in self.storage[1:]:
            command += ["--peer", node.address]
        for node in self.storage:
            command += ["--brick", f"{node.address}:{node.brick}"]
        run(first.in_namespace(command), stdout=subprocess.DEVNULL)
        for node in self.web:
            node.start()
        # The first takes the address: its priority is the higher.
        for node in self.balancer_nodes:
            node.start()
        deadline = time.monotonic() + 30
        while self.active_balancer() is not self.balancer_nodes[0]:
            if time.monotonic() > deadline:
                raise RuntimeError("the first balancer node did not take the shared address")
            time.sleep(0.1)

    def replace(self, index):
        """A new storage node takes the place of a dead one, as README's
        "Outgrowing one machine" has it: glusterd started there, probed from
        a live node, the dead brick replaced by the new one, the dead node
        detached. The heal then fills the new brick."""
        dead = self.storage[index]
        new = StorageNode(self.network, len(self.storage) + len(self.retired) + 1, self.work)
        new.start()
        live = [node for node in self.storage if node is not dead and not node.down]
        live[0].cli("peer", "probe", new.address)
        # "Connected" in the pool list comes before the handshake ends; the
        # brick can move only once every live node holds the new one as a
        # member of the pool, and the new node holds them.
        deadline = time.monotonic() + 60
        while not (all(new.address in node.members() for node in live) and
                   all(node.address in new.members() for node in live)):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{new.address} was probed but did not join the pool")
            time.sleep(0.2)
        live[0].cli("volume", "replace-brick", VOLUME, f"{dead.address}:{dead.brick}",
                 f"{new.address}:{new.brick}", "commit", "force")
        live[0].cli("peer", "detach", dead.address, "force")
        self.storage[index] = new
        self.retired.append(dead)

    def active_balancer(self):
        """The balancer node that holds the shared address, None while none
        does (or both do)."""
        holders = [node for node in self.balancer_nodes if node.holds_address()]
        return holders[0] if len(holders) == 1 else None

    def balancers(self):
        return [b for node in self.balancer_nodes for b in node.balancers.values()]

    def up_node(self):
        return next(node for node in self.storage if not node.down)

    def stop(self):
        for node in self.balancer_nodes:
            node.stop()
        for node in self.web:
            node.stop()
        for node in self.storage + self.retired:
            node.stop()
