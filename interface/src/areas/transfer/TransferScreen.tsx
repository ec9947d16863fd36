// The transfer tab: a connection and database chosen once, and from there writing data,
// importing a file and exporting a table.
import { useEffect, useState } from "preact/hooks";
import type { Tab } from "../../stores/tabs";
import { t } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import { dialog } from "../../stores/ui";
import { structureChanged } from "../../stores/tree";
import { SelectField } from "../../ui/Field";
import { ExportDialog } from "../query/dialogs/QueryDialogs";
import { dataWritten, measurementsOf } from "./state";
import { ImportDialog } from "./dialogs/ImportDialog";
import { TargetFields, initialTarget, type TargetValue } from "./Target";
import { WriteDialog } from "./dialogs/WriteDialog";

export function openWrite(connectionId?: string | null, database?: string | null, measurement?: string | null): void {
  dialog.value = { kind: "custom", render: (close) => <WriteDialog onClose={close} connectionId={connectionId} database={database} measurement={measurement} /> };
}

export function openImport(connectionId?: string | null, database?: string | null, measurement?: string | null): void {
  dialog.value = { kind: "custom", render: (close) => <ImportDialog onClose={close} connectionId={connectionId} database={database} measurement={measurement} /> };
}

export function openTableExport(connectionId: string, database: string, table: string): void {
  dialog.value = { kind: "custom", render: (close) => <ExportDialog onClose={close} table={{ connectionId, database, table }} /> };
}

export function TransferScreen({ tab }: { tab: Tab }) {
  const params = tab.params.value as { connectionId?: string; database?: string };
  const [target, setTarget] = useState<TargetValue>(() => initialTarget(params.connectionId, params.database));
  const [tables, setTables] = useState<string[]>([]);
  const [table, setTable] = useState("");
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (params.connectionId) setTarget(initialTarget(params.connectionId, params.database));
  }, [params.connectionId, params.database]);

  // Read again after every write or import of this page (an import may add a measurement) and
  // after the connection's structure changed elsewhere (a measurement dropped).
  const written = dataWritten.value;
  const changed = target.connectionId ? (structureChanged.value[target.connectionId] ?? 0) : 0;
  useEffect(() => {
    setError(null);
    if (!target.connectionId || !target.database) return setTables([]);
    let live = true;
    measurementsOf(target.connectionId, target.database)
      .then((list) => {
        if (!live) return;
        setTables(list);
        setTable((x) => (list.includes(x) ? x : (list[0] ?? "")));
      })
      .catch((e) => live && setError(errorMessage(e)));
    return () => void (live = false);
  }, [target.connectionId, target.database, written, changed]);

  const ready = !!target.connectionId && !!target.database;
  return (
    <section class="transfer-screen" aria-label={t("transfer.title")}>
      <h2>{t("transfer.title")}</h2>
      <p class="hint">{t("transfer.intro")}</p>
      <TargetFields value={target} onChange={setTarget} />
      <div class="transfer-cards">
        <article class="transfer-card" aria-label={t("transfer.writeTitle")}>
          <h3>{t("transfer.writeTitle")}</h3>
          <p class="hint">{t("transfer.writeIntro")}</p>
          <button type="button" class="primary" disabled={!ready} onClick={() => openWrite(target.connectionId, target.database)}>
            {t("transfer.writeData")}
          </button>
        </article>
        <article class="transfer-card" aria-label={t("transfer.importTitle")}>
          <h3>{t("transfer.importTitle")}</h3>
          <p class="hint">{t("transfer.importIntro")}</p>
          <button type="button" class="primary" disabled={!ready} onClick={() => openImport(target.connectionId, target.database)}>
            {t("transfer.import")}
          </button>
        </article>
        <article class="transfer-card" aria-label={t("transfer.exportTitle")}>
          <h3>{t("transfer.exportTitle")}</h3>
          <p class="hint">{t("transfer.exportIntro")}</p>
          <SelectField label={t("transfer.table")} value={table} options={tables.map((x) => ({ value: x, label: x }))} onChange={setTable} />
          {error && <pre class="error-text small">{error}</pre>}
          <button type="button" class="primary" disabled={!ready || !table} onClick={() => openTableExport(target.connectionId, target.database, table)}>
            {t("transfer.exportTable")}
          </button>
        </article>
      </div>
    </section>
  );
}
