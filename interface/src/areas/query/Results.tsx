// The answer of a run: every series of every statement with its name and tags, as a grid and,
// when it has a time column, as a chart.
import { useMemo, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { notify } from "../../stores/notices";
import { theme } from "../../stores/settings";
import { cellText, rowsAsText, seriesLabel, sortOrder, timeColumn, timeSeconds, type ResultView, type SeriesView, type SortDir } from "../../stores/results";
import { Grid } from "../../ui/Grid";
import { Chart, type ChartSeries } from "../../ui/Chart";
import { copyText } from "../../ui/clipboard";

function chartSeries(all: SeriesView[]): ChartSeries[] {
  const out: ChartSeries[] = [];
  for (const s of all) {
    const tc = timeColumn(s);
    if (tc < 0) continue;
    const numeric = s.columns
      .map((_, i) => i)
      .filter((i) => i !== tc && s.rows.some((r) => typeof r[i] === "number"));
    if (numeric.length === 0) continue;
    const idx = s.rows.map((_, i) => i);
    const times = new Float64Array(s.rows.length);
    s.rows.forEach((r, i) => (times[i] = timeSeconds(r[tc]) ?? NaN));
    idx.sort((a, b) => times[a] - times[b]);
    const sortedTimes = Float64Array.from(idx.map((i) => times[i]));
    const tagText = s.tags ? Object.values(s.tags).join(",") : "";
    for (const c of numeric)
      out.push({
        label: (tagText ? tagText + " · " : "") + s.columns[c],
        times: sortedTimes,
        values: idx.map((i) => (typeof s.rows[i][c] === "number" ? (s.rows[i][c] as number) : null)),
      });
  }
  return out;
}

export function Results(p: { result: ResultView; onFirstDraw?: () => void }) {
  const r = p.result;
  const [pick, setPick] = useState(0);
  const [view, setView] = useState<"table" | "chart">("table");
  const [sort, setSort] = useState<{ column: number; dir: SortDir } | null>(null);
  const index = Math.min(pick, Math.max(0, r.series.length - 1));
  const series = r.series[index] ?? null;
  const order = useMemo(() => (series && sort ? sortOrder(series.rows, sort.column, sort.dir) : null), [series, sort]);
  const hasTime = useMemo(() => r.series.some((s) => timeColumn(s) >= 0), [r]);
  const statementSeries = useMemo(() => (series ? r.series.filter((s) => s.statement === series.statement) : []), [r, series]);
  const chart = useMemo(() => (view === "chart" ? chartSeries(statementSeries) : []), [view, statementSeries]);

  const choose = (i: number) => {
    setPick(i);
    setSort(null);
  };
  const onSort = (column: number) =>
    setSort((s) => (!s || s.column !== column ? { column, dir: "asc" } : s.dir === "asc" ? { column, dir: "desc" } : null));
  const copy = async (text: string) => {
    await copyText(text);
    notify("info", t("common.copied"));
  };

  return (
    <section class="results" aria-label={t("query.resultsArea")}>
      {r.errors.length > 0 && (
        <div class="statement-errors" role="alert">
          {r.errors.map((e) => (
            <pre class="error-text">{(r.statements > 1 && e.statement >= 0 ? t("query.statement", { n: e.statement + 1 }) + ": " : "") + e.text}</pre>
          ))}
        </div>
      )}
      <div class="results-bar">
        {r.series.length > 1 && (
          <div class="series-tabs" role="tablist" aria-label={t("query.series")}>
            {r.series.map((s, i) => (
              <button type="button" role="tab" aria-selected={i === index ? "true" : "false"} class={i === index ? "active" : ""} onClick={() => choose(i)} title={seriesLabel(s)}>
                {(r.statements > 1 ? `#${s.statement + 1} ` : "") + (seriesLabel(s) || t("query.unnamed"))}
              </button>
            ))}
          </div>
        )}
        {r.series.length === 1 && series && (series.name || series.tags) && <span class="series-name">{seriesLabel(series)}</span>}
        <span class="spacer" />
        {hasTime && (
          <div class="segmented" role="group" aria-label={t("query.view")}>
            <button type="button" aria-pressed={view === "table" ? "true" : "false"} onClick={() => setView("table")}>
              {t("query.table")}
            </button>
            <button type="button" aria-pressed={view === "chart" ? "true" : "false"} onClick={() => setView("chart")}>
              {t("query.chart")}
            </button>
          </div>
        )}
        {series && (
          <button type="button" onClick={() => copy(rowsAsText(series.columns, order ? Array.from(order, (i) => series.rows[i]) : series.rows))}>
            {t("query.copyAll")}
          </button>
        )}
      </div>
      {!series ? (
        r.errors.length === 0 && <p class="empty-state">{t("query.noRows", { type: r.sqlType ?? "" })}</p>
      ) : view === "chart" && hasTime ? (
        chart.length > 0 ? <Chart series={chart} label={t("query.chartLabel")} dark={theme.value === "dark"} timeLabel={t("common.time")} /> : <p class="empty-state">{t("query.noChart")}</p>
      ) : (
        <Grid
          label={t("query.results")}
          columns={series.columns}
          rows={series.rows}
          order={order}
          sort={sort}
          onSort={onSort}
          sortLabel={(c) => t("query.sortBy", { column: c })}
          cellText={cellText}
          onCopy={copy}
          rowsText={(idx) => rowsAsText(series.columns, idx.map((i) => series.rows[i]))}
          onFirstDraw={p.onFirstDraw}
        />
      )}
    </section>
  );
}
