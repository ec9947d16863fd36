// @vitest-environment node
// A query tab's text cut into statements, and whether the cursor stands inside a literal.
import { describe, expect, it } from "vitest";
import { insideLiteral, splitStatements } from "../../../../src/areas/query/statements";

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

describe("insideLiteral", () => {
  const cases: [string, string, boolean, boolean][] = [
    ["after a keyword", "SELECT * FROM cpu WHERE ", false, false],
    ["in a single-quoted value", "SELECT * FROM cpu WHERE host = 'se", false, true],
    ["after a closed value", "WHERE host = 'a' AND ", false, false],
    ["an escaped quote does not close", "WHERE host = 'it\\'s ", false, true],
    ["in a double-quoted name", 'SELECT "us', false, true],
    ["in a line comment", "SELECT 1 -- fro", false, true],
    ["after a line comment", "-- note\nSELECT ", false, false],
    ["in a block comment", "SELECT /* fr", false, true],
    ["after a block comment", "SELECT /* x */ ", false, false],
    ["a quote inside a comment opens nothing", "-- it's\nSELECT ", false, false],
    ["a Flux comment", 'from(bucket: "b") // ra', true, true],
    ["a regex is not a comment outside Flux", "WHERE host =~ /^a//", false, false],
  ];
  it.each(cases)("%s", (_, before, slash, want) => expect(insideLiteral(before, slash)).toBe(want));
});
