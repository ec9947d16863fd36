#!/usr/bin/env python3
"""A fake InfluxDB 2.x / 3.x HTTP server for the integration tests.

It answers as the real servers do, on the routes they have and no others.
  2.x: /health and /ping (both open, the version with its "v"), /api/v2/orgs (list and by ID),
  /api/v2/buckets (list, create, get, patch, delete), /api/v2/write, /api/v2/query (annotated
  or plain CSV, CRLF, each table of another schema after a blank line with its own annotations
  and header, an error table after the data) and the 1.x-compatible /query. /api/v2 routes take
  "Authorization: Token"; /query takes Token, Basic or u/p, never Bearer. The lists answer 20
  items by default, refuse a limit outside 1 to 100 and carry links.next when a page is full.
  3.x: /ping ({product_name, version, revision, process_id}), /health ("OK"),
  /api/v3/query_sql ({db, q, format, params} or db and q in the query string; SELECT 1,
  SELECT * FROM a table and the table names of information_schema), /api/v3/write_lp and
  /api/v3/configure/database (GET ?format=json, POST {"db"}, DELETE ?db=); every path needs "Bearer" or "Token" unless
  authentication is off.

Test hooks (never authenticated, never logged):
  POST /__control   JSON object; keys:
      reset: true                   back to the start state (data, faults, request log)
      mode: "v2" | "v3"             which server to be
      version: text                 the version it reports
      token: text | null            the API token; null turns authentication off
      public: [paths]               paths that need no token
      faults: [rule]                appended; a rule is {path, method?, kind, times?, ...}
                                    path ends in "*" for a prefix; "after": N lets
                                    the first N matching requests through; kinds:
                                    status (status, body), hang (seconds), reset,
                                    bad_body (body, content_type), respond (status, body,
                                    content_type, headers; answered after authentication)
      clear_faults: true
      clear_requests: true
      flux_error: text | null          an error table after the data of every Flux answer
  GET /__requests   the requests received so far (method, path, query, params, headers, body)
  GET /__state      organisations and buckets

Usage: fake_influx.py --port PORT [--mode v2|v3] [--token T] [--org O] [--bucket B]
Prints "fake-influx ready on 127.0.0.1:PORT" when it listens.
"""

import argparse
import base64
import datetime
import decimal
import io
import json
import os
import re
import secrets
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UNAUTHORIZED = {"code": "unauthorized", "message": "unauthorized access"}
V3_UNAUTHORIZED = {"error": "the request was not authenticated"}
V2_DEFAULT_VERSION = "v2.7.12"
V3_DEFAULT_VERSION = "3.0.1"
PAGE_DEFAULT = 20
PAGE_MAX = 100
NO_ORG = {"code": "invalid", "message": "Please provide either orgID or org"}
PATH_NOT_FOUND = {"code": "not found", "message": "path not found"}

STOP = threading.Event()


def now_rfc3339():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def new_id():
    return secrets.token_hex(8)


# ------------------------------------------------------------------------------------------
# Line protocol

class LineProtocolError(ValueError):
    pass


def _split_unescaped(text, sep, quotes=False):
    parts, cur, i, in_quote = [], [], 0, False
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            cur.append(c)
            cur.append(text[i + 1])
            i += 2
            continue
        if quotes and c == '"':
            in_quote = not in_quote
        if c == sep and not in_quote:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(c)
        i += 1
    parts.append("".join(cur))
    return parts


def _unescape(text):
    return re.sub(r"\\(.)", r"\1", text)


def _field_value(raw):
    if raw.startswith('"'):
        if len(raw) < 2 or not raw.endswith('"'):
            raise LineProtocolError("unbalanced quotes")
        return ("string", raw[1:-1].replace('\\"', '"').replace("\\\\", "\\"))
    if raw in ("t", "T", "true", "True", "TRUE"):
        return ("boolean", True)
    if raw in ("f", "F", "false", "False", "FALSE"):
        return ("boolean", False)
    if raw.endswith("i"):
        return ("long", int(raw[:-1]))
    if raw.endswith("u"):
        return ("unsignedLong", int(raw[:-1]))
    try:
        return ("double", float(raw))
    except ValueError:
        raise LineProtocolError("invalid field format")


def parse_line(line, precision, default_ns):
    sections = _split_unescaped(line, " ", quotes=True)
    sections = [s for s in sections if s != ""]
    if len(sections) < 2:
        raise LineProtocolError("missing fields")
    key = _split_unescaped(sections[0], ",")
    measurement = _unescape(key[0])
    if not measurement:
        raise LineProtocolError("missing measurement")
    tags = {}
    for pair in key[1:]:
        k, sep, v = pair.partition("=")
        if not sep or not k or not v:
            raise LineProtocolError("missing tag value")
        tags[_unescape(k)] = _unescape(v)
    fields = {}
    for pair in _split_unescaped(sections[1], ",", quotes=True):
        k, sep, v = pair.partition("=")
        if not sep or not k or not v:
            raise LineProtocolError("missing field value")
        fields[_unescape(k)] = _field_value(v)
    if len(sections) > 3:
        raise LineProtocolError("bad timestamp")
    if len(sections) == 3:
        try:
            raw = int(sections[2])
        except ValueError:
            raise LineProtocolError("bad timestamp")
        if precision == "auto":
            # As 3.x guesses the unit of a timestamp from its magnitude.
            magnitude = abs(raw)
            precision = ("s" if magnitude < 5 * 10**9 else "ms" if magnitude < 5 * 10**12
                         else "us" if magnitude < 5 * 10**15 else "ns")
        ts = raw * {"ns": 1, "us": 1000, "ms": 1000000, "s": 1000000000}[precision]
    else:
        ts = default_ns
    return {"measurement": measurement, "tags": tags, "fields": fields, "time": ts}


def rfc3339_nano(ns):
    seconds, frac = divmod(ns, 1000000000)
    text = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if frac:
        text += "." + ("%09d" % frac).rstrip("0")
    return text + "Z"


def format_double(v):
    if v != v:
        return "NaN"
    if v in (float("inf"), float("-inf")):
        return "+Inf" if v > 0 else "-Inf"
    if v == int(v) and abs(v) < 1e21:
        return str(int(v))
    text = repr(v)
    if "e" in text or "E" in text:
        text = format(decimal.Decimal(text), "f")
    return text


def format_value(kind, value):
    if kind == "double":
        return format_double(value)
    if kind == "boolean":
        return "true" if value else "false"
    return str(value)


# ------------------------------------------------------------------------------------------
# CSV

def csv_field(text):
    if text == "":
        return text
    if any(c in text for c in ',"\r\n') or text[0] in " \t":
        return '"' + text.replace('"', '""') + '"'
    return text


def csv_line(cells):
    return ",".join(csv_field(c) for c in cells) + "\r\n"


def flux_csv(blocks, annotations):
    """blocks: list of (columns, datatypes, groups, rows); columns start after the annotation column."""
    out = []
    for columns, datatypes, groups, rows in blocks:
        if "datatype" in annotations:
            out.append(csv_line(["#datatype", "string", "long"] + datatypes))
        if "group" in annotations:
            out.append(csv_line(["#group", "false", "false"] + ["true" if g else "false" for g in groups]))
        default_result = "default" in annotations
        if default_result:
            out.append(csv_line(["#default", "_result", ""] + [""] * len(columns)))
        out.append(csv_line(["", "result", "table"] + columns))
        for table, cells in rows:
            out.append(csv_line(["", "" if default_result else "_result", str(table)] + cells))
        out.append("\r\n")
    return "".join(out)


def flux_error_table(message):
    """The table a 2.x server writes when a query fails after its answer has begun."""
    return ("#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n"
            ",error,reference\r\n" + csv_line(["", message, ""]) + "\r\n")


def single_block(columns, datatypes, rows):
    return [(columns, datatypes, [False] * len(columns), [(0, r) for r in rows])]


# ------------------------------------------------------------------------------------------
# State

class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            a = self.args
            self.mode = a.mode
            self.version = a.version or (V3_DEFAULT_VERSION if a.mode == "v3" else V2_DEFAULT_VERSION)
            self.token = a.token or None
            self.public = None
            self.faults = []
            self.requests = []
            self.flux_error = None
            self.process_id = "%08x-%04x-4%03x-8%03x-%012x" % tuple(
                secrets.randbits(b) for b in (32, 16, 12, 12, 48))
            stamp = now_rfc3339()
            self.orgs = [{"id": new_id(), "name": a.org, "description": "", "createdAt": stamp,
                          "updatedAt": stamp}]
            org_id = self.orgs[0]["id"]
            self.buckets = []
            for name, kind, every in (("_monitoring", "system", 604800), ("_tasks", "system", 259200),
                                      (a.bucket, "user", 0)):
                self.add_bucket(org_id, name, kind, [{"type": "expire", "everySeconds": every,
                                                      "shardGroupDurationSeconds": 86400}])
            self.points = {}

    def public_paths(self):
        if self.public is not None:
            return self.public
        if self.mode == "v3":
            return []
        return ["/health", "/ping", "/ready"]

    def add_bucket(self, org_id, name, kind="user", rules=None, description=None):
        stamp = now_rfc3339()
        bucket = {"id": new_id(), "orgID": org_id, "type": kind, "name": name,
                  "retentionRules": rules if rules is not None else [],
                  "createdAt": stamp, "updatedAt": stamp, "labels": []}
        if description is not None:
            bucket["description"] = description
        bucket["links"] = {"self": "/api/v2/buckets/" + bucket["id"],
                           "org": "/api/v2/orgs/" + org_id}
        self.buckets.append(bucket)
        return bucket

    def org_by_name(self, name):
        return next((o for o in self.orgs if o["name"] == name), None)

    def org_by_id(self, oid):
        return next((o for o in self.orgs if o["id"] == oid), None)

    def bucket_by_name(self, name, org_id=None):
        return next((b for b in self.buckets
                     if b["name"] == name and (org_id is None or b["orgID"] == org_id)), None)

    def bucket_by_id(self, bid):
        return next((b for b in self.buckets if b["id"] == bid), None)


# ------------------------------------------------------------------------------------------
# Flux programs the fake understands

STRING = r'"((?:[^"\\]|\\.)*)"'


class FluxError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def flux_string(raw):
    """The value of a Flux string literal body; an unescaped ${ is an interpolation."""
    out, i = [], 0
    while i < len(raw):
        c = raw[i]
        if c == "\\" and i + 1 < len(raw):
            nxt = raw[i + 1]
            out.append({"n": "\n", "t": "\t", "r": "\r"}.get(nxt, nxt))
            i += 2
            continue
        if c == "$" and raw[i + 1:i + 2] == "{":
            end = raw.find("}", i)
            ident = raw[i + 2:end if end >= 0 else len(raw)]
            raise FluxError(400, "compilation failed: error @1:1-1:1: undefined identifier " + ident)
        out.append(c)
        i += 1
    return "".join(out)


def argument(program, name):
    m = re.search(r"\b" + name + r"\s*:\s*" + STRING, program)
    return flux_string(m.group(1)) if m else None


def measurement_predicate(program):
    m = re.search(r"r\._measurement\s*==\s*" + STRING, program)
    return flux_string(m.group(1)) if m else None


def value_block(values):
    return single_block(["_value"], ["string"], [[v] for v in values])


def run_flux(state, org, program):
    program = program.strip()
    if re.match(r"^buckets\(\)", program):
        rows = []
        for b in state.buckets:
            if b["orgID"] != org["id"]:
                continue
            every = b["retentionRules"][0]["everySeconds"] if b["retentionRules"] else 0
            rows.append([b["name"], b["id"], b["orgID"], "", str(every * 1000000000)])
        if "limit(n:1)" in program.replace(" ", ""):
            rows = rows[:1]
        return single_block(["name", "id", "organizationID", "retentionPolicy", "retentionPeriod"],
                            ["string", "string", "string", "string", "long"], rows)

    bucket_name = argument(program, "bucket")
    if bucket_name is None:
        raise FluxError(400, "compilation failed: error @1:1-1:5: undefined identifier " +
                        (program.split("(")[0] or "query"))
    bucket = state.bucket_by_name(bucket_name, org["id"])
    if bucket is None:
        raise FluxError(404, 'failed to initialize execute state: could not find bucket "%s"' % bucket_name)
    points = state.points.get(bucket["id"], [])
    measurement = measurement_predicate(program)
    if measurement is not None:
        points = [p for p in points if p["measurement"] == measurement]

    if "schema.measurements" in program:
        return value_block(sorted({p["measurement"] for p in points}))
    if "schema.tagKeys" in program:
        keys = {k for p in points for k in p["tags"]}
        return value_block(["_field", "_measurement", "_start", "_stop"] + sorted(keys))
    if "schema.fieldKeys" in program:
        return value_block(sorted({k for p in points for k in p["fields"]}))
    if program.startswith("from("):
        return data_blocks(points)
    raise FluxError(400, "compilation failed: unsupported program")


def data_blocks(points):
    series = {}
    for p in points:
        for field, (kind, value) in p["fields"].items():
            key = (p["measurement"], tuple(sorted(p["tags"].items())), field)
            series.setdefault(key, []).append((p["time"], kind, value))
    start, stop = "1970-01-01T00:00:00Z", rfc3339_nano(time.time_ns())
    blocks = []
    for table, key in enumerate(sorted(series)):
        measurement, tags, field = key
        entries = sorted(series[key], key=lambda e: e[0])
        kind = entries[0][1]
        columns = ["_start", "_stop", "_time", "_value", "_field", "_measurement"] + [k for k, _ in tags]
        datatypes = ["dateTime:RFC3339", "dateTime:RFC3339", "dateTime:RFC3339", kind, "string",
                     "string"] + ["string"] * len(tags)
        groups = [True, True, False, False, True, True] + [True] * len(tags)
        rows = [(table, [start, stop, rfc3339_nano(t), format_value(kind, v), field, measurement] +
                 [v2 for _, v2 in tags]) for t, _, v in entries]
        if blocks and blocks[-1][0] == columns and blocks[-1][1] == datatypes:
            blocks[-1][3].extend(rows)
        else:
            blocks.append((columns, datatypes, groups, rows))
    return blocks


# ------------------------------------------------------------------------------------------
# HTTP

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-influx"
    state = None

    def log_message(self, fmt, *args):  # quiet
        pass

    # -- plumbing --------------------------------------------------------------------------
    def do_GET(self):
        self.dispatch("GET")

    def do_HEAD(self):
        self.dispatch("HEAD")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_PATCH(self):
        self.dispatch("PATCH")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def reply(self, status, body=b"", content_type="application/json; charset=utf-8", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if status != 204 and body is not None:
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status != 204:
            self.wfile.write(body)

    def error(self, status, code, message):
        self.reply(status, {"code": code, "message": message})

    def dispatch(self, method):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        params = urllib.parse.parse_qsl(split.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        state = self.state

        if path.startswith("/__"):
            return self.control(method, path, body)

        with state.lock:
            state.requests.append({
                "method": method, "path": path, "query": split.query,
                "params": [[k, v] for k, v in params],
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            rule = self.matching_rule(method, path)
        if rule is not None and rule["kind"] != "respond":
            return self.fault(rule)
        if not self.authorized(path, dict(params)):
            return self.unauthorized()
        if rule is not None:
            return self.reply(rule.get("status", 200), rule.get("body", ""),
                              rule.get("content_type", "application/json; charset=utf-8"),
                              rule.get("headers"))
        try:
            self.route(method, path, params, body)
        except FluxError as e:
            self.error(e.status, "invalid" if e.status == 400 else "not found", e.message)

    def matching_rule(self, method, path):
        for rule in self.state.faults:
            pattern = rule.get("path", "*")
            hit = path.startswith(pattern[:-1]) if pattern.endswith("*") else path == pattern
            if not hit or rule.get("method", method) != method:
                continue
            if rule.get("after", 0) > 0:
                rule["after"] -= 1
                continue
            if "times" in rule:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return rule
        return None

    def fault(self, rule):
        kind = rule["kind"]
        if kind == "status":
            status = rule.get("status", 500)
            return self.reply(status, rule.get("body", {"code": "internal error",
                                                        "message": "injected failure"}))
        if kind == "bad_body":
            return self.reply(200, rule.get("body", '{"broken": [1, 2'),
                              rule.get("content_type", "application/json; charset=utf-8"))
        if kind == "hang":
            deadline = time.monotonic() + float(rule.get("seconds", 30))
            while time.monotonic() < deadline and not STOP.is_set():
                time.sleep(0.05)
            self.close_connection = True
            return
        if kind == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            self.wfile = io.BytesIO()
            return
        self.reply(500, {"code": "internal error", "message": "unknown fault " + kind})

    def authorized(self, path, params):
        state = self.state
        if state.token is None or path in state.public_paths():
            return True
        header = self.headers.get("Authorization", "")
        scheme, _, credential = header.partition(" ")
        v1_route = state.mode == "v2" and path == "/query"
        if state.mode == "v3":
            # 3.x takes a bearer token, and Token for the routes it shares with 2.x clients.
            schemes = ("Bearer", "Token")
        else:
            schemes = ("Token",)
        if scheme in schemes and credential == state.token:
            return True
        if scheme == "Basic" and (v1_route or state.mode == "v3"):
            try:
                _, _, password = base64.b64decode(credential).decode().partition(":")
                if password == state.token:
                    return True
            except Exception:
                pass
        return v1_route and params.get("p") == state.token

    def unauthorized(self):
        if self.state.mode == "v3":
            return self.reply(401, V3_UNAUTHORIZED)
        return self.reply(401, UNAUTHORIZED)

    # -- control -----------------------------------------------------------------------------
    def control(self, method, path, body):
        state = self.state
        with state.lock:
            if path == "/__requests" and method == "GET":
                return self.reply(200, state.requests)
            if path == "/__requests" and method == "DELETE":
                state.requests = []
                return self.reply(204)
            if path == "/__state":
                return self.reply(200, {"orgs": state.orgs, "buckets": state.buckets,
                                        "mode": state.mode, "version": state.version})
            if path != "/__control" or method != "POST":
                return self.reply(404, PATH_NOT_FOUND)
            try:
                command = json.loads(body or b"{}")
            except ValueError as e:
                return self.reply(400, {"error": str(e)})
            if command.get("reset"):
                state.reset()
            if "mode" in command:
                state.mode = command["mode"]
                if "version" not in command:
                    state.version = V3_DEFAULT_VERSION if state.mode == "v3" else V2_DEFAULT_VERSION
            if "version" in command:
                state.version = command["version"]
            if "token" in command:
                state.token = command["token"] or None
            if "public" in command:
                state.public = command["public"]
            if command.get("clear_faults"):
                state.faults = []
            if command.get("clear_requests"):
                state.requests = []
            state.faults.extend(command.get("faults", []))
            if "flux_error" in command:
                state.flux_error = command["flux_error"]
            return self.reply(200, {"ok": True})

    # -- routes --------------------------------------------------------------------------------
    def route(self, method, path, params, body):
        state = self.state
        v3 = state.mode == "v3"
        p = dict(params)
        if path == "/health" and method in ("GET", "HEAD"):
            if v3:
                return self.reply(200, "OK", "text/plain; charset=utf-8")
            return self.reply(200, {"name": "influxdb", "message": "ready for queries and writes",
                                    "status": "pass", "checks": [], "version": state.version,
                                    "commit": "fakefake"})
        if path == "/ping" and method in ("GET", "HEAD"):
            if v3:
                return self.reply(200, {"product_name": "Fake Core", "version": state.version,
                                        "revision": "fakefake", "process_id": state.process_id},
                                  headers={"X-Influxdb-Build": "Core",
                                           "X-Influxdb-Version": state.version})
            return self.reply(204, headers={"X-Influxdb-Build": "OSS",
                                            "X-Influxdb-Version": state.version})
        if path == "/query" and method in ("GET", "POST"):
            return self.v1_query(params, body)
        if path == "/api/v2/write" and method == "POST":
            return self.write(p, body, v3)
        if v3:
            if path == "/api/v3/query_sql" and method in ("GET", "POST"):
                return self.query_sql(p, body)
            if path == "/api/v3/write_lp" and method == "POST":
                return self.write_v3(p, body)
            if path == "/api/v3/configure/database" and method == "GET":
                if p.get("format", "json") != "json":
                    return self.reply(400, {"error": "unsupported format: " + p["format"]})
                with state.lock:
                    return self.reply(200, [{"iox::database": b["name"]} for b in state.buckets
                                            if not b["name"].startswith("_")])
            if path == "/api/v3/configure/database" and method == "POST":
                try:
                    name = json.loads(body or b"null")["db"]
                except (ValueError, KeyError, TypeError) as e:
                    return self.reply(400, {"error": "Json deserialize error: %s" % e})
                with state.lock:
                    if state.bucket_by_name(name) is not None:
                        return self.reply(409, {"error": "attempted to create a resource that "
                                                         "already exists"})
                    state.add_bucket(state.orgs[0]["id"], name)
                return self.reply(200, b"", "text/plain")
            if path == "/api/v3/configure/database" and method == "DELETE":
                with state.lock:
                    bucket = state.bucket_by_name(p.get("db", ""))
                    if bucket is None:
                        return self.reply(404, {"error": "not found"})
                    state.buckets.remove(bucket)
                return self.reply(200, b"", "text/plain")
            return self.reply(404, "", "text/plain")
        if path == "/api/v2/orgs" and method == "GET":
            return self.list_orgs(p)
        if path == "/api/v2/orgs" and method == "POST":
            return self.create_org(body)
        m = re.fullmatch(r"/api/v2/orgs/([^/]+)", path)
        if m and method == "GET":
            with state.lock:
                org = state.org_by_id(urllib.parse.unquote(m.group(1)))
                if org is None:
                    return self.error(404, "not found", "organization not found")
                return self.reply(200, org)
        if path == "/api/v2/buckets":
            if method == "GET":
                return self.list_buckets(p)
            if method == "POST":
                return self.create_bucket(body)
        m = re.fullmatch(r"/api/v2/buckets/([^/]+)", path)
        if m:
            return self.one_bucket(method, urllib.parse.unquote(m.group(1)), body)
        if path == "/api/v2/query" and method == "POST":
            return self.flux_query(p, body)
        return self.reply(404, PATH_NOT_FOUND)

    def page(self, key, items, params, path):
        """One page of a 2.x list as the server cuts it, with links.next when the page is full."""
        try:
            offset = int(params.get("offset", 0))
            limit = int(params.get("limit", PAGE_DEFAULT))
        except ValueError:
            return self.error(400, "invalid", "invalid limit or offset")
        if limit < 1 or limit > PAGE_MAX:
            return self.error(400, "invalid", "limit must be between 1 and %d" % PAGE_MAX)
        if offset < 0:
            return self.error(400, "invalid", "offset must be positive")
        page = items[offset:offset + limit]
        query = dict(params)
        query["limit"] = str(limit)
        query.setdefault("descending", "false")
        links = {"self": path + "?" + urllib.parse.urlencode(sorted(
            dict(query, offset=str(offset)).items()))}
        if offset > 0:
            links["prev"] = path + "?" + urllib.parse.urlencode(sorted(
                dict(query, offset=str(max(0, offset - limit))).items()))
        if len(page) == limit:
            links["next"] = path + "?" + urllib.parse.urlencode(sorted(
                dict(query, offset=str(offset + limit)).items()))
        return self.reply(200, {"links": links, key: page})

    def list_orgs(self, p):
        state = self.state
        with state.lock:
            orgs = state.orgs
            if "org" in p:
                orgs = [o for o in orgs if o["name"] == p["org"]]
                if not orgs:
                    return self.error(404, "not found", 'organization name "%s" not found' % p["org"])
            if "orgID" in p:
                orgs = [o for o in orgs if o["id"] == p["orgID"]]
            return self.page("orgs", orgs, p, "/api/v2/orgs")

    def create_org(self, body):
        state = self.state
        try:
            req = json.loads(body)
        except ValueError as e:
            return self.error(400, "invalid", "failed to decode request body: " + str(e))
        name = req.get("name") if isinstance(req, dict) else None
        if not isinstance(name, str) or not name:
            return self.error(422, "unprocessable entity", "organization name is required")
        with state.lock:
            if state.org_by_name(name) is not None:
                return self.error(422, "conflict", "organization with name %s already exists" % name)
            stamp = now_rfc3339()
            org = {"id": new_id(), "name": name, "description": req.get("description", ""),
                   "createdAt": stamp, "updatedAt": stamp}
            state.orgs.append(org)
            return self.reply(201, org)

    def list_buckets(self, p):
        state = self.state
        with state.lock:
            buckets = state.buckets
            if p.get("org"):
                org = state.org_by_name(p["org"])
                if org is None:
                    return self.error(404, "not found", 'organization name "%s" not found' % p["org"])
                buckets = [b for b in buckets if b["orgID"] == org["id"]]
            if p.get("orgID"):
                buckets = [b for b in buckets if b["orgID"] == p["orgID"]]
            if "name" in p:
                buckets = [b for b in buckets if b["name"] == p["name"]]
                if not buckets:
                    return self.error(404, "not found", 'bucket "%s" not found' % p["name"])
            if "id" in p:
                buckets = [b for b in buckets if b["id"] == p["id"]]
            return self.page("buckets", buckets, p, "/api/v2/buckets")

    @staticmethod
    def rules_problem(rules):
        """The refusal of a retention rule list, as (status, code, message), or None."""
        if not isinstance(rules, list):
            return 400, "invalid", "failed to decode request body: retentionRules must be a list"
        if len(rules) > 1:
            return 422, "unprocessable entity", \
                "expected no more than 1 retention rule, got %d" % len(rules)
        for rule in rules:
            every = rule.get("everySeconds") if isinstance(rule, dict) else None
            if not isinstance(every, int) or isinstance(every, bool) or every < 0:
                return 422, "unprocessable entity", "expiration seconds must be non-negative"
        return None

    def create_bucket(self, body):
        state = self.state
        try:
            req = json.loads(body)
        except ValueError as e:
            return self.error(400, "invalid", "failed to decode request body: " + str(e))
        org_id = req.get("orgID")
        if not isinstance(org_id, str) or not re.fullmatch(r"[0-9a-f]{16}", org_id):
            return self.error(400, "invalid", "failed to decode request body: invalid ID")
        name = req.get("name")
        if not isinstance(name, str) or not name:
            return self.error(422, "unprocessable entity", "bucket name is required")
        if name.startswith("_"):
            return self.error(400, "invalid",
                              "bucket name %s is invalid. Buckets may not start with underscore" % name)
        problem = self.rules_problem(req.get("retentionRules") or [])
        if problem:
            return self.error(*problem)
        with state.lock:
            if state.org_by_id(org_id) is None:
                return self.error(404, "not found", "organization not found")
            if state.bucket_by_name(name, org_id) is not None:
                return self.error(422, "conflict", "bucket with name %s already exists" % name)
            bucket = state.add_bucket(org_id, name, "user", req.get("retentionRules") or [],
                                      req.get("description"))
            return self.reply(201, bucket)

    def one_bucket(self, method, bucket_id, body):
        state = self.state
        with state.lock:
            bucket = state.bucket_by_id(bucket_id)
            if bucket is None:
                return self.error(404, "not found", "bucket not found")
            if method == "GET":
                return self.reply(200, bucket)
            if method == "DELETE":
                state.buckets.remove(bucket)
                state.points.pop(bucket_id, None)
                return self.reply(204)
            if method == "PATCH":
                try:
                    req = json.loads(body)
                except ValueError as e:
                    return self.error(400, "invalid", "failed to decode request body: " + str(e))
                if "name" in req and str(req["name"]).startswith("_"):
                    return self.error(400, "invalid", "bucket name %s is invalid. Buckets may "
                                      "not start with underscore" % req["name"])
                if "retentionRules" in req:
                    problem = self.rules_problem(req["retentionRules"])
                    if problem:
                        return self.error(*problem)
                for key in ("name", "description"):
                    if key in req:
                        bucket[key] = req[key]
                # An empty rule list changes nothing; a rule of 0 seconds keeps data forever.
                if req.get("retentionRules"):
                    rule = dict(req["retentionRules"][0])
                    rule.setdefault("type", "expire")
                    rule.setdefault("shardGroupDurationSeconds", 604800)
                    bucket["retentionRules"] = [rule]
                bucket["updatedAt"] = now_rfc3339()
                return self.reply(200, bucket)
        return self.reply(405, {"code": "method not allowed", "message": "method not allowed"})

    def write(self, p, body, v3):
        state = self.state
        precision = p.get("precision", "ns")
        if precision not in ("ns", "us", "ms", "s"):
            return self.error(400, "invalid", 'invalid precision "%s"' % precision)
        with state.lock:
            if v3:
                bucket = state.bucket_by_name(p.get("bucket", ""))
                if bucket is None:
                    bucket = state.add_bucket(state.orgs[0]["id"], p.get("bucket", ""))
            else:
                if p.get("org"):
                    org = state.org_by_name(p["org"])
                elif p.get("orgID"):
                    org = state.org_by_id(p["orgID"])
                else:
                    return self.reply(400, NO_ORG)
                if org is None:
                    return self.error(404, "not found", 'organization name "%s" not found' % p.get("org"))
                bucket = state.bucket_by_name(p.get("bucket", ""), org["id"])
                if bucket is None:
                    return self.error(404, "not found", 'bucket "%s" not found' % p.get("bucket", ""))
            default_ns = time.time_ns()
            parsed = []
            for number, line in enumerate(body.decode("utf-8", "replace").split("\n"), 1):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                try:
                    parsed.append(parse_line(line, precision, default_ns))
                except (LineProtocolError, ValueError) as e:
                    return self.error(400, "invalid", "unable to parse '%s': %s" % (line, e))
            state.points.setdefault(bucket["id"], []).extend(parsed)
        return self.reply(204)

    V3_PRECISIONS = {"auto": "auto", "nanosecond": "ns", "ns": "ns", "microsecond": "us",
                     "us": "us", "millisecond": "ms", "ms": "ms", "second": "s", "s": "s"}

    def write_v3(self, p, body):
        state = self.state
        db = p.get("db", "")
        if not db:
            return self.reply(400, {"error": "missing required parameter: db"})
        precision = self.V3_PRECISIONS.get(p.get("precision", "auto"))
        if precision is None:
            return self.reply(400, {"error": "invalid precision: " + p["precision"]})
        flags = {}
        for name, default in (("accept_partial", True), ("no_sync", False)):
            value = p.get(name)
            if value is None:
                flags[name] = default
            elif value in ("true", "false"):
                flags[name] = value == "true"
            else:
                return self.reply(400, {"error": "invalid value for %s: %s" % (name, value)})
        default_ns = time.time_ns()
        parsed, failed = [], []
        for number, line in enumerate(body.decode("utf-8", "replace").split("\n"), 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            try:
                parsed.append(parse_line(line, precision, default_ns))
            except (LineProtocolError, ValueError) as e:
                failed.append({"original_line": line, "line_number": number, "error_message": str(e)})
        if failed and (not flags["accept_partial"] or not parsed):
            return self.reply(400, {"error": "parsing failed for write_lp endpoint", "data": failed})
        with state.lock:
            bucket = state.bucket_by_name(db)
            if bucket is None:
                bucket = state.add_bucket(state.orgs[0]["id"], db)
            state.points.setdefault(bucket["id"], []).extend(parsed)
        if failed:
            return self.reply(400, {"error": "partial write of line protocol occurred", "data": failed})
        return self.reply(204)

    def flux_query(self, p, body):
        state = self.state
        with state.lock:
            if p.get("org"):
                org = state.org_by_name(p["org"])
            elif p.get("orgID"):
                org = state.org_by_id(p["orgID"])
            else:
                return self.reply(400, NO_ORG)
            if org is None:
                return self.error(404, "not found", 'organization name "%s" not found' % p.get("org"))
            content_type = self.headers.get("Content-Type", "")
            annotations = []
            if content_type.startswith("application/vnd.flux"):
                program = body.decode("utf-8", "replace")
            else:
                try:
                    req = json.loads(body)
                except ValueError as e:
                    return self.error(400, "invalid", "failed to decode request body: " + str(e))
                if not isinstance(req, dict) or not isinstance(req.get("query"), str):
                    return self.error(400, "invalid", "failed to decode request body: query is required")
                program = req["query"]
                dialect = req.get("dialect") or {}
                annotations = dialect.get("annotations") or []
            if not program.strip():
                return self.error(400, "invalid", "query body is empty")
            blocks = run_flux(state, org, program)
            text = flux_csv(blocks, annotations)
            if state.flux_error is not None:
                text += flux_error_table(state.flux_error)
        return self.reply(200, text, "text/csv; charset=utf-8")

    def v1_query(self, params, body):
        state = self.state
        p = dict(params)
        if self.command == "POST" and body and "q" not in p:
            p.update(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        q = p.get("q", "").strip()
        if not q:
            return self.reply(400, {"error": "missing required parameter \"q\""})
        db = p.get("db", "")
        with state.lock:
            upper = q.upper()
            if upper == "SHOW DATABASES":
                series = {"name": "databases", "columns": ["name"],
                          "values": [[b["name"]] for b in state.buckets]}
                return self.reply(200, {"results": [{"statement_id": 0, "series": [series]}]})
            bucket = state.bucket_by_name(db) if db else None
            if bucket is None:
                return self.reply(200, {"results": [{"statement_id": 0,
                                                     "error": "database not found: " + db}]})
            points = state.points.get(bucket["id"], [])
            if upper == "SHOW MEASUREMENTS":
                names = sorted({pt["measurement"] for pt in points})
                if not names:
                    return self.reply(200, {"results": [{"statement_id": 0}]})
                series = {"name": "measurements", "columns": ["name"], "values": [[n] for n in names]}
                return self.reply(200, {"results": [{"statement_id": 0, "series": [series]}]})
            m = re.fullmatch(r'SELECT \* FROM "?([^"]+)"?', q, re.IGNORECASE)
            if not m:
                return self.reply(200, {"results": [{"statement_id": 0, "error":
                                                     "error parsing query: found %s" % q.split()[0]}]})
            rows = [pt for pt in points if pt["measurement"] == m.group(1)]
            if not rows:
                return self.reply(200, {"results": [{"statement_id": 0}]})
            fields = sorted({k for pt in rows for k in pt["fields"]})
            tags = sorted({k for pt in rows for k in pt["tags"]})
            values = []
            for pt in sorted(rows, key=lambda r: r["time"]):
                row = [rfc3339_nano(pt["time"])]
                row += [pt["fields"][f][1] if f in pt["fields"] else None for f in fields]
                row += [pt["tags"].get(t) for t in tags]
                values.append(row)
            series = {"name": m.group(1), "columns": ["time"] + fields + tags, "values": values}
            return self.reply(200, {"results": [{"statement_id": 0, "series": [series]}]})

    def query_sql(self, p, body):
        """POST {db, q, format?, params?} as JSON, or GET with db, q and format in the query."""
        state = self.state
        if self.command == "POST":
            try:
                req = json.loads(body or b"null")
            except ValueError as e:
                return self.reply(400, {"error": "Json deserialize error: %s" % e})
            if not isinstance(req, dict):
                return self.reply(400, {"error": "Json deserialize error: invalid type: expected "
                                                 "struct QueryRequest"})
        else:
            req = p
        for key in ("db", "q"):
            if key not in req:
                return self.reply(400, {"error": "Json deserialize error: missing field `%s`" % key})
            if not isinstance(req[key], str):
                return self.reply(400, {"error": "Json deserialize error: invalid type for `%s`, "
                                                 "expected a string" % key})
        db, query, fmt = req["db"], req["q"], req.get("format", "json")
        if fmt not in ("json", "jsonl", "csv", "pretty"):
            return self.reply(400, {"error": "invalid format: " + str(fmt)})
        if "params" in req and not isinstance(req["params"], dict):
            return self.reply(400, {"error": "Json deserialize error: invalid type for `params`"})
        with state.lock:
            bucket = state.bucket_by_name(db)
            if bucket is None:
                return self.reply(404, {"error": "database not found: " + db})
            text = query.strip()
            if re.fullmatch(r"SELECT 1\s*;?", text, re.IGNORECASE):
                rows = [{"Int64(1)": 1}]
            elif text == ("SELECT table_name FROM information_schema.tables "
                          "WHERE table_schema = 'iox'"):
                names = []
                for pt in state.points.get(bucket["id"], []):
                    if pt["measurement"] not in names:
                        names.append(pt["measurement"])
                rows = [{"table_name": n} for n in names]
            elif text.startswith("SELECT column_name, data_type, ordinal_position FROM "
                                 "information_schema.columns WHERE table_schema = 'iox' AND "
                                 "table_name = '"):
                m = re.fullmatch(r".*table_name = '((?:[^']|'')*)' ORDER BY ordinal_position",
                                 text, re.DOTALL)
                if not m:
                    return self.reply(400, {"error": "error while planning query"})
                rows = v3_columns(state.points.get(bucket["id"], []),
                                  m.group(1).replace("''", "'"))
            else:
                m = re.fullmatch(r'SELECT \* FROM "?([^"\s]+)"?', text, re.IGNORECASE)
                if not m:
                    first = text.split()[0] if text.split() else ""
                    return self.reply(400, {"error": "error while planning query: SQL error: "
                                                     "ParserError(\"Expected: an SQL statement, "
                                                     "found: %s\")" % first})
                rows = []
                for pt in state.points.get(bucket["id"], []):
                    if pt["measurement"] != m.group(1):
                        continue
                    row = dict(pt["tags"])
                    row.update({k: v for k, (_, v) in pt["fields"].items()})
                    row["time"] = rfc3339_nano(pt["time"]).rstrip("Z")
                    rows.append(row)
        if fmt == "jsonl":
            return self.reply(200, "".join(json.dumps(r) + "\n" for r in rows), "application/jsonl")
        if fmt == "csv":
            columns = sorted({k for r in rows for k in r})
            out = csv_line(columns) + "".join(
                csv_line(["" if r.get(c) is None else str(r.get(c)) for c in columns]) for r in rows)
            return self.reply(200, out.replace("\r\n", "\n"), "text/csv; charset=utf-8")
        return self.reply(200, rows)


V3_TYPES = {"double": "Float64", "long": "Int64", "unsignedLong": "UInt64", "boolean": "Boolean",
            "string": "Utf8"}


def v3_columns(points, table):
    """information_schema.columns of a table as a 3.x server lays them out: tags, then time,
    then fields, each with the type name of its SQL planner."""
    tags, fields = [], {}
    for pt in points:
        if pt["measurement"] != table:
            continue
        for t in pt["tags"]:
            if t not in tags:
                tags.append(t)
        for f, (kind, _) in pt["fields"].items():
            fields.setdefault(f, kind)
    columns = [(t, "Dictionary(Int32, Utf8)") for t in sorted(tags)]
    if tags or fields:
        columns.append(("time", "Timestamp(Nanosecond, None)"))
    columns += [(f, V3_TYPES[k]) for f, k in sorted(fields.items())]
    return [{"column_name": n, "data_type": d, "ordinal_position": i}
            for i, (n, d) in enumerate(columns)]


def exit_with_parent():
    """Ends the process when the test that started it is gone, even after a crash."""
    parent = os.getppid()
    while not STOP.is_set():
        if os.getppid() != parent:
            os._exit(0)
        time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--mode", choices=("v2", "v3"), default="v2")
    parser.add_argument("--version", default=None)
    parser.add_argument("--token", default="")
    parser.add_argument("--org", default="qv-org")
    parser.add_argument("--bucket", default="qv-bucket")
    args = parser.parse_args()

    Handler.state = State(args)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.handle_error = lambda request, address: None
    threading.Thread(target=exit_with_parent, daemon=True).start()
    print("fake-influx ready on %s:%d" % (args.host, server.server_address[1]), flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        STOP.set()
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
