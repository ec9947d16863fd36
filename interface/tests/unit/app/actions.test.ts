// The menus and the keys: every item of the core's menu reaches an action of the page, and the
// one table of shortcuts binds no key twice.
import { describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import "../../../src/app/areas";
import { EDITING_KEYS, hasAction } from "../../../src/app/actions";
import { sameCombo } from "../../../src/stores/settings";

const src = join(__dirname, "../../../../src");

const read = (p: string) => readFileSync(join(src, p), "utf8");

// The menu's identifiers as menu.cpp lists them, the routes the handler sends for some, and the
// shortcut table's rows.
const menuIds = [...read("app/menu.cpp").matchAll(/\b(?:item|check\(k\w+, "[^"]*"),?\s*\(?"(\w+)"/g)].map((m) => m[1]);

const routes = new Map([...read("app/menu_handler.cpp").matchAll(/\{"(\w+)", "(navigate:[^"]+)"\}/g)].map((m) => [m[1], m[2]]));

const table = [...read("services/shortcuts.cpp").matchAll(/\{"(\w+)", "([^"]+)", "[^"]*", "[^"]*", "[^"]*"\}/g)].map((m) => ({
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
});
