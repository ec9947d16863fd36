// A connection's details (what is saved, its state, the server's own account, its pool) and the
// health of every connected connection, with the background monitor's switch.
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import type { ConnectionConfig, ConnectionTestResult } from "../../../core/types";
import { has, language, t } from "../../../stores/i18n";
import { coreText } from "../../../stores/coreText";
import { errorMessage } from "../../../stores/notices";
import { useAction } from "../../../stores/useAction";
import { connections, refreshStatuses } from "../../../stores/connections";
import { dialog } from "../../../stores/ui";
import { Dialog } from "../../../ui/Dialog";
import { CheckField, TextField } from "../../../ui/Field";
import { FactList } from "../../../ui/Facts";
import { connectionInfo, healthOfAll, poolStats, watchConnections, type ConnectionInfo, type PoolStats } from "../state";
import { serverFacts } from "../model";

/** Whether this page started the background health monitor (the core does not say). */
export const monitoring = signal(false);

function when(iso: string | null | undefined): string {
  if (!iso) return "—";
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString(language.value);
}

function Facts(p: { label: string; rows: [string, string, boolean?][] }) {
  return (
    <section aria-label={p.label}>
      <h3>{p.label}</h3>
      <FactList rows={p.rows} />
    </section>
  );
}

export function openDetails(c: ConnectionConfig): void {
  dialog.value = { kind: "custom", render: (close) => <DetailsDialog connection={c} onClose={close} /> };
}

export function openHealth(): void {
  dialog.value = { kind: "custom", render: (close) => <HealthDialog onClose={close} /> };
}

function DetailsDialog(p: { connection: ConnectionConfig; onClose: () => void }) {
  const [info, setInfo] = useState<ConnectionInfo | null>(null);
  const [pool, setPool] = useState<PoolStats | string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    connectionInfo(p.connection.id).then(setInfo, (e) => setError(errorMessage(e)));
    poolStats(p.connection.id).then(setPool, (e) => setPool(errorMessage(e)));
  }, []);
  const st = info?.status;
  return (
    <Dialog title={t("connections.detailsOf", { name: p.connection.name })} onClose={p.onClose} wide closeLabel={t("common.close")}>
      {error && <pre class="error-text" role="alert">{error}</pre>}
      {!info && !error && <p role="status">{t("common.loading")}</p>}
      {info && (
        <>
          <Facts
            label={t("connections.details.saved")}
            rows={[
              [t("connections.field.name"), info.name],
              [t("connections.details.kind"), info.dbType],
              [t("connections.details.address"), `${info.host}:${info.port}`],
              [t("connections.field.username"), info.username ?? "—"],
              [t("connections.details.created"), when(info.createdAt)],
              [t("connections.details.updated"), when(info.updatedAt)],
            ]}
          />
          <Facts
            label={t("connections.details.state")}
            rows={[
              [t("connections.details.status"), t("connections.state." + (st?.status ?? "disconnected"))],
              [t("connections.details.lastConnected"), when(st?.last_connected)],
              [t("connections.details.latency"), st?.latency != null ? t("connections.details.ms", { ms: st.latency }) : "—"],
              ...(st?.error ? ([[t("connections.details.error"), coreText(st.error)]] as [string, string][]) : []),
            ]}
          />
          {info.serverInfo != null ? (
            <Facts label={t("connections.details.server")} rows={serverFacts(info.serverInfo, (m) => (has("connections.details.member." + m) ? t("connections.details.member." + m) : m))} />
          ) : (
            <p class="hint">{t("connections.details.serverWhenConnected")}</p>
          )}
        </>
      )}
      {typeof pool === "string" && (
        <section aria-label={t("connections.details.pool")}>
          <h3>{t("connections.details.pool")}</h3>
          <p class="error-text">{pool}</p>
        </section>
      )}
      {pool && typeof pool !== "string" && (
        <Facts
          label={t("connections.details.pool")}
          rows={[
            [t("connections.pool.total"), String(pool.total_connections)],
            [t("connections.pool.active"), String(pool.active_connections)],
            [t("connections.pool.idle"), String(pool.idle_connections)],
            [t("connections.pool.available"), String(pool.available_permits)],
            [t("connections.pool.max"), String(pool.max_connections)],
          ]}
        />
      )}
    </Dialog>
  );
}

function HealthDialog(p: { onClose: () => void }) {
  const [results, setResults] = useState<Record<string, ConnectionTestResult> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [interval, setIntervalText] = useState("30");
  const { busy: switching, error: monitorError, setError: setMonitorError, run } = useAction();
  const check = () => {
    setResults(null);
    setError(null);
    healthOfAll()
      .then(setResults, (e) => setError(errorMessage(e)))
      .finally(() => void refreshStatuses().catch(() => undefined));
  };
  useEffect(check, []);

  const toggleMonitor = async (on: boolean) => {
    setMonitorError(null);
    const seconds = Number(interval);
    if (on && (!Number.isInteger(seconds) || seconds < 1)) return setMonitorError(t("connections.monitor.intervalBad"));
    await run(
      () => watchConnections(on, seconds),
      () => (monitoring.value = on),
    );
  };

  const nameOf = (id: string) => connections.value.find((c) => c.id === id)?.name ?? id;
  const entries = results ? Object.entries(results) : [];
  return (
    <Dialog
      title={t("connections.health.title")}
      onClose={p.onClose}
      wide
      closeLabel={t("common.close")}
      footer={
        <button type="button" onClick={check} disabled={!results && !error}>
          {t("connections.health.again")}
        </button>
      }
    >
      {!results && !error && <p role="status">{t("connections.testing")}</p>}
      {error && <pre class="error-text" role="alert">{error}</pre>}
      {results && entries.length === 0 && <p role="status">{t("connections.health.none")}</p>}
      {entries.length > 0 && (
        <ul class="list" aria-label={t("connections.health.results")}>
          {entries.map(([id, r]) => (
            <li class="list-item">
              <strong>{nameOf(id)}</strong>
              <span class={r.success ? "ok" : "bad"}>
                {r.success ? t("connections.testOk", { ms: r.latency ?? 0 }) + (r.server_version ? " · " + r.server_version : "") : coreText(r.error) ?? t("connections.testFailed")}
              </span>
            </li>
          ))}
        </ul>
      )}
      <section aria-label={t("connections.monitor.title")}>
        <h3>{t("connections.monitor.title")}</h3>
        <p class="hint">{t("connections.monitor.hint")}</p>
        <TextField label={t("connections.monitor.interval")} type="number" value={interval} disabled={monitoring.value} onInput={setIntervalText} />
        <CheckField label={t("connections.monitor.switch")} checked={monitoring.value} disabled={switching} onChange={(v) => void toggleMonitor(v)} />
        {monitorError && <p class="error-text" role="alert">{monitorError}</p>}
      </section>
    </Dialog>
  );
}
