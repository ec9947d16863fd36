// The estimate of an export of the answer a tab holds, from that answer's own rows and the bytes
// of their cells as each file writes them: no second statement, no count taken from a column.
import type { ExportFormat } from "../../core/types";
import { cellText, type ResultView, type Rows } from "../../stores/results";

export interface AnswerEstimate {
  rowCount: number;
  estimatedSize: number;
  estimatedSizeFormatted: string;
  estimatedDuration: number;
}

/** Rows read to size a large answer: an even sample of them stands for the rest. */
const SAMPLE_ROWS = 10000;

/** Rows each format writes per second, as the core reckons them. */
const ROWS_PER_SECOND: Record<ExportFormat, number> = { Csv: 10000, Excel: 5000, Json: 8000, Sql: 3000 };

const encoder = new TextEncoder();
const utf8Length = (s: string) => {
  // Most cells are ASCII: their length is their byte count.
  for (let i = 0; i < s.length; i++) if (s.charCodeAt(i) > 0x7f) return encoder.encode(s).length;
  return s.length;
};

/** "512.00 B", "1.50 KB", … up to TB, as the core writes sizes. */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes.toFixed(2)} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(2)} ${units[u]}`;
}

/**
 * The export's rows (the answer's row count) and its file's size: the cells of the rows held
 * (or of an even sample of them) counted as the format writes them, scaled to every row.
 */
export function answerEstimate(view: ResultView<Rows>, format: ExportFormat): AnswerEstimate {
  const held = view.series.reduce((n, s) => n + s.rows.length, 0);
  const rowCount = Math.max(view.rowCount, held);
  // Several series are written as one grid led by their name and tag columns.
  const several = view.series.length > 1;
  const columns = several
    ? ["name", ...new Set(view.series.flatMap((s) => Object.keys(s.tags ?? {}))), ...new Set(view.series.flatMap((s) => s.columns))]
    : (view.series[0]?.columns ?? []);
  const width = columns.length;
  const step = Math.max(1, held / SAMPLE_ROWS);
  let text = 0;
  let strings = 0;
  let sampled = 0;
  let i = 0;
  let next = 0;
  for (const s of view.series) {
    const lead = several ? utf8Length(s.name) + Object.values(s.tags ?? {}).reduce((n, v) => n + utf8Length(v), 0) : 0;
    const leadStrings = several ? 1 + Object.keys(s.tags ?? {}).length : 0;
    for (let r = 0; r < s.rows.length; r++, i++) {
      if (i < next) continue;
      next += step;
      sampled++;
      text += lead;
      strings += leadStrings;
      for (const v of s.rows.at(r) ?? []) {
        if (v === null || v === undefined) {
          // CSV leaves a null empty; the others write a word for it.
          if (format !== "Csv" && format !== "Excel") text += 4;
          continue;
        }
        if (typeof v === "string") {
          text += utf8Length(v);
          strings++;
        } else text += utf8Length(cellText(v));
      }
    }
  }
  const perRow = sampled > 0 ? { text: text / sampled, strings: strings / sampled } : { text: 0, strings: 0 };
  const names = columns.reduce((n, c) => n + utf8Length(c) + 2, 0);
  let size: number;
  switch (format) {
    case "Csv":
      // Separators and the line end; the header line.
      size = rowCount * (perRow.text + width) + names;
      break;
    case "Json":
      // Each cell on its own indented line, strings quoted, each row in brackets.
      size = rowCount * (perRow.text + 2 * perRow.strings + 7 * width + 8) + 4;
      break;
    case "Sql":
      size = rowCount * (perRow.text + 2 * perRow.strings + 2 * width + names + 38);
      break;
    case "Excel":
      // Every cell as inline text in the sheet's XML, compressed about six times, and the
      // workbook's own parts.
      size = (rowCount * (perRow.text + 45 * width) + names * 2) / 6 + 6000;
      break;
  }
  const estimatedSize = Math.round(size);
  return {
    rowCount,
    estimatedSize,
    estimatedSizeFormatted: formatBytes(estimatedSize),
    estimatedDuration: Math.max(1, Math.floor(rowCount / ROWS_PER_SECOND[format])),
  };
}
