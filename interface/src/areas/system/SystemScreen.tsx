// What the program and the machine are: version and platform, the machine's figures, the local
// servers and their ports (read only), and the health check of a saved connection.
import { useEffect, useState } from "preact/hooks";
import { has, language, t } from "../../stores/i18n";
import { reportError } from "../../stores/notices";
import { useAction } from "../../stores/useAction";
import { connections } from "../../stores/connections";
import { SelectField } from "../../ui/Field";
import { FactList } from "../../ui/Facts";
import { appMetadata, cleanupResources, closeWindow, healthCheck, machineInfo, platformInfo, readServers, watchServers, windowLabels, type AppMetadata, type HealthCheckResult, type Servers, type SystemInfo } from "./state";
import { formatBytes } from "./logs";
import { coreText } from "../../stores/coreText";

function Facts(p: { label: string; rows: [string, string][] }) {
  return (
    <section class="sys-section" aria-label={p.label}>
      <h2>{p.label}</h2>
      <FactList rows={p.rows} />
    </section>
  );
}

function AboutFacts() {
  const [meta, setMeta] = useState<AppMetadata | null>(null);
  const [platform, setPlatform] = useState<{ os: string; arch: string; family: string } | null>(null);
  useEffect(() => {
    appMetadata().then(setMeta).catch(reportError);
    platformInfo().then(setPlatform).catch(reportError);
  }, []);
  if (!meta) return null;
  return (
    <Facts
      label={t("system.info.about")}
      rows={[
        [t("system.info.name"), meta.name],
        [t("system.info.version"), meta.version],
        [t("system.info.description"), coreText(meta.description)],
        [t("system.info.platform"), platform ? `${platform.os} ${platform.arch} (${platform.family})` : "…"],
        [t("system.info.license"), meta.license],
        [t("system.info.authors"), meta.authors.map((x) => coreText(x)).join(", ")],
        [t("system.info.repository"), meta.repository],
        [t("system.info.features"), Object.entries(meta.features).filter(([, on]) => on).map(([k]) => (has("system.feature." + k) ? t("system.feature." + k) : k)).join(", ")],
      ]}
    />
  );
}

function MachineFacts() {
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const act = useAction();
  const busy = act.busy;
  // A refusal is told as a notice.
  const load = () => act.run(() => machineInfo().then(setInfo, reportError));
  useEffect(() => void load(), []);
  const n = (v: number) => v.toLocaleString(language.value);
  return (
    <>
      {info && (
        <Facts
          label={t("system.info.machine")}
          rows={[
            [t("system.info.version"), info.version],
            [t("system.info.uptime"), coreText(info.uptime)],
            [t("system.info.cpu"), info.cpu_usage.toFixed(1) + " %"],
            [t("system.info.memory"), formatBytes(info.memory_usage)],
            [t("system.info.disk"), t("system.info.diskValue", { used: formatBytes(info.disk_usage.used), total: formatBytes(info.disk_usage.total), percent: info.disk_usage.usage_percent.toFixed(1) })],
            [t("system.info.network"), t("system.info.networkValue", { sent: formatBytes(info.network_stats.bytes_sent), received: formatBytes(info.network_stats.bytes_received), psent: n(info.network_stats.packets_sent), preceived: n(info.network_stats.packets_received) })],
          ]}
        />
      )}
      <button type="button" disabled={busy} onClick={() => void load()}>
        {t("system.info.refresh")}
      </button>
    </>
  );
}

function LocalServers() {
  const [{ ports, embedded, video }, setServers] = useState<Servers>({ ports: null, embedded: undefined, video: undefined });
  const load = () => readServers((change) => setServers((s) => ({ ...s, ...change })));
  useEffect(() => {
    load();
    // The port manager and the embedded server tell when their ports change.
    return watchServers(load);
  }, []);
  const port = (p: number | null | undefined) => (p === undefined ? "…" : p === null ? t("system.info.notRunning") : String(p));
  return (
    <section class="sys-section" aria-label={t("system.info.servers")}>
      <h2>{t("system.info.servers")}</h2>
      <FactList
        rows={[
          [t("system.info.embedded"), port(embedded)],
          [t("system.info.video"), port(video)],
        ]}
      />
      {ports && Object.keys(ports).length > 0 && (
        <table class="sys-table" aria-label={t("system.info.ports")}>
          <thead>
            <tr>
              <th>{t("system.info.service")}</th>
              <th>{t("system.info.port")}</th>
              <th>{t("system.info.portState")}</th>
              <th>{t("system.info.lastCheck")}</th>
            </tr>
          </thead>
          <tbody>
            {Object.values(ports).map((p) => (
              <tr key={p.service_name}>
                <td>{has("system.service." + p.service_name) ? t("system.service." + p.service_name) : p.service_name}</td>
                <td class="num">{p.port}</td>
                <td>{p.is_available ? t("system.info.portFree") : t("system.info.portHeld")}</td>
                <td>{new Date(p.last_check.secs_since_epoch * 1000).toLocaleString(language.value)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {ports && Object.keys(ports).length === 0 && <p class="empty-state">{t("system.info.noPorts")}</p>}
      <button type="button" onClick={load}>
        {t("system.info.refreshServers")}
      </button>
    </section>
  );
}

function Windows() {
  const [labels, setLabels] = useState<string[] | null>(null);
  const load = () => windowLabels().then(setLabels).catch(reportError);
  useEffect(() => void load(), []);
  const close = async (label: string) => {
    await closeWindow(label, () => void load());
  };
  return (
    <section class="sys-section" aria-label={t("system.info.windows")}>
      <h2>{t("system.info.windows")}</h2>
      {labels && (
        <ul class="sys-windows" aria-label={t("system.info.windows")}>
          {labels.map((l) => (
            <li key={l}>
              <span>{l === "main" ? t("system.info.mainWindow") : l}</span>
              {l !== "main" && (
                <button type="button" aria-label={t("system.info.closeWindow", { label: l })} onClick={() => void close(l)}>
                  {t("common.close")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <button type="button" onClick={() => void load()}>
        {t("system.info.refreshWindows")}
      </button>
    </section>
  );
}

function Cleanup() {
  const act = useAction();
  const busy = act.busy;
  // A refusal is told as a notice.
  const run = () => act.run(() => cleanupResources().catch(reportError));
  return (
    <section class="sys-section" aria-label={t("system.info.cleanup")}>
      <h2>{t("system.info.cleanup")}</h2>
      <p class="hint">{t("system.info.cleanupHint")}</p>
      <button type="button" disabled={busy} onClick={() => void run()}>
        {t("system.info.cleanupRun")}
      </button>
    </section>
  );
}

function HealthCheck() {
  const list = connections.value;
  const [id, setId] = useState("");
  const [result, setResult] = useState<HealthCheckResult | null>(null);
  const act = useAction();
  const { busy, error } = act;
  const chosen = id || list[0]?.id || "";
  const run = () => {
    setResult(null);
    return act.run(() => healthCheck(chosen), setResult);
  };
  return (
    <section class="sys-section" aria-label={t("system.info.health")}>
      <h2>{t("system.info.health")}</h2>
      {list.length === 0 ? (
        <p class="empty-state">{t("system.info.noConnections")}</p>
      ) : (
        <div class="row">
          <SelectField label={t("system.info.connection")} value={chosen} onChange={setId} options={list.map((c) => ({ value: c.id, label: c.name }))} />
          <button type="button" disabled={busy || !chosen} onClick={() => void run()}>
            {t("system.info.check")}
          </button>
        </div>
      )}
      <div role="status" aria-label={t("system.info.healthResult")}>
        {result && (
          <p class={result.status === "healthy" ? "ok" : "bad"}>
            {result.status === "healthy" ? t("system.info.healthy", { ms: result.latency ?? 0 }) : t("system.info.unhealthy", { error: result.error ?? "" })}
          </p>
        )}
        {error && <p class="error-text">{error}</p>}
      </div>
    </section>
  );
}

export function SystemScreen() {
  return (
    <div class="sys-screen system-screen">
      <div class="sys-columns">
        <div>
          <AboutFacts />
          <MachineFacts />
        </div>
        <div>
          <LocalServers />
          <HealthCheck />
          <Windows />
          <Cleanup />
        </div>
      </div>
    </div>
  );
}
