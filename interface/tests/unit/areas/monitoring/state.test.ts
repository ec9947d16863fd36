// The data sources that count as open, and slow runs reported to the core.
import { describe, expect, it } from "vitest";
import { openSources, reportSlowRuns } from "../../../../src/areas/monitoring/state";
import { activeTabId, lastRun, openQueryTab, tabs } from "../../../../src/stores/tabs";
import { callsOf, fakeCore } from "../../fake_core";

describe("open data sources", () => {
  it("are the connected connections' own, tab and tree databases, each once", () => {
    const conns = [
      { id: "a", database: "db1", dbType: "influxdb" },
      { id: "b", database: null, dbType: "influxdb" },
      { id: "s", database: null, dbType: "object-storage" },
      { id: "off", database: "x", dbType: "influxdb" },
    ];
    const got = openSources(
      conns,
      (id) => id !== "off",
      [
        { connectionId: "a", database: "db1" },
        { connectionId: "b", database: null },
        { connectionId: "off", database: "x" },
      ],
      (id) => (id === "a" ? ["_internal", "db2", "db1"] : []),
    );
    expect(got.map((s) => `${s.connectionId}/${s.database}`)).toEqual(["a/db1", "a/_internal", "a/db2", "b/default"]);
  });

  it("report a query tab's slow runs to the core, and only those", async () => {
    const core = fakeCore({ record_query_performance: () => null, save_tab_to_workspace: () => "t", set_active_workspace_tab: () => null });
    tabs.value = [];
    activeTabId.value = null;
    const tab = openQueryTab({ title: "q", connectionId: "c1", database: "e2e" });
    tab.lastQuery.value = "SELECT 1";
    reportSlowRuns();
    lastRun.value = { rows: 3, ms: 120, at: new Date(), ok: true };
    lastRun.value = { rows: 6, ms: 6200.4, at: new Date(), ok: true };
    await new Promise((r) => setTimeout(r, 10));
    expect(callsOf(core, "record_query_performance")).toEqual([{ query: "SELECT 1", database: "e2e", connectionId: "c1", executionTime: 6200, rowsReturned: 6, success: true }]);
  });
});
