// Copy and move, key by key (a folder with everything under it).
import { useState } from "preact/hooks";
import { t } from "../../../stores/i18n";
import { errorMessage } from "../../../stores/notices";
import { Dialog } from "../../../ui/Dialog";
import { SelectField, TextField } from "../../../ui/Field";
import { folderPrefix, rebase, type Entry } from "../model";
import { copyObject, moveObject, type BrowserModel } from "../state";
import { TransferRun, type Job } from "../transfer";
import { keyLengthProblem, show, Problem, namesOf, Progress, RunButtons } from "./common";

export function openCopyMove(m: BrowserModel, entries: Entry[], mode: "copy" | "move"): void {
  show((close) => <CopyMove m={m} entries={entries} mode={mode} close={close} />);
}

function CopyMove({ m, entries, mode, close }: { m: BrowserModel; entries: Entry[]; mode: "copy" | "move"; close: () => void }) {
  const bucket = m.bucket.value!;
  const id = m.connectionId.value!;
  const [dest, setDest] = useState(bucket);
  const [prefix, setPrefix] = useState(m.prefix.value);
  const [run, setRun] = useState<TransferRun | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const buckets = m.buckets.value ?? [];
  const names = entries.map((e) => (e.kind === "folder" ? e.name + "/" : e.name));

  const start = async () => {
    setProblem(null);
    const to = folderPrefix(prefix.trim().replace(/^\/+/, ""));
    let keys;
    try {
      keys = await m.expand(entries);
    } catch (e) {
      return setProblem(errorMessage(e));
    }
    const pairs = keys.map((k) => ({ from: k.key, to: rebase(k.key, k.base, to), size: k.size }));
    if (dest === bucket && pairs.every((p) => p.from === p.to)) return setProblem(t("storage.samePlace"));
    const long = keyLengthProblem(pairs.map((p) => p.to));
    if (long) return setProblem(long);
    const jobs: Job[] = pairs
      .filter((p) => !(dest === bucket && p.from === p.to))
      .map((p) => ({
        label: p.from + " → " + dest + "/" + p.to,
        bytes: p.size,
        run: () => (mode === "copy" ? copyObject(id, bucket, p.from, dest, p.to) : moveObject(id, bucket, p.from, dest, p.to)).then(() => undefined),
      }));
    const r = new TransferRun(jobs);
    setRun(r);
    await r.start();
    await m.load();
  };

  return (
    <Dialog
      title={t(mode === "copy" ? "storage.copyTitle" : "storage.moveTitle", { n: entries.length })}
      onClose={() => run?.state.value !== "running" && close()}
      closeLabel={t("common.close")}
      wide
      footer={<RunButtons run={run} close={close} start={() => void start()} startLabel={t(mode === "copy" ? "storage.copy" : "storage.move")} />}
    >
      {!run ? (
        <>
          <p class="message">{t(mode === "copy" ? "storage.copyText" : "storage.moveText", { names: namesOf(names) })}</p>
          <SelectField label={t("storage.destBucket")} value={dest} onChange={setDest} options={buckets.map((b) => ({ value: b.name, label: b.name }))} />
          <TextField label={t("storage.destFolder")} value={prefix} onInput={setPrefix} hint={t("storage.destFolderHint")} />
          <p class="hint">{t("storage.replaceNote")}</p>
        </>
      ) : (
        <Progress run={run} />
      )}
      <Problem text={problem} />
    </Dialog>
  );
}
