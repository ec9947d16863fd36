// What the four extension sections share: a labelled text area, editable rows of header pairs,
// the on/off switch of a listed record, the frame of a dialog's form with its template choice and
// its sending, and a section's list as the core last answered it.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import { useAction } from "../../stores/useAction";
import { Dialog } from "../../ui/Dialog";
import { SelectField } from "../../ui/Field";
import type { IntegrationTemplate } from "./state";
import type { Built, Pair } from "./model";
import { coreText } from "../../stores/coreText";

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

/** The choice of one of the core's templates, when there is any; `onPick` fills the form from it. */
export function TemplatePicker(p: { templates: IntegrationTemplate[]; onPick: (template: IntegrationTemplate) => void }) {
  if (p.templates.length === 0) return null;
  return (
    <SelectField
      label={t("extensions.template")}
      value=""
      options={[{ value: "", label: t("extensions.noTemplate") }, ...p.templates.map((x) => ({ value: x.id, label: `${coreText(x.name)}: ${coreText(x.description)}` }))]}
      onChange={(id) => {
        const tpl = p.templates.find((x) => x.id === id);
        if (tpl) p.onPick(tpl);
      }}
    />
  );
}

/**
 * A form dialog's sending: the draft is built first (its refusal shown as the catalogue words
 * it), then sent; once the core took it the dialog closes and the section reloads.
 */
export function useSubmit<V>(build: () => Built<V>, send: (value: V) => Promise<unknown>, p: { onClose: () => void; onDone: () => void }) {
  const { error, setError, busy, run } = useAction();
  const submit = async () => {
    const built = build();
    if (!built.ok) return setError(t(built.key, built.params));
    await run(
      () => send(built.value),
      () => {
        p.onClose();
        p.onDone();
      },
    );
  };
  return { error, setError, busy, submit };
}

/** A section's records by name (then id) as the core last listed them, or the core's refusal. */
export function useListing<T extends { id: string; name: string }>() {
  const [list, setList] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const take = (answer: Promise<T[]>) =>
    answer.then(
      (l) => {
        setList([...l].sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id)));
        setError(null);
      },
      (e) => setError(errorMessage(e)),
    );
  return { list, error, setError, take };
}
