// Renaming an object or a folder: a move to the new name.
import { useState } from "preact/hooks";
import { t } from "../../../stores/i18n";
import { errorMessage } from "../../../stores/notices";
import { Dialog } from "../../../ui/Dialog";
import { TextField } from "../../../ui/Field";
import { s3 } from "../api";
import { baseName, nameProblem, parentPrefix, rebase, type Entry } from "../model";
import type { BrowserModel } from "../state";
import { keyLengthProblem, show, Problem, Footer } from "./common";

export function openRename(m: BrowserModel, entry: Entry): void {
  show((close) => <Rename m={m} entry={entry} close={close} />);
}

function Rename({ m, entry, close }: { m: BrowserModel; entry: Entry; close: () => void }) {
  const [name, setName] = useState(baseName(entry.key));
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  const go = async (e?: Event) => {
    e?.preventDefault();
    const bad = nameProblem(name);
    if (bad) return setProblem(t("storage.name." + bad));
    const parent = parentPrefix(entry.key);
    setBusy(true);
    setProblem(null);
    try {
      if (entry.kind === "file") {
        const to = parent + name;
        if (to === entry.key) return close();
        const long = keyLengthProblem([to]);
        if (long) return setProblem(long);
        // The store would replace an object of that name: refuse instead.
        const taken = await s3.metadata(id, bucket, to).then(() => true, () => false);
        if (taken) return setProblem(t("storage.nameTaken", { name }));
        await s3.move(id, bucket, entry.key, bucket, to);
      } else {
        const to = parent + name + "/";
        if (to === entry.key) return close();
        const there = await s3.list(id, bucket, to, null, 1);
        if (there.objects.length > 0 || there.commonPrefixes.length > 0) return setProblem(t("storage.nameTaken", { name }));
        const moves = (await s3.search(id, bucket, "", entry.key)).map((k) => ({ from: k.key, to: rebase(k.key, entry.key, to) }));
        const long = keyLengthProblem([to, ...moves.map((x) => x.to)]);
        if (long) return setProblem(long);
        for (const x of moves) await s3.move(id, bucket, x.from, bucket, x.to);
      }
      close();
      await m.load();
    } catch (err) {
      setProblem(errorMessage(err));
    } finally {
      setBusy(false);
    }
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
