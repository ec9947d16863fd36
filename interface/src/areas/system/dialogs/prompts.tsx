// The page's own file and confirmation dialogs, used where the core has no native ones.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { t } from "../../../stores/i18n";
import { dialog } from "../../../stores/ui";
import { setPageDialogs, type ConfirmRequest, type PathRequest } from "../../../stores/dialogs";
import { Confirm } from "../../../ui/Confirm";
import { Dialog } from "../../../ui/Dialog";
import { TextField } from "../../../ui/Field";

function PathPrompt(p: { request: PathRequest; save: boolean; onDone: (path: string | null) => void }) {
  const [path, setPath] = useState(p.request.defaultPath ?? "");
  const ok = () => path.trim() && p.onDone(path.trim());
  const exts = (p.request.filters ?? []).flatMap((f) => f.extensions).map((e) => "." + e);
  return (
    <Dialog
      title={p.request.title}
      onClose={() => p.onDone(null)}
      closeLabel={t("common.cancel")}
      footer={
        <>
          <button type="button" onClick={() => p.onDone(null)}>
            {t("common.cancel")}
          </button>
          <button type="button" class="primary" disabled={!path.trim()} onClick={ok}>
            {p.save ? t("system.dialog.save") : t("system.dialog.open")}
          </button>
        </>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          ok();
        }}
      >
        <TextField label={t("system.dialog.path")} value={path} onInput={setPath} hint={exts.length ? t("system.dialog.types", { types: exts.join(", ") }) : undefined} />
      </form>
    </Dialog>
  );
}

function ask<T>(render: (done: (v: T) => void) => ComponentChildren, none: T): Promise<T> {
  return new Promise((resolve) => {
    let settled = false;
    const done = (v: T) => {
      if (settled) return;
      settled = true;
      dialog.value = null;
      resolve(v);
    };
    dialog.value = { kind: "custom", render: () => render(done) };
    // Another dialog taking the place of this one counts as a cancel.
    const stop = dialog.subscribe((d) => {
      if (settled) return stop();
      if (!d || d.kind !== "custom") {
        stop();
        done(none);
      }
    });
  });
}

export function installPageDialogs(): void {
  setPageDialogs({
    openPath: (r: PathRequest) => ask<string | null>((done) => <PathPrompt request={r} save={false} onDone={done} />, null),
    savePath: (r: PathRequest) => ask<string | null>((done) => <PathPrompt request={r} save onDone={done} />, null),
    confirm: (r: ConfirmRequest) =>
      ask<boolean>(
        (done) => <Confirm title={r.title} message={r.message} confirm={r.confirm} cancel={r.cancel} danger={r.danger} onConfirm={() => done(true)} onClose={() => queueMicrotask(() => done(false))} />,
        false,
      ),
  });
}
