// What the transfer screen and its dialogs ask of the core: the databases and measurements of a
// target, a write checked before it goes, an import sent in parts, and the count of this page's
// writes that tells the lists to read again.
import { signal } from "@preact/signals";
import { errorMessage } from "../../stores/notices";
import { refresh } from "../../stores/tree";
import { transferApi, type DataFormat, type DataPoint } from "./api";
import { forgetImport, noteImport, thisPage } from "./journal";
import { importInParts, type FieldMappingRecord, type ImportProgress } from "./model";

export type { BatchWriteResult, DataFormat, DataPoint, DataWriteResult } from "./api";

/** Counts the writes and imports of this page, so that lists of tables read again after one. */
export const dataWritten = signal(0);

/** Data went to the connection: its tree and this page's lists read again. */
function written(connectionId: string): void {
  dataWritten.value++;
  void refresh(connectionId).catch(() => undefined);
}

export const databasesOf = (connectionId: string) => transferApi.databases(connectionId);
export const measurementsOf = (connectionId: string, database: string) => transferApi.measurements(connectionId, database);
/** The fields the measurement holds, with the server's types. */
export const fieldsOf = async (connectionId: string, database: string, measurement: string) => (await transferApi.schema(connectionId, database, measurement)).fields;

/**
 * Reads the fields the measurement holds into `done` once its name has stayed the same for a
 * moment; a refusal leaves them unknown. Answers the cancel, for when the name or target changes.
 */
export function readFieldsSoon(connectionId: string, database: string, measurement: string, done: (fields: { name: string; field_type: string }[]) => void): () => void {
  let live = true;
  const timer = setTimeout(() => {
    fieldsOf(connectionId, database, measurement)
      .then((fields) => live && done(fields))
      .catch(() => undefined);
  }, 300);
  return () => {
    live = false;
    clearTimeout(timer);
  };
}

/** The core's shape test of a text, then its preview of the first lines. */
export async function checkText(data: string, format: DataFormat, measurement: string): Promise<string> {
  await transferApi.validate(data, format, measurement);
  return transferApi.preview(data, format, measurement, 10);
}

/** The core's line-protocol template: for the named measurement, or for a new one. */
export function writeTemplate(connectionId: string, database: string, measurement: string): Promise<string> {
  return measurement ? transferApi.insertTemplate(connectionId, database, measurement) : transferApi.measurementTemplate(connectionId, database);
}

export async function writeText(r: { connectionId: string; database: string; measurement: string; format: DataFormat; data: string; batchSize: number }) {
  const result = await transferApi.write({
    connection_id: r.connectionId,
    database: r.database,
    measurement: r.measurement,
    format: r.format,
    data: r.data,
    options: { batch_size: r.batchSize },
  });
  written(r.connectionId);
  return result;
}

export async function writePoints(connectionId: string, database: string, points: DataPoint[]) {
  const result = await transferApi.writePoints({ connection_id: connectionId, database, points });
  written(connectionId);
  return result;
}

/** How far an import got is noted before each part, so that the next page can tell when this one went away in the middle of it. */
export interface ImportRun {
  connectionId: string;
  database: string;
  measurement: string;
  file: string;
  field_mappings: FieldMappingRecord[];
  data: unknown[][];
  batchSize: number;
  partRows: number;
  skipErrors: boolean;
  stop: () => boolean;
  progress: (p: ImportProgress) => void;
}

/** Sends the rows to the core's import in parts, the progress told after each. */
export async function runImport(r: ImportRun): Promise<void> {
  const entry = {
    id: `${thisPage}-${Date.now()}`,
    file: r.file,
    database: r.database,
    measurement: r.measurement,
    total: r.data.length,
    started: new Date().toISOString(),
    page: thisPage,
  };
  try {
    await importInParts(
      r.data,
      r.partRows,
      (part, firstRow) =>
        transferApi.importRows({
          connection_id: r.connectionId,
          database: r.database,
          measurement: r.measurement,
          field_mappings: r.field_mappings,
          data: part,
          // The core names rows as the file numbers them.
          options: { batch_size: r.batchSize, skip_errors: r.skipErrors, first_row: firstRow },
        }),
      {
        skipErrors: r.skipErrors,
        stop: r.stop,
        progress: r.progress,
        describe: errorMessage,
        sending: (p, rows) => noteImport({ ...entry, done: p.done, imported: p.imported, failed: p.failed, sending: rows, updated: Date.now() }),
      },
    );
    written(r.connectionId);
  } finally {
    forgetImport(entry.id);
  }
}
