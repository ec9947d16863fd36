// A bucket's settings: its statistics, access list and policy (checked in the page first).
import { useEffect, useState } from "preact/hooks";
import { language, t } from "../../../stores/i18n";
import { errorMessage, notify } from "../../../stores/notices";
import { useAction } from "../../../stores/useAction";
import { Dialog } from "../../../ui/Dialog";
import { SelectField } from "../../../ui/Field";
import { checkPolicy, formatSize, LEVELS, policyDocument, type Level, type PolicyCheck } from "../model";
import { bucketAcl, bucketPolicy, bucketStats, saveBucketAcl, saveBucketPolicy, type BrowserModel, type BucketStats } from "../state";
import { show, Problem, Footer, Access } from "./common";

export function openBucketSettings(m: BrowserModel): void {
  const bucket = m.bucket.value;
  if (bucket) show((close) => <BucketSettings m={m} bucket={bucket} close={close} />);
}

/** The bucket's object count and size. */
function Statistics({ id, bucket }: { id: string; bucket: string }) {
  const lang = language.value;
  const [stats, setStats] = useState<BucketStats | null>(null);
  const [statsError, setStatsError] = useState<string | null>(null);
  useEffect(() => {
    bucketStats(id, bucket).then(setStats, (e) => setStatsError(errorMessage(e)));
  }, []);
  return (
    <section aria-label={t("storage.statistics")}>
      <h3>{t("storage.statistics")}</h3>
      {stats ? (
        <p class="message">{t("storage.statsText", { n: stats.total_count.toLocaleString(lang), size: formatSize(stats.total_size, lang) })}</p>
      ) : (
        !statsError && <p class="hint">{t("storage.loading")}</p>
      )}
      <Problem text={statsError} />
    </section>
  );
}

/** What the page found of the policy text: its refusal and where, or the level it grants and what it leaves out. */
function PolicyVerdict({ check }: { check: PolicyCheck }) {
  if (!check.ok)
    return (
      <p class="error-text" role="alert">
        {t("storage.policy." + check.problem)}
        {check.line ? " " + t("storage.policyAt", { line: check.line, column: check.column ?? 1 }) : ""}
      </p>
    );
  return (
    <>
      <p class="hint" role="status">
        {t("storage.policyGrants", { level: t("storage.acl." + check.level) })}
      </p>
      {check.dropped.length > 0 && (
        <p class="hint warn" role="note">
          {t("storage.policyDropped", { parts: check.dropped.map((d) => t("storage.dropped." + d.kind, { detail: d.detail })).join("; ") })}
        </p>
      )}
    </>
  );
}

/** The bucket's policy: a level or a document, checked in the page before it is saved. */
function Policy({ id, bucket }: { id: string; bucket: string }) {
  const [stored, setStored] = useState<Level | null>(null);
  const [text, setText] = useState("");
  const { error: policyError, setError: setPolicyError, run } = useAction();
  useEffect(() => {
    bucketPolicy(id, bucket).then(
      (level) => {
        const l = (LEVELS as string[]).includes(level) ? (level as Level) : "private";
        setStored(l);
        setText(policyDocument(bucket, l));
      },
      (e) => setPolicyError(errorMessage(e)),
    );
  }, []);
  const check = checkPolicy(text, bucket);

  const savePolicy = async () => {
    if (!check.ok) return;
    const level = check.level;
    await run(
      () => saveBucketPolicy(id, bucket, level),
      () => {
        setStored(level);
        setText(policyDocument(bucket, level));
        notify("info", t("storage.policySaved", { level: t("storage.acl." + level) }));
      },
    );
  };

  return (
    <section aria-label={t("storage.policy")}>
      <h3>{t("storage.policy")}</h3>
      <div class="row">
        <SelectField
          label={t("storage.policyLevel")}
          value={check.ok ? check.level : ""}
          onChange={(v) => setText(policyDocument(bucket, v as Level))}
          options={[...(check.ok ? [] : [{ value: "", label: t("storage.policyInvalidShort") }]), ...LEVELS.map((l) => ({ value: l, label: t("storage.acl." + l) }))]}
        />
        {stored && <span class="hint">{t("storage.policyStored", { level: t("storage.acl." + stored) })}</span>}
      </div>
      <label class="field">
        <span>{t("storage.policyDocument")}</span>
        <textarea
          class="q policy-text"
          rows={14}
          spellcheck={false}
          aria-invalid={check.ok ? "false" : "true"}
          value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        />
      </label>
      <PolicyVerdict check={check} />
      <p class="hint">{t("storage.policyHint")}</p>
      <button type="button" class="primary" disabled={!check.ok} onClick={() => void savePolicy()}>
        {t("storage.savePolicy")}
      </button>
      <Problem text={policyError} />
    </section>
  );
}

function BucketSettings({ m, bucket, close }: { m: BrowserModel; bucket: string; close: () => void }) {
  const id = m.connectionId.value!;
  return (
    <Dialog title={t("storage.bucketSettingsTitle", { name: bucket })} onClose={close} closeLabel={t("common.close")} wide footer={<Footer close={close} closeKey="common.close" />}>
      <Statistics id={id} bucket={bucket} />
      <Access label={t("storage.bucketAcl")} read={() => bucketAcl(id, bucket)} write={(acl) => saveBucketAcl(id, bucket, acl)} />
      <Policy id={id} bucket={bucket} />
    </Dialog>
  );
}
