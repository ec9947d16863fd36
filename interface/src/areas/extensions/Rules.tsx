// Automation rules: created and edited (trigger, conditions, actions), switched on and off,
// run on demand with each action's status as the core reports it.
import { useEffect, useState } from "preact/hooks";
import { language, t, has } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import { useAction } from "../../stores/useAction";
import { dialog } from "../../stores/ui";
import { CheckField, TextField } from "../../ui/Field";
import { createRule, executeRule, loadRules, toggleRule, type AutomationRule, type IntegrationTemplate, type RuleExecution } from "./state";
import { ACTION_TYPES, emptyRule, ruleFromDraft, ruleFromTemplate, ruleToDraft, templatesFor, type ActionDraft, type ConditionDraft, type RuleDraft } from "./model";
import { ErrorText, FormDialog, Switch, TemplatePicker, TextArea, useListing, useSubmit } from "./shared";

const TRIGGERS = ["manual", "schedule", "event", "threshold"];

function RuleDialog(p: { templates: IntegrationTemplate[]; editing: AutomationRule | null; onClose: () => void; onDone: () => void }) {
  const [d, setD] = useState<RuleDraft>(() => (p.editing ? ruleToDraft(p.editing) : emptyRule()));
  const { error, busy, submit } = useSubmit(() => ruleFromDraft(d), createRule, p);
  const up = (patch: Partial<RuleDraft>) => setD((x) => ({ ...x, ...patch }));
  const setCond = (i: number, patch: Partial<ConditionDraft>) => up({ conditions: d.conditions.map((x, j) => (j === i ? { ...x, ...patch } : x)) });
  const setAct = (i: number, patch: Partial<ActionDraft>) => up({ actions: d.actions.map((x, j) => (j === i ? { ...x, ...patch } : x)) });
  const templates = templatesFor(p.templates, "automation");
  return (
    <FormDialog
      title={p.editing ? t("extensions.editRuleOf", { name: p.editing.name }) : t("extensions.newRule")}
      formId="rule-form"
      submit={p.editing ? t("common.save") : t("extensions.create")}
      busy={busy}
      onSubmit={() => void submit()}
      onClose={p.onClose}
    >
      {!p.editing && <TemplatePicker templates={templates} onPick={(tpl) => setD((x) => ruleFromTemplate(tpl, x))} />}
      <TextField label={t("extensions.name")} value={d.name} onInput={(v) => up({ name: v })} required />
      <TextArea label={t("extensions.description")} value={d.description} onInput={(v) => up({ description: v })} rows={2} />
      <fieldset class="group">
        <legend>{t("extensions.trigger")}</legend>
        <div class="field">
          <label for="rule-trigger">{t("extensions.triggerType")}</label>
          <input id="rule-trigger" list="rule-triggers" value={d.triggerType} spellcheck={false} onInput={(e) => up({ triggerType: (e.target as HTMLInputElement).value })} />
          <datalist id="rule-triggers">
            {TRIGGERS.map((x) => (
              <option value={x} key={x} />
            ))}
          </datalist>
        </div>
        <TextArea label={t("extensions.triggerConfig")} value={d.triggerConfig} onInput={(v) => up({ triggerConfig: v })} rows={2} />
        <small class="hint">{t("extensions.triggerHint")}</small>
      </fieldset>
      <fieldset class="group rows">
        <legend>{t("extensions.conditions")}</legend>
        {d.conditions.map((c, i) => (
          <div class="pair four" key={i}>
            <input aria-label={t("extensions.conditionType", { n: i + 1 })} value={c.condition_type} onInput={(e) => setCond(i, { condition_type: (e.target as HTMLInputElement).value })} />
            <input aria-label={t("extensions.conditionField", { n: i + 1 })} value={c.field} onInput={(e) => setCond(i, { field: (e.target as HTMLInputElement).value })} />
            <input aria-label={t("extensions.conditionOperator", { n: i + 1 })} value={c.operator} onInput={(e) => setCond(i, { operator: (e.target as HTMLInputElement).value })} />
            <input aria-label={t("extensions.conditionValue", { n: i + 1 })} value={c.value} onInput={(e) => setCond(i, { value: (e.target as HTMLInputElement).value })} />
            <button type="button" class="icon" aria-label={t("extensions.removeRow", { n: i + 1 })} onClick={() => up({ conditions: d.conditions.filter((_, j) => j !== i) })}>
              ×
            </button>
          </div>
        ))}
        <button type="button" onClick={() => up({ conditions: [...d.conditions, { condition_type: "threshold", field: "", operator: ">", value: "0" }] })}>
          {t("extensions.addCondition")}
        </button>
        <small class="hint">{t("extensions.conditionsHint")}</small>
      </fieldset>
      <fieldset class="group rows">
        <legend>{t("extensions.actions")}</legend>
        <datalist id="rule-actions">
          {ACTION_TYPES.map((x) => (
            <option value={x} key={x} />
          ))}
        </datalist>
        {d.actions.map((a, i) => (
          <div class="pair" key={i}>
            <input aria-label={t("extensions.actionType", { n: i + 1 })} list="rule-actions" value={a.action_type} onInput={(e) => setAct(i, { action_type: (e.target as HTMLInputElement).value })} />
            <input aria-label={t("extensions.actionConfig", { n: i + 1 })} value={a.config} spellcheck={false} onInput={(e) => setAct(i, { config: (e.target as HTMLInputElement).value })} />
            <button type="button" class="icon" aria-label={t("extensions.removeRow", { n: i + 1 })} onClick={() => up({ actions: d.actions.filter((_, j) => j !== i) })}>
              ×
            </button>
          </div>
        ))}
        <button type="button" onClick={() => up({ actions: [...d.actions, { action_type: "notification", config: "{}" }] })}>
          {t("extensions.addAction")}
        </button>
      </fieldset>
      <CheckField label={t("extensions.enableNow")} checked={d.enabled} onChange={(v) => up({ enabled: v })} />
      <ErrorText text={error} />
    </FormDialog>
  );
}

/** The core's status word in the page's language; a word the catalogue does not know as it came. */
function statusText(status: string): string {
  return has("extensions.status." + status) ? t("extensions.status." + status) : status;
}

function RuleItem(p: { rule: AutomationRule; onChanged: () => void; onEdit: () => void; onError: (e: unknown) => void }) {
  const r = p.rule;
  const [run, setRun] = useState<RuleExecution | null>(null);
  const action = useAction();
  const { busy, error } = action;
  const execute = () => {
    setRun(null);
    void action.run(
      () => executeRule(r.id),
      (done) => {
        setRun(done);
        p.onChanged();
      },
    );
  };
  // The trigger and action kinds as the person wrote them, marked as such inside the page's words.
  const trigger = t("extensions.triggerIs", { type: "\u0000" }).split("\u0000");
  const counts = t("extensions.ruleCounts", { conditions: r.conditions.length, actions: "\u0000" }).split("\u0000");
  return (
    <li class="list-item">
      <div class="ext-head">
        <h3 translate={false}>{r.name}</h3>
        <span class="meta">
          {trigger[0]}
          <span translate={false}>{r.trigger.trigger_type}</span>
          {trigger[1]}
        </span>
        <span class="spacer" />
        <Switch name={r.name} on={r.enabled} onChange={(on) => void toggleRule(r.id, on).then(p.onChanged, p.onError)} />
        <button type="button" aria-label={t("extensions.editOf", { name: r.name })} onClick={p.onEdit}>
          {t("extensions.edit")}
        </button>
        <button type="button" disabled={busy} aria-label={t("extensions.runOf", { name: r.name })} onClick={execute}>
          {t("extensions.run")}
        </button>
      </div>
      {r.description && <p class="desc">{r.description}</p>}
      <p class="meta">
        {counts[0]}
        <span translate={false}>{r.actions.map((a) => a.action_type).join(", ") || "—"}</span>
        {counts[1]}
        {" · "}
        {t("extensions.executions", { n: r.execution_count })}
        {r.last_executed ? " · " + t("extensions.lastRun", { when: new Date(r.last_executed).toLocaleString(language.value) }) : ""}
      </p>
      {run && (
        <table class="ext-table" aria-label={t("extensions.runResultOf", { name: r.name })}>
          <caption>{t("extensions.runCaption", { n: run.execution_count })}</caption>
          <thead>
            <tr>
              <th>#</th>
              <th>{t("extensions.actionKind")}</th>
              <th>{t("extensions.status")}</th>
            </tr>
          </thead>
          <tbody>
            {run.results.map((x, i) => (
              <tr key={i}>
                <td>{i + 1}</td>
                <td translate={false}>{x.type}</td>
                <td>{statusText(x.status)}</td>
              </tr>
            ))}
            {run.results.length === 0 && (
              <tr>
                <td colSpan={3} class="hint">
                  {t("extensions.noActions")}
                </td>
              </tr>
            )}
          </tbody>
        </table>
      )}
      <ErrorText text={error} />
    </li>
  );
}

export function RulesSection(p: { templates: IntegrationTemplate[] }) {
  const { list, error, setError, take } = useListing<AutomationRule>();
  const load = () => take(loadRules());
  useEffect(() => void load(), []);
  const open = (editing: AutomationRule | null) =>
    (dialog.value = { kind: "custom", render: (close) => <RuleDialog templates={p.templates} editing={editing} onClose={close} onDone={() => void load()} /> });
  return (
    <section class="ext-section" aria-label={t("extensions.rules")}>
      <div class="ext-bar">
        <p class="hint">{t("extensions.rulesHint")}</p>
        <span class="spacer" />
        <button type="button" class="primary" onClick={() => open(null)}>
          {t("extensions.newRule")}
        </button>
      </div>
      <ErrorText text={error} />
      {list && list.length === 0 && <p class="empty-state">{t("extensions.noRules")}</p>}
      <ul class="list" aria-label={t("extensions.rules")}>
        {list?.map((r) => (
          <RuleItem key={r.id} rule={r} onChanged={() => void load()} onEdit={() => open(r)} onError={(e) => setError(errorMessage(e))} />
        ))}
      </ul>
    </section>
  );
}
