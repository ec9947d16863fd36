// The dashboards area: the list of dashboards (area bar, View menu) and a tab per dashboard.
import { registerActions, registerScreen } from "../../stores/registry";
import { t } from "../../stores/i18n";
import { openScreenTab } from "../../stores/tabs";
import { DashboardsScreen } from "./DashboardsScreen";
import { DashboardScreen } from "./DashboardScreen";
import "./dashboards.css";

registerScreen({ id: "dashboards", titleKey: "dashboards.title", icon: "▦", bar: true, render: () => <DashboardsScreen /> });
registerScreen({ id: "dashboard", titleKey: "dashboards.dashboard", render: (tab) => <DashboardScreen tab={tab} /> });

registerActions({
  "navigate:/visualization": () => void openScreenTab("dashboards", t("dashboards.title")),
});
