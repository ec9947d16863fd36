// The system area: information and About, the backend log, custom fonts, detached windows, and
// the page's own file and confirmation dialogs.
import { effect } from "@preact/signals";
import { t } from "../../stores/i18n";
import { theme } from "../../stores/settings";
import { openScreenTab, type Tab } from "../../stores/tabs";
import { registerActions, registerScreen, registerTabButton } from "../../stores/registry";
import { isDetachedPage } from "../../stores/detached";
import { installPageDialogs } from "./dialogs/prompts";
import { SystemTabs, type Section } from "./SystemTabs";
import { applyEditorFont } from "./fonts";
import { detachTab, inMainWindow, reattachTab, watchWindows } from "./windows";
import { chooseQueryFile, followTheme } from "./state";
import "./system.css";

const open = (section: Section) => openScreenTab("system", t("system.title"), { section });

registerScreen({ id: "system", titleKey: "system.title", icon: "⚙", bar: true, render: (tab: Tab) => <SystemTabs tab={tab} /> });

registerActions({
  about: () => void open("info"),
  console: () => void open("logs"),
  open_file: chooseQueryFile,
});

registerTabButton({
  id: "detach",
  labelKey: "system.windows.detach",
  icon: "↗",
  when: (tab) => tab.kind === "query" && inMainWindow() && !isDetachedPage(),
  run: detachTab,
});
registerTabButton({
  id: "reattach",
  labelKey: "system.windows.reattach",
  icon: "↙",
  when: (tab) => tab.kind === "query" && !inMainWindow(),
  run: reattachTab,
});

// The desktop window's own background follows the page's theme (no white flash when it resizes).
effect(() => followTheme(theme.value));

installPageDialogs();
applyEditorFont();
watchWindows();
