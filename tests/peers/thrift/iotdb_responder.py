#!/usr/bin/env python3
"""A minimal responder on the IoTDB session port for the detection tests.

It reads one framed, strict-binary Thrift call per connection and answers by its mode:
  iotdb    a REPLY to the same method and sequence id whose result (field 0) is a
           ServerProperties struct {1: version, 2: list<string>, 3: timestamp precision}
  http     the bytes of an HTTP 404 answer, as a web server gives to anything
  close    closes the connection without a byte
  bad_seq  a REPLY whose sequence id is not the call's
  h2       a server that speaks HTTP/2 in clear text only: its SETTINGS frame after a client
           preface, an HTTP/1.1 404 to anything else
  h2_ping  as h2, but an HTTP/1.1 request answers like a 3.x /ping: 200 with version 3.0.1
  page     a web server that answers 200 with a page to anything
  junk     bytes that are neither HTTP nor Thrift, to anything
Usage: iotdb_responder.py --port PORT [--mode iotdb|http|close|bad_seq|h2|h2_ping|page|junk]
"""

import argparse
import os
import socket
import struct
import sys
import threading

HTTP_404 = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
PAGE_BODY = b"<!doctype html><html><body><h1>Welcome</h1></body></html>"
HTTP_PAGE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
             + str(len(PAGE_BODY)).encode() + b"\r\nConnection: close\r\n\r\n" + PAGE_BODY)
JUNK = bytes((i * 37 + 11) % 251 for i in range(64))
PING_BODY = b'{"version":"3.0.1","revision":"responder"}'
HTTP_PING = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Influxdb-Version: 3.0.1\r\n"
             b"Content-Length: " + str(len(PING_BODY)).encode() + b"\r\nConnection: close\r\n\r\n"
             + PING_BODY)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed")
        data += chunk
    return data


def thrift_string(text):
    raw = text.encode()
    return struct.pack(">i", len(raw)) + raw


def properties_reply(name, seq):
    props = (b"\x0b" + struct.pack(">h", 1) + thrift_string("1.3.2")
             + b"\x0f" + struct.pack(">h", 2) + b"\x0b" + struct.pack(">i", 2)
             + thrift_string("MAX_TIME") + thrift_string("MIN_TIME")
             + b"\x0b" + struct.pack(">h", 3) + thrift_string("ms")
             + b"\x00")
    body = (struct.pack(">I", 0x80010002) + thrift_string(name) + struct.pack(">i", seq)
            + b"\x0c" + struct.pack(">h", 0) + props + b"\x00")
    return struct.pack(">i", len(body)) + body


def serve(conn, mode):
    with conn:
        conn.settimeout(10)
        try:
            if mode == "close":
                return
            first = conn.recv(4096, socket.MSG_PEEK)
            if mode in ("h2", "h2_ping"):
                if first.startswith(b"PRI * HTTP/2.0"):
                    read_exact(conn, 24)
                    conn.sendall(b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
                    conn.recv(4096)
                    return
                if mode == "h2_ping":
                    conn.recv(4096)
                    conn.sendall(HTTP_PING)
                    return
                mode = "http"
            if mode in ("http", "page", "junk"):
                conn.recv(4096)
                conn.sendall({"http": HTTP_404, "page": HTTP_PAGE, "junk": JUNK}[mode])
                return
            if not first:
                return
            size = struct.unpack(">i", read_exact(conn, 4))[0]
            if size <= 0 or size > 1 << 20:
                return
            frame = read_exact(conn, size)
            header = struct.unpack(">I", frame[:4])[0]
            if header & 0xFFFF0000 != 0x80010000:
                return
            name_len = struct.unpack(">i", frame[4:8])[0]
            name = frame[8:8 + name_len].decode()
            seq = struct.unpack(">i", frame[8 + name_len:12 + name_len])[0]
            print(f"call {name} seq {seq}", flush=True)
            conn.sendall(properties_reply(name, seq + 1 if mode == "bad_seq" else seq))
        except (EOFError, OSError, struct.error, UnicodeDecodeError):
            return


def exit_with_parent():
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            threading.Event().wait(1)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=("iotdb", "http", "close", "bad_seq", "h2", "h2_ping", "page", "junk"), default="iotdb")
    args = parser.parse_args()
    exit_with_parent()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    print(f"iotdb-responder ready on 127.0.0.1:{args.port}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args.mode), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
