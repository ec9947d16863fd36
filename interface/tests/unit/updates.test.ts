// The updates area: what a check means, the progress bar driven by the updater's events while a
// download runs, and the quiet check at start.
import { beforeEach, describe, expect, it } from "vitest";
import { callsOf, CoreError, fakeCore, type FakeCore } from "./fake_core";
import { afterEvent, checksAtStart, formatBytes, outcomeOf, progressOf, skippedVersions, withCheckAtStart, withoutSkipped } from "../../src/areas/updates/model";
import { checkAtStart, download, downloadError, info, install, installError, installPhase, packagePath, phase, progress } from "../../src/areas/updates/state";
import type { UpdateInfo } from "../../src/areas/updates/api";

function update(over: Partial<UpdateInfo> = {}): UpdateInfo {
  return {
    available: true,
    current_version: "0.9.9",
    latest_version: "v1.0.0",
    release_notes: "## v1.0.0",
    download_url: "http://127.0.0.1:1/files/Quorvanta_1.0.0_amd64.deb",
    release_url: "https://example.test/r/v1.0.0",
    published_at: "2026-05-01T00:00:00Z",
    is_skipped: false,
    ...over,
  };
}

const event = (core: FakeCore, name: string, progress: object | null) =>
  core.api.channel.dispatch(JSON.stringify({ event: name, payload: { status: "downloading", progress, message: "", error: null } }));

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

describe("updates state", () => {
  beforeEach(() => {
    info.value = update();
    phase.value = "idle";
    packagePath.value = null;
    installPhase.value = "idle";
  });

  it("moves the bar with the progress events of the running download only", async () => {
    const seen: (number | null)[] = [];
    const core = fakeCore({
      download_update: async () => {
        event(core, "update-download-started", null);
        for (const downloaded of [256, 512, 768]) {
          event(core, "update-download-progress", { downloaded, total: 1024, percentage: (downloaded / 1024) * 100, speed: 10 });
          seen.push(progress.value.percent);
        }
        event(core, "update-download-completed", { downloaded: 1024, total: 1024, percentage: 100, speed: 0 });
        return "/cache/quorvanta_updates/Quorvanta_1.0.0_amd64.deb";
      },
    });
    expect(await download()).toBe("/cache/quorvanta_updates/Quorvanta_1.0.0_amd64.deb");
    expect(seen).toEqual([25, 50, 75]);
    expect(phase.value).toBe("done");
    expect(progress.value.percent).toBe(100);
    expect(callsOf(core, "download_update")).toEqual([{ downloadUrl: update().download_url, version: "v1.0.0" }]);
    // A late event of another download does not move a finished bar.
    event(core, "update-download-progress", { downloaded: 1, total: 1024, percentage: 0.1, speed: 1 });
    expect(progress.value.percent).toBe(100);
  });

  it("keeps the core's words for a failed download and a refused install", async () => {
    fakeCore({ download_update: () => new CoreError("下载失败，HTTP状态码: 404 Not Found") });
    expect(await download()).toBeNull();
    expect(phase.value).toBe("failed");
    expect(downloadError.value).toBe("下载失败，HTTP状态码: 404 Not Found");

    const core = fakeCore({ install_update_and_exit: () => new CoreError("启动安装程序失败: 更新包签名验证失败") });
    packagePath.value = "/cache/p.deb";
    expect(await install(true)).toBe(false);
    expect(installPhase.value).toBe("failed");
    expect(installError.value).toBe("启动安装程序失败: 更新包签名验证失败");
    expect(callsOf(core, "install_update_and_exit")).toEqual([{ filePath: "/cache/p.deb" }]);
  });

  it("checks at start only when asked, and announces only a version not skipped", async () => {
    for (const [settings, answer, announced, checked] of [
      [{}, update(), null, 0],
      [{ check_at_start: true }, update({ is_skipped: true }), null, 1],
      [{ check_at_start: true }, update({ available: false, download_url: null }), null, 1],
      [{ check_at_start: true }, update(), "v1.0.0", 1],
    ] as const) {
      const core = fakeCore({ get_updater_settings: () => settings, check_for_app_updates: () => answer });
      const found = await checkAtStart();
      expect(found?.latest_version ?? null).toBe(announced);
      expect(callsOf(core, "check_for_app_updates")).toHaveLength(checked);
    }
    // A failing feed at start says nothing.
    fakeCore({ get_updater_settings: () => ({ check_at_start: true }), check_for_app_updates: () => new CoreError("GitHub API 认证失败") });
    expect(await checkAtStart()).toBeNull();
  });
});
