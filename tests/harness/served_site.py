"""Starts the shop's site the way scripts/serve does (deploy/serve-site) on a
free loopback port in a scratch directory, and stops it again."""

import os
import signal
import socket
import subprocess
import tempfile
import time
import shutil
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
SERVE_SITE = SOURCE_DIR / "deploy" / "serve-site"
PROGRAM_PATH = "/cgi-bin/KupecCGI.exe"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ServedSite:
    """A running server; use as a context manager."""

    def __init__(self, build_dir, server="lighttpd", port=None, site=None, options=(),
                 environment=None):
        """options: further arguments of deploy/serve-site (--hosts, --cgi-wrapper);
        environment: serve-site's, if not this process's."""
        self.build_dir = str(build_dir)
        self.options = [str(option) for option in options]
        self.server = server
        self.port = port or free_port()
        self._own_site = site is None
        self.site = Path(site or tempfile.mkdtemp(prefix="kupec-site-"))
        self.environment = environment
        self.process = None
        self.output = []

    @property
    def cgi_bin(self):
        return self.site / "www" / "cgi-bin"

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def command(self):
        return [str(SERVE_SITE), "--build", self.build_dir, "--port", str(self.port),
                "--server", self.server, "--site", str(self.site)] + self.options

    def start(self, timeout=30):
        # A session of its own, so that stopping it reaches the server too.
        self.process = subprocess.Popen(self.command(), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True,
                                        start_new_session=True, env=self.environment)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.output.append(line)
            if line.startswith("Serving the shop at "):
                self.url = line.split(" at ", 1)[1].strip()
                return self
        rest = self.process.stdout.read() if self.process.poll() is not None else ""
        self.stop()
        raise RuntimeError("the server did not start:\n" + "".join(self.output) + rest)

    def stop(self, keep_site=False):
        """keep_site: leave a scratch site for its logs; remove_site() later."""
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
                # FastCGI workers are a process group of their own, which
                # serve-site would have stopped.
                try:
                    os.killpg(int((self.site / "run" / "workers.pid").read_text()),
                              signal.SIGKILL)
                except (OSError, ValueError):
                    pass  # none, or gone already
        if self.process and self.process.stdout:
            self.output.append(self.process.stdout.read())
            self.process.stdout.close()
        if not keep_site:
            self.remove_site()

    def remove_site(self):
        if self._own_site:
            shutil.rmtree(self.site, ignore_errors=True)

    def error_log(self):
        try:
            return (self.site / "run" / "error.log").read_text(errors="replace")
        except OSError:
            return ""

    def access_log(self):
        try:
            return (self.site / "run" / "access.log").read_text(errors="replace")
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
