// A large answer read by the page as it comes, in headless Chromium against the program: for one
// statement, the time from Run to the first rows drawn in the grid against curl's whole transfer
// of the same /query straight from influxd, side by side run after run; then, once the page has
// the whole answer, the tab's JavaScript heap against influxd's answer.
//   node bench/interface_stream.mjs <printed address> <connection id> <database> <statement> <influxd base> [runs]
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { loadavg } from "node:os";

const require = createRequire(new URL("../interface/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const [address, connectionId, database, statement, influxd, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const round = (x, d = 1) => Math.round(x * 10 ** d) / 10 ** d;

const browser = await chromium.launch({
  executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
page.setDefaultTimeout(300000);
const cdp = await page.context().newCDPSession(page);
// The JavaScript heap and the typed arrays' buffers beside it (where the held columns are).
const heap = async () => {
  await cdp.send("HeapProfiler.collectGarbage");
  const h = await cdp.send("Runtime.getHeapUsage");
  heaps.push([h.usedSize, h.backingStorageSize ?? 0]);
  return h.usedSize + (h.backingStorageSize ?? 0);
};
const heaps = [];

await page.goto(address, { waitUntil: "load" });
await page.getByRole("button", { name: "New connection" }).first().waitFor();
await page.getByRole("button", { name: "New query" }).first().click();
const editor = page.getByRole("textbox", { name: "Query editor" });
await editor.waitFor();
const target = page.getByRole("combobox", { name: /^Connection/ }).first();
const databaseField = page.getByLabel("Database", { exact: true }).first();
for (let i = 0; ; i++) {
  await target.selectOption(connectionId);
  await databaseField.fill(database);
  await databaseField.press("Tab");
  await page.waitForTimeout(200);
  if ((await target.inputValue()) === connectionId && (await databaseField.inputValue()) === database) break;
  if (i === 20) throw new Error("the query tab does not keep its connection and database");
}
await editor.click();
await page.keyboard.insertText(statement);
const before = await heap();

// curl: influxd's whole answer to the same statement, read to the end.
const curl = () => {
  const url = `${influxd}/query?db=${encodeURIComponent(database)}&q=${encodeURIComponent(statement)}`;
  const out = execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", url]).toString().split(" ");
  return { ms: Number(out[0]) * 1000, bytes: Number(out[1]) };
};

// Run in the page: the first rows drawn (the page's own measure), then the end of the answer.
const runInPage = async () => {
  await page.evaluate(() => performance.clearMeasures("quorvanta:first-rows"));
  const started = Date.now();
  await page.getByRole("button", { name: "Run", exact: true }).click();
  const handle = await page.waitForFunction(() => performance.getEntriesByName("quorvanta:first-rows", "measure")[0]?.duration ?? null, null, { polling: 20 });
  const first = await handle.jsonValue();
  await page.waitForFunction(() => !document.querySelector(".rows-coming") && ![...document.querySelectorAll("button")].some((b) => b.textContent === "Stop"), null, { polling: 100 });
  return { first, whole: Date.now() - started };
};

const pageFirst = [];
const pageWhole = [];
const curlMs = [];
let answerBytes = 0;
for (let i = 0; i < runs; i++) {
  const c = curl();
  curlMs.push(c.ms);
  answerBytes = c.bytes;
  const p = await runInPage();
  pageFirst.push(p.first);
  pageWhole.push(p.whole);
  // The chart's lines are made while the page is idle once the answer is whole: given the time.
  await page.waitForTimeout(Number(process.env.QV_BENCH_SETTLE_MS ?? 5000));
  await heap();
}
const after = await heap();
const shown = await page.locator(".results-bar, .rows-cut, .rows-over").allInnerTexts();
await browser.close();

console.log(JSON.stringify({
  statement,
  runs,
  influxdAnswerBytes: answerBytes,
  firstRowsMs: { median: round(median(pageFirst)), all: pageFirst.map((x) => round(x)) },
  pageWholeAnswerMs: { median: round(median(pageWhole)), all: pageWhole },
  curlWholeTransferMs: { median: round(median(curlMs)), all: curlMs.map((x) => round(x)) },
  firstRowsToCurl: round(median(pageFirst) / median(curlMs), 3),
  wholeToCurl: round(median(pageWhole) / median(curlMs), 2),
  heapAfterEachRun: heaps.map(([js, buffers]) => ({ js, buffers })),
  heap: { beforeBytes: before, withAnswerBytes: after, ratioToAnswer: round(after / answerBytes, 2), addedRatioToAnswer: round((after - before) / answerBytes, 2) },
  notes: shown,
  loadAverageAtEnd: round(loadavg()[0], 1),
}, null, 1));
