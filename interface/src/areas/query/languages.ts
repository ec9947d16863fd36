// Highlighting for the three query languages: InfluxQL and SQL through the SQL grammar's
// dialects, Flux through a small stream tokenizer.
import { sql, SQLDialect, PostgreSQL } from "@codemirror/lang-sql";
import { StreamLanguage, type StreamParser } from "@codemirror/language";
import type { Extension } from "@codemirror/state";
export type { QueryLanguage } from "./queryLanguage";

export const INFLUXQL_KEYWORDS =
  "select from where group by order limit offset slimit soffset fill into as and or not asc desc tz show create drop alter delete " +
  "databases database measurements measurement series tag field keys key values retention policy policies duration replication shard " +
  "default users user grant revoke all privileges on with to password continuous queries query begin end explain analyze kill stats diagnostics " +
  "cardinality exact time now true false null linear none previous subscriptions destinations any";

export const INFLUXQL_FUNCTIONS =
  "count distinct integral mean median mode spread stddev sum first last max min percentile sample top bottom abs acos asin atan atan2 ceil " +
  "cos cumulative_sum derivative difference elapsed exp floor histogram ln log log2 log10 moving_average non_negative_derivative " +
  "non_negative_difference pow round sin sqrt tan holt_winters chande_momentum_oscillator exponential_moving_average";

const influxQL = SQLDialect.define({
  keywords: INFLUXQL_KEYWORDS,
  builtin: INFLUXQL_FUNCTIONS,
  types: "float integer string boolean",
  identifierQuotes: '"',
  doubleQuotedStrings: false,
  hashComments: false,
  slashComments: false,
});

const FLUX_KEYWORDS = new Set("import package option builtin return if then else and or not exists with testcase true false".split(" "));

interface FluxState {
  inString: boolean;
}

const fluxParser: StreamParser<FluxState> = {
  name: "flux",
  startState: () => ({ inString: false }),
  token(stream, state) {
    if (state.inString) {
      while (!stream.eol()) {
        const ch = stream.next();
        if (ch === "\\") stream.next();
        else if (ch === '"') {
          state.inString = false;
          break;
        }
      }
      return "string";
    }
    if (stream.eatSpace()) return null;
    if (stream.match("//")) {
      stream.skipToEnd();
      return "comment";
    }
    const ch = stream.peek();
    if (ch === '"') {
      stream.next();
      state.inString = true;
      return "string";
    }
    if (stream.match(/^-?\d+(\.\d+)?(ns|us|µs|ms|s|m|h|d|w|mo|y)+/)) return "number";
    if (stream.match(/^\d{4}-\d{2}-\d{2}T[\d:.]+Z?/)) return "number";
    if (stream.match(/^-?\d+(\.\d+)?/)) return "number";
    if (stream.match("|>")) return "operator";
    if (stream.match(/^[+\-*/%<>=!~]+/)) return "operator";
    if (stream.match(/^[A-Za-z_][\w]*/)) {
      const w = stream.current();
      if (FLUX_KEYWORDS.has(w)) return "keyword";
      if (stream.peek() === "(") return "function";
      if (stream.peek() === ":") return "propertyName";
      return "variableName";
    }
    stream.next();
    return null;
  },
  languageData: { commentTokens: { line: "//" } },
};

import type { QueryLanguage } from "./queryLanguage";

export function languageExtension(lang: QueryLanguage): Extension {
  if (lang === "Flux") return StreamLanguage.define(fluxParser);
  if (lang === "SQL") return sql({ dialect: PostgreSQL, upperCaseKeywords: true });
  return sql({ dialect: influxQL, upperCaseKeywords: true });
}

export function keywordsOf(lang: QueryLanguage): string[] {
  if (lang === "Flux")
    return ["from", "range", "filter", "aggregateWindow", "yield", "group", "mean", "sum", "count", "last", "first", "limit", "sort", "map", "pivot", "keep", "drop", "window", "to"];
  if (lang === "InfluxQL") return (INFLUXQL_KEYWORDS + " " + INFLUXQL_FUNCTIONS).split(" ").map((w) => w.toUpperCase());
  return "SELECT FROM WHERE GROUP BY ORDER LIMIT OFFSET AND OR NOT AS JOIN LEFT RIGHT INNER ON COUNT SUM AVG MIN MAX DISTINCT HAVING".split(" ");
}

