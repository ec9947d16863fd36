// Webhooks: created from a form or a template, a test delivery sent with a chosen event and
// payload and its outcome shown, switched on and off. The signing secret is write-only.
import { useEffect, useState } from "preact/hooks";
import { language, t } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import { useAction } from "../../stores/useAction";
import { dialog } from "../../stores/ui";
import { Dialog } from "../../ui/Dialog";
import { CheckField, SelectField, TextField } from "../../ui/Field";
import { emptyWebhook, parseValue, templatesFor, webhookFromDraft, webhookFromTemplate, webhookToDraft, type WebhookDraft } from "./model";
import { ErrorText, FormDialog, PairRows, secretName, Switch, TemplatePicker, TextArea, useListing, useSubmit } from "./shared";
import { coreText } from "../../stores/coreText";
import { createWebhook, deliveries, loadWebhooks, sendTestDelivery, toggleWebhook, type Delivery, type IntegrationTemplate, type WebhookListing } from "./state";

function WebhookDialog(p: { templates: IntegrationTemplate[]; editing: WebhookListing | null; onClose: () => void; onDone: () => void }) {
  const [d, setD] = useState<WebhookDraft>(() => (p.editing ? webhookToDraft(p.editing) : emptyWebhook()));
  const { error, busy, submit } = useSubmit(() => webhookFromDraft(d), createWebhook, p);
  const up = (patch: Partial<WebhookDraft>) => setD((x) => ({ ...x, ...patch }));
  const templates = templatesFor(p.templates, "webhook");
  return (
    <FormDialog
      title={p.editing ? t("extensions.editWebhookOf", { name: p.editing.name }) : t("extensions.newWebhook")}
      formId="webhook-form"
      submit={p.editing ? t("common.save") : t("extensions.create")}
      busy={busy}
      onSubmit={() => void submit()}
      onClose={p.onClose}
    >
      {!p.editing && <TemplatePicker templates={templates} onPick={(tpl) => setD((x) => webhookFromTemplate(tpl, x))} />}
      <TextField label={t("extensions.name")} value={d.name} onInput={(v) => up({ name: v })} required />
      <TextField label={t("extensions.url")} type="url" value={d.url} onInput={(v) => up({ url: v })} placeholder="https://hooks.example.com/incoming" required />
      <TextField label={t("extensions.events")} value={d.events} onInput={(v) => up({ events: v })} hint={t("extensions.eventsHint")} />
      <TextField
        label={t("extensions.secret")}
        type="password"
        autoComplete="new-password"
        value={d.secret}
        onInput={(v) => up({ secret: v })}
        disabled={d.dropSecret}
        hint={d.stored?.has_secret ? t("extensions.secretKept") : t("extensions.secretHint")}
      />
      {d.stored?.has_secret && <CheckField label={t("extensions.dropSecret")} checked={d.dropSecret} onChange={(v) => up({ dropSecret: v, secret: "" })} />}
      {d.stored && <p class="hint">{t("extensions.maskedKept")}</p>}
      <PairRows legend={t("extensions.headers")} rows={d.headers} onChange={(headers) => up({ headers })} secretValue={secretName} />
      <fieldset class="group">
        <legend>{t("extensions.retry")}</legend>
        <div class="form-grid">
          <TextField label={t("extensions.maxRetries")} value={d.maxRetries} onInput={(v) => up({ maxRetries: v })} />
          <TextField label={t("extensions.backoffMultiplier")} value={d.backoffMultiplier} onInput={(v) => up({ backoffMultiplier: v })} />
          <TextField label={t("extensions.maxBackoff")} value={d.maxBackoffTime} onInput={(v) => up({ maxBackoffTime: v })} />
        </div>
        <small class="hint">{t("extensions.retryHint")}</small>
      </fieldset>
      <CheckField label={t("extensions.enableNow")} checked={d.enabled} onChange={(v) => up({ enabled: v })} />
      <ErrorText text={error} />
    </FormDialog>
  );
}

function DeliveryDialog(p: { hook: WebhookListing; onClose: () => void }) {
  const w = p.hook;
  const [event, setEvent] = useState(w.events[0] ?? "");
  const [payload, setPayload] = useState('{\n  "test": true\n}');
  const { busy, error, setError, run } = useAction();
  const last = deliveries.value[w.id];
  const send = () => {
    const data = parseValue(payload, "payload");
    if (!data.ok) return setError(t(data.key, data.params));
    void run(() => sendTestDelivery(w, event, data.value));
  };
  return (
    <Dialog
      title={t("extensions.testDeliveryOf", { name: w.name })}
      onClose={p.onClose}
      closeLabel={t("common.close")}
      footer={
        <>
          <button type="button" onClick={p.onClose}>
            {t("common.close")}
          </button>
          <button type="button" class="primary" disabled={busy || !event} onClick={send}>
            {t("extensions.send")}
          </button>
        </>
      }
    >
      {w.events.length === 0 ? (
        <p class="hint">{t("extensions.noEvents")}</p>
      ) : (
        <SelectField label={t("extensions.event")} value={event} options={w.events.map((e) => ({ value: e, label: e }))} onChange={setEvent} />
      )}
      <TextArea label={t("extensions.payload")} value={payload} onInput={setPayload} rows={5} />
      <ErrorText text={error} />
      {last && <DeliveryOutcome d={last} />}
    </Dialog>
  );
}

function DeliveryOutcome(p: { d: Delivery }) {
  return (
    <p class={"delivery " + (p.d.ok ? "ok" : "bad")} role={p.d.ok ? "status" : "alert"} aria-label={t("extensions.deliveryStatus")}>
      {coreText(p.d.text)} <span class="hint">({p.d.at.toLocaleTimeString(language.value)})</span>
    </p>
  );
}

export function WebhooksSection(p: { templates: IntegrationTemplate[] }) {
  const { list, error, setError, take } = useListing<WebhookListing>();
  const [full, setFull] = useState(false);
  const load = (showUrls = full) => take(loadWebhooks(showUrls));
  useEffect(() => void load(), []);
  const edit = (editing: WebhookListing | null) =>
    (dialog.value = { kind: "custom", render: (close) => <WebhookDialog templates={p.templates} editing={editing} onClose={close} onDone={() => void load()} /> });
  const test = (w: WebhookListing) => (dialog.value = { kind: "custom", render: (close) => <DeliveryDialog hook={w} onClose={close} /> });
  return (
    <section class="ext-section" aria-label={t("extensions.webhooks")}>
      <div class="ext-bar">
        <CheckField
          label={t("extensions.showUrls")}
          checked={full}
          onChange={(v) => {
            setFull(v);
            void load(v);
          }}
        />
        <span class="spacer" />
        <button type="button" class="primary" onClick={() => edit(null)}>
          {t("extensions.newWebhook")}
        </button>
      </div>
      <ErrorText text={error} />
      {list && list.length === 0 && <p class="empty-state">{t("extensions.noWebhooks")}</p>}
      <ul class="list" aria-label={t("extensions.webhooks")}>
        {list?.map((w) => (
          <li class="list-item" key={w.id}>
            <div class="ext-head">
              <h3>{w.name}</h3>
              <span class="spacer" />
              <Switch name={w.name} on={w.enabled} onChange={(on) => void toggleWebhook(w.id, on).then(() => load(), (e) => setError(errorMessage(e)))} />
              <button type="button" aria-label={t("extensions.editOf", { name: w.name })} onClick={() => edit(w)}>
                {t("extensions.edit")}
              </button>
              <button type="button" aria-label={t("extensions.testDeliveryOf", { name: w.name })} onClick={() => test(w)}>
                {t("extensions.testDelivery")}
              </button>
            </div>
            <p class="meta">
              <code>{w.url}</code>
              {" · "}
              {w.has_secret ? t("extensions.signed") : t("extensions.unsigned")}
              {" · "}
              {t("extensions.retries", { n: w.retry_policy.max_retries })}
            </p>
            <p class="chips" aria-label={t("extensions.eventsOf", { name: w.name })}>
              {w.events.length === 0 ? <span class="hint">{t("extensions.noEvents")}</span> : w.events.map((e) => <span class="chip" key={e}>{e}</span>)}
            </p>
            {Object.keys(w.headers).length > 0 && (
              <p class="meta">
                {Object.entries(w.headers)
                  .map(([k, v]) => `${k}: ${v}`)
                  .join(" · ")}
              </p>
            )}
            {deliveries.value[w.id] && <DeliveryOutcome d={deliveries.value[w.id]} />}
          </li>
        ))}
      </ul>
    </section>
  );
}
