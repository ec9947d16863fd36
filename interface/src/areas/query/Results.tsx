// The answer of a run: every series of every statement with its name and tags, as a grid and,
// when it has a time column, as a chart.
import { useEffect, useMemo, useState } from "preact/hooks";
import { has, language, t } from "../../stores/i18n";
import { noteCopy } from "../../stores/notices";
import { coreText } from "../../stores/coreText";
import { settings, theme } from "../../stores/settings";
import { cellText, copyRows, isNumber, rowsAsText, seriesCellText, seriesLabel, sortOrder, timeColumn, type ResultView, type Rows, type SortDir } from "../../stores/results";
import { dialog } from "../../stores/ui";
import type { Row } from "../../core/types";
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

const NO_ROWS: Row[] = [];

/** Column widths set by hand, per tab and column list, for as long as the page lives. */
const widthsByTab = new Map<string, number[]>();

/**
 * The sort of the shown series. A sort is kept by its column's name: the next answer stays sorted
 * by a column of that name, and by none when it has no such column.
 */
function useSort(series: Series | null) {
  const [chosenSort, setSort] = useState<{ column: number; name: string; dir: SortDir } | null>(null);
  const sort = useMemo(() => {
    if (!chosenSort || !series) return null;
    const column = series.columns[chosenSort.column] === chosenSort.name ? chosenSort.column : series.columns.indexOf(chosenSort.name);
    return column < 0 ? null : { column, dir: chosenSort.dir };
  }, [chosenSort, series]);
  const onSort = (column: number) => {
    const name = series?.columns[column] ?? "";
    setSort(!sort || sort.column !== column ? { column, name, dir: "asc" } : sort.dir === "asc" ? { column, name, dir: "desc" } : null);
  };
  return { sort, onSort, clear: () => setSort(null) };
}

/** Each statement's refusal, named by its number when the run had more than one. */
function StatementErrors({ r }: { r: ResultView<Rows> }) {
  return (
    <div class="statement-errors" role="alert">
      {r.errors.map((e) => (
        <pre class="error-text">{(r.statements > 1 && e.statement >= 0 ? t("query.statement", { n: e.statement + 1 }) + ": " : "") + coreText(e.text)}</pre>
      ))}
    </div>
  );
}

/** The chart of the shown series' statement, or why there is none. */
function AnswerChart({ chart, points }: { chart: ReturnType<typeof chartSeries>; points: number }) {
  if (chart.length === 0 || points === 0) return <p class="empty-state">{chart.length === 0 ? t("query.noChart") : t("query.noPoints")}</p>;
  return (
    <>
      {points === 1 && <p class="chart-note" role="note">{t("query.onePoint")}</p>}
      <Chart series={chart} label={t("query.chartLabel")} dark={theme.value === "dark"} locale={language.value} timeLabel={t("common.time")} cellText={cellText} onDrawn={chartDrawn} />
    </>
  );
}

/** The shown series as a grid, its column widths kept per tab and column list. */
function AnswerGrid(p: { series: Series; rows: Rows; drawn: number; order: ReturnType<typeof sortOrder> | null; sort: { column: number; dir: SortDir } | null; onSort: (column: number) => void; text: ReturnType<typeof seriesCellText>; tabId?: string; onFirstDraw?: () => void }) {
  const { series, rows, text } = p;
  const [, setWidthsVersion] = useState(0);
  const widthKey = (p.tabId ?? "") + "\u0000" + series.columns.join("\u0000");
  return (
    <Grid
      label={t("query.results")}
      columns={series.columns}
      rows={rows}
      limit={p.drawn}
      order={p.order}
      sort={p.sort}
      onSort={p.onSort}
      sortLabel={(c) => t("query.sortBy", { column: c })}
      cellText={text}
      onCopy={(value: string) => noteCopy(copyText(value))}
      rowsText={(idx) => rowsAsText(series.columns, idx.map((i) => rows.at(i) ?? []), text)}
      onFirstDraw={p.onFirstDraw}
      widths={widthsByTab.get(widthKey) ?? null}
      onWidths={(w) => {
        widthsByTab.set(widthKey, w);
        setWidthsVersion((v) => v + 1);
      }}
      resizeLabel={(c) => t("query.resizeColumn", { column: c })}
      isNumber={isNumber}
    />
  );
}

export function Results(p: { result: ResultView<Rows>; onFirstDraw?: () => void; tabId?: string }) {
  const r = p.result;
  const [pick, setPick] = useState(0);
  const [view, setView] = useState<View>("table");
  const index = Math.min(pick, Math.max(0, r.series.length - 1));
  const series = r.series[index] ?? null;
  const { sort, onSort, clear } = useSort(series);
  // "Maximum rows" limits what the grid draws; sorting, copying and the chart take every row held.
  const maxRows = settings.value?.query.max_results ?? 0;
  const rows: Rows = series?.rows ?? NO_ROWS;
  // An answer still coming grows: what is made of its rows is made again as they grow.
  const held = rows.length;
  const coming = r.answer ? !r.answer.done : false;
  const drawn = maxRows > 0 ? Math.min(maxRows, held) : held;
  // While rows still come, a sort is made once for the rows then held and again at the end
  // (not at each new batch of a long answer); the grid draws the rows the order holds.
  const order = useMemo(() => (series && sort ? sortOrder(rows, sort.column, sort.dir) : null), [rows, sort, coming]);
  const { hasTime, chart, points } = useChart(r, series, view, coming);
  const text = useMemo(() => (series ? seriesCellText(series) : seriesCellText({})), [series]);

  const choose = (i: number) => {
    setPick(i);
    clear();
  };
  // Every row held, in the order shown; past what a clipboard takes, the first rows and a word.
  const copyAll = async (form: "text" | "csv") => {
    if (!series) return;
    const out = copyRows(form, series.columns, rows, order, text);
    const n = (x: number) => x.toLocaleString(language.value);
    await noteCopy(copyText(out.text), out.copied < out.total ? t("query.copiedPart", { copied: n(out.copied), total: n(out.total) }) : undefined);
  };

  return (
    <section class="results" aria-label={t("query.resultsArea")}>
      {r.errors.length > 0 && <StatementErrors r={r} />}
      <ResultsBar r={r} index={index} series={series} hasTime={hasTime} view={view} onChoose={choose} onView={setView} onCopyAll={copyAll} />
      <AnswerNotes r={r} shown={series !== null} drawn={drawn} held={held} />
      {!series ? (
        r.errors.length === 0 && <p class="empty-state">{r.sqlType && has("query.statement." + r.sqlType) ? t("query.noRowsOf", { kind: t("query.statement." + r.sqlType) }) : t("query.noRows")}</p>
      ) : view === "chart" && hasTime ? (
        <AnswerChart chart={chart} points={points} />
      ) : (
        <AnswerGrid series={series} rows={rows} drawn={drawn} order={order} sort={sort} onSort={onSort} text={text} tabId={p.tabId} onFirstDraw={p.onFirstDraw} />
      )}
    </section>
  );
}

type View = "table" | "chart";

type Series = ResultView<Rows>["series"][number];

/**
 * Whether the answer has a time column, and the chart of the shown series' statement: its lines
 * (made when Chart is shown) and whether there is none, one or more points to draw.
 */
function useChart(r: ResultView<Rows>, series: Series | null, view: View, coming: boolean) {
  const hasTime = useMemo(() => r.series.some((s) => timeColumn(s) >= 0), [r, r.series.length]);
  const statementSeries = useMemo(() => (series ? r.series.filter((s) => s.statement === series.statement) : []), [r, series, r.series.length]);
  const chart = useMemo(() => (view === "chart" ? chartSeries(statementSeries) : []), [view, series, coming]);
  // The chart's lines are made while the page is idle, ready for a click on Chart (once the rows are all in).
  useEffect(() => (hasTime && !coming ? prepareChart(statementSeries) : undefined), [hasTime, statementSeries, coming]);
  // Whether there is none, one or more points to draw (no need to count them all).
  const points = useMemo(() => {
    let n = 0;
    for (const s of chart) for (const v of s.values) if (v !== null && ++n > 1) return n;
    return n;
  }, [chart]);
  return { hasTime, chart, points };
}

/** The bar above an answer: its series to pick from, Table or Chart, and the copies of every row. */
function ResultsBar(p: { r: ResultView<Rows>; index: number; series: Series | null; hasTime: boolean; view: View; onChoose: (i: number) => void; onView: (v: View) => void; onCopyAll: (form: "text" | "csv") => void }) {
  const { r, index, series, hasTime, view } = p;
  const choose = p.onChoose;
  const setView = p.onView;
  const copyAll = p.onCopyAll;
  return (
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
          <button type="button" onClick={() => copyAll("text")}>
            {t("query.copyAll")}
          </button>
          <button type="button" onClick={() => copyAll("csv")}>
            {t("query.copyCsv")}
          </button>
        </>
      )}
    </div>
  );
}

/** What is said of an answer beside its rows: still coming, broken or cut, more than is held, more than is drawn. */
function AnswerNotes({ r, shown, drawn, held }: { r: ResultView<Rows>; shown: boolean; drawn: number; held: number }) {
  const state = r.answer;
  const n = (x: number) => x.toLocaleString(language.value);
  return (
    <>
      {state && !state.done && (
        <p class="rows-coming" role="status" aria-live="polite" data-received={state.received}>
          {t("query.rowsComing", { n: n(state.received) })}
        </p>
      )}
      {state && (state.failed || state.cut) && r.series.length > 0 && (
        <p class="answer-broken" role="alert">
          {state.failed ? coreText(state.failed) : t("query.answerCut", { n: state.received })}
        </p>
      )}
      {state && state.over && (
        <div class="rows-over" role="note" data-held={state.held} data-total={Math.max(r.rowCount, state.received)}>
          <span>{t("query.rowsOver", { total: n(Math.max(r.rowCount, state.received)), held: n(state.held) })}</span>{" "}
          <button type="button" onClick={() => (dialog.value = { kind: "export" })}>
            {t("query.exportWhole")}
          </button>
        </div>
      )}
      {shown && drawn < held && (
        <p class="rows-cut" role="note">
          {t("query.rowsCut", { shown: n(drawn), total: n(held) })}
        </p>
      )}
    </>
  );
}
