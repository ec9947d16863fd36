import { render } from "preact";
import { api } from "./core/api";
import { cataloguesComplete, language, preloadCatalogues, useLanguageFirst } from "./stores/i18n";
import { coreText, followLanguage, useCoreLanguage } from "./stores/coreText";
import { loadConnections, refreshStatuses, watchStatuses } from "./stores/connections";
import { loadSettings, settingsLanguage, watchSystemTheme } from "./stores/settings";
import { flushTabs, restoreTabs } from "./stores/tabs";
import { loadLayout, watchLayout } from "./stores/layout";
import { notify, takeCoreNotices } from "./stores/notices";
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
  followLanguage();
  watchSystemTheme();
  a.channel.onEventState = (open) => {
    eventsOpen.value = open;
    // Seen by the end-to-end tests: a menu action reaches the page only while this is open.
    document.documentElement.dataset.events = open ? "open" : "closed";
  };
  a.channel.on("menu-action", (payload) => typeof payload === "string" && runAction(payload));
  // Any event may follow a change of a connection; statuses are cheap to ask for.
  a.channel.on("*", () => void refreshStatuses().catch(() => undefined));
  a.channel.listen();
  // Text typed just before a reload or a close is kept.
  window.addEventListener("pagehide", flushTabs);
  // What the core announces (a long run ended out of sight, imported connections without secrets),
  // in the page's language: the notices that waited for a page come before its catalogues.
  let languageSettled = () => {};
  const languageReady = new Promise<void>((resolve) => (languageSettled = resolve));
  a.channel.on("notification", (payload) => {
    const n = payload as { title?: unknown; message?: unknown; notification_type?: unknown } | null;
    if (!n || typeof n.title !== "string") return;
    const title = n.title;
    const message = typeof n.message === "string" ? n.message : "";
    void languageReady
      .then(() => useCoreLanguage(language.value))
      .catch(() => undefined)
      .then(() => {
        const text = message ? coreText(title) + "\n" + coreText(message) : coreText(title);
        notify(n.notification_type === "error" || n.notification_type === "warning" ? "error" : "info", text);
      });
  });
  // What the core kept to say (a file kept aside, a store not saved): the main page takes it.
  if (!isDetachedPage()) a.channel.on("notices", () => void takeCoreNotices());
  // A detached window lays itself out for its one tab and keeps nothing of it.
  const layoutReady = isDetachedPage() ? Promise.resolve() : loadLayout().then(watchLayout).catch(() => undefined);
  const settingsReady = loadSettings().catch(reportError);
  // The connections are asked for with the settings and the catalogues, in one round: the first
  // screen waits for nothing else. A notice their listing leaves (a connections file kept aside)
  // waits in the core until the page takes the notices, once drawn, whether or not the event
  // stream was open to announce it.
  const connectionsReady = loadConnections().catch(reportError);
  await settingsReady;
  await layoutReady;
  await useLanguageFirst(settingsLanguage());
  languageSettled();
  // A detached window draws its one tab at once: it waits for every text.
  if (isDetachedPage()) await cataloguesComplete();
  render(<App />, document.getElementById("app")!);
  await connectionsReady;
  performance.mark("quorvanta:connections-drawn");
  // A detached window shows its own tab only.
  if (!isDetachedPage()) {
    restoreTabs().catch(() => undefined);
    void takeCoreNotices();
  }
  watchStatuses();
}

start().catch((e) => {
  document.body.textContent = String(e instanceof Error ? e.message : e);
});
