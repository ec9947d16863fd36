// The interface in the program: its compressed size (the built files Brotli-compressed at the
// quality the build embeds them with), and the time from page load to the connections list
// drawn in headless Chromium, against loading a bare file of the same channel in the same run.
//   node bench/interface_load.mjs <interface-dist folder> <printed address> [loads]
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const require = createRequire(new URL("../interface/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const [dist, address, loadsText] = process.argv.slice(2);
const loads = Number(loadsText ?? 7);

function files(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}
let plain = 0;
let packed = 0;
for (const f of files(dist)) {
  const bytes = readFileSync(f);
  plain += bytes.length;
  packed += brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
  }).length;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
// When the connections list (its "New connection" button, or the tree) is first in the page.
await page.addInitScript(() => {
  const seen = () =>
    document.querySelector('[role="tree"]') ||
    [...document.querySelectorAll("button")].some((b) => /New connection|新建连接/.test(b.textContent));
  const watch = new MutationObserver(() => {
    if (window.qvDrawn === undefined && seen()) {
      window.qvDrawn = performance.now();
      watch.disconnect();
    }
  });
  watch.observe(document, { childList: true, subtree: true });
});
await page.goto(address, { waitUntil: "load" });
const origin = new URL(address).origin;
const drawn = [];
const bare = [];
const pairLoads = [];
const { loadavg } = await import("node:os");
for (let i = 0; i < loads; i++) {
  pairLoads.push(loadavg()[0]);
  await page.goto(`${origin}/`, { waitUntil: "load" });
  drawn.push(await page.waitForFunction(() => window.qvDrawn).then((h) => h.jsonValue()));
  await page.goto(`${origin}/channel.js`, { waitUntil: "load" });
  bare.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
}
await browser.close();
console.log(JSON.stringify({
  files: files(dist).length,
  plainBytes: plain,
  compressedBytes: packed,
  loads,
  connectionsDrawnMs: { median: median(drawn), all: drawn.map((x) => Math.round(x)) },
  bareFileLoadMs: { median: median(bare), all: bare.map((x) => Math.round(x * 10) / 10) },
  // Each load against the bare file's load just after it: the median of the pairs' ratios,
  // each pair with the load average at its start.
  ratio: Math.round(median(drawn.map((d, i) => d / bare[i])) * 100) / 100,
  pairs: drawn.map((d, i) => ({ ratio: Math.round((d / bare[i]) * 100) / 100, load: Math.round(pairLoads[i] * 10) / 10 })),
}, null, 1));
