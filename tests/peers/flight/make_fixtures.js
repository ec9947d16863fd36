#!/usr/bin/env node
// Writes the Arrow IPC stream fixtures of the decoder's unit tests with apache-arrow's own
// writer (run once; the outputs are committed):
//   node tests/peers/flight/make_fixtures.js tests/unit/fixtures/arrow
'use strict';

const fs = require('fs');
const path = require('path');
const arrow = require('apache-arrow');

const out = process.argv[2];
const v = (values, type) => arrow.vectorFromArray(values, type);
const tagType = new arrow.Dictionary(new arrow.Utf8(), new arrow.Int32());
const tag = () => tagType;

// Every type the decoder reads, with a null in each column.
const first = new arrow.Table({
  i8: v([-128, null, 7], new arrow.Int8()),
  i16: v([-32768, null, 7], new arrow.Int16()),
  i32: v([-2147483648, null, 7], new arrow.Int32()),
  i64: v([-9007199254740991n, null, 7n], new arrow.Int64()),
  u8: v([255, null, 7], new arrow.Uint8()),
  u16: v([65535, null, 7], new arrow.Uint16()),
  u32: v([4294967295, null, 7], new arrow.Uint32()),
  u64: v([18446744073709551615n, null, 7n], new arrow.Uint64()),
  f16: v([1.5, null, -2], new arrow.Float16()),
  f32: v([0.1, null, Infinity], new arrow.Float32()),
  f64: v([2.25, null, NaN], new arrow.Float64()),
  b: v([true, null, false], new arrow.Bool()),
  s: v(['héllo', null, ''], new arrow.Utf8()),
  ls: v(['large', null, 'x'], new arrow.LargeUtf8()),
  bin: v([Uint8Array.from([0, 1, 2]), null, Uint8Array.from([])], new arrow.Binary()),
  // apache-arrow's builders take timestamps in milliseconds whatever the unit.
  ts_s: v([1000, null, -1000], new arrow.TimestampSecond()),
  ts_ms: v([1, null, 2], new arrow.TimestampMillisecond('UTC')),
  ts_us: v([1, null, 2], new arrow.TimestampMicrosecond()),
  ts_ns: v([3, null, 4], new arrow.TimestampNanosecond('+08:00')),
  dec: v([Uint32Array.from([12345, 0, 0, 0]), null, Uint32Array.from([0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff])],
      new arrow.Decimal(2, 10, 128)),
  d32: v([new Date(Date.UTC(2024, 1, 29)), null, new Date(Date.UTC(1969, 11, 31))], new arrow.DateDay()),
  d64: v([new Date(Date.UTC(2000, 0, 1)), null, new Date(Date.UTC(1970, 0, 1))], new arrow.DateMillisecond()),
  t32: v([3723, null, 0], new arrow.TimeSecond()),
  t32ms: v([3723004, null, 0], new arrow.TimeMillisecond()),
  t64us: v([3723000005n, null, 0n], new arrow.TimeMicrosecond()),
  t64ns: v([3723000000006n, null, 0n], new arrow.TimeNanosecond()),
  tag: v(['a', 'b', null], tag()),
  list: v([[1, 2], null, []], new arrow.List(new arrow.Field('item', new arrow.Int32()))),
  nothing: v([null, null, null], new arrow.Null()),
});
// A second batch whose dictionary adds a value (a delta dictionary batch).
const cols = {};
for (const f of first.schema.fields) cols[f.name] = first.getChild(f.name).slice(0, 1);
cols.tag = v(['c'], tag());
const second = new arrow.Table(cols);
const table = new arrow.Table([...first.batches, ...second.batches]);
fs.writeFileSync(path.join(out, 'types.arrows'), arrow.tableToIPC(table, 'stream'));

// Small and plain: the fixture the malformed variants start from.
const small = new arrow.Table({
  id: v([1n, 2n, null], new arrow.Int64()),
  name: v(['a', null, 'ccc'], new arrow.Utf8()),
  tag: v(['x', 'y', 'x'], tag()),
});
fs.writeFileSync(path.join(out, 'small.arrows'), arrow.tableToIPC(small, 'stream'));
