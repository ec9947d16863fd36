// Settings and preferences: language, theme, editor, query limits, the statement controller,
// notifications and shortcuts, with export and import of the whole configuration.
import { useEffect, useState, type Dispatch, type StateUpdater } from "preact/hooks";
import { coreText } from "../../stores/coreText";
import type { AppSettings, KeyboardShortcut, UserPreferences } from "../../core/types";
import { has, language, normaliseLanguage, t, type Language } from "../../stores/i18n";
import { COLOR_SCHEMES, comboOf, defaultShortcuts, preferences, schema, settings, shortcutName, shortcuts } from "../../stores/settings";
import { useAction } from "../../stores/useAction";
import { CheckField, Fieldset, SelectField, TextField } from "../../ui/Field";
import { Confirm } from "../../ui/Confirm";
import { Dialog } from "../../ui/Dialog";
import { applyLanguage, applyScheme, applyTheme, assignKeys, exportTo, importFrom, num, pathToAsk, refreshedSections, resetAll, saveAll, withValue, type Transfer } from "./state";

// Without a desktop the core's file dialogs can only answer "cancel": the path is asked for here.

function PathDialog(p: { title: string; action: string; initial: string; onDone: (path: string) => Promise<void>; onClose: () => void }) {
  const [path, setPath] = useState(p.initial);
  const act = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!path.trim()) return act.setError(t("settings.pathNeeded"));
    await act.run(() => p.onDone(path.trim()), p.onClose);
  };
  return (
    <Dialog
      title={p.title}
      onClose={p.onClose}
      closeLabel={t("common.close")}
      footer={
        <>
          <button type="button" onClick={p.onClose}>{t("common.cancel")}</button>
          <button type="submit" form="settings-path-form" class="primary" disabled={act.busy}>{p.action}</button>
        </>
      }
    >
      <form id="settings-path-form" onSubmit={submit}>
        <TextField label={t("settings.path")} value={path} onInput={setPath} hint={t("settings.pathHint")} />
        {act.error && <pre class="error-text" role="alert">{act.error}</pre>}
      </form>
    </Dialog>
  );
}

type Edit<T> = (f: (d: T) => void) => void;

/** A state holding a copy of `initial` that `edit` changes on a copy of its own. */
function useEditable<T>(initial: T | null | undefined): [T | null, Edit<T>, Dispatch<StateUpdater<T | null>>] {
  const [value, setValue] = useState<T | null>(initial ? structuredClone(initial) : null);
  const edit: Edit<T> = (f) =>
    setValue((d) => {
      const n = structuredClone(d!);
      f(n);
      return n;
    });
  return [value, edit, setValue];
}

/**
 * Keeps in the form what changes beside it: the sections the core answers alone, read again (an
 * import or another window may have changed them), and the mode and the colour scheme, which
 * apply at once, also from the menu: the form shows them as they are, and a later Save does
 * not write an older choice back.
 */
function useLiveSections(setDraft: Dispatch<StateUpdater<AppSettings | null>>) {
  useEffect(() => {
    refreshedSections()
      .then((merge) => merge && setDraft((d) => merge(d)))
      .catch(() => undefined);
  }, []);
  const liveTheme = settings.value?.general.theme;
  const liveScheme = settings.value?.visualization.color_scheme;
  useEffect(() => {
    setDraft((d) =>
      d && liveTheme !== undefined && liveScheme !== undefined
        ? { ...d, general: { ...d.general, theme: liveTheme }, visualization: { ...d.visualization, color_scheme: liveScheme } }
        : d,
    );
  }, [liveTheme, liveScheme]);
}

const opts = (list: (string | number)[] | undefined, fallback: (string | number)[], label?: (v: string) => string) =>
  (list ?? fallback).map((v) => ({ value: String(v), label: label ? label(String(v)) : String(v) }));

// The native menu's schemes, with a stored one the page has no colours for kept as it is.
const schemeOptions = (current: string) =>
  [...COLOR_SCHEMES, ...(COLOR_SCHEMES.some((x) => x === current) ? [] : [current])].map((v) => ({ value: v, label: has("settings.scheme." + v) ? t("settings.scheme." + v) : v }));

export function SettingsScreen() {
  const [draft, up, setDraft] = useEditable<AppSettings>(settings.value);
  const [prefs, upPrefs, setPrefs] = useEditable<UserPreferences>(preferences.value);
  const [keys, setKeys] = useState<KeyboardShortcut[]>(() => structuredClone(shortcuts.value));
  // The outcome line: the last action's refusal, or what it did.
  const act = useAction();
  const [done, setDone] = useState<string | null>(null);
  const [confirmReset, setConfirmReset] = useState(false);
  const [asking, setAsking] = useState<{ kind: Transfer; initial: string } | null>(null);
  useLiveSections(setDraft);
  if (!draft || !prefs) return <p class="empty-state">{t("common.loading")}</p>;

  const tell = (work: () => Promise<string>) => {
    setDone(null);
    return act.run(work, setDone);
  };
  const imported = async (path?: string) => {
    const r = await importFrom(path);
    if (r.settings) setDraft(structuredClone(r.settings));
    if (r.prefs) setPrefs(structuredClone(r.prefs));
    return r.text;
  };
  const transfer = (kind: Transfer) => async () => {
    setDone(null);
    act.setError(null);
    const initial = await pathToAsk(kind);
    if (initial !== null) return setAsking({ kind, initial });
    await tell(() => (kind === "export" ? exportTo() : imported()));
  };
  const message = act.error !== null ? { ok: false, text: act.error } : done !== null ? { ok: true, text: done } : null;

  return (
    <div class="settings">
      <h1>{t("settings.title")}</h1>
      <div class="settings-grid">
        <ChoiceSections draft={draft} up={up} />
        <GuardSections draft={draft} up={up} prefs={prefs} upPrefs={upPrefs} />
        <ShortcutsSection keys={keys} setKeys={setKeys} onTaken={(text) => (setDone(null), act.setError(text))} />
        <Fieldset legend={t("settings.backup")}>
          <p class="hint">{t("settings.backupHint")}</p>
          <div class="row">
            <button type="button" onClick={transfer("export")}>{t("settings.export")}</button>
            <button type="button" onClick={transfer("import")}>{t("settings.import")}</button>
            <button type="button" class="danger" onClick={() => setConfirmReset(true)}>{t("settings.reset")}</button>
          </div>
        </Fieldset>
      </div>
      <div class="settings-foot">
        <div role="status" aria-live="polite" class="outcome">
          {message && <span class={message.ok ? "ok" : "bad"}>{coreText(message.text)}</span>}
        </div>
        <button type="button" class="primary" onClick={() => tell(() => saveAll(draft, prefs, keys))}>
          {t("common.save")}
        </button>
      </div>
      {asking && (
        <PathDialog
          title={asking.kind === "export" ? t("settings.export") : t("settings.import")}
          action={asking.kind === "export" ? t("settings.exportAction") : t("settings.importAction")}
          initial={asking.initial}
          onDone={(path) => (asking.kind === "export" ? exportTo(path) : imported(path)).then(setDone)}
          onClose={() => setAsking(null)}
        />
      )}
      {confirmReset && (
        <Confirm
          title={t("settings.reset")}
          message={t("settings.resetConfirm")}
          confirm={t("settings.reset")}
          cancel={t("common.cancel")}
          danger
          onConfirm={() => tell(async () => (setDraft(structuredClone(await resetAll())), t("settings.resetDone")))}
          onClose={() => setConfirmReset(false)}
        />
      )}
    </div>
  );
}

type Sections = { draft: AppSettings; up: Edit<AppSettings> };

/** General, editor, query and chart choices; the language, the mode and the scheme apply at once. */
function ChoiceSections({ draft, up }: Sections) {
  const sc = schema.value;
  const setLang = (v: string) => {
    const lang = normaliseLanguage(v) as Language;
    up((d) => (d.general.language = lang));
    void applyLanguage(lang);
  };
  const setTheme = (v: string) => {
    up((d) => (d.general.theme = v));
    void applyTheme(v);
  };
  const setScheme = (v: string) => {
    up((d) => (d.visualization.color_scheme = v));
    void applyScheme(v);
  };
  return (
    <>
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
    </>
  );
}

/** Security, monitoring, the statement controller and the notifications. */
function GuardSections({ draft, up, prefs, upPrefs }: Sections & { prefs: UserPreferences; upPrefs: Edit<UserPreferences> }) {
  const sc = schema.value;
  const c = draft.security.controller;
  return (
    <>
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
    </>
  );
}

/** The shortcuts: a key combination recorded for an action, each one on or off, the defaults back. */
function ShortcutsSection({ keys, setKeys, onTaken }: { keys: KeyboardShortcut[]; setKeys: (k: KeyboardShortcut[] | ((k: KeyboardShortcut[]) => KeyboardShortcut[])) => void; onTaken: (text: string) => void }) {
  const [recording, setRecording] = useState<string | null>(null);
  const record = (id: string, e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape") return setRecording(null);
    const combo = comboOf(e);
    if (combo.length === 0 || ["Ctrl", "Alt", "Shift"].includes(combo[combo.length - 1])) return;
    const r = assignKeys(keys, id, combo);
    if ("taken" in r) onTaken(r.taken);
    else setKeys(r.keys);
    setRecording(null);
  };
  return (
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
  );
}
