// Importing a CSV or JSON file: the page reads the file and shows its first rows, the person sets
// what each column becomes, and the rows go to the core's import in parts, for the progress.
import { useEffect, useRef, useState } from "preact/hooks";
import { ExactNumber } from "../../../core/json";
import { coreText } from "../../../stores/coreText";
import { t } from "../../../stores/i18n";
import { errorMessage } from "../../../stores/notices";
import { Dialog } from "../../../ui/Dialog";
import { CheckField, SelectField, TextField } from "../../../ui/Field";
import { TIME_UNITS, TableError, csvTable, epochText, guessTimeUnit, importPieces, inferMappings, jsonTable, mappingProblems, timeShown, valueProblems, withServerTypes, type ColumnMapping, type ColumnRole, type FieldType, type ImportProgress, type Table, type TimeUnit } from "../model";
import { readFieldsSoon, runImport } from "../state";
import { TargetFields, initialTarget, type TargetValue } from "../Target";

const ROLES: ColumnRole[] = ["time", "tag", "field", "skip"];
const TYPES: FieldType[] = ["number", "integer", "boolean", "string"];
const PREVIEW_ROWS = 10;
// Rows per import call: each call is one step of the progress bar, and a large file takes
// larger steps rather than more of them.
const PART_ROWS = 250;
const MAX_PARTS = 200;

function cellText(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (v instanceof ExactNumber) return v.text;
  return typeof v === "string" ? v : JSON.stringify(v);
}

/** How the import ended: done, stopped, and where. */
function ImportOutcome(p: { progress: ImportProgress }) {
  return (
    <span class={p.progress.errors.length || p.progress.failed ? "bad" : "ok"}>
      {p.progress.stopped && p.progress.stoppedAt !== undefined
        ? t("transfer.importStoppedAt", { row: p.progress.stoppedAt, n: p.progress.imported, failed: p.progress.failed })
        : t(p.progress.stopped ? "transfer.importStopped" : "transfer.importDone", { n: p.progress.imported, failed: p.progress.failed })}
    </span>
  );
}

/** The file's first rows as read. */
function PreviewTable(p: { table: Table }) {
  return (
    <div class="transfer-scroll">
      <table class="transfer-table" aria-label={t("transfer.previewRows")}>
        <thead>
          <tr>{p.table.columns.map((c) => <th scope="col">{c}</th>)}</tr>
        </thead>
        <tbody>
          {p.table.rows.slice(0, PREVIEW_ROWS).map((r) => (
            <tr>{r.map((v) => <td>{cellText(v)}</td>)}</tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** What each column of the file becomes: its role, its name in the measurement and its type (a time's unit). */
function MappingTable(p: { mappings: ColumnMapping[]; timeAt: number; numericTime: boolean; running: boolean; onChange: (i: number, patch: Partial<ColumnMapping>) => void }) {
  return (
    <table class="transfer-table" aria-label={t("transfer.mappings")}>
      <thead>
        <tr>
          <th scope="col">{t("transfer.column")}</th>
          <th scope="col">{t("transfer.role")}</th>
          <th scope="col">{t("transfer.target")}</th>
          <th scope="col">{t("transfer.type")}</th>
        </tr>
      </thead>
      <tbody>
        {p.mappings.map((m, i) => (
          <tr>
            <th scope="row">{m.source}</th>
            <td>
              <select aria-label={t("transfer.roleOf", { column: m.source })} aria-describedby={m.why && m.why.role === m.role ? `import-why-${i}` : undefined} value={m.role} disabled={p.running} onChange={(e) => p.onChange(i, { role: (e.target as HTMLSelectElement).value as ColumnRole })}>
                {ROLES.map((r) => <option value={r}>{t("transfer.role." + r)}</option>)}
              </select>
              {m.why && m.why.role === m.role && <div id={`import-why-${i}`} class="hint small">{t(m.why.key, m.why.params)}</div>}
            </td>
            <td>
              <input aria-label={t("transfer.targetOf", { column: m.source })} value={m.target} disabled={p.running || m.role === "time" || m.role === "skip"} onInput={(e) => p.onChange(i, { target: (e.target as HTMLInputElement).value })} />
            </td>
            <td>
              {m.role === "time" && i === p.timeAt && p.numericTime ? (
                <select aria-label={t("transfer.unitOf", { column: m.source })} value={m.unit ?? "ns"} disabled={p.running} onChange={(e) => p.onChange(i, { unit: (e.target as HTMLSelectElement).value as TimeUnit })}>
                  {TIME_UNITS.map((x) => <option value={x}>{t("transfer.unit." + x)}</option>)}
                </select>
              ) : (
                <>
                  <select aria-label={t("transfer.typeOf", { column: m.source })} value={m.type} disabled={p.running || m.role !== "field" || !!m.serverType} onChange={(e) => p.onChange(i, { type: (e.target as HTMLSelectElement).value as FieldType })}>
                    {TYPES.map((x) => <option value={x}>{t("transfer.type." + x)}</option>)}
                  </select>
                  {m.role === "field" && m.serverType && <span class="hint small"> {t("transfer.serverType")}</span>}
                </>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/** The import's progress, the rows the measurement held when it began, and each refusal. */
function ImportProgressView(p: { progress: ImportProgress }) {
  const x = p.progress;
  return (
    <>
      <div class="transfer-progress">
        <progress aria-label={t("transfer.importProgress")} max={Math.max(1, x.total)} value={x.done} />
        <span>{t("transfer.progressText", { done: x.done, n: x.total, imported: x.imported, failed: x.failed })}</span>
      </div>
      {x.atImportTime > 0 && <p class="hint">{t("transfer.rowsAtImportTime", { n: x.atImportTime })}</p>}
      {x.errors.length > 0 && (
        <ul class="transfer-errors" aria-label={t("transfer.errors")}>
          {x.errors.map((e) => (
            <li><pre class="error-text small">{coreText(e)}</pre></li>
          ))}
        </ul>
      )}
    </>
  );
}

/** The file read and what each of its columns becomes, with the server's types of the fields the measurement already holds. */
function useImportTable(target: TargetValue, measurement: string, setMeasurement: (v: string) => void, onRead: () => void) {
  const [fileName, setFileName] = useState<string | null>(null);
  const [format, setFormat] = useState<"csv" | "json">("csv");
  const [text, setText] = useState<string | null>(null);
  const [table, setTable] = useState<Table | null>(null);
  const [mappings, setMappings] = useState<ColumnMapping[]>([]);
  const [readError, setReadError] = useState<string | null>(null);

  const read = (content: string, kind: "csv" | "json") => {
    onRead();
    try {
      const tbl = kind === "csv" ? csvTable(content) : jsonTable(content);
      setTable(tbl);
      setMappings(inferMappings(tbl));
      setReadError(null);
    } catch (e) {
      setTable(null);
      setMappings([]);
      setReadError(e instanceof TableError ? t(e.key, e.params) : errorMessage(e));
    }
  };

  const pick = async (e: Event) => {
    const file = (e.target as HTMLInputElement).files?.[0];
    if (!file) return;
    const kind = /\.json$/i.test(file.name) ? "json" : "csv";
    setFileName(file.name);
    setFormat(kind);
    if (!measurement.trim()) setMeasurement(file.name.replace(/\.[^.]+$/, "").replace(/[^\w.-]+/g, "_"));
    const content = await file.text();
    setText(content);
    read(content, kind);
  };

  const changeFormat = (kind: "csv" | "json") => {
    setFormat(kind);
    if (text !== null) read(text, kind);
  };

  // Fields the measurement already holds take the server's types (SHOW FIELD KEYS), so that
  // the import never meets a field type conflict.
  const [serverFields, setServerFields] = useState<{ name: string; field_type: string }[]>([]);
  useEffect(() => {
    const name = measurement.trim();
    setServerFields([]);
    if (!table || !name || !target.connectionId || !target.database) return;
    return readFieldsSoon(target.connectionId, target.database, name, setServerFields);
  }, [target.connectionId, target.database, measurement, table]);
  useEffect(() => {
    if (serverFields.length > 0) setMappings((ms) => withServerTypes(ms, serverFields));
  }, [serverFields]);

  const setMapping = (i: number, patch: Partial<ColumnMapping>) =>
    setMappings(
      withServerTypes(mappings.map((m, j) => {
        if (j !== i) return m;
        const next = { ...m, ...patch };
        // A column made the time takes the unit its numbers suggest.
        if (patch.role === "time" && !next.unit && table) {
          const unit = guessTimeUnit(table.rows.slice(0, 50).map((r) => r[i]));
          if (unit) next.unit = unit;
        }
        return next;
      }), serverFields),
    );
  return { fileName, format, table, mappings, readError, pick, changeFormat, setMapping };
}

/** The first time the file holds, as read and as the page shows it. */
function FirstTime(p: { value: unknown; numeric: boolean; unit: TimeUnit | undefined }) {
  return (
    <p class="hint" data-testid="import-first-time">
      {p.numeric
        ? t("transfer.firstTimeEpoch", { value: epochText(p.value) ?? "", unit: t("transfer.unit." + (p.unit ?? "ns")), time: timeShown(p.value, p.unit ?? "ns") })
        : t("transfer.firstTime", { time: timeShown(p.value, undefined) })}
    </p>
  );
}

/** What the file holds and what the import makes of it: its rows, its columns' mapping, its first time and what stops it. */
function ImportTableView(p: { fileName: string | null; table: Table; mappings: ColumnMapping[]; problems: ReturnType<typeof importProblems>; running: boolean; onChange: (i: number, patch: Partial<ColumnMapping>) => void }) {
  const { table, mappings } = p;
  const timeAt = mappings.findIndex((m) => m.role === "time");
  const firstTime = timeAt >= 0 ? table.rows.find((r) => r[timeAt] !== null && r[timeAt] !== undefined && r[timeAt] !== "")?.[timeAt] : undefined;
  const numericTime = firstTime !== undefined && epochText(firstTime) !== null;
  const problems = p.problems;
  return (
    <>
      <p class="hint">{t("transfer.fileRows", { name: p.fileName ?? "", n: table.rows.length, columns: table.columns.length })}</p>
      <PreviewTable table={table} />
      <MappingTable mappings={mappings} timeAt={timeAt} numericTime={numericTime} running={p.running} onChange={p.onChange} />
      {timeAt >= 0 && firstTime !== undefined && <FirstTime value={firstTime} numeric={numericTime} unit={mappings[timeAt].unit} />}
      {problems.length > 0 && (
        <ul class="transfer-problems" aria-label={t("transfer.problems")}>
          {problems.map((x) => <li>{t(x.key, x.params)}</li>)}
        </ul>
      )}
    </>
  );
}

function importProblems(table: Table | null, mappings: ColumnMapping[], measurement: string) {
  return table ? [...mappingProblems(mappings, measurement), ...valueProblems(table, mappings)] : [];
}

/** The import's outcome and its buttons: stop while it runs, close otherwise. */
function ImportFooter(p: { progress: ImportProgress | null; running: boolean; ready: boolean; onStop: () => void; onClose: () => void }) {
  return (
    <>
      <div class="outcome" role="status" aria-live="polite">
        {p.progress?.finished && <ImportOutcome progress={p.progress} />}
      </div>
      {p.running ? (
        <button type="button" onClick={p.onStop}>{t("transfer.stop")}</button>
      ) : (
        <button type="button" onClick={p.onClose}>{t("common.close")}</button>
      )}
      <button type="submit" form="import-form" class="primary" disabled={!p.ready || p.running}>
        {t("transfer.import")}
      </button>
    </>
  );
}

export function ImportDialog(p: { onClose: () => void; connectionId?: string | null; database?: string | null; measurement?: string | null }) {
  const [target, setTarget] = useState<TargetValue>(() => initialTarget(p.connectionId, p.database));
  const [measurement, setMeasurement] = useState(p.measurement ?? "");
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const file = useImportTable(target, measurement, setMeasurement, () => setProgress(null));
  const { table, mappings } = file;
  const [batch, setBatch] = useState("1000");
  const [skipErrors, setSkipErrors] = useState(false);
  const [running, setRunning] = useState(false);
  const stop = useRef(false);

  const problems = importProblems(table, mappings, measurement);
  const ready = !!table && problems.length === 0 && !!target.connectionId && !!target.database;

  const start = async (e: Event) => {
    e.preventDefault();
    if (!table || !ready) return;
    const { field_mappings, data } = importPieces(table, mappings);
    const size = Math.max(1, Math.floor(Number(batch) || 1000));
    stop.current = false;
    setRunning(true);
    try {
      await runImport({
        connectionId: target.connectionId,
        database: target.database,
        measurement: measurement.trim(),
        file: file.fileName ?? "",
        field_mappings,
        data,
        batchSize: size,
        // No request holds more than the batch size either way.
        partRows: Math.min(size, Math.max(PART_ROWS, Math.ceil(data.length / MAX_PARTS))),
        skipErrors,
        stop: () => stop.current,
        progress: setProgress,
      });
    } finally {
      setRunning(false);
    }
  };

  return (
    <Dialog
      title={t("transfer.importTitle")}
      onClose={() => (running ? (stop.current = true) : p.onClose())}
      wide
      closeLabel={t("common.close")}
      footer={<ImportFooter progress={progress} running={running} ready={ready} onStop={() => (stop.current = true)} onClose={p.onClose} />}
    >
      <form id="import-form" onSubmit={start}>
        <TargetFields value={target} onChange={setTarget} disabled={running} />
        <div class="row">
          <div class="field">
            <label for="import-file">{t("transfer.file")}</label>
            <input id="import-file" type="file" accept=".csv,.json,text/csv,application/json" disabled={running} onChange={(e) => void file.pick(e)} />
          </div>
          <SelectField
            label={t("transfer.fileFormat")}
            value={file.format}
            disabled={running}
            options={[
              { value: "csv", label: t("transfer.csv") },
              { value: "json", label: t("transfer.json") },
            ]}
            onChange={(v) => file.changeFormat(v as "csv" | "json")}
          />
          <TextField label={t("transfer.measurement")} value={measurement} onInput={setMeasurement} disabled={running} />
          <TextField label={t("transfer.batchSize")} type="number" value={batch} onInput={setBatch} disabled={running} />
        </div>
        <CheckField label={t("transfer.skipErrors")} checked={skipErrors} onChange={setSkipErrors} disabled={running} />
        {file.readError && <pre class="error-text" role="alert">{file.readError}</pre>}
        {table && <ImportTableView fileName={file.fileName} table={table} mappings={mappings} problems={problems} running={running} onChange={file.setMapping} />}
        {progress && <ImportProgressView progress={progress} />}
      </form>
    </Dialog>
  );
}
