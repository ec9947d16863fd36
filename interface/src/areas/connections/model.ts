// The connection form's model: which fields each kind of server needs, and the record it makes.
import type { ConnectionConfig, DbType } from "../../core/types";

export type Kind = "influxdb" | "iotdb" | "object-storage";
export type Version = "1.x" | "2.x" | "3.x";

export interface FormState {
  id: string;
  name: string;
  description: string;
  kind: Kind;
  version: Version;
  host: string;
  port: string;
  ssl: boolean;
  username: string;
  password: string;
  database: string;
  retentionPolicy: string;
  token: string;
  organization: string;
  bucket: string;
  v1Compat: boolean;
  language: string;
  timeout: string;
  connectionTimeout: string;
  queryTimeout: string;
  proxyEnabled: boolean;
  proxyType: "http" | "https" | "socks5";
  proxyHost: string;
  proxyPort: string;
  proxyUser: string;
  proxyPassword: string;
  endpoint: string;
  region: string;
  accessKey: string;
  secretKey: string;
  pathStyle: boolean;
  iotdbFetchSize: string;
  iotdbTimeZone: string;
  iotdbPoolSize: string;
  iotdbCompression: boolean;
  /** The saved record being edited, whose other members are kept. */
  base: ConnectionConfig | null;
}

export function defaultPort(kind: Kind, version: Version): string {
  if (kind === "iotdb") return "6667";
  if (kind === "object-storage") return "9000";
  return version === "3.x" ? "8181" : "8086";
}

export function defaultLanguage(kind: Kind, version: Version): string {
  if (kind === "iotdb") return "SQL";
  if (kind === "influxdb" && version === "2.x") return "Flux";
  if (kind === "influxdb" && version === "3.x") return "SQL";
  return "InfluxQL";
}

export function languagesFor(kind: Kind, version: Version): string[] {
  if (kind === "iotdb") return ["SQL"];
  if (kind === "object-storage") return ["SQL"];
  if (version === "2.x") return ["Flux", "InfluxQL"];
  if (version === "3.x") return ["SQL", "InfluxQL"];
  return ["InfluxQL"];
}

export function emptyForm(id: string): FormState {
  return {
    id,
    name: "",
    description: "",
    kind: "influxdb",
    version: "1.x",
    host: "127.0.0.1",
    port: "8086",
    ssl: false,
    username: "",
    password: "",
    database: "",
    retentionPolicy: "",
    token: "",
    organization: "",
    bucket: "",
    v1Compat: false,
    language: "InfluxQL",
    timeout: "30",
    connectionTimeout: "30",
    queryTimeout: "60",
    proxyEnabled: false,
    proxyType: "http",
    proxyHost: "",
    proxyPort: "",
    proxyUser: "",
    proxyPassword: "",
    endpoint: "",
    region: "",
    accessKey: "",
    secretKey: "",
    pathStyle: true,
    iotdbFetchSize: "10000",
    iotdbTimeZone: "Asia/Shanghai",
    iotdbPoolSize: "5",
    iotdbCompression: true,
    base: null,
  };
}

function versionOf(v: string | null): Version {
  if (v && v.startsWith("3")) return "3.x";
  if (v && v.startsWith("2")) return "2.x";
  return "1.x";
}

/** The form of a saved record; secrets stay empty (the core never shows them). */
export function formOf(c: ConnectionConfig): FormState {
  const f = emptyForm(c.id);
  const kind: Kind = c.dbType === "iotdb" ? "iotdb" : c.dbType === "object-storage" ? "object-storage" : "influxdb";
  const s3 = c.driverConfig?.s3 ?? null;
  const io = c.driverConfig?.iotdb ?? null;
  return {
    ...f,
    name: c.name,
    description: c.description ?? "",
    kind,
    version: versionOf(c.version),
    host: c.host,
    port: String(c.port),
    ssl: c.ssl,
    username: c.username ?? "",
    database: c.database ?? "",
    retentionPolicy: c.retentionPolicy ?? "",
    organization: c.v2Config?.organization ?? "",
    bucket: c.v2Config?.bucket ?? "",
    v1Compat: c.v2Config?.v1CompatibilityApi ?? false,
    language: c.defaultQueryLanguage ?? defaultLanguage(kind, versionOf(c.version)),
    timeout: String(c.timeout),
    connectionTimeout: String(c.connectionTimeout),
    queryTimeout: String(c.queryTimeout),
    proxyEnabled: c.proxyConfig?.enabled ?? false,
    proxyType: c.proxyConfig?.proxyType ?? "http",
    proxyHost: c.proxyConfig?.host ?? "",
    proxyPort: c.proxyConfig ? String(c.proxyConfig.port) : "",
    proxyUser: c.proxyConfig?.username ?? "",
    endpoint: s3?.endpoint ?? "",
    region: s3?.region ?? "",
    accessKey: (s3?.accessKey as string | null | undefined) ?? "",
    pathStyle: s3?.pathStyle ?? true,
    iotdbFetchSize: io ? String(io.fetchSize) : f.iotdbFetchSize,
    iotdbTimeZone: io ? io.timeZone : f.iotdbTimeZone,
    iotdbPoolSize: io ? String(io.sessionPoolSize) : f.iotdbPoolSize,
    iotdbCompression: io ? io.enableCompression : true,
    base: c,
  };
}

export type Problem = { field: keyof FormState; key: string };

function whole(v: string): number | null {
  if (!/^\d+$/.test(v.trim())) return null;
  return Number(v.trim());
}

/** What keeps the form from being saved, as catalogue keys. */
export function problems(f: FormState): Problem[] {
  const out: Problem[] = [];
  if (!f.name.trim()) out.push({ field: "name", key: "connections.error.name" });
  if (f.kind === "object-storage") {
    if (!f.endpoint.trim() && !f.host.trim()) out.push({ field: "endpoint", key: "connections.error.endpoint" });
  } else {
    if (!f.host.trim()) out.push({ field: "host", key: "connections.error.host" });
    const port = whole(f.port);
    if (port === null || port < 1 || port > 65535) out.push({ field: "port", key: "connections.error.port" });
  }
  for (const k of ["timeout", "connectionTimeout", "queryTimeout"] as const)
    if (whole(f[k]) === null) out.push({ field: k, key: "connections.error.number" });
  if (f.proxyEnabled) {
    const pp = whole(f.proxyPort);
    if (!f.proxyHost.trim() || pp === null || pp > 65535) out.push({ field: "proxyHost", key: "connections.error.proxy" });
  }
  if (f.kind === "influxdb" && f.version === "2.x" && !f.organization.trim())
    out.push({ field: "organization", key: "connections.error.organization" });
  return out;
}

const opt = (s: string) => (s.trim() === "" ? null : s.trim());

/** Host and port of an endpoint address such as http://127.0.0.1:9000. */
export function splitEndpoint(endpoint: string): { host: string; port: number; ssl: boolean } | null {
  try {
    const u = new URL(endpoint.includes("://") ? endpoint : "http://" + endpoint);
    const ssl = u.protocol === "https:";
    return { host: u.hostname, port: u.port ? Number(u.port) : ssl ? 443 : 80, ssl };
  } catch {
    return null;
  }
}

/**
 * The connection record of the form. Secrets left empty are sent absent (empty for the token),
 * which the core reads as "keep the stored one" when a saved connection is updated.
 */
export function configOf(f: FormState): ConnectionConfig {
  const b = f.base;
  const dbType: DbType = f.kind;
  let host = f.host.trim();
  let port = whole(f.port) ?? 0;
  let ssl = f.ssl;
  if (f.kind === "object-storage" && f.endpoint.trim()) {
    const e = splitEndpoint(f.endpoint.trim());
    if (e) ({ host, port, ssl } = e);
  }
  const influx2 = f.kind === "influxdb" && (f.version === "2.x" || f.version === "3.x");
  const c: ConnectionConfig = {
    id: f.id,
    name: f.name.trim(),
    description: opt(f.description),
    dbType,
    version: f.kind === "influxdb" ? f.version : f.kind === "iotdb" ? "1.x" : null,
    host,
    port,
    username: opt(f.kind === "object-storage" ? f.accessKey : f.username),
    password: f.kind === "object-storage" ? (f.secretKey === "" ? null : f.secretKey) : f.password === "" ? null : f.password,
    database: f.kind === "influxdb" && f.version !== "2.x" ? opt(f.database) : f.kind === "influxdb" ? opt(f.bucket) : null,
    ssl,
    timeout: whole(f.timeout) ?? 30,
    connectionTimeout: whole(f.connectionTimeout) ?? 30,
    queryTimeout: whole(f.queryTimeout) ?? 60,
    defaultQueryLanguage: f.language || null,
    proxyConfig: f.proxyEnabled || (b?.proxyConfig && f.proxyHost.trim())
      ? {
          enabled: f.proxyEnabled,
          host: f.proxyHost.trim(),
          port: whole(f.proxyPort) ?? 0,
          username: opt(f.proxyUser),
          password: f.proxyPassword === "" ? null : f.proxyPassword,
          proxyType: f.proxyType,
        }
      : null,
    retentionPolicy: f.kind === "influxdb" && f.version === "1.x" ? opt(f.retentionPolicy) : null,
    v2Config: influx2
      ? { apiToken: f.token, organization: f.organization.trim(), bucket: opt(f.version === "2.x" ? f.bucket : f.database), v1CompatibilityApi: f.v1Compat }
      : null,
    driverConfig:
      f.kind === "iotdb"
        ? {
            iotdb: {
              sessionPoolSize: whole(f.iotdbPoolSize) ?? 5,
              enableCompression: f.iotdbCompression,
              timeZone: f.iotdbTimeZone || "Asia/Shanghai",
              fetchSize: whole(f.iotdbFetchSize) ?? 10000,
              enableRedirection: b?.driverConfig?.iotdb?.enableRedirection ?? true,
              maxRetryCount: b?.driverConfig?.iotdb?.maxRetryCount ?? 3,
              retryIntervalMs: b?.driverConfig?.iotdb?.retryIntervalMs ?? 1000,
            },
            s3: null,
          }
        : f.kind === "object-storage"
          ? {
              iotdb: null,
              s3: {
                ...(b?.driverConfig?.s3 ?? {}),
                provider: b?.driverConfig?.s3?.provider ?? "s3",
                endpoint: opt(f.endpoint),
                region: opt(f.region),
                accessKey: opt(f.accessKey),
                secretKey: f.secretKey === "" ? null : f.secretKey,
                useSSL: ssl,
                pathStyle: f.pathStyle,
                sessionToken: null,
              },
            }
          : null,
    created_at: b?.created_at ?? null,
    updated_at: b?.updated_at ?? null,
  };
  return c;
}

/** The kind and version a detection names ("influxdb2", "iotdb", ...). */
export function detectedKind(t: string): { kind: Kind; version: Version } | null {
  switch (t) {
    case "influxdb1": return { kind: "influxdb", version: "1.x" };
    case "influxdb2": return { kind: "influxdb", version: "2.x" };
    case "influxdb3": return { kind: "influxdb", version: "3.x" };
    case "iotdb": return { kind: "iotdb", version: "1.x" };
    default: return null;
  }
}

/** The settings the core proposes for a detected server. */
export interface ConfigSuggestions {
  detected_type: string;
  version: string;
  default_database?: string;
  default_bucket?: string;
  default_org?: string;
  query_language?: string;
  auth_method?: string;
  required_fields?: string[];
  performance_tips?: string[];
}

/**
 * The form with the core's proposals filled in: the detected kind, its query language when the
 * kind offers it, and the database, bucket and organization only where the person left them
 * empty. `changed` names the fields that took a new value.
 */
export function applySuggestions(f: FormState, s: ConfigSuggestions): { form: FormState; changed: (keyof FormState)[] } {
  const next: FormState = { ...f };
  const k = detectedKind(s.detected_type);
  if (k && (k.kind !== f.kind || (k.kind === "influxdb" && k.version !== f.version))) {
    next.kind = k.kind;
    next.version = k.version;
    next.language = defaultLanguage(k.kind, k.version);
  }
  if (s.query_language && languagesFor(next.kind, next.version).includes(s.query_language)) next.language = s.query_language;
  const influx = next.kind === "influxdb";
  const fill = (field: "database" | "bucket" | "organization", value: string | undefined) => {
    if (value && !next[field].trim()) next[field] = value;
  };
  if (influx && next.version === "2.x") {
    fill("bucket", s.default_bucket);
    fill("organization", s.default_org);
  } else if (influx) fill("database", s.default_database);
  const changed = (Object.keys(next) as (keyof FormState)[]).filter((key) => next[key] !== f[key]);
  return { form: next, changed };
}

/**
 * A server's account of itself as label and text pairs, in the order the server gave them. A
 * member that is a statement's answer (columns and rows, one row per section, as a 1.x server's
 * diagnostics) becomes one pair per section and column that has a value: the server's own names
 * and values, marked as such (the third member). The core's own members are named by `label`;
 * "type" repeats the connection's kind and is left out.
 */
export function serverFacts(info: unknown, label: (member: string) => string = (m) => m): [string, string, boolean][] {
  const text = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "—" : typeof v === "object" ? JSON.stringify(v) : String(v));
  if (!info || typeof info !== "object" || Array.isArray(info)) return [["", text(info), true]];
  const out: [string, string, boolean][] = [];
  for (const [key, value] of Object.entries(info as Record<string, unknown>)) {
    const table = value as { columns?: unknown; data?: unknown } | null;
    if (table && typeof table === "object" && Array.isArray(table.columns) && Array.isArray(table.data)) {
      const columns = table.columns.map(String);
      const nameAt = columns.indexOf("name");
      for (const row of table.data) {
        if (!Array.isArray(row)) continue;
        const section = nameAt >= 0 && row[nameAt] != null ? String(row[nameAt]) : key;
        row.forEach((cell, i) => {
          if (i !== nameAt && cell !== null && cell !== undefined && cell !== "") out.push([`${section} · ${columns[i]}`, text(cell), true]);
        });
      }
    } else if (key !== "type") out.push([label(key), text(value), false]);
  }
  return out;
}
