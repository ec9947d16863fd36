// The browser front end itself, whatever the screens show: the printed address opens the
// interface, the page's cookie authenticates its calls and its event stream, the policy holds,
// and the served files carry their types and caching.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { address, call, menuAction, openBrowser, origin, screenshot, until } from "./lib.mjs";

describe("the interface in a browser", () => {
  let browser;
  let page;

  before(async () => {
    browser = await openBrowser();
    page = await browser.page();
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("opens at the printed address and takes the token out of the address bar", async () => {
    const res = await page.goto(address(), { waitUntil: "load" });
    assert.equal(res.status(), 200);
    assert.equal(await page.title(), "Quorvanta");
    const channel = await page.evaluate(() => window.quorvantaChannel);
    assert.deepEqual(channel, { origin: "", token: null, window: "main" });
    assert.ok(!page.url().includes("token="), page.url());
    const headers = res.headers();
    assert.match(headers["content-security-policy"], /script-src 'self';/);
    assert.doesNotMatch(headers["content-security-policy"], /unsafe-eval/);
    assert.equal(headers["cache-control"], "no-store");
  });

  it("calls commands with the page's cookie", async () => {
    const answer = await page.evaluate(async () => {
      const r = await fetch("/ipc/get_platform_info", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: "{}",
      });
      return { status: r.status, body: await r.json() };
    });
    assert.equal(answer.status, 200);
    assert.equal(answer.body.os, "linux");
  });

  it("receives events over the cookie-authenticated WebSocket", async () => {
    await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`ws://${location.host}/events?window=main`);
          window.qvEvents = [];
          ws.onmessage = (m) => window.qvEvents.push(JSON.parse(m.data));
          ws.onopen = () => resolve();
          ws.onerror = () => reject(new Error("the event stream did not open"));
        }),
    );
    // A click on a native menu item reaches the page as a "menu-action" event.
    await menuAction(null, "new_query");
    const events = await until(
      () =>
        page.evaluate(() =>
          window.qvEvents.some((e) => e.event === "menu-action") ? window.qvEvents : null,
        ),
      "the menu-action event",
    );
    assert.ok(events.some((e) => e.event === "menu-action" && e.payload === "new_query"));
  });

  it("keeps the policy: no inline script", async () => {
    const inline = await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.qvInline = true;";
      document.body.appendChild(s);
      return window.qvInline === true;
    });
    assert.equal(inline, false);
    assert.equal(browser.refusals().length, 1, browser.refusals().join("\n"));
    browser.log.length = 0;
  });

  it("serves the built files with their types and caching, and nothing else", async () => {
    const files = await page.evaluate(async () => {
      const scripts = [...document.querySelectorAll("script[src]")].map((s) => s.src);
      const out = [];
      for (const url of [...scripts, "/nope.js", "/assets/missing.js", "/src/main.tsx"]) {
        const r = await fetch(url);
        out.push({
          path: new URL(url, location.href).pathname,
          status: r.status,
          type: r.headers.get("content-type"),
          cache: r.headers.get("cache-control"),
        });
      }
      return out;
    });
    const channel = files.find((f) => f.path === "/channel.js");
    assert.equal(channel?.status, 200);
    assert.equal(channel.type, "text/javascript; charset=utf-8");
    const bundle = files.find((f) => f.path.startsWith("/assets/") && f.status === 200);
    assert.ok(bundle, JSON.stringify(files));
    assert.equal(bundle.type, "text/javascript; charset=utf-8");
    assert.match(bundle.cache, /immutable/);
    for (const path of ["/nope.js", "/assets/missing.js", "/src/main.tsx"])
      assert.equal(files.find((f) => f.path === path).status, 404, path);
  });

  it("reloads without the token, and opens another window's page", async () => {
    let res = await page.goto(`${origin()}/`, { waitUntil: "load" });
    assert.equal(res.status(), 200);
    res = await page.goto(`${origin()}/?window=editor-1`, { waitUntil: "load" });
    assert.equal(res.status(), 200);
    assert.equal(await page.evaluate(() => window.quorvantaChannel.window), "editor-1");
    await page.goto(`${origin()}/`, { waitUntil: "load" });
    await screenshot(page, "browser-start");
    assert.deepEqual(browser.refusals(), []);
  });

  it("refuses a browser without the token", async () => {
    const stranger = await openBrowser();
    try {
      const p = await stranger.page();
      const res = await p.goto(`${origin()}/`);
      assert.equal(res.status(), 401);
    } finally {
      await stranger.close();
    }
  });

  it("answers commands for scripts with the Bearer token", async () => {
    const info = await call("get_platform_info");
    assert.equal(info.os, "linux");
  });
});
