"""One request run straight on the CGI program, as a web server starts it:
its environment, its body and the cart it starts from in a scratch site,
and the answer it writes."""

import os
import shutil
import subprocess
import sys

HOST = "shop.bench"
SCRIPT = "/cgi-bin/KupecCGI.exe"

# Cart entries cycle through these (product text, unit price); quantities
# cycle 1, 2, so every line price is what the add action would have stored
# and the 100 000-entry total stays inside 32 bits.
PRODUCTS = (
    ("Afterburner Enhancer", 4000),
    ("Gun Coolant Mk II", 12000),
    ("Mines Mk III", 350),
    ("BSE", 12000),
    ("Repair Droid Mk II", 16000),
    ("Snipe Missile", 100),
    ("Stream Laser Mk II", 7000),
    ("Decoys", 400),
    ("Hellraiser Torpedo", 1000),
    ("Shield regenerators Mk III", 25000),
)


def cart_bytes(entries):
    lines = []
    for k in range(entries):
        product, unit = PRODUCTS[k % len(PRODUCTS)]
        quantity = 1 + k % 2
        lines.append(b"%s\r\n%d\r\n%d\r\n" % (product.encode(), quantity, quantity * unit))
    return b"".join(lines)


def cgi_environment(method, path_info, body):
    env = {
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_SOFTWARE": "bench",
        "SERVER_NAME": HOST,
        "SERVER_PORT": "80",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "REQUEST_METHOD": method,
        "SCRIPT_NAME": SCRIPT,
        "QUERY_STRING": "",
        "REMOTE_ADDR": "127.0.0.1",
        "HTTP_HOST": HOST,
        "HTTP_USER_AGENT": "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
        "HTTP_ACCEPT": "text/html,application/xhtml+xml,*/*;q=0.8",
        "HTTP_CONNECTION": "keep-alive",
        "PATH": "/usr/bin:/bin",
    }
    if path_info:
        env["PATH_INFO"] = path_info
    if body:
        env["CONTENT_LENGTH"] = str(len(body))
        env["CONTENT_TYPE"] = "application/x-www-form-urlencoded"
    return env


class Case:
    """One request: its environment, body file and the cart it starts from."""

    def __init__(self, site, name, method, path_info, body=b"", entries=None, expect=None):
        self.name = name
        self.method = method
        self.path_info = path_info
        self.body = body
        self.entries = entries
        self.expect = expect  # a byte string the real page contains
        self.env = cgi_environment(method, path_info, body)
        self.input = os.path.join(site.fixtures, name + ".body")
        with open(self.input, "wb") as f:
            f.write(body)
        self.cart_source = site.cart_fixture(entries) if entries is not None else ""
        self.cart_path = site.cart_path
        self.cart_size = os.path.getsize(self.cart_source) if self.cart_source else 0

    def reset(self):
        if self.cart_source:
            shutil.copyfile(self.cart_source, self.cart_path)
        elif os.path.exists(self.cart_path):
            os.remove(self.cart_path)

    def runner_options(self):
        options = ["-i", self.input, "-r", "%s:%s" % (self.cart_source, self.cart_path)]
        for name, value in self.env.items():
            options += ["-e", "%s=%s" % (name, value)]
        return options


class Site:
    """The program's working directory: Hosts/ and the cart fixtures."""

    def __init__(self, root):
        if os.path.exists(root):
            shutil.rmtree(root)
        self.root = root
        self.fixtures = os.path.join(root, "fixtures")
        os.makedirs(os.path.join(root, "Hosts"))
        os.makedirs(self.fixtures)
        self.cart_path = os.path.join(root, "Hosts", HOST)
        self._carts = {}

    def cart_fixture(self, entries):
        if entries not in self._carts:
            path = os.path.join(self.fixtures, "cart-%d" % entries)
            with open(path, "wb") as f:
                f.write(cart_bytes(entries))
            self._carts[entries] = path
        return self._carts[entries]


class Answer:
    def __init__(self, output):
        head, sep, page = output.partition(b"\r\n\r\n")
        if not sep:
            head, page = b"", output
        self.header = head + sep
        self.page = page
        first = head.split(b"\r\n", 1)[0].decode("latin-1")
        self.status = first[len("Status: "):] if first.startswith("Status: ") else first


def capture(program, case, site, args=()):
    """Runs the case once and returns its answer (also checks it runs)."""
    case.reset()
    with open(case.input, "rb") as body:
        result = subprocess.run([program, *args], stdin=body, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=case.env, cwd=site.root,
                                check=False)
    if result.returncode != 0:
        sys.exit("%s exited with %d: %s" % (program, result.returncode,
                                            result.stderr.decode(errors="replace")))
    return Answer(result.stdout)
