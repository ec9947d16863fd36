#!/usr/bin/env node
// A Flight SQL server for the integration tests, on one loopback port that serves gRPC
// (HTTP/2 with prior knowledge) and the HTTP/1.1 routes /api/v2/write and /api/v3/ping, as a
// 3.x server does. The statement text picks the answer (see `scenario` below). Every call needs
// "authorization: Bearer <token>"; GetFlightInfo also needs "database".
//
//   node flight_server.js --port P [--token T] [--database D]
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

const args = {port: 0, token: 'flight-token', database: 'flightdb'};
for (let i = 2; i < process.argv.length; i += 2) {
  args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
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

// statement text -> {endpoints: [[ipc bytes, ...] | {noTicket}], delayMs, error, ...}
function scenario(sql) {
  const s = sql.trim();
  let m;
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
  if (!authorized(call)) {
    return callback({code: grpc.status.UNAUTHENTICATED, details: 'invalid token'});
  }
  const database = call.metadata.get('database');
  if (database.length === 0) {
    return callback({code: grpc.status.INVALID_ARGUMENT, details: "no 'database' header in request"});
  }
  if (String(database[0]) !== args.database) {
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
  const sc = scenario(query);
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
  received.push({grpc: 'DoGet', metadata: metadataOf(call), ticket});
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
    if (url.pathname === '/api/v3/ping' && req.method === 'GET') {
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(JSON.stringify({version: '3.0.0', revision: 'flight-peer'}));
    } else if (url.pathname === '/api/v2/write' && req.method === 'POST') {
      if (req.headers.authorization !== `Bearer ${args.token}`) {
        res.writeHead(401, {'Content-Type': 'application/json'});
        res.end(JSON.stringify({error: 'unauthorized'}));
        return;
      }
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
server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, grpcPort) => {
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
