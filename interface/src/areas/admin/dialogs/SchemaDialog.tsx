// The keys of a database or of one measurement: its measurements, fields (with their types),
// tags, a tag's values when asked for and the number of series it makes. On IoTDB, a device's
// timeseries.
import { useState } from "preact/hooks";
import type { ConnectionConfig } from "../../../core/types";
import { t } from "../../../stores/i18n";
import { useAction } from "../../../stores/useAction";
import { Dialog } from "../../../ui/Dialog";
import { loadFieldKeys, loadMeasurements, loadTableStructure, loadTagCardinality, loadTagKeys, loadTagValues } from "../state";
import { Failure, Records, useLoad } from "../common";
import { deviceBelow, resultRecords } from "../model";

interface TagAnswer {
  values?: string[];
  cardinality?: number;
}

function TagRow(p: { conn: ConnectionConfig; database: string; measurement: string; tag: string }) {
  const [a, setA] = useState<TagAnswer>({});
  const { busy, error, run } = useAction();
  const ask = (what: "values" | "cardinality") =>
    what === "values"
      ? run(
          () => loadTagValues(p.conn.id, p.database, p.tag, p.measurement),
          (values) => setA((x) => ({ ...x, values })),
        )
      : run(
          () => loadTagCardinality(p.conn.id, p.database, p.measurement, p.tag),
          (r) => setA((x) => ({ ...x, cardinality: r.cardinality })),
        );
  return (
    <li class="schema-tag">
      <div class="admin-head">
        <strong>{p.tag}</strong>
        <span class="row">
          {a.cardinality !== undefined && <span role="status">{t("admin.cardinalityIs", { tag: p.tag, n: a.cardinality })}</span>}
          <button type="button" class="small" disabled={busy} aria-label={t("admin.showValuesOf", { tag: p.tag })} onClick={() => void ask("values")}>
            {t("admin.showValues")}
          </button>
          <button type="button" class="small" disabled={busy} aria-label={t("admin.countSeriesOf", { tag: p.tag })} onClick={() => void ask("cardinality")}>
            {t("admin.countSeries")}
          </button>
        </span>
      </div>
      <Failure text={error} />
      {a.values && (
        <ul class="admin-chips" aria-label={t("admin.valuesOf", { tag: p.tag })}>
          {a.values.map((v) => (
            <li>{v}</li>
          ))}
          {a.values.length === 0 && <li class="empty-state">{t("admin.noValues")}</li>}
        </ul>
      )}
    </li>
  );
}

function MeasurementSchema(p: { conn: ConnectionConfig; database: string; measurement: string }) {
  const id = p.conn.id;
  const iotdb = p.conn.dbType === "iotdb";
  const table = iotdb ? deviceBelow(p.database, p.measurement) : p.measurement;
  const structure = useLoad(() => loadTableStructure(id, p.database, table), [id, p.database, table]);
  const tags = useLoad(iotdb ? null : () => loadTagKeys(id, p.database, p.measurement), [id, p.database, p.measurement]);
  return (
    <div class="schema">
      {structure.loading && <p class="hint">{t("admin.working")}</p>}
      <Failure text={structure.error} />
      {structure.data && <Records serverColumns label={iotdb ? t("admin.timeseriesList") : t("admin.fieldsWithTypes")} empty={t("admin.noKeys")} rows={resultRecords(structure.data.fields)} />}
      {!iotdb && (
        <>
          <h4>{t("admin.tagKeys")}</h4>
          <Failure text={tags.error} />
          {tags.data && (
            <ul class="admin-items" aria-label={t("admin.tagKeys")}>
              {tags.data.map((tag) => (
                <TagRow key={tag} conn={p.conn} database={p.database} measurement={p.measurement} tag={tag} />
              ))}
              {tags.data.length === 0 && <li class="empty-state">{t("admin.noTags")}</li>}
            </ul>
          )}
        </>
      )}
    </div>
  );
}

function DatabaseSchema(p: { conn: ConnectionConfig; database: string; open: (m: string) => void }) {
  const id = p.conn.id;
  const measurements = useLoad(() => loadMeasurements(id, p.database), [id, p.database]);
  const fields = useLoad(() => loadFieldKeys(id, p.database, null), [id, p.database]);
  const tags = useLoad(() => loadTagKeys(id, p.database, null), [id, p.database]);
  return (
    <div class="schema">
      <h4>{t("admin.measurements")}</h4>
      <Failure text={measurements.error} />
      {measurements.data && (
        <ul class="admin-chips" aria-label={t("admin.measurements")}>
          {measurements.data.map((m) => (
            <li>
              <button type="button" class="link" aria-label={t("admin.schemaOf", { name: m })} onClick={() => p.open(m)}>
                {m}
              </button>
            </li>
          ))}
          {measurements.data.length === 0 && <li class="empty-state">{t("admin.noMeasurements")}</li>}
        </ul>
      )}
      <h4>{t("admin.fieldKeys")}</h4>
      <Failure text={fields.error} />
      {fields.data && (
        <ul class="admin-chips" aria-label={t("admin.fieldKeys")}>
          {[...new Set(fields.data)].map((f) => (
            <li>{f}</li>
          ))}
          {fields.data.length === 0 && <li class="empty-state">{t("admin.noKeys")}</li>}
        </ul>
      )}
      <h4>{t("admin.tagKeys")}</h4>
      <Failure text={tags.error} />
      {tags.data && (
        <ul class="admin-chips" aria-label={t("admin.tagKeys")}>
          {[...new Set(tags.data)].map((f) => (
            <li>{f}</li>
          ))}
          {tags.data.length === 0 && <li class="empty-state">{t("admin.noTags")}</li>}
        </ul>
      )}
    </div>
  );
}

/** A database's keys, or a measurement's when one is named; a database's measurements open theirs. */
export function SchemaDialog(p: { conn: ConnectionConfig; database: string; measurement?: string | null; onClose: () => void }) {
  const [measurement, setMeasurement] = useState<string | null>(p.measurement ?? null);
  const fromDatabase = !p.measurement && measurement !== null;
  return (
    <Dialog
      title={measurement ? t("admin.schemaOf", { name: measurement }) : t("admin.schemaOf", { name: p.database })}
      onClose={p.onClose}
      wide
      closeLabel={t("common.close")}
      footer={
        <>
          {fromDatabase && (
            <button type="button" onClick={() => setMeasurement(null)}>
              {t("admin.backTo", { name: p.database })}
            </button>
          )}
          <button type="button" onClick={p.onClose}>
            {t("common.close")}
          </button>
        </>
      }
    >
      {measurement ? (
        <MeasurementSchema key={measurement} conn={p.conn} database={p.database} measurement={measurement} />
      ) : (
        <DatabaseSchema conn={p.conn} database={p.database} open={setMeasurement} />
      )}
    </Dialog>
  );
}
