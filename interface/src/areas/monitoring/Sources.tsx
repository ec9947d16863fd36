// The open data sources: a card each with its query statistics, its size figures and health,
// and the history the collector keeps of it.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { coreText } from "../../stores/coreText";
import { stateOf } from "../../stores/connections";
import { t } from "../../stores/i18n";
import { theme } from "../../stores/settings";
import { Chart } from "../../ui/Chart";
import { Figure, NotAvailable } from "./Figures";
import type { Frame } from "./model";
import { currentSources, monitorConfig, openedSourceFigures, sourceFigures, sourceHistory, type DataSourceMetrics, type Json } from "./state";
import { useAnswer } from "./useAnswer";

const FIELDS: (keyof DataSourceMetrics)[] = [
  "activeQueries",
  "totalQueriesToday",
  "averageQueryTime",
  "slowQueriesCount",
  "failedQueriesCount",
  "connectionLatency",
  "databaseSize",
  "tableCount",
  "recordCount",
];

function History({ sourceKey, name }: { sourceKey: string; name: string }) {
  const [range, setRange] = useState("1h");
  const answer = useAnswer(() => sourceHistory(sourceKey, range), [sourceKey, range]);
  const series = useMemo(() => {
    const h = answer.data?.history ?? [];
    const times = Float64Array.from(h.map((x) => Date.parse(x.timestamp) / 1000));
    return [
      { label: t("monitoring.figure.latency"), times, values: h.map((x) => x.latency) },
      { label: t("monitoring.figure.queries"), times, values: h.map((x) => x.queries) },
      { label: t("monitoring.figure.errors"), times, values: h.map((x) => x.errors) },
    ];
  }, [answer.data]);
  return (
    <div class="history">
      <label class="inline">
        <span>{t("monitoring.range")}</span>
        <select value={range} onChange={(e) => setRange((e.target as HTMLSelectElement).value)}>
          {["1h", "6h", "24h"].map((r) => (
            <option value={r} key={r}>
              {t("monitoring.last", { span: r })}
            </option>
          ))}
        </select>
      </label>
      {answer.error && <pre class="error-text small" role="alert">{answer.error}</pre>}
      {answer.data && answer.data.history.length === 0 && <p class="empty-state">{t("monitoring.noHistory")}</p>}
      {answer.data && answer.data.history.length > 0 && <Chart series={series} label={t("monitoring.historyOf", { name })} dark={theme.value === "dark"} timeLabel={t("common.time")} />}
    </div>
  );
}

function Card({ m, onRefresh }: { m: DataSourceMetrics; onRefresh: () => void }) {
  const [history, setHistory] = useState(false);
  const name = `${m.connectionName} / ${m.databaseName}`;
  const frames: Frame[] = [{ base: [], names: m.unavailable ?? [] }];
  const latencyFailed = typeof m.connectionLatency === "number" && m.connectionLatency < 0;
  return (
    <section class={"source-card health-" + m.healthScore} aria-label={name}>
      <header class="source-head">
        <h3>{name}</h3>
        <span class={"badge " + m.status}>{t("monitoring.status." + (m.isConnected ? "connected" : "disconnected"))}</span>
        <span class={"badge health " + m.healthScore}>{t("monitoring.health." + m.healthScore)}</span>
        <span class="spacer" />
        <button type="button" class="icon" aria-label={t("monitoring.refreshNamed", { name })} title={t("monitoring.refresh")} onClick={onRefresh}>
          ⟳
        </button>
        <button type="button" aria-pressed={history ? "true" : "false"} aria-label={t("monitoring.historyOf", { name })} onClick={() => setHistory(!history)}>
          {t("monitoring.history")}
        </button>
      </header>
      <p class="muted small">
        {m.dbType}
        {m.dbVersion ? " " + m.dbVersion : ""}
      </p>
      <dl class="figures" aria-label={t("monitoring.statisticsOf", { name })}>
        {FIELDS.map((k) => (
          <div class="figure" key={k}>
            <dt>{t("monitoring.figure." + k)}</dt>
            <dd>
              {!m.isConnected ? (
                // Nothing is read of a source that is not connected: its figures are not zeros.
                <NotAvailable entry={k} reason={t("monitoring.why.disconnected")} />
              ) : k === "connectionLatency" && latencyFailed ? (
                <span class="bad">{t("monitoring.probeFailed")}</span>
              ) : (
                <Figure value={m[k] as Json} path={[k]} frames={frames} />
              )}
            </dd>
          </div>
        ))}
      </dl>
      {m.issues.length > 0 && (
        <ul class="issues" aria-label={t("monitoring.issues")}>
          {m.issues.map((x) => (
            <li key={x}>{coreText(x)}</li>
          ))}
        </ul>
      )}
      {m.recommendations.length > 0 && (
        <ul class="advice" aria-label={t("monitoring.recommendations")}>
          {m.recommendations.map((x) => (
            <li key={x}>{coreText(x)}</li>
          ))}
        </ul>
      )}
      {history && <History sourceKey={`${m.connectionId}/${m.databaseName}`} name={name} />}
    </section>
  );
}

export function Sources({ active }: { active: boolean }) {
  const sources = currentSources();
  const keys = sources.map((s) => s.connectionId + "/" + s.database);
  const joined = keys.join("\n");
  const answer = useAnswer(() => (keys.length ? openedSourceFigures(keys) : Promise.resolve([])), [joined]);
  const [cards, setCards] = useState<DataSourceMetrics[]>([]);
  useEffect(() => setCards(answer.data ?? []), [answer.data]);
  // A connection being re-tested reads as disconnected for a moment: ask again shortly.
  const retries = useRef(0);
  useEffect(() => {
    const stale = (answer.data ?? []).some((m) => !m.isConnected && stateOf(m.connectionId) === "connected");
    if (!stale) {
      retries.current = 0;
      return;
    }
    if (retries.current >= 3) return;
    retries.current++;
    const timer = setTimeout(() => void answer.run(), 1500);
    return () => clearTimeout(timer);
  }, [answer.data]);
  const cfg = monitorConfig.value;
  useEffect(() => {
    if (!active || !cfg || !cfg.autoRefresh || cfg.refreshInterval <= 0) return;
    const timer = setInterval(() => void answer.run(), cfg.refreshInterval * 1000);
    return () => clearInterval(timer);
  }, [cfg, answer.run, active]);
  const refreshOne = async (m: DataSourceMetrics) => {
    const fresh = await sourceFigures(`${m.connectionId}/${m.databaseName}`).catch(() => null);
    if (fresh) setCards(cards.map((c) => (c.connectionId === m.connectionId && c.databaseName === m.databaseName ? fresh : c)));
  };
  return (
    <div class="section-body">
      <div class="toolbar">
        <p class="hint">{t("monitoring.sourcesHint")}</p>
        <span class="spacer" />
        <button type="button" onClick={() => void answer.run()} disabled={answer.busy}>
          {answer.busy ? t("common.loading") : t("monitoring.refresh")}
        </button>
      </div>
      {keys.length === 0 && <p class="empty-state">{t("monitoring.noSources")}</p>}
      {answer.error && <pre class="error-text" role="alert">{answer.error}</pre>}
      <div class="source-cards">
        {cards.map((m) => (
          <Card key={m.connectionId + "/" + m.databaseName} m={m} onRefresh={() => void refreshOne(m)} />
        ))}
      </div>
    </div>
  );
}
