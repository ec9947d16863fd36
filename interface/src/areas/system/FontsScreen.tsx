// Custom fonts: import font files, see each in a sample text, use one in the query editor,
// delete one.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../stores/i18n";
import { reportError } from "../../stores/notices";
import { useAction } from "../../stores/useAction";
import { settings } from "../../stores/settings";
import { dialog } from "../../stores/ui";
import { Dialog } from "../../ui/Dialog";
import { TextField } from "../../ui/Field";
import { deleteFont, importChosenFont, importFontFiles, importFontPaths, loadFonts, useFontInEditor, type CustomFontInfo } from "./state";
import { cssFamily, DEFAULT_FAMILY, failedFaces, FONT_EXTENSIONS, usesFamily } from "./fonts";

function ImportDialog(p: { onClose: () => void; onDone: () => void }) {
  const [path, setPath] = useState("");
  const act = useAction();
  const busy = act.busy;
  const input = useRef<HTMLInputElement>(null);
  // A refusal is told as a notice: the dialog stays open for another try.
  const run = (work: () => Promise<void>) =>
    act.run(
      () => work().then(() => true, (e) => (reportError(e), false)),
      (done) => done && (p.onDone(), p.onClose()),
    );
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
          <button type="button" class="primary" disabled={busy || !path.trim()} onClick={() => void run(() => importFontPaths([path.trim()]))}>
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
            if (files.length) void run(() => importFontFiles(files));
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
  const load = () => loadFonts().then(setFonts).catch(reportError);
  useEffect(() => void load(), []);
  const editorFamily = settings.value?.editor.font_family ?? "";

  const startImport = async () => {
    const chosen = await importChosenFont();
    if (chosen !== null) return chosen ? load() : undefined;
    dialog.value = { kind: "custom", render: (close) => <ImportDialog onClose={close} onDone={() => void load()} /> };
  };
  const remove = async (f: CustomFontInfo) => {
    if (await deleteFont(f, editorFamily)) await load();
  };

  return (
    <div class="sys-screen fonts-screen">
      <div class="toolbar sys-toolbar">
        <button type="button" class="primary" onClick={() => void startImport().catch(reportError)}>
          {t("system.fonts.import")}
        </button>
        <TextField label={t("system.fonts.sample")} value={sample} onInput={setSample} />
        <button type="button" onClick={() => void useFontInEditor(null)} disabled={!editorFamily || editorFamily === DEFAULT_FAMILY}>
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
                  <button type="button" disabled={inUse} aria-label={t("system.fonts.useFor", { name: f.name })} onClick={() => void useFontInEditor(f.family)}>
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
