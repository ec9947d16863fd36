#!/usr/bin/env python3
"""A small recording S3 server for what s3rver lacks: bucket ACLs and policies, DeleteObjects
answers with Error entries, bare status answers, a truncated listing page without a token and
a server that stops answering.

Path-style only, path "/{bucket}/{key}", answers in the S3 REST XML layout. Signatures are not
checked; the access key id in the Authorization header must be "AKFAKE".

Test hooks (never recorded):
  POST /__control  JSON object; keys:
      reset: true                    empty store, no faults, no recorded requests
      faults: [rule]                 appended; a rule is {method?, path?, query?, kind, times?}
                                     (path: exact, or a prefix ending in "*"; query: a name
                                     that must be present); kinds:
                                       status   {status, code, message}: an S3 error answer
                                       bare     {status}: that status with an empty body
                                       hang     {seconds}: no answer, then the connection closes
                                       truncated_no_token: a listing page that says it is
                                                truncated but carries no continuation token
                                       delete_errors {keys}: DeleteObjects reports these keys
                                                as errors (AccessDenied) and deletes the rest
                                       grants {grants: [[type, uri, permission]]}: the ACL
                                                answer lists these grants
                                       policy {text}: GetBucketPolicy answers this text
  GET /__requests  the requests so far: method, path, query (list of [name, value]), headers,
                   body (text)

Usage: fake_s3.py --port PORT. Prints "fake-s3 ready on 127.0.0.1:PORT" when it listens.
"""

import argparse
import hashlib
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.etree import ElementTree
from xml.sax.saxutils import escape

NS = "http://s3.amazonaws.com/doc/2006-03-01/"
LOCK = threading.Lock()
STATE = {"buckets": {}, "faults": [], "requests": []}
OWNER = "<Owner><ID>owner-id</ID><DisplayName>owner</DisplayName></Owner>"
CANNED = {
    "public-read": [("Group", "http://acs.amazonaws.com/groups/global/AllUsers", "READ")],
    "public-read-write": [("Group", "http://acs.amazonaws.com/groups/global/AllUsers", "READ"),
                          ("Group", "http://acs.amazonaws.com/groups/global/AllUsers", "WRITE")],
    "authenticated-read": [
        ("Group", "http://acs.amazonaws.com/groups/global/AuthenticatedUsers", "READ")],
}


def reset():
    STATE["buckets"] = {}
    STATE["faults"] = []
    STATE["requests"] = []


def new_bucket():
    return {"objects": {}, "policy": None, "acl": "private", "created": time.time()}


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t))


def xml_answer(root, inner):
    return f'<?xml version="1.0" encoding="UTF-8"?><{root} xmlns="{NS}">{inner}</{root}>'


def error_xml(code, message):
    return (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{escape(code)}</Code>'
            f"<Message>{escape(message)}</Message></Error>")


def grants_xml(grants):
    out = [f'<Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
           f'xsi:type="CanonicalUser"><ID>owner-id</ID><DisplayName>owner</DisplayName>'
           f"</Grantee><Permission>FULL_CONTROL</Permission></Grant>"]
    for kind, uri, permission in grants:
        out.append(f'<Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                   f'xsi:type="{kind}"><URI>{escape(uri)}</URI></Grantee>'
                   f"<Permission>{permission}</Permission></Grant>")
    return xml_answer("AccessControlPolicy",
                      OWNER + "<AccessControlList>" + "".join(out) + "</AccessControlList>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # ---- plumbing ---------------------------------------------------------------------------

    def reply(self, status, body=b"", content_type="application/xml", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(0 if self.command == "HEAD" else len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def fail(self, status, code, message):
        self.reply(status, error_xml(code, message))

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def fault(self, path, query):
        with LOCK:
            for rule in STATE["faults"]:
                if rule.get("method") and rule["method"] != self.command:
                    continue
                want = rule.get("path")
                if want and not (path.startswith(want[:-1]) if want.endswith("*") else path == want):
                    continue
                if rule.get("query") and rule["query"] not in query:
                    continue
                if rule.get("times") is not None:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                return rule
        return None

    def handle_any(self):
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        pairs = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        query = dict(pairs)
        body = self.read_body()
        if path == "/__control":
            with LOCK:
                control = json.loads(body or b"{}")
                if control.get("reset"):
                    reset()
                STATE["faults"].extend(control.get("faults", []))
            return self.reply(200, "{}", "application/json")
        if path == "/__requests":
            with LOCK:
                text = json.dumps(STATE["requests"])
            return self.reply(200, text, "application/json")
        with LOCK:
            STATE["requests"].append({
                "method": self.command, "path": path, "query": pairs,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace")})
        rule = self.fault(path, query)
        if rule and rule["kind"] == "hang":
            time.sleep(rule.get("seconds", 30))
            self.close_connection = True
            return
        if rule and rule["kind"] == "status":
            return self.fail(rule["status"], rule.get("code", "InternalError"),
                             rule.get("message", "injected"))
        if rule and rule["kind"] == "bare":
            return self.reply(rule["status"])
        if "Credential=AKFAKE/" not in self.headers.get("Authorization", ""):
            return self.fail(403, "InvalidAccessKeyId",
                             "The AWS Access Key Id you provided does not exist in our records.")
        parts = path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(parts[0]) if parts[0] else None
        key = urllib.parse.unquote(parts[1]) if len(parts) > 1 and parts[1] else None
        with LOCK:
            self.dispatch(bucket, key, query, body, rule)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    # ---- the store (called with LOCK held) --------------------------------------------------

    def dispatch(self, bucket, key, query, body, rule):
        buckets = STATE["buckets"]
        if bucket is None:
            inner = "".join(f"<Bucket><Name>{escape(n)}</Name><CreationDate>{iso(b['created'])}"
                            f"</CreationDate></Bucket>" for n, b in sorted(buckets.items()))
            return self.reply(200, xml_answer("ListAllMyBucketsResult",
                                              OWNER + "<Buckets>" + inner + "</Buckets>"))
        if self.command == "PUT" and key is None and not query:
            if bucket in buckets:
                return self.fail(409, "BucketAlreadyOwnedByYou", "Your previous request succeeded")
            buckets[bucket] = new_bucket()
            return self.reply(200)
        b = buckets.get(bucket)
        if b is None:
            return self.fail(404, "NoSuchBucket", "The specified bucket does not exist")
        if "acl" in query:
            target = b if key is None else b["objects"].get(key)
            if target is None:
                return self.fail(404, "NoSuchKey", "The specified key does not exist.")
            if self.command == "PUT":
                target["acl"] = self.headers.get("x-amz-acl", "private")
                return self.reply(200)
            grants = rule["grants"] if rule and rule["kind"] == "grants" else \
                CANNED.get(target["acl"], [])
            return self.reply(200, grants_xml(grants))
        if "policy" in query:
            if self.command == "PUT":
                b["policy"] = body.decode("utf-8")
                return self.reply(204)
            if self.command == "DELETE":
                b["policy"] = None
                return self.reply(204)
            if rule and rule["kind"] == "policy":
                return self.reply(200, rule["text"], "application/json")
            if b["policy"] is None:
                return self.fail(404, "NoSuchBucketPolicy", "The bucket policy does not exist")
            return self.reply(200, b["policy"], "application/json")
        if "delete" in query and self.command == "POST":
            refused = set(rule["keys"]) if rule and rule["kind"] == "delete_errors" else set()
            out = []
            for node in ElementTree.fromstring(body).iter(f"{{{NS}}}Key"):
                name = node.text or ""
                if name in refused:
                    out.append(f"<Error><Key>{escape(name)}</Key><Code>AccessDenied</Code>"
                               f"<Message>Access Denied</Message></Error>")
                else:
                    b["objects"].pop(name, None)
                    out.append(f"<Deleted><Key>{escape(name)}</Key></Deleted>")
            return self.reply(200, xml_answer("DeleteResult", "".join(out)))
        if key is None and self.command == "GET":
            return self.list_objects(b, query, rule)
        if key is None and self.command == "DELETE":
            if b["objects"]:
                return self.fail(409, "BucketNotEmpty", "The bucket you tried to delete is not empty")
            del buckets[bucket]
            return self.reply(204)
        if key is None:
            return self.fail(405, "MethodNotAllowed", "not supported here")
        if self.command == "PUT":
            b["objects"][key] = {"data": body, "acl": "private", "modified": time.time(),
                                 "type": self.headers.get("Content-Type")}
            return self.reply(200, headers={"ETag": '"%s"' % hashlib.md5(body).hexdigest()})
        obj = b["objects"].get(key)
        if self.command == "DELETE":
            b["objects"].pop(key, None)
            return self.reply(204)
        if obj is None:
            if self.command == "HEAD":
                return self.reply(404)
            return self.fail(404, "NoSuchKey", "The specified key does not exist.")
        return self.reply(200, obj["data"], obj["type"] or "binary/octet-stream")

    def list_objects(self, b, query, rule):
        keys = sorted(k for k in b["objects"] if k.startswith(query.get("prefix", "")))
        start = int(query.get("continuation-token", "0") or 0)
        size = int(query.get("max-keys", "1000"))
        page = keys[start:start + size]
        truncated = start + size < len(keys)
        inner = "".join(
            f"<Contents><Key>{escape(k)}</Key><LastModified>{iso(b['objects'][k]['modified'])}"
            f"</LastModified><ETag>&quot;e&quot;</ETag><Size>{len(b['objects'][k]['data'])}</Size>"
            f"<StorageClass>STANDARD</StorageClass></Contents>" for k in page)
        inner += f"<KeyCount>{len(page)}</KeyCount><MaxKeys>{size}</MaxKeys>"
        if rule and rule["kind"] == "truncated_no_token":
            inner += "<IsTruncated>true</IsTruncated>"
        else:
            inner += f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"
            if truncated:
                inner += f"<NextContinuationToken>{start + size}</NextContinuationToken>"
        self.reply(200, xml_answer("ListBucketResult", inner))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"fake-s3 ready on 127.0.0.1:{args.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
