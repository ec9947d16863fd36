// The notices the core keeps for the page: taken once each, shown with their message, a
// warning kept until dismissed, and a second call while one runs taken again after it.
import { beforeEach, describe, expect, it } from "vitest";
import { callsOf, fakeCore } from "../fake_core";
import { noteCopy, notices, takeCoreNotices } from "../../../src/stores/notices";
import type { CoreNotice } from "../../../src/core/types";

function notice(title: string, message: string, notification_type = "warning"): CoreNotice {
  return { id: title, title, message, notification_type, created_at: "2026-01-01T00:00:00Z" };
}

beforeEach(() => {
  notices.value = [];
});

describe("core notices", () => {
  it("shows each waiting notice once, a warning as an error that stays", async () => {
    let waiting = [notice("配置文件无法读取: dashboards.json", '已保留原文件 "/h/dashboards.json.corrupt-1" (原因: x)'), notice("done", "", "info")];
    const core = fakeCore({ take_notices: () => waiting.splice(0) });
    await takeCoreNotices();
    expect(notices.value.map((n) => [n.kind, n.text])).toEqual([
      ["error", '配置文件无法读取: dashboards.json\n已保留原文件 "/h/dashboards.json.corrupt-1" (原因: x)'],
      ["info", "done"],
    ]);
    await takeCoreNotices();
    expect(notices.value).toHaveLength(2);
    expect(callsOf(core, "take_notices")).toHaveLength(2);
    waiting = [];
  });

  it("takes again after the call in flight when more are announced meanwhile", async () => {
    const batches = [[notice("first", "")], [notice("second", "")]];
    let release: () => void = () => undefined;
    const held = new Promise<void>((r) => (release = r));
    let calls = 0;
    fakeCore({
      take_notices: async () => {
        calls += 1;
        if (calls === 1) await held;
        return batches.shift() ?? [];
      },
    });
    const first = takeCoreNotices();
    const second = takeCoreNotices();
    release();
    await Promise.all([first, second]);
    expect(notices.value.map((n) => n.text)).toEqual(["first", "second"]);
    expect(calls).toBe(2);
  });
});

describe("copies", () => {
  it("say Copied only once the clipboard took the text, and say so when it did not", async () => {
    await noteCopy(Promise.resolve());
    await noteCopy(Promise.resolve(), "Rows copied: 1 of 2");
    await noteCopy(Promise.reject(new Error("the clipboard refused the text")));
    expect(notices.value.map((n) => [n.kind, n.text])).toEqual([
      ["info", "common.copied"],
      ["info", "Rows copied: 1 of 2"],
      ["error", "common.copyFailed"],
    ]);
  });
});
