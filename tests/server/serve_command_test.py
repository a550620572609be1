#!/usr/bin/env python3
"""The serve command's own behaviour: the site it lays out, a clear refusal
to start twice or on a busy port, a clean stop on Ctrl-C, carts kept in
a directory of their own.

    serve_command_test.py --build BUILD_DIR
"""

import argparse
import http.client
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
from served_site import PROGRAM_PATH, SERVE_SITE, ServedSite, free_port  # noqa: E402

ARGS = None


def run_serve(*arguments):
    return subprocess.run([str(SERVE_SITE), "--build", ARGS.build, *arguments],
                          capture_output=True, text=True, timeout=60)


def port_open(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


class ServeCommandTest(unittest.TestCase):
    def test_lays_out_program_pictures_and_empty_carts_directory(self):
        with ServedSite(ARGS.build) as site:
            program = site.cgi_bin / "KupecCGI.exe"
            self.assertTrue(os.access(program, os.X_OK))
            pictures = sorted(p.name for p in (site.cgi_bin / "images").iterdir())
            self.assertEqual(len(pictures), 38)
            self.assertIn("background.gif", pictures)
            self.assertEqual(list((site.cgi_bin / "Hosts").iterdir()), [])
            self.assertIn(f"server.port = {site.port}",
                          (site.site / "conf" / "lighttpd.conf").read_text())
            self.assertIn(f"Serving the shop at http://127.0.0.1:{site.port}/cgi-bin/KupecCGI.exe\n",
                          site.output)

    def test_refuses_to_start_twice(self):
        with ServedSite(ARGS.build) as site:
            cases = [
                ("same site", ["--site", str(site.site)], "already being served"),
                ("another site", ["--site", str(site.site) + "-other"], "already in use"),
            ]
            for what, extra, message in cases:
                with self.subTest(what):
                    result = run_serve("--port", str(site.port), *extra)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertFalse(Path(str(site.site) + "-other").exists())
            # The first one still serves.
            self.assertTrue(port_open(site.port))
            self.assertTrue((site.cgi_bin / "KupecCGI.exe").exists())

    def test_keeps_the_carts_in_the_directory_given(self):
        with tempfile.TemporaryDirectory() as carts:
            for start in ("first", "second"):  # the carts outlive the server
                with self.subTest(start), ServedSite(ARGS.build,
                                                     options=["--hosts", carts]) as site:
                    self.assertEqual(os.readlink(site.cgi_bin / "Hosts"), carts)
                    connection = http.client.HTTPConnection("127.0.0.1", site.port, timeout=20)
                    connection.request("POST", "/cgi-bin/KupecCGI.exe/VhoditDoKosiku",
                                       body="zbozi=Mines&pocet=2&kosik=Vhodit+do+kosiku",
                                       headers={"Host": "kept.test"})
                    self.assertEqual(connection.getresponse().status, 200)
                    connection.close()
            self.assertEqual(Path(carts, "kept.test").read_bytes(),
                             b"Mines\r\n2\r\n300\r\n" * 2)

    def test_refuses_a_port_another_program_holds(self):
        with socket.socket() as holder, tempfile.TemporaryDirectory() as scratch:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            result = run_serve("--port", str(port), "--site", scratch + "/site")
            self.assertEqual(result.returncode, 1)
            self.assertIn(f"port {port} on 127.0.0.1 is already in use", result.stderr)
            self.assertFalse(Path(scratch, "site").exists())

    def test_refuses_bad_arguments_and_foreign_directories(self):
        with tempfile.TemporaryDirectory() as scratch:
            foreign = Path(scratch, "foreign")
            foreign.mkdir()
            (foreign / "keep.txt").write_text("mine")
            cases = [
                (["--port", "http"], "must be a number"),
                (["--port", "70000"], "must be a number"),
                (["--port", str(free_port()), "--server", "tomcat"], "unknown server"),
                (["--port", str(free_port()), "--server", "nginx", "--workers", "0"],
                 "number of workers"),
                (["--port", str(free_port()), "--site", str(foreign)], "not a site laid out"),
                (["--port", str(free_port()), "--hosts", scratch + "/none"], "does not exist"),
                (["--port", str(free_port()), "--server", "apache", "--cgi-wrapper", "/bin/env"],
                 "lighttpd only"),
                (["--port", str(free_port()), "--public-url", "ftp://shop.example"],
                 "public URL must be"),
                (["--port", str(free_port()), "--public-url", "https://shop.example/path"],
                 "public URL must be"),
            ]
            for arguments, message in cases:
                with self.subTest(arguments=arguments):
                    result = run_serve(*arguments)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(message, result.stderr)
            self.assertEqual((foreign / "keep.txt").read_text(), "mine")

    def test_tls_serves_https_with_a_secure_visitor_cookie(self):
        import ssl
        unverified = ssl.create_default_context()
        unverified.check_hostname = False
        unverified.verify_mode = ssl.CERT_NONE  # the certificate is made on start
        for server in ("lighttpd", "apache", "nginx", "lighttpd-fastcgi", "apache-fastcgi",
                       "caddy", "haproxy"):
            with self.subTest(server), ServedSite(ARGS.build, server,
                                                  options=["--tls", "--carts", "visitor"]) as site:
                self.assertEqual(site.url,
                                 f"https://127.0.0.1:{site.port}/cgi-bin/KupecCGI.exe")
                certificate = (site.site / "conf" / "tls.crt").read_text()
                self.assertTrue(certificate.startswith("-----BEGIN CERTIFICATE-----"))
                connection = http.client.HTTPSConnection("127.0.0.1", site.port, timeout=20,
                                                         context=unverified)
                connection.request("POST", "/cgi-bin/KupecCGI.exe/VhoditDoKosiku",
                                   body="zbozi=Mines&pocet=2&kosik=Vhodit+do+kosiku",
                                   headers={"Host": "tls.test",
                                            "Content-Type": "application/x-www-form-urlencoded"})
                response = connection.getresponse()
                response.read()
                connection.close()
                self.assertEqual(response.status, 200)
                # The key is the server's alone: it reads it as root before
                # it becomes www-data, Caddy as www-data throughout.
                reader = os.getuid()
                if server == "caddy" and os.getuid() == 0:
                    reader = pwd.getpwnam("www-data").pw_uid
                keys = ["tls.key"] + (["tls.pem"] if server == "haproxy" else [])
                for key in keys:
                    state = (site.site / "conf" / key).stat()
                    self.assertEqual((key, state.st_mode & 0o777, state.st_uid),
                                     (key, 0o600, reader))
                cookie = response.getheader("Set-Cookie")
                self.assertRegex(cookie, r"^KupecVisitor=[0-9a-f]{32}; ")
                self.assertIn("; secure;", cookie)
                # Plain http on the same port is no shop.
                plain = http.client.HTTPConnection("127.0.0.1", site.port, timeout=20)
                try:
                    plain.request("GET", "/cgi-bin/KupecCGI.exe")
                    self.assertNotEqual(plain.getresponse().status, 200)
                except (http.client.HTTPException, OSError):
                    pass  # refused outright
                finally:
                    plain.close()

    def test_payment_urls_lead_back_to_the_served_shop(self):
        import ssl
        unverified = ssl.create_default_context()
        unverified.check_hostname = False
        unverified.verify_mode = ssl.CERT_NONE  # the certificate is made on start
        served = object()  # the site's own scheme, address and port
        cases = [
            # what, server, options, environment's KUPEC_PUBLIC_URL, the URLs' start
            ("http on a port of its own", "lighttpd", [], None, served),
            ("https", "lighttpd", ["--tls"], None, served),
            ("FastCGI workers", "nginx", ["--tls"], None, served),
            ("named", "lighttpd", ["--public-url", "https://shop.example:8443"], None,
             "https://shop.example:8443"),
            ("from the environment", "lighttpd", [], "http://env.example", "http://env.example"),
            ("named over the environment", "lighttpd", ["--public-url", "https://shop.example"],
             "http://env.example", "https://shop.example"),
            # As on port 80: the shop names this machine's address, no port.
            ("none", "lighttpd", ["--public-url", ""], None, re.compile(r"http://[0-9.]+")),
        ]
        for what, server, options, from_environment, expected in cases:
            environment = {k: v for k, v in os.environ.items() if k != "KUPEC_PUBLIC_URL"}
            if from_environment is not None:
                environment["KUPEC_PUBLIC_URL"] = from_environment
            with self.subTest(what), ServedSite(ARGS.build, server, options=options,
                                                environment=environment) as site:
                tls = "--tls" in options
                connection_class = http.client.HTTPSConnection if tls else http.client.HTTPConnection
                extra = {"context": unverified} if tls else {}

                def post(path, body):
                    connection = connection_class("127.0.0.1", site.port, timeout=20, **extra)
                    try:
                        connection.request("POST", PROGRAM_PATH + path, body=body,
                                           headers={"Host": "pay.test"})
                        response = connection.getresponse()
                        return response.status, response.read().decode("cp1250")
                    finally:
                        connection.close()

                self.assertEqual(post("/VhoditDoKosiku",
                                      "zbozi=Mines&pocet=1&kosik=Vhodit+do+kosiku")[0], 200)
                status, message = post("/PlatitSETem", "zaplat=Zaplatit")
                self.assertEqual(status, 200, message)
                urls = re.findall(r"^SET-(SET|Success)-URL: (\S+)\r$", message, re.M)
                self.assertEqual([kind for kind, _ in urls], ["SET", "Success"], message)
                starts = {url.split("/cgi-bin/", 1)[0] for _, url in urls}
                self.assertEqual(len(starts), 1, message)
                start = starts.pop()
                if expected is served:
                    self.assertEqual(start, site.url.split("/cgi-bin/", 1)[0])
                    # The wallet's way back reaches this shop's success page.
                    status, page = post(urls[1][1].removeprefix(start + PROGRAM_PATH), "")
                    self.assertEqual(status, 200)
                    self.assertIn("<title>T.R.K - Proveden\u00ed platby</title>", page)
                elif isinstance(expected, str):
                    self.assertEqual(start, expected)
                else:
                    self.assertRegex(start, expected)
                    self.assertNotIn("KUPEC_PUBLIC_URL",
                                     (site.site / "conf" / f"{server}.conf").read_text())
    def test_as_root_refuses_a_site_another_user_can_change(self):
        if os.getuid() != 0:
            self.skipTest("NOT RUN: needs root, to own directories as another user")
        nobody = pwd.getpwnam("nobody")
        with tempfile.TemporaryDirectory() as scratch:
            theirs = Path(scratch, "theirs")  # an empty directory of another user's
            theirs.mkdir()
            os.chown(theirs, nobody.pw_uid, nobody.pw_gid)
            their_parent = Path(scratch, "parent")  # where another user may rename
            their_parent.mkdir()
            os.chown(their_parent, nobody.pw_uid, nobody.pw_gid)
            shared = Path(scratch, "shared")  # writable by all, not sticky
            shared.mkdir()
            shared.chmod(0o777)
            cases = [
                (theirs, "is not a directory of root's"),
                (their_parent / "site", "which another user may change"),
                (shared / "site", "which another user may change"),
            ]
            for site, message in cases:
                with self.subTest(str(site.relative_to(scratch))):
                    result = run_serve("--port", str(free_port()), "--site", str(site))
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(message, result.stderr)
            self.assertEqual(list(theirs.iterdir()), [])
            self.assertEqual(list(their_parent.iterdir()), [])
            self.assertEqual(list(shared.iterdir()), [])

    def test_as_root_writes_nothing_through_links_the_server_user_plants(self):
        if os.getuid() != 0:
            self.skipTest("NOT RUN: needs root, to plant links as www-data")
        # What root writes in run/, which these servers share with www-data:
        # a www-data process replaces each name with a link to a file of
        # root's, as fast as it can, from before the site is laid out until
        # it is stopped.
        planter = """
import os, sys, time
run, target = sys.argv[1], sys.argv[2]
while True:
    for name in ("server.pid", "workers.pid", "error.log"):
        link = os.path.join(run, ".planted")
        try:
            os.symlink(target, link)
            os.rename(link, os.path.join(run, name))
        except OSError:
            try:
                os.unlink(link)
            except OSError:
                pass
    time.sleep(0.0005)
"""
        for server in ("lighttpd", "caddy"):
            with self.subTest(server), tempfile.TemporaryDirectory() as scratch:
                target = Path(scratch, "roots")
                target.write_text("root's own\n")
                target.chmod(0o600)
                site = Path(scratch, "site")
                site.mkdir()
                Path(scratch).chmod(0o755)
                planting = subprocess.Popen(
                    ["setpriv", "--reuid", "www-data", "--regid", "www-data", "--init-groups",
                     sys.executable, "-c", planter, str(site / "run"), str(target)])
                try:
                    serving = ServedSite(ARGS.build, server, site=site)
                    try:
                        serving.start()
                    except RuntimeError:
                        pass  # a server whose log was replaced may not start; stopped
                    else:
                        serving.stop()
                finally:
                    planting.kill()
                    planting.wait()
                state = target.stat()
                self.assertEqual((target.read_text(), state.st_uid, state.st_mode & 0o777),
                                 ("root's own\n", 0, 0o600))

    def test_help_is_the_comment_at_the_top_and_exits_0(self):
        for command in (["scripts/serve", "--help"], ["deploy/serve-site", "--help"]):
            with self.subTest(command[0]):
                result = subprocess.run(command, cwd=SERVE_SITE.parents[1], capture_output=True,
                                        text=True, timeout=30)
                shown = result.stdout + result.stderr
                self.assertIn("--port N", shown)
                self.assertNotIn("set -euo pipefail", shown)
                self.assertNotIn("#", shown.splitlines()[0])
        self.assertEqual(subprocess.run(["scripts/serve", "--help"], cwd=SERVE_SITE.parents[1],
                                        capture_output=True, timeout=30).returncode, 0)

    def test_serves_on_a_path_without_sbin(self):
        # lighttpd and Apache live in /usr/sbin, which a user's PATH may lack.
        path = ":".join(d for d in os.environ["PATH"].split(":") if not d.endswith("sbin"))
        environment = dict(os.environ, PATH=path or "/usr/bin:/bin")
        with ServedSite(ARGS.build, environment=environment) as site:
            self.assertTrue(port_open(site.port))

    def test_ctrl_c_stops_the_server_and_its_workers(self):
        def ctrl_c(site):
            # A terminal's Ctrl-C signals the whole foreground process group.
            os.killpg(site.process.pid, signal.SIGINT)

        def server_killed(site):
            os.kill(int((site.site / "run" / "server.pid").read_text()), signal.SIGTERM)

        for server in ("lighttpd", "nginx"):
            for what, stop in (("Ctrl-C", ctrl_c), ("server process terminated", server_killed)):
                with self.subTest(server=server, stop=what):
                    site = ServedSite(ARGS.build, server).start()
                    try:
                        self.assertTrue(port_open(site.port))
                        # Served once: a server signalled while it still
                        # starts up (the port is bound before that ends) may
                        # exit with 1, a start that failed.
                        with urllib.request.urlopen(site.url, timeout=15) as answer:
                            self.assertEqual(answer.status, 200)
                        if server == "nginx":
                            self.assertTrue(programs_running(site))  # its FastCGI workers
                        else:
                            # One process per request: the one that served
                            # the page may still be ending after its answer.
                            self.assertTrue(no_program_within(site, 5))
                        stop(site)
                        code = site.process.wait(timeout=15)
                        rest = site.process.stdout.read()
                        self.assertEqual(code, 0, rest + site.error_log())
                        self.assertIn(f"Stopped the shop's server on port {site.port}.", rest)
                        self.assertFalse(port_open(site.port))
                        self.assertFalse((site.site / "run" / "server.pid").exists())
                        self.assertEqual(programs_running(site), [])
                        # The port is free for the next start.
                        with ServedSite(ARGS.build, server, port=site.port) as again:
                            self.assertTrue(port_open(again.port))
                    finally:
                        site.stop()

    def test_workers_that_end_end_the_service(self):
        site = ServedSite(ARGS.build, "nginx").start()
        try:
            # The process that keeps the workers running is killed outright.
            os.kill(int((site.site / "run" / "workers.pid").read_text()), signal.SIGKILL)
            self.assertEqual(site.process.wait(timeout=15), 1)
            self.assertIn("the FastCGI workers stopped", site.process.stdout.read())
            self.assertFalse(port_open(site.port))
            # The workers it left behind are stopped too.
            self.assertTrue(no_program_within(site, 15), programs_running(site))
        finally:
            site.stop()


def no_program_within(site, seconds):
    deadline = time.monotonic() + seconds
    while programs_running(site):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def programs_running(site):
    """Processes that run the site's program (its FastCGI workers)."""
    program = str(site.cgi_bin / "KupecCGI.exe").encode()
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "cmdline").read_bytes().split(b"\0")[0] == program:
                found.append(int(entry.name))
        except OSError:
            pass  # ended meanwhile
    return found


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
