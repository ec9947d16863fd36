// IoTDB: storage groups, their devices and timeseries (created with type, encoding and
// compression), inserting a row, schema templates, users, functions, triggers and the server.
import { ExactNumber } from "../../core/json";
import { useEffect, useState } from "preact/hooks";
import type { ConnectionConfig } from "../../core/types";
import { t } from "../../stores/i18n";
import { refresh } from "../../stores/tree";
import { SelectField, TextField } from "../../ui/Field";
import { SchemaDialog } from "./dialogs/SchemaDialog";
import { createStorageGroup, createTemplate, createTimeseries, deleteStorageGroup, deleteTimeseries, dropTemplate, insert, loadClusterInfo, loadDeviceInfo, loadDevices, loadFunctions, loadServerInfo, loadStorageGroups, loadTemplate, loadTemplates, loadTimeseries, loadTimeseriesInfo, loadTimeseriesStats, loadTriggers, loadUsers, mountTemplate, unmountTemplate, type TemplateInfo } from "./state";
import { Failure, FormDialog, KeyValues, NamedList, Records, confirmRemoval, openForm, useLoad, type Loaded, type NamedListWords } from "./common";
import { IOTDB_COMPRESSIONS, IOTDB_TYPES, encodingsFor, insertPairs, seriesPath } from "./model";

type Section = "schema" | "templates" | "users" | "functions" | "server";
const SECTIONS: Section[] = ["schema", "templates", "users", "functions", "server"];

function StorageGroupForm(p: { conn: ConnectionConfig; onClose: () => void; done: (name: string) => void }) {
  const [name, setName] = useState("root.");
  const [ttl, setTtl] = useState("");
  return (
    <FormDialog
      title={t("admin.newStorageGroup")}
      submitLabel={t("admin.create")}
      onClose={p.onClose}
      submit={async () => {
        const ms = ttl.trim() ? Number(ttl) : null;
        if (ms !== null && !(Number.isInteger(ms) && ms > 0)) return t("admin.ttlBad");
        await createStorageGroup(p.conn.id, name.trim(), ms);
        p.done(name.trim());
      }}
    >
      <TextField label={t("admin.storageGroupName")} value={name} onInput={setName} required />
      <TextField label={t("admin.ttl")} type="number" value={ttl} onInput={setTtl} hint={t("admin.ttlHint")} />
    </FormDialog>
  );
}

function TypeFields(p: { type: string; encoding: string; compression: string; set: (v: { type?: string; encoding?: string; compression?: string }) => void; n?: number }) {
  const suffix = p.n ? " " + p.n : "";
  return (
    <>
      <SelectField label={t("admin.dataType") + suffix} value={p.type} options={IOTDB_TYPES.map((x) => ({ value: x, label: x }))} onChange={(v) => p.set({ type: v, encoding: encodingsFor(v).includes(p.encoding) ? p.encoding : "PLAIN" })} />
      <SelectField label={t("admin.encoding") + suffix} value={p.encoding} options={encodingsFor(p.type).map((x) => ({ value: x, label: x }))} onChange={(v) => p.set({ encoding: v })} />
      <SelectField label={t("admin.compression") + suffix} value={p.compression} options={IOTDB_COMPRESSIONS.map((x) => ({ value: x, label: x }))} onChange={(v) => p.set({ compression: v })} />
    </>
  );
}

function TimeseriesForm(p: { conn: ConnectionConfig; prefix: string; onClose: () => void; done: () => void }) {
  const [path, setPath] = useState(p.prefix ? p.prefix + "." : "root.");
  const [v, setV] = useState({ type: "DOUBLE", encoding: "GORILLA", compression: "LZ4" });
  return (
    <FormDialog
      title={t("admin.newTimeseries")}
      submitLabel={t("admin.create")}
      onClose={p.onClose}
      submit={async () => {
        await createTimeseries(p.conn.id, path.trim(), v.type, v.encoding, v.compression);
        p.done();
      }}
    >
      <TextField label={t("admin.timeseriesPath")} value={path} onInput={setPath} hint={t("admin.timeseriesHint")} required />
      <div class="row">
        <TypeFields {...v} set={(x) => setV({ ...v, ...x })} />
      </div>
    </FormDialog>
  );
}

function InsertForm(p: { conn: ConnectionConfig; device: string; onClose: () => void; done: () => void }) {
  const [time, setTime] = useState(String(Date.now()));
  const [pairs, setPairs] = useState("");
  return (
    <FormDialog
      title={t("admin.insertInto", { device: p.device })}
      submitLabel={t("admin.insert")}
      onClose={p.onClose}
      submit={async () => {
        if (!/^-?\d+$/.test(time.trim())) return t("admin.timestampBad");
        const read = insertPairs(pairs);
        if (!read) return t("admin.pairsBad");
        const digits = time.trim();
        await insert(p.conn.id, p.device, Number.isSafeInteger(Number(digits)) ? Number(digits) : new ExactNumber(digits), read.measurements, read.values);
        p.done();
      }}
    >
      <TextField label={t("admin.timestamp")} value={time} onInput={setTime} hint={t("admin.timestampHint")} />
      <TextField label={t("admin.values")} value={pairs} onInput={setPairs} hint={t("admin.valuesHint")} required />
    </FormDialog>
  );
}

interface TemplateRow {
  name: string;
  type: string;
  encoding: string;
  compression: string;
}

function TemplateForm(p: { conn: ConnectionConfig; onClose: () => void; done: () => void }) {
  const [name, setName] = useState("");
  const [rows, setRows] = useState<TemplateRow[]>([{ name: "", type: "DOUBLE", encoding: "GORILLA", compression: "LZ4" }]);
  const set = (i: number, x: Partial<TemplateRow>) => setRows(rows.map((r, j) => (j === i ? { ...r, ...x } : r)));
  return (
    <FormDialog
      title={t("admin.newTemplate")}
      submitLabel={t("admin.create")}
      wide
      onClose={p.onClose}
      submit={async () => {
        if (!name.trim()) return t("admin.nameNeeded");
        const used = rows.filter((r) => r.name.trim());
        if (!used.length) return t("admin.templateEmpty");
        const info: TemplateInfo = {
          name: name.trim(),
          measurements: used.map((r) => r.name.trim()),
          data_types: used.map((r) => r.type),
          encodings: used.map((r) => r.encoding),
          compressions: used.map((r) => r.compression),
        };
        await createTemplate(p.conn.id, info);
        p.done();
      }}
    >
      <TextField label={t("admin.templateName")} value={name} onInput={setName} required />
      {rows.map((r, i) => (
        <div class="row">
          <TextField label={t("admin.measurementN", { n: i + 1 })} value={r.name} onInput={(v) => set(i, { name: v })} />
          <TypeFields type={r.type} encoding={r.encoding} compression={r.compression} n={i + 1} set={(x) => set(i, x)} />
        </div>
      ))}
      <button type="button" onClick={() => setRows([...rows, { name: "", type: "DOUBLE", encoding: "GORILLA", compression: "LZ4" }])}>
        {t("admin.addMeasurement")}
      </button>
    </FormDialog>
  );
}

function MountForm(p: { conn: ConnectionConfig; template: string; unmount: boolean; onClose: () => void }) {
  const [path, setPath] = useState("root.");
  return (
    <FormDialog
      title={t(p.unmount ? "admin.unmountTitle" : "admin.mountTitle", { name: p.template })}
      submitLabel={t(p.unmount ? "admin.unmount" : "admin.mount")}
      onClose={p.onClose}
      submit={async () => {
        if (p.unmount) await unmountTemplate(p.conn.id, p.template, path.trim());
        else await mountTemplate(p.conn.id, p.template, path.trim());
      }}
    >
      <TextField label={t("admin.mountPath")} value={path} onInput={setPath} required />
    </FormDialog>
  );
}

/** The server's storage groups: chosen, made and deleted. */
function GroupList(p: { conn: ConnectionConfig; groups: Loaded<string[]>; chosen: string | null; onChoose: (name: string) => void; onMade: (name: string) => void; changed: () => void }) {
  const words: NamedListWords = {
    title: t("admin.storageGroups"),
    listLabel: t("admin.storageGroupList"),
    newLabel: t("admin.newStorageGroup"),
    remove: t("admin.delete"),
    removeLabel: (name) => t("admin.deleteStorageGroupNamed", { name }),
    confirmTitle: t("admin.deleteStorageGroup"),
    confirmMessage: (name) => t("admin.deleteStorageGroupConfirm", { name }),
    removed: (name) => t("admin.storageGroupDeleted", { name }),
    empty: t("admin.noStorageGroups"),
  };
  return (
    <NamedList
      words={words}
      items={p.groups}
      chosen={p.chosen}
      onChoose={p.onChoose}
      form={(close) => <StorageGroupForm conn={p.conn} onClose={close} done={p.onMade} />}
      remove={(name) => deleteStorageGroup(p.conn.id, name)}
      changed={p.changed}
    />
  );
}

/** The devices of the chosen storage group, one of them chosen. */
function DeviceList(p: { conn: ConnectionConfig; group: string; devices: Loaded<string[]>; chosen: string | null; onChoose: (name: string) => void; changed: () => void }) {
  const { group: sg, devices, chosen: dev } = p;
  return (
    <section class="admin-list" aria-label={t("admin.devicesOf", { name: sg })}>
      <div class="admin-head">
        <h3>{t("admin.devicesOf", { name: sg })}</h3>
        <button type="button" onClick={() => openForm((close) => <TimeseriesForm conn={p.conn} prefix={dev ?? sg} onClose={close} done={p.changed} />)}>
          {t("admin.newTimeseries")}
        </button>
      </div>
      <Failure text={devices.error} />
      <ul class="admin-items" aria-label={t("admin.deviceList")}>
        {(devices.data ?? []).map((name) => (
          <li class={name === dev ? "chosen" : ""}>
            <button type="button" class="link" aria-pressed={name === dev ? "true" : "false"} onClick={() => p.onChoose(name)}>
              {name}
            </button>
          </li>
        ))}
      </ul>
      {devices.data && devices.data.length === 0 && <p class="empty-state">{t("admin.noDevices")}</p>}
    </section>
  );
}

/** A timeseries of the device: chosen for its details, or deleted. */
function SeriesItem(p: { conn: ConnectionConfig; path: string; chosen: boolean; onChoose: () => void; onDeleted: () => void }) {
  const path = p.path;
  return (
    <li class={p.chosen ? "chosen" : ""}>
      <button type="button" class="link" aria-pressed={p.chosen ? "true" : "false"} onClick={p.onChoose}>
        {path}
      </button>
      <button
        type="button"
        class="danger small"
        aria-label={t("admin.deleteTimeseriesNamed", { name: path })}
        onClick={() =>
          confirmRemoval({
            title: t("admin.deleteTimeseries"),
            message: t("admin.deleteTimeseriesConfirm", { name: path }),
            confirm: t("admin.delete"),
            run: () => deleteTimeseries(p.conn.id, path),
            done: t("admin.timeseriesDeleted", { name: path }),
            after: p.onDeleted,
          })
        }
      >
        {t("admin.delete")}
      </button>
    </li>
  );
}

/** The chosen device: its details, its timeseries, and the chosen one's details and statistics. */
function DeviceDetail(p: { conn: ConnectionConfig; group: string; device: string; series: Loaded<string[]>; chosen: string | null; onChoose: (path: string | null) => void; changed: () => void }) {
  const id = p.conn.id;
  const { group: sg, device: dev, series, chosen: chosenSeries } = p;
  const devInfo = useLoad(() => loadDeviceInfo(id, dev), [id, dev]);
  const seriesInfo = useLoad(chosenSeries ? () => loadTimeseriesInfo(id, chosenSeries) : null, [id, chosenSeries]);
  const seriesStats = useLoad(chosenSeries ? () => loadTimeseriesStats(id, chosenSeries) : null, [id, chosenSeries]);
  return (
    <section class="admin-detail" aria-label={t("admin.timeseriesOf", { name: dev })}>
      <div class="admin-head">
        <h3>{t("admin.timeseriesOf", { name: dev })}</h3>
        <button type="button" onClick={() => openForm((close) => <InsertForm conn={p.conn} device={dev} onClose={close} done={() => (series.reload(), seriesStats.reload())} />)}>
          {t("admin.insertData")}
        </button>
        <button type="button" aria-label={t("admin.schemaOf", { name: dev })} onClick={() => openForm((close) => <SchemaDialog conn={p.conn} database={sg} measurement={dev} onClose={close} />)}>
          {t("admin.schema")}
        </button>
      </div>
      <Failure text={devInfo.error} />
      {devInfo.data && <KeyValues label={t("admin.deviceInfo")} value={devInfo.data} />}
      <Failure text={series.error} />
      <ul class="admin-items" aria-label={t("admin.timeseriesList")}>
        {(series.data ?? []).map((name) => {
          const path = seriesPath(dev, name);
          return <SeriesItem conn={p.conn} path={path} chosen={path === chosenSeries} onChoose={() => p.onChoose(path)} onDeleted={() => (p.onChoose(null), p.changed())} />;
        })}
      </ul>
      {chosenSeries && (
        <>
          <Failure text={seriesInfo.error} />
          {seriesInfo.data && <KeyValues label={t("admin.timeseriesInfo")} value={seriesInfo.data} />}
          <Failure text={seriesStats.error} />
          {seriesStats.data && <KeyValues label={t("admin.timeseriesStats")} value={seriesStats.data} />}
        </>
      )}
    </section>
  );
}

function Schema(p: { conn: ConnectionConfig; group?: string | null }) {
  const id = p.conn.id;
  const groups = useLoad(() => loadStorageGroups(id), [id]);
  const [group, setGroup] = useState<string | null>(p.group ?? null);
  const [device, setDevice] = useState<string | null>(null);
  useEffect(() => {
    if (p.group) setGroup(p.group);
  }, [p.group]);
  useEffect(() => {
    if (!group && groups.data?.length) setGroup(groups.data[0]);
  }, [groups.data]);
  const sg = group && (groups.data ?? []).includes(group) ? group : null;
  const devices = useLoad(sg ? () => loadDevices(id, sg) : null, [id, sg]);
  const dev = device && (devices.data ?? []).includes(device) ? device : null;
  const series = useLoad(sg && dev ? () => loadTimeseries(id, sg, dev) : null, [id, sg, dev]);
  const [chosenSeries, setChosenSeries] = useState<string | null>(null);
  const changed = () => {
    groups.reload();
    devices.reload();
    series.reload();
    void refresh(id).catch(() => undefined);
  };

  return (
    <div class="admin-columns three">
      <GroupList conn={p.conn} groups={groups} chosen={sg} onChoose={(name) => (setGroup(name), setDevice(null), setChosenSeries(null))} onMade={(n) => (changed(), setGroup(n))} changed={changed} />
      {sg && <DeviceList conn={p.conn} group={sg} devices={devices} chosen={dev} onChoose={(name) => (setDevice(name), setChosenSeries(null))} changed={changed} />}
      {sg && dev && <DeviceDetail conn={p.conn} group={sg} device={dev} series={series} chosen={chosenSeries} onChoose={setChosenSeries} changed={changed} />}
    </div>
  );
}

function Templates(p: { conn: ConnectionConfig }) {
  const id = p.conn.id;
  const list = useLoad(() => loadTemplates(id), [id]);
  const [chosen, setChosen] = useState<string | null>(null);
  const info = useLoad(chosen ? () => loadTemplate(id, chosen) : null, [id, chosen]);
  return (
    <div class="admin-columns">
      <section class="admin-list" aria-label={t("admin.templates")}>
        <div class="admin-head">
          <h3>{t("admin.templates")}</h3>
          <button type="button" onClick={() => openForm((close) => <TemplateForm conn={p.conn} onClose={close} done={list.reload} />)}>
            {t("admin.newTemplate")}
          </button>
        </div>
        <Failure text={list.error} />
        <ul class="admin-items" aria-label={t("admin.templateList")}>
          {(list.data ?? []).map((name) => (
            <li class={name === chosen ? "chosen" : ""}>
              <button type="button" class="link" aria-pressed={name === chosen ? "true" : "false"} onClick={() => setChosen(name)}>
                {name}
              </button>
            </li>
          ))}
        </ul>
        {list.data && list.data.length === 0 && <p class="empty-state">{t("admin.noTemplates")}</p>}
      </section>
      {chosen && (
        <section class="admin-detail" aria-label={t("admin.templateNamed", { name: chosen })}>
          <h3>{t("admin.templateNamed", { name: chosen })}</h3>
          <div class="row">
            <button type="button" onClick={() => openForm((close) => <MountForm conn={p.conn} template={chosen} unmount={false} onClose={close} />)}>
              {t("admin.mount")}
            </button>
            <button type="button" onClick={() => openForm((close) => <MountForm conn={p.conn} template={chosen} unmount onClose={close} />)}>
              {t("admin.unmount")}
            </button>
            <button
              type="button"
              class="danger"
              aria-label={t("admin.dropTemplateNamed", { name: chosen })}
              onClick={() =>
                confirmRemoval({
                  title: t("admin.dropTemplate"),
                  message: t("admin.dropTemplateConfirm", { name: chosen }),
                  confirm: t("admin.drop"),
                  run: () => dropTemplate(id, chosen),
                  done: t("admin.templateDropped", { name: chosen }),
                  after: () => (setChosen(null), list.reload()),
                })
              }
            >
              {t("admin.drop")}
            </button>
          </div>
          <Failure text={info.error} />
          {info.data && (
            <Records
              label={t("admin.templateMeasurements")}
              empty={t("admin.templateEmpty")}
              rows={info.data.measurements.map((m, i) => ({
                [t("admin.measurement")]: m,
                [t("admin.dataType")]: info.data!.data_types[i] ?? "",
                [t("admin.encoding")]: info.data!.encodings[i] ?? "",
                [t("admin.compression")]: info.data!.compressions[i] ?? "",
              }))}
            />
          )}
        </section>
      )}
    </div>
  );
}

function Users(p: { conn: ConnectionConfig }) {
  const users = useLoad(() => loadUsers(p.conn.id), [p.conn.id]);
  return (
    <section aria-label={t("admin.users")}>
      <h3>{t("admin.users")}</h3>
      <p class="hint">{t("admin.usersHint")}</p>
      <Failure text={users.error} />
      {users.data && (
        <Records
          label={t("admin.users")}
          empty={t("admin.noUsers")}
          rows={users.data.map((u) => ({ [t("admin.userName")]: u.username, [t("admin.isAdmin")]: u.is_admin ? t("admin.yes") : "", [t("admin.privileges")]: u.privileges.join(", ") }))}
        />
      )}
    </section>
  );
}

function Functions(p: { conn: ConnectionConfig }) {
  const functions = useLoad(() => loadFunctions(p.conn.id), [p.conn.id]);
  const triggers = useLoad(() => loadTriggers(p.conn.id), [p.conn.id]);
  return (
    <>
      <section aria-label={t("admin.functions")}>
        <h3>{t("admin.functions")}</h3>
        <Failure text={functions.error} />
        <Records label={t("admin.functions")} rows={functions.data} empty={t("admin.noFunctions")} />
      </section>
      <section aria-label={t("admin.triggers")}>
        <h3>{t("admin.triggers")}</h3>
        <Failure text={triggers.error} />
        <Records label={t("admin.triggers")} rows={triggers.data} empty={t("admin.noTriggers")} />
      </section>
    </>
  );
}

function Server(p: { conn: ConnectionConfig }) {
  const server = useLoad(() => loadServerInfo(p.conn.id), [p.conn.id]);
  const cluster = useLoad(() => loadClusterInfo(p.conn.id), [p.conn.id]);
  return (
    <>
      <section aria-label={t("admin.server")}>
        <h3>{t("admin.server")}</h3>
        <Failure text={server.error} />
        <KeyValues label={t("admin.server")} value={server.data} />
      </section>
      <section aria-label={t("admin.cluster")}>
        <h3>{t("admin.cluster")}</h3>
        <Failure text={cluster.error} />
        <Records label={t("admin.cluster")} rows={cluster.data} empty={t("admin.noNodes")} />
      </section>
    </>
  );
}

export function IoTDBPanel(p: { conn: ConnectionConfig; group?: string | null }) {
  const [section, setSection] = useState<Section>("schema");
  return (
    <div>
      <div class="admin-sections" role="tablist" aria-label={t("admin.sections")}>
        {SECTIONS.map((s) => (
          <button type="button" role="tab" aria-selected={s === section ? "true" : "false"} onClick={() => setSection(s)}>
            {t("admin.section." + s)}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={t("admin.section." + section)}>
        {section === "schema" && <Schema conn={p.conn} group={p.group} />}
        {section === "templates" && <Templates conn={p.conn} />}
        {section === "users" && <Users conn={p.conn} />}
        {section === "functions" && <Functions conn={p.conn} />}
        {section === "server" && <Server conn={p.conn} />}
      </div>
    </div>
  );
}
