// A large answer in the interface, in headless Chromium against the program: for one statement,
// the time from Run to the first rows drawn in the grid against execute_query alone through the
// same channel from the same page, measured side by side run after run; then the grid scrolled
// from top to bottom under Chromium's trace (the renderer's frame work from the trace events);
// then three rows a frame as a wheel scrolls; then the chart of the answer from the click on
// Chart to its lines drawn (the first click and the later ones); then the tab's
// JavaScript heap against the size of the answer.
//   node bench/interface_query.mjs <printed address> <connection id> <database> <statement> [runs]
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(new URL("../interface/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const [address, connectionId, database, statement, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 5);
const origin = new URL(address).origin;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const round = (x, d = 1) => Math.round(x * 10 ** d) / 10 ** d;

const browser = await chromium.launch({
  executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--enable-precise-memory-info"],
});
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
page.setDefaultTimeout(120000);
const cdp = await page.context().newCDPSession(page);
await cdp.send("Performance.enable");
const heap = async () => {
  await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "JSHeapUsedSize").value;
};

// "Maximum rows" as high as the answer, so that the grid holds every row.
{
  const token = new URL(address).searchParams.get("token");
  const post = async (command, args) => {
    const res = await fetch(`${origin}/ipc/${command}`, { method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` }, body: JSON.stringify(args) });
    if (res.status !== 200) throw new Error(`${command}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  const settings = await post("get_app_settings", {});
  await post("update_query_settings", { querySettings: { ...settings.query, max_results: 10_000_000 } });
}

await page.goto(address, { waitUntil: "load" });
await page.getByRole("button", { name: "New connection" }).first().waitFor();
await page.getByRole("button", { name: "New query" }).first().click();
const editor = page.getByRole("textbox", { name: "Query editor" });
await editor.waitFor();
// The tab's target, set again until it holds (the page may still be settling its tabs).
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

// execute_query alone: the same request the page sends, its whole answer text read.
const channelOnly = () =>
  page.evaluate(async ([connectionId, database, query]) => {
    const info = window.quorvantaChannel;
    const headers = { "Content-Type": "application/json" };
    if (info.token) headers.Authorization = "Bearer " + info.token;
    const started = performance.now();
    const res = await fetch(`${info.origin}/ipc/execute_query?window=${info.window}`, {
      method: "POST",
      headers,
      credentials: info.token ? "omit" : "same-origin",
      body: JSON.stringify({ request: { connectionId, database, query } }),
    });
    const text = await res.text();
    return { ms: performance.now() - started, bytes: new TextEncoder().encode(text).length, status: res.status };
  }, [connectionId, database, statement]);

// Run in the page, to the first rows of the answer in the grid (the page's own measure).
const runInPage = async () => {
  await page.evaluate(() => performance.clearMeasures("quorvanta:first-rows"));
  await page.getByRole("button", { name: "Run", exact: true }).click();
  try {
    const handle = await page.waitForFunction(() => {
      const m = performance.getEntriesByName("quorvanta:first-rows", "measure")[0];
      return m && document.querySelector('[role="grid"] [role="gridcell"]') ? m.duration : null;
    }, null, { polling: 50, timeout: 120000 });
    return await handle.jsonValue();
  } catch (e) {
    // What the page shows when the answer never reached the grid.
    const state = await Promise.race([
      page.evaluate(() => ({ status: document.querySelector('[role="status"]')?.textContent, grid: !!document.querySelector('[role="grid"]'), measures: performance.getEntriesByType("measure").length, body: document.body.innerText.slice(0, 400) })),
      new Promise((r) => setTimeout(() => r("the page does not answer"), 5000)),
    ]);
    console.error(JSON.stringify(state));
    if (process.env.QV_BENCH_TRACE) await page.screenshot({ path: process.env.QV_BENCH_TRACE + ".png" }).catch(() => {});
    throw e;
  }
};

const page_ = [];
const alone = [];
// The load average at the start of each pair, printed beside the pair's ratio.
const pairLoads = [];
const { loadavg } = await import("node:os");
let answerBytes = 0;
for (let i = 0; i < runs; i++) {
  pairLoads.push(loadavg()[0]);
  const a = await channelOnly();
  if (a.status !== 200) throw new Error(`execute_query answered ${a.status}`);
  answerBytes = a.bytes;
  alone.push(a.ms);
  page_.push(await runInPage());
}
// Each run in the page against the execute_query alone just before it: the ratio of each pair.
const pairRatios = page_.map((p, i) => p / alone[i]);
const rowsShown = await page.getByRole("status").filter({ hasText: / rows?\b/ }).first().innerText();

// The page at rest with the answer shown: the commands it sends in three seconds.
const idleCalls = [];
const countCall = (r) => r.url().includes("/ipc/") && idleCalls.push(new URL(r.url()).pathname.slice(5));
page.on("request", countCall);
await page.waitForTimeout(3000);
page.off("request", countCall);

// The tab's heap with the answer shown, against the page before the first run.
const after = await heap();

// The grid from top to bottom: its scroll position moved in even steps, one per frame, under the
// trace; then the renderer's main-thread work of every frame taken from the trace events.
const grid = page.getByRole("grid", { name: "Results" });
await browser.startTracing(page, {
  categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "disabled-by-default-devtools.timeline.frame"],
});
const inPage = await grid.evaluate(async (g) => {
  const scroller = g.firstElementChild;
  const max = scroller.scrollHeight - scroller.clientHeight;
  const steps = 600;
  const gaps = [];
  let last = performance.now();
  for (let i = 1; i <= steps; i++) {
    scroller.scrollTop = (max * i) / steps;
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    gaps.push(now - last);
    last = now;
  }
  const lastRow = Math.max(...[...g.querySelectorAll('[role="row"]')].map((r) => Number(r.getAttribute("aria-rowindex"))));
  return { max, gaps, lastRow };
});
const trace = JSON.parse((await browser.stopTracing()).toString("utf8"));

// The grid scrolled as a wheel does, three rows a frame for 300 frames, under a trace of its own.
await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline"] });
await grid.evaluate(async (g) => {
  const scroller = g.firstElementChild;
  scroller.scrollTop = 0;
  await new Promise((r) => requestAnimationFrame(r));
  for (let i = 1; i <= 300; i++) {
    scroller.scrollTop = i * 72;
    await new Promise((r) => requestAnimationFrame(r));
  }
});
const wheelTrace = JSON.parse((await browser.stopTracing()).toString("utf8"));

// The chart: from the click on Chart to its lines drawn (the page's own measure), three times;
// the first click makes the lines, the later ones draw the lines the page kept.
const chartMs = [];
for (let i = 0; i < 3; i++) {
  await page.evaluate(() => performance.clearMeasures("quorvanta:chart-drawn"));
  await page.getByRole("button", { name: "Chart", exact: true }).click();
  const handle = await page.waitForFunction(() => performance.getEntriesByName("quorvanta:chart-drawn", "measure")[0]?.duration ?? null, null, { polling: 20, timeout: 120000 });
  chartMs.push(await handle.jsonValue());
  await page.getByRole("button", { name: "Table", exact: true }).click();
  await page.getByRole("grid", { name: "Results" }).waitFor();
}
await browser.close();

const events = trace.traceEvents ?? trace;
if (process.env.QV_BENCH_TRACE) writeFileSync(process.env.QV_BENCH_TRACE, JSON.stringify(events));
// A frame's work: a task of the renderer's main thread that ran an animation frame callback,
// a style, layout or paint step; and the mean time per frame of each step.
const framey = new Set(["FireAnimationFrame", "UpdateLayoutTree", "Layout", "PrePaint", "Paint", "UpdateLayer", "Layerize"]);
const stepNames = new Set([...framey, "Commit"]);
const frameWork = (events) => {
  const mainThreads = new Set(
    events.filter((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  const onMain = events.filter((e) => mainThreads.has(`${e.pid}:${e.tid}`) && e.ph === "X");
  const tasks = onMain.filter((e) => e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask");
  const inside = onMain.filter((e) => framey.has(e.name)).sort((a, b) => a.ts - b.ts);
  const stepEvents = onMain.filter((e) => stepNames.has(e.name));
  // Tasks and steps both in time order: one pass finds the tasks that hold a step.
  tasks.sort((a, b) => a.ts - b.ts);
  const frameTasks = [];
  let j = 0;
  for (const t of tasks) {
    while (j < inside.length && inside[j].ts < t.ts) j++;
    if (j < inside.length && inside[j].ts <= t.ts + t.dur) frameTasks.push(t);
  }
  const ms = frameTasks.map((t) => t.dur / 1000);
  const steps = {};
  for (const e of stepEvents) steps[e.name] = (steps[e.name] ?? 0) + e.dur / 1000;
  for (const k of Object.keys(steps)) steps[k] = round(steps[k] / Math.max(1, frameTasks.length), 2);
  const layouts = onMain.filter((e) => e.name === "Layout").map((e) => e.args?.beginData?.dirtyObjects ?? 0);
  return {
    frames: ms.length,
    frameWorkMs: { p50: round(percentile(ms, 50)), p95: round(percentile(ms, 95)), max: round(Math.max(...ms)) },
    meanMsPerFrame: steps,
    objectsLaidOut: layouts.length ? { mean: round(layouts.reduce((a, b) => a + b, 0) / layouts.length), max: Math.max(...layouts) } : null,
  };
};
const draws = events.filter((e) => e.name === "DrawFrame").map((e) => e.ts).sort((a, b) => a - b);
const drawGaps = draws.slice(1).map((t, i) => (t - draws[i]) / 1000);
const [load1] = loadavg();

console.log(JSON.stringify({
  statement,
  rowsShown,
  answerBytes,
  runs,
  firstRowsMs: { median: round(median(page_)), all: page_.map((x) => round(x)) },
  executeQueryAloneMs: { median: round(median(alone)), all: alone.map((x) => round(x)) },
  // The median of the pairs' ratios, as the other benchmarks give it; each pair with its load.
  ratio: round(median(pairRatios), 2),
  pairs: pairRatios.map((r, i) => ({ ratio: round(r, 2), load: round(pairLoads[i], 1) })),
  ratioOfMedians: round(median(page_) / median(alone), 2),
  commandsAtRestIn3s: idleCalls,
  chartClickToDrawnMs: { first: round(chartMs[0]), again: chartMs.slice(1).map((x) => round(x)) },
  loadAverageAtEnd: round(load1, 1),
  scroll: {
    scrollPx: inPage.max,
    lastRowDrawn: inPage.lastRow,
    ...frameWork(events),
    drawFrameGapMs: drawGaps.length ? { p50: round(percentile(drawGaps, 50)), p95: round(percentile(drawGaps, 95)) } : null,
    rafGapMs: { p50: round(percentile(inPage.gaps, 50)), p95: round(percentile(inPage.gaps, 95)) },
  },
  wheelScroll: frameWork(wheelTrace.traceEvents ?? wheelTrace),
  heap: {
    beforeBytes: before,
    withAnswerBytes: after,
    ratioToAnswer: round(after / answerBytes, 2),
    addedRatioToAnswer: round((after - before) / answerBytes, 2),
  },
}, null, 1));
