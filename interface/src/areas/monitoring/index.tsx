// The monitoring area: one screen (area bar, View and Query menus, a connection's menu) with the
// open data sources, the server's figures, slow queries, diagnostics and the system monitor.
import { registerActions, registerConnectionMenu, registerScreen } from "../../stores/registry";
import { t } from "../../stores/i18n";
import { openScreenTab } from "../../stores/tabs";
import { MonitoringScreen, type Section } from "./MonitoringScreen";
import { monitorConnection, reportSlowRuns } from "./state";
import "./monitoring.css";

registerScreen({ id: "monitoring", titleKey: "monitoring.title", icon: "◔", bar: true, render: (tab) => <MonitoringScreen tab={tab} /> });

export function openMonitoring(section?: Section): void {
  openScreenTab("monitoring", t("monitoring.title"), section ? { section } : {});
}

registerActions({
  "navigate:/performance": () => openMonitoring(),
  query_performance: () => openMonitoring("slow"),
});

registerConnectionMenu({
  id: "monitoring",
  labelKey: "monitoring.openFor",
  when: (c) => c.dbType !== "object-storage",
  run: (c) => {
    monitorConnection.value = c.id;
    openMonitoring("server");
  },
});

reportSlowRuns();
