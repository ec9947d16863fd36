#!/usr/bin/env node
// A Flight SQL server for the integration tests, on one loopback port that serves gRPC
// (HTTP/2 with prior knowledge) and the HTTP/1.1 routes of a 3.x server: /ping, /health,
// /api/v3/ping, /api/v2/write and /api/v3/configure/database (GET ?format=json, POST {"db"},
// DELETE ?db=). The statement text picks the answer (see `scenario` below); the statements on
// information_schema.tables and information_schema.columns answer with the server's own column
// layout, and SHOW TABLES FROM is refused as the server's SQL planner refuses it. With
// authentication on (the default) every call and route needs "Bearer <token>", and a refusal
// still carries the version header; GetFlightInfo also needs "database".
//
//   node flight_server.js --port P [--token T] [--database D] [--auth off] [--silent]
//
// --silent: the port accepts TCP connections and never answers on them.
//
// GET /__requests answers the HTTP requests and gRPC calls received so far as JSON, and
// GET /__connections the number of TCP connections that spoke gRPC.

'use strict';

const http = require('http');
const net = require('net');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const arrow = require('apache-arrow');

const args = {port: 0, token: 'flight-token', database: 'flightdb', auth: 'on'};
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (key === 'silent') {
    args.silent = true;
    --i;
    continue;
  }
  args[key] = process.argv[i + 1];
}
const VERSION = '3.1.0';

if (args.silent) {
  const held = [];
  net.createServer((socket) => { held.push(socket); socket.on('error', () => {}); })
      .listen(Number(args.port), '127.0.0.1', () => {
        process.stdout.write(`silent peer on 127.0.0.1:${args.port}\n`);
      });
}

const idl = path.join(__dirname, '..', '..', '..', 'idl');
const definition = protoLoader.loadSync(
    [path.join(idl, 'flight.proto'), path.join(idl, 'flight_sql.proto')],
    {keepCase: true, longs: String, enums: String, defaults: true, includeDirs: [idl]});
const proto = grpc.loadPackageDefinition(definition).arrow.flight.protocol;

const received = [];  // HTTP requests and gRPC calls, for the tests to read
let grpcConnections = 0;  // TCP connections that spoke HTTP/2

// ---- Arrow data -----------------------------------------------------------------------------

// The messages of an IPC stream as Flight carries them: {header, body} per message.
function ipcMessages(bytes) {
  const buf = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = [];
  let pos = 0;
  while (pos + 8 <= buf.length) {
    let len = buf.readUInt32LE(pos);
    pos += 4;
    if (len === 0xFFFFFFFF) {
      len = buf.readUInt32LE(pos);
      pos += 4;
    }
    if (len === 0) break;
    const header = buf.subarray(pos, pos + len);
    pos += len;
    const bodyLength = messageBodyLength(header);
    out.push({header, body: buf.subarray(pos, pos + bodyLength)});
    pos += bodyLength;
  }
  return out;
}

// Message.bodyLength (field 3) read straight from the flatbuffer.
function messageBodyLength(fb) {
  const table = fb.readUInt32LE(0);
  const vtable = table - fb.readInt32LE(table);
  const vtableSize = fb.readUInt16LE(vtable);
  const slot = 4 + 2 * 3;
  if (slot >= vtableSize) return 0;
  const off = fb.readUInt16LE(vtable + slot);
  return off === 0 ? 0 : Number(fb.readBigInt64LE(table + off));
}

function vec(values, type) {
  return arrow.vectorFromArray(values, type);
}

function i64(values) {
  return vec(values.map((x) => (x === null ? null : BigInt(x))), new arrow.Int64());
}

function tableOf(columns) {
  const batches = {};
  for (const [name, v] of Object.entries(columns)) batches[name] = v;
  return new arrow.Table(batches);
}

function streamOf(...tables) {
  // One stream with the batches of every table, in order (the tables share one schema).
  const batches = tables.flatMap((t) => t.batches);
  return arrow.tableToIPC(new arrow.Table(batches), 'stream');
}

// One type object, so that batches of one stream share the dictionary (and its id).
const sharedTag = new arrow.Dictionary(new arrow.Utf8(), new arrow.Int32());
const tagType = () => sharedTag;

// ---- the catalogue ---------------------------------------------------------------------------

// The databases, as the configure route lists and changes them, and the tables of each with
// their columns as the server's SQL planner names the types.
const databases = new Map();
const CPU = [
  ['host', 'Dictionary(Int32, Utf8)'], ['region', 'Dictionary(Int32, Utf8)'],
  ['time', 'Timestamp(Nanosecond, None)'], ['usage', 'Float64'], ['count', 'Int64'],
  ['total', 'UInt64'], ['ok', 'Boolean'], ['note', 'Utf8'],
];
databases.set('_internal', new Map([['queries', [['time', 'Timestamp(Nanosecond, None)']]]]));
databases.set(args.database, new Map([
  ['cpu', CPU],
  ["it's", [['time', 'Timestamp(Nanosecond, None)'], ['v', 'Float64']]],
]));

// The system and information_schema tables every database shows next to its own.
const SYSTEM_TABLES = [['system', 'queries', 'BASE TABLE'], ['information_schema', 'tables', 'VIEW'],
  ['information_schema', 'views', 'VIEW'], ['information_schema', 'columns', 'VIEW'],
  ['information_schema', 'df_settings', 'VIEW'], ['information_schema', 'schemata', 'VIEW']];

const TABLE_COLUMNS = ['table_catalog', 'table_schema', 'table_name', 'table_type'];
const COLUMN_COLUMNS = ['table_catalog', 'table_schema', 'table_name', 'column_name',
  'ordinal_position', 'column_default', 'is_nullable', 'data_type', 'character_maximum_length',
  'character_octet_length', 'numeric_precision', 'numeric_precision_radix', 'numeric_scale',
  'datetime_precision', 'interval_type'];

function infoRows(database, view) {
  const tables = databases.get(database) || new Map();
  const rows = [];
  if (view === 'tables') {
    for (const name of tables.keys()) {
      rows.push({table_catalog: 'public', table_schema: 'iox', table_name: name,
        table_type: 'BASE TABLE'});
    }
    for (const [schema, name, type] of SYSTEM_TABLES) {
      rows.push({table_catalog: 'public', table_schema: schema, table_name: name, table_type: type});
    }
    return rows;
  }
  for (const [table, columns] of tables) {
    columns.forEach(([name, type], i) => {
      rows.push({table_catalog: 'public', table_schema: 'iox', table_name: table,
        column_name: name, ordinal_position: i, column_default: null,
        is_nullable: name === 'time' ? 'NO' : 'YES', data_type: type,
        character_maximum_length: null, character_octet_length: null, numeric_precision: null,
        numeric_precision_radix: null, numeric_scale: null, datetime_precision: null,
        interval_type: null});
    });
  }
  return rows;
}

function infoVector(name, values) {
  if (name === 'ordinal_position' || name.startsWith('numeric_') || name.startsWith('character_') ||
      name === 'datetime_precision') {
    return vec(values.map((x) => (x === null ? null : BigInt(x))), new arrow.Uint64());
  }
  return vec(values, new arrow.Utf8());
}

// SELECT <names | *> FROM information_schema.<view> [WHERE a = 'x' [AND b = 'y' ...]]
// [ORDER BY <name>], with SQL string literals ('' for a quote); null when the text is not one.
function informationSchema(sql, database) {
  const m = /^SELECT\s+(.+?)\s+FROM\s+information_schema\.(tables|columns)(?:\s+WHERE\s+(.+?))?(?:\s+ORDER\s+BY\s+(\w+))?\s*;?$/is.exec(sql);
  if (!m) return null;
  const view = m[2].toLowerCase();
  const layout = view === 'tables' ? TABLE_COLUMNS : COLUMN_COLUMNS;
  const names = m[1].trim() === '*' ? layout : m[1].split(',').map((x) => x.trim());
  for (const n of names) {
    if (!layout.includes(n)) {
      return {error: {code: grpc.status.INVALID_ARGUMENT,
        details: `Schema error: No field named ${n}.`}};
    }
  }
  let rows = infoRows(database, view);
  if (m[3]) {
    const cond = /^\s*(\w+)\s*=\s*'((?:[^']|'')*)'\s*(?:AND\s+(.*))?$/is;
    let rest = m[3];
    while (rest) {
      const c = cond.exec(rest);
      if (!c) {
        return {error: {code: grpc.status.INVALID_ARGUMENT, details: `unsupported filter: ${rest}`}};
      }
      const value = c[2].replace(/''/g, "'");
      rows = rows.filter((r) => r[c[1]] === value);
      rest = c[3];
    }
  }
  if (m[4]) rows.sort((a, b) => (a[m[4]] < b[m[4]] ? -1 : a[m[4]] > b[m[4]] ? 1 : 0));
  const columns = {};
  for (const n of names) columns[n] = infoVector(n, rows.map((r) => r[n]));
  return {endpoints: [streamOf(tableOf(columns))]};
}

// A Utf8 column whose second value is not UTF-8: the bytes of the marker are overwritten.
function badUtf8Stream() {
  const bytes = Buffer.from(streamOf(tableOf({s: vec(['ok', 'MARK'], new arrow.Utf8())})));
  const at = bytes.indexOf('MARK');
  bytes[at] = 0xff;
  bytes[at + 1] = 0xfe;
  return new Uint8Array(bytes);
}

// statement text -> {endpoints: [[ipc bytes, ...] | {noTicket}], delayMs, error, ...}
function scenario(sql, database) {
  const s = sql.trim();
  let m;
  const info = informationSchema(s, database);
  if (info) return info;
  if (/^SHOW\s+TABLES\s+FROM\b/i.test(s)) {
    return {error: {code: grpc.status.INVALID_ARGUMENT,
      details: 'This feature is not implemented: Unsupported parameters to SHOW TABLES'}};
  }
  if ((m = /^SELECT delay (\d+)$/.exec(s))) {
    return {delayMs: Number(m[1]), endpoints: [streamOf(tableOf({x: i64([1])}))]};
  }
  if ((m = /^SELECT stream_delay (\d+)$/.exec(s))) {
    return {streamDelayMs: Number(m[1]),
      endpoints: [streamOf(tableOf({x: i64([1])}))]};
  }
  switch (s) {
    case 'SELECT int16':
      return {endpoints: [streamOf(tableOf({v: vec([1, null, -32768], new arrow.Int16())}),
          tableOf({v: vec([32767], new arrow.Int16())}))]};
    case 'SELECT ts_ms':
      return {endpoints: [streamOf(tableOf({
        time: vec([1700000000123, null], new arrow.TimestampMillisecond()),
        utc: vec([1, 2], new arrow.TimestampMillisecond('UTC')),
      }))]};
    case 'SELECT * FROM digits':
      // Nanosecond times a double cannot tell apart and integers at the edges of Int64.
      return {endpoints: [streamOf(tableOf({
        time: arrow.makeVector(arrow.makeData({type: new arrow.TimestampNanosecond(), length: 4,
          data: new BigInt64Array([1700000000123456789n, 1700000000123456790n,
            1700000000123456791n, 1700000000123456792n])})),
        big: i64(['9223372036854775807', '9007199254740993', '-9223372036854775808', '1']),
      }))]};
    case 'SELECT * FROM nine':
      // Nine rows whose first value is no count: 2^53 + 1.
      return {endpoints: [streamOf(tableOf({
        time: arrow.makeVector(arrow.makeData({type: new arrow.TimestampNanosecond(), length: 9,
          data: BigInt64Array.from({length: 9}, (_, i) => 1700000000000000000n + BigInt(i) * 1000000000n)})),
        big: i64(['9007199254740993', '2', '3', '4', '5', '6', '7', '8', '9']),
      }))]};
    case 'SELECT tags': {
      // The second batch adds "c" to the dictionary (a delta batch).
      const a = tableOf({host: vec(['a', 'b', null, 'a'], tagType()),
        usage: vec([1.5, 2.5, 3.5, 4.5], new arrow.Float64())});
      const b = tableOf({host: vec(['c', 'a'], tagType()),
        usage: vec([5.5, 6.5], new arrow.Float64())});
      return {endpoints: [streamOf(a, b)]};
    }
    case 'SELECT f32':
      return {endpoints: [streamOf(tableOf({f: vec([0.1, null, 3.5], new arrow.Float32())}))]};
    case 'SELECT edge_values':
      // Doubles and 32-bit floats at their edges, one column of each, as the server holds them.
      return {endpoints: [streamOf(tableOf({
        d: vec([-0, NaN, Infinity, -Infinity, null, 0.1], new arrow.Float64()),
        f: vec([0.1, 1.1, 3.4028235e38, 1e-45, null, -0], new arrow.Float32()),
      }))]};
    case 'SELECT nan':
      return {endpoints: [streamOf(tableOf({
        f: vec([NaN, Infinity, -Infinity, null, 1.5], new arrow.Float64())}))]};
    case 'SELECT empty_first': {
      const empty = tableOf({n: i64([]), s: vec([], new arrow.Utf8())});
      const full = tableOf({n: i64([7, 8]), s: vec(['x', null], new arrow.Utf8())});
      return {endpoints: [streamOf(empty, full)]};
    }
    case 'SELECT only_empty':
      return {endpoints: [streamOf(tableOf({n: i64([])}))]};
    case 'SELECT two_endpoints':
      return {endpoints: [
        streamOf(tableOf({id: i64([1, 2]), name: vec(['a', 'b'], new arrow.Utf8())})),
        streamOf(tableOf({other: i64([3]), more: vec(['c'], new arrow.Utf8())})),
      ]};
    case 'SELECT bad_utf8':
      return {endpoints: [badUtf8Stream()]};
    case 'SELECT no_endpoints':
      return {endpoints: []};
    case 'SELECT no_ticket':
      return {endpoints: [streamOf(tableOf({id: i64([1])})), {noTicket: true}]};
    case 'SELECT error':
      return {error: {code: grpc.status.INVALID_ARGUMENT, details: 'table "nope" not found'}};
    case 'SELECT mid_error':
      return {midError: true, endpoints: [streamOf(tableOf({id: i64([1, 2])}),
          tableOf({id: i64([3])}))]};
    case 'SELECT bad_ipc':
      return {badIpc: true, endpoints: [streamOf(tableOf({id: i64([1, 2])}))]};
    default:
      return {endpoints: [streamOf(tableOf({'Int64(1)': i64([1])}))]};
  }
}

// ---- gRPC -----------------------------------------------------------------------------------

function authorized(call) {
  if (args.auth === 'off') return true;
  const auth = call.metadata.get('authorization');
  return auth.length === 1 && auth[0] === `Bearer ${args.token}`;
}

function metadataOf(call) {
  const out = {};
  for (const [k, v] of Object.entries(call.metadata.getMap())) out[k] = String(v);
  return out;
}

const pending = new Map();  // ticket text -> scenario, per statement
let nextStatement = 0;

function getFlightInfo(call, callback) {
  const entry = {grpc: 'GetFlightInfo', metadata: metadataOf(call),
    descriptor: {type: call.request.type, cmd: call.request.cmd.toString('base64')}};
  received.push(entry);
  // A call the client cancels is marked so, with the moment it was.
  call.on('cancelled', () => { entry.cancelledAt = Date.now(); });
  if (!authorized(call)) {
    return callback({code: grpc.status.UNAUTHENTICATED, details: 'invalid token'});
  }
  const database = call.metadata.get('database');
  if (database.length === 0) {
    return callback({code: grpc.status.INVALID_ARGUMENT, details: "no 'database' header in request"});
  }
  if (!databases.has(String(database[0]))) {
    return callback({code: grpc.status.NOT_FOUND, details: `database not found: ${database[0]}`});
  }
  const any = call.request.cmd;
  let query;
  try {
    const decoded = decodeAny(any);
    if (decoded.type_url !== 'type.googleapis.com/arrow.flight.protocol.sql.CommandStatementQuery') {
      return callback({code: grpc.status.INVALID_ARGUMENT, details: `unknown command ${decoded.type_url}`});
    }
    query = decodeStatement(decoded.value);
    entry.query = query;
  } catch (e) {
    return callback({code: grpc.status.INVALID_ARGUMENT, details: `bad command: ${e.message}`});
  }
  const sc = scenario(query, String(database[0]));
  const reply = () => {
    if (sc.error) return callback(sc.error);
    const id = nextStatement++;
    const endpoint = sc.endpoints.map((e, i) => {
      if (e.noTicket) return {location: []};
      const ticket = `${id}:${i}`;
      pending.set(ticket, {bytes: e, sc});
      return {ticket: {ticket: Buffer.from(ticket)}, location: []};
    });
    callback(null, {endpoint, total_records: -1, total_bytes: -1});
  };
  if (sc.delayMs) setTimeout(reply, sc.delayMs); else reply();
}

function doGet(call) {
  const ticket = call.request.ticket.toString();
  const got = {grpc: 'DoGet', metadata: metadataOf(call), ticket};
  received.push(got);
  call.on('cancelled', () => { got.cancelledAt = Date.now(); });
  if (!authorized(call)) {
    call.emit('error', {code: grpc.status.UNAUTHENTICATED, details: 'invalid token'});
    return;
  }
  const entry = pending.get(ticket);
  if (!entry) {
    call.emit('error', {code: grpc.status.NOT_FOUND, details: `unknown ticket ${ticket}`});
    return;
  }
  const {bytes, sc} = entry;
  const messages = ipcMessages(bytes);
  const send = () => {
    messages.forEach((m, i) => {
      if (sc.midError && i === messages.length - 1) return;
      let header = m.header;
      if (sc.badIpc && i === messages.length - 1) {
        header = Buffer.from(header);
        header.writeUInt32LE(0x7fffff00, 0);  // root offset far outside the flatbuffer
      }
      call.write({data_header: header, data_body: m.body, app_metadata: Buffer.alloc(0)});
    });
    if (sc.midError) {
      call.emit('error', {code: grpc.status.INTERNAL, details: 'query execution failed mid-stream'});
      return;
    }
    call.end();
  };
  if (sc.streamDelayMs) setTimeout(send, sc.streamDelayMs); else send();
}

// The length-delimited fields of a protobuf message: field number -> bytes (last one wins).
function protoFields(bytes) {
  const out = {};
  let pos = 0;
  const varint = () => {
    let v = 0;
    let shift = 0;
    for (;;) {
      if (pos >= bytes.length) throw new Error('truncated varint');
      const b = bytes[pos++];
      v += (b & 0x7f) * 2 ** shift;
      if ((b & 0x80) === 0) return v;
      shift += 7;
    }
  };
  while (pos < bytes.length) {
    const key = varint();
    const wire = key % 8;
    const field = Math.floor(key / 8);
    if (wire === 0) varint();
    else if (wire === 2) {
      const len = varint();
      if (pos + len > bytes.length) throw new Error('truncated field');
      out[field] = bytes.subarray(pos, pos + len);
      pos += len;
    } else throw new Error(`unexpected wire type ${wire}`);
  }
  return out;
}
function decodeAny(bytes) {
  const f = protoFields(bytes);
  return {type_url: (f[1] || Buffer.alloc(0)).toString(), value: f[2] || Buffer.alloc(0)};
}
function decodeStatement(bytes) {
  return (protoFields(bytes)[1] || Buffer.alloc(0)).toString();
}

// ---- HTTP/1.1 -------------------------------------------------------------------------------

const web = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/__connections') {
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(JSON.stringify({grpc: grpcConnections}));
      return;
    }
    if (url.pathname === '/__requests') {
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(JSON.stringify(received));
      return;
    }
    received.push({method: req.method, path: url.pathname, query: url.search, headers: req.headers, body});
    const json = (status, value) => {
      res.writeHead(status, {'Content-Type': 'application/json', 'X-Influxdb-Version': VERSION});
      res.end(value === undefined ? '' : JSON.stringify(value));
    };
    if (args.auth !== 'off' && req.headers.authorization !== `Bearer ${args.token}`) {
      json(401, {error: 'the request was not authenticated'});
      return;
    }
    const dbName = url.searchParams.get('db');
    if ((url.pathname === '/ping' || url.pathname === '/api/v3/ping') && req.method === 'GET') {
      json(200, {version: VERSION, revision: 'flight-peer'});
    } else if (url.pathname === '/health' && req.method === 'GET') {
      res.writeHead(200, {'Content-Type': 'text/plain'});
      res.end('OK');
    } else if (url.pathname === '/api/v3/configure/database' && req.method === 'GET') {
      if (url.searchParams.get('format') !== 'json') return json(400, {error: 'format required'});
      json(200, [...databases.keys()].map((d) => ({'iox::database': d})));
    } else if (url.pathname === '/api/v3/configure/database' && req.method === 'POST') {
      let db;
      try { db = JSON.parse(body).db; } catch (e) { return json(400, {error: e.message}); }
      if (typeof db !== 'string' || !/^[A-Za-z0-9_\-/ ]+$/.test(db)) {
        return json(400, {error: 'invalid database name'});
      }
      if (databases.has(db)) return json(409, {error: 'attempted to create a resource that already exists'});
      databases.set(db, new Map());
      res.writeHead(200);
      res.end();
    } else if (url.pathname === '/api/v3/configure/database' && req.method === 'DELETE') {
      if (dbName === null || !databases.has(dbName)) return json(404, {error: 'not found'});
      databases.delete(dbName);
      res.writeHead(200);
      res.end();
    } else if (url.pathname === '/api/v2/write' && req.method === 'POST') {
      res.writeHead(204);
      res.end();
    } else {
      res.writeHead(404, {'Content-Type': 'application/json'});
      res.end(JSON.stringify({error: 'not found'}));
    }
  });
});

// ---- one port for both ------------------------------------------------------------------------

const server = new grpc.Server();
server.addService(proto.FlightService.service, {
  handshake: (call) => { call.on('data', () => {}); call.on('end', () => call.end()); },
  getFlightInfo,
  doGet,
});

const PREFACE = Buffer.from('PRI * HTTP/2.0');
if (!args.silent) server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, grpcPort) => {
  if (err) throw err;
  const front = net.createServer((socket) => {
    socket.once('readable', function sniff() {
      const first = socket.read();
      if (first === null) { socket.once('readable', sniff); return; }
      if (first.subarray(0, PREFACE.length).equals(PREFACE.subarray(0, Math.min(first.length, PREFACE.length))) &&
          first[0] === 0x50 /* P */) {
        ++grpcConnections;
        const upstream = net.connect(grpcPort, '127.0.0.1', () => {
          upstream.write(first);
          socket.pipe(upstream);
          upstream.pipe(socket);
        });
        const close = () => { socket.destroy(); upstream.destroy(); };
        upstream.on('error', close);
        socket.on('error', close);
        upstream.on('close', close);
        socket.on('close', close);
      } else {
        socket.unshift(first);
        web.emit('connection', socket);
      }
    });
  });
  front.listen(Number(args.port), '127.0.0.1', () => {
    process.stdout.write(`flight peer on 127.0.0.1:${front.address().port}\n`);
  });
});
