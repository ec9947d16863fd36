// The dashboards the core holds: open, copy, delete, and make a new one.
import { useEffect } from "preact/hooks";
import { language, t } from "../../stores/i18n";
import { notify, reportError } from "../../stores/notices";
import { closeTab, openScreenTab, tabs } from "../../stores/tabs";
import { dialog } from "../../stores/ui";
import { Confirm } from "../../ui/Confirm";
import { DashboardDialog } from "./dialogs/DashboardDialogs";
import { dashboardList, duplicateDashboard, listError, loadDashboards, removeDashboard, type Dashboard } from "./state";

export function openDashboard(d: Pick<Dashboard, "id" | "name">): void {
  openScreenTab("dashboard", d.name, { id: d.id }, d.id);
}

export function newDashboard(): void {
  dialog.value = { kind: "custom", render: (close) => <DashboardDialog editing={null} onClose={close} /> };
}

function remove(d: Dashboard) {
  dialog.value = {
    kind: "custom",
    render: (close) => (
      <Confirm
        title={t("dashboards.deleteTitle")}
        message={t("dashboards.deleteConfirm", { name: d.name, n: d.widgets.length })}
        confirm={t("common.delete")}
        cancel={t("common.cancel")}
        danger
        onConfirm={async () => {
          try {
            await removeDashboard(d.id);
            const open = tabs.value.find((x) => x.id === "screen:dashboard:" + d.id);
            if (open) closeTab(open.id);
            await loadDashboards();
            notify("info", t("dashboards.deleted", { name: d.name }));
          } catch (e) {
            reportError(e);
          }
        }}
        onClose={close}
      />
    ),
  };
}

async function duplicate(d: Dashboard) {
  try {
    const name = t("dashboards.copyName", { name: d.name });
    const id = await duplicateDashboard(d.id, name);
    await loadDashboards();
    openDashboard({ id, name });
  } catch (e) {
    reportError(e);
  }
}

export function DashboardsScreen() {
  useEffect(() => void loadDashboards(), []);
  const list = dashboardList.value;
  return (
    <div class="dashboards">
      <div class="toolbar">
        <h1 class="dashboard-name">{t("dashboards.title")}</h1>
        <span class="spacer" />
        <button type="button" onClick={() => void loadDashboards()}>
          {t("dashboards.reload")}
        </button>
        <button type="button" class="primary" onClick={newDashboard}>
          {t("dashboards.newDashboard")}
        </button>
      </div>
      {listError.value && (
        <pre class="error-text" role="alert">
          {listError.value}
        </pre>
      )}
      {list.length === 0 ? (
        <p class="empty-state">{t("dashboards.none")}</p>
      ) : (
        <ul class="list dashboard-list" aria-label={t("dashboards.title")}>
          {list.map((d) => (
            <li class="list-item" key={d.id} aria-label={d.name}>
              <strong>{d.name}</strong>
              {d.description && <span class="desc">{d.description}</span>}
              <span class="meta">
                <span>{t("dashboards.widgetCount", { n: d.widgets.length })}</span>
                <span>{t("dashboards.updated", { at: new Date(d.updated_at).toLocaleString(language.value) })}</span>
              </span>
              <span class="actions">
                <button type="button" aria-label={t("dashboards.openNamed", { name: d.name })} onClick={() => openDashboard(d)}>
                  {t("common.open")}
                </button>
                <button type="button" aria-label={t("dashboards.duplicateNamed", { name: d.name })} onClick={() => void duplicate(d)}>
                  {t("dashboards.duplicate")}
                </button>
                <button type="button" class="danger" aria-label={t("dashboards.deleteNamed", { name: d.name })} onClick={() => remove(d)}>
                  {t("common.delete")}
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
