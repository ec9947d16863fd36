// The forms of the extensions screen turned into the core's records, and back: JSON fields,
// header rows, event lists, templates, and what a secret may never do (be shown again).
import type {
  APIIntegration,
  APIIntegrationListing,
  AutomationAction,
  AutomationCondition,
  AutomationRule,
  IntegrationTemplate,
  Plugin,
  PluginPermission,
  WebhookConfig,
  WebhookListing,
} from "./api";

/** A record, or the catalogue key (and values) of what is wrong with the form. */
export type Built<T> = { ok: true; value: T } | { ok: false; key: string; params?: Record<string, string | number> };
const bad = (key: string, params?: Record<string, string | number>): Built<never> => ({ ok: false, key, params });

/** What the core shows in place of a stored secret. */
export const MASKED = "********";
export const PERMISSION_TYPES = ["file", "system", "network", "database"] as const;
export const ACTION_TYPES = ["webhook", "query", "notification"] as const;

export function newId(prefix: string): string {
  const random =
    typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID().slice(0, 8) : Math.random().toString(36).slice(2, 10);
  return `${prefix}-${random}`;
}

/** A JSON field that must hold an object; empty text is the empty object. */
export function parseObject(text: string, field: string): Built<Record<string, unknown>> {
  if (!text.trim()) return { ok: true, value: {} };
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return bad("extensions.jsonInvalid", { field, detail: e instanceof Error ? e.message : String(e) });
  }
  if (v === null || typeof v !== "object" || Array.isArray(v)) return bad("extensions.jsonNotObject", { field });
  return { ok: true, value: v as Record<string, unknown> };
}

/** A JSON field that may hold any value; empty text is null. */
export function parseValue(text: string, field: string): Built<unknown> {
  if (!text.trim()) return { ok: true, value: null };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch (e) {
    return bad("extensions.jsonInvalid", { field, detail: e instanceof Error ? e.message : String(e) });
  }
}

export interface Pair {
  name: string;
  value: string;
}

/** Header rows as a map: names trimmed, empty rows left out, the same name twice refused. */
export function pairsToMap(pairs: Pair[]): Built<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const p of pairs) {
    const name = p.name.trim();
    if (!name && !p.value) continue;
    if (!name) return bad("extensions.headerNameMissing");
    if (Object.prototype.hasOwnProperty.call(out, name)) return bad("extensions.headerTwice", { name });
    out[name] = p.value;
  }
  return { ok: true, value: out };
}

/** Names separated by commas or lines, each once, in their order. */
export function splitList(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(/[,\n]/)) {
    const v = part.trim();
    if (v && !out.includes(v)) out.push(v);
  }
  return out;
}

function base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

/** Every occurrence of a secret, or of its Base64 user:password form, replaced by the mask. */
export function redact(text: string, secrets: string[]): string {
  let out = text;
  const list = [...new Set(secrets.filter((s) => s.length >= 3))].sort((a, b) => b.length - a.length);
  for (const s of list) out = out.split(s).join(MASKED);
  return out;
}

/** "scheme://host:port" of an address, or null when it is not one. */
export function originOf(url: string): string | null {
  try {
    const u = new URL(url.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u.origin : null;
  } catch {
    return null;
  }
}

/**
 * Masked values sent back are replaced by the core with the stored ones only while the address
 * points at the same server; for another server they must be typed again.
 */
function maskedElsewhere(url: string, storedUrl: string, values: (string | null)[]): boolean {
  return values.some((v) => v !== null && v.includes(MASKED)) && originOf(url) !== originOf(storedUrl);
}

// ---- plugins ------------------------------------------------------------------------------

export interface PluginDraft {
  id: string;
  name: string;
  version: string;
  author: string;
  description: string;
  enabled: boolean;
  config: string;
  permissions: PluginPermission[];
  hooks: { event: string; handler: string; priority: string }[];
}

export function emptyPlugin(): PluginDraft {
  return { id: newId("plugin"), name: "", version: "1.0.0", author: "", description: "", enabled: true, config: "{}", permissions: [], hooks: [] };
}

const str = (v: unknown, fallback = "") => (typeof v === "string" ? v : typeof v === "number" ? String(v) : fallback);
const objects = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => x !== null && typeof x === "object" && !Array.isArray(x)) : [];

/** A plugin's description file (the record's JSON object) read into the form, for a look first. */
export function pluginDraftFromJson(text: string): Built<PluginDraft> {
  const o = parseObject(text, "plugin");
  if (!o.ok) return o;
  const v = o.value;
  return {
    ok: true,
    value: {
      id: str(v.id) || newId("plugin"),
      name: str(v.name),
      version: str(v.version),
      author: str(v.author),
      description: str(v.description),
      enabled: typeof v.enabled === "boolean" ? v.enabled : true,
      config: JSON.stringify(v.config && typeof v.config === "object" ? v.config : {}, null, 2),
      permissions: objects(v.permissions).map((x) => ({ permission_type: str(x.permission_type), scope: str(x.scope), description: str(x.description) })),
      hooks: objects(v.hooks).map((x) => ({ event: str(x.event), handler: str(x.handler), priority: str(x.priority, "0") })),
    },
  };
}

export function pluginFromDraft(d: PluginDraft): Built<Plugin> {
  if (!d.id.trim()) return bad("extensions.idMissing");
  if (!d.name.trim()) return bad("extensions.nameMissing");
  const config = parseObject(d.config, "config");
  if (!config.ok) return config;
  const hooks = [];
  for (const h of d.hooks) {
    if (!h.event.trim() && !h.handler.trim()) continue;
    const n = Number(h.priority.trim() || "0");
    if (!Number.isInteger(n) || n < -2147483648 || n > 2147483647) return bad("extensions.priorityInvalid", { value: h.priority });
    hooks.push({ event: h.event.trim(), handler: h.handler.trim(), priority: n });
  }
  const permissions = d.permissions.filter((p) => p.scope.trim() || p.description.trim() || p.permission_type);
  return {
    ok: true,
    value: {
      id: d.id.trim(),
      name: d.name.trim(),
      version: d.version.trim(),
      description: d.description,
      author: d.author.trim(),
      enabled: d.enabled,
      config: config.value,
      permissions,
      hooks,
    },
  };
}

// ---- API integrations ---------------------------------------------------------------------

export type AuthKind = "none" | "bearer" | "basic";

export interface IntegrationDraft {
  id: string;
  name: string;
  integration_type: string;
  endpoint: string;
  auth: AuthKind;
  /** Write-only fields: typed by the person, never filled from a listing. */
  token: string;
  username: string;
  password: string;
  headers: Pair[];
  enabled: boolean;
  /** The listed integration being edited: its masked credentials stand for the stored ones. */
  stored: APIIntegrationListing | null;
}

export function emptyIntegration(): IntegrationDraft {
  return { id: newId("api"), name: "", integration_type: "rest", endpoint: "", auth: "none", token: "", username: "", password: "", headers: [], enabled: true, stored: null };
}

export function integrationToDraft(l: APIIntegrationListing): IntegrationDraft {
  const kind = l.authentication.auth_type;
  return {
    id: l.id,
    name: l.name,
    integration_type: l.integration_type,
    endpoint: l.endpoint,
    auth: kind === "bearer" || kind === "basic" ? kind : "none",
    token: "",
    username: "",
    password: "",
    headers: Object.entries(l.headers).map(([name, value]) => ({ name, value })),
    enabled: l.enabled,
    stored: l,
  };
}

/** Whether an empty credential field keeps the stored value of that key. */
export function keepsCredential(d: IntegrationDraft, key: string): boolean {
  return d.stored?.authentication.credentials[key] === MASKED;
}

export function integrationFromDraft(d: IntegrationDraft): Built<APIIntegration> {
  if (!d.name.trim()) return bad("extensions.nameMissing");
  if (!d.endpoint.trim()) return bad("extensions.endpointMissing");
  const headers = pairsToMap(d.headers);
  if (!headers.ok) return headers;
  const typed: Record<string, string> =
    d.auth === "bearer" ? { token: d.token } : d.auth === "basic" ? { username: d.username, password: d.password } : {};
  const credentials: Record<string, string> = {};
  for (const [key, value] of Object.entries(typed)) credentials[key] = value === "" && keepsCredential(d, key) ? MASKED : value;
  if (d.stored && maskedElsewhere(d.endpoint, d.stored.endpoint, [d.endpoint, ...Object.values(credentials), ...Object.values(headers.value)]))
    return bad("extensions.retypeSecrets");
  return {
    ok: true,
    value: {
      id: d.id.trim() || newId("api"),
      name: d.name.trim(),
      integration_type: d.integration_type.trim(),
      endpoint: d.endpoint.trim(),
      authentication: { auth_type: d.auth, credentials },
      headers: headers.value,
      enabled: d.enabled,
    },
  };
}

/** The secrets a draft holds, in every form a server may echo them in. */
export function integrationSecrets(d: IntegrationDraft): string[] {
  const out = [d.token, d.password, ...d.headers.map((h) => h.value).filter((v) => v.length >= 8)];
  if (d.auth === "basic" && d.username && d.password) out.push(base64(`${d.username}:${d.password}`));
  return out.filter(Boolean);
}

// ---- webhooks -----------------------------------------------------------------------------

export interface WebhookDraft {
  id: string;
  name: string;
  url: string;
  events: string;
  headers: Pair[];
  /** Write-only: empty means no secret. */
  secret: string;
  enabled: boolean;
  maxRetries: string;
  backoffMultiplier: string;
  maxBackoffTime: string;
  /** The listed webhook being edited: its masked values stand for the stored ones. */
  stored: WebhookListing | null;
  /** Editing: remove the stored secret instead of keeping it. */
  dropSecret: boolean;
}

export function emptyWebhook(): WebhookDraft {
  return {
    id: newId("webhook"),
    name: "",
    url: "",
    events: "query_completed",
    headers: [],
    secret: "",
    enabled: true,
    maxRetries: "3",
    backoffMultiplier: "2",
    maxBackoffTime: "300",
    stored: null,
    dropSecret: false,
  };
}

export function webhookToDraft(w: WebhookListing): WebhookDraft {
  return {
    id: w.id,
    name: w.name,
    url: w.url,
    events: w.events.join(", "),
    headers: Object.entries(w.headers).map(([name, value]) => ({ name, value })),
    secret: "",
    enabled: w.enabled,
    maxRetries: String(w.retry_policy.max_retries),
    backoffMultiplier: String(w.retry_policy.backoff_multiplier),
    maxBackoffTime: String(w.retry_policy.max_backoff_time),
    stored: w,
    dropSecret: false,
  };
}

export function webhookFromDraft(d: WebhookDraft): Built<WebhookConfig> {
  if (!d.name.trim()) return bad("extensions.nameMissing");
  if (!d.url.trim()) return bad("extensions.urlMissing");
  const headers = pairsToMap(d.headers);
  if (!headers.ok) return headers;
  const retries = Number(d.maxRetries.trim() || "0");
  const multiplier = Number(d.backoffMultiplier.trim() || "1");
  const backoff = Number(d.maxBackoffTime.trim() || "0");
  if (!Number.isInteger(retries) || retries < 0 || retries > 4294967295) return bad("extensions.numberInvalid", { field: "max_retries" });
  if (!Number.isFinite(multiplier)) return bad("extensions.numberInvalid", { field: "backoff_multiplier" });
  if (!Number.isSafeInteger(backoff) || backoff < 0) return bad("extensions.numberInvalid", { field: "max_backoff_time" });
  const kept = d.stored?.has_secret && !d.dropSecret ? d.stored.secret : null;
  const secret = d.secret !== "" ? d.secret : kept;
  if (d.stored && maskedElsewhere(d.url, d.stored.url, [d.url, d.secret === "" ? kept : null, ...Object.values(headers.value)]))
    return bad("extensions.retypeSecrets");
  return {
    ok: true,
    value: {
      id: d.id.trim() || newId("webhook"),
      name: d.name.trim(),
      url: d.url.trim(),
      events: splitList(d.events),
      headers: headers.value,
      secret,
      enabled: d.enabled,
      retry_policy: { max_retries: retries, backoff_multiplier: multiplier, max_backoff_time: backoff },
    },
  };
}

/** Why a test delivery would send nothing: the core then answers null without a word. */
export function deliveryBlock(w: WebhookListing, event: string): "off" | "event" | null {
  if (!w.enabled) return "off";
  if (!w.events.includes(event)) return "event";
  return null;
}

// ---- automation rules ---------------------------------------------------------------------

export interface ConditionDraft {
  condition_type: string;
  field: string;
  operator: string;
  value: string;
}
export interface ActionDraft {
  action_type: string;
  config: string;
}
export interface RuleDraft {
  id: string;
  name: string;
  description: string;
  triggerType: string;
  triggerConfig: string;
  conditions: ConditionDraft[];
  actions: ActionDraft[];
  enabled: boolean;
  /** Kept from the stored rule when it is edited. */
  last_executed: string | null;
  execution_count: number;
}

export function emptyRule(): RuleDraft {
  return {
    id: newId("rule"),
    name: "",
    description: "",
    triggerType: "manual",
    triggerConfig: "{}",
    conditions: [],
    actions: [{ action_type: "notification", config: "{}" }],
    enabled: true,
    last_executed: null,
    execution_count: 0,
  };
}

const pretty = (v: unknown) => JSON.stringify(v, null, 2);

export function ruleToDraft(r: AutomationRule): RuleDraft {
  return {
    id: r.id,
    name: r.name,
    description: r.description,
    triggerType: r.trigger.trigger_type,
    triggerConfig: pretty(r.trigger.config),
    conditions: r.conditions.map((c) => ({ condition_type: c.condition_type, field: c.field ?? "", operator: c.operator, value: JSON.stringify(c.value) })),
    actions: r.actions.map((a) => ({ action_type: a.action_type, config: JSON.stringify(a.config) })),
    enabled: r.enabled,
    last_executed: r.last_executed,
    execution_count: r.execution_count,
  };
}

export function ruleFromDraft(d: RuleDraft): Built<AutomationRule> {
  if (!d.name.trim()) return bad("extensions.nameMissing");
  if (!d.triggerType.trim()) return bad("extensions.triggerMissing");
  const trigger = parseObject(d.triggerConfig, "trigger.config");
  if (!trigger.ok) return trigger;
  const conditions: AutomationCondition[] = [];
  for (const [i, c] of d.conditions.entries()) {
    if (!c.condition_type.trim()) return bad("extensions.conditionTypeMissing", { n: i + 1 });
    const value = parseValue(c.value, `conditions[${i + 1}].value`);
    if (!value.ok) return value;
    conditions.push({ condition_type: c.condition_type.trim(), operator: c.operator.trim(), value: value.value, field: c.field.trim() || null });
  }
  const actions: AutomationAction[] = [];
  for (const [i, a] of d.actions.entries()) {
    if (!a.action_type.trim()) return bad("extensions.actionTypeMissing", { n: i + 1 });
    const config = parseObject(a.config, `actions[${i + 1}].config`);
    if (!config.ok) return config;
    actions.push({ action_type: a.action_type.trim(), config: config.value });
  }
  return {
    ok: true,
    value: {
      id: d.id.trim() || newId("rule"),
      name: d.name.trim(),
      description: d.description,
      trigger: { trigger_type: d.triggerType.trim(), config: trigger.value },
      conditions,
      actions,
      enabled: d.enabled,
      last_executed: d.last_executed,
      execution_count: d.execution_count,
    },
  };
}

// ---- templates ----------------------------------------------------------------------------

const text = (v: unknown, fallback = "") => (typeof v === "string" ? v : fallback);

export function templatesFor(list: IntegrationTemplate[], type: string): IntegrationTemplate[] {
  return list.filter((t) => t.type === type);
}

export function webhookFromTemplate(tpl: IntegrationTemplate, d: WebhookDraft): WebhookDraft {
  const events = Array.isArray(tpl.config.events) ? tpl.config.events.filter((e): e is string => typeof e === "string") : [];
  return { ...d, name: d.name || tpl.name, url: text(tpl.config.url, d.url), events: events.length ? events.join(", ") : d.events };
}

export function integrationFromTemplate(tpl: IntegrationTemplate, d: IntegrationDraft): IntegrationDraft {
  const auth = text(tpl.config.auth_type);
  return {
    ...d,
    name: d.name || tpl.name,
    integration_type: tpl.id,
    endpoint: text(tpl.config.endpoint, d.endpoint),
    auth: auth === "bearer" || auth === "basic" ? auth : d.auth,
  };
}

export function ruleFromTemplate(tpl: IntegrationTemplate, d: RuleDraft): RuleDraft {
  const { trigger, action, ...rest } = tpl.config;
  return {
    ...d,
    name: d.name || tpl.name,
    description: d.description || tpl.description,
    triggerType: text(trigger, d.triggerType),
    triggerConfig: pretty(rest),
    actions: typeof action === "string" ? [{ action_type: action, config: "{}" }] : d.actions,
  };
}
