// Create or edit a connection: the fields each kind of server needs, Detect and Test.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { ConnectionConfig } from "../../../core/types";
import { coreText } from "../../../stores/coreText";
import { has, t } from "../../../stores/i18n";
import { newId } from "../../../stores/connections";
import { useAction } from "../../../stores/useAction";
import { Dialog } from "../../../ui/Dialog";
import { CheckField, Fieldset, SelectField, TextField } from "../../../ui/Field";
import { FactList } from "../../../ui/Facts";
import {
  applySuggestions,
  type ConfigSuggestions,
  defaultLanguage,
  defaultPort,
  detectedKind,
  emptyForm,
  formOf,
  languagesFor,
  problems,
  type FormState,
  type Kind,
  type Version,
} from "../model";
import { detectServer, detectableKinds, detection, openDetection, quickDetect as askKind, saveForm, testForm, type Detection, type Said } from "../state";


function kindName(type: string): string {
  const k = detectedKind(type);
  if (!k) return type;
  return k.kind === "iotdb" ? "Apache IoTDB" : "InfluxDB " + k.version;
}

/** What a detection is asked with: where the server is and the form's credentials. */
function detectionRequest(f: FormState) {
  return {
    host: f.host.trim(),
    port: Number(f.port),
    username: f.username || null,
    password: f.password || null,
    token: f.token || null,
  };
}

/** What each part of the form takes: the form, its setter, a field's refusal and the hint of a kept secret. */
interface Part {
  f: FormState;
  set: <K extends keyof FormState>(k: K, v: FormState[K]) => void;
  err: (field: keyof FormState) => ComponentChildren;
  secretHint: string | undefined;
}

/**
 * One action runs at a time: `which` names it for its button; the outcome line shows what it
 * said, or the core's refusal.
 */
function useOutcome() {
  const action = useAction();
  const [which, setWhich] = useState<string | null>(null);
  const [said, setSaid] = useState<Said | null>(null);
  const working = action.busy ? which : null;
  const outcome = action.error ? { ok: false, text: action.error } : said;
  const act = (what: string, work: () => Promise<Said | void>) => {
    setWhich(what);
    setSaid(null);
    return action.run(work, (s) => s && setSaid(s));
  };
  /** Shows what the page itself found, in place of the last action's outcome. */
  const tell = (s: Said) => {
    action.setError(null);
    setSaid(s);
  };
  return { working, outcome, act, tell };
}

/** The form's values, how a kind or version change carries its defaults, and each field's refusal once one was asked to show. */
function useConnectionForm(editing: ConnectionConfig | null, isNew: boolean) {
  const [f, setF] = useState<FormState>(() => {
    if (!editing) return emptyForm(newId());
    return formOf(editing);
  });
  const [showErrors, setShowErrors] = useState(false);
  const set = <K extends keyof FormState>(k: K, v: FormState[K]) => setF((x) => ({ ...x, [k]: v }));
  const savedSecrets = !isNew;
  const secretHint = savedSecrets ? t("connections.secretKept") : undefined;

  const setKind = (kind: Kind) =>
    setF((x) => ({ ...x, kind, port: defaultPort(kind, x.version), language: defaultLanguage(kind, x.version) }));
  const setVersion = (version: Version) =>
    setF((x) => ({ ...x, version, port: x.port === defaultPort(x.kind, x.version) ? defaultPort(x.kind, version) : x.port, language: defaultLanguage(x.kind, version) }));

  const takeKind = (type: string) => {
    const k = detectedKind(type);
    if (k) setF((x) => ({ ...x, kind: k.kind, version: k.version, language: defaultLanguage(k.kind, k.version) }));
    return k;
  };

  const issues = problems(f);
  const issueOf = (field: keyof FormState) => (showErrors ? issues.find((i) => i.field === field) : undefined);
  const err = (field: keyof FormState) => {
    const i = issueOf(field);
    return i ? <p class="field-error" role="alert">{t(i.key)}</p> : null;
  };
  /** True when the form may go; otherwise its refusals show. */
  const ready = () => {
    if (issues.length) setShowErrors(true);
    return issues.length === 0;
  };
  const part: Part = { f, set, err, secretHint };
  return { f, setF, part, setKind, setVersion, takeKind, ready };
}

export function ConnectionDialog(props: { editing: ConnectionConfig | null; copy?: boolean; onClose: () => void }) {
  const isNew = !props.editing || !!props.copy;
  const form = useConnectionForm(props.editing, isNew);
  const { f, takeKind } = form;
  const { working, outcome, act, tell } = useOutcome();
  useEffect(() => openDetection(), []);
  const kinds = detectableKinds.value;
  const found = detection.value;

  const detect = () =>
    act("detect", async () => {
      const s = await detectServer(detectionRequest(f));
      if (s.type) takeKind(s.type);
      return s;
    });

  const quickDetect = () =>
    act("quick", async () => {
      const type = await askKind(f.host.trim(), Number(f.port));
      return takeKind(type) ? { ok: true, text: t("connections.quickDetected", { type: kindName(type) }) } : { ok: false, text: t("connections.detectNone") };
    });

  const apply = () => {
    if (!found?.suggestions) return;
    const { form: next, changed } = applySuggestions(f, found.suggestions);
    form.setF(next);
    tell({ ok: true, text: changed.length ? t("connections.suggestionsApplied") : t("connections.suggestionsNothing") });
  };

  const test = () => {
    if (!form.ready()) return;
    void act("test", () => testForm(f, isNew ? null : props.editing));
  };

  const save = (e?: Event) => {
    e?.preventDefault();
    if (!form.ready()) return;
    void act("save", async () => {
      await saveForm(f, isNew);
      props.onClose();
    });
  };

  const title = isNew ? t("connections.new") : t("connections.edit");
  const influx = f.kind === "influxdb";
  const s3 = f.kind === "object-storage";
  const part = form.part;

  return (
    <Dialog
      title={title}
      onClose={props.onClose}
      wide
      closeLabel={t("common.close")}
      footer={<Actions s3={s3} working={working} outcome={outcome} onQuick={quickDetect} onDetect={detect} onTest={test} onClose={props.onClose} />}
    >
      {found && !s3 && <DetectionFound found={found} onApply={apply} />}
      <form id="connection-form" class="form-grid" onSubmit={save} noValidate>
        <GeneralFields {...part} setKind={form.setKind} setVersion={form.setVersion} />

        <ServerFields {...part} kinds={kinds} />

        {!s3 && <AuthFields {...part} />}

        {influx && <DataFields {...part} />}

        {f.kind === "iotdb" && <IotdbFields {...part} />}

        <LimitFields {...part} />

        {!s3 && <ProxyFields {...part} />}
      </form>
    </Dialog>
  );
}

/** The dialog's buttons, with the outcome of the last action before them. */
function Actions(p: { s3: boolean; working: string | null; outcome: Said | null; onQuick: () => void; onDetect: () => void; onTest: () => void; onClose: () => void }) {
  return (
    <>
      <div class="outcome" role="status" aria-live="polite">
        {p.outcome && <span class={p.outcome.ok ? "ok" : "bad"}>{p.outcome.text}</span>}
      </div>
      {!p.s3 && (
        <button type="button" onClick={p.onQuick} disabled={!!p.working} title={t("connections.quickDetectHint")}>
          {p.working === "quick" ? t("connections.detecting") : t("connections.quickDetect")}
        </button>
      )}
      {!p.s3 && (
        <button type="button" onClick={p.onDetect} disabled={!!p.working}>
          {p.working === "detect" ? t("connections.detecting") : t("connections.detect")}
        </button>
      )}
      <button type="button" onClick={p.onTest} disabled={!!p.working}>
        {p.working === "test" ? t("connections.testing") : t("connections.test")}
      </button>
      <button type="button" onClick={p.onClose}>
        {t("common.cancel")}
      </button>
      <button type="submit" form="connection-form" class="primary" disabled={!!p.working}>
        {t("common.save")}
      </button>
    </>
  );
}

/** What the last detection found: whether the settings lead in, and the core's proposals. */
function DetectionFound(p: { found: Detection; onApply: () => void }) {
  return (
    <section class="detection" aria-label={t("connections.detection")}>
      {p.found.valid !== null && (
        <p class={p.found.valid ? "ok" : "bad"}>{p.found.valid ? t("connections.detectValid") : t("connections.detectInvalid")}</p>
      )}
      {p.found.suggestions && <Suggestions s={p.found.suggestions} />}
      {p.found.error && <pre class="error-text">{coreText(p.found.error)}</pre>}
      {p.found.suggestions && (
        <button type="button" onClick={p.onApply}>
          {t("connections.applySuggestions")}
        </button>
      )}
    </section>
  );
}

function GeneralFields(p: Part & { setKind: (k: Kind) => void; setVersion: (v: Version) => void }) {
  const { f, set, err } = p;
  const influx = f.kind === "influxdb";
  return (
    <Fieldset legend={t("connections.section.general")}>
      <TextField label={t("connections.field.name")} value={f.name} onInput={(v) => set("name", v)} required />
      {err("name")}
      <SelectField
        label={t("connections.field.type")}
        value={f.kind}
        onChange={(v) => p.setKind(v as Kind)}
        options={[
          { value: "influxdb", label: "InfluxDB" },
          { value: "iotdb", label: "Apache IoTDB" },
          { value: "object-storage", label: t("connections.kind.objectStorage") },
        ]}
      />
      {influx && (
        <SelectField
          label={t("connections.field.version")}
          value={f.version}
          onChange={(v) => p.setVersion(v as Version)}
          options={[
            { value: "1.x", label: "1.x" },
            { value: "2.x", label: "2.x" },
            { value: "3.x", label: "3.x" },
          ]}
        />
      )}
      <TextField label={t("connections.field.description")} value={f.description} onInput={(v) => set("description", v)} />
    </Fieldset>
  );
}

function ServerFields(p: Part & { kinds: string[] }) {
  const { f, set, err, secretHint } = p;
  const s3 = f.kind === "object-storage";
  return (
    <Fieldset legend={t("connections.section.server")}>
      {s3 ? (
        <>
          <TextField label={t("connections.field.endpoint")} value={f.endpoint} placeholder="http://127.0.0.1:9000" onInput={(v) => set("endpoint", v)} />
          {err("endpoint")}
          <TextField label={t("connections.field.region")} value={f.region} placeholder="us-east-1" onInput={(v) => set("region", v)} />
          <TextField label={t("connections.field.accessKey")} value={f.accessKey} onInput={(v) => set("accessKey", v)} />
          <TextField label={t("connections.field.secretKey")} type="password" value={f.secretKey} hint={secretHint} autoComplete="new-password" onInput={(v) => set("secretKey", v)} />
          <CheckField label={t("connections.field.pathStyle")} checked={f.pathStyle} onChange={(v) => set("pathStyle", v)} />
        </>
      ) : (
        <>
          <TextField label={t("connections.field.host")} value={f.host} onInput={(v) => set("host", v)} required />
          {err("host")}
          <TextField label={t("connections.field.port")} value={f.port} type="number" onInput={(v) => set("port", v)} required />
          {err("port")}
          {p.kinds.length > 0 && <small class="hint">{t("connections.detectKinds", { kinds: p.kinds.map(kindName).join(", ") })}</small>}
          <CheckField label={t("connections.field.ssl")} checked={f.ssl} onChange={(v) => set("ssl", v)} />
        </>
      )}
    </Fieldset>
  );
}

function AuthFields(p: Part) {
  const { f, set, err, secretHint } = p;
  const influx = f.kind === "influxdb";
  const v2 = influx && f.version === "2.x";
  const v3 = influx && f.version === "3.x";
  return (
    <Fieldset legend={t("connections.section.auth")}>
      {(v2 || v3) && (
        <>
          <TextField label={t("connections.field.token")} type="password" value={f.token} hint={secretHint} autoComplete="new-password" onInput={(v) => set("token", v)} />
          {v2 && <TextField label={t("connections.field.organization")} value={f.organization} onInput={(v) => set("organization", v)} />}
          {err("organization")}
        </>
      )}
      {(!influx || f.version === "1.x" || f.v1Compat) && (
        <>
          <TextField label={t("connections.field.username")} value={f.username} onInput={(v) => set("username", v)} />
          <TextField label={t("connections.field.password")} type="password" value={f.password} hint={secretHint} autoComplete="new-password" onInput={(v) => set("password", v)} />
        </>
      )}
      {v2 && <CheckField label={t("connections.field.v1Compat")} checked={f.v1Compat} onChange={(v) => set("v1Compat", v)} />}
    </Fieldset>
  );
}

function DataFields(p: Part) {
  const { f, set } = p;
  const influx = f.kind === "influxdb";
  const v2 = influx && f.version === "2.x";
  return (
    <Fieldset legend={t("connections.section.data")}>
      {v2 ? (
        <TextField label={t("connections.field.bucket")} value={f.bucket} onInput={(v) => set("bucket", v)} />
      ) : (
        <TextField label={t("connections.field.database")} value={f.database} onInput={(v) => set("database", v)} />
      )}
      {f.version === "1.x" && (
        <TextField label={t("connections.field.retentionPolicy")} value={f.retentionPolicy} onInput={(v) => set("retentionPolicy", v)} />
      )}
      <SelectField
        label={t("connections.field.language")}
        value={f.language}
        onChange={(v) => set("language", v)}
        options={languagesFor(f.kind, f.version).map((l) => ({ value: l, label: l }))}
      />
    </Fieldset>
  );
}

function IotdbFields(p: Part) {
  const { f, set } = p;
  return (
    <Fieldset legend={t("connections.section.iotdb")}>
      <TextField label={t("connections.field.fetchSize")} type="number" value={f.iotdbFetchSize} onInput={(v) => set("iotdbFetchSize", v)} />
      <TextField label={t("connections.field.poolSize")} type="number" value={f.iotdbPoolSize} onInput={(v) => set("iotdbPoolSize", v)} />
      <TextField label={t("connections.field.timeZone")} value={f.iotdbTimeZone} onInput={(v) => set("iotdbTimeZone", v)} />
      <CheckField label={t("connections.field.compression")} checked={f.iotdbCompression} onChange={(v) => set("iotdbCompression", v)} />
    </Fieldset>
  );
}

function LimitFields(p: Part) {
  const { f, set, err } = p;
  return (
    <Fieldset legend={t("connections.section.limits")}>
      <TextField label={t("connections.field.timeout")} type="number" value={f.timeout} onInput={(v) => set("timeout", v)} />
      <TextField label={t("connections.field.connectionTimeout")} type="number" value={f.connectionTimeout} onInput={(v) => set("connectionTimeout", v)} />
      <TextField label={t("connections.field.queryTimeout")} type="number" value={f.queryTimeout} onInput={(v) => set("queryTimeout", v)} />
      {err("timeout") ?? err("connectionTimeout") ?? err("queryTimeout")}
    </Fieldset>
  );
}

function ProxyFields(p: Part) {
  const { f, set, err, secretHint } = p;
  return (
    <Fieldset legend={t("connections.section.proxy")}>
      <CheckField label={t("connections.field.proxyEnabled")} checked={f.proxyEnabled} onChange={(v) => set("proxyEnabled", v)} />
      {f.proxyEnabled && (
        <>
          <SelectField
            label={t("connections.field.proxyType")}
            value={f.proxyType}
            onChange={(v) => set("proxyType", v as FormState["proxyType"])}
            options={[
              { value: "http", label: "HTTP" },
              { value: "https", label: "HTTPS" },
              { value: "socks5", label: "SOCKS5" },
            ]}
          />
          <TextField label={t("connections.field.proxyHost")} value={f.proxyHost} onInput={(v) => set("proxyHost", v)} />
          <TextField label={t("connections.field.proxyPort")} type="number" value={f.proxyPort} onInput={(v) => set("proxyPort", v)} />
          {err("proxyHost")}
          <TextField label={t("connections.field.proxyUser")} value={f.proxyUser} onInput={(v) => set("proxyUser", v)} />
          <TextField label={t("connections.field.proxyPassword")} type="password" value={f.proxyPassword} hint={secretHint} autoComplete="new-password" onInput={(v) => set("proxyPassword", v)} />
        </>
      )}
    </Fieldset>
  );
}

/** A setting detection names as needed ("username", "org", "access_key"), by the form's label. */
function requiredField(name: string): string {
  const field = REQUIRED_FIELDS[name];
  return field ? t("connections.field." + field) : name;
}

const REQUIRED_FIELDS: Record<string, string> = {
  username: "username",
  password: "password",
  database: "database",
  token: "token",
  org: "organization",
  bucket: "bucket",
};

function Suggestions(p: { s: ConfigSuggestions }) {
  const s = p.s;
  const rows: [string, string][] = [];
  if (s.query_language) rows.push([t("connections.field.language"), s.query_language]);
  if (s.default_database) rows.push([t("connections.field.database"), s.default_database]);
  if (s.default_bucket) rows.push([t("connections.field.bucket"), s.default_bucket]);
  if (s.default_org) rows.push([t("connections.field.organization"), s.default_org]);
  if (s.auth_method) rows.push([t("connections.suggest.auth"), has("connections.authMethod." + s.auth_method) ? t("connections.authMethod." + s.auth_method) : s.auth_method]);
  if (s.required_fields?.length) rows.push([t("connections.suggest.required"), s.required_fields.map(requiredField).join(", ")]);
  return (
    <>
      <h3>{t("connections.suggestions")}</h3>
      <FactList rows={rows} label={t("connections.suggestions")} />
      {!!s.performance_tips?.length && (
        <ul class="tips" aria-label={t("connections.suggest.tips")}>
          {s.performance_tips.map((tip) => (
            <li>{coreText(tip)}</li>
          ))}
        </ul>
      )}
    </>
  );
}
