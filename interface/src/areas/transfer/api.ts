// The core's write, import and export commands, typed.
import { api } from "../../core/api";
import { type ExactNumber, parseJson, stringifyJson } from "../../core/json";
import type { ExportFormat } from "../../core/types";
import type { FieldMappingRecord, ImportCounts } from "./model";

export type DataFormat = "LineProtocol" | "Csv" | "Json";

export interface DataWriteResult {
  success: boolean;
  message: string;
  points_written: number;
  errors: string[];
  duration: number;
  rows_at_import_time: number;
}

export interface DataPoint {
  measurement: string;
  tags: Record<string, string>;
  fields: Record<string, number | boolean | string | ExactNumber>;
  timestamp: string | number | ExactNumber | null;
}

export interface BatchWriteResult {
  success: boolean;
  points_written: number;
  errors: { point: DataPoint; error: string; line: number }[];
  duration: number;
  rows_at_import_time: number;
}


export interface ExportEstimate {
  estimatedDuration: number;
  estimatedSize: number;
  estimatedSizeFormatted: string;
  rowCount: number;
}

export const transferApi = {
  validate: (data: string, format: DataFormat, measurement: string) => api().call<boolean>("validate_data_format", { data, format, measurement }),
  preview: (data: string, format: DataFormat, measurement: string, limit = 10) =>
    api().call<string>("preview_data_conversion", { data, format, measurement, limit }),
  write: (request: { connection_id: string; database: string; measurement: string; format: DataFormat; data: string; options?: { batch_size?: number } | null }) =>
    api().call<DataWriteResult>("write_data", { request }),
  // Written with every digit: a float typed 42.0 stays a float, long integers keep their digits.
  writePoints: async (request: { connection_id: string; database: string; points: DataPoint[]; precision?: string | null }) =>
    parseJson(await api().channel.callBody("write_data_points", stringifyJson({ request }))) as BatchWriteResult,
  importRows: (request: {
    connection_id: string;
    database: string;
    measurement: string;
    field_mappings: FieldMappingRecord[];
    data: unknown[][];
    options: { batch_size?: number | null; skip_errors?: boolean | null; first_row?: number | null };
  }) => api().call<ImportCounts | null>("import_data", { request }),
  formats: () => api().call<{ id: string; name: string; description: string; extension: string; mimeType: string }[]>("get_export_formats"),
  estimate: (connectionId: string, database: string, query: string, format: ExportFormat) =>
    api().call<ExportEstimate>("estimate_export_size", { connectionId, database, query, format }),
  exportTable: (connectionId: string, database: string, table: string, format: "csv" | "json", filePath: string, limit: number | null) =>
    api().call<string>("export_table_data", { connectionId, database, table, format, filePath, limit }),
  databases: (connectionId: string) => api().getDatabases(connectionId),
  /** Line protocol to start from: for a measurement's points, or for a new measurement. */
  insertTemplate: (connectionId: string, database: string, table: string) => api().call<string>("generate_insert_template", { connectionId, database, table }),
  measurementTemplate: (connectionId: string, database: string) => api().call<string>("create_measurement_template", { connectionId, database }),
  /** The measurement's fields with the types the server holds; no fields for a new measurement. */
  schema: (connectionId: string, database: string, measurement: string) =>
    api().call<{ fields: { name: string; field_type: string }[] }>("get_table_schema", { connectionId, database, measurement }),
  measurements: (connectionId: string, database: string) => api().call<string[]>("get_measurements", { connectionId, database }),
};
