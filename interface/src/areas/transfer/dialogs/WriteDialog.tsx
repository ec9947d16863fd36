// Writing data: a text (line protocol, CSV or JSON) checked by the core before it is sent, or
// points typed one by one; the core's answer with every failed batch or point.
import { useState } from "preact/hooks";
import { t } from "../../../stores/i18n";
import { errorMessage } from "../../../stores/notices";
import { Dialog } from "../../../ui/Dialog";
import { SelectField, TextField } from "../../../ui/Field";
import { checkText, writePoints, writeTemplate, writeText, type BatchWriteResult, type DataFormat, type DataPoint, type DataWriteResult } from "../state";
import { PointValueError, fieldValue, lineOfError, parsePairs, pointTime } from "../model";
import { TargetFields, TextArea, initialTarget, type TargetValue } from "../Target";
import { coreText } from "../../../stores/coreText";

const FORMATS: { id: DataFormat; key: string }[] = [
  { id: "LineProtocol", key: "transfer.lineProtocol" },
  { id: "Csv", key: "transfer.csv" },
  { id: "Json", key: "transfer.json" },
];

interface PointRow {
  measurement: string;
  tags: string;
  fields: string;
  time: string;
}

type Outcome =
  | { kind: "invalid"; text: string; line: number | null; lineText: string | null }
  | { kind: "text"; result: DataWriteResult }
  | { kind: "points"; result: BatchWriteResult }
  | { kind: "error"; text: string };

/**
 * The points of the form, or the first row that cannot be read (from 1), with the field and
 * value that cannot be stored when that is why.
 */
function pointsOf(rows: PointRow[]): DataPoint[] | { row: number; field?: string; value?: string; key?: string } {
  const out: DataPoint[] = [];
  for (const [i, r] of rows.entries()) {
    const tags = parsePairs(r.tags);
    const fields = parsePairs(r.fields);
    const time = pointTime(r.time);
    if (!tags || !fields || !r.measurement.trim() || time === undefined) return { row: i + 1 };
    const values: DataPoint["fields"] = {};
    for (const [k, v] of fields) {
      try {
        values[k] = fieldValue(v);
      } catch (e) {
        if (e instanceof PointValueError) return { row: i + 1, field: k, value: e.value, key: e.key };
        throw e;
      }
    }
    out.push({
      measurement: r.measurement.trim(),
      tags: Object.fromEntries(tags.map(([k, v]) => [k, v.startsWith('"') ? (JSON.parse(v) as string) : v])),
      fields: values,
      timestamp: time,
    });
  }
  return out;
}

/** The points typed one by one, a row each. */
function PointRows(p: { rows: PointRow[]; onChange: (rows: PointRow[]) => void }) {
  const set = (i: number, patch: Partial<PointRow>) => p.onChange(p.rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <table class="transfer-table" aria-label={t("transfer.points")}>
      <thead>
        <tr>
          <th>{t("transfer.measurement")}</th>
          <th>{t("transfer.tags")}</th>
          <th>{t("transfer.fields")}</th>
          <th>{t("transfer.time")}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {p.rows.map((r, i) => (
          <tr>
            <td><input aria-label={t("transfer.pointMeasurement", { n: i + 1 })} value={r.measurement} onInput={(e) => set(i, { measurement: (e.target as HTMLInputElement).value })} /></td>
            <td><input aria-label={t("transfer.pointTags", { n: i + 1 })} placeholder={t("transfer.tagsExample")} value={r.tags} onInput={(e) => set(i, { tags: (e.target as HTMLInputElement).value })} /></td>
            <td><input aria-label={t("transfer.pointFields", { n: i + 1 })} placeholder={t("transfer.fieldsExample")} value={r.fields} onInput={(e) => set(i, { fields: (e.target as HTMLInputElement).value })} /></td>
            <td><input aria-label={t("transfer.pointTime", { n: i + 1 })} placeholder={t("transfer.timeExample")} value={r.time} onInput={(e) => set(i, { time: (e.target as HTMLInputElement).value })} /></td>
            <td>
              <button type="button" class="icon" aria-label={t("transfer.removePoint", { n: i + 1 })} disabled={p.rows.length === 1} onClick={() => p.onChange(p.rows.filter((_, j) => j !== i))}>
                ×
              </button>
            </td>
          </tr>
        ))}
      </tbody>
      <tfoot>
        <tr>
          <td colSpan={5}>
            <button type="button" onClick={() => p.onChange([...p.rows, { measurement: p.rows[p.rows.length - 1]?.measurement ?? "", tags: "", fields: "", time: "" }])}>
              {t("transfer.addPoint")}
            </button>
          </td>
        </tr>
      </tfoot>
    </table>
  );
}

/** What the core refused of a write: each failed batch or point, and the rows the measurement held before. */
function Refusals(p: { outcome: Outcome }) {
  return (
    <>
      {p.outcome.kind === "text" && p.outcome.result.errors.length > 0 && (
        <ul class="transfer-errors" aria-label={t("transfer.errors")}>
          {p.outcome.result.errors.map((x) => (
            <li><pre class="error-text small">{coreText(x)}</pre></li>
          ))}
        </ul>
      )}
      {p.outcome.kind === "points" && p.outcome.result.errors.length > 0 && (
        <ul class="transfer-errors" aria-label={t("transfer.errors")}>
          {p.outcome.result.errors.map((x) => (
            <li>
              <pre class="error-text small">{t("transfer.pointError", { n: x.line, error: coreText(x.error) })}</pre>
            </li>
          ))}
        </ul>
      )}
      {(p.outcome.kind === "text" || p.outcome.kind === "points") && p.outcome.result.rows_at_import_time > 0 && (
        <p class="hint">{t("transfer.rowsAtImportTime", { n: p.outcome.result.rows_at_import_time })}</p>
      )}
    </>
  );
}

interface WriteForm {
  target: TargetValue;
  mode: "text" | "points";
  format: DataFormat;
  measurement: string;
  data: string;
  batch: string;
  rows: PointRow[];
}

/** The write of the form's text or points: the core's check and preview, the write itself and what it came to. */
function useWriting(f: WriteForm) {
  const { target, mode, format, measurement, data, batch, rows } = f;
  const [preview, setPreview] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [working, setWorking] = useState(false);

  const lineAt = (n: number | null) => (n ? (data.split(/\r?\n/)[n - 1] ?? null) : null);

  // The core's shape test, then its preview of the first lines; false when the text is refused.
  const check = async (): Promise<boolean> => {
    setOutcome(null);
    setPreview(null);
    try {
      setPreview(await checkText(data, format, measurement));
      return true;
    } catch (e) {
      const text = errorMessage(e);
      const line = lineOfError(text);
      setOutcome({ kind: "invalid", text, line, lineText: lineAt(line) });
      return false;
    }
  };

  const write = async (e: Event) => {
    e.preventDefault();
    if (!target.connectionId || !target.database) return setOutcome({ kind: "error", text: t("transfer.needTarget") });
    setWorking(true);
    try {
      if (mode === "text") {
        if (format !== "LineProtocol" && !measurement.trim()) return setOutcome({ kind: "error", text: t("transfer.needMeasurement") });
        if (!(await check())) return;
        const size = Math.max(1, Math.floor(Number(batch) || 1000));
        const result = await writeText({ connectionId: target.connectionId, database: target.database, measurement: measurement.trim(), format, data, batchSize: size });
        setOutcome({ kind: "text", result });
      } else {
        const points = pointsOf(rows);
        if (!Array.isArray(points))
          return setOutcome({
            kind: "error",
            text: points.key ? t(points.key, { n: points.row, field: points.field ?? "", value: points.value ?? "" }) : t("transfer.badPoint", { n: points.row }),
          });
        setOutcome({ kind: "points", result: await writePoints(target.connectionId, target.database, points) });
      }
    } catch (err) {
      setOutcome({ kind: "error", text: errorMessage(err) });
    } finally {
      setWorking(false);
    }
  };

  // The core's line-protocol template: for the named measurement, or for a new one.
  const template = async (setData: (text: string) => void) => {
    try {
      const text = await writeTemplate(target.connectionId, target.database, measurement.trim());
      setData(text);
      setPreview(null);
      setOutcome(null);
    } catch (e) {
      setOutcome({ kind: "error", text: errorMessage(e) });
    }
  };
  return { preview, setPreview, outcome, setOutcome, working, check, write, template };
}

/** What the write came to, in a word, and the dialog's buttons. */
function WriteFooter(p: { outcome: Outcome | null; working: boolean; mode: "text" | "points"; onCheck: () => void; onClose: () => void }) {
  const { outcome } = p;
  return (
    <>
      <div class="outcome" role="status" aria-live="polite">
        {p.working && <span>{t("transfer.writing")}</span>}
        {outcome?.kind === "text" && <span class={outcome.result.success ? "ok" : "bad"}>{coreText(outcome.result.message)}</span>}
        {outcome?.kind === "points" && (
          <span class={outcome.result.success ? "ok" : "bad"}>{t("transfer.pointsWritten", { n: outcome.result.points_written, failed: outcome.result.errors.length })}</span>
        )}
      </div>
      <button type="button" onClick={p.onClose}>{t("common.close")}</button>
      {p.mode === "text" && (
        <button type="button" disabled={p.working} onClick={p.onCheck}>
          {t("transfer.check")}
        </button>
      )}
      <button type="submit" form="write-form" class="primary" disabled={p.working}>
        {t("transfer.writeData")}
      </button>
    </>
  );
}

/** A text to write: its format, its measurement and batch size, the template and the text itself. */
function TextFields(p: {
  format: DataFormat;
  measurement: string;
  batch: string;
  data: string;
  invalid: boolean;
  canTemplate: boolean;
  onFormat: (v: DataFormat) => void;
  onMeasurement: (v: string) => void;
  onBatch: (v: string) => void;
  onData: (v: string) => void;
  onTemplate: () => void;
}) {
  return (
    <>
      <div class="row">
        <SelectField label={t("transfer.format")} value={p.format} options={FORMATS.map((f) => ({ value: f.id, label: t(f.key) }))} onChange={(v) => p.onFormat(v as DataFormat)} />
        <TextField label={t("transfer.measurement")} value={p.measurement} onInput={p.onMeasurement} hint={p.format === "LineProtocol" ? t("transfer.measurementUnused") : undefined} />
        <TextField label={t("transfer.batchSize")} type="number" value={p.batch} onInput={p.onBatch} />
      </div>
      {p.format === "LineProtocol" && (
        <button type="button" disabled={!p.canTemplate} onClick={p.onTemplate}>
          {t("transfer.template")}
        </button>
      )}
      <TextArea label={t("transfer.data")} value={p.data} onInput={p.onData} invalid={p.invalid} rows={10} />
      <p class="hint">{t("transfer.hint." + p.format)}</p>
    </>
  );
}

/** The core's refusal of a text's shape, with the line it names. */
function InvalidText(p: { text: string; line: number | null; lineText: string | null }) {
  return (
    <div role="alert" class="transfer-invalid">
      <pre class="error-text">{p.text}</pre>
      {p.line && p.lineText !== null && (
        <p class="hint">
          {t("transfer.lineShown", { n: p.line })} <code>{p.lineText}</code>
        </p>
      )}
    </div>
  );
}

export function WriteDialog(p: { onClose: () => void; connectionId?: string | null; database?: string | null; measurement?: string | null }) {
  const [target, setTarget] = useState<TargetValue>(() => initialTarget(p.connectionId, p.database));
  const [mode, setMode] = useState<"text" | "points">("text");
  const [format, setFormat] = useState<DataFormat>("LineProtocol");
  const [measurement, setMeasurement] = useState(p.measurement ?? "");
  const [data, setData] = useState("");
  const [batch, setBatch] = useState("1000");
  const [rows, setRows] = useState<PointRow[]>([{ measurement: p.measurement ?? "", tags: "", fields: "", time: "" }]);
  const w = useWriting({ target, mode, format, measurement, data, batch, rows });
  const { preview, setPreview, outcome, setOutcome, working, check } = w;

  return (
    <Dialog
      title={t("transfer.writeTitle")}
      onClose={p.onClose}
      wide
      closeLabel={t("common.close")}
      footer={<WriteFooter outcome={outcome} working={working} mode={mode} onCheck={() => void check()} onClose={p.onClose} />}
    >
      <form id="write-form" onSubmit={w.write}>
        <TargetFields value={target} onChange={setTarget} disabled={working} />
        <div class="row" role="radiogroup" aria-label={t("transfer.mode")}>
          {(["text", "points"] as const).map((m) => (
            <label class="transfer-choice">
              <input type="radio" name="write-mode" checked={mode === m} onChange={() => (setMode(m), setOutcome(null))} />
              {t("transfer.mode." + m)}
            </label>
          ))}
        </div>
        {mode === "text" ? (
          <TextFields
            format={format}
            measurement={measurement}
            batch={batch}
            data={data}
            invalid={outcome?.kind === "invalid"}
            canTemplate={!working && !!target.connectionId}
            onFormat={(v) => (setFormat(v), setPreview(null))}
            onMeasurement={setMeasurement}
            onBatch={setBatch}
            onData={(v) => (setData(v), setPreview(null))}
            onTemplate={() => void w.template(setData)}
          />
        ) : (
          <PointRows rows={rows} onChange={setRows} />
        )}
        {outcome?.kind === "invalid" && <InvalidText text={outcome.text} line={outcome.line} lineText={outcome.lineText} />}
        {outcome?.kind === "error" && <pre class="error-text" role="alert">{outcome.text}</pre>}
        {preview !== null && (
          <section aria-label={t("transfer.preview")}>
            <h3>{t("transfer.preview")}</h3>
            <code class="q preview">{preview}</code>
          </section>
        )}
        {outcome && <Refusals outcome={outcome} />}
      </form>
    </Dialog>
  );
}
