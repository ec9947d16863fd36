// What the extension sections ask of the core, and the outcome of each webhook's last test
// delivery, kept while the page runs.
import { signal } from "@preact/signals";
import { t } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import { extensionsApi, type APIIntegrationListing, type WebhookListing } from "./api";
import { deliveryBlock } from "./model";

export type {
  APIIntegrationListing,
  ApiTestResult,
  AutomationRule,
  IntegrationTemplate,
  Plugin,
  PluginPermission,
  RuleExecution,
  WebhookListing,
} from "./api";

/** The core's templates; none when it could not list them. */
export const loadTemplates = () => extensionsApi.templates().catch(() => []);

export const loadPlugins = extensionsApi.plugins;
export const installPlugin = extensionsApi.installPlugin;
export const togglePlugin = extensionsApi.togglePlugin;
export const uninstallPlugin = extensionsApi.uninstallPlugin;

export const loadIntegrations = extensionsApi.integrations;
export const createIntegration = extensionsApi.createIntegration;
export const testIntegration = extensionsApi.testIntegration;
export const toggleIntegration = extensionsApi.toggleIntegration;
/** Tests a stored integration: the masked credentials go back as they came, and the core puts the stored ones in their place. */
export function testStoredIntegration(listed: APIIntegrationListing) {
  const { has_credentials: _unused, ...integration } = listed;
  return extensionsApi.testIntegration(integration);
}

export const loadWebhooks = extensionsApi.webhooks;
export const createWebhook = extensionsApi.createWebhook;
export const toggleWebhook = extensionsApi.toggleWebhook;

export const loadRules = extensionsApi.rules;
export const createRule = extensionsApi.createRule;
export const toggleRule = extensionsApi.toggleRule;
/** Runs a rule now, as asked from the page. */
export const executeRule = (ruleId: string) => extensionsApi.executeRule(ruleId, { source: "interface" });

export interface Delivery {
  ok: boolean;
  text: string;
  at: Date;
}
/** The outcome of the last test delivery of each webhook, by id. */
export const deliveries = signal<Record<string, Delivery>>({});

/**
 * Sends a test delivery of the event; its outcome (sent, held back by the webhook's own
 * settings, or the core's refusal) becomes the webhook's last delivery.
 */
export async function sendTestDelivery(hook: WebhookListing, event: string, payload: unknown): Promise<void> {
  const block = deliveryBlock(hook, event);
  let outcome: Delivery;
  try {
    await extensionsApi.triggerWebhook(hook.id, event, payload);
    outcome = { ok: !block, text: block ? t("extensions.notSent." + block, { event }) : t("extensions.delivered", { event }), at: new Date() };
  } catch (e) {
    outcome = { ok: false, text: errorMessage(e), at: new Date() };
  }
  deliveries.value = { ...deliveries.value, [hook.id]: outcome };
}
