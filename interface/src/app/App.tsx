// The layout: menu (in a browser), sidebar, tabbed work area, status bar, dialogs, messages.
import { useEffect } from "preact/hooks";
import { headless } from "./state";
import { t, ready, language } from "../stores/i18n";
import { dismiss, notices, reportError } from "../stores/notices";
import { coreText } from "../stores/coreText";
import { connect, connections, deleteConnection, selectedConnection, stateOf, statuses } from "../stores/connections";
import { activeTabId, activate, closeAllTabs, closeTab, lastRun, openScreenTab, tabLabel, tabs, type Tab } from "../stores/tabs";
import { sidebarWidth } from "../stores/layout";
import { screenList, screenOf, tabButtons } from "../stores/registry";
import { colorScheme, shortcutFor, shortcuts, theme } from "../stores/settings";
import { dialog, eventsOpen, sidebarVisible, statusbarVisible, zoom } from "../stores/ui";
import { TreeScreen } from "../areas/tree/TreeScreen";
import { ConnectionDialog } from "../areas/connections/dialogs/ConnectionDialog";
import { QueryScreen } from "../areas/query/QueryScreen";
import { ExportDialog, HistoryDialog, SavedDialog, SaveQueryDialog } from "../areas/query/dialogs/QueryDialogs";
import { SettingsScreen } from "../areas/settings/SettingsScreen";
import { Confirm } from "../ui/Confirm";
import { Dialog } from "../ui/Dialog";
import { MenuBar } from "./MenuBar";
import { EDITING_KEYS, newQuery, runAction, runShortcut } from "./actions";

function DialogHost() {
  const d = dialog.value;
  const close = () => (dialog.value = null);
  if (!d) return null;
  switch (d.kind) {
    case "connection":
      return <ConnectionDialog editing={d.editing} copy={d.copy} onClose={close} />;
    case "confirm-delete":
      return (
        <Confirm
          title={t("connections.deleteTitle")}
          message={t("connections.deleteConfirm", { name: d.connection.name })}
          confirm={t("common.delete")}
          cancel={t("common.cancel")}
          danger
          onConfirm={() => deleteConnection(d.connection.id).catch(reportError)}
          onClose={close}
        />
      );
    case "confirm-run":
      return (
        <Confirm
          title={t("query.confirmTitle")}
          message={t("query.confirmText", { statement: d.statement })}
          confirm={t("query.run")}
          cancel={t("common.cancel")}
          danger
          onConfirm={d.run}
          onClose={close}
        />
      );
    case "history":
      return <HistoryDialog onClose={close} />;
    case "saved":
      return <SavedDialog onClose={close} />;
    case "save-query":
      return <SaveQueryDialog onClose={close} />;
    case "export":
      return <ExportDialog onClose={close} />;
    case "shortcuts":
      return (
        <Dialog title={t("app.shortcuts")} onClose={close} closeLabel={t("common.close")}>
          <table class="shortcuts">
            <tbody>
              {shortcuts.value.map((s) => (
                <tr>
                  <td>{t("settings.shortcut." + s.id) === "settings.shortcut." + s.id ? s.name : t("settings.shortcut." + s.id)}</td>
                  <td>
                    <kbd>{s.keys.join("+")}</kbd>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </Dialog>
      );
    case "custom":
      return <>{d.render(close)}</>;
    case "about":
      return (
        <Dialog title={t("app.about")} onClose={close} closeLabel={t("common.close")}>
          <p>{t("app.aboutText")}</p>
        </Dialog>
      );
  }
}

function StatusBar() {
  const c = selectedConnection.value;
  const run = lastRun.value;
  const connectedCount = connections.value.filter((x) => stateOf(x.id) === "connected").length;
  const st = c ? stateOf(c.id) : null;
  return (
    <footer class="statusbar" role="status" aria-label={t("app.status")}>
      <span class={"conn " + (st ?? "none")}>
        {c ? `${c.name}: ${t("connections.state." + st)}` : t("app.noConnection")}
        {c && statuses.value[c.id]?.latency != null && st === "connected" ? ` · ${statuses.value[c.id]!.latency} ms` : ""}
      </span>
      <span>{t("app.connectedCount", { n: connectedCount, total: connections.value.length })}</span>
      <span class="spacer" />
      {run && (
        <span class={"run" + (run.ok ? "" : " bad")}>
          {t("app.rows", { n: run.rows })} ·{" "}
          {run.waited !== undefined
            ? t("app.waited", { ms: run.waited }) + (run.server !== null && run.server !== undefined ? " · " + t("app.serverTime", { ms: run.server }) : "")
            : t("query.ms", { ms: run.ms })}{" "}
          · {run.at.toLocaleTimeString(language.value)}
        </span>
      )}
      {!eventsOpen.value && <span class="bad">{t("app.eventsOffline")}</span>}
    </footer>
  );
}

function tabTitle(tab: Tab): string {
  if (tab.kind === "settings") return t("settings.title");
  const screen = tab.kind === "screen" && tab.screen ? screenOf(tab.screen) : undefined;
  if (screen) {
    const own = screen.title?.(tab);
    if (own) return own;
    if (tab.id === "screen:" + screen.id) return t(screen.titleKey);
  }
  return tabLabel(tab);
}

function TabBody({ tab }: { tab: Tab }) {
  if (tab.kind === "settings") return <SettingsScreen />;
  if (tab.kind === "screen") {
    const s = tab.screen ? screenOf(tab.screen) : undefined;
    return s ? <>{s.render(tab)}</> : null;
  }
  return (
    <>
      <TabConnection tab={tab} />
      <QueryScreen tab={tab} />
    </>
  );
}

/** A query tab reopened on a connection that is not connected (after a restart) says so. */
function TabConnection({ tab }: { tab: Tab }) {
  const id = tab.connectionId.value;
  const saved = id ? connections.value.find((c) => c.id === id) : undefined;
  if (!id || !saved) return null;
  void statuses.value;
  const state = stateOf(id);
  if (state === "connected" || state === "connecting") return null;
  return (
    <div class="tab-connection" data-tab-connection={id}>
      <span>{t("app.tabNotConnected", { name: saved.name })}</span>
      <button type="button" onClick={() => void connect(id).catch(reportError)}>
        {t("app.tabConnect")}
      </button>
    </div>
  );
}

/** The areas beside the sidebar: one button each, opening the area's tab. */
function AreaBar() {
  const list = screenList.value.filter((s) => s.bar);
  if (list.length === 0) return null;
  const active = tabs.value.find((x) => x.id === activeTabId.value);
  return (
    <nav class="areabar" aria-label={t("app.areas")}>
      {list.map((s) => (
        <button
          type="button"
          class={"icon" + (active?.screen === s.id ? " active" : "")}
          aria-label={t(s.titleKey)}
          title={t(s.titleKey)}
          aria-pressed={active?.screen === s.id ? "true" : "false"}
          onClick={() => openScreenTab(s.id, t(s.titleKey))}
        >
          {s.icon ?? t(s.titleKey).slice(0, 1)}
        </button>
      ))}
    </nav>
  );
}

/**
 * The strip shows the active tab, however it became active (a click, a key, a restart), and
 * keeps it shown while the page fills in around it (the fonts come, the sidebar narrows the
 * strip, names widen tabs), until the person moves the strip.
 */
function useActiveTabShown(active: string | null, count: number) {
  useEffect(() => {
    if (!active) return;
    const show = () => document.getElementById("tab-" + active)?.closest(".tab")?.scrollIntoView({ block: "nearest", inline: "nearest" });
    show();
    void document.fonts?.ready.then(show);
    const strip = document.querySelector(".tabstrip");
    if (!strip || typeof ResizeObserver === "undefined") return;
    const sizes = new ResizeObserver(show);
    sizes.observe(strip);
    for (const tab of strip.querySelectorAll(".tab")) sizes.observe(tab);
    const leave = () => sizes.disconnect();
    strip.addEventListener("wheel", leave, { passive: true });
    strip.addEventListener("pointerdown", leave);
    return () => {
      sizes.disconnect();
      strip.removeEventListener("wheel", leave);
      strip.removeEventListener("pointerdown", leave);
    };
  }, [active, count]);
}

/** With no tab open, the work area offers a first connection and a first query. */
function Welcome() {
  return (
    <div class="welcome">
      <h1>{t("app.welcome")}</h1>
      <p>{t("app.welcomeText")}</p>
      <div class="row">
        <button type="button" onClick={() => runAction("new_connection")}>
          {t("connections.new")}
        </button>
        <button type="button" onClick={newQuery}>
          {t("query.newQuery")}
        </button>
      </div>
    </div>
  );
}

/** One tab in the strip: its name (a middle click closes it), its area's buttons, its close button. */
function TabItem({ tab, active }: { tab: Tab; active: boolean }) {
  const title = tabTitle(tab);
  return (
    <div class={"tab" + (active ? " active" : "")}>
      <button
        type="button"
        role="tab"
        id={"tab-" + tab.id}
        aria-selected={active ? "true" : "false"}
        aria-controls={"panel-" + tab.id}
        onClick={() => activate(tab.id)}
        onMouseDown={(e) => e.button === 1 && (e.preventDefault(), closeTab(tab.id))}
      >
        {title}
        {tab.running.value ? " …" : ""}
      </button>
      {tabButtons(tab).map((b) => (
        <button type="button" class="icon" key={b.id} aria-label={t(b.labelKey, { title })} title={t(b.labelKey, { title })} onClick={() => Promise.resolve().then(() => b.run(tab)).catch(reportError)}>
          {b.icon}
        </button>
      ))}
      <button type="button" class="icon close" aria-label={t("app.closeTab", { title })} onClick={() => closeTab(tab.id)}>
        ×
      </button>
    </div>
  );
}

// A button pressed in the strip takes the focus without scrolling the strip: scrolled, the
// release would land beside the button pressed and the click would choose nothing.
function focusWithoutScroll(e: MouseEvent) {
  const b = (e.target as HTMLElement).closest("button");
  if (e.button === 0 && b) {
    e.preventDefault();
    b.focus({ preventScroll: true });
  }
}

function TabStrip({ list, active }: { list: Tab[]; active: string | null }) {
  return (
    <div class="tabstrip" role="tablist" aria-label={t("app.tabs")} onMouseDown={focusWithoutScroll}>
      {list.map((tab) => (
        <TabItem tab={tab} active={tab.id === active} key={tab.id} />
      ))}
      <button type="button" class="icon add" aria-label={t("query.newQuery")} title={t("query.newQuery")} onClick={newQuery}>
        +
      </button>
      <button type="button" class="icon close-all" aria-label={t("app.closeAllTabs")} title={t("app.closeAllTabs")} onClick={() => void closeAllTabs().catch(reportError)}>
        ⨯
      </button>
    </div>
  );
}

/** Every tab keeps its panel drawn; only the active one is shown. */
function TabPanels({ list, active }: { list: Tab[]; active: string | null }) {
  return (
    <>
      {list.map((tab) => (
        <div role="tabpanel" id={"panel-" + tab.id} aria-labelledby={"tab-" + tab.id} class="tabpanel" hidden={tab.id !== active} key={tab.id}>
          <TabBody tab={tab} />
        </div>
      ))}
    </>
  );
}

function Work() {
  const list = tabs.value;
  const active = activeTabId.value;
  useActiveTabShown(active, list.length);
  if (list.length === 0) return <Welcome />;
  return (
    <>
      <TabStrip list={list} active={active} />
      <TabPanels list={list} active={active} />
    </>
  );
}

export function App() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || dialog.value) return;
      const target = e.target as HTMLElement;
      const typing = target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable);
      if (typing && !(e.ctrlKey || e.metaKey || e.altKey) && !e.key.startsWith("F")) return;
      const id = shortcutFor(e);
      // Editing keys stay with the focused control, which performs them itself.
      if (!id || EDITING_KEYS.has(id)) return;
      e.preventDefault();
      runShortcut(id);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  useEffect(() => {
    document.documentElement.dataset.theme = theme.value;
  }, [theme.value]);
  useEffect(() => {
    document.documentElement.dataset.scheme = colorScheme.value;
  }, [colorScheme.value]);
  useEffect(() => {
    document.documentElement.style.setProperty("--zoom", String(zoom.value));
  }, [zoom.value]);
  // The sidebar is widened by its edge (CSS resize); its width is kept with the layout.
  useEffect(() => {
    const el = document.querySelector<HTMLElement>(".sidebar");
    if (!el) return;
    if (sidebarWidth.value) el.style.width = sidebarWidth.value + "px";
    if (typeof ResizeObserver !== "function") return;
    // The first report is the width it was drawn with, not one the person chose.
    let drawn = true;
    const ro = new ResizeObserver(() => {
      if (drawn) return void (drawn = false);
      const w = Math.round(el.getBoundingClientRect().width);
      if (w > 0 && w !== sidebarWidth.value) sidebarWidth.value = w;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [sidebarVisible.value, ready.value]);

  if (!ready.value) return null;
  return (
    <div class={"app" + (sidebarVisible.value ? "" : " no-sidebar")}>
      {headless() && (
        <div aria-hidden={dialog.value ? "true" : undefined} inert={dialog.value ? true : undefined}>
          <MenuBar />
        </div>
      )}
      <div class="main" aria-hidden={dialog.value ? "true" : undefined} inert={dialog.value ? true : undefined}>
        <AreaBar />
        {sidebarVisible.value && <TreeScreen />}
        <main class="work" aria-label={t("app.work")}>
          <Work />
        </main>
      </div>
      {statusbarVisible.value && <StatusBar />}
      <DialogHost />
      <div class="notices" aria-live="polite">
        {notices.value.map((n) => (
          <div class={"notice " + n.kind} role={n.kind === "error" ? "alert" : "status"} key={n.id}>
            <pre>{coreText(n.text)}</pre>
            <button type="button" class="icon" aria-label={t("common.dismiss")} onClick={() => dismiss(n.id)}>
              ×
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}
