// The extensions screen: plugins, API integrations, webhooks and automation rules, one section
// each; the core's templates are offered in the forms they fit.
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { loadTemplates, type IntegrationTemplate } from "./state";
import { IntegrationsSection } from "./Integrations";
import { PluginsSection } from "./Plugins";
import { RulesSection } from "./Rules";
import { WebhooksSection } from "./Webhooks";

const SECTIONS = ["plugins", "integrations", "webhooks", "rules"] as const;
type Section = (typeof SECTIONS)[number];
/** The section shown, kept while the tab is closed and opened again. */
const current = signal<Section>("plugins");

export function ExtensionsScreen() {
  const [templates, setTemplates] = useState<IntegrationTemplate[]>([]);
  useEffect(() => {
    void loadTemplates().then(setTemplates);
  }, []);
  const onKey = (e: KeyboardEvent) => {
    const i = SECTIONS.indexOf(current.value);
    const next = e.key === "ArrowRight" ? i + 1 : e.key === "ArrowLeft" ? i - 1 : null;
    if (next === null) return;
    e.preventDefault();
    current.value = SECTIONS[(next + SECTIONS.length) % SECTIONS.length];
    document.getElementById("ext-tab-" + current.value)?.focus();
  };
  return (
    <div class="extensions">
      <h1>{t("extensions.title")}</h1>
      <div class="ext-tabs" role="tablist" aria-label={t("extensions.sections")} onKeyDown={onKey}>
        {SECTIONS.map((s) => (
          <button
            type="button"
            role="tab"
            id={"ext-tab-" + s}
            key={s}
            aria-selected={current.value === s ? "true" : "false"}
            aria-controls={"ext-panel-" + s}
            tabIndex={current.value === s ? 0 : -1}
            onClick={() => (current.value = s)}
          >
            {t("extensions." + s)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={"ext-panel-" + current.value} aria-labelledby={"ext-tab-" + current.value} class="ext-panel">
        {current.value === "plugins" && <PluginsSection />}
        {current.value === "integrations" && <IntegrationsSection templates={templates} />}
        {current.value === "webhooks" && <WebhooksSection templates={templates} />}
        {current.value === "rules" && <RulesSection templates={templates} />}
      </div>
    </div>
  );
}
