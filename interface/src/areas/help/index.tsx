// The help area: the user manual, opened from the Help menu in the interface's language.
import { t } from "../../stores/i18n";
import { openScreenTab } from "../../stores/tabs";
import { registerActions, registerScreen } from "../../stores/registry";
import { HelpScreen } from "./HelpScreen";
import type { PageId } from "./model";
import "./help.css";

export function openHelp(page: PageId = "getting-started", anchor = ""): void {
  openScreenTab("help", t("help.title"), { page, anchor });
}

registerScreen({ id: "help", titleKey: "help.title", icon: "?", bar: true, render: (tab) => <HelpScreen tab={tab} /> });

registerActions({
  user_manual: () => openHelp(),
  shortcuts_help: () => openHelp("shortcuts"),
  sample_queries: () => openHelp("query-languages"),
  influxdb_docs: () => openHelp("influxdb-1"),
  api_docs: () => openHelp("command-channel"),
  report_issue: () => openHelp("reporting-issues"),
});
