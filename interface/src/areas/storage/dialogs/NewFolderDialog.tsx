// A new folder: a key prefix under the folder shown.
import { useState } from "preact/hooks";
import { t } from "../../../stores/i18n";
import { useAction } from "../../../stores/useAction";
import { Dialog } from "../../../ui/Dialog";
import { TextField } from "../../../ui/Field";
import { nameProblem } from "../model";
import { createFolder, type BrowserModel } from "../state";
import { keyLengthProblem, show, Problem, Footer } from "./common";

export function openNewFolder(m: BrowserModel): void {
  show((close) => <NewFolder m={m} close={close} />);
}

function NewFolder({ m, close }: { m: BrowserModel; close: () => void }) {
  const [name, setName] = useState("");
  const { error: problem, setError: setProblem, run } = useAction();
  const create = async (e?: Event) => {
    e?.preventDefault();
    const bad = nameProblem(name);
    if (bad) return setProblem(t("storage.name." + bad));
    const key = m.prefix.value + name + "/";
    const long = keyLengthProblem([key]);
    if (long) return setProblem(long);
    await run(async () => {
      await createFolder(m.connectionId.value!, m.bucket.value!, key);
      close();
      await m.load();
    });
  };
  return (
    <Dialog
      title={t("storage.newFolder")}
      onClose={close}
      closeLabel={t("common.close")}
      footer={
        <Footer close={close}>
          <button type="button" class="primary" onClick={() => void create()}>
            {t("storage.create")}
          </button>
        </Footer>
      }
    >
      <form onSubmit={(e) => void create(e)}>
        <TextField label={t("storage.folderName")} value={name} onInput={setName} hint={t("storage.inFolder", { path: m.bucket.value + "/" + m.prefix.value })} />
      </form>
      <Problem text={problem} />
    </Dialog>
  );
}
