// What the end-to-end scripts share: the program's addresses from the environment the test
// fixture sets, Debian's Chromium driven by playwright-core (nothing downloaded), calls through
// the command channel, and screenshots kept as artefacts.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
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
// `name`: the page's log is kept as <artefacts>/<name>.log when the browser closes.
export async function openBrowser(name) {
  const profile = mkdtempSync(join(tmpdir(), "qv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: env("QV_CHROMIUM", "/usr/bin/chromium"),
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1400, height: 900 },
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

// Polls until fn() answers something truthy.
// Settles once the page's event stream is open: menu actions and the core's events reach the
// page only through it, and a page just loaded opens it a moment after drawing.
export async function eventsOpen(page) {
  await page.waitForFunction(() => document.documentElement.dataset.events === "open", null, { timeout: 30000 });
}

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
