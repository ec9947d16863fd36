// The menus and the keys: every item of the core's menu reaches an action of the page, and the
// one table of shortcuts binds no key twice.
import { describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import "../../../src/app/areas";
import { EDITING_KEYS, hasAction, runShortcut } from "../../../src/app/actions";
import { sameCombo } from "../../../src/stores/settings";
import { notices } from "../../../src/stores/notices";
import { sidebarVisible } from "../../../src/stores/ui";
import { callsOf, fakeCore } from "../fake_core";

const src = join(__dirname, "../../../../src");

const read = (p: string) => readFileSync(join(src, p), "utf8");

// The menu's identifiers as menu.cpp lists them, the routes the handler sends for some, and the
// shortcut table's rows.
const menuIds = [...read("app/menu.cpp").matchAll(/\b(?:item|check\(k\w+, "[^"]*"),?\s*\(?"(\w+)"/g)].map((m) => m[1]);

const routes = new Map([...read("app/menu_handler.cpp").matchAll(/\{"(\w+)", "(navigate:[^"]+)"\}/g)].map((m) => [m[1], m[2]]));

const table = [...read("services/menus/shortcuts.cpp").matchAll(/\{"(\w+)", "([^"]+)", "[^"]*", "[^"]*", "[^"]*"\}/g)].map((m) => ({
  id: m[1],
  keys: m[2].split(/(?<=.)\+/),
}));

vi.hoisted(() => {
  window.matchMedia ??= ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
});

describe("menu and shortcuts", () => {
  it("every item of the menu reaches an action of the page", () => {
    expect(menuIds.length).toBeGreaterThan(70);
    const missing = menuIds
      .filter((id) => id !== "quit") // the core quits itself
      .map((id) => routes.get(id) ?? id)
      .filter((id) => !hasAction(id) && !/^theme_\w+$/.test(id));
    expect(missing).toEqual([]);
  });

  it("binds no key twice, and every row is an action the page has", () => {
    expect(table.length).toBeGreaterThan(30);
    const clashes: string[] = [];
    table.forEach((a, i) => table.slice(i + 1).forEach((b) => sameCombo(a.keys, b.keys) && clashes.push(`${a.keys.join("+")}: ${a.id}, ${b.id}`)));
    expect(clashes).toEqual([]);
    expect(table.filter((r) => r.id !== "quit" && !hasAction(routes.get(r.id) ?? r.id)).map((r) => r.id)).toEqual([]);
    // The keys the issue found bound twice or disagreeing now have one meaning each.
    const of = (id: string) => table.find((r) => r.id === id)?.keys.join("+");
    expect([of("execute_query"), of("refresh_structure"), of("replace"), of("query_history"), of("global_search"), of("format_query")]).toEqual([
      "Ctrl+Enter",
      "F5",
      "Ctrl+H",
      "Ctrl+Shift+H",
      "Ctrl+Shift+P",
      "Ctrl+Shift+F",
    ]);
    expect([...EDITING_KEYS].every((id) => table.some((r) => r.id === id))).toBe(true);
  });

  it("runs a key's own action in the page, and the menu item's for a key the menu alone handles", async () => {
    const core = fakeCore({ record_user_action: () => null, "POST /menu/view_query": () => null, "POST /menu/quit": () => null });
    notices.value = [];
    const shown = sidebarVisible.value;
    const settled = () => new Promise((r) => setTimeout(r, 0));
    // Ctrl+B: the page's own action, without the menu.
    runShortcut("toggle_sidebar");
    await vi.waitFor(() => expect(sidebarVisible.value).toBe(!shown));
    sidebarVisible.value = shown;
    // Ctrl+2 and Ctrl+Q: as clicks on their items, which the core routes to the query editor or
    // answers by quitting.
    for (const id of ["view_query", "quit"]) runShortcut(id);
    await vi.waitFor(() => expect(core.calls.filter((c) => c.command.startsWith("POST /menu/")).map((c) => c.command)).toEqual(["POST /menu/view_query", "POST /menu/quit"]));
    // A key of an action neither has says so.
    runShortcut("no_such_action");
    await vi.waitFor(() => expect(notices.value.map((n) => n.text)).toHaveLength(1));
    await settled();
    expect(callsOf(core, "record_user_action").map((a) => a.action)).toEqual(["toggle_sidebar", "no_such_action"]);
    expect(hasAction("view_query")).toBe(false);
  });
});
