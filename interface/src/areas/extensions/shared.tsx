// Controls the four extension sections share: a labelled text area, editable rows of header
// pairs, the on/off switch of a listed record, and the frame of a dialog's form.
import type { ComponentChildren } from "preact";
import { t } from "../../stores/i18n";
import { Dialog } from "../../ui/Dialog";
import type { Pair } from "./model";

let n = 0;
const nextId = () => "ext-" + ++n;

export function TextArea(p: { label: string; value: string; onInput: (v: string) => void; rows?: number; hint?: string }) {
  const id = nextId();
  return (
    <div class="field">
      <label for={id}>{p.label}</label>
      <textarea id={id} rows={p.rows ?? 3} spellcheck={false} value={p.value} onInput={(e) => p.onInput((e.target as HTMLTextAreaElement).value)} />
      {p.hint && <small class="hint">{p.hint}</small>}
    </div>
  );
}

/** Name/value rows; a value whose name says it is a secret is typed into a password field. */
export function PairRows(p: { legend: string; rows: Pair[]; onChange: (rows: Pair[]) => void; secretValue?: (name: string) => boolean }) {
  const set = (i: number, patch: Partial<Pair>) => p.onChange(p.rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <fieldset class="group rows">
      <legend>{p.legend}</legend>
      {p.rows.map((r, i) => (
        <div class="pair" key={i}>
          <input aria-label={t("extensions.headerName", { n: i + 1 })} value={r.name} spellcheck={false} onInput={(e) => set(i, { name: (e.target as HTMLInputElement).value })} />
          <input
            aria-label={t("extensions.headerValue", { n: i + 1 })}
            type={p.secretValue?.(r.name) ? "password" : "text"}
            autoComplete="new-password"
            value={r.value}
            spellcheck={false}
            onInput={(e) => set(i, { value: (e.target as HTMLInputElement).value })}
          />
          <button type="button" class="icon" aria-label={t("extensions.removeRow", { n: i + 1 })} onClick={() => p.onChange(p.rows.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" onClick={() => p.onChange([...p.rows, { name: "", value: "" }])}>
        {t("extensions.addHeader")}
      </button>
    </fieldset>
  );
}

/** Names whose values are secrets, as the core judges header names. */
export function secretName(name: string): boolean {
  return /auth|token|key|secret|pass|cookie|session|signature|credential|bearer/i.test(name);
}

export function Switch(p: { name: string; on: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <label class="switch">
      <input type="checkbox" checked={p.on} disabled={p.disabled} aria-label={t("extensions.enabledOf", { name: p.name })} onChange={(e) => p.onChange((e.target as HTMLInputElement).checked)} />
      <span>{p.on ? t("extensions.on") : t("extensions.off")}</span>
    </label>
  );
}

export function ErrorText(p: { text: string | null }) {
  if (!p.text) return null;
  return (
    <pre class="error-text" role="alert">
      {p.text}
    </pre>
  );
}

/** A dialog holding one form: Cancel and the submit button in its foot. */
export function FormDialog(p: {
  title: string;
  formId: string;
  submit: string;
  busy: boolean;
  onSubmit: () => void;
  onClose: () => void;
  extra?: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <Dialog
      title={p.title}
      wide
      onClose={p.onClose}
      closeLabel={t("common.close")}
      footer={
        <>
          {p.extra}
          <span class="spacer" />
          <button type="button" onClick={p.onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" form={p.formId} class="primary" disabled={p.busy}>
            {p.submit}
          </button>
        </>
      }
    >
      <form
        id={p.formId}
        class="ext-form"
        onSubmit={(e) => {
          e.preventDefault();
          p.onSubmit();
        }}
      >
        {p.children}
      </form>
    </Dialog>
  );
}
