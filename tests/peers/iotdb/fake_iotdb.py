#!/usr/bin/env python3
"""A fake IoTDB server for the tests: the session RPC of idl/iotdb_session.thrift over the
framed transport and the strict binary protocol, on 127.0.0.1.

Replies follow a real server's layout: one 8-byte big-endian time per row (SHOW and COUNT too,
with ignoreTimeStamp set), each column's values packed for its non-null rows only (a DATE as the
int32 yyyyMMdd), presence bitmaps most significant bit first, one buffer per distinct column
name (columnNameIndexMap), and results longer than a batch handed out over several fetchResults
calls. A SELECT clause is read as a 1.x server reads it: paths relative to the FROM clause (one
that starts with root is refused with code 701), COUNT, MAX_VALUE, MIN_VALUE and AVG answered in
one row without time, the last three for numeric series only; then a WHERE of time comparisons
joined by AND (now() - 1h, a date and time, a number of milliseconds), ORDER BY TIME [ASC|DESC] and
LIMIT/OFFSET in either order (LIMIT 0 refused with code 701). Paths are patterns as a server
reads them: a node * stands for one node, ** for one or more, and a path without either for
itself alone (SHOW TIMESERIES root.sg lists no series below root.sg).

Every request is appended to the record file as one JSON line: order, connection, sequence id,
method and the request's fields. With --fault, the call named by --fault-method gets a crafted
bad reply instead of its answer.
"""

import argparse
import datetime
import fnmatch
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_IDL = os.path.normpath(os.path.join(HERE, "..", "..", "..", "idl", "iotdb_session.thrift"))


def load_generated(idl):
    """Generates the Python code of the IDL into a temporary folder and imports it."""
    out = tempfile.mkdtemp(prefix="fake-iotdb-gen-")
    subprocess.run(["thrift", "--gen", "py", "-out", out, idl], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sys.path.insert(0, out)
    from iotdb_session import ttypes, IClientRPCService  # noqa: E402
    return out, ttypes, IClientRPCService


from thrift.Thrift import TApplicationException, TMessageType, TType  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

GEN_DIR = None
T = None  # ttypes
S = None  # service module

DEFAULT_STATE = {
    "version": "1.3.2",
    "build": "abc1234",
    "databases": ["root.ln", "root.sg"],
    "timeseries": [
        {"path": "root.ln.wf01.status", "type": "BOOLEAN"},
        {"path": "root.ln.wf01.temperature", "type": "FLOAT"},
        {"path": "root.ln.wf02.hardware", "type": "TEXT"},
        {"path": "root.sg.d1.s1", "type": "INT32"},
        {"path": "root.sg.d1.s2", "type": "DOUBLE"},
        {"path": "root.sg.d1.s3", "type": "TEXT"},
    ],
    # Per device: the times and, per measurement, one value per time (null for none).
    "data": {
        "root.sg.d1": {
            "times": [1000, 2000, 3000],
            "values": {"s1": [1, None, 3], "s2": [1.5, 2.5, None], "s3": ["a", None, "ccc"]},
        },
        "root.ln.wf01": {
            "times": [10, 20],
            "values": {"status": [True, False], "temperature": [20.5, None]},
        },
    },
    "triggers": ["trig_a"],
    "functions": ["udf_x"],
    "templates": ["tpl1"],
    "users": ["root"],
    # Statements (exact text) answered with a failure: [code, message].
    "failures": {},
}


# The server's thrift_max_frame_size by default.
MAX_FRAME = 512 * 1024 * 1024

AGGREGATES = ("COUNT", "MAX_VALUE", "MIN_VALUE", "AVG")
NUMERIC = ("INT32", "INT64", "FLOAT", "DOUBLE")


class Fake:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.order = 0
        self.sessions = 0
        self.statement_ids = 0
        self.queries = {}  # query id -> pending batches
        self.next_query = 0
        self.encode_seconds = 0.0
        self.faulted = False  # a fault is sent once per process unless --fault-always
        self.passed = 0  # calls of the fault's method so far
        self.state = json.loads(json.dumps(DEFAULT_STATE))
        if args.state:
            with open(args.state) as f:
                self.state.update(json.load(f))
        if args.bench_rows:
            self.add_bench_device(args.bench_rows)
        self.record_file = open(args.record, "a", buffering=1) if args.record else None

    # -- recording ---------------------------------------------------------------------------

    def record(self, conn_id, seqid, method, fields):
        with self.lock:
            self.order += 1
            entry = {"order": self.order, "connection": conn_id, "seqid": seqid,
                     "method": method, "fields": fields}
            if self.record_file:
                self.record_file.write(json.dumps(entry) + "\n")

    def note(self, what, value):
        if self.record_file:
            with self.lock:
                self.record_file.write(json.dumps({"note": what, "value": value}) + "\n")

    # -- data --------------------------------------------------------------------------------

    def add_bench_device(self, n):
        self.state["timeseries"] += [
            {"path": "root.bench.d1.i", "type": "INT64"},
            {"path": "root.bench.d1.d", "type": "DOUBLE"},
            {"path": "root.bench.d1.t", "type": "TEXT"},
            {"path": "root.bench.d1.b", "type": "BOOLEAN"},
        ]
        self.state["databases"].append("root.bench")
        self.state["data"]["root.bench.d1"] = {
            "times": list(range(n)),
            "values": {
                "i": list(range(n)),
                "d": [k * 0.5 for k in range(n)],
                "t": ["v%d" % (k % 1000) for k in range(n)],
                "b": [k % 2 == 0 for k in range(n)],
            },
        }

    def devices(self):
        return sorted({parent(s["path"]) for s in self.state["timeseries"]})

    def series_type(self, path):
        for s in self.state["timeseries"]:
            if s["path"] == path:
                return s["type"]
        return "TEXT"

    # -- statements --------------------------------------------------------------------------

    def run(self, statement):
        """(status code, message, table or None, ignore time)."""
        text = statement.strip()
        fail = self.state.get("failures", {}).get(statement)
        if fail:
            return fail[0], fail[1], None, False
        up = text.upper()
        m = re.match(r"SELECT\s+(.+?)\s+FROM\s+(\S+)(.*)$", text, re.I | re.S)
        if m:
            tail = re.match(r"\s*(?:WHERE\s+(.+?)(?=\s+(?:ORDER|LIMIT|OFFSET)\b|\s*$))?"
                            r"\s*(?:ORDER\s+BY\s+TIME(?:\s+(ASC|DESC))?)?(.*)$", m.group(3),
                            re.I | re.S)
            try:
                within = time_filter(text, tail.group(1))
                offset, limit = pagination(text, tail.group(3))
            except Refusal as r:
                return r.code, r.message, None, False
            code, message, tbl, ignore = self.select(m.group(1), m.group(2))
            if tbl is not None:
                tbl = tbl.within(within).ordered((tail.group(2) or "").upper() == "DESC")
                tbl = tbl.paged(offset, limit)
            return code, message, tbl, ignore
        if up == "SHOW VERSION":
            return ok(table(["Version", "BuildInfo"], ["TEXT", "TEXT"],
                            [[self.state["version"], self.state["build"]]]))
        if up in ("SHOW DATABASES", "SHOW STORAGE GROUP") or up.startswith("SHOW DATABASES "):
            rows = [[d, None, 1, 1, 604800000] for d in self.state["databases"]]
            return ok(table(["Database", "TTL", "SchemaReplicationFactor",
                             "DataReplicationFactor", "TimePartitionInterval"],
                            ["TEXT", "INT64", "INT32", "INT32", "INT64"], rows))
        if up in ("COUNT DATABASES", "COUNT STORAGE GROUP"):
            return ok(table(["count"], ["INT32"], [[len(self.state["databases"])]]))
        if up == "SHOW CLUSTER":
            return ok(table(["NodeID", "NodeType", "Status", "InternalAddress", "InternalPort",
                             "Version", "BuildInfo"], ["INT32", "TEXT", "TEXT", "TEXT", "INT32",
                                                       "TEXT", "TEXT"],
                            [[0, "ConfigNode", "Running", "127.0.0.1", 10710,
                              self.state["version"], self.state["build"]],
                             [1, "DataNode", "Running", "127.0.0.1", 10730,
                              self.state["version"], self.state["build"]]]))
        m = re.match(r"(SHOW|COUNT)\s+(DEVICES|TIMESERIES)(?:\s+(?!LIMIT\b|OFFSET\b)(\S+))?(.*)$",
                     text, re.I | re.S)
        if m:
            verb, what, pattern = m.group(1).upper(), m.group(2).upper(), m.group(3) or "root.**"
            try:
                if verb == "COUNT" and m.group(4).strip():
                    parse_error(text)  # GROUP BY LEVEL and WHERE are not served here
                offset, limit = pagination(text, m.group(4))
            except Refusal as r:
                return r.code, r.message, None, False
            if what == "DEVICES":
                paths = self.devices()
            else:
                paths = [s["path"] for s in self.state["timeseries"]]
            paths = [p for p in paths if path_matches(pattern, p)]
            if verb == "COUNT":
                return ok(table(["count(%s)" % what.lower()], ["INT64"], [[len(paths)]]))
            if what == "DEVICES":
                tbl = table(["Device", "IsAligned"], ["TEXT", "TEXT"],
                            [[d, "false"] for d in paths])
            else:
                rows = []
                for path in paths:
                    db = next((d for d in self.state["databases"]
                               if path.startswith(d + ".")), None)
                    rows.append([path, None, db, self.series_type(path), "PLAIN", "LZ4", None,
                                 None])
                tbl = table(["Timeseries", "Alias", "Database", "DataType", "Encoding",
                             "Compression", "Tags", "Attributes"], ["TEXT"] * 8, rows)
            return ok(tbl.paged(offset, limit))
        m = re.match(r"SHOW CHILD PATHS\s+(\S+)\s*$", text, re.I)
        if m:
            pattern = m.group(1) + ".*"
            found = set()
            for s in self.state["timeseries"]:
                parts = s["path"].split(".")
                for k in range(1, len(parts) + 1):
                    p = ".".join(parts[:k])
                    if path_matches(pattern, p):
                        found.add(p)
            rows = [[p, "INTERNAL"] for p in sorted(found)]
            return ok(table(["ChildPaths", "NodeTypes"], ["TEXT", "TEXT"], rows))
        if up == "SHOW TRIGGERS":
            return ok(table(["TriggerName", "Event", "Type", "State"], ["TEXT"] * 4,
                            [[t, "BEFORE_INSERT", "STATEFUL", "ACTIVE"]
                             for t in self.state["triggers"]]))
        if up == "SHOW FUNCTIONS":
            return ok(table(["FunctionName", "FunctionType", "ClassName(UDF)"], ["TEXT"] * 3,
                            [[f, "external UDTF", "org.example.Udf"]
                             for f in self.state["functions"]]))
        if up == "SHOW SCHEMA TEMPLATES":
            return ok(table(["TemplateName"], ["TEXT"], [[t] for t in self.state["templates"]]))
        m = re.match(r"SHOW NODES IN SCHEMA TEMPLATE\s+(\S+)\s*$", text, re.I)
        if m:
            if m.group(1) not in self.state["templates"]:
                return 508, "Template %s does not exist" % m.group(1), None, False
            nodes = self.state.get("template_nodes", {}).get(m.group(1), [])
            return ok(table(["ChildNodes", "DataType", "Encoding", "Compression"], ["TEXT"] * 4,
                            nodes))
        if up in ("LIST USER", "SHOW USERS"):
            return ok(table(["User"], ["TEXT"], [[u] for u in self.state["users"]]))
        return self.update(text)

    def update(self, text):
        m = re.match(r"(?:CREATE DATABASE|SET STORAGE GROUP TO|CREATE STORAGE GROUP)\s+(\S+)\s*$",
                     text, re.I)
        if m:
            if m.group(1) in self.state["databases"]:
                return 903, "%s has already been created as database" % m.group(1), None, False
            self.state["databases"].append(m.group(1))
            return ok(None)
        m = re.match(r"(?:DELETE|DROP) (?:DATABASE|STORAGE GROUP)\s+(\S+)\s*$", text, re.I)
        if m:
            self.state["databases"] = [d for d in self.state["databases"] if d != m.group(1)]
            return ok(None)
        m = re.match(r"CREATE SCHEMA TEMPLATE\s+(\S+)\s*\((.*)\)\s*$", text, re.I | re.S)
        if m:
            name = m.group(1)
            if name in self.state["templates"]:
                return 508, "Duplicated template name: %s" % name, None, False
            nodes = []
            for part in m.group(2).split(","):
                words = part.split()
                props = dict(w.lower().split("=", 1) for w in words[2:] if "=" in w)
                nodes.append([words[0], words[1].upper(), props.get("encoding", "plain").upper(),
                              props.get("compression", "snappy").upper()])
            self.state["templates"].append(name)
            self.state.setdefault("template_nodes", {})[name] = nodes
            return ok(None)
        m = re.match(r"DROP SCHEMA TEMPLATE\s+(\S+)\s*$", text, re.I)
        if m:
            if m.group(1) not in self.state["templates"]:
                return 508, "Template %s does not exist" % m.group(1), None, False
            self.state["templates"].remove(m.group(1))
            return ok(None)
        m = re.match(r"CREATE TIMESERIES\s+(\S+)\s+WITH\s+DATATYPE\s*=\s*(\w+)", text, re.I)
        if m:
            self.state["timeseries"].append({"path": m.group(1), "type": m.group(2).upper()})
            return ok(None)
        m = re.match(r"(?:DELETE|DROP) TIMESERIES\s+(\S+)\s*$", text, re.I)
        if m:
            self.state["timeseries"] = [s for s in self.state["timeseries"]
                                        if not path_matches(m.group(1), s["path"])]
            return ok(None)
        if re.match(r"\s*(INSERT|CREATE|DROP|DELETE|ALTER|GRANT|REVOKE|SET|UNSET|FLUSH)\b",
                    text, re.I):
            return ok(None)
        return 700, "Error occurred while parsing SQL to physical plan: " + text, None, False

    def select(self, projection, source):
        """FROM names a path pattern; each item is a path below it (also a pattern)."""
        items = [p.strip() for p in projection.split(",")]
        calls = [re.fullmatch(r"(\w+)\s*\(\s*(.+?)\s*\)", item) for item in items]
        for item, call in zip(items, calls):
            # The server's parser rule: a SELECT clause names paths below the FROM paths.
            path = call.group(2) if call else item
            if path.lower() == "root" or path.lower().startswith("root."):
                return 701, "Path can not start with root in select clause", None, False
        if any(calls):
            if not all(c and c.group(1).upper() in AGGREGATES for c in calls):
                return 701, "Raw data and aggregation hybrid query is not supported.", None, False
            return self.aggregate([(c.group(1).upper(), c.group(2)) for c in calls], source)
        paths = []
        for item in items:
            pattern = source + "." + item
            if is_pattern(pattern):
                paths += [s["path"] for s in self.state["timeseries"]
                          if path_matches(pattern, s["path"])]
            else:
                paths.append(pattern)
        if not paths:
            return 200, None, Table([], [], [], []), False
        devices = {parent(p) for p in paths}
        columns = paths
        types = [self.series_type(p) for p in paths]
        if len(devices) <= 1:
            # One device: its own times, a row per time.
            data = self.device_data(next(iter(devices), source))
            times = data["times"]
            cols = [data["values"].get(leaf(p), [None] * len(times)) for p in paths]
            rows = [[c[k] for c in cols] for k in range(len(times))]
            return 200, None, Table(columns, types, rows, times), False
        # Several devices: aligned by time, null where a device has no value then.
        by_time = {}
        for j, p in enumerate(paths):
            data = self.device_data(parent(p))
            for t, v in zip(data["times"], data["values"].get(leaf(p), [])):
                by_time.setdefault(t, [None] * len(paths))[j] = v
        times = sorted(by_time)
        return 200, None, Table(columns, types, [by_time[t] for t in times], times), False

    def device_data(self, device):
        return self.state["data"].get(device, {"times": [], "values": {}})

    def aggregate(self, calls, source):
        """One row without time: a column per call and series, named as a server names it."""
        columns, types, row = [], [], []
        for fn, measurement in calls:
            paths = [s["path"] for s in self.state["timeseries"]
                     if path_matches(source + "." + measurement, s["path"])]
            for path in paths:
                kind = self.series_type(path)
                if fn != "COUNT" and kind not in NUMERIC:
                    return (701, "Aggregate functions [AVG, MAX_VALUE, MIN_VALUE] only support "
                            "numeric data types [INT32, INT64, FLOAT, DOUBLE]", None, False)
                values = [v for v in self.device_data(parent(path))["values"].get(leaf(path), [])
                          if v is not None]
                columns.append("%s(%s)" % (fn.lower(), path))
                if fn == "COUNT":
                    types.append("INT64")
                    row.append(len(values))
                elif fn == "AVG":
                    types.append("DOUBLE")
                    row.append(sum(values) / len(values) if values else None)
                else:
                    types.append(kind)
                    pick = max if fn == "MAX_VALUE" else min
                    row.append(pick(values) if values else None)
        return ok(table(columns, types, [row] if columns else []))

    # -- encoding ----------------------------------------------------------------------------

    def data_set(self, tbl, start, stop):
        """The column-layout batch of rows [start, stop), one buffer per distinct name."""
        began = time.perf_counter()
        times = tbl.times[start:stop] if tbl.times is not None else [0] * (stop - start)
        n = stop - start
        values, bitmaps = [], []
        for name, j in tbl.distinct():
            cells = [tbl.rows[k][j] for k in range(start, stop)]
            values.append(pack_values(tbl.types[j], [c for c in cells if c is not None]))
            bitmaps.append(pack_bitmap(cells))
        ds = T.TSQueryDataSet(time=struct.pack(">%dq" % n, *times), valueList=values,
                              bitmapList=bitmaps)
        self.encode_seconds += time.perf_counter() - began
        return ds

    def execute(self, req):
        code, message, tbl, _ = self.run(req.statement)
        resp = T.TSExecuteStatementResp(status=T.TSStatus(code=code, message=message))
        if code != 200 or tbl is None:
            return resp
        with self.lock:
            self.next_query += 1
            qid = self.next_query
        batch = self.batch_rows(req.fetchSize)
        first = min(batch, len(tbl.rows))
        resp.queryId = qid
        resp.columns = tbl.columns
        resp.dataTypeList = tbl.types
        resp.columnNameIndexMap = {name: k for k, (name, _) in enumerate(tbl.distinct())}
        resp.ignoreTimeStamp = tbl.times is None
        resp.operationType = "QUERY"
        resp.queryDataSet = self.data_set(tbl, 0, first)
        resp.moreData = first < len(tbl.rows)
        if resp.moreData:
            self.queries[qid] = (tbl, first, batch)
        else:
            self.note("encode_seconds", self.encode_seconds)
        return resp

    def batch_rows(self, fetch_size):
        limit = self.args.batch_rows or fetch_size or 1000
        if fetch_size and not self.args.batch_rows:
            limit = fetch_size
        return max(1, limit)

    def fetch(self, req):
        pending = self.queries.get(req.queryId)
        if pending is None:
            return T.TSFetchResultsResp(status=T.TSStatus(code=200), hasResultSet=False,
                                        isAlign=True, moreData=False)
        tbl, start, batch = pending
        stop = min(start + batch, len(tbl.rows))
        more = stop < len(tbl.rows)
        if more:
            self.queries[req.queryId] = (tbl, stop, batch)
        else:
            del self.queries[req.queryId]
        result = T.TSFetchResultsResp(status=T.TSStatus(code=200), hasResultSet=True, isAlign=True,
                                      queryDataSet=self.data_set(tbl, start, stop), moreData=more)
        if not more:
            self.note("encode_seconds", self.encode_seconds)
        return result

    # -- calls -------------------------------------------------------------------------------

    def answer(self, method, args):
        if method == "openSession":
            req = args.req
            with self.lock:
                self.sessions += 1
                sid = 1000 + self.sessions
            if self.args.password is not None and req.password != self.args.password:
                return T.TSOpenSessionResp(status=T.TSStatus(code=801, message="Authentication failed."),
                                           serverProtocolVersion=2)
            return T.TSOpenSessionResp(status=T.TSStatus(code=200), serverProtocolVersion=2,
                                       sessionId=sid, configuration={})
        if method == "requestStatementId":
            with self.lock:
                self.statement_ids += 1
                return self.statement_ids
        if method in ("executeQueryStatement", "executeUpdateStatement"):
            return self.execute(args.req)
        if method == "fetchResults":
            return self.fetch(args.req)
        if method == "closeOperation":
            self.queries.pop(args.req.queryId, None)
            return T.TSStatus(code=200)
        if method == "cancelOperation":
            self.queries.pop(args.req.queryId, None)
            return T.TSStatus(code=200)
        if method == "closeSession":
            return T.TSStatus(code=200)
        if method == "getProperties":
            return T.ServerProperties(version=self.state["version"],
                                      supportedTimeAggregationOperations=["MAX_TIME", "MIN_TIME"],
                                      timestampPrecision="ms")
        raise KeyError(method)


class Table:
    def __init__(self, columns, types, rows, times=None):
        self.columns, self.types, self.rows, self.times = columns, types, rows, times

    def ordered(self, descending):
        """Rows by time, latest first when descending (a table without time keeps its order)."""
        if not descending or self.times is None:
            return self
        return Table(self.columns, self.types, self.rows[::-1], self.times[::-1])

    def within(self, keep):
        """The rows whose time `keep` accepts (all of them without a time filter)."""
        if keep is None or self.times is None:
            return self
        picked = [k for k, t in enumerate(self.times) if keep(t)]
        return Table(self.columns, self.types, [self.rows[k] for k in picked],
                     [self.times[k] for k in picked])

    def paged(self, offset, limit):
        if offset == 0 and limit is None:
            return self
        stop = None if limit is None else offset + limit
        times = None if self.times is None else self.times[offset:stop]
        return Table(self.columns, self.types, self.rows[offset:stop], times)

    def distinct(self):
        seen, out = set(), []
        for j, name in enumerate(self.columns):
            if name not in seen:
                seen.add(name)
                out.append((name, j))
        return out


def table(columns, types, rows):
    return Table(columns, types, rows, None)


def ok(tbl):
    return 200, None, tbl, tbl is not None and tbl.times is None


class Refusal(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


def parse_error(text):
    raise Refusal(700, "Error occurred while parsing SQL to physical plan: " + text)


INT64_MAX = (1 << 63) - 1


DURATION_MS = {"ms": 1, "s": 1000, "m": 60000, "h": 3600000, "d": 86400000, "w": 604800000}


def time_value(text, value):
    """A time of a WHERE clause in milliseconds: now() minus a duration, a date and time
    (2023-11-13T00:00:00.000+00:00) or a number; a server refuses other forms (700)."""
    v = value.strip()
    m = re.fullmatch(r"now\(\)(?:\s*-\s*(\d+)(ms|s|m|h|d|w))?", v, re.I)
    if m:
        now = int(time.time() * 1000)
        return now - (int(m.group(1)) * DURATION_MS[m.group(2).lower()] if m.group(1) else 0)
    if re.fullmatch(r"-?\d+", v):
        return int(v)
    m = re.fullmatch(r"(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(\.\d{1,3})?(Z|[+-]\d\d:\d\d)?", v)
    if not m:
        parse_error(text)
    zone = m.group(4) or "+00:00"
    stamp = datetime.datetime.fromisoformat(
        m.group(1) + "T" + m.group(2) + (m.group(3) or "") + ("+00:00" if zone == "Z" else zone))
    return int(stamp.timestamp() * 1000)


def time_filter(text, where):
    """A WHERE of time comparisons joined by AND, as a test of a row's time; None without
    one. Other conditions are refused (700): this server filters on time alone."""
    if where is None:
        return None
    tests = []
    for part in re.split(r"\s+AND\s+", where.strip(), flags=re.I):
        m = re.fullmatch(r"time\s*(>=|<=|>|<|=)\s*(.+)", part.strip(), re.I)
        if not m:
            parse_error(text)
        op, bound = m.group(1), time_value(text, m.group(2))
        tests.append({">=": lambda t, b=bound: t >= b, "<=": lambda t, b=bound: t <= b,
                      ">": lambda t, b=bound: t > b, "<": lambda t, b=bound: t < b,
                      "=": lambda t, b=bound: t == b}[op])
    return lambda t: all(f(t) for f in tests)


def pagination(text, tail):
    """(offset, limit) of the LIMIT and OFFSET clauses that end a statement, in either order;
    a server refuses anything else after them (700), and a LIMIT that is 0 or beyond 64 bits
    or an OFFSET beyond 64 bits (701)."""
    offset, limit, seen = 0, None, set()
    rest = tail.strip()
    while rest:
        m = re.match(r"(LIMIT|OFFSET)\s+(\d+)(?:\s+|$)", rest, re.I)
        if not m or m.group(1).upper() in seen:
            parse_error(text)
        word, value = m.group(1).upper(), int(m.group(2))
        seen.add(word)
        if word == "LIMIT":
            if value > INT64_MAX:
                raise Refusal(701, "Out of range. LIMIT <N>: N should be Int64.")
            if value <= 0:
                raise Refusal(701, "LIMIT <N>: N should be greater than 0.")
            limit = value
        else:
            if value > INT64_MAX:
                raise Refusal(701, "Out of range. OFFSET <OFFSETValue>: OFFSETValue should be "
                              "Int64.")
            offset = value
        rest = rest[m.end():]
    return offset, limit


def split_path(path):
    """The nodes of a path, split at dots outside backquotes."""
    nodes, node, quoted = [], "", False
    for ch in path:
        if ch == "`":
            quoted = not quoted
        if ch == "." and not quoted:
            nodes.append(node)
            node = ""
        else:
            node += ch
    nodes.append(node)
    return nodes


def parent(path):
    return ".".join(split_path(path)[:-1])


def leaf(path):
    return split_path(path)[-1]


def is_pattern(path):
    return any("*" in node and not node.startswith("`") for node in split_path(path))


def node_matches(pattern, node):
    if pattern.startswith("`") or "*" not in pattern:
        return pattern == node
    return re.fullmatch(re.escape(pattern).replace(r"\*", ".*"), node) is not None


def nodes_match(pattern, nodes):
    if not pattern:
        return not nodes
    if pattern[0] == "**":
        return any(nodes_match(pattern[1:], nodes[k:]) for k in range(1, len(nodes) + 1))
    return bool(nodes) and node_matches(pattern[0], nodes[0]) and \
        nodes_match(pattern[1:], nodes[1:])


def path_matches(pattern, path):
    """IoTDB path patterns: * is one node, ** one or more nodes, d* a node that begins with d;
    a backquoted node is itself only."""
    return nodes_match(split_path(pattern), split_path(path))


def pack_values(kind, values):
    kind = kind.upper()
    n = len(values)
    if kind == "BOOLEAN":
        return bytes(1 if v else 0 for v in values)
    if kind == "INT32":
        return struct.pack(">%di" % n, *values)
    if kind == "DATE":
        return struct.pack(">%di" % n, *[date_number(v) for v in values])
    if kind in ("INT64", "TIMESTAMP"):
        return struct.pack(">%dq" % n, *values)
    # A state file names NaN and the infinities as texts ("NaN", "Infinity", "-Infinity").
    if kind == "FLOAT":
        return struct.pack(">%df" % n, *[float(v) for v in values])
    if kind == "DOUBLE":
        return struct.pack(">%dd" % n, *[float(v) for v in values])
    out = []
    for v in values:
        b = v if isinstance(v, bytes) else str(v).encode()
        out.append(struct.pack(">i", len(b)))
        out.append(b)
    return b"".join(out)


def date_number(value):
    """A DATE as the server packs it: the int32 yyyyMMdd. State gives "YYYY-MM-DD" texts, or
    numbers as they are (also ones that are no date)."""
    if isinstance(value, str):
        year, month, day = (int(part) for part in value.split("-"))
        return year * 10000 + month * 100 + day
    return value


def pack_bitmap(cells):
    out = bytearray((len(cells) + 7) // 8)
    for k, c in enumerate(cells):
        if c is not None:
            out[k // 8] |= 0x80 >> (k % 8)
    return bytes(out)


def fields_of(method, args):
    if method == "requestStatementId":
        return {"sessionId": args.sessionId}
    if method == "getProperties":
        return {}
    req = args.req
    out = {}
    for spec in type(req).thrift_spec[1:]:
        if spec is None:
            continue
        name = spec[2]
        value = getattr(req, name)
        if value is not None:
            out[name] = value
    return out


# -- faults ------------------------------------------------------------------------------------

def frame(payload):
    return struct.pack(">i", len(payload)) + payload


def message(name, mtype, seqid, body=None, strict=True):
    buf = TTransport.TMemoryBuffer()
    proto = TBinaryProtocol.TBinaryProtocol(buf, strictWrite=strict)
    proto.writeMessageBegin(name, mtype, seqid)
    if body is not None:
        body(proto)
    proto.writeMessageEnd()
    return buf.getvalue()


def result_body(method, success):
    def write(proto):
        getattr(S, method + "_result")(success=success).write(proto)
    return write


def crafted_reply(fake, kind, method, seqid, args):
    """The bytes of a bad reply, or None to close the connection at once (with a reset)."""
    good = None
    try:
        good = fake.answer(method, args)
    except KeyError:
        pass
    if kind == "wrong-seqid":
        return frame(message(method, TMessageType.REPLY, seqid + 7, result_body(method, good)))
    if kind == "wrong-method":
        return frame(message("closeSession", TMessageType.REPLY, seqid, result_body(method, good)))
    if kind.startswith("exception"):
        number = int(kind.split(":")[1]) if ":" in kind else 6
        return frame(message(method, TMessageType.EXCEPTION, seqid,
                             lambda p: TApplicationException(number, "boom").write(p)))
    if kind == "non-strict":
        return frame(message(method, TMessageType.REPLY, seqid, result_body(method, good),
                             strict=False))
    if kind == "missing-field":
        # The result record without its status.
        def body(p):
            p.writeStructBegin("r")
            p.writeFieldBegin("success", TType.STRUCT, 0)
            p.writeStructBegin("resp")
            p.writeFieldBegin("queryId", TType.I64, 2)
            p.writeI64(1)
            p.writeFieldEnd()
            p.writeFieldStop()
            p.writeStructEnd()
            p.writeFieldEnd()
            p.writeFieldStop()
            p.writeStructEnd()
        return frame(message(method, TMessageType.REPLY, seqid, body))
    if kind == "unknown-enum":
        good.serverProtocolVersion = 7
        return frame(message(method, TMessageType.REPLY, seqid, result_body(method, good)))
    if kind == "no-result":
        return frame(message(method, TMessageType.REPLY, seqid,
                             lambda p: (p.writeStructBegin("r"), p.writeFieldStop(),
                                        p.writeStructEnd())))
    if kind == "zero-frame":
        return struct.pack(">i", 0)
    if kind.startswith("huge-frame"):
        # A frame length and no frame: by default near 2 GiB, else the length after the colon.
        return struct.pack(">i", int(kind.split(":")[1]) if ":" in kind else 0x7ffffff0)
    if kind == "reset":
        return None
    raise SystemExit("unknown fault " + kind)


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def held(fake, name, args):
    """Whether the call's answer is held: a statement holding the --hold-statement text."""
    text = fake.args.hold_statement
    if not text or name not in ("executeQueryStatement", "executeUpdateStatement"):
        return False
    return text in args.req.statement


def hold(fake, conn, conn_id):
    """Waits --hold-seconds before answering; False when the client closed the connection
    first (noted as "held_call_closed" with the connection's number). The hold itself is noted
    first, as "held_call"."""
    fake.note("held_call", conn_id)
    until = time.monotonic() + fake.args.hold_seconds
    while time.monotonic() < until:
        ready, _, _ = select.select([conn], [], [], min(0.05, max(0.0, until - time.monotonic())))
        if not ready:
            continue
        try:
            got = conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except BlockingIOError:
            continue
        except OSError:
            got = b""
        if not got:
            fake.note("held_call_closed", conn_id)
            return False
        time.sleep(0.01)
    return True


def serve_connection(fake, conn, conn_id):
    sock = TSocket.TSocket()
    sock.handle = conn
    trans = TTransport.TFramedTransport(sock)
    iprot = TBinaryProtocol.TBinaryProtocol(trans, strictRead=True)
    oprot = TBinaryProtocol.TBinaryProtocol(trans)
    try:
        while True:
            # As the server does, a frame longer than its limit (an HTTP request read as a
            # frame length, say) closes the connection at once.
            head = b""
            while len(head) < 4:
                got = conn.recv(4, socket.MSG_PEEK)
                if not got:
                    return
                head = got
                if len(head) < 4:
                    time.sleep(0.001)
            size = struct.unpack(">i", head)[0]
            if size < 0 or size > MAX_FRAME:
                return
            name, _, seqid = iprot.readMessageBegin()
            args = getattr(S, name + "_args")()
            args.read(iprot)
            iprot.readMessageEnd()
            fake.record(conn_id, seqid, name, jsonable(fields_of(name, args)))
            if fake.args.fault and not fake.faulted and name == fake.args.fault_method:
                fake.passed += 1
            if (fake.args.fault and not fake.faulted and name == fake.args.fault_method
                    and fake.passed > fake.args.fault_after):
                fake.faulted = not fake.args.fault_always
                data = crafted_reply(fake, fake.args.fault, name, seqid, args)
                if data is None:
                    reset(conn)
                    return
                conn.sendall(data)
                if fake.args.fault == "zero-frame" or fake.args.fault.startswith("huge-frame"):
                    conn.shutdown(socket.SHUT_WR)
                continue
            if held(fake, name, args) and not hold(fake, conn, conn_id):
                return
            result = getattr(S, name + "_result")(success=fake.answer(name, args))
            oprot.writeMessageBegin(name, TMessageType.REPLY, seqid)
            result.write(oprot)
            oprot.writeMessageEnd()
            trans.flush()
    except (EOFError, TTransport.TTransportException, ConnectionError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def jsonable(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    return value


def main():
    global GEN_DIR, T, S
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--idl", default=DEFAULT_IDL)
    p.add_argument("--record")
    p.add_argument("--state", help="JSON file whose keys replace those of the built-in state")
    p.add_argument("--password", help="the only password accepted")
    p.add_argument("--batch-rows", type=int, default=0,
                   help="rows per batch instead of the request's fetch size")
    p.add_argument("--bench-rows", type=int, default=0,
                   help="adds root.bench.d1 with 4 series of this many rows")
    p.add_argument("--fault", help="wrong-seqid, wrong-method, exception[:N], non-strict, "
                   "missing-field, unknown-enum, no-result, zero-frame, huge-frame[:N], reset")
    p.add_argument("--fault-method", default="executeQueryStatement")
    p.add_argument("--hold-statement",
                   help="statements holding this text are answered after --hold-seconds")
    p.add_argument("--hold-seconds", type=float, default=30.0)
    p.add_argument("--fault-always", action="store_true")
    p.add_argument("--fault-after", type=int, default=0,
                   help="calls of the fault's method answered well before the fault")
    args = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    GEN_DIR, T, S = load_generated(args.idl)
    fake = Fake(args)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    conn_id = 0
    try:
        while True:
            conn, _ = listener.accept()
            conn_id += 1
            threading.Thread(target=serve_connection, args=(fake, conn, conn_id),
                             daemon=True).start()
    except KeyboardInterrupt:
        pass
    finally:
        shutil.rmtree(GEN_DIR, ignore_errors=True)


if __name__ == "__main__":
    main()
