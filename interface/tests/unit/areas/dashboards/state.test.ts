// Variables whose choices come from a statement, and the values a dashboard runs with.
import { describe, expect, it } from "vitest";
import type { ResultView } from "../../../../src/stores/results";
import { choicesOf, queryChoices, variableValues } from "../../../../src/areas/dashboards/state";
import type { Dashboard } from "../../../../src/areas/dashboards/api";

describe("variables whose choices come from a statement", () => {
  const view = (columns: string[], rows: unknown[][]): ResultView => ({ series: [{ statement: 0, name: "cpu", tags: null, columns, rows }], errors: [] }) as unknown as ResultView;

  it.each([
    ["SHOW TAG VALUES answers key and value", ["key", "value"], [["host", "web-1"], ["host", "db-2"], ["host", "web-1"]], ["web-1", "db-2"]],
    ["a SELECT gives its first column besides time", ["time", "host", "n"], [["2026-01-01T00:00:00Z", "a", 1], ["2026-01-01T00:00:01Z", null, 2]], ["a"]],
    ["numbers as the server wrote them", ["value"], [[12], [3.5]], ["12", "3.5"]],
  ])("%s", (_, columns, rows, want) => {
    expect(choicesOf(view(columns, rows))).toEqual(want);
  });

  it("takes the chosen value while the server still lists it, else the first choice", () => {
    const d = { id: "d1", variables: [{ name: "host", var_type: "query", label: "Host", default_value: "", options: null, query: "SHOW TAG VALUES WITH KEY = host" }, { name: "fixed", var_type: "text", label: "", default_value: "x", options: null, query: null }] } as unknown as Dashboard;
    queryChoices.value = { d1: { host: { values: ["web-1", "db-2"], error: null } } };
    expect(variableValues(d, { host: "db-2" })).toEqual({ host: "db-2", fixed: "x" });
    expect(variableValues(d, { host: "gone" })).toEqual({ host: "web-1", fixed: "x" });
    expect(variableValues(d, {})).toEqual({ host: "web-1", fixed: "x" });
  });
});
