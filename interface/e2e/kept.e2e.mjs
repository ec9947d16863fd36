// The workspace as it was left, in Chromium against the real core, across restarts of the
// program on the same home (the test fixture restarts it between the phases): the tabs in their
// order, screens among queries, each query tab's time range, the active tab shown in a strip
// that scrolls, and the sidebar's connections in the order they were made.
// QV_PHASE: "arrange" opens the workspace; "change" finds it after an orderly end, changes it
// and waits until the workspace file holds the change (the program is then killed); "check"
// finds it after that. What each phase expects the next to find is in kept-expected.json.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, eventsOpen, influxConnection, openArea, openPage, saveConnections, setLanguage, stepWithScreenshot, until } from "./lib.mjs";

const phase = env("QV_PHASE");
const it = stepWithScreenshot(`failed-kept-${phase}-`, { timeout: 120000 });
const expectedFile = join(env("QV_EXPORT_DIR"), "kept-expected.json");
const workspaceFile = env("QV_WORKSPACE_FILE");
// Made in this order, which is neither the names' nor their reverse.
const CONNECTIONS = ["zeta", "alpha", "mid"];

const strip = (page) => page.getByRole("tablist", { name: "Workspace tabs" });
const tabTitles = (page) => strip(page).getByRole("tab").allInnerTexts();
const rangeField = (page) => page.getByRole("tabpanel").getByRole("combobox", { name: "Time range" });
const rangeLabel = (page) => rangeField(page).evaluate((e) => e.options[e.selectedIndex].text);

/** A new query tab on the connection named, from the tree, with the range chosen. */
async function openOn(page, name, range) {
  await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name, exact: true, level: 1 }).click();
  await page.getByRole("button", { name: "New query", exact: true }).first().click();
  await until(async () => (await page.getByRole("tabpanel").getByRole("combobox", { name: "Connection" }).inputValue()) === name, `the tab on ${name}`);
  if (range) await rangeField(page).selectOption({ label: range });
}

/**
 * What the page shows: the tabs' titles in order, each query tab's range (each tab is chosen in
 * turn to read it: the last one is active afterwards), the tab active before, the sidebar.
 */
async function shown(page) {
  const titles = (await tabTitles(page)).map((s) => s.trim());
  const active = await strip(page).getByRole("tab", { selected: true }).innerText();
  const ranges = [];
  for (let i = 0; i < titles.length; i++) {
    await strip(page).getByRole("tab").nth(i).click();
    ranges.push((await rangeField(page).count()) ? await rangeLabel(page) : null);
  }
  const sidebar = await page
    .getByRole("tree", { name: "Connections" })
    .getByRole("treeitem", { level: 1 })
    .evaluateAll((list) => list.map((e) => e.querySelector(".label").textContent.trim()));
  return { titles, ranges, active: active.trim(), sidebar };
}

/**
 * Waits until the store holds the tabs' titles in order, `ranged` of them with a time range, and
 * the active one; and, with `onDisk`, the workspace file too.
 */
async function stored(titles, ranged, active, onDisk) {
  await until(async () => {
    const kept = await call("get_workspace_tabs");
    const id = await call("get_active_workspace_tab");
    const ranges = kept.filter((t) => t.params && JSON.parse(t.params).timeRange).length;
    return JSON.stringify(kept.map((t) => t.title)) === JSON.stringify(titles) && ranges === ranged && kept.find((t) => t.id === id)?.title === active;
  }, "the store to hold the workspace");
  if (onDisk) {
    const brief = (tabs) => JSON.stringify(tabs.map((t) => [t.id, t.title, t.params ?? null]));
    const want = brief(await call("get_workspace_tabs"));
    const active = await call("get_active_workspace_tab");
    await until(() => {
      const file = JSON.parse(readFileSync(workspaceFile, "utf8"));
      if (brief(file.tabs) === want && file.active === active) return true;
      throw new Error(`the file holds ${brief(file.tabs ?? [])} active ${file.active}, the store ${want} active ${active}`);
    }, "the workspace file to hold the workspace");
  }
}

describe(`the workspace kept (${phase})`, () => {
  let browser;
  let page;
  before(async () => {
    if (phase === "arrange") {
      await setLanguage("en-US");
      for (const name of CONNECTIONS) await saveConnections([{ ...influxConnection(name), name }]);
    }
    ({ browser, page } = await openPage(`browser-kept-${phase}`, { timeout: 20000, step: it }));
    await eventsOpen(page);
  });
  after(async () => browser && (await browser.close()));

  if (phase === "arrange") {
    it("opens tabs with their time ranges, a screen among them, and one active at the far end", async () => {
      await openOn(page, "zeta", "Last 6 hours");
      await openArea(page, "Administration");
      for (let i = 0; i < 10; i++) await openOn(page, "mid", null);
      await openOn(page, "alpha", "Last 24 hours");
      const expected = await shown(page);
      // The last one clicked is the active one: alpha, at the strip's far end.
      assert.equal(expected.active, "alpha");
      assert.deepEqual(expected.sidebar, CONNECTIONS);
      assert.deepEqual(expected.ranges, ["Last 6 hours", null, ...Array(10).fill("As written"), "Last 24 hours"]);
      await stored(expected.titles, 2, expected.active, false);
      writeFileSync(expectedFile, JSON.stringify(expected));
    });
  }

  if (phase === "change" || phase === "check") {
    it("shows the tabs in their order with their ranges, the active one in view, and the sidebar in its order", async () => {
      const expected = JSON.parse(readFileSync(expectedFile, "utf8"));
      await until(async () => (await tabTitles(page)).length === expected.titles.length, "the tabs back");
      // The active tab is shown, however far along the strip it is.
      const active = strip(page).getByRole("tab", { selected: true });
      assert.equal((await active.innerText()).trim(), expected.active);
      await until(
        () =>
          strip(page).evaluate((s) => {
            const r = s.querySelector("[role=tab][aria-selected=true]").closest(".tab").getBoundingClientRect();
            const b = s.getBoundingClientRect();
            return r.left >= b.left - 1 && r.right <= b.right + 1;
          }),
        "the active tab in view",
      );
      assert.deepEqual(await shown(page), expected);
    });
  }

  if (phase === "change") {
    it("keeps a change up to the moment the program is killed", async () => {
      // The first tab active and given another range, the screen closed, a new tab at the end.
      await strip(page).getByRole("tab").first().click();
      await rangeField(page).selectOption({ label: "Last 30 days" });
      await page.getByRole("button", { name: "Close Administration" }).click();
      await openOn(page, "alpha", "Last 15 minutes");
      await strip(page).getByRole("tab").first().click();
      const titles = ["zeta", ...Array(10).fill("mid"), "alpha", "alpha"];
      await until(async () => JSON.stringify((await tabTitles(page)).map((s) => s.trim())) === JSON.stringify(titles), "the changed tabs");
      await stored(titles, 3, "zeta", true);
      const expected = { titles, ranges: ["Last 30 days", ...Array(10).fill("As written"), "Last 24 hours", "Last 15 minutes"], active: "zeta", sidebar: CONNECTIONS };
      writeFileSync(expectedFile, JSON.stringify(expected));
    });
  }
});
