// The menus in Chromium against the real core and a Debian influxd: the page's menu bar shows
// the keys of the one shortcut table (Ctrl, no key twice, the same keys as the settings), every
// item of every menu does something and none answers "not available", and the items that were
// missing do their work: editing on the editor, find and replace, global search, save as, the
// structure exported to a file and imported into another database, stop, and the manual's
// pages on the command channel and on reporting issues.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, eventsOpen, influxCli, influxConnection, openPage, origin, saveConnections, screenshot, setLanguage, stepWithScreenshot, token, typeQuery, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-menu-", { escape: true });
// What the step through every item may take for each of the menus' items (each of its
// clicks and waits has the page's own limit): the step as a whole guards against a hang, not a
// slow machine.
const perItem = 5000;
const work = env("QV_EXPORT_DIR");
const database = env("QV_INFLUX_DATABASE");

// The core's menu as the page's menu bar gets it.
async function coreMenu() {
  const res = await fetch(`${origin()}/menu`, { headers: { Authorization: `Bearer ${token()}` } });
  return (await res.json()).menus;
}
const flatten = (items) => items.flatMap((m) => (m.kind === "submenu" ? flatten(m.items ?? []) : [m]));

async function choose(page, menu, item) {
  const bar = page.getByRole("menubar");
  await bar.getByRole("menuitem", { name: menu, exact: true }).click();
  await bar.getByRole("menu", { name: menu }).getByRole("menuitem", { name: item, exact: true }).click();
}

// The first editor's text; an empty editor shows only its placeholder.
const editorText = (page) =>
  page
    .getByRole("textbox", { name: "Query editor" })
    .first()
    .evaluate((e) => (e.querySelector(".cm-placeholder") ? "" : e.innerText.replace(/\n$/, "")));

describe("menus and shortcuts in English", () => {
  let browser;
  let page;

  before(async () => {
    mkdirSync(work, { recursive: true });
    await setLanguage("en-US");
    await saveConnections([influxConnection("local")], ["local"]);
    ({ browser, page } = await openPage("browser-menu", { timeout: 15000, step: it }));
    // Paste reads the browser's clipboard, as it does in the program's window; without the grant
    // a headless browser may leave that read waiting on a prompt nobody answers.
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: origin() });
    await eventsOpen(page);
    // Every notice the page shows is kept, so that one that came and went is seen too.
    await page.evaluate(() => {
      window.__notices = [];
      new MutationObserver(() => {
        for (const n of document.querySelectorAll(".notice")) if (!window.__notices.includes(n.textContent)) window.__notices.push(n.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole("treeitem", { name: /local influxd/ }).click();
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("labels its items with the table's Ctrl keys, binding none twice, as the settings list them", async () => {
    const items = flatten(await coreMenu()).filter((m) => m.kind !== "separator");
    const keys = items.filter((m) => m.text?.includes("\t")).map((m) => m.text.split("\t")[1]);
    assert.ok(keys.length > 30);
    assert.deepEqual(keys.filter((k) => k.includes("Cmd")), []);
    assert.deepEqual(keys.filter((k, i) => keys.indexOf(k) !== i), []);

    await page.getByRole("menubar").getByRole("menuitem", { name: "File", exact: true }).click();
    const newQuery = page.getByRole("menuitem", { name: "New Query", exact: true });
    assert.equal(await newQuery.getAttribute("aria-keyshortcuts"), "Control+N");
    assert.equal((await newQuery.innerText()).replace(/\s+/g, " ").trim(), "New Query Ctrl+N");
    await page.keyboard.press("Escape");

    const defaults = await call("get_default_shortcuts");
    const byId = Object.fromEntries(defaults.map((s) => [s.id, s.keys.join("+")]));
    for (const m of items.filter((x) => x.text?.includes("\t"))) assert.equal(m.text.split("\t")[1], byId[m.id], m.id);

    // The settings screen shows the same keys and refuses keys another action holds.
    await choose(page, "Tools", "Preferences");
    const table = page.getByRole("group", { name: "Shortcuts" }).getByRole("table");
    const search = table.getByRole("button", { name: /^Change the keys of Global search/ });
    assert.equal(await search.innerText(), "Ctrl+Shift+P");
    await search.click();
    await page.keyboard.press("Control+B");
    await page.getByText("Ctrl+B already belongs to Toggle sidebar").waitFor();
    assert.equal(await search.innerText(), "Ctrl+Shift+P");
    await screenshot(page, "en-US-menu-shortcuts");
  });

  it("does something for every item of every menu, and no item answers that it is not available", async () => {
    await page.getByRole("button", { name: "New query", exact: true }).first().click();
    await page.getByRole("textbox", { name: "Query editor" }).first().waitFor();
    // Quitting ends the program, the updates check asks a server on the network, and a language
    // change redraws the menu under the loop: each has a test of its own.
    const skip = new Set(["quit", "check_updates", "lang_chinese", "lang_english"]);
    const menus = await coreMenu();
    const tried = [];
    for (const menu of menus) {
      for (const item of flatten(menu.items)) {
        if (item.kind === "separator" || skip.has(item.id) || item.enabled === false) continue;
        const label = item.text.split("\t")[0];
        const role = item.kind === "check" ? "menuitemcheckbox" : "menuitem";
        const bar = page.getByRole("menubar");
        // The page notes with the core each action it runs: the item has acted once the note
        // goes out, however long the machine takes.
        const pick = async () => {
          const acted = page.waitForRequest((r) => r.url().includes("/ipc/record_user_action"));
          await bar.getByRole("menuitem", { name: menu.text, exact: true }).click();
          await bar.getByRole("menu", { name: menu.text }).getByRole(role, { name: label, exact: true }).click();
          await acted;
        };
        await pick();
        tried.push(item.id);
        // What shows or hides a part of the layout is chosen twice, to leave the layout as it was.
        if (item.id === "toggle_sidebar" || item.id === "toggle_statusbar") await pick();
        for (let i = 0; i < 3; i++) await page.keyboard.press("Escape");
        // A dialog the action opened only after those keys is closed too, before the next item.
        await until(async () => (await page.getByRole("dialog").count()) === 0 || void (await page.keyboard.press("Escape")), `the dialogs of ${item.id} to close`);
        if (await page.evaluate(() => !!document.fullscreenElement)) await page.evaluate(() => document.exitFullscreen());
      }
    }
    assert.ok(tried.length > 60, tried.join());
    await choose(page, "View", "Reset Zoom");
    await choose(page, "View", "Query Editor");
    const notices = await page.evaluate(() => window.__notices);
    assert.deepEqual(notices.filter((n) => /not available/i.test(n)), []);
  }, { timeout: perItem * 80 });

  it("undoes, redoes, cuts, copies and pastes in the editor from the Edit menu", async () => {
    await typeQuery(page, "SELECT * FROM cpu");
    const editor = page.getByRole("textbox", { name: "Query editor" }).first();
    // A pause makes the next typing an edit of its own in the editor's history.
    await page.waitForTimeout(700);
    await page.keyboard.press("End");
    await page.keyboard.insertText(" LIMIT 1");
    await page.waitForTimeout(700);
    await choose(page, "Edit", "Undo");
    await until(async () => (await editorText(page)) === "SELECT * FROM cpu", "the undo");
    await choose(page, "Edit", "Redo");
    await until(async () => (await editorText(page)) === "SELECT * FROM cpu LIMIT 1", "the redo");
    await typeQuery(page, "SELECT * FROM cpu");
    await editor.click();
    await page.keyboard.press("Control+A");
    const chosen = await page.evaluate(() => String(getSelection()));
    await choose(page, "Edit", "Copy");
    await editor.click();
    await page.keyboard.press("End");
    await page.keyboard.insertText(" ; ");
    await choose(page, "Edit", "Paste");
    await until(async () => (await editorText(page)) === "SELECT * FROM cpu ; SELECT * FROM cpu", "the paste").catch(async (e) => {
      const notices = await page.evaluate(() => window.__notices);
      throw new Error(`${e.message}; the editor holds "${await editorText(page)}"; the page said ${JSON.stringify(notices.slice(-3))}; "${chosen}" was selected for the copy`);
    });
    await editor.click();
    await page.keyboard.press("Control+A");
    await choose(page, "Edit", "Cut");
    await until(async () => (await editorText(page)) === "", "the cut");
    // A browser that refuses the page's writes to its clipboard, as one without the focus does:
    // the page pastes its own copy, not what the clipboard held before.
    await page.evaluate(() => {
      window.__kept = [navigator.clipboard.writeText, document.execCommand];
      navigator.clipboard.writeText = () => Promise.reject(new Error("Document is not focused"));
      document.execCommand = () => false;
    });
    try {
      await typeQuery(page, "SHOW DATABASES");
      await editor.click();
      await page.keyboard.press("Control+A");
      await choose(page, "Edit", "Copy");
      await editor.click();
      await page.keyboard.press("End");
      await page.keyboard.insertText(" ; ");
      await choose(page, "Edit", "Paste");
      await until(async () => (await editorText(page)) === "SHOW DATABASES ; SHOW DATABASES", "the paste of the page's own copy");
    } finally {
      await page.evaluate(() => ([navigator.clipboard.writeText, document.execCommand] = window.__kept));
    }
  });

  it("opens the editor's search panel for Find and Replace", async () => {
    await typeQuery(page, "SELECT usage FROM cpu WHERE host = 'a'");
    await choose(page, "Edit", "Find");
    const find = page.locator(".cm-search input[name=search]").first();
    await find.waitFor();
    assert.equal(await find.evaluate((e) => e === document.activeElement), true);
    await page.keyboard.press("Escape");
    await choose(page, "Edit", "Replace");
    const replace = page.locator(".cm-search input[name=replace]").first();
    await replace.waitFor();
    assert.equal(await replace.evaluate((e) => e === document.activeElement), true);
    await page.keyboard.press("Escape");
  });

  it("finds connections, tree names, history and saved queries with Global Search", async () => {
    await call("execute_query", { request: { connectionId: "local", database, query: "SHOW MEASUREMENTS" } }).catch(() => undefined);
    await call("save_query", { name: "Hosts of e2e", query: "SHOW TAG VALUES WITH KEY = host", database, description: null, tags: [] });
    await choose(page, "Edit", "Global Search");
    const dialog = page.getByRole("dialog", { name: "Global search" });
    const field = dialog.getByRole("searchbox", { name: /Search connections/ });
    await field.fill("local influxd");
    await dialog.getByRole("group", { name: "Connections" }).getByRole("option", { name: /local influxd/ }).waitFor();
    await field.fill("show measurements");
    await dialog.getByRole("group", { name: "Query history" }).getByRole("option", { name: /SHOW MEASUREMENTS/ }).waitFor();
    await field.fill("hosts of e2e");
    await dialog.getByRole("group", { name: "Saved queries" }).getByRole("option", { name: /Hosts of e2e/ }).waitFor();
    await screenshot(page, "en-US-menu-global-search");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "hidden" });
    await until(async () => (await editorText(page)).includes("SHOW TAG VALUES WITH KEY = host"), "the saved query in a tab");
    // The shortcut opens the same dialog.
    await page.keyboard.press("Control+Shift+P");
    await page.getByRole("dialog", { name: "Global search" }).waitFor();
    await page.keyboard.press("Escape");
  });

  it("writes the tab's text to a file with Save As", async () => {
    const path = join(work, "saved-as.sql");
    await typeQuery(page, "SELECT max(usage) FROM cpu GROUP BY host");
    await choose(page, "File", "Save As");
    const ask = page.getByRole("dialog", { name: "Save the query as" });
    await ask.getByLabel("File path").fill(path);
    await ask.getByRole("button", { name: "Save", exact: true }).click();
    await until(() => readFileSync(path, "utf8") === "SELECT max(usage) FROM cpu GROUP BY host", "the file");
    await until(async () => (await call("get_workspace_layout")).recent_files?.includes(path), "the file among the recent ones");
  });

  it("exports a database's structure to a file and imports it into another database after showing the plan", async () => {
    influxCli(`CREATE RETENTION POLICY "e2e_week" ON "${database}" DURATION 168h REPLICATION 1`);
    const file = join(work, "structure.json");
    await choose(page, "Database", "Export Database Structure");
    const exported = page.getByRole("dialog", { name: `Structure of the database ${database}` });
    await exported.getByRole("button", { name: "Save to file" }).click();
    const ask = page.getByRole("dialog", { name: "Save to file" });
    await ask.getByLabel("File path").fill(file);
    await ask.getByRole("button", { name: "Save", exact: true }).click();
    await until(() => JSON.parse(readFileSync(file, "utf8")).retentionPolicies.some((p) => p.name === "e2e_week"), "the structure file");

    await choose(page, "Database", "Import Database Structure");
    const open = page.getByRole("dialog", { name: "Choose a structure file" });
    await open.getByLabel("File path").fill(file);
    await open.getByRole("button", { name: "Open", exact: true }).click();
    const plan = page.getByRole("dialog", { name: "Import database structure into local influxd" });
    // Into the database itself everything is there already.
    const steps = plan.getByRole("table", { name: "What will be created" });
    await steps.getByRole("row", { name: /Retention policy e2e_week .*Already there, kept/ }).waitFor();
    await plan.getByLabel(/Database to create/).fill("e2e_copy");
    await plan.getByLabel(/Database to create/).blur();
    await steps.getByRole("row", { name: /Database e2e_copy .*Will be created/ }).waitFor();
    await screenshot(page, "en-US-menu-import-structure");
    assert.equal(influxCli("SHOW DATABASES", database).results[0].series[0].values.flat().includes("e2e_copy"), false);
    await plan.getByRole("button", { name: /^Create \d+/ }).click();
    await steps.getByRole("row", { name: /Retention policy e2e_week .*Created/ }).waitFor();
    const policies = influxCli(`SHOW RETENTION POLICIES ON "e2e_copy"`, database).results[0].series[0].values;
    const week = policies.find((p) => p[0] === "e2e_week");
    assert.ok(week, JSON.stringify(policies));
    assert.equal(week[1], "168h0m0s");
    await plan.getByRole("button", { name: "Close", exact: true }).first().click();
  });

  it("says so when Stop Query finds no query running", async () => {
    await choose(page, "Query", "Stop Query");
    await page.getByText("No query is running").waitFor();
  });

  it("opens the manual's pages on the command channel and on reporting an issue", async () => {
    await choose(page, "Help", "API Documentation");
    await page.getByRole("article", { name: "The command channel" }).getByText("POST /ipc/").first().waitFor();
    await choose(page, "Help", "Report Issue");
    await page.getByRole("article", { name: "Reporting an issue" }).getByRole("heading", { name: "What to put in a report" }).waitFor();
  });
});

describe("menus in Chinese", () => {
  let browser;
  let page;
  before(async () => {
    await setLanguage("zh-CN");
    ({ browser, page } = await openPage("browser-menu-zh", { timeout: 15000, step: it }));
    await eventsOpen(page);
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("shows the same keys beside the Chinese labels and opens the Chinese pages", async () => {
    await choose(page, "查询", "查询历史");
    await page.getByRole("dialog").first().waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("menubar").getByRole("menuitem", { name: "编辑", exact: true }).click();
    const item = page.getByRole("menuitem", { name: "全局搜索", exact: true });
    assert.equal((await item.innerText()).replace(/\s+/g, " ").trim(), "全局搜索 Ctrl+Shift+P");
    await page.keyboard.press("Escape");
    await choose(page, "帮助", "API文档");
    await page.getByRole("article", { name: "命令通道" }).waitFor();
    await choose(page, "帮助", "反馈问题");
    await page.getByRole("article", { name: "反馈问题" }).waitFor();
    await screenshot(page, "zh-CN-menu-help");
  });
});
