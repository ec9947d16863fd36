// The administration area: its tab, the menu's database information and statistics, the tree's
// statistics and removals (asked first), and the connection menu's entry.
import { selectedConnection, stateOf } from "../../stores/connections";
import { t } from "../../stores/i18n";
import { registerActions, registerConnectionMenu, registerNodeMenu, registerScreen, registerTreeAction } from "../../stores/registry";
import { openScreenTab } from "../../stores/tabs";
import { nodeContext, refresh } from "../../stores/tree";
import { AdminScreen } from "./AdminScreen";
import { deleteBucket, dropDatabase, dropMeasurement } from "./state";
import { confirmRemoval, openForm } from "./common";
import { MetadataDialog } from "./dialogs/MetadataDialog";
import { SchemaDialog } from "./dialogs/SchemaDialog";
import { deviceDatabase } from "./model";
import "./admin.css";

registerScreen({ id: "admin", titleKey: "admin.title", icon: "⚒", bar: true, render: (tab) => <AdminScreen tab={tab} /> });

function openAdmin(connectionId?: string | null, database?: string | null): void {
  openScreenTab("admin", t("admin.title"), { connectionId: connectionId ?? undefined, database: database ?? undefined });
}

const here = () => openAdmin(selectedConnection.value?.id, selectedConnection.value?.database);
registerActions({
  database_info: here,
  database_stats: here,
  export_structure: () => {
    const c = selectedConnection.value;
    if (c && c.dbType === "influxdb" && c.database && stateOf(c.id) === "connected")
      return openForm((close) => <MetadataDialog conn={c} database={c.database!} onClose={close} />);
    here();
  },
});

registerTreeAction("show_stats", (ctx) => openAdmin(ctx.connection.id, ctx.database));

registerTreeAction("drop_database", (ctx) => {
  const name = typeof ctx.action.database === "string" ? ctx.action.database : ctx.database;
  if (!name) return;
  confirmRemoval({
    title: t("admin.dropDatabase"),
    message: t("admin.dropDatabaseConfirm", { name, connection: ctx.connection.name }),
    confirm: t("admin.drop"),
    run: () => dropDatabase(ctx.connection.id, name),
    done: t("admin.databaseDropped", { name }),
    after: () => void refresh(ctx.connection.id).catch(() => undefined),
  });
});

// A 2.x bucket's removal from its menu in the tree.
registerTreeAction("delete_bucket", (ctx) => {
  const name = typeof ctx.action.bucket === "string" ? ctx.action.bucket : ctx.database;
  if (!name) return;
  const org = typeof ctx.action.organization === "string" ? ctx.action.organization : (ctx.connection.v2Config?.organization ?? "");
  confirmRemoval({
    title: t("admin.deleteBucket"),
    message: t("admin.deleteBucketConfirm", { name, org }),
    confirm: t("admin.delete"),
    run: () => deleteBucket(ctx.connection.id, name),
    done: t("admin.bucketDeleted", { name }),
    after: () => void refresh(ctx.connection.id).catch(() => undefined),
  });
});

registerTreeAction("drop_measurement", (ctx) => {
  const database = typeof ctx.action.database === "string" ? ctx.action.database : ctx.database;
  const name = typeof ctx.action.measurement === "string" ? ctx.action.measurement : ctx.measurement;
  if (!database || !name) return;
  confirmRemoval({
    title: t("admin.dropMeasurement"),
    message: t("admin.dropMeasurementConfirm", { name, database }),
    confirm: t("admin.drop"),
    run: () => dropMeasurement(ctx.connection.id, database, name),
    done: t("admin.measurementDropped", { name }),
    after: () => void refresh(ctx.connection.id).catch(() => undefined),
  });
});

registerConnectionMenu({
  id: "admin-open",
  labelKey: "admin.title",
  when: (c, connected) => (c.dbType === "influxdb" || c.dbType === "iotdb") && connected && stateOf(c.id) === "connected",
  run: (c) => openAdmin(c.id, c.database),
});

// An IoTDB storage group's menu in the tree: its administration.
registerNodeMenu({
  id: "admin-group",
  labelKey: "admin.title",
  when: (c, n) => c.dbType === "iotdb" && n.nodeType === "storage_group",
  run: (c, n) => openAdmin(c.id, n.name),
});

// The keys of a database, a measurement or an IoTDB device, from their menu in the tree.
const SCHEMA_NODES = ["database", "database3x", "bucket", "measurement"];
registerNodeMenu({
  id: "admin-schema",
  labelKey: "admin.schema",
  when: (c, n) =>
    stateOf(c.id) === "connected" && ((c.dbType === "influxdb" && SCHEMA_NODES.includes(n.nodeType)) || (c.dbType === "iotdb" && n.nodeType === "device")),
  run: (c, n) => {
    const ctx = nodeContext(n);
    if (c.dbType === "iotdb") {
      const device = ctx.measurement ?? n.name;
      return openForm((close) => <SchemaDialog conn={c} database={deviceDatabase(device, ctx.database)} measurement={device} onClose={close} />);
    }
    if (!ctx.database) return;
    openForm((close) => <SchemaDialog conn={c} database={ctx.database!} measurement={n.nodeType === "measurement" ? ctx.measurement : null} onClose={close} />);
  },
});
