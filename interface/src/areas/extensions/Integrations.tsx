// API integrations: created from a form or one of the core's templates, tested with one
// request whose answer is shown, switched on and off. Credentials are typed, never shown.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import { useAction } from "../../stores/useAction";
import { dialog } from "../../stores/ui";
import { CheckField, SelectField, TextField } from "../../ui/Field";
import {
  emptyIntegration,
  integrationFromDraft,
  integrationFromTemplate,
  integrationSecrets,
  integrationToDraft,
  keepsCredential,
  redact,
  templatesFor,
  type AuthKind,
  type IntegrationDraft,
} from "./model";
import { ErrorText, FormDialog, PairRows, secretName, Switch, TemplatePicker, useListing } from "./shared";
import {
  createIntegration,
  loadIntegrations,
  testIntegration,
  testStoredIntegration,
  toggleIntegration,
  type APIIntegrationListing,
  type ApiTestResult,
  type IntegrationTemplate,
} from "./state";

const LIMIT = 4000;

/** A JSON body laid out for reading; any other body as it came. */
function readable(body: string): string {
  try {
    return JSON.stringify(JSON.parse(body), null, 2);
  } catch {
    return body;
  }
}

export function TestAnswer(p: { result: ApiTestResult; secrets?: string[]; label: string }) {
  const body = redact(readable(p.result.body), p.secrets ?? []);
  return (
    <div class={"test-answer " + (p.result.success ? "passed" : "failed")} role="status" aria-label={p.label}>
      <strong class={p.result.success ? "ok" : "bad"}>{t(p.result.success ? "extensions.answerOk" : "extensions.answerBad", { status: p.result.status })}</strong>
      {body ? (
        <pre aria-label={t("extensions.answerBody")}>{body.length > LIMIT ? body.slice(0, LIMIT) + "\n…" : body}</pre>
      ) : (
        <span class="hint">{t("extensions.emptyBody")}</span>
      )}
    </div>
  );
}

function IntegrationDialog(p: { templates: IntegrationTemplate[]; editing: APIIntegrationListing | null; onClose: () => void; onDone: () => void }) {
  const [d, setD] = useState<IntegrationDraft>(() => (p.editing ? integrationToDraft(p.editing) : emptyIntegration()));
  const kept = (key: string) => (keepsCredential(d, key) ? t("extensions.credentialKept") : undefined);
  const { error, setError, busy, run: act } = useAction();
  const [result, setResult] = useState<ApiTestResult | null>(null);
  const up = (patch: Partial<IntegrationDraft>) => setD((x) => ({ ...x, ...patch }));
  const templates = templatesFor(p.templates, "api");
  const run = (create: boolean) => {
    const built = integrationFromDraft(d);
    if (!built.ok) return setError(t(built.key, built.params));
    setResult(null);
    if (create)
      void act(
        () => createIntegration(built.value),
        () => {
          p.onClose();
          p.onDone();
        },
      );
    else void act(() => testIntegration(built.value), setResult);
  };
  return (
    <FormDialog
      title={p.editing ? t("extensions.editIntegrationOf", { name: p.editing.name }) : t("extensions.newIntegration")}
      formId="integration-form"
      submit={p.editing ? t("common.save") : t("extensions.create")}
      busy={busy}
      onSubmit={() => run(true)}
      onClose={p.onClose}
      extra={
        <button type="button" disabled={busy} onClick={() => run(false)}>
          {t("extensions.test")}
        </button>
      }
    >
      {!p.editing && <TemplatePicker templates={templates} onPick={(tpl) => setD((x) => integrationFromTemplate(tpl, x))} />}
      <div class="form-grid">
        <TextField label={t("extensions.name")} value={d.name} onInput={(v) => up({ name: v })} required />
        <TextField label={t("extensions.integrationType")} value={d.integration_type} onInput={(v) => up({ integration_type: v })} />
      </div>
      <TextField label={t("extensions.endpoint")} type="url" value={d.endpoint} onInput={(v) => up({ endpoint: v })} placeholder="https://api.example.com/v1/health" required />
      <SelectField
        label={t("extensions.auth")}
        value={d.auth}
        options={(["none", "bearer", "basic"] as AuthKind[]).map((k) => ({ value: k, label: t("extensions.auth." + k) }))}
        onChange={(v) => up({ auth: v as AuthKind })}
      />
      {d.auth === "bearer" && <TextField label={t("extensions.token")} type="password" autoComplete="new-password" value={d.token} onInput={(v) => up({ token: v })} hint={kept("token")} />}
      {d.auth === "basic" && (
        <div class="form-grid">
          <TextField label={t("extensions.username")} value={d.username} onInput={(v) => up({ username: v })} hint={kept("username")} />
          <TextField label={t("extensions.password")} type="password" autoComplete="new-password" value={d.password} onInput={(v) => up({ password: v })} hint={kept("password")} />
        </div>
      )}
      <PairRows legend={t("extensions.headers")} rows={d.headers} onChange={(headers) => up({ headers })} secretValue={secretName} />
      <CheckField label={t("extensions.enableNow")} checked={d.enabled} onChange={(v) => up({ enabled: v })} />
      {d.stored && <p class="hint">{t("extensions.maskedKept")}</p>}
      <p class="hint">{t("extensions.createTests")}</p>
      {result && <TestAnswer result={result} secrets={integrationSecrets(d)} label={t("extensions.testAnswer")} />}
      <ErrorText text={error} />
    </FormDialog>
  );
}

function IntegrationItem(p: { it: APIIntegrationListing; onToggle: (on: boolean) => void; onEdit: () => void }) {
  const it = p.it;
  const [result, setResult] = useState<ApiTestResult | null>(null);
  const { busy, error, run } = useAction();
  const test = () => {
    setResult(null);
    void run(() => testStoredIntegration(it), setResult);
  };
  const headers = Object.entries(it.headers);
  return (
    <li class="list-item">
      <div class="ext-head">
        <h3>{it.name}</h3>
        <span class="meta">{it.integration_type}</span>
        <span class="spacer" />
        <Switch name={it.name} on={it.enabled} onChange={p.onToggle} />
        <button type="button" aria-label={t("extensions.editOf", { name: it.name })} onClick={p.onEdit}>
          {t("extensions.edit")}
        </button>
        <button type="button" disabled={busy} aria-label={t("extensions.testOf", { name: it.name })} onClick={test}>
          {busy ? t("extensions.testing") : t("extensions.test")}
        </button>
      </div>
      <p class="meta">
        <code>{it.endpoint}</code> · {t("extensions.auth." + (["bearer", "basic"].includes(it.authentication.auth_type) ? it.authentication.auth_type : "none"))}
        {it.has_credentials ? " · " + t("extensions.credentialsSet") : ""}
      </p>
      {headers.length > 0 && <p class="meta">{headers.map(([k, v]) => `${k}: ${v}`).join(" · ")}</p>}
      {result && <TestAnswer result={result} label={t("extensions.testAnswerOf", { name: it.name })} />}
      <ErrorText text={error} />
    </li>
  );
}

export function IntegrationsSection(p: { templates: IntegrationTemplate[] }) {
  const { list, error, setError, take } = useListing<APIIntegrationListing>();
  const load = () => take(loadIntegrations());
  useEffect(() => void load(), []);
  const edit = (editing: APIIntegrationListing | null) =>
    (dialog.value = { kind: "custom", render: (close) => <IntegrationDialog templates={p.templates} editing={editing} onClose={close} onDone={() => void load()} /> });
  return (
    <section class="ext-section" aria-label={t("extensions.integrations")}>
      <div class="ext-bar">
        <p class="hint">{t("extensions.integrationsHint")}</p>
        <span class="spacer" />
        <button type="button" class="primary" onClick={() => edit(null)}>
          {t("extensions.newIntegration")}
        </button>
      </div>
      <ErrorText text={error} />
      {list && list.length === 0 && <p class="empty-state">{t("extensions.noIntegrations")}</p>}
      <ul class="list" aria-label={t("extensions.integrations")}>
        {list?.map((it) => (
          <IntegrationItem
            key={it.id}
            it={it}
            onToggle={(on) => void toggleIntegration(it.id, on).then(load, (e) => setError(errorMessage(e)))}
            onEdit={() => edit(it)}
          />
        ))}
      </ul>
    </section>
  );
}
