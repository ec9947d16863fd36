// Downloads into a folder the person names, asking before replacing files; a single object
// also through the browser's own download.
import { useEffect, useState } from "preact/hooks";
import { language, t } from "../../../stores/i18n";
import { errorMessage } from "../../../stores/notices";
import { Dialog } from "../../../ui/Dialog";
import { TextField } from "../../../ui/Field";
import { baseName, formatSize, localPath, MAX_IN_MEMORY, type Entry } from "../model";
import { downloadJobs, downloadsDir, existingFiles, headless, objectBytes, objectUrl, type BrowserModel } from "../state";
import { TransferRun } from "../transfer";
import { show, Problem, namesOf, Progress, RunButtons } from "./common";

export function openDownload(m: BrowserModel, entries: Entry[]): void {
  show((close) => <Download m={m} entries={entries} close={close} />);
}

/**
 * An object into the browser's own downloads: in a browser of the headless channel the browser
 * fetches it from the channel's object transfer itself (streamed to its disk, of any size);
 * elsewhere the bytes come through the command and are handed over at once.
 */
export function saveObjectInBrowser(id: string, bucket: string, key: string, type: string | null): Promise<void> {
  if (headless()) {
    const a = document.createElement("a");
    a.href = objectUrl(id, bucket, key);
    a.download = baseName(key);
    document.body.appendChild(a);
    a.click();
    a.remove();
    return Promise.resolve();
  }
  return objectBytes(id, bucket, key).then((b) => saveInBrowser(baseName(key), b, type));
}

/** Saves bytes through the browser's own download. */
function saveInBrowser(name: string, bytes: Uint8Array, type: string | null) {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: type ?? "application/octet-stream" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30000);
}

type Listed = { key: string; size: number; base: string };

/** The folder the files go to, what goes, the keys that cannot and the files that would be replaced. */
function DownloadChoice(p: { folder: string; onFolder: (v: string) => void; keys: Listed[] | null; unsafe: Listed[]; existing: string[] | null }) {
  const { keys, unsafe, existing } = p;
  const lang = language.value;
  return (
    <>
      <TextField label={t("storage.saveFolder")} value={p.folder} onInput={p.onFolder} hint={t("storage.saveFolderHint")} />
      {keys === null ? (
        <p class="hint">{t("storage.listing")}</p>
      ) : (
        <p class="message">
          {t("storage.downloadText", { n: keys.length, size: formatSize(keys.reduce((a, k) => a + k.size, 0), lang), names: namesOf(keys.map((k) => k.key)) })}
        </p>
      )}
      {unsafe.length > 0 && (
        <p class="error-text" role="alert">
          {t("storage.unsafeKeys", { n: unsafe.length, names: namesOf(unsafe.map((k) => k.key)) })}
        </p>
      )}
      {existing && (
        <p class="message" role="alert">
          {t("storage.replaceText", { n: existing.length, names: namesOf(existing) })}
        </p>
      )}
    </>
  );
}

/** Asks before replacing files; otherwise the browser's own download of a single object and the run's buttons. */
function DownloadFooter(p: { replacing: boolean; onKeep: () => void; onReplace: () => void; onSingle: (() => void) | null; run: TransferRun | null; close: () => void; onStart: () => void; empty: boolean }) {
  if (p.replacing)
    return (
      <>
        <button type="button" onClick={p.onKeep}>
          {t("common.cancel")}
        </button>
        <button type="button" class="danger" onClick={p.onReplace}>
          {t("storage.replaceAndDownload")}
        </button>
      </>
    );
  return (
    <>
      {p.onSingle && !p.run && (
        <button type="button" onClick={p.onSingle}>
          {t("storage.saveInBrowser")}
        </button>
      )}
      <RunButtons run={p.run} close={p.close} start={p.onStart} startLabel={t("storage.startDownload")} disabled={p.empty} />
    </>
  );
}

function Download({ m, entries, close }: { m: BrowserModel; entries: Entry[]; close: () => void }) {
  const [folder, setFolder] = useState("");
  const [keys, setKeys] = useState<Listed[] | null>(null);
  const [existing, setExisting] = useState<string[] | null>(null);
  const [run, setRun] = useState<TransferRun | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  useEffect(() => {
    downloadsDir().then((d) => setFolder((f) => f || d), () => undefined);
    m.expand(entries).then((k) => setKeys(k.filter((x) => !x.key.endsWith("/"))), (e) => setProblem(errorMessage(e)));
  }, []);
  const dir = folder.trim().replace(/\/+$/, "");
  const target = (k: { key: string; base: string }) => localPath(dir, k.key.slice(k.base.length));
  // Keys whose path would leave the chosen folder are not written anywhere.
  const unsafe = (keys ?? []).filter((k) => localPath("/", k.key.slice(k.base.length)) === null);
  const placed = (keys ?? []).filter((k) => !unsafe.includes(k));

  const check = async () => {
    setProblem(null);
    if (!dir.startsWith("/")) return setProblem(t("storage.absolutePath"));
    let found: string[];
    try {
      found = await existingFiles(placed.map((k) => target(k)!));
    } catch (e) {
      // Without knowing what is there, nothing is replaced.
      return setProblem(errorMessage(e));
    }
    if (found.length > 0) setExisting(found);
    else start();
  };
  const start = () => {
    setExisting(null);
    const r = new TransferRun(downloadJobs(id, bucket, placed.map((k) => ({ key: k.key, size: k.size, path: target(k)! }))));
    setRun(r);
    void r.start();
  };
  const single = keys && keys.length === 1 && (headless() || keys[0].size <= MAX_IN_MEMORY) ? keys[0] : null;

  return (
    <Dialog
      title={t("storage.downloadTitle")}
      onClose={() => run?.state.value !== "running" && close()}
      closeLabel={t("common.close")}
      wide
      footer={
        <DownloadFooter
          replacing={!!existing}
          onKeep={() => setExisting(null)}
          onReplace={start}
          onSingle={single ? () => void saveObjectInBrowser(id, bucket, single.key, null).catch((e) => setProblem(errorMessage(e))) : null}
          run={run}
          close={close}
          onStart={() => void check()}
          empty={placed.length === 0}
        />
      }
    >
      {!run ? <DownloadChoice folder={folder} onFolder={setFolder} keys={keys} unsafe={unsafe} existing={existing} /> : <Progress run={run} />}
      <Problem text={problem} />
    </Dialog>
  );
}
