// A database's structure as the core describes it (measurements, keys, retention policies), as
// JSON text to read or copy.
import type { ConnectionConfig } from "../../../core/types";
import { t } from "../../../stores/i18n";
import { chooseSavePath } from "../../../stores/dialogs";
import { noteCopy, notify, reportError } from "../../../stores/notices";
import { copyText } from "../../../ui/clipboard";
import { Dialog } from "../../../ui/Dialog";
import { loadDatabaseMetadata, writeFile } from "../state";
import { Failure, useLoad } from "../common";

/** Writes the structure to a file of the person's choice: the file Import Database Structure reads. */
async function saveStructure(database: string, text: string): Promise<void> {
  const name = database.replace(/[^\w.-]+/g, "_") + "-structure.json";
  const path = await chooseSavePath({ title: t("app.structure.save"), defaultPath: name, filters: [{ name: t("app.structure.files"), extensions: ["json"] }] });
  if (!path) return;
  await writeFile(path, text);
  notify("info", t("app.structure.saved", { path }));
}

export function MetadataDialog(p: { conn: ConnectionConfig; database: string; onClose: () => void }) {
  const meta = useLoad(() => loadDatabaseMetadata(p.conn.id, p.database), [p.conn.id, p.database]);
  const text = meta.data === null ? "" : JSON.stringify(meta.data, null, 2);
  return (
    <Dialog
      title={t("admin.structureOf", { name: p.database })}
      onClose={p.onClose}
      wide
      closeLabel={t("common.close")}
      footer={
        <>
          <button type="button" onClick={p.onClose}>{t("common.close")}</button>
          <button type="button" disabled={!text} onClick={() => void noteCopy(copyText(text))}>
            {t("admin.copyStructure")}
          </button>
          <button type="button" class="primary" disabled={!text} onClick={() => void saveStructure(p.database, text).catch(reportError)}>
            {t("app.structure.save")}
          </button>
        </>
      }
    >
      {meta.loading && <p class="hint">{t("admin.working")}</p>}
      <Failure text={meta.error} />
      {text && (
        <pre class="q preview admin-json" aria-label={t("admin.structureOf", { name: p.database })}>
          {text}
        </pre>
      )}
    </Dialog>
  );
}
