// What the administration panels share: loading a listing, asking before a removal, a small
// form in a dialog, and server records drawn as tables.
import { ExactNumber } from "../../core/json";
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { has, t } from "../../stores/i18n";
import { errorMessage, notify } from "../../stores/notices";
import { useAction } from "../../stores/useAction";
import { cellText } from "../../stores/results";
import { dialog } from "../../stores/ui";
import { Confirm } from "../../ui/Confirm";
import { Dialog } from "../../ui/Dialog";

export interface Loaded<T> {
  data: T | null;
  error: string | null;
  loading: boolean;
  reload: () => void;
}

/** The answer of `fn`, fetched again when a dependency changes or on reload. */
export function useLoad<T>(fn: (() => Promise<T>) | null, deps: unknown[]): Loaded<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [round, setRound] = useState(0);
  useEffect(() => {
    if (!fn) {
      setData(null);
      setError(null);
      return;
    }
    let live = true;
    setLoading(true);
    setError(null);
    fn()
      .then((d) => live && setData(d))
      .catch((e) => {
        if (!live) return;
        setData(null);
        setError(errorMessage(e));
      })
      .finally(() => live && setLoading(false));
    return () => void (live = false);
  }, [...deps, round]);
  return { data, error, loading, reload: () => setRound((r) => r + 1) };
}

/** Asks first, naming what goes; then runs the removal and says it is done, or shows the core's refusal. */
export function confirmRemoval(opts: { title: string; message: string; confirm: string; run: () => Promise<unknown>; done: string; after?: () => void }): void {
  dialog.value = {
    kind: "custom",
    render: (close) => (
      <Confirm
        title={opts.title}
        message={opts.message}
        confirm={opts.confirm}
        cancel={t("common.cancel")}
        danger
        onClose={close}
        onConfirm={() =>
          void opts
            .run()
            .then(() => {
              notify("info", opts.done);
              opts.after?.();
            })
            .catch((e) => notify("error", errorMessage(e)))
        }
      />
    ),
  };
}

/** A form in a dialog: `submit` answers a text to show when it refuses, nothing when done. */
export function FormDialog(p: { title: string; submitLabel: string; onClose: () => void; submit: () => Promise<string | null | void>; children: ComponentChildren; wide?: boolean }) {
  const { busy: working, error, setError, run } = useAction();
  const id = "admin-form-" + p.title.replace(/\W+/g, "-");
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    await run(p.submit, (refusal) => (refusal ? setError(refusal) : p.onClose()));
  };
  return (
    <Dialog
      title={p.title}
      onClose={p.onClose}
      wide={p.wide}
      closeLabel={t("common.close")}
      footer={
        <>
          <div class="outcome" role="status" aria-live="polite">
            {working && <span>{t("admin.working")}</span>}
          </div>
          <button type="button" onClick={p.onClose}>{t("common.cancel")}</button>
          <button type="submit" form={id} class="primary" disabled={working}>{p.submitLabel}</button>
        </>
      }
    >
      {/* The submit's own checks answer in the form's words; the browser's would stop it silently. */}
      <form id={id} onSubmit={onSubmit} noValidate>
        {p.children}
        {error && <pre class="error-text" role="alert">{error}</pre>}
      </form>
    </Dialog>
  );
}

export function openForm(render: (close: () => void) => ComponentChildren): void {
  dialog.value = { kind: "custom", render };
}

/** The label of a member the core names; a name the catalogue does not know (a server's column) as it is. */
export function keyLabel(k: string): string {
  return has("admin.key." + k) ? t("admin.key." + k) : k;
}

/** A value as text: records as "name: value" (the rows of a server's answer one a line), lists by commas. */
function cell(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v;
  if (typeof v === "boolean") return t(v ? "admin.yes" : "admin.no");
  // A server's integer past 2^53 (a count, an INT64 value, a nanosecond time) with every digit.
  if (v instanceof ExactNumber) return v.text;
  if (Array.isArray(v)) return v.map(cell).join(v.some((x) => x !== null && typeof x === "object") ? "\n" : ", ");
  if (typeof v === "object")
    return Object.entries(v as Record<string, unknown>)
      .map(([k, x]) => `${keyLabel(k)}: ${cell(x)}`)
      .join(", ");
  // −0 and NaN as the query grid shows them.
  if (typeof v === "number") return cellText(v);
  return String(v);
}

/** A value the server names in its own words (a name, a number), which no translation touches. */
function serverValue(v: unknown): boolean {
  return typeof v === "string" || typeof v === "number" || typeof v === "bigint" || v instanceof ExactNumber;
}

/** A record's members as a two-column table. */
export function KeyValues(p: { label: string; value: Record<string, unknown> | null }) {
  if (!p.value) return null;
  return (
    <table class="admin-table kv" aria-label={p.label}>
      <tbody>
        {Object.entries(p.value).map(([k, v]) => (
          <tr>
            <th scope="row">{keyLabel(k)}</th>
            <td translate={serverValue(v) ? false : undefined}>{cell(v)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/**
 * Records as a table whose columns are their keys. `serverColumns`: the keys are the columns of a
 * server's answer (a field may be called `count`), headed exactly as the server names them.
 */
export function Records(p: { label: string; rows: Record<string, unknown>[] | null; empty: string; serverColumns?: boolean }) {
  if (!p.rows) return null;
  if (p.rows.length === 0) return <p class="empty-state">{p.empty}</p>;
  const columns = [...new Set(p.rows.flatMap((r) => Object.keys(r)))];
  const head = p.serverColumns ? (c: string) => c : keyLabel;
  return (
    <table class="admin-table" aria-label={p.label}>
      <thead>
        <tr>{columns.map((c) => <th scope="col">{head(c)}</th>)}</tr>
      </thead>
      <tbody>
        {p.rows.map((r) => (
          <tr>{columns.map((c) => <td translate={serverValue(r[c]) ? false : undefined}>{cell(r[c])}</td>)}</tr>
        ))}
      </tbody>
    </table>
  );
}

/** The rows of a server's answer under its own column names, in its own order (two columns may share a name). */
export function ServerRows(p: { label: string; columns: string[]; rows: unknown[][] | null | undefined; empty: string }) {
  const rows = p.rows ?? [];
  if (rows.length === 0) return <p class="empty-state">{p.empty}</p>;
  return (
    <table class="admin-table" aria-label={p.label}>
      <thead>
        <tr>{p.columns.map((c) => <th scope="col">{c}</th>)}</tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr>{p.columns.map((_, i) => <td>{cell(r[i])}</td>)}</tr>
        ))}
      </tbody>
    </table>
  );
}

export function Failure(p: { text: string | null }) {
  return p.text ? <pre class="error-text" role="alert">{p.text}</pre> : null;
}

/** What a list of the server's named things says and does: each one chosen, made or removed. */
export interface NamedListWords {
  /** The section's heading and label. */
  title: string;
  /** The list's own label. */
  listLabel: string;
  /** The button that opens the form for a new one. */
  newLabel: string;
  /** The remove button's words, and its label for one name. */
  remove: string;
  removeLabel: (name: string) => string;
  /** The confirmation of a removal, and what it says once done. */
  confirmTitle: string;
  confirmMessage: (name: string) => string;
  removed: (name: string) => string;
  /** What an empty list says. */
  empty: string;
}

/** The server's named things (databases, storage groups): one chosen, new ones made, any removed. */
export function NamedList(p: {
  words: NamedListWords;
  items: Loaded<string[]>;
  chosen: string | null;
  onChoose: (name: string) => void;
  form: (close: () => void) => ComponentChildren;
  remove: (name: string) => Promise<unknown>;
  changed: () => void;
}) {
  const w = p.words;
  return (
    <section class="admin-list" aria-label={w.title}>
      <div class="admin-head">
        <h3>{w.title}</h3>
        <button type="button" onClick={() => openForm(p.form)}>
          {w.newLabel}
        </button>
      </div>
      <Failure text={p.items.error} />
      <ul class="admin-items" aria-label={w.listLabel}>
        {(p.items.data ?? []).map((name) => (
          <li class={name === p.chosen ? "chosen" : ""}>
            <button type="button" class="link" aria-pressed={name === p.chosen ? "true" : "false"} onClick={() => p.onChoose(name)}>
              {name}
            </button>
            <button
              type="button"
              class="danger small"
              aria-label={w.removeLabel(name)}
              onClick={() =>
                confirmRemoval({
                  title: w.confirmTitle,
                  message: w.confirmMessage(name),
                  confirm: w.remove,
                  run: () => p.remove(name),
                  done: w.removed(name),
                  after: p.changed,
                })
              }
            >
              {w.remove}
            </button>
          </li>
        ))}
      </ul>
      {p.items.data && p.items.data.length === 0 && <p class="empty-state">{w.empty}</p>}
    </section>
  );
}

