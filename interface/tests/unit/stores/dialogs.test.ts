// The file and confirmation dialogs of any area: the core's on the desktop, the page's own in a
// browser.
import { describe, expect, it } from "vitest";
import { callsOf, fakeCore } from "../fake_core";
import { chooseOpenPath, chooseSavePath, confirmAction, setPageDialogs } from "../../../src/stores/dialogs";

describe("file and confirmation dialogs", () => {
  it("use the core's native dialogs on the desktop", async () => {
    const core = fakeCore({
      show_message_dialog: (a) => ((a.buttons as string[]).length === 2 ? (a.title === "yes" ? 0 : 1) : 2),
      open_file_dialog: () => ({ path: "/home/a/q.sql", name: "q.sql" }),
      save_file_dialog: () => null,
    });
    const ask = { message: "m", confirm: "OK", cancel: "Cancel" };
    expect(await confirmAction({ ...ask, title: "yes" })).toBe(true);
    expect(await confirmAction({ ...ask, title: "no" })).toBe(false);
    expect(callsOf(core, "show_message_dialog")[0]).toEqual({ title: "yes", message: "m", buttons: ["OK", "Cancel"] });
    expect(await chooseOpenPath({ title: "Open", filters: [{ name: "SQL", extensions: ["sql"] }] })).toBe("/home/a/q.sql");
    expect(callsOf(core, "open_file_dialog")[0]).toEqual({ title: "Open", filters: [{ name: "SQL", extensions: ["sql"] }], multiple: false });
    expect(await chooseSavePath({ title: "Save", defaultPath: "/tmp/x.csv" })).toBeNull();
    expect(callsOf(core, "save_file_dialog")[0]).toEqual({ params: { default_path: "/tmp/x.csv", filters: null } });
  });

  it("use the page's own dialogs in a browser, without asking the core", async () => {
    const core = fakeCore({}, null);
    const asked: string[] = [];
    setPageDialogs({
      openPath: async (r) => (asked.push("open " + r.title), "/typed/path.sql"),
      savePath: async (r) => (asked.push("save " + r.title), null),
      confirm: async (r) => (asked.push("confirm " + r.title), true),
    });
    expect(await chooseOpenPath({ title: "Open" })).toBe("/typed/path.sql");
    expect(await chooseSavePath({ title: "Save" })).toBeNull();
    expect(await confirmAction({ title: "Delete", message: "m", confirm: "D", cancel: "C" })).toBe(true);
    expect(asked).toEqual(["open Open", "save Save", "confirm Delete"]);
    expect(core.calls).toEqual([]);
  });
});
