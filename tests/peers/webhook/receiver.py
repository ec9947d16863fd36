#!/usr/bin/env python3
"""A webhook receiver for the integration tests.

Keeps every request as it arrived (request line, raw header lines in order, raw body bytes) and
checks each X-Webhook-Signature header the way a receiver of these webhooks does: SHA-256 of
the raw body followed by the shared secret, as lower-case hex after "sha256=".

  POST|GET /status/CODE     answered with CODE and an empty body
  any /hooks/...            answered 204 (an address whose path is a secret)
  GET /latin1               "café" in ISO-8859-1, declared as such
  any /redirect?to=URL      302 to URL
  GET /__requests           JSON array of the requests so far (never recorded itself):
                            {"line", "headers": [[name, value]], "body" (Latin-1 text of the
                            bytes), "signatures": [{"value", "valid",
                            "valid_without_secret"}]}

Usage: receiver.py --port PORT --secret SECRET
"""

import argparse
import hashlib
import json
import socketserver
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

SECRET = b""
LOCK = threading.Lock()
REQUESTS = []


def signature_of(body, secret):
    return "sha256=" + hashlib.sha256(body + secret).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/__requests":
            with LOCK:
                body = json.dumps(REQUESTS).encode()
            return self.answer(200, body, [("Content-Type", "application/json")])
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = [[k, v] for k, v in self.headers.raw_items()]
        signatures = [{"value": v, "valid": v == signature_of(body, SECRET),
                       "valid_without_secret": v == signature_of(body, b"")}
                      for k, v in headers if k.lower() == "x-webhook-signature"]
        with LOCK:
            REQUESTS.append({"line": self.requestline, "headers": headers,
                             "body": body.decode("latin-1"), "signatures": signatures})
        if url.path.startswith("/status/"):
            return self.answer(int(url.path[len("/status/"):]))
        if url.path.startswith("/hooks/"):
            return self.answer(204)
        if url.path == "/latin1":
            return self.answer(200, "café".encode("latin-1"),
                               [("Content-Type", "text/plain; charset=ISO-8859-1")])
        if url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query).get("to", ["/"])[0]
            return self.answer(302, b"", [("Location", target)])
        return self.answer(404)

    do_GET = do_POST = do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


def main():
    global SECRET
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--secret", default="")
    args = parser.parse_args()
    SECRET = args.secret.encode()
    server = Server(("127.0.0.1", args.port), Handler)
    print(f"webhook receiver ready on 127.0.0.1:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
