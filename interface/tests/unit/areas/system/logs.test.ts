// @vitest-environment node
// The backend log read as records and filtered.
import { describe, expect, it } from "vitest";
import { filterLog, formatBytes, parseLog } from "../../../../src/areas/system/logs";

const LOG = [
  "",
  "================",
  "=== 后端日志会话开始 ===",
  "版本: 0.9.9",
  "2026-12-16T19:40:01.000001Z  INFO Quorvanta::commands::system: src/commands/system_app.cpp:120: 处理获取系统信息命令",
  "2026-12-16T19:40:02.000001Z ERROR Quorvanta::commands::system: src/commands/system_app.cpp:88: 健康检查失败: 连接配置不存在: abc",
  "2026-12-16T19:40:03.000001Z  WARN Quorvanta::services::port_manager: src/services/port_manager.cpp:9: 端口 14222 被占用",
  "第二行: 同一条记录",
  "2026-12-16T19:40:04.000001Z DEBUG Quorvanta::commands::window: src/commands/window.cpp:40: 创建分离窗口: w - t",
  "",
].join("\n");

describe("the backend log", () => {
  const records = parseLog(LOG);

  it("reads records with their time, level, module and source; the banner has no level", () => {
    expect(records.filter((r) => r.level === null).map((r) => r.text)).toEqual(["================", "=== 后端日志会话开始 ===", "版本: 0.9.9"]);
    const error = records.find((r) => r.level === "ERROR")!;
    expect(error).toMatchObject({
      time: "2026-12-16T19:40:02.000001Z",
      target: "Quorvanta::commands::system",
      source: "src/commands/system_app.cpp:88",
      text: "健康检查失败: 连接配置不存在: abc",
    });
    // A message of several lines stays one record.
    expect(records.find((r) => r.level === "WARN")!.text).toBe("端口 14222 被占用\n第二行: 同一条记录");
    expect(records).toHaveLength(7);
  });

  it.each([
    [{ level: null, text: "" }, 7],
    [{ level: "ERROR", text: "" }, 1],
    [{ level: "WARN", text: "" }, 2],
    [{ level: "DEBUG", text: "" }, 4],
    [{ level: null, text: "PORT_MANAGER" }, 1],
    [{ level: null, text: "第二行" }, 1],
    [{ level: "ERROR", text: "14222" }, 0],
    [{ level: null, text: "2026-12-16T19:40:04" }, 1],
  ] as const)("filters by the least severe level and by text: %j", (filter, n) => {
    expect(filterLog(records, filter)).toHaveLength(n);
  });

  it("writes sizes for people", () => {
    expect([0, 1023, 1024, 1536, 10 * 1024 * 1024, 5 * 1024 ** 3].map(formatBytes)).toEqual(["0 B", "1023 B", "1.0 KiB", "1.5 KiB", "10 MiB", "5.0 GiB"]);
  });
});
