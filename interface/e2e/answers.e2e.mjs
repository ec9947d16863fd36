// Answers read as they come, against the real core and a real influxd whose data this script
// writes itself: "Maximum rows" limits what the grid draws while sorting and copying take every
// row; the page receives about the bytes influxd answers; Stop ends the server's own request;
// an answer larger than the page's budget shows its first rows, says how many there were and
// offers its export, with the page's heap within the budget and the core still answering.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, influxConnection, openPage, saveConnections, setLanguage, stepWithScreenshot, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-answers-", { timeout: 150000, escape: true });

// Rows of 64 KiB strings (influxd's longest): LARGE_ROWS of them make ~700 MB of answer.
const LARGE_ROWS = Number(env("QV_LARGE_ROWS", "11000"));
const FIELD = 65000;
// The page's budget of held rows (stores/answer.ts) and room for the page itself.
const BUDGET = 512 * 1024 * 1024;
// Writing the large answer into influxd and reading it back through the core took 72 s on two
// cores, 111 s on two cores beside a build, and more than 150 s on one core beside two other
// suites. The step's limit is a bound on a hang, not on the machine's speed.
const LARGE_STEP = { timeout: 420000 };
const PAGE_ROOM = 256 * 1024 * 1024;

const influx = () => `http://127.0.0.1:${env("QV_INFLUX_PORT")}`;
const auth = () => `u=${encodeURIComponent(env("QV_INFLUX_USER"))}&p=${encodeURIComponent(env("QV_INFLUX_PASSWORD"))}`;
const db = () => env("QV_INFLUX_DATABASE");

async function influxQuery(q, extra = "") {
  const res = await fetch(`${influx()}/query?${auth()}&db=${encodeURIComponent(db())}&q=${encodeURIComponent(q)}${extra}`);
  const body = Buffer.from(await res.arrayBuffer());
  assert.equal(res.status, 200, body.toString().slice(0, 300));
  return body;
}

/** Writes the lines made by `line(i)` for i < n, in POSTs of about 20 MB. */
async function write(n, line) {
  let batch = [];
  let size = 0;
  const send = async () => {
    const res = await fetch(`${influx()}/write?${auth()}&db=${encodeURIComponent(db())}&precision=s`, { method: "POST", body: batch.join("\n") });
    assert.equal(res.status, 204, await res.text());
    batch = [];
    size = 0;
  };
  for (let i = 0; i < n; i++) {
    const l = line(i);
    batch.push(l);
    size += l.length;
    if (size > 20e6) await send();
  }
  if (batch.length) await send();
}

const T0 = 1700000000;

// The figures the steps measured, kept as <artefacts>/answers-figures.json.
const figures = {};
function keep(name, value) {
  figures[name] = value;
  console.log(name, JSON.stringify(value));
  mkdirSync(env("QV_ARTIFACTS"), { recursive: true });
  writeFileSync(join(env("QV_ARTIFACTS"), "answers-figures.json"), JSON.stringify(figures, null, 1) + "\n");
}

async function setMaxRows(n) {
  const s = await call("get_app_settings");
  await call("update_query_settings", { querySettings: { ...s.query, max_results: n } });
}

// The page keeps what it copies, and counts the bytes of each execute_query answer as its
// reader takes them from the body.
async function prepare(page) {
  await page.addInitScript(() => {
    window.__copied = [];
    if (navigator.clipboard) navigator.clipboard.writeText = async (text) => void window.__copied.push(text);
    window.__answers = [];
    const fetchOf = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const res = await fetchOf(input, init);
      if (!String(input).includes("/ipc/execute_query") || !res.body) return res;
      const entry = { bytes: 0, done: false };
      window.__answers.push(entry);
      const counted = res.body.pipeThrough(
        new TransformStream({
          transform(chunk, ctl) {
            entry.bytes += chunk.byteLength;
            ctl.enqueue(chunk);
          },
          flush() {
            entry.done = true;
          },
        }),
      );
      return new Response(counted, { status: res.status, statusText: res.statusText, headers: res.headers });
    };
  });
}
const answers = (page) => page.evaluate(() => window.__answers);
const lastCopy = (page) => page.evaluate(() => window.__copied[window.__copied.length - 1] ?? null);
const copies = (page) => page.evaluate(() => window.__copied.length);

const shown = (page) => page.locator('[role="tabpanel"]:not([hidden])');

async function firstRow(page) {
  return shown(page)
    .getByRole("grid", { name: "Results" })
    .evaluate((g) => [...(g.querySelector('[role="rowgroup"]:last-child [role="row"]')?.querySelectorAll('[role="gridcell"]') ?? [])].map((c) => c.textContent));
}

async function typeQuery(page, text) {
  const editor = shown(page).getByRole("textbox", { name: "Query editor" });
  await editor.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}

async function startRun(page, query) {
  await typeQuery(page, query);
  await shown(page).getByRole("button", { name: "Run", exact: true }).click();
}

const idle = (page) => until(async () => (await shown(page).getByRole("button", { name: "Stop", exact: true }).count()) === 0, "the end of the run", 140000);

describe("answers read as they come", () => {
  let browser;
  let page;
  let cdp;
  before(async () => {
    await setLanguage("en-US");
    await setMaxRows(10000);
    // influxd builds a whole chunk of rows before it sends it: the ~650 MB one of the large
    // answer takes longer than the usual ten seconds.
    await saveConnections([{ ...influxConnection("influx-1"), timeout: 120, queryTimeout: 300 }], ["influx-1"]);
    await write(120000, (i) => `seq n=${i}i ${T0 + i}`);
    await write(300000, (i) => `three,host=h${i % 7} v=${(i * 0.37).toFixed(3)},n=${i}i ${T0 + i}`);
    ({ browser, page } = await openPage("browser-answers", { timeout: 30000, step: it, prepare }));
    cdp = await page.context().newCDPSession(page);
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: "local influxd", exact: true, level: 1 }).click();
    await page.getByRole("button", { name: "New query" }).first().click();
    const dbField = shown(page).getByLabel("Database", { exact: true });
    for (let i = 0; ; i++) {
      await shown(page).getByRole("combobox", { name: /^Connection/ }).selectOption({ label: "local influxd" });
      await dbField.fill(db());
      await dbField.press("Tab");
      await page.waitForTimeout(200);
      if ((await dbField.inputValue()) === db()) break;
      if (i === 20) throw new Error("the query tab does not keep its database");
    }
  });
  after(async () => {
    if (browser) await browser.close();
    await setMaxRows(100000).catch(() => undefined);
  });

  it("sorts and copies every row though the grid draws the first Maximum rows", async () => {
    await startRun(page, "SELECT n FROM seq");
    await shown(page).getByRole("note").getByText("The grid draws the first 10,000 of 120,000 rows", { exact: false }).waitFor();
    assert.deepEqual((await firstRow(page))[1], "0");
    const sort = shown(page).getByRole("button", { name: "Sort by n", exact: true });
    await sort.click();
    await sort.click();
    await until(async () => (await firstRow(page))[1] === "119999", "119999 first once sorted descending");
    const before = await copies(page);
    await shown(page).getByRole("button", { name: "Copy all", exact: true }).click();
    await until(async () => (await copies(page)) > before, "the copy");
    const lines = (await lastCopy(page)).split("\n");
    assert.equal(lines.length, 120001);
    assert.deepEqual([lines[0], lines[1].split("\t")[1], lines[120000].split("\t")[1]], ["time\tn", "119999", "0"]);
    await shown(page).getByRole("button", { name: "Copy as CSV", exact: true }).click();
    await until(async () => (await lastCopy(page))?.startsWith("time,n\r\n"), "the CSV");
    assert.equal((await lastCopy(page)).split("\r\n").length, 120002);
  });

  it("receives about the bytes influxd answers for the same statement", async () => {
    const query = "SELECT * FROM three";
    const server = (await influxQuery(query)).length;
    const before = (await answers(page)).length;
    await startRun(page, query);
    await idle(page);
    const bytes = await until(async () => {
      const list = await answers(page);
      return list.length === before + 1 && list[before].done && list[before].bytes;
    }, "the answer's bytes");
    const ratio = bytes / server;
    keep("bytes", { page: bytes, influxd: server, ratio: Math.round(ratio * 1000) / 1000 });
    assert.ok(ratio <= 1.15, `${bytes} bytes received for influxd's ${server}`);
    await shown(page).getByRole("note").getByText("The grid draws the first 10,000 of 300,000 rows", { exact: false }).waitFor();
  });

  it("a stop while rows come ends influxd's own request", async () => {
    // Ten statements of 300,000 rows: long enough to be stopped while it comes.
    const statement = "SELECT * FROM three";
    await startRun(page, Array(10).fill(statement).join("; "));
    const listed = async () => (await influxQuery("SHOW QUERIES")).toString().includes("FROM three");
    await shown(page).locator(".rows-coming").waitFor({ timeout: 60000 });
    assert.ok(await listed(), "influxd runs the statement while its rows come");
    const stopped = Date.now();
    await shown(page).getByRole("button", { name: "Stop", exact: true }).click();
    await shown(page).locator("[data-stopped]").waitFor();
    await until(async () => !(await listed()), "influxd's request to end", 5000);
    keep("stop", { influxdRequestEndedMs: Date.now() - stopped });
  });

  it("an answer past the page's budget shows its first rows, their count and the export", async () => {
    const started = Date.now();
    const pad = "x".repeat(FIELD - 6);
    await write(LARGE_ROWS, (i) => `large,k=a s="${String(i).padStart(6, "0")}${pad}" ${T0 + i}`);
    const written = Date.now();

    const first = JSON.parse((await influxQuery("SELECT * FROM large LIMIT 1")).toString()).results[0].series[0].values[0];
    await startRun(page, "SELECT * FROM large");
    await shown(page).locator(".rows-over").waitFor({ timeout: LARGE_STEP.timeout - 20000 });
    const overAt = Date.now() - written;
    await idle(page);
    const wholeAt = Date.now() - written;
    const over = shown(page).locator(".rows-over");
    assert.equal(await over.getAttribute("data-total"), String(LARGE_ROWS));
    const held = Number(await over.getAttribute("data-held"));
    assert.ok(held > 0 && held < LARGE_ROWS, `held ${held}`);
    await over.getByText(`Rows in the answer: ${LARGE_ROWS.toLocaleString("en-US")}`, { exact: false }).waitFor();
    assert.deepEqual(await firstRow(page), first.map(String));
    assert.equal(await shown(page).locator(".query-error, .answer-broken").count(), 0);
    await cdp.send("HeapProfiler.collectGarbage");
    const usage = await cdp.send("Runtime.getHeapUsage");
    // The held columns' typed arrays live outside the JavaScript heap proper.
    const heap = { usedSize: usage.usedSize + (usage.backingStorageSize ?? 0) };
    keep("large", { rows: LARGE_ROWS, held, heapMiB: Math.round(heap.usedSize / 2 ** 20), writtenMs: written - started, overBudgetMs: overAt, wholeAnswerMs: wholeAt });
    assert.ok(heap.usedSize < BUDGET + PAGE_ROOM, `heap ${heap.usedSize}`);
    // The export offered is the statement's.
    await over.getByRole("button", { name: "Export the whole answer…" }).click();
    await page.getByRole("dialog").waitFor();
    await page.keyboard.press("Escape");
    // The core still answers.
    const small = await call("execute_query", { request: { connectionId: "influx-1", database: db(), query: "SELECT n FROM seq LIMIT 2" } });
    assert.equal(small.results[0].series[0].values.length, 2);
  }, LARGE_STEP);
});
