// Application settings and user preferences, as the core keeps them.
import { signal, computed } from "@preact/signals";
import { api } from "../core/api";
import type { AppSettings, KeyboardShortcut, SettingsSchema, UserPreferences } from "../core/types";
import { has, language, normaliseLanguage, t, useLanguage, type Language } from "./i18n";
import { menuVersion } from "./ui";

export const settings = signal<AppSettings | null>(null);
export const preferences = signal<UserPreferences | null>(null);
export const defaultShortcuts = signal<KeyboardShortcut[]>([]);
export const schema = signal<SettingsSchema | null>(null);
const systemDark = signal(false);

/** The shortcuts in force: the person's own list, else the core's defaults. */
export const shortcuts = computed<KeyboardShortcut[]>(() => {
  const own = preferences.value?.shortcuts ?? [];
  if (own.length === 0) return defaultShortcuts.value;
  const byId = new Map(defaultShortcuts.value.map((s) => [s.id, s]));
  for (const s of own) byId.set(s.id, s);
  return [...byId.values()];
});

/** A shortcut's name in the page's language; one the catalogue does not know by the core's name. */
export function shortcutName(k: KeyboardShortcut): string {
  return has("settings.shortcut." + k.id) ? t("settings.shortcut." + k.id) : k.name;
}

export const theme = computed<"light" | "dark">(() => {
  const t = settings.value?.general.theme ?? "system";
  if (t === "dark" || t === "light") return t;
  return systemDark.value ? "dark" : "light";
});

/**
 * The colour schemes, in the order of the native menu's style items (`theme_<scheme>`); the
 * page's colours for each are in app.css (`data-scheme`).
 */
export const COLOR_SCHEMES = ["default", "shadcn", "slate", "indigo", "emerald", "blue", "green", "red", "orange", "purple", "rose", "yellow", "violet"] as const;

/** The stored colour scheme; one the page has no colours for is drawn in the default ones. */
export const colorScheme = computed<string>(() => settings.value?.visualization.color_scheme ?? "default");

export function watchSystemTheme(): void {
  if (typeof matchMedia !== "function") return;
  const mq = matchMedia("(prefers-color-scheme: dark)");
  systemDark.value = mq.matches;
  mq.addEventListener?.("change", (e) => (systemDark.value = e.matches));
}

export async function loadSettings(): Promise<void> {
  const a = api();
  const [s, p, d] = await Promise.all([a.getSettings(), a.getPreferences(), a.defaultShortcuts().catch(() => [])]);
  settings.value = s;
  preferences.value = p;
  defaultShortcuts.value = d;
  a.getSchema().then((x) => (schema.value = x)).catch(() => undefined);
}

/** Language of the settings (Chinese unless the settings say English). */
export function settingsLanguage(): Language {
  return normaliseLanguage(settings.value?.general.language);
}

/** Switches the interface language, stores it and rebuilds the native menu. */
export async function changeLanguage(lang: Language): Promise<void> {
  const a = api();
  try {
    // The menu first, so that page and menu show the new language together.
    await a.saveLanguage(lang);
    if (settings.value) settings.value = { ...settings.value, general: { ...settings.value.general, language: lang } };
    await a.updateMenuLanguage(lang);
  } finally {
    await useLanguage(lang);
  }
}

export type SettingsSection = "general" | "editor" | "query" | "visualization" | "security" | "controller" | "monitoring";

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * The sections of `next` that differ from `prev`, each saved alone so that a section changed
 * elsewhere meanwhile is not written back: the controller alone when nothing else of the
 * security section changed.
 */
export function changedSections(prev: AppSettings | null, next: AppSettings): SettingsSection[] {
  if (!prev) return ["general", "editor", "query", "visualization", "security", "monitoring"];
  const out: SettingsSection[] = [];
  for (const k of ["general", "editor", "query", "visualization"] as const) if (!same(prev[k], next[k])) out.push(k);
  const { controller: pc, ...ps } = prev.security;
  const { controller: nc, ...ns } = next.security;
  if (!same(ps, ns)) out.push("security");
  else if (!same(pc, nc)) out.push("controller");
  if (!same(prev.monitoring, next.monitoring)) out.push("monitoring");
  return out;
}

function saveSection(section: SettingsSection, next: AppSettings): Promise<null> {
  const a = api();
  switch (section) {
    case "general":
      return a.updateGeneral(next.general);
    case "editor":
      return a.updateEditor(next.editor);
    case "query":
      return a.updateQuery(next.query);
    case "visualization":
      return a.updateVisualization(next.visualization);
    case "security":
      return a.updateSecurity(next.security);
    case "controller":
      return a.updateController(next.security.controller);
    case "monitoring":
      return a.updateMonitoring(next.monitoring);
  }
}

/** Reads again the sections the core answers alone (the query, the controller, monitoring). */
export async function refreshSections(): Promise<void> {
  const a = api();
  const [query, controller, monitoring] = await Promise.all([a.getQuerySettings(), a.getController(), a.getMonitoring()]);
  const s = settings.value;
  if (!s) return;
  settings.value = { ...s, query, monitoring, security: { ...s.security, controller } };
}

/** Saves the sections that changed, one command each; a refused one stops the rest. */
export async function saveSettings(next: AppSettings): Promise<void> {
  const before = settings.value;
  for (const section of changedSections(settings.value, next)) {
    await saveSection(section, next);
    const s = settings.value;
    if (!s) continue;
    settings.value =
      section === "controller" ? { ...s, security: { ...s.security, controller: next.security.controller } } : { ...s, [section]: next[section] };
  }
  settings.value = next;
  const lang = normaliseLanguage(next.general.language);
  if (lang !== language.value) {
    try {
      await api().updateMenuLanguage(lang);
    } finally {
      await useLanguage(lang);
    }
  } else if (menuChecksDiffer(before, next)) await rebuildMenu();
}

/** Whether the native menu's check marks (style, mode, language) read otherwise for `next`. */
function menuChecksDiffer(prev: AppSettings | null, next: AppSettings): boolean {
  return (
    !prev ||
    prev.general.theme !== next.general.theme ||
    prev.general.language !== next.general.language ||
    prev.visualization.color_scheme !== next.visualization.color_scheme
  );
}

/**
 * The native menu built again, its check marks from the stored settings (the core builds them
 * only when asked), and the page's menu bar told to read it. A menu that cannot be rebuilt
 * leaves the settings saved.
 */
export async function rebuildMenu(): Promise<void> {
  await api()
    .rebuildMenu()
    .catch(() => undefined);
  menuVersion.value++;
}

export async function changeTheme(themeName: string): Promise<void> {
  if (!settings.value) return;
  await saveSettings({ ...settings.value, general: { ...settings.value.general, theme: themeName } });
}

export async function changeColorScheme(scheme: string): Promise<void> {
  if (!settings.value) return;
  await saveSettings({ ...settings.value, visualization: { ...settings.value.visualization, color_scheme: scheme } });
}

/**
 * Saves the preferences. The workspace part (layout, recent files) changes by its own commands
 * while a form is open, so the core's current one goes back with them, never the form's copy.
 */
export async function savePreferences(next: UserPreferences): Promise<void> {
  const workspace = await api().getLayout();
  const merged: UserPreferences = { ...next, workspace: { ...workspace } };
  await api().updatePreferences(merged);
  preferences.value = merged;
}

/** "Ctrl+Enter" style text of a key event, in the names the shortcut settings use. */
export function comboOf(e: { ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean; key: string }): string[] {
  const keys: string[] = [];
  if (e.ctrlKey || e.metaKey) keys.push("Ctrl");
  if (e.altKey) keys.push("Alt");
  if (e.shiftKey) keys.push("Shift");
  let k = e.key;
  if (k === " ") k = "Space";
  if (k.length === 1) k = k.toUpperCase();
  if (!["Control", "Meta", "Alt", "Shift"].includes(k)) keys.push(k);
  return keys;
}

export function sameCombo(a: string[], b: string[]): boolean {
  const norm = (x: string[]) => x.map((k) => (k === "Cmd" || k === "Meta" ? "Ctrl" : k.length === 1 ? k.toUpperCase() : k)).sort().join("+");
  return norm(a) === norm(b);
}

/** The id of the enabled shortcut that a key event makes, if any. */
export function shortcutFor(e: { ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean; key: string }): string | null {
  const combo = comboOf(e);
  for (const s of shortcuts.value) if (s.enabled && sameCombo(s.keys, combo)) return s.id;
  return null;
}
