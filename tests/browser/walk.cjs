// A visitor's walk through the served shop in headless Chromium (Debian's
// /usr/bin/chromium, driven by playwright-core): browse, order, look at the
// cart, remove an entry, pay, come back. Screenshots of the catalog page and
// the cart page go to the artifacts directory. Then, with carts per visitor,
// two visitors (two browser contexts) shop at once and each sees only their
// own cart.
//
//   node walk.cjs --build BUILD_DIR --artifacts DIR [--server SERVER] [--tls]
//   node walk.cjs --artifacts DIR --url URL
//
// SERVER is one of deploy/serve-site's (lighttpd by default). --tls serves
// the site over https (a certificate made for the walk, which the browser
// is told to accept) and checks that the visitor cookie is Secure. --url
// walks a shop some other way serves (the installed package's), with its
// carts per host name, and starts no server.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const SOURCE_DIR = path.resolve(__dirname, "..", "..");
const PROGRAM_PATH = "/cgi-bin/KupecCGI.exe";
const CART_BUTTON = "Nákupní košík";

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  if (at >= 0 && at + 1 < process.argv.length) return process.argv[at + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`missing ${name}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the site as scripts/serve does and resolves once it answers.
async function serveSite(build, serverName, carts = "host", tls = false) {
  const port = await freePort();
  const site = fs.mkdtempSync(path.join(os.tmpdir(), "kupec-browser-site-"));
  const server = spawn(
    path.join(SOURCE_DIR, "deploy", "serve-site"),
    ["--build", build, "--port", String(port), "--site", site, "--server", serverName,
     "--carts", carts, ...(tls ? ["--tls"] : [])],
    { stdio: ["ignore", "pipe", "inherit"], detached: true },
  );
  const url = await new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${seen}`)), 30000);
    server.stdout.on("data", (chunk) => {
      seen += chunk;
      const match = /Serving the shop at (\S+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    server.on("exit", (code) => reject(new Error(`server exited (${code}):\n${seen}`)));
  });
  const stop = () =>
    new Promise((resolve) => {
      if (server.exitCode !== null) return resolve();
      server.once("exit", resolve);
      server.kill("SIGTERM");
    }).then(() => fs.rmSync(site, { recursive: true, force: true }));
  return { url, origin: new URL(url).origin, stop };
}

async function title(page) {
  return page.title();
}

// Clicks a button that submits a form and waits for the page it leads to.
async function submit(page, name) {
  await Promise.all([
    page.waitForNavigation({ waitUntil: "load" }),
    page.getByRole("button", { name, exact: true }).click(),
  ]);
}

// Every picture on the page arrived and Chromium could decode it.
async function assertPicturesShown(page) {
  const broken = await page.$$eval("img", (images) =>
    images.filter((img) => !img.complete || img.naturalWidth === 0).map((img) => img.src),
  );
  assert.deepEqual(broken, [], "pictures that did not load");
}

async function cartRows(page) {
  return page.$$eval("tr", (rows) =>
    rows
      .map((row) => Array.from(row.querySelectorAll("td"), (cell) => cell.innerText.trim()))
      .filter((cells) => cells.some((text) => text.endsWith("Kč"))),
  );
}

async function walk(page, site, artifacts, responses) {
  // The first visit: item 1, in Windows-1250 as the server declares it.
  const first = await page.goto(site.url, { waitUntil: "load" });
  assert.equal(first.headers()["content-type"], "text/html; charset=windows-1250");
  assert.equal(await title(page), "T.R.K. - Afterburner Enhancer");
  assert.equal(await page.evaluate(() => document.characterSet), "windows-1250");
  await page.getByRole("button", { name: CART_BUTTON, exact: true }).waitFor();
  await assertPicturesShown(page);
  const background = responses.find((r) => r.url.endsWith("/cgi-bin/images/background.gif"));
  assert.ok(background, "the background was not requested");
  assert.equal(background.status, 200);
  assert.equal(background.type, "image/gif");

  // Forward and back through the items.
  await submit(page, "Repair Droid");
  assert.equal(await title(page), "T.R.K. - Repair Droid");
  await submit(page, "Gun Coolant");
  assert.equal(await title(page), "T.R.K. - Gun Coolant");
  await submit(page, "Repair Droid");
  assert.equal(await title(page), "T.R.K. - Repair Droid");
  await submit(page, "Gun Coolant");
  assert.equal(await title(page), "T.R.K. - Gun Coolant");
  assert.equal(await page.locator("img").count(), 4);
  await assertPicturesShown(page);
  await page.screenshot({ path: path.join(artifacts, "catalog.png"), fullPage: true });

  // Two Gun Coolant Mk II at 12000 each.
  await page.selectOption('select[name="zbozi"]', { label: "Gun Coolant Mk II" });
  await page.fill('input[name="pocet"]', "2");
  await submit(page, "Vhodit do kosiku");
  assert.equal(await title(page), "T.R.K. - Nákupní košík");
  assert.deepEqual(await cartRows(page), [
    ["Gun Coolant Mk II", "2", "24000 Kč"],
    ["", "Cena celkem", "24000 Kč"],
  ]);

  // Back to that item, then on to Mines (item 9) and ten of its first mark.
  await submit(page, "Gun Coolant");
  assert.equal(await title(page), "T.R.K. - Gun Coolant");
  for (const next of ["Shield regenerators", "Warp Shield", "BSE", "Nuke'em Bomb", "Signal Filter", "Mines"]) {
    await submit(page, next);
    assert.equal(await title(page), `T.R.K. - ${next}`);
    await assertPicturesShown(page);
  }
  await page.selectOption('select[name="zbozi"]', { label: "Mines" });
  await page.fill('input[name="pocet"]', "10");
  await submit(page, "Vhodit do kosiku");
  assert.deepEqual(await cartRows(page), [
    ["Gun Coolant Mk II", "2", "24000 Kč"],
    ["Mines", "10", "1500 Kč"],
    ["", "Cena celkem", "25500 Kč"],
  ]);
  const summaryText = await page.innerText("body");
  assert.ok(summaryText.includes("Váš nákupní košík obsahuje:"), summaryText);

  // The cart: tick the coolant and remove it.
  await submit(page, "Mines");
  await submit(page, CART_BUTTON);
  assert.equal(await title(page), "T.R.K. - Nákupní košík");
  assert.equal(await page.locator('input[type="checkbox"]').count(), 2);
  await page.screenshot({ path: path.join(artifacts, "cart.png"), fullPage: true });
  await page.check('input[type="checkbox"][name="0000"]');
  await submit(page, "Vyhodit z košíku");
  assert.deepEqual(await cartRows(page), [
    ["", "Mines", "10", "1500 Kč"],
    ["", "", "Cena celkem", "1500 Kč"],
  ]);

  // Paying hands the browser the SET message, which it saves for a wallet.
  const [download, payment] = await Promise.all([
    page.waitForEvent("download"),
    page.waitForResponse((r) => r.url().endsWith("/PlatitSETem")),
    page.getByRole("button", { name: "Zaplatit nákup", exact: true }).click(),
  ]);
  assert.equal(payment.status(), 200);
  assert.equal(payment.headers()["content-type"], "application/set-payment-initiation");
  const message = fs.readFileSync(await download.path(), "latin1");
  fs.writeFileSync(path.join(artifacts, "payment.set"), message, "latin1");
  assert.match(message, /^Mime version: 1\.0\r\n/);
  assert.match(message, /\r\nSET-Initiation-Type: Payment\r\n/);
  assert.match(message, /\r\n\r\nMines;10;1500\r\n$/);
  // The wallet returns to the success URL; its host is the machine's own
  // address with no port, so the walk follows its path on this server.
  const success = /\r\nSET-Success-URL: http:\/\/[0-9.]*(\/\S+)\r\n/.exec(message);
  assert.ok(success, message);
  assert.equal(success[1], `${PROGRAM_PATH}/Uspech`);
  await page.goto(site.origin + success[1], { waitUntil: "load" });
  assert.equal(await title(page), "T.R.K - Provedení platby");
  assert.ok((await page.innerText("body")).includes("Vaše platba SETem byla úspěšně provedena..."));
  await submit(page, "Zpět...");
  assert.equal(await title(page), "T.R.K. - Afterburner Enhancer");

  // Empty the cart; the empty cart's back button leads to the catalog.
  await submit(page, CART_BUTTON);
  await page.check('input[type="checkbox"][name="0000"]');
  await submit(page, "Vyhodit z košíku");
  const emptyText = await page.innerText("body");
  assert.ok(emptyText.includes("Váš nákupní košík je prázdný..."), emptyText);
  assert.equal(await page.getAttribute('form:has(input[name="zpet"])', "action"), PROGRAM_PATH);
  await page.screenshot({ path: path.join(artifacts, "empty-cart.png"), fullPage: true });
  await submit(page, "Zpět ...");
  assert.equal(await title(page), "T.R.K. - Afterburner Enhancer");
  assert.equal(new URL(page.url()).pathname, PROGRAM_PATH);
}

// Orders from the catalog's first page (item 1) and shows the cart.
async function order(page, site, label, quantity) {
  await page.goto(site.url, { waitUntil: "load" });
  await page.selectOption('select[name="zbozi"]', { label });
  await page.fill('input[name="pocet"]', quantity);
  await submit(page, "Vhodit do kosiku");
}

// Two visitors of the same host name, each in a browser context of their
// own: each order lands in that visitor's cart only, under a cookie the
// page's scripts cannot read.
async function twoVisitors(browser, site, tls) {
  const contexts = [
    await browser.newContext({ ignoreHTTPSErrors: tls }),
    await browser.newContext({ ignoreHTTPSErrors: tls }),
  ];
  try {
    const [a, b] = await Promise.all(contexts.map((context) => context.newPage()));
    await order(a, site, "Afterburner Enhancer Mk II", "2");
    await order(b, site, "Afterburner Enhancer", "3");
    await order(a, site, "Afterburner Enhancer Mk III", "1");
    assert.deepEqual(await cartRows(a), [
      ["Afterburner Enhancer Mk II", "2", "16000 Kč"],
      ["Afterburner Enhancer Mk III", "1", "16000 Kč"],
      ["", "Cena celkem", "32000 Kč"],
    ]);
    // The summary's button leads back to the item, whose page has the cart's.
    await submit(b, "Afterburner Enhancer");
    await submit(b, CART_BUTTON);
    assert.deepEqual(await cartRows(b), [
      ["", "Afterburner Enhancer", "3", "12000 Kč"],
      ["", "", "Cena celkem", "12000 Kč"],
    ]);
    const ids = [];
    for (const context of contexts) {
      const cookies = await context.cookies();
      assert.equal(cookies.length, 1, JSON.stringify(cookies));
      const [cookie] = cookies;
      assert.equal(cookie.name, "KupecVisitor");
      assert.match(cookie.value, /^[0-9a-f]{32}$/);
      assert.equal(cookie.path, PROGRAM_PATH);
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.sameSite, "Lax");
      // Over https the program marks the cookie Secure (the server passes
      // HTTPS=on); over http it must not, or the browser would drop it.
      assert.equal(cookie.secure, tls, JSON.stringify(cookie));
      ids.push(cookie.value);
    }
    assert.notEqual(ids[0], ids[1]);
    assert.equal(await a.evaluate(() => document.cookie), "");
  } finally {
    await Promise.all(contexts.map((context) => context.close()));
  }
}

async function main() {
  const artifacts = path.resolve(option("--artifacts"));
  fs.mkdirSync(artifacts, { recursive: true });
  const givenUrl = option("--url", "");
  const tls = process.argv.includes("--tls");
  let build;
  let serverName;
  let site;
  if (givenUrl) {
    site = { url: givenUrl, origin: new URL(givenUrl).origin, stop: async () => {} };
  } else {
    build = path.resolve(option("--build"));
    serverName = option("--server", "lighttpd");
    site = await serveSite(build, serverName, "host", tls);
  }
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: process.env.KUPEC_CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    const context = await browser.newContext({
      acceptDownloads: true,
      ignoreHTTPSErrors: tls,
      viewport: { width: 1000, height: 800 },
    });
    const page = await context.newPage();
    const responses = [];
    page.on("response", (r) =>
      responses.push({ url: r.url(), status: r.status(), type: r.headers()["content-type"] }),
    );
    if (tls) assert.ok(site.url.startsWith("https://"), site.url);
    await walk(page, site, artifacts, responses);
    if (givenUrl) {
      console.log(`browser walk of ${givenUrl} passed; screenshots in ${artifacts}`);
      return;
    }
    await site.stop();
    site = await serveSite(build, serverName, "visitor", tls);
    await twoVisitors(browser, site, tls);
    console.log(`browser walk passed (shared and per-visitor carts${tls ? ", https" : ""}); screenshots in ${artifacts}`);
  } finally {
    if (browser) await browser.close();
    await site.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
