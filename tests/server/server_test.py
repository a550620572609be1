#!/usr/bin/env python3
"""The shop through a real web server, laid out and started as scripts/serve
does it: every action by its path and method, the pictures, the headers a
browser receives, the carts' directory.

    server_test.py --build BUILD_DIR --server SERVER   (as deploy/serve-site names them)
"""

import argparse
import http.client
import re
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
from served_site import PROGRAM_PATH, ServedSite  # noqa: E402

ARGS = None
PAGE_TYPE = "text/html; charset=windows-1250"
SET_TYPE = "application/set-payment-initiation"
CART_BUTTON = "N\u00e1kupn\u00ed ko\u0161\u00edk"  # "Nákupní košík"


class Answer:
    def __init__(self, response, body):
        self.status = response.status
        self.headers = response.getheaders()
        self.body = body

    def header_values(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    @property
    def content_type(self):
        """What a browser takes: the last Content-Type line."""
        values = self.header_values("Content-Type")
        return values[-1] if values else None

    @property
    def text(self):
        return self.body.decode("cp1250")


def form_body(fields):
    """URL-encodes as a browser does for a Windows-1250 page."""
    from urllib.parse import quote_plus
    return "&".join(f"{quote_plus(name, encoding='cp1250')}={quote_plus(value, encoding='cp1250')}"
                    for name, value in fields)


class ServedShopTest(unittest.TestCase):
    site = None

    @classmethod
    def setUpClass(cls):
        cls.site = ServedSite(ARGS.build, ARGS.server).start()

    @classmethod
    def tearDownClass(cls):
        # Stopped first, so the server has written its logs out.
        cls.site.stop(keep_site=True)
        log = cls.site.error_log()
        access = cls.site.access_log()
        cls.site.remove_site()
        # Every request of the table reached the access log, and the error
        # log holds no warning or error but the expected ones.
        if PROGRAM_PATH + "/VhoditDoKosiku" not in access:
            raise AssertionError(f"{ARGS.server} logged no access:\n{access[:2000]}")
        unexpected = unexpected_log_lines(ARGS.server, log)
        if unexpected:
            raise AssertionError(f"{ARGS.server} logged warnings or errors:\n"
                                 + "\n".join(unexpected))

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not getattr(outcome, "success", True)
        if failed:
            print("\n--- server error log ---\n" + self.site.error_log(), file=sys.stderr)

    def fetch(self, method, path, body=None, host=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.site.port, timeout=20)
        headers = {"Host": host or f"127.0.0.1:{self.site.port}"}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return Answer(response, response.read())
        finally:
            connection.close()

    def host_for(self, name):
        return f"{name}.{ARGS.server}.example"

    # --- pages and headers ------------------------------------------------

    @staticmethod
    def type_lines(media):
        """The Content-Type lines an answer of that type reaches the browser
        with. h2o 2.2 can set no header for some answers of a path only, so it
        passes the program's two lines as they are (deploy/h2o.conf.in)."""
        if ARGS.server == "h2o" and media == PAGE_TYPE:
            return [SET_TYPE, "text/html"]
        return [media]

    def test_catalog_page_is_html_in_windows_1250(self):
        answer = self.fetch("GET", PROGRAM_PATH, host=self.host_for("catalog"))
        self.assertEqual(answer.status, 200)
        # The program writes two Content-Type lines; the browser must get the
        # page's own type with the code page, and nothing else to choose from.
        self.assertEqual(answer.header_values("Content-Type"), self.type_lines(PAGE_TYPE))
        self.assertIn(b'value="N\xe1kupn\xed ko\x9a\xedk"', answer.body)
        self.assertIn(f'value="{CART_BUTTON}"', answer.text)
        self.assertIn("<title>T.R.K. - Afterburner Enhancer</title>", answer.text)

    def test_every_action_by_path_and_method(self):
        host = self.host_for("actions")
        cases = [
            # what, method, extra path, posted fields, media type, text on the answer
            ("first visit", "GET", "", None, PAGE_TYPE,
             "<title>T.R.K. - Afterburner Enhancer</title>"),
            ("next item button", "POST", "", [("posun", "Gun Coolant")], PAGE_TYPE,
             "<title>T.R.K. - Gun Coolant</title>"),
            ("order form", "POST", "/VhoditDoKosiku",
             [("zbozi", "Gun Coolant Mk II"), ("pocet", "2"), ("kosik", "Vhodit do kosiku")],
             PAGE_TYPE, "<b>24000 K\u010d</b>"),
            ("order path by GET is the catalog page", "GET", "/VhoditDoKosiku", None, PAGE_TYPE,
             "<title>T.R.K. - Afterburner Enhancer</title>"),
            ("unknown path is the catalog page", "POST", "/Nic", [("posun", "Mines")], PAGE_TYPE,
             "<title>T.R.K. - Mines</title>"),
            ("cart button", "POST", "/InformaceOKosiku", [("posun", CART_BUTTON)], PAGE_TYPE,
             '<input type=checkbox name="0000" value="yes">'),
            ("pay button", "POST", "/PlatitSETem", [("zaplat", "Zaplatit n\u00e1kup")], SET_TYPE,
             "\r\n\r\nGun Coolant Mk II;2;24000\r\n"),
            ("success page by GET", "GET", "/Uspech", None, PAGE_TYPE,
             "Va\u0161e platba SETem byla \u00fasp\u011b\u0161n\u011b provedena..."),
            ("success page by POST", "POST", "/Uspech", [("x", "1")], PAGE_TYPE,
             "<title>T.R.K - Proveden\u00ed platby</title>"),
            ("remove ticked entry", "POST", "/VymazKosik",
             [("0000", "yes"), ("vyhod", "Vyhodit z ko\u0161\u00edku")], PAGE_TYPE,
             "V\u00e1\u0161 n\u00e1kupn\u00ed ko\u0161\u00edk je pr\u00e1zdn\u00fd..."),
        ]
        for what, method, extra, fields, media, expected in cases:
            with self.subTest(what):
                body = form_body(fields) if fields is not None else None
                answer = self.fetch(method, PROGRAM_PATH + extra, body, host)
                self.assertEqual(answer.status, 200, answer.text[:400])
                self.assertEqual(answer.header_values("Content-Type"), self.type_lines(media))
                self.assertIn(expected, answer.text)

    def test_payment_message_names_the_success_page(self):
        host = self.host_for("payment")
        order = [("zbozi", "Mines"), ("pocet", "10"), ("kosik", "Vhodit do kosiku")]
        self.assertEqual(self.fetch("POST", PROGRAM_PATH + "/VhoditDoKosiku",
                                    form_body(order), host).status, 200)
        answer = self.fetch("POST", PROGRAM_PATH + "/PlatitSETem",
                            form_body([("zaplat", "Zaplatit n\u00e1kup")]), host)
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.header_values("Content-Type"), [SET_TYPE])
        lines = answer.text.split("\r\n")
        self.assertEqual(lines[4], "SET-Initiation-Type: Payment")
        # Served on a port of its own, the wallet comes back to this very
        # site (the server passes KUPEC_PUBLIC_URL).
        self.assertEqual(lines[7], f"SET-Success-URL: {self.site.base_url}{PROGRAM_PATH}/Uspech")
        self.assertEqual(lines[9:], ["Mines;10;1500", ""])

    def test_empty_cart_back_button_returns_to_the_catalog(self):
        # The server's URL variable, not the request's path, names the form's
        # target; without it the button would post to the cart view again.
        answer = self.fetch("POST", PROGRAM_PATH + "/InformaceOKosiku",
                            form_body([("posun", CART_BUTTON)]), self.host_for("nocart"))
        self.assertEqual(answer.status, 200)
        self.assertIn("je pr\u00e1zdn\u00fd...", answer.text)
        forms = re.findall(r'<form method="POST" action="([^"]*)"><p><input type="SUBMIT" '
                           r'name="zpet" value="Zp\u011bt \.\.\.">', answer.text)
        self.assertEqual(forms, [PROGRAM_PATH])

    def test_failures_reach_the_browser_as_the_500_page(self):
        # Paying with no cart fails inside the program.
        answer = self.fetch("POST", PROGRAM_PATH + "/PlatitSETem",
                            form_body([("zaplat", "Zaplatit n\u00e1kup")]), self.host_for("fails"))
        self.assertEqual(answer.status, 500)
        self.assertEqual(answer.content_type, self.type_lines(PAGE_TYPE)[-1])
        self.assertIn("<h1>Internal Server Error 500</h1>", answer.text)
        self.assertIn("Cannot open file", answer.text)
        # Its one line reaches the error log the serve command names, under
        # every server (the program's standard error).
        line = f'500 for POST "/PlatitSETem" on host "{self.host_for("fails")}": '
        deadline = time.monotonic() + 10
        while line not in self.site.error_log() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn(line, self.site.error_log())

    def test_oversized_bodies_are_refused_never_a_gateway_error(self):
        # The server's own limit (413) or the shop's refusal (500); never a
        # 502 from a worker that closed on a body it did not read.
        statuses = set()
        for size in (16385, 100000, 900000):
            for _ in range(5):
                answer = self.fetch("POST", PROGRAM_PATH + "/VhoditDoKosiku", b"a" * size,
                                    self.host_for("oversized"))
                statuses.add(answer.status)
        self.assertLessEqual(statuses, {413, 500})
    def test_body_above_the_servers_limit_is_refused_by_the_server(self):
        # The server's limit is the shop's default (KUPEC_BODY_LIMIT, 16384
        # bytes): the server answers 413 before the program is started or
        # asked. A body at the limit still reaches the shop.
        host = self.host_for("limit")
        fields = "zbozi=Mines&pocet=1&kosik=Vhodit+do+kosiku&x="
        at_limit = fields + "a" * (16384 - len(fields))
        answer = self.fetch("POST", PROGRAM_PATH + "/VhoditDoKosiku", at_limit, host)
        self.assertEqual(answer.status, 200, answer.text[:400])
        answer = self.fetch("POST", PROGRAM_PATH + "/VhoditDoKosiku", at_limit + "a", host)
        if ARGS.server in ("haproxy", "h2o"):
            # Left to the shop, whose refusal reads the body to its end.
            self.assertEqual(answer.status, 500)
            self.assertIn("KUPEC_BODY_LIMIT", answer.text)
        else:
            self.assertEqual(answer.status, 413)
        self.assertEqual((self.site.cgi_bin / "Hosts" / host).read_bytes(),
                         b"Mines\r\n1\r\n150\r\n")

    # --- the carts' directory ----------------------------------------------

    def test_cart_is_a_file_in_hosts_below_the_programs_directory(self):
        host = self.host_for("cartfile")
        order = [("zbozi", "Decoys Mk II"), ("pocet", "3"), ("kosik", "Vhodit do kosiku")]
        answer = self.fetch("POST", PROGRAM_PATH + "/VhoditDoKosiku", form_body(order), host)
        self.assertEqual(answer.status, 200, answer.text[:400])
        cart = self.site.cgi_bin / "Hosts" / host
        self.assertEqual(cart.read_bytes(), b"Decoys Mk II\r\n3\r\n2400\r\n")
        # ...and the server does not hand it out.
        self.assertIn(self.fetch("GET", "/cgi-bin/Hosts/" + host).status, (403, 404))

    def test_host_that_could_leave_the_carts_directory_is_refused(self):
        def files():
            return sorted(str(p) for p in self.site.site.rglob("*") if "run" not in p.parts)
        before = files()
        for host in ("x/../../escape", "..\\escape"):
            with self.subTest(host=host):
                answer = self.fetch("POST", PROGRAM_PATH + "/VhoditDoKosiku",
                                    form_body([("zbozi", "Mines"), ("pocet", "1"),
                                               ("kosik", "Vhodit do kosiku")]), host)
                if ARGS.server in ("haproxy", "h2o"):
                    # HAProxy and h2o pass such a Host on; the shop refuses it.
                    self.assertEqual(answer.status, 500)
                    self.assertIn("EInvalidCartName", answer.text)
                else:
                    self.assertEqual(answer.status, 400)
        self.assertEqual(files(), before)

    # --- pictures ------------------------------------------------------------

    def test_pictures_are_served_as_gifs_and_a_missing_one_is_404(self):
        images = Path(ARGS.build) / "deploy" / "images"
        for name in ("background.gif", "coolant2.gif", "nuke'em1.gif"):
            with self.subTest(name):
                answer = self.fetch("GET", "/cgi-bin/images/" + name)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.content_type, "image/gif")
                self.assertTrue(answer.body.startswith(b"GIF89a"))
                self.assertEqual(answer.body, (images / name).read_bytes())
        for path in ("/cgi-bin/images/coolant5.gif", "/cgi-bin/images/none1.gif"):
            with self.subTest(path):
                self.assertEqual(self.fetch("GET", path).status, 404)

    def test_no_answer_names_a_version(self):
        # Any "Server" header names the product alone (Caddy's and HAProxy's
        # none at all), on the shop's pages, its pictures and a server's own
        # 404 page, whose text names no version either.
        for path in (PROGRAM_PATH, "/cgi-bin/images/background.gif", "/cgi-bin/images/none1.gif"):
            with self.subTest(path):
                answer = self.fetch("GET", path)
                for banner in answer.header_values("Server"):
                    self.assertRegex(banner, r"^[A-Za-z][A-Za-z0-9]*$")
                self.assertNotRegex(answer.body, rb"(?i)(apache|nginx|lighttpd|caddy|haproxy)"
                                                 rb"[/ ]v?[0-9]")

    def test_every_picture_the_catalog_pages_ask_for_is_served(self):
        host = self.host_for("walk")
        wanted, titles = set(), []
        answer = self.fetch("GET", PROGRAM_PATH, host=host)
        while True:
            self.assertEqual(answer.status, 200, answer.text[:400])
            titles.append(re.search(r"<title>T\.R\.K\. - (.*?)</title>", answer.text).group(1))
            wanted.update(re.findall(r'<img src="([^"]+)"', answer.text))
            wanted.update(re.findall(r'background="([^"]+)"', answer.text))
            following = re.search(r'<td align=right width=30%><form method="POST" action="'
                                  + re.escape(PROGRAM_PATH)
                                  + r'"><p><input type="SUBMIT" name="posun" value="([^"]*)">',
                                  answer.text)
            if not following:
                break
            answer = self.fetch("POST", PROGRAM_PATH, form_body([("posun", following.group(1))]),
                                host)
        self.assertEqual(len(titles), 23)
        self.assertEqual(titles[-1], "Hellraiser Torpedo")
        self.assertEqual(len(wanted), 38)  # 37 variants and the background
        for path in sorted(wanted):
            with self.subTest(path):
                self.assertTrue(path.startswith("/cgi-bin/images/"))
                picture = self.fetch("GET", path)
                self.assertEqual(picture.status, 200)
                self.assertEqual(picture.content_type, "image/gif")
                self.assertEqual(picture.body[:6], b"GIF89a")


# What a server writes at a level of warning or above, per server.
SERIOUS = {
    "lighttpd": re.compile(r".*"),  # lighttpd names no level: every line counts
    "nginx": re.compile(r"\[(warn|error|crit|alert|emerg)\]"),
    "apache": re.compile(r"\[[a-z_]+:(warn|error|crit|alert|emerg)\]"),
    "caddy": re.compile(r'"level":"(warn|error|panic|fatal)"'),
    "haproxy": re.compile(r"\[(WARNING|ALERT)\]"),
    # h2o names no level: its handlers' complaints start with their source.
    "h2o": re.compile(r"^\[(lib|src)/|^fatal|failed to"),
}
# Lines the table causes on purpose: the shop's own line on standard error
# (its 500s, which the server's log carries), a request for a cart file
# (denied), a body above the server's limit (refused); and lighttpd's start
# and stop, and Caddy's stop, which it logs as a warning.
EXPECTED = re.compile(r"Kupec|client denied by server configuration: \S*/cgi-bin/Hosts/"
                      r"|client intended to send too large body|request-size too long: \d+ -> 413"
                      r"|\) server (started|stopped)|graceful shutdown|\"msg\":\"exiting; byeee")


def unexpected_log_lines(server, log):
    serious = SERIOUS[server.split("-")[0]]
    return [line for line in log.splitlines()
            if line.strip() and serious.search(line) and not EXPECTED.search(line)]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--server", default="lighttpd",
                        choices=["lighttpd", "apache", "nginx", "lighttpd-fastcgi",
                                 "apache-fastcgi", "caddy", "haproxy", "h2o"])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
