// The monitoring screen in Chromium against a real influxd that keeps its own statistics:
// a data source's query statistics after queries run in a query tab, the server's charts and
// figures with what the server cannot give shown as not available and why, slow queries, a
// health check, and the system monitor started and stopped with its figures moving. Both
// languages photographed.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { call, env, influxConnection, openPage, saveConnections, screenshot, stepWithScreenshot, typeQuery, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-monitoring-");

const database = env("QV_INFLUX_DATABASE");
const source = `local influxd / ${database}`;

async function runInTab(page, text) {
  await typeQuery(page, text);
  await page.keyboard.press("Control+Enter");
}

// The text of the figure named `label` in the list named `list`.
async function figure(scope, list, label) {
  return scope.getByLabel(list, { exact: true }).first().evaluate((dl, name) => {
    for (const f of dl.querySelectorAll(".figure")) if (f.querySelector("dt")?.textContent === name) return f.querySelector("dd")?.textContent ?? null;
    return null;
  }, label);
}

describe("monitoring in English", () => {
  let browser;
  let page;

  before(async () => {
    await call("save_language_preference", { language: "en-US" });
    await saveConnections([influxConnection("influx-mon")], ["influx-mon"]);
    ({ browser, page } = await openPage("browser-monitoring", { timeout: 15000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("counts the queries a query tab runs in the data source's statistics", async () => {
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: "local influxd", exact: true }).click();
    await page.getByRole("button", { name: "New query" }).first().click();
    await runInTab(page, `SELECT * FROM "cpu"`);
    await page.getByRole("status").getByText("6 rows").waitFor();
    await runInTab(page, `SELECT count("usage") FROM "cpu"`);
    await page.getByRole("status").getByText(/\b1 rows?\b/).waitFor();

    // The View menu's Performance Monitor opens the screen.
    const bar = page.getByRole("menubar");
    await bar.getByRole("menuitem", { name: "查看", exact: true }).click();
    await bar.getByRole("menu", { name: "查看" }).getByRole("menuitem", { name: /性能监控/ }).click();
    await page.getByRole("tab", { name: "Monitoring" }).waitFor();
    const card = page.getByRole("region", { name: source });
    await card.waitFor();
    const stats = `Statistics of ${source}`;
    await until(async () => (await figure(card, stats, "Queries today")) === "2", "two queries counted");
    assert.match(await figure(card, stats, "Average query time"), /ms$/);
    assert.equal(await figure(card, stats, "Failed queries"), "0");
    assert.equal(await figure(card, stats, "Measurements"), "1");
    // No server counts its records: not available, with the reason, never 0.
    assert.equal(await figure(card, stats, "Records"), "not available no server counts its records without reading them all");
    await screenshot(page, "en-US-monitoring-sources");
  });

  it("shows the server's charts and figures, what the server cannot give as not available", async () => {
    await page.getByRole("navigation", { name: "Monitoring sections" }).getByRole("button", { name: "Server metrics" }).click();
    const body = page.getByRole("region", { name: "Server metrics" });
    await body.getByRole("region", { name: "Query execution time (ms)" }).waitFor();
    await until(async () => (await body.getByRole("region", { name: "Disk input and output" }).innerText()).includes("not available"), "disk figures");
    const disk = await body.getByRole("region", { name: "Disk input and output" }).innerText();
    assert.match(disk, /Bytes read\s+not available the server counts no disk traffic/, disk);
    assert.doesNotMatch(disk, /Bytes read\s+0/);
    // The overview names this machine's figures and the connection's health.
    const overview = body.getByRole("region", { name: "Connections" });
    await overview.getByRole("table").getByText("healthy").waitFor();
    assert.match(await overview.innerText(), /not available a server does not report its process's CPU/);
    await screenshot(page, "en-US-monitoring-server");
  });

  it("lists the slow queries recorded for the connection, opened from the Tools menu", async () => {
    await call("record_query_performance", { query: 'SELECT * FROM "cpu"', database, connectionId: "influx-mon", executionTime: 6200, rowsReturned: 6, success: true });
    const bar = page.getByRole("menubar");
    await bar.getByRole("menuitem", { name: "工具", exact: true }).click();
    await bar.getByRole("menu", { name: "工具" }).getByRole("menuitem", { name: /查询性能分析/ }).click();
    const body = page.getByRole("region", { name: "Slow queries" });
    await body.getByText("1 recorded").waitFor();
    const log = body.getByRole("table", { name: "Slow queries of the connection" });
    await log.getByText("6,200 ms").or(log.getByText("6200 ms")).first().waitFor();
    await body.getByLabel("Statement", { exact: true }).fill('SELECT * FROM "cpu"');
    await body.getByRole("button", { name: "Analyse", exact: true }).click();
    await body.getByText("estimate", { exact: true }).first().waitFor();
    await body.getByText("Avoid SELECT *", { exact: false }).first().waitFor();

    // The advice kept, judged, refused a broken replacement, and deleted.
    await body.getByRole("button", { name: "Keep in the optimisation history" }).click();
    const kept = body.getByRole("region", { name: "Optimisation history" }).getByRole("listitem", { name: 'SELECT * FROM "cpu"' });
    await kept.waitFor();
    await kept.getByRole("button", { name: "Helpful", exact: true }).click();
    await kept.getByText("found helpful").waitFor();
    const stored = JSON.parse(await call("load_optimization_history"));
    assert.deepEqual(stored.map((e) => [e.connection_id, e.original_query, e.user_feedback]), [["influx-mon", 'SELECT * FROM "cpu"', { helpful: true }]]);
    await body.getByRole("button", { name: "Replace from JSON" }).click();
    const replace = page.getByRole("dialog", { name: "Replace from JSON" });
    await replace.getByLabel("History as JSON").fill("not json");
    await replace.getByRole("button", { name: "Replace", exact: true }).click();
    await replace.getByRole("alert").getByText("Wrong data format").waitFor();
    await page.keyboard.press("Escape");
    await kept.getByRole("button", { name: 'Delete the advice for SELECT * FROM "cpu"' }).click();
    await kept.waitFor({ state: "detached" });
    assert.equal(await call("load_optimization_history"), "[]");
  });

  it("runs a health check and the bottleneck report in either mode", async () => {
    await page.getByRole("navigation", { name: "Monitoring sections" }).getByRole("button", { name: "Diagnostics" }).click();
    await page.getByRole("button", { name: "Run Health check" }).click();
    const health = page.getByRole("region", { name: "Health check" });
    await health.getByText("healthy").waitFor();
    assert.match(await health.innerText(), /Server CPU\s+not available/);
    const bottlenecks = page.getByRole("region", { name: "Bottlenecks" });
    await bottlenecks.getByLabel("Measured on").selectOption({ label: "this machine" });
    await page.getByRole("button", { name: "Run Bottlenecks" }).click();
    await bottlenecks.getByText(/Nothing to show|Severity/).first().waitFor();

    // Each other report answers without an error; what the servers keep no record of is named.
    const expected = {
      "Storage analysis": /Compression\s+not available no server reports its compression/,
      "Lock waits": /Average wait\s+not available the servers keep no lock waits to read/,
      "Performance report": /Error rate\s+not available whether a query failed is not recorded/,
      "This machine's report": /Queries\s+not available this machine's report reads no queries/,
      "Connection statistics": /Idle\s*\n?.*not available the client keeps no pool to count|not available the client keeps no pool to count/,
    };
    for (const [name, pattern] of Object.entries(expected)) {
      await page.getByRole("button", { name: `Run ${name}` }).click();
      const card = page.getByRole("region", { name, exact: true }).first();
      await until(async () => pattern.test(await card.innerText()), `${name} to answer`, 20000);
      assert.equal(await card.getByRole("alert").count(), 0, await card.innerText());
    }
    await screenshot(page, "en-US-monitoring-diagnostics");
  });

  it("starts the system monitor, whose figures move, and stops it", async () => {
    await page.getByRole("navigation", { name: "Monitoring sections" }).getByRole("button", { name: "System monitor" }).click();
    const state = page.getByRole("status", { name: "System monitor" });
    await state.getByText("System monitor stopped").waitFor();
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await state.getByText("System monitor running").waitFor();
    assert.equal(await call("get_system_monitoring_status"), true);
    const note = page.getByRole("note", { name: "Last reading" });
    await note.waitFor();
    const first = await note.innerText();
    await until(async () => (await note.innerText()) !== first, "a new reading");
    const later = await note.innerText();
    await until(async () => (await note.innerText()) !== later, "another reading");
    const cpu = page.getByRole("group", { name: "CPU now" });
    assert.match(await cpu.innerText(), /\d %/);
    assert.match(await page.getByRole("group", { name: "Disk traffic" }).innerText(), /not available this machine's disk operations are not counted here/);
    await screenshot(page, "en-US-monitoring-system");
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await state.getByText("System monitor stopped").waitFor();
    assert.equal(await call("get_system_monitoring_status"), false);
  });

  it("applies monitoring settings in the window", async () => {
    await page.getByRole("navigation", { name: "Monitoring sections" }).getByRole("button", { name: "Settings" }).click();
    assert.equal(await page.getByLabel("CPU alert from (%)").inputValue(), "80");
    const memory = page.getByLabel("Memory alert from (%)");
    assert.equal(await memory.inputValue(), "85");
    await memory.fill("0");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Monitoring settings applied").waitFor();
    await page.getByRole("navigation", { name: "Monitoring sections" }).getByRole("button", { name: "System monitor" }).click();
    await page.getByRole("group", { name: "Memory now" }).getByText("above the alert threshold").waitFor();
  });

  it("is shown in Chinese", async () => {
    await call("save_language_preference", { language: "zh-CN" });
    await page.reload({ waitUntil: "load" });
    await page.getByRole("navigation", { name: "功能区" }).getByRole("button", { name: "性能监控" }).click();
    // The reloaded page brings the tab back on the section it showed last.
    await page.getByRole("navigation", { name: "监控分区" }).getByRole("button", { name: "数据源" }).click();
    const card = page.getByRole("region", { name: source });
    await card.getByText("不可用", { exact: false }).first().waitFor();
    await screenshot(page, "zh-CN-monitoring-sources");
    await page.getByRole("navigation", { name: "监控分区" }).getByRole("button", { name: "服务器指标" }).click();
    await page.getByRole("region", { name: "磁盘读写" }).getByText("服务器不统计磁盘流量").first().waitFor();
    await screenshot(page, "zh-CN-monitoring-server");
    await call("save_language_preference", { language: "en-US" });
  });
});
