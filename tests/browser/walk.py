#!/usr/bin/python3
"""A visitor's walk through the served shop in headless Chromium (Debian's
/usr/bin/chromium, driven through Debian's chromedriver by python3-selenium):
browse, order, look at the cart, remove an entry, pay, come back.
Screenshots of the catalog page and the cart pages go to the artifacts
directory. Then, with carts per visitor, two visitors (two browsers) shop at
once and each sees only their own cart.

    walk.py --build BUILD_DIR --artifacts DIR [--server SERVER] [--tls]
    walk.py --artifacts DIR --url URL

SERVER is one of deploy/serve-site's (lighttpd by default). --tls serves the
site over https (a certificate made for the walk, which the browser is told
to accept) and checks that the visitor cookie is Secure. --url walks a shop
some other way serves (the installed package's), with its carts per host
name, and starts no server.
"""

import argparse
import base64
import json
import os
import re
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.select import Select
from selenium.webdriver.support.ui import WebDriverWait

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
from served_site import ServedSite  # noqa: E402

PROGRAM_PATH = "/cgi-bin/KupecCGI.exe"
CART_BUTTON = "Nákupní košík"
WAIT = 30  # seconds for a page to load or a download to land


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def check_equal(actual, expected, what=""):
    if actual != expected:
        raise AssertionError(f"{what}: {actual!r} != {expected!r}" if what
                             else f"{actual!r} != {expected!r}")


class Browser:
    """One headless Chromium with a profile of its own (a visitor)."""

    def __init__(self, tls, downloads=None):
        options = webdriver.ChromeOptions()
        options.binary_location = os.environ.get("KUPEC_CHROMIUM", "/usr/bin/chromium")
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--disable-dev-shm-usage", "--window-size=1000,800"):
            options.add_argument(argument)
        # The certificate of a --tls site is made for the walk.
        options.accept_insecure_certs = tls
        # Every response's status and headers, read from the DevTools events.
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        if downloads:
            options.add_experimental_option("prefs", {
                "download.default_directory": str(downloads),
                "download.prompt_for_download": False,
                "safebrowsing.enabled": False,
            })
        service = Service(os.environ.get("KUPEC_CHROMEDRIVER", "/usr/bin/chromedriver"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(WAIT)
        if downloads:
            self.driver.execute_cdp_cmd("Page.setDownloadBehavior",
                                        {"behavior": "allow", "downloadPath": str(downloads)})
        self.responses = []

    def close(self):
        self.driver.quit()

    # --- pages ---------------------------------------------------------------
    def goto(self, url):
        self.driver.get(url)
        self.wait_loaded()

    def wait_loaded(self):
        WebDriverWait(self.driver, WAIT).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def title(self):
        return self.driver.title

    def button(self, name):
        """The submit button labelled exactly NAME (none: an error)."""
        element = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('input, button')).find((e) =>"
            " e.type === 'submit' && (e.value || e.innerText).trim() === arguments[0]) || null;",
            name)
        check(element is not None, f"no button {name!r} on {self.title()!r}")
        return element

    def submit(self, name):
        """Clicks a button that submits a form and waits for the page it leads to."""
        old = self.driver.find_element("tag name", "html")
        self.button(name).click()
        WebDriverWait(self.driver, WAIT).until(lambda d: is_stale(old))
        self.wait_loaded()

    def select(self, field, label):
        Select(self.driver.find_element("css selector", f'select[name="{field}"]')) \
            .select_by_visible_text(label)

    def fill(self, field, text):
        element = self.driver.find_element("css selector", f'input[name="{field}"]')
        element.clear()
        element.send_keys(text)

    def tick(self, name):
        box = self.driver.find_element("css selector", f'input[type="checkbox"][name="{name}"]')
        if not box.is_selected():
            box.click()

    def body_text(self):
        return self.driver.find_element("tag name", "body").text

    def screenshot(self, path):
        """The whole page, beyond the window's height."""
        size = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                     "scale": 1}})
        Path(path).write_bytes(base64.b64decode(shot["data"]))

    def pictures_not_shown(self):
        """The pictures that did not arrive or Chromium could not decode."""
        return self.driver.execute_script(
            "return Array.from(document.images).filter((img) => !img.complete ||"
            " img.naturalWidth === 0).map((img) => img.src);")

    def cart_rows(self):
        """The rows of the cart's table that hold a price, cell by cell."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('tr')).map((row) =>"
            " Array.from(row.querySelectorAll('td'), (cell) => cell.innerText.trim()))"
            ".filter((cells) => cells.some((text) => text.endsWith('Kč')));")

    # --- the network ------------------------------------------------------------
    def response(self, url_end):
        """The last response so far whose URL ends with URL_END: url, status and
        headers (names in lower case)."""
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.responseReceived":
                answer = message["params"]["response"]
                self.responses.append({
                    "url": answer["url"], "status": answer["status"],
                    "headers": {k.lower(): v for k, v in answer["headers"].items()}})
        found = [r for r in self.responses if r["url"].endswith(url_end)]
        return found[-1] if found else None


def is_stale(element):
    try:
        element.tag_name
        return False
    except Exception:  # StaleElementReferenceException: the page was replaced
        return True


def assert_pictures_shown(browser):
    check_equal(browser.pictures_not_shown(), [], "pictures that did not load")


def wait_for_download(directory):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        done = [p for p in directory.iterdir() if not p.name.endswith(".crdownload")]
        if done:
            return done[0]
        time.sleep(0.1)
    raise AssertionError(f"no download in {directory} within {WAIT} s")


def walk(browser, site_url, origin, artifacts, downloads, success_url):
    # The first visit: item 1, in Windows-1250 as the server declares it.
    browser.goto(site_url)
    first = browser.response(PROGRAM_PATH)
    check(first is not None, "the first page's response was not seen")
    check_equal(first["headers"].get("content-type"), "text/html; charset=windows-1250",
                "the first page's Content-Type")
    check_equal(browser.title(), "T.R.K. - Afterburner Enhancer")
    check_equal(browser.driver.execute_script("return document.characterSet"), "windows-1250")
    browser.button(CART_BUTTON)
    assert_pictures_shown(browser)
    background = browser.response("/cgi-bin/images/background.gif")
    check(background is not None, "the background was not requested")
    check_equal(background["status"], 200, "the background's status")
    check_equal(background["headers"].get("content-type"), "image/gif", "the background's type")

    # Forward and back through the items.
    for name in ("Repair Droid", "Gun Coolant", "Repair Droid", "Gun Coolant"):
        browser.submit(name)
        check_equal(browser.title(), f"T.R.K. - {name}")
    check_equal(len(browser.driver.find_elements("tag name", "img")), 4, "pictures on the page")
    assert_pictures_shown(browser)
    browser.screenshot(artifacts / "catalog.png")

    # Two Gun Coolant Mk II at 12000 each.
    browser.select("zbozi", "Gun Coolant Mk II")
    browser.fill("pocet", "2")
    browser.submit("Vhodit do kosiku")
    check_equal(browser.title(), "T.R.K. - Nákupní košík")
    check_equal(browser.cart_rows(), [
        ["Gun Coolant Mk II", "2", "24000 Kč"],
        ["", "Cena celkem", "24000 Kč"],
    ])

    # Back to that item, then on to Mines (item 9) and ten of its first mark.
    browser.submit("Gun Coolant")
    check_equal(browser.title(), "T.R.K. - Gun Coolant")
    for name in ("Shield regenerators", "Warp Shield", "BSE", "Nuke'em Bomb", "Signal Filter",
                 "Mines"):
        browser.submit(name)
        check_equal(browser.title(), f"T.R.K. - {name}")
        assert_pictures_shown(browser)
    browser.select("zbozi", "Mines")
    browser.fill("pocet", "10")
    browser.submit("Vhodit do kosiku")
    check_equal(browser.cart_rows(), [
        ["Gun Coolant Mk II", "2", "24000 Kč"],
        ["Mines", "10", "1500 Kč"],
        ["", "Cena celkem", "25500 Kč"],
    ])
    summary = browser.body_text()
    check("Váš nákupní košík obsahuje:" in summary, summary)

    # The cart: tick the coolant and remove it.
    browser.submit("Mines")
    browser.submit(CART_BUTTON)
    check_equal(browser.title(), "T.R.K. - Nákupní košík")
    check_equal(len(browser.driver.find_elements("css selector", 'input[type="checkbox"]')), 2,
                "the cart's boxes")
    browser.screenshot(artifacts / "cart.png")
    browser.tick("0000")
    browser.submit("Vyhodit z košíku")
    check_equal(browser.cart_rows(), [
        ["", "Mines", "10", "1500 Kč"],
        ["", "", "Cena celkem", "1500 Kč"],
    ])

    # Paying hands the browser the SET message, which it saves for a wallet.
    browser.button("Zaplatit nákup").click()
    saved = wait_for_download(downloads)
    payment = browser.response("/PlatitSETem")
    check(payment is not None, "the payment's response was not seen")
    check_equal(payment["status"], 200, "the payment's status")
    check_equal(payment["headers"].get("content-type"), "application/set-payment-initiation",
                "the payment's Content-Type")
    message = saved.read_bytes().decode("latin-1")
    (artifacts / "payment.set").write_bytes(saved.read_bytes())
    check(re.search(r"^Mime version: 1\.0\r\n", message), message)
    check(re.search(r"\r\nSET-Initiation-Type: Payment\r\n", message), message)
    check(re.search(r"\r\n\r\nMines;10;1500\r\n$", message), message)
    # The wallet returns to the success URL.
    success = re.search(r"\r\nSET-Success-URL: (\S+)\r\n", message)
    check(success, message)
    followed = success_url(success[1])
    browser.goto(followed)
    check_equal(browser.title(), "T.R.K - Provedení platby")
    check("Vaše platba SETem byla úspěšně provedena..." in browser.body_text(), browser.body_text())
    browser.submit("Zpět...")
    check_equal(browser.title(), "T.R.K. - Afterburner Enhancer")

    # Empty the cart; the empty cart's back button leads to the catalog.
    browser.submit(CART_BUTTON)
    browser.tick("0000")
    browser.submit("Vyhodit z košíku")
    empty = browser.body_text()
    check("Váš nákupní košík je prázdný..." in empty, empty)
    back_form = browser.driver.find_element("css selector", 'form:has(input[name="zpet"])')
    check_equal(back_form.get_dom_attribute("action"), PROGRAM_PATH, "the back button's form")
    browser.screenshot(artifacts / "empty-cart.png")
    browser.submit("Zpět ...")
    check_equal(browser.title(), "T.R.K. - Afterburner Enhancer")
    check_equal(urlsplit(browser.driver.current_url).path, PROGRAM_PATH)


def order(browser, site_url, label, quantity):
    """Orders from the catalog's first page (item 1) and shows the cart."""
    browser.goto(site_url)
    browser.select("zbozi", label)
    browser.fill("pocet", quantity)
    browser.submit("Vhodit do kosiku")


def two_visitors(site_url, tls):
    """Two visitors of the same host name, each in a browser of their own: each
    order lands in that visitor's cart only, under a cookie the page's
    scripts cannot read."""
    visitors = []
    try:
        visitors = [Browser(tls), Browser(tls)]
        a, b = visitors
        order(a, site_url, "Afterburner Enhancer Mk II", "2")
        order(b, site_url, "Afterburner Enhancer", "3")
        order(a, site_url, "Afterburner Enhancer Mk III", "1")
        check_equal(a.cart_rows(), [
            ["Afterburner Enhancer Mk II", "2", "16000 Kč"],
            ["Afterburner Enhancer Mk III", "1", "16000 Kč"],
            ["", "Cena celkem", "32000 Kč"],
        ])
        # The summary's button leads back to the item, whose page has the cart's.
        b.submit("Afterburner Enhancer")
        b.submit(CART_BUTTON)
        check_equal(b.cart_rows(), [
            ["", "Afterburner Enhancer", "3", "12000 Kč"],
            ["", "", "Cena celkem", "12000 Kč"],
        ])
        ids = []
        for visitor in visitors:
            cookies = visitor.driver.get_cookies()
            check_equal(len(cookies), 1, json.dumps(cookies))
            cookie = cookies[0]
            check_equal(cookie["name"], "KupecVisitor")
            check(re.fullmatch(r"[0-9a-f]{32}", cookie["value"]), cookie["value"])
            check_equal(cookie["path"], PROGRAM_PATH)
            check_equal(cookie["httpOnly"], True, "httpOnly")
            check_equal(cookie["sameSite"], "Lax", "sameSite")
            # Over https the program marks the cookie Secure (the server
            # passes HTTPS=on); over http it must not, or the browser would
            # drop it.
            check_equal(cookie["secure"], tls, json.dumps(cookie))
            ids.append(cookie["value"])
        check(ids[0] != ids[1], f"both visitors have the cookie {ids[0]}")
        check_equal(a.driver.execute_script("return document.cookie"), "", "document.cookie")
    finally:
        for visitor in visitors:
            visitor.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--artifacts", required=True, type=Path)
    parser.add_argument("--build")
    parser.add_argument("--server", default="lighttpd")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--url")
    args = parser.parse_args()
    if not args.url and not args.build:
        parser.error("--build or --url is needed")
    artifacts = args.artifacts.resolve()
    artifacts.mkdir(parents=True, exist_ok=True)

    site = None
    if args.url:
        site_url = args.url
    else:
        site = ServedSite(args.build, args.server,
                          options=["--carts", "host"] + (["--tls"] if args.tls else [])).start()
        site_url = site.url
    origin = "{0.scheme}://{0.netloc}".format(urlsplit(site_url))

    def success_url(url):
        parts = urlsplit(url)
        check_equal(parts.path, f"{PROGRAM_PATH}/Uspech", "the success URL's path")
        if site:
            # The served site names itself: the wallet comes back to it.
            check_equal(f"{parts.scheme}://{parts.netloc}", origin, "the success URL's site")
            return url
        # Without KUPEC_PUBLIC_URL its host is the machine's own address with
        # no port, so the walk follows its path on this server.
        check(re.fullmatch(r"http://[0-9.]*", f"{parts.scheme}://{parts.netloc}"), url)
        return origin + parts.path

    browser = None
    try:
        with tempfile.TemporaryDirectory(prefix="kupec-walk-downloads-") as downloads:
            browser = Browser(args.tls, Path(downloads))
            if args.tls:
                check(site_url.startswith("https://"), site_url)
            walk(browser, site_url, origin, artifacts, Path(downloads), success_url)
        if args.url:
            print(f"browser walk of {args.url} passed; screenshots in {artifacts}")
            return
        site.stop()
        site = ServedSite(args.build, args.server,
                          options=["--carts", "visitor"] + (["--tls"] if args.tls else [])).start()
        two_visitors(site.url, args.tls)
        print(f"browser walk passed (shared and per-visitor carts{', https' if args.tls else ''});"
              f" screenshots in {artifacts}")
    finally:
        if browser:
            browser.close()
        if site:
            site.stop()


if __name__ == "__main__":
    main()
