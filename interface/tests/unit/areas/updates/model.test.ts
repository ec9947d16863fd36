// @vitest-environment node
// The update check's reckonings: progress from the updater's events, outcomes, skipped versions.
import { describe, expect, it } from "vitest";
import { afterEvent, checksAtStart, formatBytes, outcomeOf, progressOf, skippedVersions, withCheckAtStart, withoutSkipped } from "../../../../src/areas/updates/model";
import { updateInfo } from "../../fixtures";

const update = updateInfo;

describe("updates model", () => {
  it("tells an available, a skipped and a current version apart", () => {
    expect(outcomeOf(update())).toBe("available");
    expect(outcomeOf(update({ is_skipped: true }))).toBe("skipped");
    expect(outcomeOf(update({ available: false, is_skipped: false, download_url: null }))).toBe("current");
  });

  it("reads and changes only the interface's own keys and the skipped list", () => {
    const stored = { skipped_versions: ["v0.9.0", 3, "v1.0.0"], theirs: { a: 1 } };
    expect(skippedVersions(stored)).toEqual(["v0.9.0", "v1.0.0"]);
    expect(skippedVersions({ skipped_versions: "v1.0.0" })).toEqual([]);
    expect(withoutSkipped(stored, "v0.9.0")).toEqual({ skipped_versions: ["v1.0.0"], theirs: { a: 1 } });
    expect(checksAtStart(stored)).toBe(false);
    expect(checksAtStart(withCheckAtStart(stored, true))).toBe(true);
    expect(checksAtStart({ check_at_start: "yes" })).toBe(false);
    expect(withCheckAtStart(stored, true).theirs).toEqual({ a: 1 });
  });

  it("draws a share only when the length is known", () => {
    expect(progressOf({ downloaded: 512, total: 2048, percentage: 25, speed: 100 }).percent).toBe(25);
    expect(progressOf({ downloaded: 512, total: 0, percentage: 0, speed: 100 }).percent).toBeNull();
    expect(progressOf({ downloaded: 1, total: 3, percentage: 33.333, speed: 0 }).percent).toBe(33.3);
    const running = progressOf({ downloaded: 10, total: 0, percentage: 0, speed: 5 });
    expect(afterEvent(running, "update-download-completed", { status: "completed", progress: { downloaded: 10, total: 0, percentage: 100, speed: 0 }, message: "", error: null }).percent).toBe(100);
    expect(afterEvent(running, "update-install-started", { status: "installing", progress: null, message: "", error: null })).toBe(running);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KiB"],
    [160 * 1024, "160 KiB"],
    [5 * 1024 * 1024, "5.0 MiB"],
    [-1, "0 B"],
  ])("writes %d bytes as %s", (n, text) => expect(formatBytes(n)).toBe(text));
});
