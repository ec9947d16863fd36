#!/usr/bin/env node
// Reads a Flux CSV answer with the published client library and prints its tables as JSON:
// [{columns: [{label, dataType, group, defaultValue}], rows: [{raw: [...], value: [...]}]}].
// raw holds the cells as the library split them; value holds what each column's get() makes
// of them, with numbers that JSON cannot carry (NaN, infinities) as texts.
"use strict";
const fs = require("fs");
const path = require("path");
const { stringToLines, linesToTables } = require(path.join(
  __dirname, "..", "node_modules", "@influxdata", "influxdb-client"));

const text = fs.readFileSync(process.argv[2] || 0, "utf8");
const tables = [];
let current = null;
const shown = (v) => (typeof v === "number" && !Number.isFinite(v) ? String(v) : v);

stringToLines(text, linesToTables({
  next(values, meta) {
    if (current === null || current.meta !== meta) {
      current = {
        meta,
        columns: meta.columns.map((c) => ({
          label: c.label, dataType: c.dataType, group: c.group, defaultValue: c.defaultValue,
        })),
        rows: [],
      };
      tables.push(current);
    }
    current.rows.push({ raw: values.slice(), value: meta.columns.map((c) => shown(c.get(values))) });
    return true;
  },
  error(e) {
    process.stderr.write(String(e) + "\n");
    process.exit(2);
  },
  complete() {
    process.stdout.write(JSON.stringify(tables.map(({ columns, rows }) => ({ columns, rows }))));
  },
}));
