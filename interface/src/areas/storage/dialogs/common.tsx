// What the object browser's dialogs share: the refusal of a key too long, a dialog's problem line and footer,
// a run's progress and buttons, and an access list read and saved on demand.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { language, t } from "../../../stores/i18n";
import { errorMessage, notify } from "../../../stores/notices";
import { useAction } from "../../../stores/useAction";
import { dialog } from "../../../stores/ui";
import { SelectField } from "../../../ui/Field";
import { formatSize, longKey, MAX_KEY_BYTES } from "../model";
import { TransferRun } from "../transfer";

/** The refusal of a key longer than a store takes, naming its start; null when every key fits. */
export function keyLengthProblem(keys: Iterable<string>): string | null {
  const long = longKey(keys);
  if (!long) return null;
  const chars = Array.from(long.key);
  const start = chars.length > 60 ? chars.slice(0, 60).join("") + "…" : long.key;
  return t("storage.keyTooLong", { key: start, bytes: long.bytes.toLocaleString(language.value), most: MAX_KEY_BYTES.toLocaleString(language.value) });
}

export const show = (render: (close: () => void) => ComponentChildren) => (dialog.value = { kind: "custom", render });

export function Problem({ text }: { text: string | null }) {
  return text ? (
    <p class="error-text" role="alert">
      {text}
    </p>
  ) : null;
}

export function Footer(p: { close: () => void; children?: ComponentChildren; closeKey?: string }) {
  return (
    <>
      <button type="button" onClick={p.close}>
        {t(p.closeKey ?? "common.cancel")}
      </button>
      {p.children}
    </>
  );
}

/** A few names of a list, and how many more there are. */
export function namesOf(keys: string[], max = 8): string {
  const shown = keys.slice(0, max).join(", ");
  return keys.length > max ? t("storage.andMore", { names: shown, n: keys.length - max }) : shown;
}

// ---- progress of a run -----------------------------------------------------------------------

export function Progress({ run }: { run: TransferRun }) {
  const p = run.progress();
  const total = run.totalBytes;
  const lang = language.value;
  const pct = total > 0 ? Math.round((p.bytes / total) * 100) : p.total > 0 ? Math.round((p.files / p.total) * 100) : 0;
  const items = run.items.value;
  return (
    <div class="transfer">
      <progress aria-label={t("storage.progress")} max={100} value={pct} />
      <p role="status" class="hint">
        {t("storage.progressText", { files: p.files, n: p.total, bytes: formatSize(p.bytes, lang), size: formatSize(total, lang) })}
        {p.failed > 0 ? " · " + t("storage.failedCount", { n: p.failed }) : ""}
        {run.state.value === "cancelled" ? " · " + t("storage.cancelled") : run.state.value === "done" ? " · " + t("storage.finished") : ""}
        {run.cancelTooLate ? " · " + t("storage.cancelTooLate") : ""}
      </p>
      <ul class="transfer-items" aria-label={t("storage.files")}>
        {items.map((it, i) => (
          <li key={i} class={"st-" + it.state}>
            <span class="state">{t("storage.state." + it.state)}</span> <span class="q">{it.label}</span>{" "}
            <span class="hint">{it.state === "running" && it.sent !== undefined ? t("storage.sentOf", { sent: formatSize(it.sent, lang), size: formatSize(it.bytes, lang) }) : formatSize(it.bytes, lang)}</span>
            {it.late && <span class="hint"> · {t("storage.lateItem")}</span>}
            {it.error && <span class="error-text small"> {it.error}</span>}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function RunButtons(p: { run: TransferRun | null; close: () => void; start: () => void; startLabel: string; disabled?: boolean }) {
  const state = p.run?.state.value ?? "idle";
  return (
    <>
      {state === "running" ? (
        <button type="button" onClick={() => p.run!.cancel()} title={t("storage.cancelHint")}>
          {t("storage.cancel")}
        </button>
      ) : (
        <button type="button" onClick={p.close}>
          {t(state === "idle" ? "common.cancel" : "common.close")}
        </button>
      )}
      {state === "idle" && (
        <button type="button" class="primary" disabled={p.disabled} onClick={p.start}>
          {p.startLabel}
        </button>
      )}
    </>
  );
}

const ACLS = ["private", "public-read", "public-read-write", "authenticated-read"];

/** The access list of an object or a bucket, read when shown and saved on demand. */
export function Access(p: { label: string; read: () => Promise<string>; write: (acl: string) => Promise<unknown> }) {
  const [acl, setAcl] = useState<string | null>(null);
  const { error, setError, run } = useAction();
  useEffect(() => {
    p.read().then(setAcl, (e) => setError(errorMessage(e)));
  }, []);
  const save = async () => {
    if (!acl) return;
    await run(
      () => p.write(acl),
      () => notify("info", t("storage.aclSaved")),
    );
  };
  return (
    <section aria-label={t("storage.access")}>
      <h3>{t("storage.access")}</h3>
      <div class="row">
        <SelectField label={p.label} value={acl ?? ""} onChange={setAcl} options={ACLS.map((a) => ({ value: a, label: t("storage.acl." + a) }))} disabled={acl === null} />
        <button type="button" disabled={acl === null} onClick={() => void save()}>
          {t("storage.saveAcl")}
        </button>
      </div>
      <Problem text={error} />
    </section>
  );
}
