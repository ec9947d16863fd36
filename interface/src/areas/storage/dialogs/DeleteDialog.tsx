// Deleting objects and folders: names what goes before it goes.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../../stores/i18n";
import { errorMessage, notify } from "../../../stores/notices";
import { useAction } from "../../../stores/useAction";
import { Dialog } from "../../../ui/Dialog";
import type { Entry } from "../model";
import { deleteKeys, type BrowserModel } from "../state";
import { show, Problem, Footer, namesOf } from "./common";

export function openDelete(m: BrowserModel, entries: Entry[]): void {
  show((close) => <Delete m={m} entries={entries} close={close} />);
}

function Delete({ m, entries, close }: { m: BrowserModel; entries: Entry[]; close: () => void }) {
  const [keys, setKeys] = useState<string[] | null>(null);
  const { busy, error: problem, setError: setProblem, run } = useAction();
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  useEffect(() => {
    m.expand(entries).then((k) => setKeys(k.map((x) => x.key)), (e) => setProblem(errorMessage(e)));
  }, []);
  const names = entries.map((e) => (e.kind === "folder" ? e.name + "/" : e.name));
  const folders = entries.filter((e) => e.kind === "folder").length;
  const go = async () => {
    if (!keys) return;
    await run(
      () => deleteKeys(id, bucket, keys),
      (deleted) => {
        close();
        notify("info", t("storage.deleted", { n: deleted }));
      },
    );
    await m.load();
  };
  return (
    <Dialog
      title={t("storage.deleteTitle", { n: entries.length })}
      onClose={close}
      closeLabel={t("common.close")}
      footer={
        <Footer close={close}>
          <button type="button" class="danger" disabled={busy || !keys || keys.length === 0} onClick={() => void go()}>
            {keys ? t("storage.deleteN", { n: keys.length }) : t("storage.delete")}
          </button>
        </Footer>
      }
    >
      <p class="message">
        {t("storage.deleteText", { bucket, names: namesOf(names) })}
        {keys && folders > 0 ? " " + t("storage.deleteFolders", { n: keys.length }) : ""}
      </p>
      {!keys && !problem && <p class="hint">{t("storage.listing")}</p>}
      <Problem text={problem} />
    </Dialog>
  );
}
