// Custom fonts: import font files, see each in a sample text, use one in the query editor,
// delete one.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { coreText } from "../../stores/coreText";
import { notify, reportError } from "../../stores/notices";
import { chooseOpenPath, confirmAction, nativeDialogs } from "../../stores/dialogs";
import { saveSettings, settings } from "../../stores/settings";
import { dialog } from "../../stores/ui";
import { Dialog } from "../../ui/Dialog";
import { TextField } from "../../ui/Field";
import { systemApi, type CustomFontInfo } from "./api";
import { cssFamily, DEFAULT_FAMILY, editorFamilyFor, failedFaces, FONT_EXTENSIONS, loadFace, toBase64, usesFamily } from "./fonts";

/** Where the page puts the files it was handed before the core copies them into its folder. */
async function stagingDir(): Promise<string> {
  const logs = await systemApi.logDirPath();
  return logs.replace(/\/logs\/?$/, "") + "/font-import";
}

/** The import's counts, and each file not imported with its name and the core's reason. */
async function importPaths(paths: string[]): Promise<void> {
  const r = await systemApi.importFonts(paths);
  const counts = t("system.fonts.imported", { success: r.success, failed: r.failed });
  const why = (r.failures ?? []).map((f) => t("system.fonts.notImported", { name: f.path.split("/").pop() || f.path, reason: coreText(f.reason) }));
  notify(r.failed ? "error" : "info", [counts, ...why].join("\n"));
}

/** Files chosen in the page: written next to the core's folders, imported, the copies removed. */
async function importFiles(files: File[]): Promise<void> {
  const dir = await stagingDir();
  const staged: string[] = [];
  try {
    for (const f of files) {
      const bytes = await f.arrayBuffer();
      const path = dir + "/" + f.name.replace(/[/\\]/g, "_");
      await systemApi.writeBinaryFile(path, toBase64(bytes));
      staged.push(path);
    }
    await importPaths(staged);
  } finally {
    for (const p of staged) await systemApi.deleteFile(p).catch(() => undefined);
  }
}

function ImportDialog(p: { onClose: () => void; onDone: () => void }) {
  const [path, setPath] = useState("");
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
      p.onDone();
      p.onClose();
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(false);
    }
  };
  const accept = FONT_EXTENSIONS.map((e) => "." + e).join(",");
  return (
    <Dialog
      title={t("system.fonts.importTitle")}
      onClose={p.onClose}
      closeLabel={t("common.cancel")}
      footer={
        <>
          <button type="button" onClick={p.onClose}>
            {t("common.cancel")}
          </button>
          <button type="button" class="primary" disabled={busy || !path.trim()} onClick={() => void run(() => importPaths([path.trim()]))}>
            {t("system.fonts.import")}
          </button>
        </>
      }
    >
      <div class="field">
        <label for="font-files">{t("system.fonts.files")}</label>
        <input
          id="font-files"
          ref={input}
          type="file"
          multiple
          accept={accept}
          disabled={busy}
          onChange={() => {
            const files = [...(input.current?.files ?? [])];
            if (files.length) void run(() => importFiles(files));
          }}
        />
      </div>
      <p class="hint">{t("system.fonts.orPath")}</p>
      <TextField label={t("system.fonts.path")} value={path} onInput={setPath} hint={t("system.fonts.formats", { formats: accept })} />
    </Dialog>
  );
}

export function FontsScreen() {
  const [fonts, setFonts] = useState<CustomFontInfo[] | null>(null);
  const [sample, setSample] = useState(t("system.fonts.sampleText"));
  const load = () =>
    systemApi
      .fonts()
      .then((list) => {
        setFonts(list);
        for (const f of list) void loadFace(f);
      })
      .catch(reportError);
  useEffect(() => void load(), []);
  const editorFamily = settings.value?.editor.font_family ?? "";

  const startImport = async () => {
    if (nativeDialogs()) {
      const path = await chooseOpenPath({ title: t("system.fonts.importTitle"), filters: [{ name: t("system.fonts.fontFiles"), extensions: FONT_EXTENSIONS }] });
      if (!path) return;
      await importPaths([path]).catch(reportError);
      return load();
    }
    dialog.value = { kind: "custom", render: (close) => <ImportDialog onClose={close} onDone={() => void load()} /> };
  };
  const useInEditor = async (family: string | null) => {
    const s = settings.value;
    if (!s) return;
    try {
      await saveSettings({ ...s, editor: { ...s.editor, font_family: family ? editorFamilyFor(family) : DEFAULT_FAMILY } });
      notify("info", family ? t("system.fonts.inUseNow", { name: family }) : t("system.fonts.resetDone"));
    } catch (e) {
      reportError(e);
    }
  };
  const remove = async (f: CustomFontInfo) => {
    const ok = await confirmAction({
      title: t("system.fonts.deleteTitle"),
      message: t("system.fonts.deleteConfirm", { name: f.name }),
      confirm: t("common.delete"),
      cancel: t("common.cancel"),
      danger: true,
    });
    if (!ok) return;
    try {
      await systemApi.deleteFont(f.name);
      if (usesFamily(editorFamily, f.family)) await useInEditor(null);
    } catch (e) {
      reportError(e);
    }
    await load();
  };

  return (
    <div class="sys-screen fonts-screen">
      <div class="toolbar sys-toolbar">
        <button type="button" class="primary" onClick={() => void startImport().catch(reportError)}>
          {t("system.fonts.import")}
        </button>
        <TextField label={t("system.fonts.sample")} value={sample} onInput={setSample} />
        <button type="button" onClick={() => void useInEditor(null)} disabled={!editorFamily || editorFamily === DEFAULT_FAMILY}>
          {t("system.fonts.reset")}
        </button>
      </div>
      <p class="hint">{t("system.fonts.editorFont", { family: editorFamily || DEFAULT_FAMILY })}</p>
      {fonts && fonts.length === 0 && <p class="empty-state">{t("system.fonts.none")}</p>}
      {fonts && fonts.length > 0 && (
        <ul class="font-list" aria-label={t("system.fonts.list")}>
          {fonts.map((f) => {
            const inUse = usesFamily(editorFamily, f.family);
            return (
              <li class="font-item" key={f.path} aria-label={f.name}>
                <div class="font-head">
                  <strong>{f.name}</strong>
                  <span class="lang-tag">{f.format}</span>
                  {inUse && <span class="ok">{t("system.fonts.inUse")}</span>}
                  <span class="spacer" />
                  <button type="button" disabled={inUse} aria-label={t("system.fonts.useFor", { name: f.name })} onClick={() => void useInEditor(f.family)}>
                    {t("system.fonts.use")}
                  </button>
                  <button type="button" class="danger" aria-label={t("system.fonts.deleteFont", { name: f.name })} onClick={() => void remove(f)}>
                    {t("common.delete")}
                  </button>
                </div>
                <p class="font-preview" style={{ fontFamily: cssFamily(f.family) + ", var(--mono)" }}>
                  {sample}
                </p>
                {failedFaces.value.has(f.family) && <p class="hint bad">{t("system.fonts.notLoaded")}</p>}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
