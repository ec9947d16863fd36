// InfluxDB 1.x (and the database list of 3.x): databases with their information and figures,
// and the retention policies of the chosen one.
import { useEffect, useState } from "preact/hooks";
import type { ConnectionConfig } from "../../core/types";
import { t } from "../../stores/i18n";
import { errorMessage, reportError } from "../../stores/notices";
import { refresh } from "../../stores/tree";
import { CheckField, TextField } from "../../ui/Field";
import {
  alterPolicy,
  createDatabase,
  createPolicy,
  dropDatabase,
  dropMeasurement,
  dropPolicy,
  loadDatabaseInfo,
  loadDatabaseStats,
  loadDatabases,
  loadPolicies,
  loadPolicy,
  loadPreviewTable,
  loadTableQuery,
  loadTableSchema,
  loadTableStatistics,
  refreshStructure,
  type RetentionPolicy,
} from "./state";
import { Failure, FormDialog, KeyValues, NamedList, Records, ServerRows, confirmRemoval, openForm, useLoad, type Loaded, type NamedListWords } from "./common";
import { MetadataDialog } from "./dialogs/MetadataDialog";
import { SchemaDialog } from "./dialogs/SchemaDialog";

const PREVIEW_ROWS = 20;

/** A measurement's figures, keys and newest rows. */
function MeasurementDetail(p: { conn: ConnectionConfig; database: string; name: string }) {
  const id = p.conn.id;
  const stats = useLoad(() => loadTableStatistics(id, p.database, p.name), [id, p.database, p.name]);
  const schema = useLoad(() => loadTableSchema(id, p.database, p.name), [id, p.database, p.name]);
  const preview = useLoad(() => loadPreviewTable(id, p.database, p.name, PREVIEW_ROWS), [id, p.database, p.name]);
  const series = preview.data?.results?.[0]?.series?.[0];
  const [kind, setKind] = useState<"COUNT" | "FIRST" | "LAST" | null>(null);
  const asked = useLoad(kind ? () => loadTableQuery(id, p.database, p.name, kind) : null, [id, p.database, p.name, kind]);
  const answer = asked.data?.results?.[0]?.series?.[0];
  return (
    <section class="admin-sub" aria-label={t("admin.measurementNamed", { name: p.name })}>
      <div class="admin-head">
        <h4>{t("admin.measurementNamed", { name: p.name })}</h4>
        <button type="button" aria-label={t("admin.schemaOf", { name: p.name })} onClick={() => openForm((close) => <SchemaDialog conn={p.conn} database={p.database} measurement={p.name} onClose={close} />)}>
          {t("admin.schema")}
        </button>
      </div>
      <Failure text={stats.error} />
      <KeyValues label={t("admin.tableStats")} value={stats.data} />
      <Failure text={schema.error} />
      {schema.data && (
        <Records
          label={t("admin.keys")}
          empty={t("admin.noKeys")}
          rows={[
            ...schema.data.tags.map((x) => ({ [t("admin.keyName")]: x.name, [t("admin.keyKind")]: t("admin.tag"), [t("admin.keyType")]: "" })),
            ...schema.data.fields.map((x) => ({ [t("admin.keyName")]: x.name, [t("admin.keyKind")]: t("admin.field"), [t("admin.keyType")]: x.field_type })),
          ]}
        />
      )}
      <div class="row" role="group" aria-label={t("admin.tableQueries")}>
        {(["COUNT", "FIRST", "LAST"] as const).map((k) => (
          <button type="button" aria-pressed={kind === k ? "true" : "false"} onClick={() => (kind === k ? asked.reload() : setKind(k))}>
            {t("admin.query." + k)}
          </button>
        ))}
      </div>
      <Failure text={asked.error} />
      {kind && answer && (
        <ServerRows label={t("admin.query." + kind)} empty={t("admin.noRows")} columns={answer.columns} rows={answer.values} />
      )}
      <Failure text={preview.error} />
      {series && (
        <div class="admin-scroll">
          <ServerRows label={t("admin.newestRows")} empty={t("admin.noRows")} columns={series.columns} rows={series.values} />
        </div>
      )}
    </section>
  );
}

function DatabaseForm(p: { conn: ConnectionConfig; onClose: () => void; done: (name: string) => void }) {
  const [name, setName] = useState("");
  return (
    <FormDialog
      title={t("admin.newDatabase")}
      submitLabel={t("admin.create")}
      onClose={p.onClose}
      submit={async () => {
        if (!name.trim()) return t("admin.nameNeeded");
        await createDatabase(p.conn.id, name.trim());
        p.done(name.trim());
      }}
    >
      <TextField label={t("admin.databaseName")} value={name} onInput={setName} required />
    </FormDialog>
  );
}

function PolicyForm(p: { conn: ConnectionConfig; database: string; editing: RetentionPolicy | null; onClose: () => void; done: () => void }) {
  const e = p.editing;
  const [name, setName] = useState(e?.name ?? "");
  const [duration, setDuration] = useState(e?.duration ?? "30d");
  const [shard, setShard] = useState(e?.shardGroupDuration ?? "");
  const [replicas, setReplicas] = useState(String(e?.replicaN ?? 1));
  const [isDefault, setDefault] = useState(e?.default ?? false);
  const [stale, setStale] = useState<string | null>(null);
  // Editing waits for the server's values, so that none overwrites what is typed.
  const [ready, setReady] = useState(!e);
  // The policy as the server holds it now, not as the list showed it.
  useEffect(() => {
    if (!e) return;
    loadPolicy(p.conn.id, p.database, e.name)
      .then((now) => {
        setDuration(now.duration);
        setShard(now.shardGroupDuration);
        setReplicas(String(now.replicaN));
        setDefault(now.default);
      })
      .catch((err) => setStale(errorMessage(err)))
      .finally(() => setReady(true));
  }, []);
  return (
    <FormDialog
      title={e ? t("admin.alterPolicyTitle", { name: e.name }) : t("admin.newPolicy")}
      submitLabel={e ? t("admin.save") : t("admin.create")}
      onClose={p.onClose}
      submit={async () => {
        if (!name.trim()) return t("admin.nameNeeded");
        const n = Number(replicas);
        if (!Number.isInteger(n) || n < 1) return t("admin.replicasBad");
        const config = { name: name.trim(), database: p.database, duration: duration.trim(), shard_duration: shard.trim() || null, replica_n: n, default: isDefault };
        if (e) await alterPolicy(p.conn.id, config);
        else await createPolicy(p.conn.id, config);
        p.done();
      }}
    >
      <TextField label={t("admin.policyName")} value={name} onInput={setName} disabled={!!e} required />
      <TextField label={t("admin.duration")} value={duration} onInput={setDuration} hint={t("admin.durationHint")} disabled={!ready} />
      <TextField label={t("admin.shardDuration")} value={shard} onInput={setShard} hint={t("admin.shardHint")} disabled={!ready} />
      <TextField label={t("admin.replication")} type="number" value={replicas} onInput={setReplicas} disabled={!ready} />
      <CheckField label={t("admin.makeDefault")} checked={isDefault} onChange={setDefault} disabled={!ready} />
      <Failure text={stale} />
    </FormDialog>
  );
}

/** The database's retention policies: made, altered and dropped. */
function PolicyList(p: { conn: ConnectionConfig; database: string; policies: Loaded<RetentionPolicy[]> }) {
  return (
    <>
      <div class="admin-head">
        <h4>{t("admin.policies")}</h4>
        <button type="button" onClick={() => openForm((close) => <PolicyForm conn={p.conn} database={p.database} editing={null} onClose={close} done={p.policies.reload} />)}>
          {t("admin.newPolicy")}
        </button>
      </div>
      <Failure text={p.policies.error} />
      {p.policies.data && (
        <table class="admin-table" aria-label={t("admin.policies")}>
          <thead>
            <tr>
              <th scope="col">{t("admin.policyName")}</th>
              <th scope="col">{t("admin.duration")}</th>
              <th scope="col">{t("admin.shardDuration")}</th>
              <th scope="col">{t("admin.replication")}</th>
              <th scope="col">{t("admin.isDefault")}</th>
              <th scope="col">{t("admin.actions")}</th>
            </tr>
          </thead>
          <tbody>
            {p.policies.data.map((rp) => (
              <tr>
                <th scope="row">{rp.name}</th>
                <td>{rp.duration}</td>
                <td>{rp.shardGroupDuration}</td>
                <td>{rp.replicaN}</td>
                <td>{rp.default ? t("admin.yes") : ""}</td>
                <td class="actions">
                  <button type="button" aria-label={t("admin.alterPolicyNamed", { name: rp.name })} onClick={() => openForm((close) => <PolicyForm conn={p.conn} database={p.database} editing={rp} onClose={close} done={p.policies.reload} />)}>
                    {t("admin.alter")}
                  </button>
                  <button
                    type="button"
                    class="danger"
                    aria-label={t("admin.dropPolicyNamed", { name: rp.name })}
                    onClick={() =>
                      confirmRemoval({
                        title: t("admin.dropPolicy"),
                        message: t("admin.dropPolicyConfirm", { name: rp.name, database: p.database }),
                        confirm: t("admin.drop"),
                        run: () => dropPolicy(p.conn.id, p.database, rp.name),
                        done: t("admin.policyDropped", { name: rp.name }),
                        after: p.policies.reload,
                      })
                    }
                  >
                    {t("admin.drop")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}

/** The server's databases: chosen, made and dropped. */
function DatabaseList(p: { conn: ConnectionConfig; dbs: Loaded<string[]>; chosen: string | null; onChoose: (name: string) => void; onMade: (name: string) => void; changed: () => void }) {
  const words: NamedListWords = {
    title: t("admin.databases"),
    listLabel: t("admin.databaseList"),
    newLabel: t("admin.newDatabase"),
    remove: t("admin.drop"),
    removeLabel: (name) => t("admin.dropDatabaseNamed", { name }),
    confirmTitle: t("admin.dropDatabase"),
    confirmMessage: (name) => t("admin.dropDatabaseConfirm", { name, connection: p.conn.name }),
    removed: (name) => t("admin.databaseDropped", { name }),
    empty: t("admin.noDatabases"),
  };
  return (
    <NamedList
      words={words}
      items={p.dbs}
      chosen={p.chosen}
      onChoose={p.onChoose}
      form={(close) => <DatabaseForm conn={p.conn} onClose={close} done={p.onMade} />}
      remove={(name) => dropDatabase(p.conn.id, name)}
      changed={p.changed}
    />
  );
}

/** The database's measurements as chips: one chosen for its details, or dropped. */
function MeasurementChips(p: { conn: ConnectionConfig; database: string; measurements: { name: string }[]; chosen: string | null; onChoose: (name: string | null) => void; dropped: () => void }) {
  const { database, chosen: measurement } = p;
  return (
    <ul class="admin-chips" aria-label={t("admin.measurements")}>
      {p.measurements.map((m) => (
        <li class={m.name === measurement ? "chosen" : ""}>
          <button type="button" class="link" aria-pressed={m.name === measurement ? "true" : "false"} onClick={() => p.onChoose(m.name === measurement ? null : m.name)}>
            {m.name}
          </button>
          <button
            type="button"
            class="icon"
            aria-label={t("admin.dropMeasurementNamed", { name: m.name })}
            onClick={() =>
              confirmRemoval({
                title: t("admin.dropMeasurement"),
                message: t("admin.dropMeasurementConfirm", { name: m.name, database }),
                confirm: t("admin.drop"),
                run: () => dropMeasurement(p.conn.id, database, m.name),
                done: t("admin.measurementDropped", { name: m.name }),
                after: p.dropped,
              })
            }
          >
            ×
          </button>
        </li>
      ))}
      {p.measurements.length === 0 && <li class="empty-state">{t("admin.noMeasurements")}</li>}
    </ul>
  );
}

/** The chosen database: its statistics, its measurements, the chosen one's details and its retention policies. */
function DatabaseDetail(p: { conn: ConnectionConfig; database: string; policies: boolean; measurement: string | null; onMeasurement: (name: string | null) => void; changed: () => void }) {
  const id = p.conn.id;
  const { database, measurement } = p;
  const info = useLoad(() => loadDatabaseInfo(id, database), [id, database]);
  const stats = useLoad(() => loadDatabaseStats(id, database), [id, database]);
  const policies = useLoad(p.policies ? () => loadPolicies(id, database) : null, [id, database]);
  return (
    <section class="admin-detail" aria-label={t("admin.databaseNamed", { name: database })}>
      <div class="admin-head">
        <h3>{t("admin.databaseNamed", { name: database })}</h3>
        <div class="row">
          <button
            type="button"
            onClick={() =>
              void refreshStructure(id, database)
                .then(() => (info.reload(), stats.reload(), policies.reload(), p.changed()))
                .catch(reportError)
            }
          >
            {t("admin.refresh")}
          </button>
          <button type="button" aria-label={t("admin.schemaOf", { name: database })} onClick={() => openForm((close) => <SchemaDialog conn={p.conn} database={database} onClose={close} />)}>
            {t("admin.schema")}
          </button>
          <button type="button" onClick={() => openForm((close) => <MetadataDialog conn={p.conn} database={database} onClose={close} />)}>
            {t("admin.exportStructure")}
          </button>
        </div>
      </div>
      <h4>{t("admin.stats")}</h4>
      <Failure text={stats.error} />
      {stats.data && (
        <KeyValues
          label={t("admin.stats")}
          value={{
            [t("admin.measurementCount")]: stats.data.measurement_count,
            [t("admin.seriesCount")]: stats.data.series_count,
            [t("admin.pointCount")]: stats.data.size,
            [t("admin.lastWrite")]: stats.data.last_write ?? "",
          }}
        />
      )}
      <h4>{t("admin.measurements")}</h4>
      <Failure text={info.error} />
      {info.data && <MeasurementChips conn={p.conn} database={database} measurements={info.data.measurements} chosen={measurement} onChoose={p.onMeasurement} dropped={() => (info.reload(), stats.reload(), p.changed())} />}
      {measurement && info.data?.measurements.some((m) => m.name === measurement) && <MeasurementDetail conn={p.conn} database={database} name={measurement} />}
      {p.policies && <PolicyList conn={p.conn} database={database} policies={policies} />}
    </section>
  );
}

export function Influx1Panel(p: { conn: ConnectionConfig; database?: string | null; policies: boolean }) {
  const id = p.conn.id;
  const dbs = useLoad(() => loadDatabases(id), [id]);
  const [chosen, setChosen] = useState<string | null>(p.database ?? null);
  useEffect(() => {
    if (p.database) setChosen(p.database);
  }, [p.database]);
  useEffect(() => {
    if (!chosen && dbs.data?.length) setChosen(dbs.data[0]);
  }, [dbs.data]);
  const database = chosen && (dbs.data ?? []).includes(chosen) ? chosen : null;
  const [measurement, setMeasurement] = useState<string | null>(null);
  const changed = () => {
    dbs.reload();
    void refresh(id).catch(() => undefined);
  };

  return (
    <div class="admin-columns">
      <DatabaseList conn={p.conn} dbs={dbs} chosen={database} onChoose={(name) => (setChosen(name), setMeasurement(null))} onMade={(n) => (changed(), setChosen(n))} changed={changed} />
      {database && <DatabaseDetail conn={p.conn} database={database} policies={p.policies} measurement={measurement} onMeasurement={setMeasurement} changed={changed} />}
    </div>
  );
}
