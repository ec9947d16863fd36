// The system screen's parts, one at a time.
import { t } from "../../stores/i18n";
import type { Tab } from "../../stores/tabs";
import { FontsScreen } from "./FontsScreen";
import { LogsScreen } from "./LogsScreen";
import { RecentFiles } from "./RecentFiles";
import { SystemScreen } from "./SystemScreen";

export type Section = "info" | "logs" | "fonts" | "files";
const SECTIONS: Section[] = ["info", "logs", "fonts", "files"];

export function SystemTabs({ tab }: { tab: Tab }) {
  const raw = tab.params.value.section;
  const section: Section = SECTIONS.includes(raw as Section) ? (raw as Section) : "info";
  const go = (s: Section) => (tab.params.value = { ...tab.params.value, section: s });
  return (
    <div class="sys">
      <div class="sys-tabs" role="tablist" aria-label={t("system.title")}>
        {SECTIONS.map((s) => (
          <button type="button" role="tab" key={s} id={`sys-tab-${s}`} aria-controls={`sys-panel-${s}`} aria-selected={s === section ? "true" : "false"} onClick={() => go(s)}>
            {t("system.section." + s)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`sys-panel-${section}`} aria-labelledby={`sys-tab-${section}`} class="sys-panel">
        {section === "info" && <SystemScreen />}
        {section === "logs" && <LogsScreen />}
        {section === "fonts" && <FontsScreen />}
        {section === "files" && <RecentFiles />}
      </div>
    </div>
  );
}
