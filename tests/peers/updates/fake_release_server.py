#!/usr/bin/env python3
"""A fake release feed and package server for the updater's integration tests.

The feed speaks the GitHub REST layout under /repos/<owner>/<repo>/releases: "/latest" answers
one release object, the bare path the release list. Every request must carry the updater's
exact User-Agent (and, on the feed, its Accept header); any other is answered 400.

Packages are files of the --files folder, served by route:
  /files/NAME           Content-Length, the whole file (sendfile)
  /nolength/NAME        no Content-Length, the connection closes after the body
  /chunked/NAME         Transfer-Encoding: chunked, 16 KiB chunks
  /drip/NAME            Content-Length, 4 KiB every 100 ms
  /drop/NAME            Content-Length of the whole file, half of it, then the connection closes
  /stall/NAME           Content-Length of the whole file, half of it, then silence until the
                        client goes (at most 60 s)
  /redirect/NAME        302 to /files/NAME
  /redirect-host/NAME   302 to http://localhost:PORT/files/NAME
  /status/CODE/NAME     that status with a short body

Any path under /moved/REST answers 302 to /REST, and under /moved-host/REST 302 to
http://localhost:PORT/REST, so that a feed can be redirected as well.

Test hooks (never checked for headers, never logged):
  POST /__control   JSON object; keys:
      latest: {status, body}     the answer of ".../releases/latest" (body: JSON, or text)
      releases: {status, body}   the answer of ".../releases"
      clear_requests: true
  GET /__requests   the requests received so far (method, path, headers)

Usage: fake_release_server.py --port PORT --files DIR
Prints "fake-release ready on 127.0.0.1:PORT" when it listens.
"""

import argparse
import json
import os
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER_AGENT = "Quorvanta-Updater/0.1"
ACCEPT = "application/vnd.github.v3+json"
FEED = re.compile(r"^/repos/[^/]+/[^/]+/releases(/latest)?$")

state_lock = threading.Lock()
answers = {"latest": {"status": 404, "body": {"message": "Not Found"}},
           "releases": {"status": 200, "body": []}}
requests = []
args = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def send_body(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (
            body.encode() if isinstance(body, str) else json.dumps(body).encode())
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path != "/__control":
            return self.send_body(404, {"message": "Not Found"})
        control = json.loads(body or b"{}")
        with state_lock:
            for key in ("latest", "releases"):
                if key in control:
                    answers[key] = control[key]
            if control.get("clear_requests"):
                requests.clear()
        self.send_body(200, {"ok": True})

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/__requests":
            with state_lock:
                return self.send_body(200, list(requests))
        with state_lock:
            requests.append({"method": "GET", "path": self.path,
                             "headers": [[k, v] for k, v in self.headers.items()]})
        if path.startswith("/moved/"):
            return self.redirect(self.path[len("/moved"):])
        if path.startswith("/moved-host/"):
            return self.redirect("http://localhost:%d%s" % (args.port, self.path[len("/moved-host"):]))
        feed = FEED.match(path)
        if self.headers.get("User-Agent") != USER_AGENT or (
                feed and self.headers.get("Accept") != ACCEPT):
            return self.send_body(400, {"message": "unexpected User-Agent or Accept"})
        if feed:
            with state_lock:
                answer = answers["latest" if feed.group(1) else "releases"]
            return self.send_body(answer["status"], answer["body"])
        self.serve_file(path)

    def serve_file(self, path):
        parts = path.lstrip("/").split("/")
        route, code = parts[0], None
        if route == "status" and len(parts) == 3:
            code, parts = int(parts[1]), ["status", parts[2]]
        if len(parts) != 2:
            return self.send_body(404, {"message": "Not Found"})
        name = parts[1]
        file = os.path.join(args.files, name)
        if code is not None:
            return self.send_body(code, "status %d" % code, "text/plain")
        if route == "redirect":
            return self.redirect("/files/" + name)
        if route == "redirect-host":
            return self.redirect("http://localhost:%d/files/%s" % (args.port, name))
        if not os.path.isfile(file):
            return self.send_body(404, "Not Found", "text/plain")
        size = os.path.getsize(file)
        with open(file, "rb") as f:
            if route == "files":
                self.head(200, {"Content-Length": size})
                self.wfile.flush()
                self.connection.sendfile(f)
            elif route == "nolength":
                self.close_connection = True
                self.head(200, {"Connection": "close"})
                self.wfile.write(f.read())
            elif route == "chunked":
                self.head(200, {"Transfer-Encoding": "chunked"})
                while True:
                    piece = f.read(16384)
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    if not piece:
                        break
            elif route == "drip":
                self.head(200, {"Content-Length": size})
                while True:
                    piece = f.read(4096)
                    if not piece:
                        break
                    self.wfile.write(piece)
                    self.wfile.flush()
                    time.sleep(0.1)
            elif route in ("drop", "stall"):
                self.head(200, {"Content-Length": size})
                self.wfile.write(f.read(size // 2))
                self.wfile.flush()
                self.close_connection = True
                if route == "stall":
                    self.connection.settimeout(60)
                    try:
                        self.connection.recv(1)
                    except OSError:
                        pass
            else:
                self.send_body(404, "Not Found", "text/plain")

    def head(self, status, headers):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        for key, value in headers.items():
            self.send_header(key, str(value))
        self.end_headers()

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--files", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("fake-release ready on 127.0.0.1:%d" % args.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
