import { render } from "preact";
import { api } from "./core/api";
import { preloadCatalogues, useLanguage } from "./stores/i18n";
import { loadConnections, refreshStatuses, watchStatuses } from "./stores/connections";
import { loadSettings, settingsLanguage, watchSystemTheme } from "./stores/settings";
import { flushTabs, restoreTabs } from "./stores/tabs";
import { isDetachedPage } from "./stores/detached";
import { reportError } from "./stores/notices";
import { eventsOpen } from "./stores/ui";
import { App } from "./app/App";
import { runAction } from "./app/actions";
import "./app/areas";
import "./app/app.css";

async function start() {
  const a = api();
  preloadCatalogues();
  watchSystemTheme();
  a.channel.onEventState = (open) => (eventsOpen.value = open);
  a.channel.on("menu-action", (payload) => typeof payload === "string" && runAction(payload));
  // Any event may follow a change of a connection; statuses are cheap to ask for.
  a.channel.on("*", () => void refreshStatuses().catch(() => undefined));
  a.channel.listen();
  // Text typed just before a reload or a close is kept.
  window.addEventListener("pagehide", flushTabs);
  const settingsReady = loadSettings().catch(reportError);
  const connectionsReady = loadConnections().catch(reportError);
  await settingsReady;
  await useLanguage(settingsLanguage());
  render(<App />, document.getElementById("app")!);
  await connectionsReady;
  performance.mark("quorvanta:connections-drawn");
  // A detached window shows its own tab only.
  if (!isDetachedPage()) restoreTabs().catch(() => undefined);
  watchStatuses();
}

start().catch((e) => {
  document.body.textContent = String(e instanceof Error ? e.message : e);
});
