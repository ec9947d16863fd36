// The settings screen's actions: what Save, the choices that apply at once, the export and
// import of the configuration, the defaults and the shortcuts' keys do. The screen keeps the
// form being edited and dispatches here.
import type { AppSettings, KeyboardShortcut, UserPreferences } from "../../core/types";
import { t, type Language } from "../../stores/i18n";
import { errorMessage, notify } from "../../stores/notices";
import { changeColorScheme, changeLanguage, loadSettings, preferences, rebuildMenu, refreshSections, sameCombo, savePreferences, saveSettings, settings, shortcutName } from "../../stores/settings";
import { loadConnections } from "../../stores/connections";
import { settingsApi } from "./api";

export type Transfer = "export" | "import";

/** The choices, with the stored value among them when it is not one of them. */
export function withValue(list: number[] | undefined, value: number): number[] | undefined {
  if (!list || list.includes(value)) return list;
  return [...list, value].sort((a, b) => a - b);
}

/** A whole number of at least 0 from a field's text; `fallback` for anything else. */
export function num(v: string, fallback: number): number {
  const n = Number(v);
  return Number.isFinite(n) && n >= 0 ? Math.round(n) : fallback;
}

function stamp(): string {
  const d = new Date();
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

/**
 * The sections the core answers alone, read again (an import or another window may have
 * changed them), written into the form `d`; the form as it is when they cannot be read.
 */
export async function refreshedSections(): Promise<((d: AppSettings | null) => AppSettings | null) | null> {
  await refreshSections();
  const now = settings.value;
  if (!now) return null;
  return (d) => (d ? { ...d, query: structuredClone(now.query), monitoring: structuredClone(now.monitoring), security: { ...d.security, controller: structuredClone(now.security.controller) } } : d);
}

/** Saves the form: the settings, then the preferences with the shortcuts. Answers the outcome's text. */
export async function saveAll(draft: AppSettings, prefs: UserPreferences, keys: KeyboardShortcut[]): Promise<string> {
  await saveSettings(draft);
  await savePreferences({ ...prefs, shortcuts: keys });
  return t("settings.saved");
}

/** The language applies at once; a refusal is told as a notice. */
export async function applyLanguage(lang: Language): Promise<void> {
  try {
    await changeLanguage(lang);
  } catch (e) {
    notify("error", errorMessage(e));
  }
}

/** The mode applies (and is saved) at once; a refusal is told as a notice. */
export async function applyTheme(v: string): Promise<void> {
  try {
    if (settings.value) await saveSettings({ ...settings.value, general: { ...settings.value.general, theme: v } });
  } catch (e) {
    notify("error", errorMessage(e));
  }
}

/** Like the mode, a colour scheme applies at once, as Tools › Style Settings does. */
export async function applyScheme(v: string): Promise<void> {
  try {
    await changeColorScheme(v);
  } catch (e) {
    notify("error", errorMessage(e));
  }
}

/** Writes the configuration to `path` (the core asks where without one). Answers the outcome's text. */
export async function exportTo(path?: string): Promise<string> {
  const r = await settingsApi.exportSettings(path);
  return typeof r === "string" ? r : t("settings.exported");
}

/** Reads the configuration from `path` (the core asks where without one), then everything it holds. */
export async function importFrom(path?: string): Promise<{ text: string; settings: AppSettings | null; prefs: UserPreferences | null }> {
  const r = await settingsApi.importSettings(path);
  await loadSettings();
  await rebuildMenu();
  await loadConnections();
  return { text: typeof r === "string" ? r : t("settings.imported"), settings: settings.value ?? null, prefs: preferences.value ?? null };
}

/**
 * Where an export or import is asked for on a browser on the headless channel, whose core can
 * show no file dialog: null where the core asks itself, else the path the page's field starts from.
 */
export async function pathToAsk(kind: Transfer): Promise<string | null> {
  if (!settingsApi.headless()) return null;
  const dir = (await settingsApi.downloadsDir().catch(() => "")).replace(/\/$/, "");
  return kind === "export" ? (dir ? dir + "/" : "") + `quorvanta-config-${stamp()}.json` : dir ? dir + "/" : "";
}

/** Puts every setting back to its default. Answers the defaults. */
export async function resetAll(): Promise<AppSettings> {
  const d = await settingsApi.reset();
  settings.value = d;
  await rebuildMenu();
  return d;
}

/**
 * The shortcuts with `combo` given to the shortcut `id`; the refusal's text when another enabled
 * shortcut holds those keys (one key, one action: keys are refused, not shared).
 */
export function assignKeys(keys: KeyboardShortcut[], id: string, combo: string[]): { keys: KeyboardShortcut[] } | { taken: string } {
  const holder = keys.find((k) => k.id !== id && k.enabled && sameCombo(k.keys, combo));
  if (holder) return { taken: t("settings.keysTaken", { keys: combo.join("+"), name: shortcutName(holder) }) };
  return { keys: keys.map((k) => (k.id === id ? { ...k, keys: combo } : k)) };
}
