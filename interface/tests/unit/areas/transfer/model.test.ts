// @vitest-environment node
// What the transfer screens work out before calling the core: files read into rows, the guessed
// column mappings and their faults, the import request and its parts, the line a core error
// names, and the point form.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { TableError, csvTable, fieldValue, guessTimeUnit, importInParts, importPieces, inferMappings, jsonTable, lineOfError, mappingProblems, parseCsv, parsePairs, pointTime, stopOfError, textRole, timeShown, valueProblems, withServerTypes, type ColumnMapping, type ImportProgress } from "../../../../src/areas/transfer/model";
import { ExactNumber, stringifyJson } from "../../../../src/core/json";
import { CoreCatalogue } from "../../../../src/stores/coreText";

describe("reading a file", () => {
  it("reads RFC 4180 CSV: quotes, doubled quotes, line breaks inside quotes, CRLF, a BOM and blank lines", () => {
    const text = '\ufefftime,host,note\r\n1,"a, b","say ""hi"""\r\n\r\n2,c,"two\nlines"\n3,d,';
    expect(parseCsv(text)).toEqual([
      ["time", "host", "note"],
      ["1", "a, b", 'say "hi"'],
      ["2", "c", "two\nlines"],
      ["3", "d", ""],
    ]);
  });

  it("refuses a CSV row of another width, naming its line, and an empty file", () => {
    const bad = () => csvTable("a,b\n1,2\n3\n");
    expect(bad).toThrow(TableError);
    try {
      bad();
    } catch (e) {
      expect((e as TableError).key).toBe("transfer.csvWidth");
      expect((e as TableError).params).toEqual({ line: 3, n: 1, expected: 2 });
    }
    expect(() => csvTable("\n\n")).toThrow("transfer.fileEmpty");
  });

  it("reads JSON objects with every key seen as a column, in order of first sight", () => {
    const t = jsonTable('[{"time":1,"v":1.5},{"host":"a","v":2,"time":2},{"tags":{"x":1}}]');
    expect(t.columns).toEqual(["time", "v", "host", "tags"]);
    const n = (text: string) => new ExactNumber(text);
    expect(t.rows).toEqual([
      [n("1"), n("1.5"), null, null],
      [n("2"), n("2"), "a", null],
      [null, null, null, { x: n("1") }],
    ]);
    expect(jsonTable('{"v":1}').rows).toEqual([[n("1")]]);
    // Numbers inside strings, escapes and keys stay as they are.
    expect(jsonTable('[{"a\\"1":"2.0 \\"3\\"","b":-0.0}]').rows).toEqual([['2.0 "3"', n("-0.0")]]);
    for (const [text, key] of [
      ["[1,2]", "transfer.jsonNotObject"],
      ["[{\"a\":1},]", "transfer.jsonBad"],
      ["[]", "transfer.fileEmpty"],
    ])
      expect(() => jsonTable(text), text).toThrow(key);
  });
});

describe("epoch times", () => {
  it.each([
    ["seconds", [1700000000, "1700000001"], "s", "2023-11-14T22:13:20Z"],
    ["milliseconds", ["1700000000123"], "ms", "2023-11-14T22:13:20.123Z"],
    ["microseconds", [1700000000123456], "us", "2023-11-14T22:13:20.123456Z"],
    ["nanoseconds as text", ["1700000000123456789"], "ns", "2023-11-14T22:13:20.123456789Z"],
    ["fractional seconds", ["1700000000.5"], "s", "2023-11-14T22:13:20.5Z"],
    ["seconds before 1970", ["-86400"], "s", "1969-12-31T00:00:00Z"],
  ])("guess the unit of %s from the magnitudes and show the first time as the core reads it", (_n, values, unit, shown) => {
    expect(guessTimeUnit(values)).toBe(unit);
    expect(timeShown(values[0], unit as "s")).toBe(shown);
  });

  it("guess nothing for dates, show a date as it stands, and follow a unit the person chose", () => {
    expect(guessTimeUnit(["2024-01-01T00:00:00Z", null, ""])).toBeNull();
    expect(timeShown("2024-01-01 00:00:00", undefined)).toBe("2024-01-01 00:00:00");
    expect(timeShown("1700000000", "ms")).toBe("1970-01-20T16:13:20Z");
    const m = inferMappings({ columns: ["time", "v"], rows: [["1700000000000", 1]] });
    expect(m[0].unit).toBe("ms");
    const pieces = importPieces({ columns: ["time", "v"], rows: [["1700000000000", 1]] }, [{ ...m[0], unit: "s" }, m[1]]);
    expect(pieces.field_mappings[0]).toEqual({ source_field: "time", target_field: "time", field_type: "time", data_type: null, time_unit: "s" });
  });
});

describe("the point form", () => {
  it.each([
    ["42.0", "42.0"],
    ["42", "42"],
    ["42i", "42"],
    ["-7i", "-7"],
    ["9223372036854775807i", "9223372036854775807"],
    ["1e3", "1e3"],
    [".5", "0.5"],
    ["+2.", "2.0"],
    ["0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"],
  ])("sends %s with the type and every digit written (%s)", (typed, sent) => {
    expect(stringifyJson({ v: fieldValue(typed) })).toBe(`{"v":${sent}}`);
  });

  it("refuses a number no field can hold, and reads times as the core does", () => {
    expect(() => fieldValue("1e400")).toThrow("transfer.valueOutOfRange");
    expect(pointTime("2024-01-01T00:00:00.123456789Z")).toBe("2024-01-01T00:00:00.123456789Z");
    expect(pointTime("2024-01-01 08:00")).toBe("2024-01-01T08:00:00Z");
    expect(pointTime("2024-01-01")).toBe("2024-01-01T00:00:00Z");
    expect(pointTime("2024-01-01T08:00:00+08:00")).toBe("2024-01-01T08:00:00+08:00");
    expect(pointTime("1700000000123456789")).toBe("2023-11-14T22:13:20.123456789Z");
    expect(pointTime("")).toBeNull();
    expect(pointTime("yesterday")).toBeUndefined();
  });
});

describe("field types", () => {
  it("guess integer only for whole numbers in every row, and take the types the server holds", () => {
    const rows = [["1", 2, "3"], ["4", 5.5, "6.0"]];
    for (let i = 0; i < 60; i++) rows.unshift(["7", 8, "9"]);
    const m = inferMappings({ columns: ["count", "v", "w"], rows });
    expect(m.map((x) => x.type)).toEqual(["integer", "number", "number"]);
    const held = withServerTypes(m, [{ name: "v", field_type: "integer" }, { name: "w", field_type: "string" }]);
    expect(held.map((x) => [x.type, !!x.serverType])).toEqual([["integer", false], ["integer", true], ["string", true]]);
    expect(withServerTypes(held, []).map((x) => !!x.serverType)).toEqual([false, false, false]);
  });

  // A JSON file's values keep their types: a number written with a fraction or an exponent is a
  // float, a text with leading zeros a text, an empty text a text; CSV cells alike, an empty one
  // holding nothing.
  it("guess from how the file writes each value, and send it as written", () => {
    const json = jsonTable('[{"time":1,"a":20.0,"b":-0.0,"c":1e20,"d":"","e":"00501","f":5},{"time":2,"a":21.0,"b":1.0,"c":2,"d":"x","e":"00502","f":6}]');
    const m = inferMappings(json);
    expect(m.map((x) => [x.target, x.role, x.role === "field" ? x.type : ""])).toEqual([
      ["time", "time", ""],
      ["a", "field", "number"],
      ["b", "field", "number"],
      ["c", "field", "number"],
      ["d", "tag", ""],
      ["e", "tag", ""],
      ["f", "field", "integer"],
    ]);
    const asText = m.map((x) => (x.role === "tag" ? { ...x, role: "field" as const } : x));
    expect(importPieces(json, asText).data).toEqual([
      ["1", "20.0", "-0.0", "1e20", "", "00501", "5"],
      ["2", "21.0", "1.0", "2", "x", "00502", "6"],
    ]);
    const csv = csvTable("time,code,v\n1,00501,20.0\n2,,\n");
    expect(csv.rows).toEqual([["1", "00501", "20.0"], ["2", null, null]]);
    expect(inferMappings(csv).map((x) => [x.role, x.type])).toEqual([["time", "string"], ["tag", "string"], ["field", "number"]]);
  });

  it("keep every digit of a JSON file and name the cells no field can hold", () => {
    const table = jsonTable('[{"time":1700000000123456789,"n":9007199254740993,"v":1e400},{"time":1700000000123456790,"n":2,"v":1.5}]');
    const m = inferMappings(table);
    expect(m.map((x) => [x.role, x.type, x.unit])).toEqual([["time", "string", "ns"], ["field", "integer", undefined], ["field", "number", undefined]]);
    expect(importPieces(table, m).data).toEqual([
      ["1700000000123456789", "9007199254740993", "1e400"],
      ["1700000000123456790", "2", "1.5"],
    ]);
    expect(valueProblems(table, m)).toEqual([{ key: "transfer.valueTooLarge", params: { row: 1, column: "v", value: "1e400" } }]);
  });
});

describe("column mappings", () => {
  it("guess the time by name, typed fields from the values and tags for the rest", () => {
    const m = inferMappings({
      columns: ["Timestamp", "host", "value", "ok", "count", "mixed", "blank"],
      rows: [
        ["2024-01-01T00:00:00Z", "a", "1.5", "true", 3, "1", ""],
        ["2024-01-01T00:00:01Z", "b", "-2e3", "FALSE", 4, "x", null],
      ],
    });
    expect(m.map((x) => [x.target, x.role, x.role === "field" ? x.type : ""])).toEqual([
      ["Timestamp", "time", ""],
      ["host", "tag", ""],
      ["value", "field", "number"],
      ["ok", "field", "boolean"],
      ["count", "field", "integer"],
      ["mixed", "tag", ""],
      ["blank", "tag", ""],
    ]);
  });

  // Free texts that are mostly different are a field (as a tag each would be a series); values
  // that repeat are a tag; with too few rows to tell, a tag. The reason goes with the guess.
  it.each([
    ["500 different free texts", Array.from({ length: 500 }, (_, i) => `note ${i}`), "field", 500, 500],
    ["7 hosts over 1,000 rows", Array.from({ length: 1000 }, (_, i) => `host-${i % 7}`), "tag", 7, 1000],
    ["half of them different", Array.from({ length: 40 }, (_, i) => `v${i % 20}`), "tag", 20, 40],
    ["just over half different", Array.from({ length: 40 }, (_, i) => `v${i % 21}`), "field", 21, 40],
    ["2,000 values each twice", Array.from({ length: 4000 }, (_, i) => `id-${i % 2000}`), "field", 2000, 4000],
    ["ten different texts only", Array.from({ length: 10 }, (_, i) => `t${i}`), "tag", 10, 10],
    ["empty cells not counted", [...Array.from({ length: 30 }, (_, i) => `x${i}`), ...Array<null>(100).fill(null)], "field", 30, 30],
  ])("guess a column of %s", (_name, values, role, distinct, rows) => {
    expect(textRole(values)).toEqual({ role, distinct, rows });
    const m = inferMappings({ columns: ["time", "text", "v"], rows: values.map((v, i) => [String(i), v, 1]) });
    expect(m[1]).toMatchObject({ role, type: "string", why: { role, key: `transfer.why.${role}`, params: { distinct, rows } } });
  });

  it("take a column of dates as the time when none is named so, and name a nameless column", () => {
    const m = inferMappings({ columns: ["when", "", "v"], rows: [["2024-01-01 08:00:00", "a", 1]] });
    expect(m.map((x) => [x.target, x.role])).toEqual([
      ["when", "time"],
      ["column_2", "tag"],
      ["v", "field"],
    ]);
  });

  const map = (role: ColumnMapping["role"], target: string): ColumnMapping => ({ source: target || "x", target, role, type: "number" });
  it.each([
    ["a complete set", [map("time", "t"), map("tag", "h"), map("field", "v")], "m", []],
    ["no measurement", [map("time", "t"), map("field", "v")], " ", ["transfer.needMeasurement"]],
    ["no time", [map("tag", "h"), map("field", "v")], "m", ["transfer.needTime"]],
    ["two times", [map("time", "t"), map("time", "u"), map("field", "v")], "m", ["transfer.oneTime"]],
    ["no field", [map("time", "t"), map("tag", "h")], "m", ["transfer.needField"]],
    ["a skipped time", [map("skip", "t"), map("field", "v")], "m", ["transfer.needTime"]],
    ["a name twice", [map("time", "t"), map("tag", "v"), map("field", "v")], "m", ["transfer.sameTarget"]],
    ["an empty name", [map("time", "t"), map("field", " ")], "m", ["transfer.needName"]],
  ])("name what is missing: %s", (_name, mappings, measurement, keys) => {
    expect(mappingProblems(mappings, measurement).map((p) => p.key)).toEqual(keys);
  });

  it("become the core's mappings and rows, skipped columns left out of both by position", () => {
    const table = { columns: ["t", "note", "host", "v"], rows: [["1", { a: 1 }, "x", 2], ["2", null, "y", undefined]] as unknown[][] };
    const pieces = importPieces(table, [
      { source: "t", target: "t", role: "time", type: "string" },
      { source: "note", target: "note", role: "skip", type: "string" },
      { source: "host", target: " server ", role: "tag", type: "string" },
      { source: "v", target: "v", role: "field", type: "number" },
    ]);
    expect(pieces.field_mappings).toEqual([
      { source_field: "t", target_field: "t", field_type: "time", data_type: null },
      { source_field: "host", target_field: "server", field_type: "tag", data_type: null },
      { source_field: "v", target_field: "v", field_type: "field", data_type: "number" },
    ]);
    expect(pieces.data).toEqual([
      ["1", "x", 2],
      ["2", "y", null],
    ]);
    const withObject = importPieces(table, [
      { source: "t", target: "t", role: "time", type: "string" },
      { source: "note", target: "note", role: "field", type: "string" },
    ]);
    expect(withObject.data[0]).toEqual(["1", '{"a":1}']);
  });
});

describe("an import in parts", () => {
  const rows = Array.from({ length: 7 }, (_, i) => [i]);
  const run = (answer: (part: unknown[][], n: number) => Promise<{ imported: number; failed: number; rows_at_import_time: number } | null>, skipErrors: boolean, stopAfter = Infinity) => {
    const seen: ImportProgress[] = [];
    const sizes: number[] = [];
    let n = 0;
    return importInParts(rows, 3, (part) => (sizes.push(part.length), answer(part, n++)), {
      skipErrors,
      stop: () => sizes.length >= stopAfter,
      progress: (p) => seen.push(p),
      describe: (e) => String(e),
    }).then((end) => ({ end, seen, sizes }));
  };

  it("sends parts of at most the part size and adds up the core's counts", async () => {
    const { end, seen, sizes } = await run(async (part) => ({ imported: part.length - 1, failed: 1, rows_at_import_time: 1 }), false);
    expect(sizes).toEqual([3, 3, 1]);
    expect(seen.map((p) => p.done)).toEqual([0, 3, 6, 7, 7]);
    expect(end).toMatchObject({ done: 7, total: 7, imported: 4, failed: 3, atImportTime: 3, finished: true, stopped: false, errors: [] });
  });

  it("ends at a refused part without skipping errors, keeping what was written before", async () => {
    const { end, sizes } = await run(async (part, n) => {
      if (n === 1) throw "写入数据失败: boom";
      return { imported: part.length, failed: 0, rows_at_import_time: 0 };
    }, false);
    expect(sizes).toEqual([3, 3]);
    expect(end).toMatchObject({ imported: 3, failed: 0, stopped: true, finished: true, errors: ["写入数据失败: boom"] });
  });

  it("counts a refused part's rows as failed and goes on when errors are skipped", async () => {
    const { end, sizes } = await run(async (part, n) => {
      if (n === 0) throw "数据导入失败: 全部 3 行均未导入";
      return { imported: part.length, failed: 0, rows_at_import_time: 0 };
    }, true);
    expect(sizes).toEqual([3, 3, 1]);
    expect(end).toMatchObject({ done: 7, imported: 4, failed: 3, stopped: false, errors: ["数据导入失败: 全部 3 行均未导入"] });
  });

  it("stops between parts when asked", async () => {
    const { end, sizes } = await run(async (part) => ({ imported: part.length, failed: 0, rows_at_import_time: 0 }), false, 1);
    expect(sizes).toEqual([3]);
    expect(end).toMatchObject({ done: 3, imported: 3, stopped: true, finished: true, stoppedAt: 4 });
  });

  // The core answers a part that stopped with what it wrote of it and the row (numbered as the
  // file is) where it stopped; the page adds the rows written before.
  it("says where a refused part stopped and counts what the core wrote of it", async () => {
    const firsts: number[] = [];
    const end = await importInParts(rows, 3, async (part, first) => {
      firsts.push(first);
      if (first === 4) throw "写入数据失败: 第 1 批（第 4 至 6 行）: partial write；已导入 1 行，停在第 4 行";
      return { imported: part.length, failed: 0, rows_at_import_time: 0 };
    }, { skipErrors: false, stop: () => false, progress: () => undefined, describe: String });
    expect(firsts).toEqual([1, 4]);
    expect(end).toMatchObject({ imported: 4, stopped: true, stoppedAt: 4, errors: ["写入数据失败: 第 1 批（第 4 至 6 行）: partial write"] });
  });
});

describe("the stop of an import as the core words it", () => {
  const english = new CoreCatalogue(JSON.parse(readFileSync(join(__dirname, "../../../../locales/core/en-US.json"), "utf8")));
  it.each([
    ["数据转换失败: 无效的数字值: abc；已导入 0 行，停在第 15001 行", 0, 15001, true],
    ["写入数据失败: 第 2 批（第 1001 至 2000 行）: boom；该批次的数据可能已部分写入；已导入 1000 行，停在第 1001 行", 1000, 1001, true],
    ["导入数据的第 4 行不是有效的 JSON: invalid number；已导入 2 行，停在第 4 行", 2, 4, true],
    ["导入已停止：已导入 2000 行，停在第 2001 行，此后的行未写入", 2000, 2001, false],
    ["导入已停止：已导入 2000 行，停在第 2001 行；第 2001 至 2500 行在写入时停止，可能已部分写入", 2000, 2001, false],
  ])("reads %s in both languages", (text, written, at, suffix) => {
    for (const shown of [text, english.text(text)]) {
      const stop = stopOfError(shown);
      expect(stop, shown).toMatchObject({ written, at });
      expect(stop!.reason === shown, shown).toBe(!suffix);
      if (suffix) {
        expect(stop!.reason, shown).not.toMatch(/停在|stopped at row/);
        expect(shown.startsWith(stop!.reason), shown).toBe(true);
      }
    }
    expect(english.text(text)).not.toMatch(/[\u4e00-\u9fff]/);
  });
  it("reads nothing in another answer", () => {
    expect(stopOfError("数据导入失败: 全部 3 行均未导入")).toBeNull();
  });
});

describe("the core's error texts and the point form", () => {
  it.each([
    ["第 2 行格式错误：至少需要测量名和字段", 2],
    ["第 14 行列数不匹配", 14],
    ["数据点 3 转换失败: 数据点必须包含至少一个字段", 3],
    ["JSON 格式错误: expected value at line 4 column 2", 4],
    ["CSV 文件为空", null],
  ])("find the line of %s", (text, line) => {
    expect(lineOfError(text)).toBe(line);
  });

  it("reads k=v pairs, quoted values with commas included, and refuses a pair without a name", () => {
    expect(parsePairs('host=a, note="x, \\"y\\"",v=1.5')).toEqual([
      ["host", "a"],
      ["note", '"x, \\"y\\""'],
      ["v", "1.5"],
    ]);
    expect(parsePairs("")).toEqual([]);
    for (const bad of ["=1", "a", 'a="open', 'a="x"b', 'a="ends in \\"'])
      expect(parsePairs(bad), bad).toBeNull();
    // Inside quotes only \" and \\ are escapes, as in line protocol.
    for (const [typed, text] of [
      ['path="C:\\Users\\me\\new"', "C:\\Users\\me\\new"],
      ['re="\\d+\\.\\d+"', "\\d+\\.\\d+"],
      ['s="a\\\\b"', "a\\b"],
      ['s="tab\\tnot"', "tab\\tnot"],
      ['s="say \\"hi\\""', 'say "hi"'],
    ]) {
      const pairs = parsePairs(typed);
      expect(pairs && fieldValue(pairs[0][1]), typed).toBe(text);
    }
    expect([fieldValue("1.5"), fieldValue("TRUE"), fieldValue('"1.5"'), fieldValue("abc")]).toEqual([new ExactNumber("1.5"), true, "1.5", "abc"]);
  });
});
