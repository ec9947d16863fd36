// The core's administration commands, typed: InfluxDB 1.x databases and retention policies,
// 2.x organisations and buckets, and IoTDB's schema, users, functions, triggers and servers.
import { api } from "../../core/api";
import { ExactNumber, stringifyJson } from "../../core/json";
import type { QueryResult } from "../../core/types";

export interface RetentionPolicy {
  name: string;
  duration: string;
  shardGroupDuration: string;
  replicaN: number;
  default: boolean;
}

export interface RetentionPolicyConfig {
  name: string;
  database: string;
  duration: string;
  shard_duration?: string | null;
  replica_n?: number | null;
  default?: boolean | null;
}

export interface DatabaseInfo {
  name: string;
  retention_policies: RetentionPolicy[];
  measurements: { name: string; fields: unknown[]; tags: unknown[]; last_write: string | null; series_count: number | null }[];
  created_at: string | null;
}

export interface DatabaseStats {
  name: string;
  size: number;
  series_count: number;
  measurement_count: number;
  retention_policies: RetentionPolicy[];
  last_write: string | null;
}

export interface OrganizationInfo {
  id: string;
  name: string;
  description: string | null;
  createdAt: string | null;
  updatedAt: string | null;
}

export interface BucketInfo {
  id: string;
  name: string;
  orgId: string;
  orgName: string;
  retentionPeriod: number | null;
  description: string | null;
  createdAt: string | null;
  updatedAt: string | null;
}

export interface TemplateInfo {
  name: string;
  measurements: string[];
  data_types: string[];
  encodings: string[];
  compressions: string[];
}

export interface IoTDBUser {
  username: string;
  is_admin: boolean;
  privileges: string[];
}

const call = <R>(name: string, args: object) => api().call<R>(name, args);

export const adminApi = {
  // InfluxDB 1.x
  databases: (connectionId: string) => api().getDatabases(connectionId),
  createDatabase: (connectionId: string, databaseName: string) => call<null>("create_database", { connectionId, databaseName }),
  dropDatabase: (connectionId: string, databaseName: string) => call<null>("drop_database", { connectionId, databaseName }),
  databaseInfo: (connectionId: string, database: string) => call<DatabaseInfo>("get_database_info", { connectionId, database }),
  databaseStats: (connectionId: string, database: string) => call<DatabaseStats>("get_database_stats", { connectionId, database }),
  policies: (connectionId: string, database: string) => call<RetentionPolicy[]>("get_retention_policies", { connectionId, database }),
  policy: (connectionId: string, database: string, policyName: string) => call<RetentionPolicy>("get_retention_policy", { connectionId, database, policyName }),
  createPolicy: (connectionId: string, config: RetentionPolicyConfig) => call<null>("create_retention_policy", { connectionId, config }),
  alterPolicy: (connectionId: string, config: RetentionPolicyConfig) => call<null>("alter_retention_policy", { connectionId, config }),
  dropPolicy: (connectionId: string, database: string, policyName: string) => call<null>("drop_retention_policy", { connectionId, database, policyName }),
  dropMeasurement: (connectionId: string, database: string, measurement: string) => call<null>("drop_measurement", { connectionId, database, measurement }),
  tableStatistics: (connectionId: string, database: string, table: string) => call<Record<string, unknown>>("get_table_statistics", { connectionId, database, table }),
  tableSchema: (connectionId: string, database: string, measurement: string) =>
    call<{ tags: { name: string; values: string[]; cardinality: number }[]; fields: { name: string; field_type: string; last_value: unknown }[] }>("get_table_schema", { connectionId, database, measurement }),
  tableQuery: (connectionId: string, database: string, table: string, queryType: "COUNT" | "FIRST" | "LAST") =>
    call<QueryResult>("execute_table_query", { connectionId, database, table, queryType }),
  refreshStructure: (connectionId: string, database: string) => call<null>("refresh_database_structure", { connectionId, database }),
  previewTable: (connectionId: string, database: string, table: string, limit: number) => call<QueryResult>("preview_table_data", { connectionId, database, table, limit }),
  databaseMetadata: (connectionId: string, database: string) => call<unknown>("export_database_metadata", { connectionId, database }),
  // keys and values of a database or one of its measurements
  measurements: (connectionId: string, database: string) => call<string[]>("show_measurements", { connectionId, database }),
  fieldKeys: (connectionId: string, database: string, measurement: string | null) => call<string[]>("get_field_keys", { connectionId, database, measurement }),
  tagKeys: (connectionId: string, database: string, measurement: string | null) => call<string[]>("get_tag_keys", { connectionId, database, measurement }),
  tagValues: (connectionId: string, database: string, tagKey: string, measurement: string | null) =>
    call<string[]>("get_tag_values", { connectionId, database, tagKey, measurement }),
  tagCardinality: (connectionId: string, database: string, table: string, tag: string) =>
    call<{ cardinality: number; database: string; table: string; tag: string }>("get_tag_cardinality", { connectionId, database, table, tag }),
  tableStructure: (connectionId: string, database: string, table: string) =>
    call<{ measurement: string; fields: QueryResult; tags: QueryResult }>("get_table_structure", { connectionId, database, table }),

  // InfluxDB 2.x
  organizations: (connectionId: string) => call<string[]>("get_influxdb2_organizations", { connectionId }),
  organization: (connectionId: string, orgName: string) => call<OrganizationInfo>("get_organization_info", { connectionId, orgName }),
  buckets: (connectionId: string, orgName: string | null) => call<string[]>("get_influxdb2_buckets", { connectionId, orgName }),
  bucket: (connectionId: string, bucketName: string) => call<BucketInfo>("get_bucket_info", { connectionId, bucketName }),
  createBucket: (connectionId: string, request: { name: string; orgId: string; retentionPeriod: number | null; description: string | null }) =>
    call<null>("create_influxdb2_bucket", { connectionId, request }),
  deleteBucket: (connectionId: string, bucketName: string) => call<null>("delete_influxdb2_bucket", { connectionId, bucketName }),
  bucketRetention: (connectionId: string, bucketName: string, retentionPeriod: number | null) =>
    call<null>("update_bucket_retention", { connectionId, bucketName, retentionPeriod }),

  // IoTDB
  storageGroups: (connectionId: string) => call<string[]>("get_iotdb_storage_groups", { connectionId }),
  createStorageGroup: (connectionId: string, storageGroup: string, ttl: number | null) => call<null>("create_iotdb_storage_group", { connectionId, storageGroup, ttl }),
  deleteStorageGroup: (connectionId: string, storageGroup: string) => call<null>("delete_iotdb_storage_group", { connectionId, storageGroup }),
  devices: (connectionId: string, storageGroup: string) => call<string[]>("get_iotdb_devices", { connectionId, storageGroup }),
  deviceInfo: (connectionId: string, devicePath: string) => call<Record<string, unknown>>("get_iotdb_device_info", { connectionId, devicePath }),
  timeseries: (connectionId: string, storageGroup: string, device: string) => call<string[]>("get_iotdb_timeseries", { connectionId, storageGroup, device }),
  timeseriesInfo: (connectionId: string, timeseriesPath: string) => call<Record<string, unknown>>("get_iotdb_timeseries_info", { connectionId, timeseriesPath }),
  timeseriesStats: (connectionId: string, timeseriesPath: string) => call<Record<string, unknown>>("get_iotdb_timeseries_statistics", { connectionId, timeseriesPath }),
  createTimeseries: (connectionId: string, timeseriesPath: string, dataType: string, encoding: string | null, compression: string | null) =>
    call<null>("create_iotdb_timeseries", { connectionId, timeseriesPath, dataType, encoding, compression }),
  deleteTimeseries: (connectionId: string, timeseriesPath: string) => call<null>("delete_iotdb_timeseries", { connectionId, timeseriesPath }),
  // The time goes as the digits typed: a nanosecond time is past what a JS number holds.
  insert: async (connectionId: string, devicePath: string, timestamp: number | ExactNumber, measurements: string[], values: string[]) => {
    await api().channel.callBody("insert_iotdb_data", stringifyJson({ connectionId, devicePath, timestamp, measurements, values }));
    return null;
  },
  templates: (connectionId: string) => call<string[]>("get_iotdb_templates", { connectionId }),
  template: (connectionId: string, templateName: string) => call<TemplateInfo>("get_iotdb_template_info", { connectionId, templateName }),
  createTemplate: (connectionId: string, templateInfo: TemplateInfo) => call<null>("create_iotdb_template", { connectionId, templateInfo }),
  mountTemplate: (connectionId: string, templateName: string, path: string) => call<null>("mount_iotdb_template", { connectionId, templateName, path }),
  unmountTemplate: (connectionId: string, templateName: string, path: string) => call<null>("unmount_iotdb_template", { connectionId, templateName, path }),
  dropTemplate: (connectionId: string, templateName: string) => call<null>("drop_iotdb_template", { connectionId, templateName }),
  users: (connectionId: string) => call<IoTDBUser[]>("get_iotdb_users", { connectionId }),
  functions: (connectionId: string) => call<Record<string, unknown>[]>("get_iotdb_functions", { connectionId }),
  triggers: (connectionId: string) => call<Record<string, unknown>[]>("get_iotdb_triggers", { connectionId }),
  serverInfo: (connectionId: string) => call<Record<string, unknown>>("get_iotdb_server_info", { connectionId }),
  clusterInfo: (connectionId: string) => call<Record<string, unknown>[]>("get_iotdb_cluster_info", { connectionId }),

  // A structure document written to or read from a file the person named.
  writeFile: (path: string, content: string) => call<null>("write_file", { path, content }),
  readFile: (path: string) => call<string>("read_file", { path }),
};
