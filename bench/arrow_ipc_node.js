#!/usr/bin/env node
// The Node side of the Arrow IPC benchmark, on apache-arrow from tests/peers:
//   node bench/arrow_ipc_node.js write FILE ROWS   writes the stream both readers decode
//   node bench/arrow_ipc_node.js read FILE REPS    tableFromIPC plus every cell read, REPS times;
//                                                  prints one line of JSON with the times in ms
'use strict';

const fs = require('fs');
const path = require('path');
const arrow = require(path.join(__dirname, '..', 'tests', 'peers', 'node_modules', 'apache-arrow'));

const [mode, file, count] = process.argv.slice(2);

if (mode === 'write') {
  const rows = Number(count);
  const batchRows = 65536;
  // One type object per dictionary column, so every batch shares its dictionary.
  const hostType = new arrow.Dictionary(new arrow.Utf8(), new arrow.Int32());
  const regionType = new arrow.Dictionary(new arrow.Utf8(), new arrow.Int32());
  const regions = ['eu-west', 'eu-north', 'us-east', 'us-west', 'ap-south'];
  const batches = [];
  for (let start = 0; start < rows; start += batchRows) {
    const n = Math.min(batchRows, rows - start);
    const col = (f) => Array.from({length: n}, (_, k) => f(start + k));
    const t = new arrow.Table({
      time: arrow.vectorFromArray(col((i) => 1700000000000 + i), new arrow.TimestampNanosecond('UTC')),
      host: arrow.vectorFromArray(col((i) => `host-${i % 200}`), hostType),
      region: arrow.vectorFromArray(col((i) => (i % 97 === 0 ? null : regions[i % 5])), regionType),
      usage_user: arrow.vectorFromArray(col((i) => (i % 50 === 0 ? null : (i % 10000) / 100)), new arrow.Float64()),
      usage_system: arrow.vectorFromArray(col((i) => Math.sin(i) * 100), new arrow.Float64()),
      temp: arrow.vectorFromArray(col((i) => 20 + (i % 300) / 10), new arrow.Float32()),
      bytes: arrow.vectorFromArray(col((i) => BigInt(i) * 1024n), new arrow.Int64()),
      cores: arrow.vectorFromArray(col((i) => i % 64), new arrow.Int32()),
      ok: arrow.vectorFromArray(col((i) => (i % 33 === 0 ? null : i % 3 !== 0)), new arrow.Bool()),
      note: arrow.vectorFromArray(col((i) => (i % 7 === 0 ? null : `n${i % 1000}`)), new arrow.Utf8()),
    });
    batches.push(...t.batches);
  }
  fs.writeFileSync(file, arrow.tableToIPC(new arrow.Table(batches), 'stream'));
} else if (mode === 'read') {
  const bytes = fs.readFileSync(file);
  const baseline = process.memoryUsage().rss;  // with the stream read, before decoding
  const times = [];
  let sink = 0;
  for (let r = 0; r < Number(count); r++) {
    const start = process.hrtime.bigint();
    const table = arrow.tableFromIPC(bytes);
    const columns = table.schema.fields.map((f) => table.getChild(f.name));
    for (let i = 0; i < table.numRows; i++) {
      for (const c of columns) {
        const v = c.get(i);
        if (v !== null) sink++;
      }
    }
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  // Peak resident memory of the whole process, the stream's bytes included (KiB).
  const peakKiB = process.resourceUsage().maxRSS;
  const beforeKiB = Math.round(baseline / 1024);
  process.stdout.write(JSON.stringify({times, cells: sink, peakKiB, beforeKiB}) + '\n');
} else {
  throw new Error('usage: arrow_ipc_node.js write FILE ROWS | read FILE REPS');
}
