// The extension commands and their records: plugins, API integrations, webhooks, automation
// rules and the integration templates. Lists come from the core with every secret masked.
import { api } from "../../core/api";

export interface PluginPermission {
  permission_type: string;
  scope: string;
  description: string;
}
export interface PluginHook {
  event: string;
  handler: string;
  priority: number;
}
export interface Plugin {
  id: string;
  name: string;
  version: string;
  description: string;
  author: string;
  enabled: boolean;
  config: Record<string, unknown>;
  permissions: PluginPermission[];
  hooks: PluginHook[];
}

export interface APIAuthentication {
  auth_type: string;
  credentials: Record<string, string>;
}
export interface APIIntegration {
  id: string;
  name: string;
  integration_type: string;
  endpoint: string;
  authentication: APIAuthentication;
  headers: Record<string, string>;
  enabled: boolean;
}
/** A stored integration as listed: credentials and secret headers masked. */
export interface APIIntegrationListing extends APIIntegration {
  has_credentials: boolean;
}
export interface ApiTestResult {
  body: string;
  status: number;
  success: boolean;
}

export interface RetryPolicy {
  max_retries: number;
  backoff_multiplier: number;
  max_backoff_time: number;
}
export interface WebhookConfig {
  id: string;
  name: string;
  url: string;
  events: string[];
  headers: Record<string, string>;
  /** Write-only: never filled from a listing. */
  secret: string | null;
  enabled: boolean;
  retry_policy: RetryPolicy;
}
/** A stored webhook as listed: the secret, secret headers and (unless asked) the path masked. */
export interface WebhookListing extends WebhookConfig {
  has_secret: boolean;
}

export interface AutomationTrigger {
  trigger_type: string;
  config: Record<string, unknown>;
}
export interface AutomationCondition {
  condition_type: string;
  operator: string;
  value: unknown;
  field: string | null;
}
export interface AutomationAction {
  action_type: string;
  config: Record<string, unknown>;
}
export interface AutomationRule {
  id: string;
  name: string;
  description: string;
  trigger: AutomationTrigger;
  conditions: AutomationCondition[];
  actions: AutomationAction[];
  enabled: boolean;
  last_executed: string | null;
  execution_count: number;
}
export interface RuleExecution {
  executed: boolean;
  execution_count: number;
  results: { status: string; type: string }[];
}

export interface IntegrationTemplate {
  id: string;
  name: string;
  description: string;
  type: "webhook" | "automation" | "api" | string;
  config: Record<string, unknown>;
}

export const extensionsApi = {
  plugins: () => api().call<Plugin[]>("get_installed_plugins"),
  installPlugin: (plugin: Plugin) => api().call<null>("install_plugin", { plugin }),
  togglePlugin: (pluginId: string, enabled: boolean) => api().call<null>("toggle_plugin", { pluginId, enabled }),
  uninstallPlugin: (pluginId: string) => api().call<null>("uninstall_plugin", { pluginId }),

  integrations: () => api().call<APIIntegrationListing[]>("get_api_integrations"),
  /** Tests the integration first; stores it when the server answered at all. */
  createIntegration: (integration: APIIntegration) => api().call<string>("create_api_integration", { integration }),
  testIntegration: (integration: APIIntegration) => api().call<ApiTestResult>("test_api_integration", { integration }),
  toggleIntegration: (integrationId: string, enabled: boolean) =>
    api().call<null>("toggle_api_integration", { integrationId, enabled }),

  webhooks: (showUrls = false) => api().call<WebhookListing[]>("get_webhooks", { showUrls }),
  createWebhook: (webhook: WebhookConfig) => api().call<string>("create_webhook", { webhook }),
  triggerWebhook: (webhookId: string, event: string, payload: unknown) =>
    api().call<null>("trigger_webhook", { webhookId, event, payload }),
  toggleWebhook: (webhookId: string, enabled: boolean) => api().call<null>("toggle_webhook", { webhookId, enabled }),

  rules: () => api().call<AutomationRule[]>("get_automation_rules"),
  createRule: (rule: AutomationRule) => api().call<string>("create_automation_rule", { rule }),
  executeRule: (ruleId: string, context: unknown) => api().call<RuleExecution>("execute_automation_rule", { ruleId, context }),
  toggleRule: (ruleId: string, enabled: boolean) => api().call<null>("toggle_automation_rule", { ruleId, enabled }),

  templates: () => api().call<IntegrationTemplate[]>("get_integration_templates"),
};
