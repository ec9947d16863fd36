// The administration tab: one connection at a time, with the panel of its server kind.
import { useEffect, useState } from "preact/hooks";
import type { ConnectionConfig } from "../../core/types";
import { connections, selectedConnection, stateOf } from "../../stores/connections";
import { t } from "../../stores/i18n";
import type { Tab } from "../../stores/tabs";
import { SelectField } from "../../ui/Field";
import { Influx1Panel } from "./Influx1Panel";
import { Influx2Panel } from "./Influx2Panel";
import { IoTDBPanel } from "./IoTDBPanel";

/** Connections with something to administer here: InfluxDB and IoTDB, connected. */
export function administrable(): ConnectionConfig[] {
  return connections.value.filter((c) => (c.dbType === "influxdb" || c.dbType === "iotdb") && stateOf(c.id) === "connected");
}

export function AdminScreen({ tab }: { tab: Tab }) {
  const params = tab.params.value as { connectionId?: string; database?: string };
  const list = administrable();
  const pick = (id?: string) => list.find((c) => c.id === id)?.id ?? list.find((c) => c.id === selectedConnection.value?.id)?.id ?? list[0]?.id ?? "";
  const [id, setId] = useState(() => pick(params.connectionId));
  useEffect(() => {
    if (params.connectionId) setId(pick(params.connectionId));
  }, [params.connectionId, params.database]);
  const conn = list.find((c) => c.id === id) ?? list.find((c) => c.id === pick());
  const version = conn?.version ?? "1.x";
  return (
    <section class="admin-screen" aria-label={t("admin.title")}>
      <div class="admin-top">
        <h2>{t("admin.title")}</h2>
        <SelectField label={t("admin.connection")} value={conn?.id ?? ""} options={list.map((c) => ({ value: c.id, label: c.name }))} onChange={setId} />
      </div>
      {!conn && <p class="empty-state">{t("admin.noConnection")}</p>}
      {conn && conn.dbType === "iotdb" && <IoTDBPanel key={conn.id} conn={conn} group={params.database} />}
      {conn && conn.dbType === "influxdb" && version === "2.x" && <Influx2Panel key={conn.id} conn={conn} />}
      {conn && conn.dbType === "influxdb" && version !== "2.x" && <Influx1Panel key={conn.id} conn={conn} database={params.connectionId === conn.id ? params.database : null} policies={version === "1.x"} />}
    </section>
  );
}
