// The Messenger's page scripts in a real browser: the page bridge and the window.external shim
// on pages of the test site under the site's host names, in a context that stands in for the
// web view (browser.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { dump, launch, webView, port, siteHost, wwwHost, site, other } from "./browser.mjs";

let browser, context;
// Messages posted through the channel: { frame: address of the posting frame, text }.
let posted;

before(async () => {
  browser = await launch();
  ({ context, posted } = await webView(browser));
});

after(async () => {
  await browser?.close();
});

async function open(address) {
  const page = await context.newPage();
  posted.length = 0;
  await page.goto(address, { waitUntil: "load" });
  return page;
}

// Waits (bounded) until `n` messages arrived.
async function messages(n) {
  for (let i = 0; i < 100 && posted.length < n; i++) await new Promise((r) => setTimeout(r, 50));
  return posted.map((m) => JSON.parse(m.text));
}

const external = (url) => ({ type: "qv-open-external", url });

test("the site page learns it runs in the Messenger and loses the support shortcut", async () => {
  const page = await open(`${site}/links.html`);
  assert.equal(await page.evaluate(() => window.qaviraDesktopSupport), true);
  assert.equal(await page.evaluate(() => window.qaviraDesktopVersion), dump.version);
  assert.deepEqual(await page.evaluate(() => window.qaviraDesktopCaps), ["notify", "conference-media"]);
  assert.equal(await page.evaluate(() => Object.isFrozen(window.qaviraDesktopCaps)), true);
  const display = (id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display, id);
  assert.equal(await display("support-item"), "none");
  assert.notEqual(await display("chat-item"), "none");
  assert.notEqual(await display("nested-item"), "none", "only a direct child link counts");
  assert.equal(await page.evaluate(() => document.querySelectorAll("head style").length), 1);

  const www = await open(`https://${wwwHost}/second.html`);
  assert.equal(await www.evaluate(() => window.qaviraDesktopSupport), true);
  for (const address of [`${other}/links.html`, `https://${siteHost}:${port}/links.html`]) {
    const p = await open(address);
    assert.equal(await p.evaluate(() => window.qaviraDesktopSupport), undefined, address);
    assert.equal(await p.evaluate(() => document.querySelectorAll("head style").length), 0, address);
  }
  // A frame of the site inside another page is not the top window.
  const framed = await open(`${other}/frame.html`);
  await framed.setContent(`<iframe src="${site}/second.html"></iframe>`);
  const frame = framed.frames()[1];
  await frame.waitForLoadState("load");
  assert.equal(await frame.evaluate(() => window.qaviraDesktopSupport), undefined);
});

test("links to other hosts go to the browser, the site's own stay", async () => {
  const page = await open(`${site}/links.html`);
  const cases = [
    ["#other", "https://other.example/page?q=1#f"],
    ["#other-http", "http://other.example:8080/x"],
    ["#nested-span", "https://other.example/nested"],
  ];
  for (const [selector, url] of cases) {
    posted.length = 0;
    await page.click(selector);
    assert.deepEqual(await messages(1), [external(url)], selector);
    assert.equal(page.url(), `${site}/links.html`, `${selector} stayed on the page`);
  }
  // A mail link, an unparsable one and one without an address are left to the page (which here
  // keeps them from going anywhere).
  posted.length = 0;
  await page.evaluate(() => {
    for (const id of ["mail", "bad"]) {
      document.getElementById(id).addEventListener("click", (e) => e.preventDefault());
    }
  });
  await page.click("#nohref");
  await page.click("#bad");
  await page.click("#mail");
  assert.deepEqual(await messages(0), []);
  // A frame of another host diverts its links too, and says where it posted from.
  const frame = page.frame({ url: /frame\.html/ });
  await frame.click("#frame-link");
  await messages(1);
  assert.deepEqual(posted.map((m) => [m.frame, JSON.parse(m.text)]),
                   [[`${other}/frame.html`, external("https://elsewhere.example/from-frame")]]);

  posted.length = 0;
  await Promise.all([page.waitForURL(`${site}/second.html`), page.click("#relative")]);
  await page.goto(`${site}/links.html`);
  await page.evaluate((h) => { document.getElementById("www").href = `https://${h}/second.html`; }, wwwHost);
  await Promise.all([page.waitForURL(`https://${wwwHost}/second.html`), page.click("#www")]);
  assert.deepEqual(posted, [], "first-party links post nothing");
});

test("window.open of other hosts goes to the browser", async () => {
  const page = await open(`${site}/links.html`);
  // "diverted": a message and null; "opened": the page's own window.open, which opens it; an
  // unparsable address also goes to the page's own window.open, which refuses it.
  const cases = [
    ["https://other.example/w", "diverted"],
    ["//elsewhere.example/p", "diverted"],
    ["mailto:someone@academy.example", "diverted"],
    ["/second.html", "opened"],
    [`https://${wwwHost}/second.html`, "opened"],
    ["https://exa mple.com:99999/", "threw SyntaxError"],
  ];
  for (const [address, want] of cases) {
    posted.length = 0;
    const got = await page.evaluate((a) => {
      try {
        return window.open(a, "_blank") === null ? "null" : "opened";
      } catch (e) {
        return "threw " + e.name;
      }
    }, address);
    if (want === "diverted") {
      const url = new URL(address, `${site}/links.html`).href;
      assert.deepEqual(await messages(1), [external(url)], address);
      assert.equal(got, "null", address);
    } else {
      assert.equal(got, want, address);
      assert.deepEqual(await messages(0), [], address);
    }
  }
});

test("the window.external shim posts the text as it is", async () => {
  const page = await open(`${site}/second.html`);
  const text = '{"type":"qv-notify","kind":"chat","id":"m1"}';
  await page.evaluate((t) => window.external.invoke(t), text);
  await messages(1);
  assert.deepEqual(posted, [{ frame: `${site}/second.html`, text }]);
});

test("script literals give back every hostile text", async () => {
  const page = await open(`${site}/second.html`);
  for (const { text, literal } of dump.strings) {
    assert.equal(await page.evaluate(literal), text, literal);
    // Inside an HTML script element too: nothing in the literal ends the element.
    await page.setContent(`<script>window.qvValue = ${literal};</script><p id="after">after</p>`);
    assert.equal(await page.evaluate(() => window.qvValue), text, literal);
    assert.equal(await page.evaluate(() => document.scripts.length), 1, literal);
  }
});

test("event scripts raise their CustomEvent with the exact detail", async () => {
  const page = await open(`${site}/second.html`);
  for (const e of dump.events) {
    await page.evaluate((name) => {
      window.qvEvents = [];
      window.addEventListener(name, (ev) => window.qvEvents.push({ type: ev.type, detail: ev.detail }), { once: true });
    }, e.name);
    await page.evaluate(e.script);
    // An empty address is left out of the detail.
    const want = e.url ? { id: e.id, url: e.url } : { id: e.id };
    assert.deepEqual(await page.evaluate(() => window.qvEvents), [{ type: e.name, detail: want }], e.script);
  }
});
