// The monitoring screen's sections beyond the data sources: the server's charts and figures,
// slow queries and advice, the diagnostic reports, the system monitor and the settings.
import { useEffect, useMemo, useState } from "preact/hooks";
import { language, t } from "../../stores/i18n";
import { notify, reportError } from "../../stores/notices";
import { theme } from "../../stores/settings";
import { connections } from "../../stores/connections";
import { Chart, type ChartSeries } from "../../ui/Chart";
import { CheckField, SelectField, TextField } from "../../ui/Field";
import { Figures, NotAvailable } from "./Figures";
import { formatFigure, pointsOf, unavailableEntry } from "./model";
import {
  adviceOn,
  bottlenecks,
  fixedMonitorConfig,
  healthCheck,
  keepAdvice,
  localReport,
  lockWaits,
  monitorConfig,
  monitorHealth,
  monitorRunning,
  performanceReport,
  poolFigures,
  saveMonitorConfig,
  serverCharts,
  serverMetrics,
  slowAnalysis,
  slowLog,
  storageReport,
  switchMonitor,
  systemFigures,
  type Json,
  type JsonRecord,
  type MonitoringConfig,
  type TimeRange,
} from "./state";
import { Optimisations } from "./Optimisations";
import { useAnswer, type Answer } from "./useAnswer";

const RANGES = ["15m", "1h", "6h", "24h", "7d", "30d"];

function RangeSelect(p: { value: string; onChange: (v: string) => void; choices?: string[] }) {
  return (
    <label class="inline">
      <span>{t("monitoring.range")}</span>
      <select value={p.value} onChange={(e) => p.onChange((e.target as HTMLSelectElement).value)}>
        {(p.choices ?? RANGES).map((r) => (
          <option value={r} key={r}>
            {t("monitoring.last", { span: r })}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The period of a "last …" choice, ending now. */
export function periodOf(span: string, now = Date.now()): TimeRange {
  const m = /^(\d+)([mhd])$/.exec(span);
  const secs = m ? Number(m[1]) * ({ m: 60, h: 3600, d: 86400 } as Record<string, number>)[m[2]] : 3600;
  return { start: new Date(now - secs * 1000).toISOString(), end: new Date(now).toISOString() };
}

function Outcome<T>({ a, children }: { a: Answer<T>; children: (d: T) => preact.ComponentChildren }) {
  if (a.error)
    return (
      <pre class="error-text small" role="alert">
        {a.error}
      </pre>
    );
  if (a.data === null) return a.busy ? <p class="empty-state">{t("common.loading")}</p> : null;
  return <>{children(a.data)}</>;
}

function SeriesChart(p: { record: JsonRecord; name: string; field?: string; label: string }) {
  const pts = useMemo(() => pointsOf(p.record[p.name] ?? [], p.field ?? "value"), [p.record, p.name]);
  const entry = pts.times.length === 0 ? unavailableEntry([{ base: [], names: Array.isArray(p.record.unavailable) ? (p.record.unavailable as string[]) : [] }], [p.name]) : null;
  return (
    <section class="chart-card" aria-label={p.label}>
      <h4>{p.label}</h4>
      {entry ? (
        <NotAvailable entry={entry} />
      ) : pts.times.length === 0 ? (
        <p class="empty-state">{t("monitoring.nothing")}</p>
      ) : (
        <Chart series={[{ label: p.label, times: pts.times, values: pts.values }]} label={p.label} dark={theme.value === "dark"} timeLabel={t("common.time")} />
      )}
    </section>
  );
}

export function Server({ connectionId }: { connectionId: string | null }) {
  const [range, setRange] = useState(monitorConfig.value?.timeRange ?? "1h");
  const charts = useAnswer(() => (connectionId ? serverCharts(connectionId) : Promise.resolve(null)), [connectionId]);
  const overview = useAnswer(() => serverMetrics(connectionId, range), [connectionId, range]);
  if (!connectionId) return <p class="empty-state">{t("monitoring.chooseConnection")}</p>;
  return (
    <div class="section-body">
      <div class="toolbar">
        <RangeSelect value={range} onChange={setRange} />
        <span class="spacer" />
        <button
          type="button"
          onClick={() => {
            void charts.run();
            void overview.run();
          }}
        >
          {t("monitoring.refresh")}
        </button>
      </div>
      <Outcome a={charts}>
        {(r) =>
          r && (
            <>
              <div class="chart-cards">
                {(["queryExecutionTime", "writeLatency", "memoryUsage", "cpuUsage"] as const).map((n) => (
                  <SeriesChart key={n} record={r} name={n} label={t("monitoring.figure." + n)} />
                ))}
              </div>
              <Figures value={{ diskIo: r.diskIo, networkIo: r.networkIo, unavailable: r.unavailable }} label={t("monitoring.io")} />
            </>
          )
        }
      </Outcome>
      <h3>{t("monitoring.overview")}</h3>
      <Outcome a={overview}>{(r) => <Figures value={r} label={t("monitoring.overview")} />}</Outcome>
    </div>
  );
}

export function SlowQueries({ connectionId }: { connectionId: string | null }) {
  const [minDuration, setMin] = useState("1000");
  const [limit, setLimit] = useState("50");
  const [orderBy, setOrder] = useState("duration");
  const [statement, setStatement] = useState("");
  const log = useAnswer(
    () => (connectionId ? slowLog(connectionId, { limit: Number(limit) || 50, minDuration: Number(minDuration) || 0, orderBy }) : Promise.resolve(null)),
    [connectionId, minDuration, limit, orderBy],
  );
  const analysis = useAnswer(() => slowAnalysis(Number(limit) || 50), [limit]);
  const advice = useAnswer(() => adviceOn(statement), [statement], false);
  const [kept, setKept] = useState(0);
  const database = connections.value.find((c) => c.id === connectionId)?.database ?? "default";
  return (
    <div class="section-body">
      <p class="hint">{t("monitoring.slowHint")}</p>
      <div class="toolbar">
        <TextField label={t("monitoring.minDuration")} type="number" value={minDuration} onInput={setMin} />
        <TextField label={t("monitoring.limit")} type="number" value={limit} onInput={setLimit} />
        <SelectField
          label={t("monitoring.orderBy")}
          value={orderBy}
          options={[
            { value: "duration", label: t("monitoring.byDuration") },
            { value: "timestamp", label: t("monitoring.byTime") },
          ]}
          onChange={setOrder}
        />
        <span class="spacer" />
        <button
          type="button"
          onClick={() => {
            void log.run();
            void analysis.run();
          }}
        >
          {t("monitoring.refresh")}
        </button>
      </div>
      <h3>{t("monitoring.slowLog")}</h3>
      {!connectionId ? (
        <p class="empty-state">{t("monitoring.chooseConnection")}</p>
      ) : (
        <Outcome a={log}>
          {(r) =>
            r && (
              <>
                <p class="muted">{t("monitoring.slowTotal", { n: r.total })}</p>
                <Figures value={r.queries as Json} label={t("monitoring.slowLog")} />
              </>
            )
          }
        </Outcome>
      )}
      <h3>{t("monitoring.slowAnalysis")}</h3>
      <Outcome a={analysis}>{(r) => <Figures value={r as Json} label={t("monitoring.slowAnalysis")} />}</Outcome>
      <h3>{t("monitoring.advice")}</h3>
      <div class="field">
        <label for="advice-statement">{t("monitoring.statement")}</label>
        <textarea id="advice-statement" rows={3} spellcheck={false} value={statement} onInput={(e) => setStatement((e.target as HTMLTextAreaElement).value)} />
      </div>
      <button type="button" disabled={!statement.trim()} onClick={() => void advice.run()}>
        {t("monitoring.analyse")}
      </button>
      <Outcome a={advice}>
        {(r) => (
          <>
            <Figures value={r} label={t("monitoring.advice")} />
            {connectionId && (
              <button type="button" onClick={() => keepAdvice(connectionId, database, statement, r).then(() => setKept(kept + 1)).catch(reportError)}>
                {t("monitoring.keepAdvice")}
              </button>
            )}
          </>
        )}
      </Outcome>
      <Optimisations connectionId={connectionId} version={kept} />
    </div>
  );
}

function ReportCard(p: { title: string; run: () => Promise<Json>; children?: preact.ComponentChildren; deps: unknown[] }) {
  const a = useAnswer(p.run, p.deps, false);
  return (
    <section class="report-card" aria-label={p.title}>
      <header class="source-head">
        <h3>{p.title}</h3>
        <span class="spacer" />
        {p.children}
        <button type="button" aria-label={t("monitoring.runNamed", { name: p.title })} disabled={a.busy} onClick={() => void a.run()}>
          {a.busy ? t("common.loading") : t("monitoring.run")}
        </button>
      </header>
      <Outcome a={a}>{(r) => <Figures value={r} label={p.title} />}</Outcome>
    </section>
  );
}

export function Diagnostics({ connectionId }: { connectionId: string | null }) {
  const [mode, setMode] = useState("remote");
  const [span, setSpan] = useState("1h");
  if (!connectionId) return <p class="empty-state">{t("monitoring.chooseConnection")}</p>;
  const period = () => periodOf(span);
  const deps = [connectionId, span];
  return (
    <div class="section-body">
      <div class="toolbar">
        <RangeSelect value={span} onChange={setSpan} choices={["1h", "6h", "24h", "7d"]} />
      </div>
      <div class="report-cards">
        <ReportCard title={t("monitoring.bottlenecks")} deps={[connectionId, mode, span]} run={() => bottlenecks(connectionId, mode, period())}>
          <label class="inline">
            <span>{t("monitoring.mode")}</span>
            <select value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value)}>
              <option value="remote">{t("monitoring.mode.remote")}</option>
              <option value="local">{t("monitoring.mode.local")}</option>
            </select>
          </label>
        </ReportCard>
        <ReportCard title={t("monitoring.healthCheck")} deps={deps} run={() => healthCheck(connectionId)} />
        <ReportCard title={t("monitoring.storage")} deps={deps} run={() => storageReport(connectionId)} />
        <ReportCard title={t("monitoring.locks")} deps={deps} run={() => lockWaits(connectionId, period())} />
        <ReportCard title={t("monitoring.report")} deps={deps} run={() => performanceReport(connectionId, period())} />
        <ReportCard title={t("monitoring.localReport")} deps={deps} run={() => localReport(connectionId, period())} />
        <ReportCard title={t("monitoring.pool")} deps={deps} run={() => poolFigures(connectionId, period())} />
      </div>
    </div>
  );
}

function Reading(p: { label: string; value: Json; path: string[]; record: JsonRecord; threshold?: number }) {
  const entry = p.value === null ? unavailableEntry([{ base: [], names: (p.record.unavailable as string[]) ?? [] }], p.path) : null;
  const over = typeof p.value === "number" && p.threshold !== undefined && p.value > p.threshold;
  return (
    <div class={"reading" + (over ? " over" : "")} role="group" aria-label={p.label}>
      <span class="reading-label">{p.label}</span>
      {entry ? <NotAvailable entry={entry} /> : <strong>{formatFigure(p.value, p.path[p.path.length - 1] === "usage" ? "percent" : "bytes", language.value)}</strong>}
      {over && <small class="bad">{t("monitoring.overThreshold")}</small>}
    </div>
  );
}

/** The last reading of a kind of figure; none before the first. */
function lastOf(r: JsonRecord | null, k: string): JsonRecord {
  const list = r?.[k];
  return Array.isArray(list) && list.length > 0 ? (list[list.length - 1] as JsonRecord) : {};
}

/** The monitor's last readings and their charts, of the figures the settings keep. */
function LiveFigures({ r, cfg }: { r: JsonRecord; cfg: MonitoringConfig | null }) {
  const enabled = (m: string) => !cfg || cfg.enabledMetrics.includes(m);
  const series = (k: string, field: string, label: string): ChartSeries[] => {
    const p = pointsOf(r[k] ?? [], field);
    return [{ label, times: p.times, values: p.values }];
  };
  const cpu = lastOf(r, "cpu"), memory = lastOf(r, "memory"), network = lastOf(r, "network");
  return (
    <>
      <div class="readings" aria-label={t("monitoring.liveFigures")} role="group">
        {enabled("cpu") && <Reading label={t("monitoring.figure.cpuNow")} value={cpu.usage ?? null} path={["cpu", "usage"]} record={r} threshold={cfg?.alertThresholds.cpuUsage} />}
        {enabled("memory") && <Reading label={t("monitoring.figure.memoryNow")} value={memory.usage ?? null} path={["memory", "usage"]} record={r} threshold={cfg?.alertThresholds.memoryUsage} />}
        {enabled("memory") && <Reading label={t("monitoring.figure.memoryAvailable")} value={memory.available ?? null} path={["memory", "available"]} record={r} />}
        <Reading label={t("monitoring.figure.bytesIn")} value={network.bytesIn ?? null} path={["network", "bytesIn"]} record={r} />
        <Reading label={t("monitoring.figure.bytesOut")} value={network.bytesOut ?? null} path={["network", "bytesOut"]} record={r} />
        {enabled("disk") && <Reading label={t("monitoring.figure.diskTraffic")} value={lastOf(r, "disk").readThroughput ?? null} path={["disk", "readThroughput"]} record={r} />}
        {enabled("queries") && <Reading label={t("monitoring.figure.databaseQueries")} value={lastOf(r, "queries").executing ?? null} path={["queries", "executing"]} record={r} />}
        <Reading label={t("monitoring.figure.databaseConnections")} value={lastOf(r, "connections").active ?? null} path={["connections", "active"]} record={r} />
      </div>
      <div class="chart-cards">
        {enabled("cpu") && (
          <section class="chart-card" aria-label={t("monitoring.figure.cpuUsage")}>
            <h4>{t("monitoring.figure.cpuUsage")}</h4>
            <Chart series={series("cpu", "usage", t("monitoring.figure.cpuUsage"))} label={t("monitoring.figure.cpuUsage")} dark={theme.value === "dark"} timeLabel={t("common.time")} />
          </section>
        )}
        {enabled("memory") && (
          <section class="chart-card" aria-label={t("monitoring.figure.memoryUsage")}>
            <h4>{t("monitoring.figure.memoryUsage")}</h4>
            <Chart series={series("memory", "usage", t("monitoring.figure.memoryUsage"))} label={t("monitoring.figure.memoryUsage")} dark={theme.value === "dark"} timeLabel={t("common.time")} />
          </section>
        )}
      </div>
    </>
  );
}

export function SystemMonitor({ connectionId, active }: { connectionId: string | null; active: boolean }) {
  const running = useAnswer(() => monitorRunning(), []);
  const health = useAnswer(() => monitorHealth(), []);
  const figures = useAnswer(() => systemFigures(connectionId ?? "local", "local"), [connectionId]);
  const [readings, setReadings] = useState(0);
  const cfg = monitorConfig.value;
  // Live figures: a fresh reading every two seconds while the monitor is on.
  useEffect(() => {
    if (!running.data || !active) return;
    const timer = setInterval(() => {
      if (typeof document !== "undefined" && document.hidden) return;
      void figures.run().then(() => setReadings((n) => n + 1));
    }, 2000);
    return () => clearInterval(timer);
  }, [running.data, figures.run, active]);
  const toggle = async () => {
    try {
      await switchMonitor(!!running.data);
    } catch (e) {
      reportError(e);
    }
    await running.run();
    void figures.run();
  };
  const r = figures.data;
  const cpu = lastOf(r, "cpu");
  const samples = Array.isArray(r?.cpu) ? (r!.cpu as Json[]).length - 1 : 0;
  return (
    <div class="section-body">
      <div class="toolbar">
        <span role="status" aria-label={t("monitoring.monitorState")} class={running.data ? "ok" : "muted"}>
          {running.data ? t("monitoring.monitorOn") : t("monitoring.monitorOff")}
        </span>
        <button type="button" class={running.data ? "danger" : "primary"} onClick={() => void toggle()}>
          {running.data ? t("monitoring.stop") : t("monitoring.start")}
        </button>
        <span class="spacer" />
        {r && (
          <span class="muted" aria-label={t("monitoring.lastReading")} role="note">
            {t("monitoring.readingAt", { at: formatFigure(typeof cpu.timestamp === "string" ? cpu.timestamp : null, "time", language.value), n: samples, live: readings })}
          </span>
        )}
      </div>
      <p class="hint">{t("monitoring.monitorHint")}</p>
      {figures.error && <pre class="error-text" role="alert">{figures.error}</pre>}
      {r && <LiveFigures r={r} cfg={cfg} />}
      <h3>{t("monitoring.monitorHealth")}</h3>
      <div class="toolbar">
        <button type="button" onClick={() => void health.run()}>
          {t("monitoring.refresh")}
        </button>
      </div>
      <Outcome a={health}>{(h) => <Figures value={h} label={t("monitoring.monitorHealth")} />}</Outcome>
    </div>
  );
}

const METRICS = ["cpu", "memory", "disk", "queries", "errors"];

export function Settings() {
  const fixed = useAnswer(() => fixedMonitorConfig(), []);
  const [cfg, setCfg] = useState<MonitoringConfig | null>(monitorConfig.value);
  useEffect(() => {
    if (!cfg && fixed.data) setCfg(monitorConfig.value ?? fixed.data);
  }, [fixed.data]);
  if (fixed.error && !cfg) return <pre class="error-text" role="alert">{fixed.error}</pre>;
  if (!cfg) return <p class="empty-state">{t("common.loading")}</p>;
  const num = (v: string, fallback: number) => (Number.isFinite(Number(v)) && v.trim() !== "" ? Number(v) : fallback);
  const thresholds = cfg.alertThresholds;
  const setThreshold = (k: keyof MonitoringConfig["alertThresholds"], v: string) => setCfg({ ...cfg, alertThresholds: { ...thresholds, [k]: num(v, thresholds[k]) } });
  const save = async () => {
    try {
      await saveMonitorConfig(cfg);
      notify("info", t("monitoring.settingsSaved"));
    } catch (e) {
      reportError(e);
    }
  };
  return (
    <div class="section-body settings-form">
      <p class="hint">{t("monitoring.settingsHint")}</p>
      <div class="form-grid">
        <CheckField label={t("monitoring.autoRefresh")} checked={cfg.autoRefresh} onChange={(v) => setCfg({ ...cfg, autoRefresh: v })} />
        <TextField label={t("monitoring.refreshInterval")} type="number" value={String(cfg.refreshInterval)} onInput={(v) => setCfg({ ...cfg, refreshInterval: Math.max(1, Math.floor(num(v, cfg.refreshInterval))) })} />
        <SelectField label={t("monitoring.defaultRange")} value={cfg.timeRange} options={RANGES.map((r) => ({ value: r, label: t("monitoring.last", { span: r }) }))} onChange={(v) => setCfg({ ...cfg, timeRange: v })} />
        <TextField label={t("monitoring.threshold.cpuUsage")} type="number" value={String(thresholds.cpuUsage)} onInput={(v) => setThreshold("cpuUsage", v)} />
        <TextField label={t("monitoring.threshold.memoryUsage")} type="number" value={String(thresholds.memoryUsage)} onInput={(v) => setThreshold("memoryUsage", v)} />
        <TextField label={t("monitoring.threshold.diskUsage")} type="number" value={String(thresholds.diskUsage)} onInput={(v) => setThreshold("diskUsage", v)} />
        <TextField label={t("monitoring.threshold.queryLatency")} type="number" value={String(thresholds.queryLatency)} onInput={(v) => setThreshold("queryLatency", v)} />
      </div>
      <fieldset class="group">
        <legend>{t("monitoring.enabledMetrics")}</legend>
        {METRICS.map((m) => (
          <CheckField
            key={m}
            label={t("monitoring.metric." + m)}
            checked={cfg.enabledMetrics.includes(m)}
            onChange={(on) => setCfg({ ...cfg, enabledMetrics: on ? [...cfg.enabledMetrics.filter((x) => x !== m), m] : cfg.enabledMetrics.filter((x) => x !== m) })}
          />
        ))}
      </fieldset>
      <div class="row">
        <button type="button" class="primary" onClick={() => void save()}>
          {t("common.save")}
        </button>
        <button type="button" onClick={() => fixed.data && setCfg(fixed.data)}>
          {t("monitoring.restoreDefaults")}
        </button>
      </div>
    </div>
  );
}
