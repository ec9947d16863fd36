// @vitest-environment node
// A query tab's text cut into statements, and a batch that stopped at one of them.
import { describe, expect, it } from "vitest";
import { batchStates, failedStatement, splitStatements } from "../../../../src/areas/query/statements";

describe("splitStatements", () => {
  const cases: [string, string, { text: string; line: number }[]][] = [
    ["one without a semicolon", "SELECT 1", [{ text: "SELECT 1", line: 1 }]],
    ["empty pieces left out", ";; SELECT 1 ;\n\n;", [{ text: "SELECT 1", line: 1 }]],
    [
      "each on its line",
      "SHOW DATABASES;\nSELECT * FROM m;\n\n  DROP MEASUREMENT x",
      [
        { text: "SHOW DATABASES", line: 1 },
        { text: "SELECT * FROM m", line: 2 },
        { text: "DROP MEASUREMENT x", line: 4 },
      ],
    ],
    [
      "semicolons inside quotes stay",
      `SELECT * FROM "a;b" WHERE t = 'x;y' AND u = 'it\\'s;';SELECT 2`,
      [
        { text: `SELECT * FROM "a;b" WHERE t = 'x;y' AND u = 'it\\'s;'`, line: 1 },
        { text: "SELECT 2", line: 1 },
      ],
    ],
    [
      "semicolons inside comments stay; a comment alone is no statement",
      "SELECT 1 -- one; two\n;/* a;\nb */ SELECT 2; -- end",
      [
        { text: "SELECT 1 -- one; two", line: 1 },
        { text: "/* a;\nb */ SELECT 2", line: 2 },
      ],
    ],
    ["an open quote runs to the end", "SELECT 'a;b", [{ text: "SELECT 'a;b", line: 1 }]],
  ];
  it.each(cases)("%s", (_, text, want) => expect(splitStatements(text)).toEqual(want));
});

describe("a batch that stopped", () => {
  it("names the statement the core's refusal names", () => {
    expect(failedStatement("第 2 条查询执行失败: boom")).toBe(2);
    expect(failedStatement("第 12 条INSERT语句执行失败: x")).toBe(12);
    expect(failedStatement("缺少 connectionId 参数")).toBeNull();
    // the same refusals as the English page shows them
    expect(failedStatement("Query 2 failed: boom")).toBe(2);
    expect(failedStatement("INSERT statement 12 failed: x")).toBe(12);
    expect(failedStatement("Statement 3: InfluxDB has no UPDATE statement")).toBe(3);
    expect(failedStatement("connectionId argument missing")).toBeNull();
  });
  it("marks what ran, what failed and what did not run", () => {
    expect(batchStates(3, "第 2 条查询执行失败: boom")).toEqual(["done", "failed", "skipped"]);
    expect(batchStates(2, "第 1 条查询验证失败: x")).toEqual(["failed", "skipped"]);
    expect(batchStates(2, "连接不存在")).toEqual(["skipped", "skipped"]);
    expect(batchStates(2, "第 5 条查询执行失败")).toEqual(["skipped", "skipped"]);
  });
});
