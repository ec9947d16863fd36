#!/usr/bin/env python3
"""The reference side of bench/run_iotdb_select.sh: a plain Python client that sends the same
calls as the IoTDB client (open a session, a statement id, the statement, fetchResults until the
last batch, closeOperation) and reads each reply as a raw frame without decoding it. Only the
query id is read from the first reply's leading bytes.

    iotdb_raw_client.py PORT STATEMENT RUNS BATCHES

Prints one line per run: the milliseconds from the statement to the last frame read.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
gen = tempfile.mkdtemp(prefix="raw-client-gen-")
subprocess.run(["thrift", "--gen", "py", "-out", gen, os.path.join(root, "idl", "iotdb_session.thrift")],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
sys.path.insert(0, gen)
from iotdb_session import IClientRPCService as S, ttypes as T  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.Thrift import TMessageType  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

port, statement, runs, batches = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sock = socket.create_connection(("127.0.0.1", port))
seq = 0


def call_bytes(name, args):
    global seq
    seq += 1
    buf = TTransport.TMemoryBuffer()
    p = TBinaryProtocol.TBinaryProtocol(buf)
    p.writeMessageBegin(name, TMessageType.CALL, seq)
    args.write(p)
    p.writeMessageEnd()
    body = buf.getvalue()
    return struct.pack(">i", len(body)) + body


def read_exact(n):
    parts, left = [], n
    while left:
        chunk = sock.recv(min(left, 1 << 20))
        if not chunk:
            raise EOFError
        parts.append(chunk)
        left -= len(chunk)
    return b"".join(parts)


def raw_call(name, args):
    sock.sendall(call_bytes(name, args))
    (size,) = struct.unpack(">i", read_exact(4))
    return read_exact(size)


def decoded(name, frame):
    p = TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(frame))
    p.readMessageBegin()
    r = getattr(S, name + "_result")()
    r.read(p)
    return r.success


def query_id(frame):
    p = TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(frame[:512]))
    p.readMessageBegin()
    p.readStructBegin()
    p.readFieldBegin()  # the result, field 0
    p.readStructBegin()
    p.readFieldBegin()  # status, field 1
    T.TSStatus().read(p)
    p.readFieldEnd()
    _, ftype, fid = p.readFieldBegin()
    assert fid == 2, "queryId expected second"
    return p.readI64()


open_req = T.TSOpenSessionReq(client_protocol=2, zoneId="UTC+08:00", username="root", password="",
                              configuration={"version": "V_1_0"})
session = decoded("openSession", raw_call("openSession", S.openSession_args(req=open_req))).sessionId
for _ in range(runs + 1):
    sid = decoded("requestStatementId",
                  raw_call("requestStatementId", S.requestStatementId_args(sessionId=session)))
    start = time.perf_counter()
    req = T.TSExecuteStatementReq(sessionId=session, statement=statement, statementId=sid,
                                  fetchSize=1000, timeout=60000, enableRedirectQuery=False,
                                  jdbcQuery=False)
    qid = query_id(raw_call("executeQueryStatement", S.executeQueryStatement_args(req=req)))
    for _ in range(batches - 1):
        fetch = T.TSFetchResultsReq(sessionId=session, statement=statement, fetchSize=1000,
                                    queryId=qid, isAlign=True, timeout=60000, statementId=sid)
        raw_call("fetchResults", S.fetchResults_args(req=fetch))
    raw_call("closeOperation",
             S.closeOperation_args(req=T.TSCloseOperationReq(sessionId=session, queryId=qid,
                                                             statementId=sid)))
    print("%.3f" % ((time.perf_counter() - start) * 1000), flush=True)
