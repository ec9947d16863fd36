// What the end-to-end scripts share: the program's addresses from the environment the test
// fixture sets, Debian's Chromium driven by playwright-core (nothing downloaded), calls through
// the command channel and the native menu, screenshots kept as artefacts, steps that photograph
// the page when they fail, the connections to the fixture's peers and Debian's influx client.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { it as test } from "node:test";
import { chromium } from "playwright-core";

export function env(name, fallback) {
  const value = process.env[name];
  if (value === undefined || value === "") {
    if (fallback !== undefined) return fallback;
    throw new Error(`${name} is not set: the test fixture sets it`);
  }
  return value;
}

// "http://127.0.0.1:<port>/?token=<token>", as the program printed it.
export const address = () => env("QV_ADDRESS");
export const origin = () => new URL(address()).origin;
export const token = () => new URL(address()).searchParams.get("token");

// A command through the channel, as a script calls it: the Bearer token, no cookie.
export async function call(command, args = {}) {
  const res = await fetch(`${origin()}/ipc/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token()}` },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${command}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// Chromium with a new empty profile; everything the page logs is kept for the failure report.
// `name`: the page's log is kept as <artefacts>/<name>.log when the browser closes; `env`:
// variables added to the browser's environment.
export async function openBrowser(name, { env: extra } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "qv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: env("QV_CHROMIUM", "/usr/bin/chromium"),
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1400, height: 900 },
    ...(extra ? { env: { ...process.env, ...extra } } : {}),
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
  const log = [];
  const watch = (page) => {
    page.on("console", (m) => log.push(`console.${m.type()}: ${m.text()}`));
    page.on("pageerror", (e) => log.push(`pageerror: ${e.message}`));
    page.on("requestfailed", (r) => log.push(`requestfailed: ${r.url()} ${r.failure()?.errorText}`));
    page.on("response", async (r) => {
      if (r.status() < 400) return;
      const body = await r.text().catch(() => "");
      log.push(`response ${r.status()}: ${r.request().method()} ${r.url().replace(/token=[^&]*/, "token=…")} ${body.slice(0, 300)}`);
    });
  };
  context.on("page", watch);
  for (const page of context.pages()) watch(page);
  return {
    context,
    log,
    // What the page said that the policy refused.
    refusals: () => log.filter((line) => /Content Security Policy|Refused to/i.test(line)),
    async page() {
      return context.pages()[0] ?? (await context.newPage());
    },
    async close() {
      if (name) {
        mkdirSync(env("QV_ARTIFACTS"), { recursive: true });
        writeFileSync(join(env("QV_ARTIFACTS"), `${name}.log`), log.join("\n") + "\n");
      }
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Keeps a picture of the page under <build>/interface-artifacts/, for people to look at.
export async function screenshot(page, name) {
  const dir = env("QV_ARTIFACTS");
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: false });
}

// Settles once the page's event stream is open: menu actions and the core's events reach the
// page only through it, and a page just loaded opens it a moment after drawing.
export async function eventsOpen(page) {
  await page.waitForFunction(() => document.documentElement.dataset.events === "open", null, { timeout: 30000 });
}

// Polls until fn() answers something truthy.
export async function until(fn, what, limit = 15000) {
  const end = Date.now() + limit;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : last}`);
}

// Types `value` into a field that the page fills by itself once an answer arrives (a dialog's
// default folder or file): typed sooner, that answer could land in the middle of the typing.
export async function fillOverDefault(field, value, what = "the field's default") {
  await until(async () => (await field.inputValue()) !== "", what);
  await field.fill(value);
}

// A script's steps: each has `timeout` ms at most (or the `timeout` of its own options, for a
// step that walks through many items), so that one that hangs cannot hold up the rest, and a
// failed step leaves a picture of the page given to `watch`, named "<prefix><step name>". With
// `escape`, it also presses Escape three times, so that the next step starts without the dialogs
// the failed one left open.
export function stepWithScreenshot(prefix, { timeout = 60000, escape = false } = {}) {
  let current;
  const step = (name, fn, own = {}) =>
    test(name, { timeout: own.timeout ?? timeout }, async () => {
      try {
        await fn();
      } catch (e) {
        if (current) {
          await screenshot(current, `${prefix}${name.replace(/[^a-zA-Z0-9]+/g, "-")}`).catch(() => {});
          if (escape) for (let i = 0; i < 3; i++) await current.keyboard.press("Escape").catch(() => {});
        }
        throw e;
      }
    });
  step.watch = (page) => {
    current = page;
  };
  return step;
}

// A new browser (its log kept as <name>.log) with its page loaded at the program's address.
// `timeout`: the page's default time limit; `step`: the steps that photograph this page;
// `prepare(page)` runs before the page loads; `env` goes to openBrowser.
export async function openPage(name, { timeout, step, prepare, env: extra } = {}) {
  const browser = await openBrowser(name, { env: extra });
  const page = await browser.page();
  if (timeout) page.setDefaultTimeout(timeout);
  step?.watch(page);
  if (prepare) await prepare(page);
  await page.goto(address(), { waitUntil: "load" });
  return { browser, page };
}

// The language of the page and of the native menu.
export async function setLanguage(language) {
  await call("save_language_preference", { language });
  await call("update_menu_language", { language });
}

// A click on the native menu's item, as the core's menu sends it; with `page`, once that page's
// event stream is open.
export async function menuAction(page, id) {
  if (page) await eventsOpen(page);
  const res = await fetch(`${origin()}/menu/${id}`, { method: "POST", headers: { Authorization: `Bearer ${token()}` } });
  assert.equal(res.status, 200, await res.text());
}

// The configurations of the peers the fixture started, as create_connection takes them.
const onLoopback = { host: "127.0.0.1", ssl: false, timeout: 10 };
export const influxConnection = (id) => ({
  ...onLoopback,
  id,
  name: "local influxd",
  dbType: "influxdb",
  version: "1.x",
  port: Number(env("QV_INFLUX_PORT")),
  username: env("QV_INFLUX_USER"),
  password: env("QV_INFLUX_PASSWORD"),
  database: env("QV_INFLUX_DATABASE"),
});
export const v2Connection = (id) => ({
  ...onLoopback,
  id,
  name: "fake 2.x",
  dbType: "influxdb",
  version: "2.x",
  port: Number(env("QV_V2_PORT")),
  v2Config: { apiToken: env("QV_V2_TOKEN"), organization: env("QV_V2_ORG"), v1CompatibilityApi: false },
});
export const iotdbConnection = (id) => ({ ...onLoopback, id, name: "fake iotdb", dbType: "iotdb", port: Number(env("QV_IOTDB_PORT")), username: "root", password: "root" });
export const storeConnection = (id) => ({
  ...onLoopback,
  id,
  name: "local store",
  dbType: "object-storage",
  port: Number(env("QV_S3_PORT")),
  driverConfig: {
    s3: {
      endpoint: `http://127.0.0.1:${env("QV_S3_PORT")}`,
      region: "us-east-1",
      accessKey: env("QV_S3_KEY"),
      secretKey: env("QV_S3_KEY"),
      useSSL: false,
      pathStyle: true,
    },
  },
});

// Saves the connections, then connects those named in `connect`.
export async function saveConnections(configs, connect = []) {
  for (const config of configs) await call("create_connection", { config });
  for (const id of connect) await call("connect_to_database", { connectionId: id });
}

// A statement through Debian's influx client against the fixture's influxd, answered as its
// JSON output; `seriesValues` takes the rows of its first series.
export function influxCli(statement, database = env("QV_INFLUX_DATABASE")) {
  const out = execFileSync(
    "/usr/bin/influx",
    ["-host", "127.0.0.1", "-port", env("QV_INFLUX_PORT"), "-username", env("QV_INFLUX_USER"), "-password", env("QV_INFLUX_PASSWORD"), "-database", database, "-format", "json", "-execute", statement],
    { encoding: "utf8" },
  );
  return JSON.parse(out);
}
export const seriesValues = (answer) => answer.results?.[0]?.series?.[0]?.values ?? [];

// The area's tab from the area bar beside the sidebar, in either language.
export async function openArea(page, name) {
  await page.getByRole("navigation", { name: /^(Areas|功能区)$/ }).getByRole("button", { name, exact: true }).click();
  const region = page.getByRole("region", { name, exact: true });
  await region.waitFor();
  return region;
}

// The first query editor's text replaced by `text`.
export async function typeQuery(page, text) {
  const editor = page.getByRole("textbox", { name: "Query editor" }).first();
  await editor.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}
