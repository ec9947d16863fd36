// Uploads: files or a whole folder chosen in the page (their bytes through the channel's object
// transfer, one file after another), or an absolute path the core reads itself.
import { useState } from "preact/hooks";
import { language, t } from "../../../stores/i18n";
import { Dialog } from "../../../ui/Dialog";
import { TextField } from "../../../ui/Field";
import { baseName, folderPrefix, formatSize, uploadKey } from "../model";
import { pathUploadJob, uploadJobs, type BrowserModel } from "../state";
import { TransferRun } from "../transfer";
import { keyLengthProblem, show, Problem, Progress, RunButtons } from "./common";

export function openUpload(m: BrowserModel): void {
  show((close) => <Upload m={m} close={close} />);
}

interface Chosen {
  file: File;
  key: string;
}

/** The pickers of files and of a whole folder. */
function Pickers(p: { onAdd: (files: FileList | null) => void }) {
  return (
    <div class="row">
      <label class="filepick">
        <span>{t("storage.chooseFiles")}</span>
        <input type="file" multiple aria-label={t("storage.files")} onChange={(e) => p.onAdd((e.target as HTMLInputElement).files)} />
      </label>
      <label class="filepick">
        <span>{t("storage.chooseFolder")}</span>
        <input
          type="file"
          multiple
          aria-label={t("storage.folder")}
          ref={(el) => void el?.setAttribute("webkitdirectory", "")}
          onChange={(e) => p.onAdd((e.target as HTMLInputElement).files)}
        />
      </label>
    </div>
  );
}

/** The files chosen so far, each with its key, its size and its removal. */
function ChosenList(p: { chosen: Chosen[]; onRemove: (c: Chosen) => void }) {
  const lang = language.value;
  return (
    <ul class="transfer-items" aria-label={t("storage.chosen")}>
      {p.chosen.map((c) => (
        <li key={c.key}>
          <span class="q">{c.key}</span> <span class="hint">{formatSize(c.file.size, lang)}</span>
          <button type="button" class="icon" aria-label={t("storage.removeChosen", { name: c.key })} onClick={() => p.onRemove(c)}>
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}

function Upload({ m, close }: { m: BrowserModel; close: () => void }) {
  const [chosen, setChosen] = useState<Chosen[]>([]);
  const [path, setPath] = useState("");
  const [run, setRun] = useState<TransferRun | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  const prefix = m.prefix.value;

  const add = (files: FileList | null) => {
    if (!files) return;
    const next = [...chosen];
    for (const f of Array.from(files)) {
      const key = uploadKey(prefix, f);
      if (!next.some((c) => c.key === key)) next.push({ file: f, key });
    }
    setChosen(next);
  };

  const start = () => {
    setProblem(null);
    const jobs = uploadJobs(id, bucket, chosen);
    const p = path.trim();
    if (p !== "") {
      if (!p.startsWith("/")) return setProblem(t("storage.absolutePath"));
      jobs.push(pathUploadJob(id, bucket, folderPrefix(prefix) + baseName(p), p));
    }
    if (jobs.length === 0) return setProblem(t("storage.nothingChosen"));
    // Said before anything is sent: the store would refuse the key after the bytes went.
    const long = keyLengthProblem(jobs.map((j) => j.label));
    if (long) return setProblem(long);
    const r = new TransferRun(jobs);
    setRun(r);
    void r.start().then(() => m.load());
  };

  return (
    <Dialog
      title={t("storage.uploadTitle", { path: bucket + "/" + prefix })}
      onClose={() => run?.state.value !== "running" && close()}
      closeLabel={t("common.close")}
      wide
      footer={<RunButtons run={run} close={close} start={start} startLabel={t("storage.startUpload")} />}
    >
      {!run ? (
        <>
          <Pickers onAdd={add} />
          {chosen.length > 0 && <ChosenList chosen={chosen} onRemove={(c) => setChosen(chosen.filter((x) => x !== c))} />}
          <TextField label={t("storage.localPath")} value={path} onInput={setPath} hint={t("storage.localPathHint")} />
          <p class="hint">{t("storage.replaceNote")}</p>
        </>
      ) : (
        <Progress run={run} />
      )}
      <Problem text={problem} />
    </Dialog>
  );
}
