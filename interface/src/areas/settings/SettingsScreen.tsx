// Settings and preferences: language, theme, editor, query limits, the statement controller,
// notifications and shortcuts, with export and import of the whole configuration.
import { useEffect, useState } from "preact/hooks";
import { coreText } from "../../stores/coreText";
import type { AppSettings, KeyboardShortcut, UserPreferences } from "../../core/types";
import { has, language, normaliseLanguage, t, type Language } from "../../stores/i18n";
import { errorMessage, notify } from "../../stores/notices";
import { changeColorScheme, changeLanguage, COLOR_SCHEMES, comboOf, defaultShortcuts, loadSettings, preferences, rebuildMenu, refreshSections, sameCombo, savePreferences, saveSettings, schema, settings, shortcutName, shortcuts } from "../../stores/settings";
import { loadConnections } from "../../stores/connections";
import { CheckField, Fieldset, SelectField, TextField } from "../../ui/Field";
import { Confirm } from "../../ui/Confirm";
import { Dialog } from "../../ui/Dialog";
import { settingsApi } from "./api";

// Without a desktop the core's file dialogs can only answer "cancel": the path is asked for here.

function PathDialog(p: { title: string; action: string; initial: string; onDone: (path: string) => Promise<void>; onClose: () => void }) {
  const [path, setPath] = useState(p.initial);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!path.trim()) return setError(t("settings.pathNeeded"));
    setWorking(true);
    setError(null);
    try {
      await p.onDone(path.trim());
      p.onClose();
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setWorking(false);
    }
  };
  return (
    <Dialog
      title={p.title}
      onClose={p.onClose}
      closeLabel={t("common.close")}
      footer={
        <>
          <button type="button" onClick={p.onClose}>{t("common.cancel")}</button>
          <button type="submit" form="settings-path-form" class="primary" disabled={working}>{p.action}</button>
        </>
      }
    >
      <form id="settings-path-form" onSubmit={submit}>
        <TextField label={t("settings.path")} value={path} onInput={setPath} hint={t("settings.pathHint")} />
        {error && <pre class="error-text" role="alert">{error}</pre>}
      </form>
    </Dialog>
  );
}

function stamp(): string {
  const d = new Date();
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

/** The choices, with the stored value among them when it is not one of them. */
function withValue(list: number[] | undefined, value: number): number[] | undefined {
  if (!list || list.includes(value)) return list;
  return [...list, value].sort((a, b) => a - b);
}

function num(v: string, fallback: number): number {
  const n = Number(v);
  return Number.isFinite(n) && n >= 0 ? Math.round(n) : fallback;
}

export function SettingsScreen() {
  const s0 = settings.value;
  const p0 = preferences.value;
  const [draft, setDraft] = useState<AppSettings | null>(s0 ? structuredClone(s0) : null);
  const [prefs, setPrefs] = useState<UserPreferences | null>(p0 ? structuredClone(p0) : null);
  const [keys, setKeys] = useState<KeyboardShortcut[]>(() => structuredClone(shortcuts.value));
  const [recording, setRecording] = useState<string | null>(null);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [confirmReset, setConfirmReset] = useState(false);
  const [asking, setAsking] = useState<{ kind: "export" | "import"; initial: string } | null>(null);
  // The sections the core answers alone are read again: an import or another window may have changed them.
  useEffect(() => {
    refreshSections()
      .then(() => {
        const now = settings.value;
        if (!now) return;
        setDraft((d) => (d ? { ...d, query: structuredClone(now.query), monitoring: structuredClone(now.monitoring), security: { ...d.security, controller: structuredClone(now.security.controller) } } : d));
      })
      .catch(() => undefined);
  }, []);
  // The mode and the colour scheme apply at once, also from the menu: the form shows them as
  // they are, and a later Save does not write an older choice back.
  const liveTheme = settings.value?.general.theme;
  const liveScheme = settings.value?.visualization.color_scheme;
  useEffect(() => {
    setDraft((d) =>
      d && liveTheme !== undefined && liveScheme !== undefined
        ? { ...d, general: { ...d.general, theme: liveTheme }, visualization: { ...d.visualization, color_scheme: liveScheme } }
        : d,
    );
  }, [liveTheme, liveScheme]);
  if (!draft || !prefs) return <p class="empty-state">{t("common.loading")}</p>;

  const up = (f: (d: AppSettings) => void) =>
    setDraft((d) => {
      const n = structuredClone(d!);
      f(n);
      return n;
    });
  const upPrefs = (f: (d: UserPreferences) => void) =>
    setPrefs((d) => {
      const n = structuredClone(d!);
      f(n);
      return n;
    });
  const sc = schema.value;
  const c = draft.security.controller;

  const save = async () => {
    setMessage(null);
    try {
      await saveSettings(draft);
      await savePreferences({ ...prefs, shortcuts: keys });
      setMessage({ ok: true, text: t("settings.saved") });
    } catch (e) {
      setMessage({ ok: false, text: errorMessage(e) });
    }
  };

  const setLang = async (v: string) => {
    const lang = normaliseLanguage(v) as Language;
    up((d) => (d.general.language = lang));
    try {
      await changeLanguage(lang);
    } catch (e) {
      notify("error", errorMessage(e));
    }
  };

  const setTheme = async (v: string) => {
    up((d) => (d.general.theme = v));
    try {
      if (settings.value) await saveSettings({ ...settings.value, general: { ...settings.value.general, theme: v } });
    } catch (e) {
      notify("error", errorMessage(e));
    }
  };

  // Like the mode, a colour scheme applies at once, as Tools › Style Settings does.
  const setScheme = async (v: string) => {
    up((d) => (d.visualization.color_scheme = v));
    try {
      await changeColorScheme(v);
    } catch (e) {
      notify("error", errorMessage(e));
    }
  };
  // The native menu's schemes, with a stored one the page has no colours for kept as it is.
  const schemeOptions = (current: string) =>
    [...COLOR_SCHEMES, ...(COLOR_SCHEMES.some((x) => x === current) ? [] : [current])].map((v) => ({ value: v, label: has("settings.scheme." + v) ? t("settings.scheme." + v) : v }));

  const exported = async (path?: string) => {
    const r = await settingsApi.exportSettings(path);
    setMessage({ ok: true, text: typeof r === "string" ? r : t("settings.exported") });
  };
  const imported = async (path?: string) => {
    const r = await settingsApi.importSettings(path);
    await loadSettings();
    await rebuildMenu();
    await loadConnections();
    const s = settings.value;
    if (s) setDraft(structuredClone(s));
    if (preferences.value) setPrefs(structuredClone(preferences.value));
    setMessage({ ok: true, text: typeof r === "string" ? r : t("settings.imported") });
  };
  const ask = async (kind: "export" | "import") => {
    const dir = (await settingsApi.downloadsDir().catch(() => "")).replace(/\/$/, "");
    setAsking({ kind, initial: kind === "export" ? (dir ? dir + "/" : "") + `quorvanta-config-${stamp()}.json` : dir ? dir + "/" : "" });
  };
  const run = (kind: "export" | "import") => async () => {
    setMessage(null);
    if (settingsApi.headless()) return ask(kind);
    try {
      await (kind === "export" ? exported() : imported());
    } catch (e) {
      setMessage({ ok: false, text: errorMessage(e) });
    }
  };
  const reset = async () => {
    try {
      const d = await settingsApi.reset();
      settings.value = d;
      await rebuildMenu();
      setDraft(structuredClone(d));
      setMessage({ ok: true, text: t("settings.resetDone") });
    } catch (e) {
      setMessage({ ok: false, text: errorMessage(e) });
    }
  };

  const record = (id: string, e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape") return setRecording(null);
    const combo = comboOf(e);
    if (combo.length === 0 || ["Ctrl", "Alt", "Shift"].includes(combo[combo.length - 1])) return;
    // One key, one action: keys another enabled shortcut holds are refused, not shared.
    const holder = keys.find((k) => k.id !== id && k.enabled && sameCombo(k.keys, combo));
    if (holder) {
      setMessage({ ok: false, text: t("settings.keysTaken", { keys: combo.join("+"), name: shortcutName(holder) }) });
      return setRecording(null);
    }
    setKeys((list) => list.map((k) => (k.id === id ? { ...k, keys: combo } : k)));
    setRecording(null);
  };

  const opts = (list: (string | number)[] | undefined, fallback: (string | number)[], label?: (v: string) => string) =>
    (list ?? fallback).map((v) => ({ value: String(v), label: label ? label(String(v)) : String(v) }));

  return (
    <div class="settings">
      <h1>{t("settings.title")}</h1>
      <div class="settings-grid">
        <Fieldset legend={t("settings.general")}>
          <SelectField label={t("settings.language")} value={language.value} onChange={setLang} options={[{ value: "zh-CN", label: "中文" }, { value: "en-US", label: "English" }]} />
          <SelectField label={t("settings.theme")} value={draft.general.theme} onChange={setTheme} options={opts(sc?.themes, ["light", "dark", "system"], (v) => t("settings.themeName." + v))} />
        </Fieldset>
        <Fieldset legend={t("settings.editor")}>
          <SelectField label={t("settings.fontSize")} value={String(draft.editor.font_size)} onChange={(v) => up((d) => (d.editor.font_size = num(v, 14)))} options={opts(sc?.font_sizes as number[] | undefined, [12, 14, 16])} />
          <SelectField label={t("settings.tabSize")} value={String(draft.editor.tab_size)} onChange={(v) => up((d) => (d.editor.tab_size = num(v, 2)))} options={opts(sc?.tab_sizes as number[] | undefined, [2, 4, 8])} />
          <CheckField label={t("settings.wordWrap")} checked={draft.editor.word_wrap} onChange={(v) => up((d) => (d.editor.word_wrap = v))} />
          <CheckField label={t("settings.lineNumbers")} checked={draft.editor.line_numbers} onChange={(v) => up((d) => (d.editor.line_numbers = v))} />
        </Fieldset>
        <Fieldset legend={t("settings.query")}>
          <TextField label={t("settings.timeout")} type="number" value={String(draft.query.timeout)} onInput={(v) => up((d) => (d.query.timeout = num(v, d.query.timeout)))} />
          <TextField label={t("settings.maxResults")} type="number" value={String(draft.query.max_results)} onInput={(v) => up((d) => (d.query.max_results = num(v, d.query.max_results)))} />
          <CheckField label={t("settings.autoComplete")} checked={draft.query.auto_complete} onChange={(v) => up((d) => (d.query.auto_complete = v))} />
        </Fieldset>
        <Fieldset legend={t("settings.visualization")}>
          <SelectField label={t("settings.chartType")} value={draft.visualization.default_chart_type} onChange={(v) => up((d) => (d.visualization.default_chart_type = v))} options={opts(sc?.chart_types as string[] | undefined, ["line", "bar", "pie", "area", "scatter"], (v) => t("settings.chart." + v))} />
          <SelectField label={t("settings.refreshInterval")} value={String(draft.visualization.refresh_interval)} onChange={(v) => up((d) => (d.visualization.refresh_interval = num(v, 5000)))} options={opts(withValue(sc?.refresh_intervals as number[] | undefined, draft.visualization.refresh_interval), [1000, 2000, 5000, 10000, 30000, 60000])} />
          <TextField label={t("settings.maxDataPoints")} type="number" value={String(draft.visualization.max_data_points)} onInput={(v) => up((d) => (d.visualization.max_data_points = num(v, d.visualization.max_data_points)))} />
          <SelectField label={t("settings.colorScheme")} value={draft.visualization.color_scheme} onChange={setScheme} options={schemeOptions(draft.visualization.color_scheme)} />
        </Fieldset>
        <Fieldset legend={t("settings.security")}>
          <CheckField label={t("settings.encryptConnections")} checked={draft.security.encrypt_connections} onChange={(v) => up((d) => (d.security.encrypt_connections = v))} />
          <SelectField label={t("settings.sessionTimeout")} value={String(draft.security.session_timeout)} onChange={(v) => up((d) => (d.security.session_timeout = num(v, 3600)))} options={opts(withValue(sc?.session_timeouts as number[] | undefined, draft.security.session_timeout), [300, 600, 1800, 3600, 7200])} />
          <CheckField label={t("settings.requireConfirmation")} checked={draft.security.require_confirmation} onChange={(v) => up((d) => (d.security.require_confirmation = v))} />
        </Fieldset>
        <Fieldset legend={t("settings.monitoring")}>
          <SelectField label={t("settings.monitoringMode")} value={draft.monitoring.default_mode} onChange={(v) => up((d) => (d.monitoring.default_mode = v))} options={opts(["remote", "local"], [], (v) => t("settings.mode." + v))} />
          <CheckField label={t("settings.monitoringAutoRefresh")} checked={draft.monitoring.enable_auto_refresh} onChange={(v) => up((d) => (d.monitoring.enable_auto_refresh = v))} />
          <TextField label={t("settings.monitoringInterval")} type="number" value={String(draft.monitoring.auto_refresh_interval)} onInput={(v) => up((d) => (d.monitoring.auto_refresh_interval = num(v, d.monitoring.auto_refresh_interval)))} />
          <TextField label={t("settings.metricsTimeout")} type="number" value={String(draft.monitoring.remote_metrics_timeout)} onInput={(v) => up((d) => (d.monitoring.remote_metrics_timeout = num(v, d.monitoring.remote_metrics_timeout)))} />
          <CheckField label={t("settings.fallbackToLocal")} checked={draft.monitoring.fallback_to_local} onChange={(v) => up((d) => (d.monitoring.fallback_to_local = v))} />
        </Fieldset>
        <Fieldset legend={t("settings.controller")}>
          <p class="hint">{t("settings.controllerHint")}</p>
          <CheckField label={t("settings.allowDelete")} checked={c.allow_delete_statements} onChange={(v) => up((d) => (d.security.controller.allow_delete_statements = v))} />
          <CheckField label={t("settings.allowDrop")} checked={c.allow_drop_statements} onChange={(v) => up((d) => (d.security.controller.allow_drop_statements = v))} />
          <CheckField label={t("settings.allowDangerous")} checked={c.allow_dangerous_operations} onChange={(v) => up((d) => (d.security.controller.allow_dangerous_operations = v))} />
          <CheckField label={t("settings.confirmDelete")} checked={c.require_confirmation_for_delete} onChange={(v) => up((d) => (d.security.controller.require_confirmation_for_delete = v))} />
          <CheckField label={t("settings.confirmDrop")} checked={c.require_confirmation_for_drop} onChange={(v) => up((d) => (d.security.controller.require_confirmation_for_drop = v))} />
        </Fieldset>
        <Fieldset legend={t("settings.notifications")}>
          <CheckField label={t("settings.notifyEnabled")} checked={prefs.notifications.enabled} onChange={(v) => upPrefs((d) => (d.notifications.enabled = v))} />
          <CheckField label={t("settings.notifyQuery")} checked={prefs.notifications.query_completion} onChange={(v) => upPrefs((d) => (d.notifications.query_completion = v))} />
          <CheckField label={t("settings.notifyConnection")} checked={prefs.notifications.connection_status} onChange={(v) => upPrefs((d) => (d.notifications.connection_status = v))} />
          <CheckField label={t("settings.notifyExport")} checked={prefs.notifications.export_completion} onChange={(v) => upPrefs((d) => (d.notifications.export_completion = v))} />
          <CheckField label={t("settings.notifyDesktop")} checked={prefs.notifications.desktop} onChange={(v) => upPrefs((d) => (d.notifications.desktop = v))} />
          <CheckField label={t("settings.notifySound")} checked={prefs.notifications.sound} onChange={(v) => upPrefs((d) => (d.notifications.sound = v))} />
        </Fieldset>
        <Fieldset legend={t("settings.shortcuts")}>
          <table class="shortcuts">
            <thead>
              <tr>
                <th scope="col">{t("settings.action")}</th>
                <th scope="col">{t("settings.keys")}</th>
                <th scope="col">{t("settings.enabled")}</th>
              </tr>
            </thead>
            <tbody>
              {keys.map((k) => {
                const name = shortcutName(k);
                return (
                  <tr>
                    <td>{name}</td>
                    <td>
                      <button
                        type="button"
                        class={recording === k.id ? "recording" : ""}
                        aria-label={t("settings.changeKeys", { name, keys: k.keys.join("+") })}
                        onClick={() => setRecording(k.id)}
                        onKeyDown={(e) => recording === k.id && record(k.id, e)}
                        onBlur={() => recording === k.id && setRecording(null)}
                      >
                        {recording === k.id ? t("settings.pressKeys") : k.keys.join("+")}
                      </button>
                    </td>
                    <td>
                      <input type="checkbox" aria-label={t("settings.enableShortcut", { name })} checked={k.enabled} onChange={(e) => setKeys((l) => l.map((x) => (x.id === k.id ? { ...x, enabled: (e.target as HTMLInputElement).checked } : x)))} />
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <button type="button" onClick={() => setKeys(structuredClone(defaultShortcuts.value))}>
            {t("settings.defaultKeys")}
          </button>
        </Fieldset>
        <Fieldset legend={t("settings.backup")}>
          <p class="hint">{t("settings.backupHint")}</p>
          <div class="row">
            <button type="button" onClick={run("export")}>{t("settings.export")}</button>
            <button type="button" onClick={run("import")}>{t("settings.import")}</button>
            <button type="button" class="danger" onClick={() => setConfirmReset(true)}>{t("settings.reset")}</button>
          </div>
        </Fieldset>
      </div>
      <div class="settings-foot">
        <div role="status" aria-live="polite" class="outcome">
          {message && <span class={message.ok ? "ok" : "bad"}>{coreText(message.text)}</span>}
        </div>
        <button type="button" class="primary" onClick={save}>
          {t("common.save")}
        </button>
      </div>
      {asking && (
        <PathDialog
          title={asking.kind === "export" ? t("settings.export") : t("settings.import")}
          action={asking.kind === "export" ? t("settings.exportAction") : t("settings.importAction")}
          initial={asking.initial}
          onDone={asking.kind === "export" ? exported : imported}
          onClose={() => setAsking(null)}
        />
      )}
      {confirmReset && (
        <Confirm title={t("settings.reset")} message={t("settings.resetConfirm")} confirm={t("settings.reset")} cancel={t("common.cancel")} danger onConfirm={reset} onClose={() => setConfirmReset(false)} />
      )}
    </div>
  );
}
