// What the browser tests share: the Messenger's page scripts and texts (the JSON of
// page_scripts_dump), headless Chromium with the site's host names served by the loopback test
// site, and browser contexts that stand in for the Messenger's web view: the document scripts
// installed in the Messenger's order, and the web view's message channel replaced by a binding
// that records each message with the address of the frame that posted it.
//
// Environment: QV_PAGE_SCRIPTS (the dump), QV_SITE_PORT (the test site's loopback port),
// QV_PLAYWRIGHT (the playwright-core module folder), QV_CHROMIUM (the browser).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.QV_PLAYWRIGHT);

export const dump = JSON.parse(readFileSync(process.env.QV_PAGE_SCRIPTS, "utf8"));
export const port = process.env.QV_SITE_PORT;
export const siteHost = new URL(dump.origin).hostname;
export const wwwHost = dump.wwwHost;
export const site = `https://${siteHost}`;
export const other = "https://other.example";

// Chromium with a fresh profile of its own (Playwright's temporary one).
export function launch() {
  const hosts = [siteHost, wwwHost, "other.example", "elsewhere.example"];
  return chromium.launch({
    executablePath: process.env.QV_CHROMIUM || "/usr/bin/chromium",
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--ignore-certificate-errors",
      // Port 443 of every host name to the site; other ports of the site's name to loopback.
      "--host-resolver-rules=" + hosts.map((h) => `MAP ${h}:443 127.0.0.1:${port}`).join(",") +
        `,MAP ${siteHost} 127.0.0.1`,
    ],
    timeout: 60000,
  });
}

let marks = 0;

// A context as the Messenger's web view. `posted` holds { frame, text } for every message;
// `take(page)` gives the messages that arrived since the last take, parsed, once every message
// that `page` posted before the call has arrived (the page posts a mark of its own through the
// same binding, and the binding's calls arrive in order).
export async function webView(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const posted = [];
  await context.exposeBinding("qvTestPost", ({ frame }, text) => {
    posted.push({ frame: frame.url(), text });
  });
  await context.addInitScript(() => {
    window.chrome = window.chrome || {};
    window.chrome.webview = { postMessage: (m) => window.qvTestPost(m) };
  });
  for (const script of dump.scripts) await context.addInitScript({ content: script });
  async function take(page) {
    const mark = `qv-test-mark-${++marks}`;
    await page.evaluate((m) => window.qvTestPost(m), mark);
    const at = posted.findIndex((m) => m.text === mark);
    const before = posted.splice(0, at + 1).slice(0, at);
    return before.map((m) => JSON.parse(m.text));
  }
  return { context, posted, take };
}
