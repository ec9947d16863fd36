// @vitest-environment node
import { describe, expect, it } from "vitest";
import { ExactNumber, needsExact, parseJson, stringifyJson } from "../../../src/core/json";

const exact = (t: string) => new ExactNumber(t);

describe("parseJson keeps every digit", () => {
  it.each([
    // integers at and past the edge of a JS number
    ["9007199254740991", 9007199254740991],
    ["-9007199254740991", -9007199254740991],
    ["9007199254740992", exact("9007199254740992")],
    ["9007199254740993", exact("9007199254740993")],
    ["9223372036854775807", exact("9223372036854775807")],
    [" \n\t9223372036854775807 ", exact("9223372036854775807")],
    ["-9223372036854775808", exact("-9223372036854775808")],
    ["18446744073709551615", exact("18446744073709551615")],
    ["1700000000123456789", exact("1700000000123456789")],
    ["1234567890123456789012345678901234567890", exact("1234567890123456789012345678901234567890")],
    // decimals are JS numbers (correctly rounded by JSON.parse, printed shortest by JS)
    ["123456789.12345679", 123456789.12345679],
    ["0.30000000000000004", 0.30000000000000004],
    ["12345678901234567.5", 12345678901234567.5],
    ["1.7976931348623157e308", 1.7976931348623157e308],
    ["1e-310", 1e-310],
    ["0e400", 0],
    ["-0.0e-999", -0],
    // out of the double's range
    ["1e400", exact("1e400")],
    ["-1.5E+309", exact("-1.5E+309")],
    ["1e-400", exact("1e-400")],
  ])("%s", (text, want) => {
    expect(parseJson(text)).toEqual(want);
    expect(parseJson(`{"v":[${text}]}`)).toEqual({ v: [want] });
  });

  it("a shown double prints as the server's text", () => {
    for (const t of ["123456789.12345679", "0.1", "5e-324", "2.2250738585072014e-308", "98.60000000000001"])
      expect(String(parseJson(t))).toBe(t);
  });

  it("keeps the digits of an answer with nanosecond times and leaves its strings alone", () => {
    const text = JSON.stringify({
      results: [{ series: [{ name: "m", columns: ["time", "id", "note"], values: [] }] }],
    }).replace(
      '"values":[]',
      '"values":[[1700000000123456789,"12345678901234567890","a\\"1234567890123456789"],' +
        '[1700000000123456790, 9007199254740993 ,"x\\\\"],[1700000000123456791,-1e400,"\\u00001e999"]]',
    );
    const v = parseJson(text) as { results: { series: { values: unknown[][] }[] }[] };
    expect(v.results[0].series[0].values).toEqual([
      [exact("1700000000123456789"), "12345678901234567890", 'a"1234567890123456789'],
      [exact("1700000000123456790"), exact("9007199254740993"), "x\\"],
      [exact("1700000000123456791"), exact("-1e400"), "\u00001e999"],
    ]);
  });

  it("is JSON.parse for every text without such a number, whatever its strings hold", () => {
    const texts = [
      '{"a":"9223372036854775807","b":1.5,"c":[true,false,null],"d":{"e":"x\\"9007199254740993"}}',
      '["\\\\", 12345678901234567.25, "1e400", "\\ue000z", "\ue001"]',
      '  [ 1 , 2.5e300 , -0 , "" ]  ',
      "[1.2345678901234567e-300]",
    ];
    for (const t of texts) expect(parseJson(t)).toEqual(JSON.parse(t));
  });

  it("marks no string of the text as a number, even one in the private-use area", () => {
    let all = "";
    for (let c = 0xe000; c < 0xe010; c++) all += String.fromCharCode(c);
    for (const strings of ["\ue000" + "9", "\\ue0009", all]) {
      const t = `[${JSON.stringify(strings)}, 9007199254740993, {"k": [1e400, "\\uE0011"]}]`;
      const want = [JSON.parse(JSON.stringify(strings)), exact("9007199254740993"), { k: [exact("1e400"), "\ue0011"] }];
      expect(parseJson(t)).toEqual(want);
    }
  });

  it.each(["[9007199254740993,", "{9007199254740993:1}", "[1e400]x", '"9007199254740993', "[01e999]", ""])(
    "refuses %j as JSON.parse does",
    (t) => {
      expect(() => parseJson(t)).toThrow(SyntaxError);
    },
  );

  it("needsExact names the tokens a JS number changes", () => {
    expect(["1", "-9007199254740991", "1.5", "1e308", "0.000"].map(needsExact)).toEqual([false, false, false, false, false]);
    expect(["9007199254740992", "-9007199254740993", "2e308", "1e-324"].map(needsExact)).toEqual([true, true, true, true]);
  });
});

describe("stringifyJson", () => {
  it("writes ExactNumbers as their text and the rest as JSON.stringify", () => {
    const v = { a: exact("9223372036854775807"), b: [exact("-1e400"), 1.5, "s"], c: undefined, d: null };
    expect(stringifyJson(v)).toBe('{"a":9223372036854775807,"b":[-1e400,1.5,"s"],"d":null}');
    expect(stringifyJson([exact("1")], 1)).toBe("[\n 1\n]");
    expect(stringifyJson({ x: 1 })).toBe('{"x":1}');
    expect(stringifyJson(undefined)).toBeUndefined();
  });

  it("round-trips through parseJson, strings holding the marker character included", () => {
    const v = ["\ue000" + "1\ue000", exact("9007199254740993"), { "\ue000": exact("1700000000123456789"), s: "\ue001" }];
    const text = stringifyJson(v);
    expect(text).toContain("9007199254740993");
    expect(parseJson(text)).toEqual(v);
  });
});
