// Import Database Structure: a structure file chosen, what it will create on the selected
// connection shown (and what is already there), then created on the person's word, each step's
// outcome in the list.
import { useEffect, useState } from "preact/hooks";
import type { ConnectionConfig } from "../../../core/types";
import { connect, selectedConnection, stateOf } from "../../../stores/connections";
import { chooseOpenPath } from "../../../stores/dialogs";
import { t } from "../../../stores/i18n";
import { errorMessage, notify } from "../../../stores/notices";
import { refresh } from "../../../stores/tree";
import { dialog } from "../../../stores/ui";
import { Dialog } from "../../../ui/Dialog";
import { opsFor, readFile } from "../state";
import { planStructure, readStructureFile, runStructure, type StructurePlan } from "../structureImport";

function ImportStructureDialog(p: { conn: ConnectionConfig; path: string; doc: Record<string, unknown>; onClose: () => void }) {
  const kind = p.conn.dbType === "iotdb" ? "iotdb" : "influxdb";
  const [target, setTarget] = useState("");
  const [plan, setPlan] = useState<StructurePlan | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [phase, setPhase] = useState<"plan" | "running" | "done">("plan");
  const ops = opsFor(p.conn);
  useEffect(() => {
    let live = true;
    setError(null);
    planStructure(p.doc, kind, ops, target || null)
      .then((x) => live && setPlan(x))
      .catch((e) => live && (setPlan(null), setError(errorMessage(e))));
    return () => void (live = false);
  }, [target]);
  const todo = plan ? plan.steps.filter((s) => !s.exists).length : 0;
  const create = async () => {
    if (!plan) return;
    setPhase("running");
    const r = await runStructure(plan, ops, (x) => setPlan({ ...x, steps: [...x.steps] }));
    setPhase("done");
    notify(r.failed ? "error" : "info", t(r.failed ? "app.structure.someFailed" : "app.structure.created", { n: r.done, failed: r.failed, name: plan.database }));
    refresh(p.conn.id).catch(() => undefined);
  };
  const label = (kindName: string) => t("app.structure.kind." + kindName);
  return (
    <Dialog
      title={t("app.structure.title", { name: p.conn.name })}
      onClose={p.onClose}
      wide
      closeLabel={t("common.close")}
      footer={
        <>
          <button type="button" onClick={p.onClose}>{phase === "done" ? t("common.close") : t("common.cancel")}</button>
          {phase !== "done" && (
            <button type="button" class="primary" disabled={!plan || todo === 0 || phase === "running"} onClick={() => void create()}>
              {t("app.structure.create", { n: todo })}
            </button>
          )}
        </>
      }
    >
      <p class="hint">{t("app.structure.from", { path: p.path })}</p>
      <label class="field">
        <span>{t(kind === "iotdb" ? "app.structure.targetGroup" : "app.structure.targetDatabase")}</span>
        <input type="text" value={target} placeholder={plan?.database ?? ""} disabled={phase !== "plan"} onChange={(e) => setTarget((e.target as HTMLInputElement).value)} />
      </label>
      {error && (
        <pre class="error-text" role="alert">
          {error}
        </pre>
      )}
      {plan && (
        <table class="shortcuts" aria-label={t("app.structure.steps")}>
          <thead>
            <tr>
              <th scope="col">{t("app.structure.what")}</th>
              <th scope="col">{t("app.structure.name")}</th>
              <th scope="col">{t("app.structure.detail")}</th>
              <th scope="col">{t("app.structure.state")}</th>
            </tr>
          </thead>
          <tbody>
            {plan.steps.map((s) => (
              <tr key={s.kind + s.name}>
                <td>{label(s.kind)}</td>
                <td>{s.name}</td>
                <td>{s.detail}</td>
                <td class={s.state === "failed" ? "error-text" : ""}>{s.state === "failed" ? s.error : t("app.structure.stateName." + s.state)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {plan && plan.measurements.length > 0 && <p class="hint">{t("app.structure.measurements", { n: plan.measurements.length, names: plan.measurements.slice(0, 10).join(", ") })}</p>}
    </Dialog>
  );
}

/** The menu's Import Database Structure: a file chosen, then its plan shown for the selected connection. */
export async function importStructure(): Promise<void> {
  const c = selectedConnection.value;
  if (!c) return notify("info", t("connections.selectFirst"));
  if (c.dbType !== "influxdb" && c.dbType !== "iotdb") return notify("info", t("app.structure.notHere"));
  if (stateOf(c.id) !== "connected") await connect(c.id);
  const path = await chooseOpenPath({ title: t("app.structure.choose"), filters: [{ name: t("app.structure.files"), extensions: ["json"] }] });
  if (!path) return;
  const content = await readFile(path);
  const doc = readStructureFile(content);
  dialog.value = { kind: "custom", render: (close) => <ImportStructureDialog conn={c} path={path} doc={doc} onClose={close} /> };
}
