// Controls that say what they do, in Chromium against the real core, a Debian influxd and the
// project's 2.x server: each colour scheme of Tools › Style Settings changes the page's colours
// and leaves exactly one item checked in the core's menu and the page's menu bar, as the
// settings list and show it; the current mode and language show checked, not greyed out; the
// menu bar's drop-downs close on Escape; the items that need a tab or a connection say so when
// there is none; a refused DROP points to the controls that exist; a 2.x bucket's menu speaks of
// buckets and offers no deletion of the system buckets; a refused font says why.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, eventsOpen, influxConnection, menuAction, openArea, openPage, origin, saveConnections, screenshot, setLanguage, stepWithScreenshot, token, typeQuery, until, v2Connection } from "./lib.mjs";

const it = stepWithScreenshot("failed-controls-", { timeout: 120000, escape: true });
const work = env("QV_EXPORT_DIR");
const bucket = env("QV_V2_BUCKET");

const SCHEMES = ["default", "shadcn", "slate", "indigo", "emerald", "blue", "green", "red", "orange", "purple", "rose", "yellow", "violet"];

async function coreMenu() {
  const res = await fetch(`${origin()}/menu`, { headers: { Authorization: `Bearer ${token()}` } });
  return (await res.json()).menus;
}
const flatten = (items) => items.flatMap((m) => (m.kind === "submenu" ? flatten(m.items ?? []) : [m]));
/** The ids of the core menu's checked items whose id starts with `prefix`. */
const checkedIn = async (prefix) => flatten(await coreMenu()).filter((m) => m.kind === "check" && m.id.startsWith(prefix) && m.checked).map((m) => m.id);

/** The checked items of a group of the page's menu bar, read with the drop-down open. */
async function pageChecked(page, menu, group) {
  const bar = page.getByRole("menubar");
  await bar.getByRole("menuitem", { name: menu, exact: true }).click();
  const items = bar.getByRole("menu", { name: menu }).getByRole("group", { name: group }).getByRole("menuitemcheckbox");
  await items.first().waitFor();
  const out = await items.evaluateAll((list) => list.filter((e) => e.getAttribute("aria-checked") === "true").map((e) => ({ label: e.getAttribute("aria-label"), disabled: e.getAttribute("aria-disabled") === "true" })));
  await page.keyboard.press("Escape");
  return out;
}

/** The colour the page draws its primary buttons in. */
const accent = (page) => page.locator("button.primary").first().evaluate((e) => getComputedStyle(e).backgroundColor);

describe("controls in English", () => {
  let browser;
  let page;

  before(async () => {
    await setLanguage("en-US");
    await saveConnections([influxConnection("local"), { ...v2Connection("v2"), v2Config: { ...v2Connection("v2").v2Config, bucket } }], ["local", "v2"]);
    ({ browser, page } = await openPage("browser-controls", { timeout: 20000, step: it }));
    await eventsOpen(page);
    // Every notice the page shows is kept, so that one that came and went is seen too.
    await page.evaluate(() => {
      window.__notices = [];
      new MutationObserver(() => {
        for (const n of document.querySelectorAll(".notice")) if (!window.__notices.includes(n.textContent)) window.__notices.push(n.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  });
  after(async () => {
    if (browser) {
      assert.deepEqual(browser.refusals(), []);
      await browser.close();
    }
  });

  it("says what is needed for each item that needs a tab or a connection when there is none", async () => {
    // No tab open and no connection chosen.
    await page.getByRole("heading", { name: "Welcome to Quorvanta" }).waitFor();
    const needs = [
      ["execute_query", "Open a query tab first"],
      ["execute_selection", "Open a query tab first"],
      ["explain_query", "Open a query tab first"],
      ["query_plan", "Open a query tab first"],
      ["format_query", "Open a query tab first"],
      ["save_query", "Open a query tab first"],
      ["save", "Open a query tab first"],
      ["save_as", "Open a query tab first"],
      ["refresh_structure", "Select a connection first"],
      ["edit_connection", "Select a connection first"],
      ["delete_connection", "Select a connection first"],
      ["test_connection", "Select a connection first"],
      ["stop_query", "No query is running"],
    ];
    const inMenu = new Set(flatten(await coreMenu()).map((m) => m.id));
    const tried = needs.filter(([id]) => inMenu.has(id));
    assert.ok(tried.length >= 12, tried.map(([id]) => id).join());
    for (const [id, text] of tried) {
      await page.evaluate(() => (window.__notices = []));
      await menuAction(page, id);
      await until(() => page.evaluate((t) => window.__notices.some((n) => n.includes(t)), text), `${id} to say "${text}"`, 5000);
      assert.equal(await page.getByRole("tab").count(), 0, `${id} opened no tab`);
    }
  });

  it("closes the menu bar's drop-down on Escape, wherever the focus is", async () => {
    const bar = page.getByRole("menubar");
    for (const menu of ["File", "Tools"]) {
      await bar.getByRole("menuitem", { name: menu, exact: true }).click();
      await bar.getByRole("menu", { name: menu }).waitFor();
      // The focus away from the bar, as a click leaves it in some engines.
      await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
      await page.keyboard.press("Escape");
      await bar.getByRole("menu", { name: menu }).waitFor({ state: "hidden" });
    }
  });

  it("changes the page's colours with each scheme, one item checked in the menu, the menu bar and the settings", async () => {
    await page.getByRole("button", { name: "New query", exact: true }).first().click();
    await page.getByRole("textbox", { name: "Query editor" }).first().waitFor();
    const seen = new Map();
    for (const scheme of SCHEMES) {
      await menuAction(page, `theme_${scheme}`);
      await until(async () => (await call("get_app_settings")).visualization.color_scheme === scheme, `${scheme} stored`);
      await until(() => page.evaluate((s) => document.documentElement.dataset.scheme === s, scheme), `${scheme} on the page`);
      await until(async () => JSON.stringify(await checkedIn("theme_")) === JSON.stringify([`theme_${scheme}`]), `only ${scheme} checked in the core's menu`);
      const colour = await accent(page);
      assert.ok(!seen.has(colour), `${scheme} draws as ${seen.get(colour)} does: ${colour}`);
      seen.set(colour, scheme);
      const checked = await until(async () => {
        const c = await pageChecked(page, "Tools", "Style Settings");
        return c.length === 1 ? c : null;
      }, `one style checked in the menu bar for ${scheme}`);
      assert.equal(checked[0].disabled, false, "the current scheme is not greyed out");
    }
    assert.equal(seen.size, 13);
    await screenshot(page, "en-US-scheme-violet");

    // The settings list the same schemes and show the current one; a choice there applies at once.
    await menuAction(page, "preferences");
    const field = page.getByLabel("Colour scheme", { exact: true });
    await until(async () => (await field.inputValue()) === "violet", "the settings on the current scheme");
    assert.deepEqual(await field.locator("option").evaluateAll((o) => o.map((x) => x.value)), SCHEMES);
    await field.selectOption("emerald");
    await until(() => page.evaluate(() => document.documentElement.dataset.scheme === "emerald"), "the settings' scheme on the page");
    await until(async () => JSON.stringify(await checkedIn("theme_")) === '["theme_emerald"]', "the settings' scheme checked in the menu");
    assert.deepEqual((await call("get_settings_schema")).color_schemes, SCHEMES);
  });

  it("shows the current mode and language checked and not greyed out, the mode following the settings", async () => {
    for (const mode of ["dark", "light", "system"]) {
      await menuAction(page, `mode_${mode}`);
      await until(async () => JSON.stringify(await checkedIn("mode_")) === JSON.stringify([`mode_${mode}`]), `only ${mode} checked`);
      const checked = await until(async () => {
        const c = await pageChecked(page, "Tools", "Mode Settings");
        return c.length === 1 ? c : null;
      }, `one mode checked in the menu bar for ${mode}`);
      assert.equal(checked[0].disabled, false);
    }
    // The mode chosen in the settings moves the menu's check too.
    await menuAction(page, "preferences");
    await page.getByLabel("Theme", { exact: true }).selectOption("dark");
    await until(async () => JSON.stringify(await checkedIn("mode_")) === '["mode_dark"]', "the settings' mode checked");
    await until(() => page.evaluate(() => document.documentElement.dataset.theme === "dark"), "the page dark");
    assert.equal((await pageChecked(page, "Tools", "Mode Settings")).length, 1);
    const items = flatten(await coreMenu()).filter((m) => m.kind === "check" && m.checked);
    assert.deepEqual(items.filter((m) => m.enabled === false), [], "no checked item is greyed out");
    assert.deepEqual(items.filter((m) => m.id.startsWith("lang_")).map((m) => m.id), ["lang_english"]);
    await menuAction(page, "mode_light");
  });

  it("points a refused DROP to the preferences' statement controller, whose controls exist", async () => {
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: /local influxd/, level: 1 }).click();
    await page.getByRole("button", { name: "New query", exact: true }).first().click();
    await typeQuery(page, "DROP SERIES FROM cpu");
    await page.getByRole("button", { name: "Run", exact: true }).click();
    const error = page.getByRole("tabpanel").locator(".query-error");
    await error.waitFor();
    const text = await error.innerText();
    assert.match(text, /Tools › Preferences \(Ctrl\+,\)/);
    assert.match(text, /under "Statement controller" tick "Allow DROP statements"/);
    assert.doesNotMatch(text, /gear|Query settings/i);
    // Each thing the message names is there to be found.
    await menuAction(page, "preferences");
    const controller = page.getByRole("group", { name: "Statement controller" });
    await controller.getByRole("checkbox", { name: "Allow DROP statements", exact: true }).waitFor();
    await controller.getByRole("checkbox", { name: "Allow dangerous operations (DROP DATABASE / DROP MEASUREMENT)", exact: true }).waitFor();
    await page.getByRole("button", { name: "Save", exact: true }).first().waitFor();
  });

  it("offers a 2.x bucket's own words, and no deletion of the system buckets", async () => {
    const tree = page.getByRole("tree", { name: "Connections" });
    const v2 = tree.getByRole("treeitem", { name: /fake 2\.x/, level: 1 });
    await v2.click();
    if ((await v2.getAttribute("aria-expanded")) !== "true") await v2.press("ArrowRight");
    const user = tree.getByRole("treeitem", { name: bucket, exact: true, level: 2 });
    await user.click({ button: "right" });
    const menu = page.getByRole("menu");
    await menu.getByRole("menuitem", { name: /Delete bucket/ }).waitFor();
    const labels = await menu.getByRole("menuitem").allInnerTexts();
    assert.deepEqual(labels.filter((l) => /database/i.test(l)), [], labels.join(" | "));
    await page.keyboard.press("Escape");
    for (const system of ["_monitoring", "_tasks"]) {
      const node = tree.getByRole("treeitem", { name: system, exact: true, level: 2 });
      await node.click({ button: "right" });
      await menu.first().waitFor();
      const items = await menu.getByRole("menuitem").allInnerTexts();
      assert.deepEqual(items.filter((l) => /delete|drop/i.test(l)), [], `${system}: ${items.join(" | ")}`);
      await page.keyboard.press("Escape");
    }
    // Nor does the administration of the organisation's buckets.
    const screen = await openArea(page, "Administration");
    await screen.getByLabel("Connection", { exact: true }).selectOption({ label: "fake 2.x" });
    const org = env("QV_V2_ORG");
    await screen.getByRole("list", { name: "Organization list" }).getByRole("button", { name: org, exact: true }).click();
    const list = screen.getByRole("list", { name: "Bucket list" });
    await list.getByRole("button", { name: `Delete bucket ${bucket}`, exact: true }).waitFor();
    for (const system of ["_monitoring", "_tasks"]) {
      await list.getByRole("button", { name: system, exact: true }).waitFor();
      assert.equal(await list.getByRole("button", { name: `Delete bucket ${system}`, exact: true }).count(), 0, system);
    }
    await screenshot(page, "en-US-bucket-menu");
  });

  it("says why a font was not imported", async () => {
    const notFont = join(work, "notes.ttf");
    writeFileSync(notFont, "these are words, not a font\n");
    const tabs = page.getByRole("tablist", { name: "System" });
    if (!(await tabs.count())) await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "System" }).click();
    await tabs.getByRole("tab", { name: "Custom fonts" }).click();
    await page.evaluate(() => (window.__notices = []));
    await page.getByRole("button", { name: "Import fonts" }).click();
    const dialog = page.getByRole("dialog", { name: "Import font files" });
    await dialog.getByLabel("Font file path").fill(notFont);
    await dialog.getByRole("button", { name: "Import fonts" }).click();
    await until(() => page.evaluate(() => window.__notices.find((n) => n.includes("notes.ttf was not imported"))), "the refusal's notice");
    const said = await page.evaluate(() => window.__notices.find((n) => n.includes("notes.ttf was not imported")));
    assert.match(said, /notes\.ttf was not imported: The file's content is not a font \(TrueType, OpenType, WOFF or WOFF2\)/);
  });
});
