// What the administration panels and dialogs ask of a server: each read and each change as
// the panels name it, the server's own command behind it.
import type { ConnectionConfig } from "../../core/types";
import { adminApi } from "./api";
import type { StructureOps } from "./structureImport";

export type { BucketInfo, OrganizationInfo, RetentionPolicy, RetentionPolicyConfig, TemplateInfo } from "./api";

// InfluxDB 1.x: databases, retention policies, measurements and their schema.
export const loadDatabases = adminApi.databases;
export const createDatabase = adminApi.createDatabase;
export const dropDatabase = adminApi.dropDatabase;
export const loadDatabaseInfo = adminApi.databaseInfo;
export const loadDatabaseStats = adminApi.databaseStats;
export const loadPolicies = adminApi.policies;
export const loadPolicy = adminApi.policy;
export const createPolicy = adminApi.createPolicy;
export const alterPolicy = adminApi.alterPolicy;
export const dropPolicy = adminApi.dropPolicy;
export const dropMeasurement = adminApi.dropMeasurement;
export const loadTableStatistics = adminApi.tableStatistics;
export const loadTableSchema = adminApi.tableSchema;
export const loadTableQuery = adminApi.tableQuery;
export const refreshStructure = adminApi.refreshStructure;
export const loadPreviewTable = adminApi.previewTable;
export const loadDatabaseMetadata = adminApi.databaseMetadata;
export const loadMeasurements = adminApi.measurements;
export const loadFieldKeys = adminApi.fieldKeys;
export const loadTagKeys = adminApi.tagKeys;
export const loadTagValues = adminApi.tagValues;
export const loadTagCardinality = adminApi.tagCardinality;
export const loadTableStructure = adminApi.tableStructure;

// InfluxDB 2.x: organisations and buckets.
export const loadOrganizations = adminApi.organizations;
export const loadOrganization = adminApi.organization;
export const loadBuckets = adminApi.buckets;
export const loadBucket = adminApi.bucket;
export const createBucket = adminApi.createBucket;
export const deleteBucket = adminApi.deleteBucket;
export const setBucketRetention = adminApi.bucketRetention;

// IoTDB: storage groups, devices, time series, templates, users, functions, triggers and servers.
export const loadStorageGroups = adminApi.storageGroups;
export const createStorageGroup = adminApi.createStorageGroup;
export const deleteStorageGroup = adminApi.deleteStorageGroup;
export const loadDevices = adminApi.devices;
export const loadDeviceInfo = adminApi.deviceInfo;
export const loadTimeseries = adminApi.timeseries;
export const loadTimeseriesInfo = adminApi.timeseriesInfo;
export const loadTimeseriesStats = adminApi.timeseriesStats;
export const createTimeseries = adminApi.createTimeseries;
export const deleteTimeseries = adminApi.deleteTimeseries;
export const insert = adminApi.insert;
export const loadTemplates = adminApi.templates;
export const loadTemplate = adminApi.template;
export const createTemplate = adminApi.createTemplate;
export const mountTemplate = adminApi.mountTemplate;
export const unmountTemplate = adminApi.unmountTemplate;
export const dropTemplate = adminApi.dropTemplate;
export const loadUsers = adminApi.users;
export const loadFunctions = adminApi.functions;
export const loadTriggers = adminApi.triggers;
export const loadServerInfo = adminApi.serverInfo;
export const loadClusterInfo = adminApi.clusterInfo;

// Files the panels read and write.
export const writeFile = adminApi.writeFile;
export const readFile = adminApi.readFile;

/** What an import of a structure file does on the connection's server. */
export function opsFor(c: ConnectionConfig): StructureOps {
  const id = c.id;
  return {
    databases: () => loadDatabases(id),
    policies: async (db) => (await loadPolicies(id, db)).map((p) => p.name),
    createDatabase: (db) => createDatabase(id, db),
    createPolicy: (cfg) => createPolicy(id, cfg),
    alterPolicy: (cfg) => alterPolicy(id, cfg),
    storageGroups: () => loadStorageGroups(id),
    timeseries: async (group) => {
      const meta = (await loadDatabaseMetadata(id, group)) as { timeseries?: { name?: unknown }[] };
      return (meta.timeseries ?? []).map((s) => String(s.name ?? ""));
    },
    createStorageGroup: (group) => createStorageGroup(id, group, null),
    createTimeseries: (path, type, encoding) => createTimeseries(id, path, type, encoding, null),
  };
}
