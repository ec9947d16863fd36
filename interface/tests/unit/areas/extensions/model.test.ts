// @vitest-environment node
// The extension forms turned into the core's records: JSON fields, header rows, lists, the
// templates the core hands out, what a test delivery would skip, and secrets kept out of sight.
import { describe, expect, it } from "vitest";
import { MASKED, deliveryBlock, emptyIntegration, emptyPlugin, emptyRule, emptyWebhook, integrationFromDraft, integrationFromTemplate, integrationSecrets, integrationToDraft, pairsToMap, parseObject, parseValue, pluginDraftFromJson, pluginFromDraft, redact, ruleFromDraft, ruleFromTemplate, ruleToDraft, splitList, webhookFromDraft, webhookFromTemplate, webhookToDraft } from "../../../../src/areas/extensions/model";
import type { APIIntegrationListing, IntegrationTemplate, WebhookListing } from "../../../../src/areas/extensions/api";

// The three templates as the core answers them.
const templates: IntegrationTemplate[] = [
  { config: { events: ["query_completed", "alert_triggered"], url: "https://hooks.slack.com/services/..." }, description: "将查询结果和警报发送到 Slack", id: "slack_notifications", name: "Slack 通知", type: "webhook" },
  { config: { action: "send_email", schedule: "0 9 * * 1", trigger: "schedule" }, description: "定期发送数据报告邮件", id: "email_reports", name: "邮件报告", type: "automation" },
  { config: { auth_type: "bearer", endpoint: "http://grafana.local:3000/api/datasources/proxy/1/write" }, description: "将数据推送到 Grafana", id: "grafana_dashboard", name: "Grafana 仪表板", type: "api" },
];

describe("JSON fields", () => {
  it.each([
    ["", { ok: true, value: {} }],
    ["  {\"a\": [1]} ", { ok: true, value: { a: [1] } }],
    ["[]", { ok: false, key: "extensions.jsonNotObject" }],
    ["null", { ok: false, key: "extensions.jsonNotObject" }],
    ["7", { ok: false, key: "extensions.jsonNotObject" }],
    ["{a:1}", { ok: false, key: "extensions.jsonInvalid" }],
  ])("an object field holding %j", (text, want) => expect(parseObject(text, "config")).toMatchObject(want));

  it("a value field takes any JSON, empty as null", () => {
    expect(parseValue("", "v")).toEqual({ ok: true, value: null });
    expect(parseValue("[1, \"x\"]", "v")).toEqual({ ok: true, value: [1, "x"] });
    expect(parseValue("nope", "v")).toMatchObject({ ok: false, key: "extensions.jsonInvalid", params: { field: "v" } });
  });
});

describe("rows and lists", () => {
  it("turn header rows into a map, refusing a name given twice or a value without a name", () => {
    expect(pairsToMap([{ name: " X-A ", value: "1" }, { name: "", value: "" }, { name: "X-B", value: "" }])).toEqual({ ok: true, value: { "X-A": "1", "X-B": "" } });
    expect(pairsToMap([{ name: "X-A", value: "1" }, { name: "X-A", value: "2" }])).toMatchObject({ ok: false, key: "extensions.headerTwice", params: { name: "X-A" } });
    expect(pairsToMap([{ name: " ", value: "v" }])).toMatchObject({ ok: false, key: "extensions.headerNameMissing" });
  });

  it("split event names at commas and lines, each once", () => {
    expect(splitList("a, b\n c,,a\n")).toEqual(["a", "b", "c"]);
    expect(splitList("  ")).toEqual([]);
  });
});

describe("secrets", () => {
  it("are masked wherever a server echoes them, the Base64 of user:password included", () => {
    const d = { ...emptyIntegration(), auth: "basic" as const, username: "qvuser", password: "s3cr3t-pw", headers: [{ name: "X-Api-Key", value: "header-key-123" }] };
    const secrets = integrationSecrets(d);
    const echoed = JSON.stringify({ headers: { Authorization: "Basic " + btoa("qvuser:s3cr3t-pw"), "X-Api-Key": "header-key-123" }, password: "s3cr3t-pw" });
    const shown = redact(echoed, secrets);
    for (const s of ["s3cr3t-pw", "header-key-123", btoa("qvuser:s3cr3t-pw")]) expect(shown).not.toContain(s);
    expect(shown).toContain("Basic " + MASKED);
    // Short values would mask ordinary text: they are left alone.
    expect(redact("a-b-c", ["a", "b"])).toBe("a-b-c");
  });

  it("of a webhook: an empty field is no secret, any typed text is one", () => {
    const base = { ...emptyWebhook(), name: "w", url: "http://127.0.0.1:9/hook" };
    expect(webhookFromDraft(base)).toMatchObject({ ok: true, value: { secret: null } });
    expect(webhookFromDraft({ ...base, secret: " x " })).toMatchObject({ ok: true, value: { secret: " x " } });
  });

  it("of an integration: only the method's own credentials are sent", () => {
    const d = { ...emptyIntegration(), name: "i", endpoint: "http://127.0.0.1:9/", token: "tok-1", username: "u", password: "p" };
    const creds = (auth: "none" | "bearer" | "basic") => {
      const r = integrationFromDraft({ ...d, auth });
      return r.ok ? r.value.authentication : null;
    };
    expect(creds("none")).toEqual({ auth_type: "none", credentials: {} });
    expect(creds("bearer")).toEqual({ auth_type: "bearer", credentials: { token: "tok-1" } });
    expect(creds("basic")).toEqual({ auth_type: "basic", credentials: { username: "u", password: "p" } });
  });
});

describe("records", () => {
  it("a webhook's retry numbers are checked before the core sees them", () => {
    const base = { ...emptyWebhook(), name: "w", url: "http://127.0.0.1:9/hook" };
    expect(webhookFromDraft(base)).toMatchObject({ ok: true, value: { retry_policy: { max_retries: 3, backoff_multiplier: 2, max_backoff_time: 300 }, events: ["query_completed"] } });
    for (const [field, patch] of [
      ["max_retries", { maxRetries: "-1" }],
      ["max_retries", { maxRetries: "1.5" }],
      ["max_retries", { maxRetries: "4294967296" }],
      ["backoff_multiplier", { backoffMultiplier: "fast" }],
      ["max_backoff_time", { maxBackoffTime: "2.5" }],
    ] as const)
      expect(webhookFromDraft({ ...base, ...patch })).toMatchObject({ ok: false, key: "extensions.numberInvalid", params: { field } });
  });

  it("a plugin's hook priorities are 32-bit integers", () => {
    const base = { ...emptyPlugin(), name: "p" };
    for (const [priority, ok] of [["-5", true], ["", true], ["2147483647", true], ["2147483648", false], ["1.5", false], ["x", false]] as const)
      expect(pluginFromDraft({ ...base, hooks: [{ event: "e", handler: "h", priority }] }).ok, priority).toBe(ok);
    expect(pluginFromDraft({ ...base, config: "[1]" })).toMatchObject({ ok: false, key: "extensions.jsonNotObject" });
  });

  it("a plugin's description file fills the form and comes out as the same record", () => {
    const plugin = {
      id: "lister",
      name: "Lister",
      version: "2.1.0",
      description: "lists",
      author: "QV",
      enabled: false,
      config: { depth: 2, nested: { a: [1] } },
      permissions: [{ permission_type: "file", scope: "~/lists", description: "reads" }],
      hooks: [{ event: "startup", handler: "init", priority: -3 }],
    };
    const read = pluginDraftFromJson(JSON.stringify(plugin));
    expect(read.ok && pluginFromDraft(read.value)).toEqual({ ok: true, value: plugin });
    // A description that is no object, and one with gaps: defaults where it says nothing.
    expect(pluginDraftFromJson("[]")).toMatchObject({ ok: false, key: "extensions.jsonNotObject" });
    const sparse = pluginDraftFromJson('{"name": "x", "permissions": [null, {"scope": 3}], "hooks": "none"}');
    expect(sparse).toMatchObject({ ok: true, value: { name: "x", enabled: true, config: "{}", permissions: [{ permission_type: "", scope: "3", description: "" }], hooks: [] } });
  });

  it("a rule read back into its form and saved again keeps its runs and values", () => {
    const stored = {
      id: "rule-1",
      name: "r",
      description: "d",
      trigger: { trigger_type: "schedule", config: { schedule: "0 9 * * 1" } },
      conditions: [{ condition_type: "threshold", operator: ">", value: { limit: [1, 2] }, field: null }],
      actions: [{ action_type: "webhook", config: { id: "w" } }],
      enabled: false,
      last_executed: "2026-05-01T08:00:00Z",
      execution_count: 7,
    };
    expect(ruleFromDraft(ruleToDraft(stored))).toEqual({ ok: true, value: stored });
    const d = { ...emptyRule(), name: "r", actions: [{ action_type: "", config: "{}" }] };
    expect(ruleFromDraft(d)).toMatchObject({ ok: false, key: "extensions.actionTypeMissing", params: { n: 1 } });
  });
});

describe("templates", () => {
  it("fill the forms they are for", () => {
    expect(webhookFromTemplate(templates[0], emptyWebhook())).toMatchObject({ name: "Slack 通知", url: "https://hooks.slack.com/services/...", events: "query_completed, alert_triggered" });
    const rule = ruleFromTemplate(templates[1], emptyRule());
    expect(rule).toMatchObject({ name: "邮件报告", triggerType: "schedule", actions: [{ action_type: "send_email", config: "{}" }] });
    expect(JSON.parse(rule.triggerConfig)).toEqual({ schedule: "0 9 * * 1" });
    expect(integrationFromTemplate(templates[2], emptyIntegration())).toMatchObject({ auth: "bearer", endpoint: "http://grafana.local:3000/api/datasources/proxy/1/write" });
    // What the person typed stays.
    expect(webhookFromTemplate(templates[0], { ...emptyWebhook(), name: "mine" }).name).toBe("mine");
  });
});

describe("test deliveries", () => {
  const hook = { enabled: true, events: ["query_completed"] } as WebhookListing;
  it.each([
    [hook, "query_completed", null],
    [hook, "Query_Completed", "event"],
    [{ ...hook, enabled: false }, "query_completed", "off"],
    [{ ...hook, events: [] }, "query_completed", "event"],
  ])("say why the core would send nothing (%#)", (w, event, why) => expect(deliveryBlock(w, event)).toBe(why));
});

describe("editing a stored record", () => {
  // As the core lists them: secrets masked, the path of a webhook's address too.
  const hook: WebhookListing = {
    id: "webhook-1",
    name: "w",
    url: "http://127.0.0.1:9/********",
    events: ["a"],
    headers: { "X-Token": MASKED, "X-Source": "qv" },
    secret: MASKED,
    enabled: true,
    retry_policy: { max_retries: 3, backoff_multiplier: 2, max_backoff_time: 300 },
    has_secret: true,
  };
  const api: APIIntegrationListing = {
    id: "api-1",
    name: "i",
    integration_type: "rest",
    endpoint: "http://127.0.0.1:9/health",
    authentication: { auth_type: "bearer", credentials: { token: MASKED } },
    headers: {},
    enabled: true,
    has_credentials: true,
  };

  it("sends a webhook's masked values back for the core to replace, unless replaced or removed", () => {
    const d = webhookToDraft(hook);
    expect(d.secret).toBe("");
    expect(webhookFromDraft(d)).toMatchObject({ ok: true, value: { id: "webhook-1", url: hook.url, secret: MASKED, headers: hook.headers, events: ["a"] } });
    expect(webhookFromDraft({ ...d, secret: "new" })).toMatchObject({ ok: true, value: { secret: "new" } });
    expect(webhookFromDraft({ ...d, dropSecret: true })).toMatchObject({ ok: true, value: { secret: null } });
    expect(webhookFromDraft(webhookToDraft({ ...hook, secret: null, has_secret: false }))).toMatchObject({ ok: true, value: { secret: null } });
  });

  it("asks for the secrets again when the address moves to another server", () => {
    const d = { ...webhookToDraft(hook), url: "http://localhost:9/hook" };
    expect(webhookFromDraft(d)).toMatchObject({ ok: false, key: "extensions.retypeSecrets" });
    // Every masked value typed again: nothing stands for a stored value any more.
    const retyped = { ...d, secret: "s", headers: [{ name: "X-Token", value: "t" }] };
    expect(webhookFromDraft(retyped)).toMatchObject({ ok: true, value: { url: "http://localhost:9/hook", secret: "s" } });
    expect(webhookFromDraft({ ...d, dropSecret: true, headers: [] })).toMatchObject({ ok: true });
    // The same server on another path keeps them.
    expect(webhookFromDraft({ ...webhookToDraft(hook), url: "http://127.0.0.1:9/other" }).ok).toBe(true);
  });

  it("keeps an integration's stored credential of the same method only", () => {
    const d = integrationToDraft(api);
    expect([d.auth, d.token]).toEqual(["bearer", ""]);
    expect(integrationFromDraft(d)).toMatchObject({ ok: true, value: { authentication: { auth_type: "bearer", credentials: { token: MASKED } } } });
    expect(integrationFromDraft({ ...d, token: "t2" })).toMatchObject({ ok: true, value: { authentication: { credentials: { token: "t2" } } } });
    expect(integrationFromDraft({ ...d, auth: "basic", username: "u" })).toMatchObject({ ok: true, value: { authentication: { credentials: { username: "u", password: "" } } } });
    expect(integrationFromDraft({ ...d, endpoint: "https://elsewhere.test/health" })).toMatchObject({ ok: false, key: "extensions.retypeSecrets" });
  });
});
