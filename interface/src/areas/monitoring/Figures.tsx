// A performance answer shown as it comes: figures in lists, rows of records in tables. A figure
// the core names as unavailable reads "not available" with the reason, an estimate says so.
import type { ComponentChildren } from "preact";
import { has, language, t } from "../../stores/i18n";
import type { Json, JsonRecord } from "./state";
import { formatFigure, frameOf, isEstimate, reasonKeys, unavailableEntry, unitOf, wordKey, type Frame } from "./model";
import { coreText } from "../../stores/coreText";
import { ExactNumber, stringifyJson } from "../../core/json";

export function figureLabel(key: string): string {
  return has("monitoring.figure." + key) ? t("monitoring.figure." + key) : key;
}

export function reasonOf(entry: string): string {
  for (const k of reasonKeys(entry)) if (has("monitoring.why." + k)) return t("monitoring.why." + k);
  return t("monitoring.why.default");
}

export function NotAvailable({ entry, reason }: { entry: string; reason?: string }) {
  return (
    <span class="na">
      <span class="na-text">{t("monitoring.na")}</span> <small class="why">{reason ?? reasonOf(entry)}</small>
    </span>
  );
}

export function Estimate() {
  return <span class="estimate">{t("monitoring.estimate")}</span>;
}

/** One figure: its value in its unit, not available, or none. */
export function Figure({ value, path, frames }: { value: Json; path: string[]; frames: Frame[] }) {
  // A listed figure may still be known in some of the records it names (the latest reading).
  const entry = value === null || value === undefined ? unavailableEntry(frames, path) : null;
  if (entry) return <NotAvailable entry={entry} />;
  if (value === null || value === undefined) return <span class="none">—</span>;
  const word = wordKey(path, value);
  if (word && has(word)) return <span>{t(word)}</span>;
  if (Array.isArray(value)) return <span>{value.map((v) => (typeof v === "string" ? coreText(v) : formatFigure(v, unitOf(path), language.value))).join(", ") || "—"}</span>;
  return (
    <span>
      {typeof value === "string" ? coreText(formatFigure(value, unitOf(path), language.value)) : typeof value === "boolean" ? t(value ? "monitoring.yes" : "monitoring.no") : formatFigure(value, unitOf(path), language.value)}
      {isEstimate(path) && <> <Estimate /></>}
    </span>
  );
}

const isRecord = (v: Json): v is JsonRecord => v !== null && typeof v === "object" && !Array.isArray(v) && !(v instanceof ExactNumber);
const scalarList = (v: Json) => Array.isArray(v) && v.every((x) => !isRecord(x) && !Array.isArray(x));

function RecordTable({ rows, path, frames, label }: { rows: JsonRecord[]; path: string[]; frames: Frame[]; label: string }) {
  const columns: string[] = [];
  for (const r of rows) for (const k of Object.keys(r)) if (k !== "unavailable" && !columns.includes(k)) columns.push(k);
  return (
    <div class="figure-table">
      <table aria-label={label}>
        <thead>
          <tr>
            {columns.map((c) => (
              <th scope="col" key={c}>
                {figureLabel(c)}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => {
            const own = frameOf(r, path);
            const fs = own ? [...frames, own] : frames;
            return (
              <tr key={i}>
                {columns.map((c) => {
                  const v = r[c] ?? null;
                  return (
                    <td key={c}>
                      {isRecord(v) ? <Figures value={v} path={[...path, c]} frames={fs} compact /> : Array.isArray(v) && !scalarList(v) ? stringifyJson(v) : <Figure value={v} path={[...path, c]} frames={fs} />}
                    </td>
                  );
                })}
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

/** Every member of a record; nested records as their own groups, lists of records as tables. */
export function Figures(p: { value: Json; path?: string[]; frames?: Frame[]; label?: string; compact?: boolean; skip?: string[] }) {
  const path = p.path ?? [];
  const v = p.value;
  if (Array.isArray(v)) {
    const records = v.filter(isRecord);
    if (records.length === 0) return v.length === 0 ? <p class="empty-state">{t("monitoring.nothing")}</p> : <Figure value={v} path={path} frames={p.frames ?? []} />;
    return <RecordTable rows={records} path={path} frames={p.frames ?? []} label={p.label ?? figureLabel(path[path.length - 1] ?? "")} />;
  }
  if (!isRecord(v)) return <Figure value={v} path={path} frames={p.frames ?? []} />;
  const own = frameOf(v, path);
  const frames = own ? [...(p.frames ?? []), own] : p.frames ?? [];
  const scalars: ComponentChildren[] = [];
  const groups: ComponentChildren[] = [];
  for (const [k, x] of Object.entries(v)) {
    if (k === "unavailable" || p.skip?.includes(k)) continue;
    const at = [...path, k];
    const texts = Array.isArray(x) && x.length > 0 && x.every((s) => typeof s === "string");
    if (isRecord(x) || (Array.isArray(x) && !scalarList(x)) || texts) {
      const entry = unavailableEntry(frames, at);
      groups.push(
        <section class="figure-group" aria-label={figureLabel(k)} key={k}>
          <h4>{figureLabel(k)}</h4>
          {entry ? <NotAvailable entry={entry} /> : Array.isArray(x) && scalarList(x) ? <ul class="plain-list">{x.map((s, i) => <li key={i}>{coreText(String(s))}</li>)}</ul> : <Figures value={x} path={at} frames={frames} label={figureLabel(k)} />}
        </section>,
      );
    } else
      scalars.push(
        <div class="figure" key={k}>
          <dt>{figureLabel(k)}</dt>
          <dd>
            <Figure value={x} path={at} frames={frames} />
          </dd>
        </div>,
      );
  }
  return (
    <div class={"figures" + (p.compact ? " compact" : "")}>
      {scalars.length > 0 && <dl aria-label={p.label}>{scalars}</dl>}
      {groups}
    </div>
  );
}
