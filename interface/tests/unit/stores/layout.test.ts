// The layout kept in the workspace part of the preferences.
import { beforeEach, describe, expect, it } from "vitest";
import { settings } from "../../../src/stores/settings";
import { readLayout, writeLayout } from "../../../src/stores/layout";
import { tabs } from "../../../src/stores/tabs";

beforeEach(() => {
  tabs.value = [];
  settings.value = null;
});

describe("layout kept in the panel sizes", () => {
  it("reads what is there and leaves the rest unknown", () => {
    expect(readLayout({ panel_sizes: { sidebar: 412.4, sidebar_visible: 0, statusbar_visible: 1 } })).toEqual({ width: 412, sidebar: false, statusbar: true });
    expect(readLayout({ panel_sizes: { "left-panel": 25 } })).toEqual({ width: null, sidebar: null, statusbar: null });
    // A width too narrow to use is not taken.
    expect(readLayout({ panel_sizes: { sidebar: 3 } }).width).toBeNull();
    expect(readLayout(null)).toEqual({ width: null, sidebar: null, statusbar: null });
  });
  it("writes its own sizes and keeps the others", () => {
    expect(writeLayout({ "left-panel": 25, sidebar: 300 }, { width: null, sidebar: true, statusbar: false })).toEqual({ "left-panel": 25, sidebar: 300, sidebar_visible: 1, statusbar_visible: 0 });
    expect(writeLayout({}, { width: 350, sidebar: false, statusbar: true })).toEqual({ sidebar: 350, sidebar_visible: 0, statusbar_visible: 1 });
  });
});
