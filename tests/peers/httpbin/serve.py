#!/usr/bin/env python3
"""Serves Debian's python3-httpbin on 127.0.0.1 with the standard library's WSGI server.

httpbin is an independent HTTP receiver: it checks Basic and Bearer authentication
(/basic-auth/USER/PASSWORD, /bearer), answers any status (/status/CODE), echoes the request's
headers (/headers) and redirects (/redirect/N, /redirect-to?url=U&status_code=C).

Usage: serve.py --port PORT
"""

import argparse
import socketserver
import sys
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import httpbin


class ThreadingServer(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    server = make_server("127.0.0.1", args.port, httpbin.app, server_class=ThreadingServer,
                         handler_class=QuietHandler)
    print(f"httpbin ready on 127.0.0.1:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
