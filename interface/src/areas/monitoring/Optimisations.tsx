// The optimisation history: advice a person chose to keep, with their verdict on it; copied out
// or replaced as JSON text.
import { ExactNumber } from "../../core/json";
import { useState } from "preact/hooks";
import { coreText } from "../../stores/coreText";
import { language, t } from "../../stores/i18n";
import { notify, reportError } from "../../stores/notices";
import { useAction } from "../../stores/useAction";
import { dialog } from "../../stores/ui";
import { copyText } from "../../ui/clipboard";
import { Confirm } from "../../ui/Confirm";
import { Dialog } from "../../ui/Dialog";
import { clearOptimisations, deleteOptimisation, exportOptimisations, optimisationFeedback, optimisations, replaceOptimisations, type Json, type OptimisationEntry } from "./state";
import { useAnswer } from "./useAnswer";

function ReplaceDialog(p: { onClose: () => void; onDone: () => void }) {
  const [text, setText] = useState("[]");
  const { error, run } = useAction();
  const save = () =>
    run(
      () => replaceOptimisations(text),
      () => {
        p.onDone();
        p.onClose();
      },
    );
  return (
    <Dialog
      title={t("monitoring.replaceOptimisations")}
      wide
      onClose={p.onClose}
      closeLabel={t("common.close")}
      footer={
        <>
          {error && (
            <p class="outcome bad" role="alert">
              {error}
            </p>
          )}
          <button type="button" onClick={p.onClose}>
            {t("common.cancel")}
          </button>
          <button type="button" class="danger" onClick={() => void save()}>
            {t("monitoring.replace")}
          </button>
        </>
      }
    >
      <p class="hint">{t("monitoring.replaceHint")}</p>
      <div class="field">
        <label for="optimisations-json">{t("monitoring.optimisationsJson")}</label>
        <textarea id="optimisations-json" rows={10} spellcheck={false} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      </div>
    </Dialog>
  );
}

/** The person's verdict on an entry's advice, when there is one. */
const verdict = (f: Json | null) => (f && typeof f === "object" && !Array.isArray(f) && !(f instanceof ExactNumber) && typeof f.helpful === "boolean" ? (f.helpful ? "helpful" : "unhelpful") : null);

/** One entry of the history: the statement, the advice, when and where, and the verdict's buttons. */
function Entry(p: { e: OptimisationEntry; act: (f: () => Promise<unknown>) => void }) {
  const e = p.e;
  const v = verdict(e.user_feedback);
  const suggestions = e.optimization_result && typeof e.optimization_result === "object" && !Array.isArray(e.optimization_result) && !(e.optimization_result instanceof ExactNumber) ? e.optimization_result.suggestions : null;
  return (
    <li class="list-item" aria-label={e.original_query}>
      <code class="q">{e.original_query}</code>
      {Array.isArray(suggestions) && (
        <ul class="plain-list">
          {suggestions.map((s, i) => (
            <li key={i}>{coreText(String(s))}</li>
          ))}
        </ul>
      )}
      <span class="meta">
        <span>{new Date(e.timestamp).toLocaleString(language.value)}</span>
        <span>{e.database}</span>
        {v && <span>{t("monitoring.verdict." + v)}</span>}
      </span>
      <span class="actions">
        <button type="button" aria-pressed={v === "helpful" ? "true" : "false"} onClick={() => p.act(() => optimisationFeedback(e.id, true))}>
          {t("monitoring.helpful")}
        </button>
        <button type="button" aria-pressed={v === "unhelpful" ? "true" : "false"} onClick={() => p.act(() => optimisationFeedback(e.id, false))}>
          {t("monitoring.unhelpful")}
        </button>
        <button type="button" class="danger" aria-label={t("monitoring.deleteOptimisation", { query: e.original_query })} onClick={() => p.act(() => deleteOptimisation(e.id))}>
          {t("common.delete")}
        </button>
      </span>
    </li>
  );
}

export function Optimisations({ connectionId, version }: { connectionId: string | null; version: number }) {
  const list = useAnswer(() => optimisations(connectionId), [connectionId, version]);
  const act = (f: () => Promise<unknown>) => f().then(() => list.run()).catch(reportError);
  return (
    <section class="optimisations" aria-label={t("monitoring.optimisations")}>
      <div class="toolbar">
        <h3>{t("monitoring.optimisations")}</h3>
        <span class="spacer" />
        <button
          type="button"
          onClick={() =>
            exportOptimisations()
              .then(copyText)
              .then(() => notify("info", t("common.copied")))
              .catch(reportError)
          }
        >
          {t("monitoring.copyJson")}
        </button>
        <button type="button" onClick={() => (dialog.value = { kind: "custom", render: (close) => <ReplaceDialog onClose={close} onDone={() => void list.run()} /> })}>
          {t("monitoring.replaceOptimisations")}
        </button>
        <button
          type="button"
          class="danger"
          onClick={() =>
            (dialog.value = {
              kind: "custom",
              render: (close) => (
                <Confirm
                  title={t("monitoring.clearOptimisations")}
                  message={t("monitoring.clearConfirm")}
                  confirm={t("monitoring.clear")}
                  cancel={t("common.cancel")}
                  danger
                  onConfirm={() => act(clearOptimisations)}
                  onClose={close}
                />
              ),
            })
          }
        >
          {t("monitoring.clear")}
        </button>
      </div>
      {list.error && <pre class="error-text small" role="alert">{list.error}</pre>}
      {list.data && list.data.length === 0 && <p class="empty-state">{t("monitoring.noOptimisations")}</p>}
      <ul class="list">
        {(list.data ?? []).map((e) => (
          <Entry key={e.id} e={e} act={act} />
        ))}
      </ul>
    </section>
  );
}
