// Query files: opened into a query tab, and the files opened or written lately, newest first,
// to open again.
import { useEffect } from "preact/hooks";
import { t } from "../../stores/i18n";
import { reportError } from "../../stores/notices";
import { useAction } from "../../stores/useAction";
import { loadRecentFiles, recentFiles } from "../../stores/layout";
import { chooseQueryFile, openQueryFile } from "./state";

export function RecentFiles() {
  const act = useAction();
  const error = act.error;
  useEffect(() => void loadRecentFiles().catch(reportError), []);
  const open = (path: string) => void act.run(() => openQueryFile(path));
  const list = recentFiles.value;
  return (
    <div class="sys-screen">
      <section class="sys-section" aria-label={t("system.recent.title")}>
        <div class="row">
          <h2>{t("system.recent.title")}</h2>
          <button type="button" onClick={() => void act.run(chooseQueryFile)}>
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
