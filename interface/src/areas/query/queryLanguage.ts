// Which query language a connection's statements are written in.

export type QueryLanguage = "InfluxQL" | "SQL" | "Flux";

/** The language a connection's statements are written in. */
export function languageOf(dbType: string | undefined, defaultQueryLanguage: string | null | undefined, version: string | null | undefined): QueryLanguage {
  // IoTDB speaks its SQL alone, whatever language the connection was saved with.
  if (dbType === "iotdb") return "SQL";
  const l = (defaultQueryLanguage ?? "").toLowerCase();
  if (l === "flux") return "Flux";
  if (l === "sql") return "SQL";
  if (l === "influxql") return "InfluxQL";
  if (version && version.startsWith("3")) return "SQL";
  return "InfluxQL";
}
