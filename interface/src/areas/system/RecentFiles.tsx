// Query files: opened into a query tab, and the files opened or written lately, newest first,
// to open again.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { errorMessage, reportError } from "../../stores/notices";
import { chooseOpenPath } from "../../stores/dialogs";
import { loadRecentFiles, noteRecentFile, recentFiles } from "../../stores/layout";
import { openQueryTab } from "../../stores/tabs";
import { systemApi } from "./api";

/** Opens a query file in a new query tab and notes it among the recent files. */
export async function openQueryFile(path: string): Promise<void> {
  const content = await systemApi.readFile(path);
  openQueryTab({ title: path.split("/").pop() || path, content });
  await noteRecentFile(path).catch(() => undefined);
}

export async function chooseQueryFile(): Promise<void> {
  const path = await chooseOpenPath({ title: t("system.openFile"), filters: [{ name: t("system.queryFiles"), extensions: ["sql", "influxql", "flux", "txt"] }] });
  if (path) await openQueryFile(path);
}

export function RecentFiles() {
  const [error, setError] = useState<string | null>(null);
  useEffect(() => void loadRecentFiles().catch(reportError), []);
  const open = (path: string) => {
    setError(null);
    openQueryFile(path).catch((e) => setError(errorMessage(e)));
  };
  const list = recentFiles.value;
  return (
    <div class="sys-screen">
      <section class="sys-section" aria-label={t("system.recent.title")}>
        <div class="row">
          <h2>{t("system.recent.title")}</h2>
          <button type="button" onClick={() => void chooseQueryFile().catch((e) => setError(errorMessage(e)))}>
            {t("system.openFile")}
          </button>
        </div>
        {error && (
          <pre class="error-text" role="alert">
            {error}
          </pre>
        )}
        {list.length === 0 ? (
          <p class="empty-state">{t("system.recent.none")}</p>
        ) : (
          <ul class="sys-recent" aria-label={t("system.recent.list")}>
            {list.map((path) => (
              <li key={path}>
                <span class="path" title={path}>
                  {path}
                </span>
                <button type="button" aria-label={t("system.recent.openNamed", { path })} onClick={() => open(path)}>
                  {t("system.recent.open")}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
