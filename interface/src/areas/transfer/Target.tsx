// The connection and database a write, import or export goes to, chosen from the live connections.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ConnectionConfig } from "../../core/types";
import { connections, selectedConnection, stateOf } from "../../stores/connections";
import { t } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import { structureChanged } from "../../stores/tree";
import { SelectField } from "../../ui/Field";
import { databasesOf } from "./state";

export interface TargetValue {
  connectionId: string;
  database: string;
}

/** Connections that take line protocol: InfluxDB of any version and IoTDB, connected. */
export function writableConnections(): ConnectionConfig[] {
  return connections.value.filter((c) => c.dbType === "influxdb" && stateOf(c.id) === "connected");
}

export function initialTarget(connectionId?: string | null, database?: string | null): TargetValue {
  const list = writableConnections();
  const chosen = list.find((c) => c.id === connectionId) ?? list.find((c) => c.id === selectedConnection.value?.id) ?? list[0];
  return { connectionId: chosen?.id ?? "", database: database ?? chosen?.database ?? "" };
}

export function TargetFields(p: { value: TargetValue; onChange: (v: TargetValue) => void; disabled?: boolean }) {
  const [databases, setDatabases] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const list = writableConnections();
  // read again when a database was created or dropped meanwhile
  const changed = p.value.connectionId ? (structureChanged.value[p.value.connectionId] ?? 0) : 0;
  // The choice as it stands when an answer arrives (another may have been made meanwhile).
  const now = useRef(p.value);
  now.current = p.value;
  const change = (v: TargetValue) => {
    now.current = v;
    p.onChange(v);
  };
  useEffect(() => {
    setError(null);
    if (!p.value.connectionId) return setDatabases([]);
    // An answer for a connection no longer chosen changes nothing.
    let live = true;
    const asked = p.value.connectionId;
    databasesOf(asked)
      .then((names) => {
        if (!live || now.current.connectionId !== asked) return;
        setDatabases(names);
        if (!now.current.database && names.length) change({ ...now.current, database: names[0] });
      })
      .catch((e) => live && setError(errorMessage(e)));
    return () => void (live = false);
  }, [p.value.connectionId, changed]);
  const options = databases.includes(p.value.database) || !p.value.database ? databases : [p.value.database, ...databases];
  return (
    <div class="transfer-target">
      {list.length === 0 && <p class="hint">{t("transfer.noConnection")}</p>}
      <SelectField
        label={t("transfer.connection")}
        value={p.value.connectionId}
        disabled={p.disabled}
        options={list.map((c) => ({ value: c.id, label: c.name }))}
        onChange={(id) => change({ connectionId: id, database: list.find((c) => c.id === id)?.database ?? "" })}
      />
      <SelectField
        label={t("transfer.database")}
        value={p.value.database}
        disabled={p.disabled}
        options={options.map((d) => ({ value: d, label: d }))}
        onChange={(d) => change({ ...now.current, database: d })}
      />
      {error && <pre class="error-text small">{error}</pre>}
    </div>
  );
}

let n = 0;
/** A labelled multi-line text field. */
export function TextArea(p: { label: string; value: string; onInput: (v: string) => void; rows?: number; disabled?: boolean; invalid?: boolean }) {
  const [id] = useState(() => "ta-" + ++n);
  return (
    <div class="field">
      <label for={id}>{p.label}</label>
      <textarea
        id={id}
        class="transfer-text"
        rows={p.rows ?? 10}
        value={p.value}
        disabled={p.disabled}
        spellcheck={false}
        aria-invalid={p.invalid ? "true" : undefined}
        onInput={(e) => p.onInput((e.target as HTMLTextAreaElement).value)}
      />
    </div>
  );
}
