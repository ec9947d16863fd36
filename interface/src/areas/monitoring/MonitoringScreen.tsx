// The monitoring screen: the connection it looks at and its sections.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { connect, connections, stateOf } from "../../stores/connections";
import { reportError } from "../../stores/notices";
import { activeTabId, type Tab } from "../../stores/tabs";
import { Diagnostics, Server, Settings, SlowQueries, SystemMonitor } from "./Sections";
import { Sources } from "./Sources";
import { loadMonitorConfig, monitorConnection } from "./state";

export const SECTIONS = ["sources", "server", "slow", "diagnostics", "system", "settings"] as const;
export type Section = (typeof SECTIONS)[number];

export function MonitoringScreen({ tab }: { tab: Tab }) {
  const asked = tab.params.value.section as Section | undefined;
  const [section, setSection] = useState<Section>(asked && SECTIONS.includes(asked) ? asked : "sources");
  useEffect(() => {
    if (asked && SECTIONS.includes(asked)) setSection(asked);
  }, [tab.params.value]);
  // The program's settings until the window's own are saved.
  useEffect(loadMonitorConfig, []);
  // Figures are read again only while the tab is in front.
  const active = activeTabId.value === tab.id;
  const usable = connections.value.filter((c) => c.dbType !== "object-storage");
  const chosen = monitorConnection.value && usable.some((c) => c.id === monitorConnection.value) ? monitorConnection.value : null;
  const id = chosen ?? usable.find((c) => stateOf(c.id) === "connected")?.id ?? null;
  const connected = id ? stateOf(id) === "connected" : false;
  return (
    <div class="monitoring">
      <div class="toolbar monitoring-bar">
        <h1 class="dashboard-name">{t("monitoring.title")}</h1>
        <label class="inline">
          <span>{t("monitoring.connection")}</span>
          <select value={id ?? ""} onChange={(e) => (monitorConnection.value = (e.target as HTMLSelectElement).value || null)}>
            <option value="">{t("monitoring.chooseConnection")}</option>
            {usable.map((c) => (
              <option value={c.id} key={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
        {id && !connected && (
          <button type="button" onClick={() => connect(id).catch(reportError)}>
            {t("monitoring.connect")}
          </button>
        )}
      </div>
      <nav class="segmented sections" aria-label={t("monitoring.sections")}>
        {SECTIONS.map((s) => (
          <button type="button" key={s} aria-pressed={section === s ? "true" : "false"} onClick={() => setSection(s)}>
            {t("monitoring.section." + s)}
          </button>
        ))}
      </nav>
      <div class="monitoring-body" role="region" aria-label={t("monitoring.section." + section)}>
        {section === "sources" && <Sources active={active} />}
        {section === "server" && <Server key={id ?? ""} connectionId={connected ? id : null} />}
        {section === "slow" && <SlowQueries connectionId={id} />}
        {section === "diagnostics" && <Diagnostics key={id ?? ""} connectionId={connected ? id : null} />}
        {section === "system" && <SystemMonitor connectionId={id} active={active} />}
        {section === "settings" && <Settings />}
      </div>
    </div>
  );
}
