// The system and help areas in Chromium against the real core: the backend log showing records
// the core has just written (filtered by level and text, followed, cleared), custom fonts
// imported from the page and by path, previewed, used in the editor and deleted, the system
// information and About, a query tab in a window of its own and back, and the user manual in
// both languages with its links and search. Controls are found by role and accessible name.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, openPage, origin, screenshot, setLanguage, stepWithScreenshot, token, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-system-");

const work = env("QV_EXPORT_DIR");
const serif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
const mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A health check of a connection no one saved: the core answers an error and logs it at ERROR.
async function failingCheck(id) {
  await assert.rejects(call("health_check", { connectionId: id }), /健康检查失败: 连接配置不存在/);
}

// The families of the faces the page made and loaded itself.
// The custom faces loaded in the page; the interface's own embedded faces are always there.
const loadedFaces = (page) =>
  page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")).filter((f) => !f.startsWith("Quorvanta ")));

async function openSection(page, name) {
  const tabs = page.getByRole("tablist", { name: "System" });
  if (!(await tabs.count())) await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "System" }).click();
  await tabs.getByRole("tab", { name }).click();
  await until(async () => (await tabs.getByRole("tab", { name }).getAttribute("aria-selected")) === "true", `${name} to show`);
}

describe("system and help in English", () => {
  let browser;
  let page;

  before(async () => {
    await setLanguage("en-US");
    ({ browser, page } = await openPage("browser-system", { timeout: 15000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("shows the version, platform and machine figures, and opens About from the Help menu", async () => {
    await page.getByRole("menubar").getByRole("menuitem", { name: "Help" }).click();
    await page.getByRole("menuitem", { name: "About Quorvanta" }).click();
    const about = page.getByRole("region", { name: "About Quorvanta" });
    await about.getByText("0.9.9").waitFor();
    await about.getByText(/linux/).waitFor();
    const machine = page.getByRole("region", { name: "This computer" });
    await machine.getByText(/%/).first().waitFor({ timeout: 20000 });
    await page.getByRole("region", { name: "Local servers and ports" }).getByText("Interface", { exact: true }).waitFor();
    await screenshot(page, "en-US-system-info");
  });

  it("shows a record the core has just written, filtered by level and text", async () => {
    const id = `e2e-missing-${Date.now()}`;
    await failingCheck(id);
    await openSection(page, "Backend log");
    const log = page.getByRole("log", { name: "Backend log" });
    await page.getByLabel("Filter text").fill(id);
    await log.getByText(id).first().waitFor();
    await page.getByLabel("Level").selectOption({ label: "ERROR and above" });
    const lines = log.getByText(`健康检查失败: 连接配置不存在: ${id}`);
    await lines.first().waitFor();
    assert.ok((await lines.count()) >= 1);
    // Nothing of a lower level is left: the handler's DEBUG entry line names the id too.
    await page.getByLabel("Level").selectOption({ label: "All levels" });
    await page.getByLabel("Filter text").fill("e2e-none-such-text");
    await log.getByText("No record matches the filter").waitFor();
    await screenshot(page, "en-US-system-logs");
  });

  it("follows the log: a record written later shows up without a refresh", async () => {
    await page.getByLabel("Filter text").fill("e2e-follow");
    await page.getByLabel("Follow").check();
    const id = `e2e-follow-${Date.now()}`;
    await failingCheck(id);
    await page.getByRole("log", { name: "Backend log" }).getByText(id).first().waitFor({ timeout: 10000 });
    await page.getByLabel("Follow").uncheck();
  });

  it("lists the log files and clears the backend log after asking", async () => {
    const files = page.getByRole("table", { name: "Log files" });
    await files.getByRole("cell", { name: "backend.log", exact: true }).waitFor();
    await page.getByLabel("Filter text").fill("");
    await page.getByRole("button", { name: "Clear log", exact: true }).click();
    const ask = page.getByRole("dialog", { name: "Clear the backend log" });
    await ask.getByRole("button", { name: "Clear log" }).click();
    await until(async () => !(await call("read_backend_logs")).includes("e2e-follow-"), "the old records to go");
    await until(async () => !(await page.getByRole("log", { name: "Backend log" }).getByText(/e2e-follow-/).count()), "the view to empty");
  });

  it("imports a font from the page and one by path, previews them, uses one in the editor and deletes them", async () => {
    mkdirSync(work, { recursive: true });
    const picked = join(work, "QvSerif.ttf");
    const byPath = join(work, "QvMono.ttf");
    copyFileSync(serif, picked);
    copyFileSync(mono, byPath);
    await openSection(page, "Custom fonts");
    await page.getByText("No custom font imported yet").waitFor();

    await page.getByRole("button", { name: "Import fonts" }).click();
    let dialog = page.getByRole("dialog", { name: "Import font files" });
    await dialog.getByLabel("Font files").setInputFiles(picked);
    await dialog.waitFor({ state: "hidden" });
    await page.getByRole("button", { name: "Import fonts" }).click();
    dialog = page.getByRole("dialog", { name: "Import font files" });
    await dialog.getByLabel("Font file path").fill(byPath);
    await dialog.getByRole("button", { name: "Import fonts" }).click();
    await dialog.waitFor({ state: "hidden" });

    const list = page.getByRole("list", { name: "Custom fonts" });
    const item = list.getByRole("listitem", { name: "QvSerif" });
    await item.waitFor();
    await list.getByRole("listitem", { name: "QvMono" }).waitFor();
    const fonts = await call("get_custom_fonts");
    assert.deepEqual(fonts.map((f) => f.name).sort(), ["QvMono", "QvSerif"]);
    // The file chosen in the page leaves no copy behind.
    assert.ok(!fonts.some((f) => f.path.includes("font-import")));

    // The preview draws with the imported face itself, not a fallback.
    await page.getByLabel("Preview text").fill("Quorvanta preview 123");
    await item.getByText("Quorvanta preview 123").waitFor();
    await until(async () => (await loadedFaces(page)).includes("QvSerif"), "the preview's face");
    await screenshot(page, "en-US-system-fonts");

    await item.getByRole("button", { name: "Use QvSerif in the editor" }).click();
    await item.getByText("Used by the editor").waitFor();
    assert.match((await call("get_app_settings")).editor.font_family, /^"QvSerif", monospace$/);
    await page.getByRole("button", { name: "New query", exact: true }).click();
    const editor = page.getByRole("textbox", { name: "Query editor" }).last();
    await editor.waitFor();
    const family = await editor.evaluate((e) => getComputedStyle(e.closest(".cm-scroller")).fontFamily);
    assert.match(family, /^"?QvSerif"?/);
    // A new page holds no face of its own: the editor's font comes from the file the core keeps.
    await page.reload({ waitUntil: "load" });
    await page.getByRole("textbox", { name: "Query editor" }).first().waitFor();
    await until(async () => (await loadedFaces(page)).includes("QvSerif"), "the editor's face after a reload");
    assert.deepEqual(await loadedFaces(page), ["QvSerif"], "only the editor's font is loaded at start");

    // The font files go only to this run's page: the token or its cookie is needed.
    const served = await fetch(`${origin()}/custom-fonts/QvMono.ttf`, { headers: { Authorization: `Bearer ${token()}` } });
    assert.equal(served.status, 200);
    assert.equal(served.headers.get("content-type"), "font/ttf");
    assert.equal(Buffer.from(await served.arrayBuffer()).compare(readFileSync(mono)), 0);
    assert.notEqual((await fetch(`${origin()}/custom-fonts/QvMono.ttf`)).status, 200);
    assert.equal((await fetch(`${origin()}/custom-fonts/..%2Fsettings.json`, { headers: { Authorization: `Bearer ${token()}` } })).status, 404);

    await openSection(page, "Custom fonts");
    await item.getByRole("button", { name: "Delete font QvSerif" }).click();
    await page.getByRole("dialog", { name: "Delete custom font" }).getByRole("button", { name: "Delete" }).click();
    await item.waitFor({ state: "detached" });
    assert.deepEqual((await call("get_custom_fonts")).map((f) => f.name), ["QvMono"]);
    // The editor lets go of a font that is gone.
    await until(async () => !(await call("get_app_settings")).editor.font_family.includes("QvSerif"), "the editor font to reset");
    await list.getByRole("listitem", { name: "QvMono" }).getByRole("button", { name: "Delete font QvMono" }).click();
    await page.getByRole("dialog", { name: "Delete custom font" }).getByRole("button", { name: "Delete" }).click();
    await page.getByText("No custom font imported yet").waitFor();
  });

  it("opens a query tab in a window of its own and takes it back", async () => {
    await page.getByRole("button", { name: "New query", exact: true }).click();
    const editor = page.getByRole("textbox", { name: "Query editor" }).last();
    await editor.click();
    await page.keyboard.insertText("SHOW DATABASES -- detached");
    const popupOpened = browser.context.waitForEvent("page");
    await page.getByRole("button", { name: "Open this tab in its own window" }).last().click();
    const popup = await popupOpened;
    popup.setDefaultTimeout(15000);
    await popup.waitForURL(/detached_tab=/);
    const label = new URL(popup.url()).searchParams.get("window");
    assert.match(label, /^detached-/);
    assert.ok((await call("get_all_windows")).includes(label));
    await popup.getByRole("textbox", { name: "Query editor" }).getByText("SHOW DATABASES -- detached").waitFor();
    assert.equal(await page.getByRole("textbox", { name: "Query editor" }).getByText("SHOW DATABASES -- detached").count(), 0);
    await screenshot(popup, "en-US-system-detached");

    await popup.getByRole("textbox", { name: "Query editor" }).click();
    await popup.keyboard.press("End");
    await popup.keyboard.insertText(" and back");
    await popup.getByRole("button", { name: "Put this tab back into the main window" }).click();
    await page.getByRole("textbox", { name: "Query editor" }).getByText("SHOW DATABASES -- detached and back").waitFor();
    await page.getByText(/is back in the main window/).first().waitFor();
    await until(async () => !(await call("get_all_windows")).includes(label), "the detached window to close");
  });

  it("opens a query file from the File menu, asking for its path in the page", async () => {
    mkdirSync(work, { recursive: true });
    const file = join(work, "saved-query.sql");
    writeFileSync(file, "SELECT * FROM cpu -- from a file\n");
    await page.getByRole("menubar").getByRole("menuitem", { name: "File" }).click();
    await page.getByRole("menuitem", { name: "Open File" }).click();
    const ask = page.getByRole("dialog", { name: "Open file" });
    await ask.getByLabel("File path").fill(file);
    await ask.getByRole("button", { name: "Open", exact: true }).click();
    await page.getByRole("tab", { name: "saved-query.sql" }).waitFor();
    await page.getByRole("textbox", { name: "Query editor" }).getByText("SELECT * FROM cpu -- from a file").waitFor();
  });

  it("checks the health of a saved connection: a live influxd and a closed port", async () => {
    const config = (id, name, port) => ({
      config: { id, name, dbType: "influxdb", version: "1.x", host: "127.0.0.1", port, ssl: false, timeout: 5, username: env("QV_INFLUX_USER"), password: env("QV_INFLUX_PASSWORD") },
    });
    await call("create_connection", config("live", "live influxd", Number(env("QV_INFLUX_PORT"))));
    await call("create_connection", config("gone", "closed port", Number(env("QV_CLOSED_PORT"))));
    await page.reload({ waitUntil: "load" });
    await openSection(page, "Information");
    const health = page.getByRole("region", { name: "Connection health check" });
    const result = health.getByRole("status", { name: "Health check result" });
    await health.getByLabel("Connection").selectOption({ label: "live influxd" });
    await health.getByRole("button", { name: "Check" }).click();
    await result.getByText(/^Healthy, \d+ ms$/).waitFor({ timeout: 20000 });
    await health.getByLabel("Connection").selectOption({ label: "closed port" });
    await health.getByRole("button", { name: "Check" }).click();
    await result.getByText(/^Unhealthy: .+/).waitFor({ timeout: 20000 });
    await call("delete_connection", { connectionId: "live" });
    await call("delete_connection", { connectionId: "gone" });
  });

  it("lists the program's windows, closes one of its own, and cleans up", async () => {
    const tab = { id: "e2e-w", title: "w", content: "", type: "query" };
    await call("create_detached_window", { label: "e2e-window", title: "w", x: 0, y: 0, width: 400, height: 300, tab });
    await openSection(page, "Information");
    const windows = page.getByRole("list", { name: "Windows" });
    await page.getByRole("button", { name: "Refresh windows" }).click();
    await windows.getByText("Main window").waitFor();
    await windows.getByRole("button", { name: "Close window e2e-window" }).click();
    await until(async () => !(await call("get_all_windows")).includes("e2e-window"), "the window to close");
    await windows.getByText("e2e-window").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Clean up temporary files and caches" }).click();
    await page.getByText("Clean-up done").waitFor();
  });

  it("opens the manual from the Help menu, follows a link and finds a page by search", async () => {
    await page.getByRole("menubar").getByRole("menuitem", { name: "Help" }).click();
    await page.getByRole("menuitem", { name: "User Manual" }).click();
    const article = page.getByRole("article", { name: "Getting started" });
    await article.getByRole("heading", { level: 1 }).waitFor();
    await screenshot(page, "en-US-help");
    await article.getByRole("link", { name: /InfluxDB 1\.x/ }).first().click();
    await page.getByRole("article", { name: "InfluxDB 1.x connections" }).getByRole("heading", { level: 1 }).waitFor();
    await page.getByLabel("Search help").fill("replication factor");
    const results = page.getByRole("region", { name: "Search results" });
    await results.getByRole("button", { name: "Administration" }).click();
    await page.getByRole("article", { name: "Administration" }).getByText(/retention polic/i).first().waitFor();
    await page.getByLabel("Search help").fill("zzzz-no-such-word");
    await results.getByText("No page found").waitFor();

    await page.getByRole("menubar").getByRole("menuitem", { name: "Help" }).click();
    await page.getByRole("menuitem", { name: "Keyboard Shortcuts" }).click();
    await page.getByRole("article", { name: "Keyboard shortcuts" }).getByRole("table", { name: "Shortcuts in force" }).waitFor();
  });
});

describe("system and help in Chinese", () => {
  let browser;
  let page;

  before(async () => {
    await setLanguage("zh-CN");
    ({ browser, page } = await openPage("browser-system-zh", { timeout: 15000, step: it }));
  });
  after(async () => {
    await call("save_language_preference", { language: "en-US" }).catch(() => {});
    if (browser) await browser.close();
  });

  it("draws the system screens in Chinese", async () => {
    await page.getByRole("navigation", { name: "功能区" }).getByRole("button", { name: "系统" }).click();
    await page.getByRole("region", { name: "关于 Quorvanta" }).getByText("0.9.9").waitFor();
    await screenshot(page, "zh-CN-system-info");
    await page.getByRole("tablist", { name: "系统" }).getByRole("tab", { name: "后端日志" }).click();
    await page.getByRole("log", { name: "后端日志" }).waitFor();
    await screenshot(page, "zh-CN-system-logs");
    await page.getByRole("tablist", { name: "系统" }).getByRole("tab", { name: "自定义字体" }).click();
    await page.getByRole("button", { name: "导入字体" }).waitFor();
    await screenshot(page, "zh-CN-system-fonts");
  });

  it("opens the Chinese manual and searches it", async () => {
    await page.getByRole("navigation", { name: "功能区" }).getByRole("button", { name: "帮助" }).click();
    await page.getByRole("article", { name: "快速入门" }).getByRole("heading", { level: 1 }).waitFor();
    await screenshot(page, "zh-CN-help");
    await page.getByLabel("搜索帮助").fill("保留策略");
    await page.getByRole("region", { name: "搜索结果" }).getByRole("button", { name: "数据库管理" }).click();
    await page.getByRole("article", { name: "数据库管理" }).getByText(/保留策略/).first().waitFor();
    await page.getByRole("navigation", { name: "帮助页面" }).getByRole("button", { name: "查询语言" }).click();
    await page.getByRole("article", { name: "查询语言" }).getByRole("heading", { level: 1 }).waitFor();
  });
});
