// The answer of a run: every series of every statement with its name and tags, as a grid and,
// when it has a time column, as a chart.
import { useEffect, useMemo, useState } from "preact/hooks";
import { has, language, t } from "../../stores/i18n";
import { notify } from "../../stores/notices";
import { coreText } from "../../stores/coreText";
import { settings, theme } from "../../stores/settings";
import { cellText, isNumber, rowsAsCsv, rowsAsText, seriesCellText, seriesLabel, sortOrder, timeColumn, type ResultView, type SortDir } from "../../stores/results";
import { Grid } from "../../ui/Grid";
import { Chart } from "../../ui/Chart";
import { chartSeries, prepareChart } from "./chartData";
import { copyText } from "../../ui/clipboard";

/** More series than this are chosen from a list instead of tabs. */
const SERIES_TABS = 8;

// From the click on Chart to the lines drawn, for the benchmarks (a performance measure).
let chartClicked = 0;
function chartDrawn(): void {
  if (!chartClicked) return;
  performance.measure("quorvanta:chart-drawn", { start: chartClicked, end: performance.now() });
  chartClicked = 0;
}

/** Column widths set by hand, per tab and column list, for as long as the page lives. */
const widthsByTab = new Map<string, number[]>();

export function Results(p: { result: ResultView; onFirstDraw?: () => void; tabId?: string }) {
  const r = p.result;
  const [pick, setPick] = useState(0);
  const [view, setView] = useState<"table" | "chart">("table");
  const [sort, setSort] = useState<{ column: number; dir: SortDir } | null>(null);
  const [, setWidthsVersion] = useState(0);
  const index = Math.min(pick, Math.max(0, r.series.length - 1));
  const series = r.series[index] ?? null;
  const maxRows = settings.value?.query.max_results ?? 0;
  const shownRows = useMemo(() => (series && maxRows > 0 && series.rows.length > maxRows ? series.rows.slice(0, maxRows) : series?.rows ?? []), [series, maxRows]);
  const order = useMemo(() => (series && sort ? sortOrder(shownRows, sort.column, sort.dir) : null), [shownRows, sort]);
  const hasTime = useMemo(() => r.series.some((s) => timeColumn(s) >= 0), [r]);
  const statementSeries = useMemo(() => (series ? r.series.filter((s) => s.statement === series.statement) : []), [r, series]);
  const chart = useMemo(() => (view === "chart" ? chartSeries(statementSeries) : []), [view, statementSeries]);
  // The chart's lines are made while the page is idle, ready for a click on Chart.
  useEffect(() => (hasTime ? prepareChart(statementSeries) : undefined), [hasTime, statementSeries]);
  // Whether there is none, one or more points to draw (no need to count them all).
  const points = useMemo(() => {
    let n = 0;
    for (const s of chart) for (const v of s.values) if (v !== null && ++n > 1) return n;
    return n;
  }, [chart]);
  const text = useMemo(() => (series ? seriesCellText(series) : seriesCellText({})), [series]);
  const widthKey = series ? (p.tabId ?? "") + "\u0000" + series.columns.join("\u0000") : "";

  const choose = (i: number) => {
    setPick(i);
    setSort(null);
  };
  const onSort = (column: number) =>
    setSort((s) => (!s || s.column !== column ? { column, dir: "asc" } : s.dir === "asc" ? { column, dir: "desc" } : null));
  const copy = async (value: string) => {
    await copyText(value);
    notify("info", t("common.copied"));
  };
  const orderedRows = () => (order ? Array.from(order, (i) => shownRows[i]) : shownRows);

  return (
    <section class="results" aria-label={t("query.resultsArea")}>
      {r.errors.length > 0 && (
        <div class="statement-errors" role="alert">
          {r.errors.map((e) => (
            <pre class="error-text">{(r.statements > 1 && e.statement >= 0 ? t("query.statement", { n: e.statement + 1 }) + ": " : "") + coreText(e.text)}</pre>
          ))}
        </div>
      )}
      <div class="results-bar">
        {r.series.length > SERIES_TABS ? (
          <label class="inline series-pick">
            <span>{t("query.seriesCount", { n: r.series.length })}</span>
            <select aria-label={t("query.series")} value={String(index)} onChange={(e) => choose(Number((e.target as HTMLSelectElement).value))}>
              {r.series.map((s, i) => (
                <option value={String(i)}>{(r.statements > 1 ? `#${s.statement + 1} ` : "") + (seriesLabel(s) || t("query.unnamed"))}</option>
              ))}
            </select>
          </label>
        ) : (
          r.series.length > 1 && (
            <div class="series-tabs" role="tablist" aria-label={t("query.series")}>
              {r.series.map((s, i) => (
                <button type="button" role="tab" aria-selected={i === index ? "true" : "false"} class={i === index ? "active" : ""} onClick={() => choose(i)} title={seriesLabel(s)}>
                  {(r.statements > 1 ? `#${s.statement + 1} ` : "") + (seriesLabel(s) || t("query.unnamed"))}
                </button>
              ))}
            </div>
          )
        )}
        {r.series.length === 1 && series && (series.name || series.tags) && <span class="series-name">{seriesLabel(series)}</span>}
        <span class="spacer" />
        {hasTime && (
          <div class="segmented" role="group" aria-label={t("query.view")}>
            <button type="button" aria-pressed={view === "table" ? "true" : "false"} onClick={() => setView("table")}>
              {t("query.table")}
            </button>
            <button
              type="button"
              aria-pressed={view === "chart" ? "true" : "false"}
              onClick={() => {
                if (view !== "chart") chartClicked = performance.now();
                setView("chart");
              }}
            >
              {t("query.chart")}
            </button>
          </div>
        )}
        {series && (
          <>
            <button type="button" onClick={() => copy(rowsAsText(series.columns, orderedRows(), text))}>
              {t("query.copyAll")}
            </button>
            <button type="button" onClick={() => copy(rowsAsCsv(series.columns, orderedRows(), text))}>
              {t("query.copyCsv")}
            </button>
          </>
        )}
      </div>
      {series && shownRows.length < series.rows.length && (
        <p class="rows-cut" role="note">
          {t("query.rowsCut", { shown: shownRows.length.toLocaleString(language.value), total: series.rows.length.toLocaleString(language.value) })}
        </p>
      )}
      {!series ? (
        r.errors.length === 0 && <p class="empty-state">{r.sqlType && has("query.statement." + r.sqlType) ? t("query.noRowsOf", { kind: t("query.statement." + r.sqlType) }) : t("query.noRows")}</p>
      ) : view === "chart" && hasTime ? (
        chart.length === 0 || points === 0 ? (
          <p class="empty-state">{chart.length === 0 ? t("query.noChart") : t("query.noPoints")}</p>
        ) : (
          <>
            {points === 1 && <p class="chart-note" role="note">{t("query.onePoint")}</p>}
            <Chart series={chart} label={t("query.chartLabel")} dark={theme.value === "dark"} locale={language.value} timeLabel={t("common.time")} cellText={cellText} onDrawn={chartDrawn} />
          </>
        )
      ) : (
        <Grid
          label={t("query.results")}
          columns={series.columns}
          rows={shownRows}
          order={order}
          sort={sort}
          onSort={onSort}
          sortLabel={(c) => t("query.sortBy", { column: c })}
          cellText={text}
          onCopy={copy}
          rowsText={(idx) => rowsAsText(series.columns, idx.map((i) => shownRows[i]), text)}
          onFirstDraw={p.onFirstDraw}
          widths={widthsByTab.get(widthKey) ?? null}
          onWidths={(w) => {
            widthsByTab.set(widthKey, w);
            setWidthsVersion((v) => v + 1);
          }}
          resizeLabel={(c) => t("query.resizeColumn", { column: c })}
          isNumber={isNumber}
        />
      )}
    </section>
  );
}
