// Installed plugins: their permissions and hooks shown, switched on and off, installed from a
// description and uninstalled after a question.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import { dialog } from "../../stores/ui";
import { Confirm } from "../../ui/Confirm";
import { CheckField, TextField } from "../../ui/Field";
import { installPlugin, loadPlugins, togglePlugin, uninstallPlugin, type Plugin, type PluginPermission } from "./state";
import { emptyPlugin, PERMISSION_TYPES, pluginDraftFromJson, pluginFromDraft, type PluginDraft } from "./model";
import { ErrorText, FormDialog, Switch, TextArea, useListing, useSubmit } from "./shared";

function PluginDialog(p: { onClose: () => void; onDone: () => void }) {
  const [d, setD] = useState<PluginDraft>(emptyPlugin);
  const { error, setError, busy, submit } = useSubmit(() => pluginFromDraft(d), installPlugin, p);
  const up = (patch: Partial<PluginDraft>) => setD((x) => ({ ...x, ...patch }));
  const setPerm = (i: number, patch: Partial<PluginPermission>) => up({ permissions: d.permissions.map((x, j) => (j === i ? { ...x, ...patch } : x)) });
  const setHook = (i: number, patch: Partial<PluginDraft["hooks"][number]>) => up({ hooks: d.hooks.map((x, j) => (j === i ? { ...x, ...patch } : x)) });
  const readFile = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    if (!file) return;
    const read = pluginDraftFromJson(await file.text());
    if (!read.ok) return setError(t(read.key, read.params));
    setError(null);
    setD(read.value);
  };
  return (
    <FormDialog title={t("extensions.installPlugin")} formId="plugin-form" submit={t("extensions.install")} busy={busy} onSubmit={() => void submit()} onClose={p.onClose}>
      <div class="field">
        <label for="plugin-file">{t("extensions.pluginFile")}</label>
        <input id="plugin-file" type="file" accept=".json,application/json" onChange={(e) => void readFile(e.target as HTMLInputElement)} />
        <small class="hint">{t("extensions.pluginFileHint")}</small>
      </div>
      <div class="form-grid">
        <TextField label={t("extensions.name")} value={d.name} onInput={(v) => up({ name: v })} required />
        <TextField label={t("extensions.id")} value={d.id} onInput={(v) => up({ id: v })} />
        <TextField label={t("extensions.version")} value={d.version} onInput={(v) => up({ version: v })} />
        <TextField label={t("extensions.author")} value={d.author} onInput={(v) => up({ author: v })} />
      </div>
      <TextArea label={t("extensions.description")} value={d.description} onInput={(v) => up({ description: v })} rows={2} />
      <CheckField label={t("extensions.enableNow")} checked={d.enabled} onChange={(v) => up({ enabled: v })} />
      <fieldset class="group rows">
        <legend>{t("extensions.permissions")}</legend>
        {d.permissions.map((x, i) => (
          <div class="pair three" key={i}>
            <select aria-label={t("extensions.permissionType", { n: i + 1 })} value={x.permission_type} onChange={(e) => setPerm(i, { permission_type: (e.target as HTMLSelectElement).value })}>
              {PERMISSION_TYPES.map((k) => (
                <option value={k} key={k}>
                  {t("extensions.permission." + k)}
                </option>
              ))}
              {!(PERMISSION_TYPES as readonly string[]).includes(x.permission_type) && <option value={x.permission_type}>{x.permission_type}</option>}
            </select>
            <input aria-label={t("extensions.permissionScope", { n: i + 1 })} value={x.scope} onInput={(e) => setPerm(i, { scope: (e.target as HTMLInputElement).value })} />
            <input aria-label={t("extensions.permissionDescription", { n: i + 1 })} value={x.description} onInput={(e) => setPerm(i, { description: (e.target as HTMLInputElement).value })} />
            <button type="button" class="icon" aria-label={t("extensions.removeRow", { n: i + 1 })} onClick={() => up({ permissions: d.permissions.filter((_, j) => j !== i) })}>
              ×
            </button>
          </div>
        ))}
        <button type="button" onClick={() => up({ permissions: [...d.permissions, { permission_type: "network", scope: "", description: "" }] })}>
          {t("extensions.addPermission")}
        </button>
      </fieldset>
      <fieldset class="group rows">
        <legend>{t("extensions.hooks")}</legend>
        {d.hooks.map((x, i) => (
          <div class="pair three" key={i}>
            <input aria-label={t("extensions.hookEvent", { n: i + 1 })} value={x.event} onInput={(e) => setHook(i, { event: (e.target as HTMLInputElement).value })} />
            <input aria-label={t("extensions.hookHandler", { n: i + 1 })} value={x.handler} onInput={(e) => setHook(i, { handler: (e.target as HTMLInputElement).value })} />
            <input aria-label={t("extensions.hookPriority", { n: i + 1 })} inputMode="numeric" value={x.priority} onInput={(e) => setHook(i, { priority: (e.target as HTMLInputElement).value })} />
            <button type="button" class="icon" aria-label={t("extensions.removeRow", { n: i + 1 })} onClick={() => up({ hooks: d.hooks.filter((_, j) => j !== i) })}>
              ×
            </button>
          </div>
        ))}
        <button type="button" onClick={() => up({ hooks: [...d.hooks, { event: "", handler: "", priority: "0" }] })}>
          {t("extensions.addHook")}
        </button>
      </fieldset>
      <TextArea label={t("extensions.configJson")} value={d.config} onInput={(v) => up({ config: v })} rows={3} />
      <ErrorText text={error} />
    </FormDialog>
  );
}

/** One plugin: its switch, its permissions and hooks, and its uninstall. */
function PluginItem(p: { pl: Plugin; onToggle: (on: boolean) => void; onUninstall: () => void }) {
  const pl = p.pl;
  return (
    <li class="list-item">
      <div class="ext-head">
        <h3>{pl.name}</h3>
        <span class="meta">
          {pl.version}
          {pl.author ? " · " + pl.author : ""}
        </span>
        <span class="spacer" />
        <Switch name={pl.name} on={pl.enabled} onChange={p.onToggle} />
        <button type="button" class="danger" aria-label={t("extensions.uninstallOf", { name: pl.name })} onClick={p.onUninstall}>
          {t("extensions.uninstall")}
        </button>
      </div>
      {pl.description && <p class="desc">{pl.description}</p>}
      <table class="ext-table" aria-label={t("extensions.permissionsOf", { name: pl.name })}>
        <thead>
          <tr>
            <th>{t("extensions.permissionKind")}</th>
            <th>{t("extensions.scope")}</th>
            <th>{t("extensions.description")}</th>
          </tr>
        </thead>
        <tbody>
          {pl.permissions.length === 0 ? (
            <tr>
              <td colSpan={3} class="hint">
                {t("extensions.noPermissions")}
              </td>
            </tr>
          ) : (
            pl.permissions.map((x, i) => (
              <tr key={i}>
                <td>{(PERMISSION_TYPES as readonly string[]).includes(x.permission_type) ? t("extensions.permission." + x.permission_type) : x.permission_type}</td>
                <td>{x.scope}</td>
                <td>{x.description}</td>
              </tr>
            ))
          )}
        </tbody>
      </table>
      {pl.hooks.length > 0 && (
        <p class="meta">
          {t("extensions.hooks")}: {pl.hooks.map((h) => `${h.event} → ${h.handler} (${h.priority})`).join(", ")}
        </p>
      )}
    </li>
  );
}

export function PluginsSection() {
  const { list, error, setError, take } = useListing<Plugin>();
  const load = () => take(loadPlugins());
  useEffect(() => void load(), []);
  const act = (f: () => Promise<unknown>) => f().then(load, (e) => setError(errorMessage(e)));
  const install = () => (dialog.value = { kind: "custom", render: (close) => <PluginDialog onClose={close} onDone={() => void load()} /> });
  const uninstall = (pl: Plugin) =>
    (dialog.value = {
      kind: "custom",
      render: (close) => (
        <Confirm
          title={t("extensions.uninstallTitle")}
          message={t("extensions.uninstallConfirm", { name: pl.name, version: pl.version })}
          confirm={t("extensions.uninstall")}
          cancel={t("common.cancel")}
          danger
          onConfirm={() => void act(() => uninstallPlugin(pl.id))}
          onClose={close}
        />
      ),
    });
  return (
    <section class="ext-section" aria-label={t("extensions.plugins")}>
      <div class="ext-bar">
        <p class="hint">{t("extensions.pluginsHint")}</p>
        <span class="spacer" />
        <button type="button" class="primary" onClick={install}>
          {t("extensions.installPlugin")}
        </button>
      </div>
      <ErrorText text={error} />
      {list && list.length === 0 && <p class="empty-state">{t("extensions.noPlugins")}</p>}
      <ul class="list" aria-label={t("extensions.plugins")}>
        {list?.map((pl) => (
          <PluginItem key={pl.id} pl={pl} onToggle={(on) => void act(() => togglePlugin(pl.id, on))} onUninstall={() => uninstall(pl)} />
        ))}
      </ul>
    </section>
  );
}
