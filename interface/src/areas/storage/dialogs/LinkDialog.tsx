// A presigned link with its lifetime (up to seven days) and a copy button.
import { useState } from "preact/hooks";
import { language, t } from "../../../stores/i18n";
import { notify } from "../../../stores/notices";
import { useAction } from "../../../stores/useAction";
import { copyText } from "../../../ui/clipboard";
import { Dialog } from "../../../ui/Dialog";
import { SelectField, TextField } from "../../../ui/Field";
import { baseName, lifetimeSeconds, MAX_LINK_SECONDS } from "../model";
import { shareLink, type BrowserModel } from "../state";
import { show, Problem, Footer } from "./common";

export function openLink(m: BrowserModel, key: string): void {
  show((close) => <Link m={m} objectKey={key} close={close} />);
}

function Link({ m, objectKey, close }: { m: BrowserModel; objectKey: string; close: () => void }) {
  const [op, setOp] = useState<"get" | "put">("get");
  const [count, setCount] = useState("1");
  const [unit, setUnit] = useState<"minutes" | "hours" | "days">("hours");
  const [link, setLink] = useState<{ url: string; expires_at: string } | null>(null);
  const { error: problem, setError: setProblem, run } = useAction();
  const make = async (e?: Event) => {
    e?.preventDefault();
    setProblem(null);
    const n = Number(count);
    if (!Number.isFinite(n) || n < 0) return setProblem(t("storage.badLifetime"));
    const secs = lifetimeSeconds(n, unit);
    if (secs > MAX_LINK_SECONDS) return setProblem(t("storage.lifetimeTooLong"));
    await run(() => shareLink(m.connectionId.value!, m.bucket.value!, objectKey, op, secs), setLink);
  };
  return (
    <Dialog
      title={t("storage.linkTitle", { name: baseName(objectKey) })}
      onClose={close}
      closeLabel={t("common.close")}
      wide
      footer={
        <Footer close={close} closeKey="common.close">
          <button type="button" class="primary" onClick={() => void make()}>
            {t("storage.makeLink")}
          </button>
        </Footer>
      }
    >
      <form onSubmit={(e) => void make(e)} class="row">
        <SelectField
          label={t("storage.linkKind")}
          value={op}
          onChange={(v) => setOp(v as "get" | "put")}
          options={[
            { value: "get", label: t("storage.linkGet") },
            { value: "put", label: t("storage.linkPut") },
          ]}
        />
        <TextField label={t("storage.validFor")} type="number" value={count} onInput={setCount} />
        <SelectField
          label={t("storage.unit")}
          value={unit}
          onChange={(v) => setUnit(v as "minutes" | "hours" | "days")}
          options={(["minutes", "hours", "days"] as const).map((u) => ({ value: u, label: t("storage.unit." + u) }))}
        />
      </form>
      <p class="hint">{t("storage.linkHint")}</p>
      {link && (
        <div class="link-out">
          <div class="row">
            <input class="q" readOnly aria-label={t("storage.linkUrl")} value={link.url} onFocus={(e) => (e.target as HTMLInputElement).select()} />
            <button
              type="button"
              onClick={() =>
                copyText(link.url).then(
                  () => notify("info", t("common.copied")),
                  () => setProblem(t("common.copyFailed")),
                )
              }
            >
              {t("storage.copyLink")}
            </button>
          </div>
          <p class="hint" role="status">
            {t("storage.expiresAt", { at: new Date(link.expires_at).toLocaleString(language.value) })}
          </p>
        </div>
      )}
      <Problem text={problem} />
    </Dialog>
  );
}
