// The object browser's dialogs: buckets, uploads and downloads with their progress, copy, move,
// rename, delete, links, object details and bucket settings. Every removal asks first and names
// what it removes.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { has, language, t } from "../../stores/i18n";
import { errorMessage, notify } from "../../stores/notices";
import { refresh } from "../../stores/tree";
import { dialog } from "../../stores/ui";
import { copyText } from "../../ui/clipboard";
import { Dialog } from "../../ui/Dialog";
import { SelectField, TextField } from "../../ui/Field";
import { s3, type BucketStats } from "./api";
import {
  baseName,
  checkPolicy,
  folderPrefix,
  formatSize,
  LEVELS,
  lifetimeSeconds,
  localPath,
  MAX_IN_MEMORY,
  MAX_LINK_SECONDS,
  nameProblem,
  parentPrefix,
  policyDocument,
  rebase,
  tagProblem,
  uploadKey,
  type Entry,
  type Level,
} from "./logic";
import type { BrowserModel } from "./model";
import { TransferRun, type Job } from "./transfer";

/** A counted text: the key's "One" form for a count of one, where the catalogue has one. */
const tn = (key: string, n: number, params: Record<string, string | number> = {}) =>
  t(n === 1 && has(key + "One") ? key + "One" : key, { n, ...params });

const show = (render: (close: () => void) => ComponentChildren) => (dialog.value = { kind: "custom", render });

function Problem({ text }: { text: string | null }) {
  return text ? (
    <p class="error-text" role="alert">
      {text}
    </p>
  ) : null;
}

function Footer(p: { close: () => void; children?: ComponentChildren; closeKey?: string }) {
  return (
    <>
      <button type="button" onClick={p.close}>
        {t(p.closeKey ?? "common.cancel")}
      </button>
      {p.children}
    </>
  );
}

/** A few names of a list, and how many more there are. */
function namesOf(keys: string[], max = 8): string {
  const shown = keys.slice(0, max).join(", ");
  return keys.length > max ? t("storage.andMore", { names: shown, n: keys.length - max }) : shown;
}

// ---- progress of a run -----------------------------------------------------------------------

function Progress({ run }: { run: TransferRun }) {
  const p = run.progress();
  const total = run.totalBytes;
  const lang = language.value;
  const pct = total > 0 ? Math.round((p.bytes / total) * 100) : p.total > 0 ? Math.round((p.files / p.total) * 100) : 0;
  const items = run.items.value;
  return (
    <div class="transfer">
      <progress aria-label={t("storage.progress")} max={100} value={pct} />
      <p role="status" class="hint">
        {t("storage.progressText", { files: p.files, total: p.total, bytes: formatSize(p.bytes, lang), size: formatSize(total, lang) })}
        {p.failed > 0 ? " · " + t("storage.failedCount", { n: p.failed }) : ""}
        {run.state.value === "cancelled" ? " · " + t("storage.cancelled") : run.state.value === "done" ? " · " + t("storage.finished") : ""}
      </p>
      <ul class="transfer-items" aria-label={t("storage.files")}>
        {items.map((it, i) => (
          <li key={i} class={"st-" + it.state}>
            <span class="state">{t("storage.state." + it.state)}</span> <span class="q">{it.label}</span>{" "}
            <span class="hint">{it.state === "running" && it.sent !== undefined ? t("storage.sentOf", { sent: formatSize(it.sent, lang), size: formatSize(it.bytes, lang) }) : formatSize(it.bytes, lang)}</span>
            {it.error && <span class="error-text small"> {it.error}</span>}
          </li>
        ))}
      </ul>
    </div>
  );
}

function RunButtons(p: { run: TransferRun | null; close: () => void; start: () => void; startLabel: string; disabled?: boolean }) {
  const state = p.run?.state.value ?? "idle";
  return (
    <>
      {state === "running" ? (
        <button type="button" onClick={() => p.run!.cancel()} title={t("storage.cancelHint")}>
          {t("storage.cancel")}
        </button>
      ) : (
        <button type="button" onClick={p.close}>
          {t(state === "idle" ? "common.cancel" : "common.close")}
        </button>
      )}
      {state === "idle" && (
        <button type="button" class="primary" disabled={p.disabled} onClick={p.start}>
          {p.startLabel}
        </button>
      )}
    </>
  );
}

// ---- buckets ---------------------------------------------------------------------------------

export function openNewBucket(m: BrowserModel): void {
  show((close) => <NewBucket m={m} close={close} />);
}

function NewBucket({ m, close }: { m: BrowserModel; close: () => void }) {
  const [name, setName] = useState("");
  const [region, setRegion] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const create = async (e?: Event) => {
    e?.preventDefault();
    if (name.trim() === "") return setProblem(t("storage.nameNeeded"));
    setBusy(true);
    try {
      await s3.createBucket(m.connectionId.value!, name, region.trim() === "" ? null : region.trim());
      close();
      notify("info", t("storage.bucketCreated", { name }));
      void refresh(m.connectionId.value!).catch(() => undefined);
      await m.loadBuckets();
      await m.openBucket(name);
    } catch (err) {
      setProblem(errorMessage(err));
    } finally {
      setBusy(false);
    }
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

export function openDeleteBucket(m: BrowserModel): void {
  const bucket = m.bucket.value;
  if (bucket) show((close) => <DeleteBucket m={m} bucket={bucket} close={close} />);
}

function DeleteBucket({ m, bucket, close }: { m: BrowserModel; bucket: string; close: () => void }) {
  const [stats, setStats] = useState<BucketStats | null>(null);
  const [typed, setTyped] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    s3.stats(m.connectionId.value!, bucket).then(setStats, (e) => setProblem(errorMessage(e)));
  }, []);
  const go = async () => {
    setBusy(true);
    try {
      await s3.deleteBucket(m.connectionId.value!, bucket);
      close();
      notify("info", t("storage.bucketDeleted", { name: bucket }));
      m.bucket.value = null;
      void refresh(m.connectionId.value!).catch(() => undefined);
      await m.loadBuckets();
    } catch (e) {
      setProblem(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t("storage.deleteBucketTitle", { name: bucket })}
      onClose={close}
      closeLabel={t("common.close")}
      footer={
        <Footer close={close}>
          <button type="button" class="danger" disabled={busy || typed !== bucket} onClick={() => void go()}>
            {t("storage.deleteBucket")}
          </button>
        </Footer>
      }
    >
      <p class="message">
        {stats
          ? t("storage.deleteBucketText", { name: bucket, n: stats.total_count, size: formatSize(stats.total_size, language.value) })
          : t("storage.deleteBucketTextPlain", { name: bucket })}
      </p>
      <TextField label={t("storage.typeName", { name: bucket })} value={typed} onInput={setTyped} />
      <Problem text={problem} />
    </Dialog>
  );
}

// ---- folders ---------------------------------------------------------------------------------

export function openNewFolder(m: BrowserModel): void {
  show((close) => <NewFolder m={m} close={close} />);
}

function NewFolder({ m, close }: { m: BrowserModel; close: () => void }) {
  const [name, setName] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const create = async (e?: Event) => {
    e?.preventDefault();
    const bad = nameProblem(name);
    if (bad) return setProblem(t("storage.name." + bad));
    try {
      await s3.createFolder(m.connectionId.value!, m.bucket.value!, m.prefix.value + name + "/");
      close();
      await m.load();
    } catch (err) {
      setProblem(errorMessage(err));
    }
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

// ---- upload ----------------------------------------------------------------------------------

export function openUpload(m: BrowserModel): void {
  show((close) => <Upload m={m} close={close} />);
}

interface Chosen {
  file: File;
  key: string;
}

function Upload({ m, close }: { m: BrowserModel; close: () => void }) {
  const [chosen, setChosen] = useState<Chosen[]>([]);
  const [path, setPath] = useState("");
  const [run, setRun] = useState<TransferRun | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  const prefix = m.prefix.value;
  const lang = language.value;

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
    // The bytes go as they are, read by the browser as they are sent.
    const jobs: Job[] = chosen.map((c) => ({
      label: c.key,
      bytes: c.file.size,
      run: async ({ progress, signal }) => {
        await s3.uploadStream(id, bucket, c.key, c.file, c.file.type || null, { onProgress: progress, signal });
      },
    }));
    const p = path.trim();
    if (p !== "") {
      if (!p.startsWith("/")) return setProblem(t("storage.absolutePath"));
      const key = folderPrefix(prefix) + baseName(p);
      jobs.push({ label: key, bytes: 0, run: () => s3.uploadFile(id, bucket, key, p).then(() => undefined) });
    }
    if (jobs.length === 0) return setProblem(t("storage.nothingChosen"));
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
          <div class="row">
            <label class="filepick">
              <span>{t("storage.chooseFiles")}</span>
              <input type="file" multiple aria-label={t("storage.files")} onChange={(e) => add((e.target as HTMLInputElement).files)} />
            </label>
            <label class="filepick">
              <span>{t("storage.chooseFolder")}</span>
              <input
                type="file"
                multiple
                aria-label={t("storage.folder")}
                ref={(el) => void el?.setAttribute("webkitdirectory", "")}
                onChange={(e) => add((e.target as HTMLInputElement).files)}
              />
            </label>
          </div>
          {chosen.length > 0 && (
            <ul class="transfer-items" aria-label={t("storage.chosen")}>
              {chosen.map((c) => (
                <li key={c.key}>
                  <span class="q">{c.key}</span> <span class="hint">{formatSize(c.file.size, lang)}</span>
                  <button type="button" class="icon" aria-label={t("storage.removeChosen", { name: c.key })} onClick={() => setChosen(chosen.filter((x) => x !== c))}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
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

// ---- download --------------------------------------------------------------------------------

export function openDownload(m: BrowserModel, entries: Entry[]): void {
  show((close) => <Download m={m} entries={entries} close={close} />);
}

/**
 * An object into the browser's own downloads: in a browser of the headless channel the browser
 * fetches it from the channel's object transfer itself (streamed to its disk, of any size);
 * elsewhere the bytes come through the command and are handed over at once.
 */
function saveObjectInBrowser(id: string, bucket: string, key: string, type: string | null): Promise<void> {
  if (s3.headless()) {
    const a = document.createElement("a");
    a.href = s3.downloadUrl(id, bucket, key);
    a.download = baseName(key);
    document.body.appendChild(a);
    a.click();
    a.remove();
    return Promise.resolve();
  }
  return s3.download(id, bucket, key).then((b) => saveInBrowser(baseName(key), b, type));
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

function Download({ m, entries, close }: { m: BrowserModel; entries: Entry[]; close: () => void }) {
  const [folder, setFolder] = useState("");
  const [keys, setKeys] = useState<{ key: string; size: number; base: string }[] | null>(null);
  const [existing, setExisting] = useState<string[] | null>(null);
  const [run, setRun] = useState<TransferRun | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  const lang = language.value;
  useEffect(() => {
    s3.downloadsDir().then((d) => setFolder((f) => f || d), () => undefined);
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
    const found: string[] = [];
    try {
      for (const k of placed) if (await s3.fileExists(target(k)!)) found.push(target(k)!);
    } catch (e) {
      // Without knowing what is there, nothing is replaced.
      return setProblem(errorMessage(e));
    }
    if (found.length > 0) setExisting(found);
    else start();
  };
  const start = () => {
    setExisting(null);
    const made = new Set<string>();
    const jobs: Job[] = placed.map((k) => ({
      label: k.key,
      bytes: k.size,
      run: async () => {
        const path = target(k)!;
        const parent = path.slice(0, path.lastIndexOf("/"));
        if (!made.has(parent)) {
          await s3.createDir(parent);
          made.add(parent);
        }
        await s3.downloadFile(id, bucket, k.key, path);
      },
    }));
    const r = new TransferRun(jobs);
    setRun(r);
    void r.start();
  };
  const single = keys && keys.length === 1 && (s3.headless() || keys[0].size <= MAX_IN_MEMORY) ? keys[0] : null;

  return (
    <Dialog
      title={t("storage.downloadTitle")}
      onClose={() => run?.state.value !== "running" && close()}
      closeLabel={t("common.close")}
      wide
      footer={
        existing ? (
          <>
            <button type="button" onClick={() => setExisting(null)}>
              {t("common.cancel")}
            </button>
            <button type="button" class="danger" onClick={start}>
              {t("storage.replaceAndDownload")}
            </button>
          </>
        ) : (
          <>
            {single && !run && (
              <button
                type="button"
                onClick={() => saveObjectInBrowser(id, bucket, single.key, null).catch((e) => setProblem(errorMessage(e)))}
              >
                {t("storage.saveInBrowser")}
              </button>
            )}
            <RunButtons run={run} close={close} start={() => void check()} startLabel={t("storage.startDownload")} disabled={placed.length === 0} />
          </>
        )
      }
    >
      {!run ? (
        <>
          <TextField label={t("storage.saveFolder")} value={folder} onInput={setFolder} hint={t("storage.saveFolderHint")} />
          {keys === null ? (
            <p class="hint">{t("storage.listing")}</p>
          ) : (
            <p class="message">
              {tn("storage.downloadText", keys.length, { size: formatSize(keys.reduce((a, k) => a + k.size, 0), lang), names: namesOf(keys.map((k) => k.key)) })}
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
      ) : (
        <Progress run={run} />
      )}
      <Problem text={problem} />
    </Dialog>
  );
}

// ---- copy, move, rename ----------------------------------------------------------------------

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
    const jobs: Job[] = pairs
      .filter((p) => !(dest === bucket && p.from === p.to))
      .map((p) => ({
        label: p.from + " → " + dest + "/" + p.to,
        bytes: p.size,
        run: () => (mode === "copy" ? s3.copy(id, bucket, p.from, dest, p.to) : s3.move(id, bucket, p.from, dest, p.to)).then(() => undefined),
      }));
    const r = new TransferRun(jobs);
    setRun(r);
    await r.start();
    await m.load();
  };

  return (
    <Dialog
      title={tn(mode === "copy" ? "storage.copyTitle" : "storage.moveTitle", entries.length)}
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
        // The store would replace an object of that name: refuse instead.
        const taken = await s3.metadata(id, bucket, to).then(() => true, () => false);
        if (taken) return setProblem(t("storage.nameTaken", { name }));
        await s3.move(id, bucket, entry.key, bucket, to);
      } else {
        const to = parent + name + "/";
        if (to === entry.key) return close();
        const there = await s3.list(id, bucket, to, null, 1);
        if (there.objects.length > 0 || there.commonPrefixes.length > 0) return setProblem(t("storage.nameTaken", { name }));
        for (const k of await s3.search(id, bucket, "", entry.key)) await s3.move(id, bucket, k.key, bucket, rebase(k.key, entry.key, to));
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

// ---- delete ----------------------------------------------------------------------------------

export function openDelete(m: BrowserModel, entries: Entry[]): void {
  show((close) => <Delete m={m} entries={entries} close={close} />);
}

function Delete({ m, entries, close }: { m: BrowserModel; entries: Entry[]; close: () => void }) {
  const [keys, setKeys] = useState<string[] | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  useEffect(() => {
    m.expand(entries).then((k) => setKeys(k.map((x) => x.key)), (e) => setProblem(errorMessage(e)));
  }, []);
  const names = entries.map((e) => (e.kind === "folder" ? e.name + "/" : e.name));
  const folders = entries.filter((e) => e.kind === "folder").length;
  const go = async () => {
    if (!keys) return;
    setBusy(true);
    let deleted = 0;
    try {
      if (keys.length === 1) {
        await s3.deleteObject(id, bucket, keys[0]);
        deleted = 1;
      }
      // The store takes at most 1,000 keys in one request.
      else for (let i = 0; i < keys.length; i += 1000) deleted += (await s3.deleteObjects(id, bucket, keys.slice(i, i + 1000))).length;
      close();
      notify("info", tn("storage.deleted", deleted));
    } catch (e) {
      setProblem(errorMessage(e));
    } finally {
      setBusy(false);
      await m.load();
    }
  };
  return (
    <Dialog
      title={tn("storage.deleteTitle", entries.length)}
      onClose={close}
      closeLabel={t("common.close")}
      footer={
        <Footer close={close}>
          <button type="button" class="danger" disabled={busy || !keys || keys.length === 0} onClick={() => void go()}>
            {keys ? tn("storage.deleteN", keys.length) : t("storage.delete")}
          </button>
        </Footer>
      }
    >
      <p class="message">
        {t("storage.deleteText", { bucket, names: namesOf(names) })}
        {keys && folders > 0 ? " " + tn("storage.deleteFolders", keys.length) : ""}
      </p>
      {!keys && !problem && <p class="hint">{t("storage.listing")}</p>}
      <Problem text={problem} />
    </Dialog>
  );
}

// ---- links -----------------------------------------------------------------------------------

export function openLink(m: BrowserModel, key: string): void {
  show((close) => <Link m={m} objectKey={key} close={close} />);
}

function Link({ m, objectKey, close }: { m: BrowserModel; objectKey: string; close: () => void }) {
  const [op, setOp] = useState<"get" | "put">("get");
  const [count, setCount] = useState("1");
  const [unit, setUnit] = useState<"minutes" | "hours" | "days">("hours");
  const [link, setLink] = useState<{ url: string; expires_at: string } | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const make = async (e?: Event) => {
    e?.preventDefault();
    setProblem(null);
    const n = Number(count);
    if (!Number.isFinite(n) || n < 0) return setProblem(t("storage.badLifetime"));
    const secs = lifetimeSeconds(n, unit);
    if (secs > MAX_LINK_SECONDS) return setProblem(t("storage.lifetimeTooLong"));
    try {
      setLink(await s3.presign(m.connectionId.value!, m.bucket.value!, objectKey, op, secs));
    } catch (err) {
      setProblem(errorMessage(err));
    }
  };
  return (
    <Dialog
      title={t("storage.linkTitle", { name: baseName(objectKey) })}
      onClose={close}
      closeLabel={t("common.close")}
      wide
      footer={
        <Footer close={close} closeKey="common.close">
          <button type="button" class="primary" onClick={() => void make()}>
            {t("storage.makeLink")}
          </button>
        </Footer>
      }
    >
      <form onSubmit={(e) => void make(e)} class="row">
        <SelectField
          label={t("storage.linkKind")}
          value={op}
          onChange={(v) => setOp(v as "get" | "put")}
          options={[
            { value: "get", label: t("storage.linkGet") },
            { value: "put", label: t("storage.linkPut") },
          ]}
        />
        <TextField label={t("storage.validFor")} type="number" value={count} onInput={setCount} />
        <SelectField
          label={t("storage.unit")}
          value={unit}
          onChange={(v) => setUnit(v as "minutes" | "hours" | "days")}
          options={(["minutes", "hours", "days"] as const).map((u) => ({ value: u, label: t("storage.unit." + u) }))}
        />
      </form>
      <p class="hint">{t("storage.linkHint")}</p>
      {link && (
        <div class="link-out">
          <div class="row">
            <input class="q" readOnly aria-label={t("storage.linkUrl")} value={link.url} onFocus={(e) => (e.target as HTMLInputElement).select()} />
            <button
              type="button"
              onClick={() =>
                copyText(link.url).then(
                  () => notify("info", t("common.copied")),
                  (e) => setProblem(errorMessage(e)),
                )
              }
            >
              {t("storage.copyLink")}
            </button>
          </div>
          <p class="hint" role="status">
            {t("storage.expiresAt", { at: new Date(link.expires_at).toLocaleString(language.value) })}
          </p>
        </div>
      )}
      <Problem text={problem} />
    </Dialog>
  );
}

// ---- object details --------------------------------------------------------------------------

const ACLS = ["private", "public-read", "public-read-write", "authenticated-read"];
const META_KEYS = ["ContentType", "ContentLength", "LastModified", "ETag", "StorageClass"];

export function openDetails(m: BrowserModel, key: string): void {
  show((close) => <Details m={m} objectKey={key} close={close} />);
}

function Details({ m, objectKey, close }: { m: BrowserModel; objectKey: string; close: () => void }) {
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  const lang = language.value;
  const [meta, setMeta] = useState<Record<string, string> | null>(null);
  const [metaError, setMetaError] = useState<string | null>(null);
  const [tags, setTags] = useState<{ key: string; value: string }[] | null>(null);
  const [tagError, setTagError] = useState<string | null>(null);
  useEffect(() => {
    s3.metadata(id, bucket, objectKey).then(setMeta, (e) => setMetaError(errorMessage(e)));
    s3.tags(id, bucket, objectKey).then(
      (r) => setTags(Object.entries(r).map(([key, value]) => ({ key, value }))),
      (e) => (setTags([]), setTagError(errorMessage(e))),
    );
  }, []);

  const shown = (k: string, v: string) =>
    k === "ContentLength" ? formatSize(Number(v), lang) + " (" + Number(v).toLocaleString(lang) + ")" : k === "LastModified" ? new Date(v).toLocaleString(lang) : v;
  const size = meta?.ContentLength ? Number(meta.ContentLength) : null;

  const saveTags = async () => {
    if (!tags) return;
    const bad = tagProblem(tags);
    if (bad) return setTagError(t("storage.tag." + bad));
    setTagError(null);
    try {
      await s3.putTags(id, bucket, objectKey, Object.fromEntries(tags.map((r) => [r.key, r.value])));
      notify("info", t("storage.tagsSaved"));
    } catch (e) {
      setTagError(errorMessage(e));
    }
  };

  return (
    <Dialog title={t("storage.detailsTitle", { name: baseName(objectKey) })} onClose={close} closeLabel={t("common.close")} wide footer={<Footer close={close} closeKey="common.close" />}>
      <section aria-label={t("storage.properties")}>
        <h3>{t("storage.properties")}</h3>
        <table class="props">
          <tbody>
            <tr>
              <th scope="row">{t("storage.key")}</th>
              <td class="q">{objectKey}</td>
            </tr>
            {meta &&
              META_KEYS.filter((k) => k in meta).map((k) => (
                <tr key={k}>
                  <th scope="row">{t("storage.meta." + k)}</th>
                  <td>{shown(k, meta[k])}</td>
                </tr>
              ))}
          </tbody>
        </table>
        <Problem text={metaError} />
        <div class="row">
          <button type="button" onClick={() => openLink(m, objectKey)}>
            {t("storage.link")}
          </button>
          <button
            type="button"
            disabled={size === null || (!s3.headless() && size > MAX_IN_MEMORY)}
            title={size !== null && !s3.headless() && size > MAX_IN_MEMORY ? t("storage.tooLargeForBrowser") : undefined}
            onClick={() => saveObjectInBrowser(id, bucket, objectKey, meta?.ContentType ?? null).catch((e) => setMetaError(errorMessage(e)))}
          >
            {t("storage.saveInBrowser")}
          </button>
        </div>
      </section>
      <section aria-label={t("storage.tags")}>
        <h3>{t("storage.tags")}</h3>
        {tags === null ? (
          <p class="hint">{t("storage.loading")}</p>
        ) : (
          <>
            {tags.length === 0 && <p class="hint">{t("storage.noTags")}</p>}
            {tags.map((row, i) => (
              <div class="row tag-row" key={i}>
                <input
                  aria-label={t("storage.tagKey", { n: i + 1 })}
                  value={row.key}
                  onInput={(e) => setTags(tags.map((r, k) => (k === i ? { ...r, key: (e.target as HTMLInputElement).value } : r)))}
                />
                <input
                  aria-label={t("storage.tagValue", { n: i + 1 })}
                  value={row.value}
                  onInput={(e) => setTags(tags.map((r, k) => (k === i ? { ...r, value: (e.target as HTMLInputElement).value } : r)))}
                />
                <button type="button" class="icon" aria-label={t("storage.removeTag", { n: i + 1 })} onClick={() => setTags(tags.filter((_, k) => k !== i))}>
                  ×
                </button>
              </div>
            ))}
            <div class="row">
              <button type="button" onClick={() => setTags([...tags, { key: "", value: "" }])}>
                {t("storage.addTag")}
              </button>
              <button type="button" class="primary" onClick={() => void saveTags()}>
                {t("storage.saveTags")}
              </button>
            </div>
            <p class="hint">{t("storage.tagsHint")}</p>
          </>
        )}
        <Problem text={tagError} />
      </section>
      <Access label={t("storage.objectAcl")} read={() => s3.objectAcl(id, bucket, objectKey)} write={(acl) => s3.putObjectAcl(id, bucket, objectKey, acl)} />
    </Dialog>
  );
}

/** The access list of an object or a bucket, read when shown and saved on demand. */
function Access(p: { label: string; read: () => Promise<string>; write: (acl: string) => Promise<unknown> }) {
  const [acl, setAcl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    p.read().then(setAcl, (e) => setError(errorMessage(e)));
  }, []);
  const save = async () => {
    if (!acl) return;
    setError(null);
    try {
      await p.write(acl);
      notify("info", t("storage.aclSaved"));
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  return (
    <section aria-label={t("storage.access")}>
      <h3>{t("storage.access")}</h3>
      <div class="row">
        <SelectField label={p.label} value={acl ?? ""} onChange={setAcl} options={ACLS.map((a) => ({ value: a, label: t("storage.acl." + a) }))} disabled={acl === null} />
        <button type="button" disabled={acl === null} onClick={() => void save()}>
          {t("storage.saveAcl")}
        </button>
      </div>
      <Problem text={error} />
    </section>
  );
}

// ---- bucket settings -------------------------------------------------------------------------

export function openBucketSettings(m: BrowserModel): void {
  const bucket = m.bucket.value;
  if (bucket) show((close) => <BucketSettings m={m} bucket={bucket} close={close} />);
}

function BucketSettings({ m, bucket, close }: { m: BrowserModel; bucket: string; close: () => void }) {
  const id = m.connectionId.value!;
  const lang = language.value;
  const [stats, setStats] = useState<BucketStats | null>(null);
  const [statsError, setStatsError] = useState<string | null>(null);
  const [stored, setStored] = useState<Level | null>(null);
  const [text, setText] = useState("");
  const [policyError, setPolicyError] = useState<string | null>(null);
  useEffect(() => {
    s3.stats(id, bucket).then(setStats, (e) => setStatsError(errorMessage(e)));
    s3.policy(id, bucket).then(
      (level) => {
        const l = (LEVELS as string[]).includes(level) ? (level as Level) : "private";
        setStored(l);
        setText(policyDocument(bucket, l));
      },
      (e) => setPolicyError(errorMessage(e)),
    );
  }, []);
  const check = checkPolicy(text, bucket);

  const savePolicy = async () => {
    if (!check.ok) return;
    setPolicyError(null);
    try {
      await s3.putPolicy(id, bucket, check.level);
      setStored(check.level);
      setText(policyDocument(bucket, check.level));
      notify("info", t("storage.policySaved", { level: t("storage.acl." + check.level) }));
    } catch (e) {
      setPolicyError(errorMessage(e));
    }
  };

  return (
    <Dialog title={t("storage.bucketSettingsTitle", { name: bucket })} onClose={close} closeLabel={t("common.close")} wide footer={<Footer close={close} closeKey="common.close" />}>
      <section aria-label={t("storage.statistics")}>
        <h3>{t("storage.statistics")}</h3>
        {stats ? (
          <p class="message">{t("storage.statsText", { n: stats.total_count.toLocaleString(lang), size: formatSize(stats.total_size, lang) })}</p>
        ) : (
          !statsError && <p class="hint">{t("storage.loading")}</p>
        )}
        <Problem text={statsError} />
      </section>
      <Access label={t("storage.bucketAcl")} read={() => s3.bucketAcl(id, bucket)} write={(acl) => s3.putBucketAcl(id, bucket, acl)} />
      <section aria-label={t("storage.policy")}>
        <h3>{t("storage.policy")}</h3>
        <div class="row">
          <SelectField
            label={t("storage.policyLevel")}
            value={check.ok ? check.level : ""}
            onChange={(v) => setText(policyDocument(bucket, v as Level))}
            options={[...(check.ok ? [] : [{ value: "", label: t("storage.policyInvalidShort") }]), ...LEVELS.map((l) => ({ value: l, label: t("storage.acl." + l) }))]}
          />
          {stored && <span class="hint">{t("storage.policyStored", { level: t("storage.acl." + stored) })}</span>}
        </div>
        <label class="field">
          <span>{t("storage.policyDocument")}</span>
          <textarea
            class="q policy-text"
            rows={14}
            spellcheck={false}
            aria-invalid={check.ok ? "false" : "true"}
            value={text}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          />
        </label>
        {!check.ok ? (
          <p class="error-text" role="alert">
            {t("storage.policy." + check.problem)}
            {check.line ? " " + t("storage.policyAt", { line: check.line, column: check.column ?? 1 }) : ""}
          </p>
        ) : (
          <>
            <p class="hint" role="status">
              {t("storage.policyGrants", { level: t("storage.acl." + check.level) })}
            </p>
            {check.dropped.length > 0 && (
              <p class="hint warn" role="note">
                {t("storage.policyDropped", { parts: check.dropped.map((d) => t("storage.dropped." + d.kind, { detail: d.detail })).join("; ") })}
              </p>
            )}
          </>
        )}
        <p class="hint">{t("storage.policyHint")}</p>
        <button type="button" class="primary" disabled={!check.ok} onClick={() => void savePolicy()}>
          {t("storage.savePolicy")}
        </button>
        <Problem text={policyError} />
      </section>
    </Dialog>
  );
}
