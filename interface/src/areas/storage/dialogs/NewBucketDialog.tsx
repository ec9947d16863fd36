// A new bucket: its name checked before the core is asked.
import { useState } from "preact/hooks";
import { t } from "../../../stores/i18n";
import { notify } from "../../../stores/notices";
import { useAction } from "../../../stores/useAction";
import { refresh } from "../../../stores/tree";
import { Dialog } from "../../../ui/Dialog";
import { TextField } from "../../../ui/Field";
import { createBucket, type BrowserModel } from "../state";
import { show, Problem, Footer } from "./common";

export function openNewBucket(m: BrowserModel): void {
  show((close) => <NewBucket m={m} close={close} />);
}

function NewBucket({ m, close }: { m: BrowserModel; close: () => void }) {
  const [name, setName] = useState("");
  const [region, setRegion] = useState("");
  const { busy, error: problem, setError: setProblem, run } = useAction();
  const create = async (e?: Event) => {
    e?.preventDefault();
    if (name.trim() === "") return setProblem(t("storage.nameNeeded"));
    await run(async () => {
      await createBucket(m.connectionId.value!, name, region.trim() === "" ? null : region.trim());
      close();
      notify("info", t("storage.bucketCreated", { name }));
      void refresh(m.connectionId.value!).catch(() => undefined);
      await m.loadBuckets();
      await m.openBucket(name);
    });
  };
  return (
    <Dialog
      title={t("storage.newBucket")}
      onClose={close}
      closeLabel={t("common.close")}
      footer={
        <Footer close={close}>
          <button type="button" class="primary" disabled={busy} onClick={() => void create()}>
            {t("storage.create")}
          </button>
        </Footer>
      }
    >
      <form onSubmit={(e) => void create(e)}>
        <TextField label={t("storage.bucketName")} value={name} onInput={setName} required hint={t("storage.bucketNameHint")} />
        <TextField label={t("storage.region")} value={region} onInput={setRegion} placeholder="us-east-1" hint={t("storage.regionHint")} />
      </form>
      <Problem text={problem} />
    </Dialog>
  );
}
