// The data-transfer area: its tab, the menu's import and export, the tree's export and create
// actions, and the connection menu's write and import.
import { openScreenTab } from "../../stores/tabs";
import { effect } from "@preact/signals";
import { has, t } from "../../stores/i18n";
import { notify } from "../../stores/notices";
import { selectedConnection, stateOf } from "../../stores/connections";
import { registerActions, registerConnectionMenu, registerNodeMenu, registerScreen, registerTreeAction } from "../../stores/registry";
import { nodeContext } from "../../stores/tree";
import { TransferScreen, openImport, openTableExport, openWrite } from "./TransferScreen";
import { leavePage, takeUnfinished, unsent } from "./journal";
import "./transfer.css";

registerScreen({ id: "transfer", titleKey: "transfer.title", icon: "⇅", bar: true, render: (tab) => <TransferScreen tab={tab} /> });

const openScreen = (connectionId?: string | null, database?: string | null): void =>
  void openScreenTab("transfer", t("transfer.title"), { connectionId: connectionId ?? undefined, database: database ?? undefined });

registerActions({
  import_data: () => openImport(selectedConnection.value?.id, selectedConnection.value?.database),
  write_data: () => openWrite(selectedConnection.value?.id, selectedConnection.value?.database),
  export_data: () => openScreen(selectedConnection.value?.id, selectedConnection.value?.database),
});

registerTreeAction("export_data", (ctx) => {
  const database = ctx.database ?? (typeof ctx.action.database === "string" ? ctx.action.database : null);
  const table = typeof ctx.action.measurement === "string" ? ctx.action.measurement : ctx.measurement;
  if (ctx.action.scope === "measurement" && database && table) return openTableExport(ctx.connection.id, database, table);
  openScreen(ctx.connection.id, database);
});

// In InfluxDB a measurement comes into being with its first point.
registerTreeAction("open_dialog", (ctx) => {
  if (ctx.action.dialog === "create_measurement") return openWrite(ctx.connection.id, ctx.database);
  notify("info", t("transfer.notHere"));
});

const influx = (c: { dbType: string; id: string }, connected: boolean) => c.dbType === "influxdb" && connected && stateOf(c.id) === "connected";
registerConnectionMenu({ id: "transfer-write", labelKey: "transfer.writeData", when: influx, run: (c) => openWrite(c.id, c.database) });
registerConnectionMenu({ id: "transfer-import", labelKey: "transfer.import", when: influx, run: (c) => openImport(c.id, c.database) });
registerConnectionMenu({ id: "transfer-open", labelKey: "transfer.title", when: influx, run: (c) => openScreen(c.id, c.database) });

// A database's or measurement's menu in the tree: writing and importing into it.
const influxNode = (c: { dbType: string }, n: { nodeType: string }) =>
  c.dbType === "influxdb" && ["database", "database3x", "bucket", "measurement"].includes(n.nodeType);
registerNodeMenu({
  id: "transfer-write",
  labelKey: "transfer.writeData",
  when: influxNode,
  run: (c, n) => {
    const ctx = nodeContext(n);
    openWrite(c.id, ctx.database, ctx.measurement);
  },
});
registerNodeMenu({
  id: "transfer-import",
  labelKey: "transfer.import",
  when: influxNode,
  run: (c, n) => {
    const ctx = nodeContext(n);
    openImport(c.id, ctx.database, ctx.measurement);
  },
});

// An import that an earlier page of this browser left unfinished (reloaded or closed while it
// ran) is told about once, when the catalogues are there to say it.
if (typeof window !== "undefined") {
  window.addEventListener("pagehide", () => leavePage());
  const tell = () => {
    for (const e of takeUnfinished()) {
      notify(
        "error",
        t("transfer.importCutOff", { file: e.file, database: e.database, measurement: e.measurement, imported: e.imported, failed: e.failed, sending: e.sending, unsent: unsent(e) }),
        30000,
      );
    }
  };
  // The area's catalogue arrives after the first screen's; the notices go out once it is in,
  // outside the watch on the catalogues.
  const waiting = effect(() => {
    if (!has("transfer.importCutOff")) return;
    queueMicrotask(() => {
      waiting();
      tell();
    });
  });
}
