// Renaming an object or a folder: a move to the new name.
import { useState } from "preact/hooks";
import { t } from "../../../stores/i18n";
import { useAction } from "../../../stores/useAction";
import { Dialog } from "../../../ui/Dialog";
import { TextField } from "../../../ui/Field";
import { baseName, nameProblem, parentPrefix, rebase, type Entry } from "../model";
import { keyTaken, moveObject, objectsUnder, type BrowserModel } from "../state";
import { keyLengthProblem, show, Problem, Footer } from "./common";

export function openRename(m: BrowserModel, entry: Entry): void {
  show((close) => <Rename m={m} entry={entry} close={close} />);
}

function Rename({ m, entry, close }: { m: BrowserModel; entry: Entry; close: () => void }) {
  const [name, setName] = useState(baseName(entry.key));
  const { busy, error: problem, setError: setProblem, run } = useAction();
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  const go = async (e?: Event) => {
    e?.preventDefault();
    const bad = nameProblem(name);
    if (bad) return setProblem(t("storage.name." + bad));
    const parent = parentPrefix(entry.key);
    await run(async () => {
      if (entry.kind === "file") {
        const to = parent + name;
        if (to === entry.key) return close();
        const long = keyLengthProblem([to]);
        if (long) return setProblem(long);
        // The store would replace an object of that name: refuse instead.
        if (await keyTaken(id, bucket, to)) return setProblem(t("storage.nameTaken", { name }));
        await moveObject(id, bucket, entry.key, bucket, to);
      } else {
        const to = parent + name + "/";
        if (to === entry.key) return close();
        if (await keyTaken(id, bucket, to)) return setProblem(t("storage.nameTaken", { name }));
        const moves = (await objectsUnder(id, bucket, entry.key)).map((k) => ({ from: k.key, to: rebase(k.key, entry.key, to) }));
        const long = keyLengthProblem([to, ...moves.map((x) => x.to)]);
        if (long) return setProblem(long);
        for (const x of moves) await moveObject(id, bucket, x.from, bucket, x.to);
      }
      close();
      await m.load();
    });
  };
  return (
    <Dialog
      title={t("storage.renameTitle", { name: entry.name })}
      onClose={close}
      closeLabel={t("common.close")}
      footer={
        <Footer close={close}>
          <button type="button" class="primary" disabled={busy} onClick={() => void go()}>
            {t("storage.rename")}
          </button>
        </Footer>
      }
    >
      <form onSubmit={(e) => void go(e)}>
        <TextField label={t("storage.newName")} value={name} onInput={setName} />
      </form>
      {entry.kind === "folder" && <p class="hint">{t("storage.renameFolderHint")}</p>}
      <Problem text={problem} />
    </Dialog>
  );
}
