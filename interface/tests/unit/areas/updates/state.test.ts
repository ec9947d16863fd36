// The update screen's state: a check, a download with its progress, an install.
import { beforeEach, describe, expect, it } from "vitest";
import { CoreError, callsOf, fakeCore, type FakeCore } from "../../fake_core";
import { checkAtStart, download, downloadError, info, install, installError, installPhase, packagePath, phase, progress } from "../../../../src/areas/updates/state";
import { updateInfo } from "../../fixtures";

const update = updateInfo;

const event = (core: FakeCore, name: string, progress: object | null) =>
  core.api.channel.dispatch(JSON.stringify({ event: name, payload: { status: "downloading", progress, message: "", error: null } }));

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
