// Creating on a connection what a database structure file lists (the file the structure export
// writes): an InfluxDB database with its retention policies, or an IoTDB storage group with its
// timeseries. The plan is made first and shown; running it creates the steps not already there
// through the core's own creation commands, one at a time, and keeps each step's outcome.
import { t } from "../../stores/i18n";
import { errorMessage } from "../../stores/notices";
import type { RetentionPolicyConfig } from "./api";

export interface StructureOps {
  databases(): Promise<string[]>;
  policies(database: string): Promise<string[]>;
  createDatabase(database: string): Promise<unknown>;
  createPolicy(config: RetentionPolicyConfig): Promise<unknown>;
  alterPolicy(config: RetentionPolicyConfig): Promise<unknown>;
  storageGroups(): Promise<string[]>;
  /** The timeseries below a storage group that exists. */
  timeseries(storageGroup: string): Promise<string[]>;
  createStorageGroup(storageGroup: string): Promise<unknown>;
  createTimeseries(path: string, dataType: string, encoding: string | null): Promise<unknown>;
}

export type StepKind = "database" | "retentionPolicy" | "storageGroup" | "timeseries";

export interface StructureStep {
  kind: StepKind;
  name: string;
  /** What the step sets: a policy's duration, a timeseries' type. */
  detail: string;
  exists: boolean;
  state: "planned" | "done" | "failed" | "kept";
  error?: string;
  policy?: RetentionPolicyConfig;
  dataType?: string;
  encoding?: string | null;
}

export interface StructurePlan {
  type: "InfluxDB" | "IoTDB";
  database: string;
  steps: StructureStep[];
  /** Measurements the file lists: InfluxDB makes them with their first write. */
  measurements: string[];
}

export class StructureFileError extends Error {}

type Doc = Record<string, unknown>;

function text(o: Doc, key: string, required: boolean): string {
  const v = o[key];
  if (v === undefined || v === null) {
    if (required) throw new StructureFileError(t("app.structure.notStructure", { what: key }));
    return "";
  }
  if (typeof v !== "string") throw new StructureFileError(t("app.structure.notStructure", { what: key }));
  return v;
}

function list(o: Doc, key: string): Doc[] {
  const v = o[key];
  if (v === undefined || v === null) return [];
  if (!Array.isArray(v) || v.some((x) => typeof x !== "object" || x === null || Array.isArray(x)))
    throw new StructureFileError(t("app.structure.notStructure", { what: key }));
  return v as Doc[];
}

/** The document of a structure file, or the reason it is not one. */
export function readStructureFile(content: string): Doc {
  let doc: unknown;
  try {
    doc = JSON.parse(content);
  } catch {
    throw new StructureFileError(t("app.structure.notJson"));
  }
  if (typeof doc !== "object" || doc === null || Array.isArray(doc)) throw new StructureFileError(t("app.structure.notStructure", { what: "type" }));
  const type = text(doc as Doc, "type", true);
  if (type !== "InfluxDB" && type !== "IoTDB") throw new StructureFileError(t("app.structure.unknownType", { type }));
  return doc as Doc;
}

/** "0s" is the server's word for a policy kept for ever. */
const forever = (d: string) => (!d || d === "0s" ? "INF" : d);

/**
 * The steps that create the file's structure on the connection, compared with what it holds.
 * `target` names the database (or storage group) to create in place of the file's.
 */
export async function planStructure(doc: Doc, kind: "influxdb" | "iotdb", ops: StructureOps, target?: string | null): Promise<StructurePlan> {
  const type = doc.type as "InfluxDB" | "IoTDB";
  if ((type === "InfluxDB") !== (kind === "influxdb")) throw new StructureFileError(t("app.structure.wrongKind", { type }));
  if (type === "InfluxDB") {
    const database = target?.trim() || text(doc, "database", true);
    const there = (await ops.databases()).includes(database);
    const policies = there ? await ops.policies(database) : [];
    const steps: StructureStep[] = [{ kind: "database", name: database, detail: "", exists: there, state: there ? "kept" : "planned" }];
    for (const p of list(doc, "retentionPolicies")) {
      const name = text(p, "name", true);
      const shard = text(p, "shardGroupDuration", false);
      const replicas = typeof p.replicaN === "number" && p.replicaN >= 1 ? p.replicaN : 1;
      const policy: RetentionPolicyConfig = {
        name,
        database,
        duration: forever(text(p, "duration", false)),
        shard_duration: shard && shard !== "0s" ? shard : null,
        replica_n: replicas,
        default: p.default === true,
      };
      const exists = policies.includes(name);
      steps.push({ kind: "retentionPolicy", name, detail: policy.duration + (policy.default ? " · DEFAULT" : ""), exists, state: exists ? "kept" : "planned", policy });
    }
    const measurements = list(doc, "measurements").map((m) => text(m, "name", true));
    return { type, database, steps, measurements };
  }
  const from = text(doc, "storageGroup", true);
  const group = target?.trim() || from;
  const there = (await ops.storageGroups()).includes(group);
  const present = new Set(there ? await ops.timeseries(group) : []);
  const steps: StructureStep[] = [{ kind: "storageGroup", name: group, detail: "", exists: there, state: there ? "kept" : "planned" }];
  for (const s of list(doc, "timeseries")) {
    let path = text(s, "name", true);
    // Moved below the group asked for when it differs from the file's.
    if (group !== from && path.startsWith(from + ".")) path = group + path.slice(from.length);
    const dataType = text(s, "dataType", true).toUpperCase();
    const encoding = text(s, "encoding", false) || null;
    const exists = present.has(path);
    steps.push({ kind: "timeseries", name: path, detail: dataType + (encoding ? " · " + encoding : ""), exists, state: exists ? "kept" : "planned", dataType, encoding });
  }
  return { type, database: group, steps, measurements: [] };
}

/**
 * Creates the planned steps in order; a failed step keeps its error and the next still run
 * (a timeseries of a storage group that could not be made fails on its own). `onStep` sees
 * each outcome as it comes.
 */
export async function runStructure(plan: StructurePlan, ops: StructureOps, onStep: (plan: StructurePlan) => void = () => undefined): Promise<{ done: number; failed: number }> {
  let made: string[] | null = null;
  let done = 0;
  let failed = 0;
  for (const step of plan.steps) {
    if (step.exists) continue;
    try {
      if (step.kind === "database") {
        await ops.createDatabase(step.name);
        // A new database may come with a policy of its own (autogen): one of the file's that
        // the server made with it is given the file's values instead of being made again.
        made = await ops.policies(step.name).catch(() => []);
      } else if (step.kind === "retentionPolicy") {
        if (made?.includes(step.name)) await ops.alterPolicy(step.policy!);
        else await ops.createPolicy(step.policy!);
      } else if (step.kind === "storageGroup") await ops.createStorageGroup(step.name);
      else await ops.createTimeseries(step.name, step.dataType!, step.encoding ?? null);
      step.state = "done";
      done++;
    } catch (e) {
      step.state = "failed";
      step.error = errorMessage(e);
      failed++;
    }
    onStep(plan);
  }
  return { done, failed };
}
