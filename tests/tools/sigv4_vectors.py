#!/usr/bin/env python3
"""Signs S3 requests with botocore's own SigV4 signers at a fixed clock and prints what they
computed, for the signature conformance test.

Reads a JSON array of cases on standard input; each case:
  name, mode ("header" or "query"), method, url (scheme, host, encoded path; no query),
  params (object: names and values before encoding), headers (object), body (text),
  region, access_key, secret_key, token (or null), expires (query mode), time ("%Y%m%dT%H%M%SZ")
Prints a JSON array of {name, canonical_request, string_to_sign, signature, url}.
"""

import datetime
import json
import sys
from unittest import mock

import botocore.auth
from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def recording(base):
    class Recording(base):
        def canonical_request(self, request):
            self.seen_canonical = super().canonical_request(request)
            return self.seen_canonical

        def string_to_sign(self, request, canonical_request):
            self.seen_string = super().string_to_sign(request, canonical_request)
            return self.seen_string

        def signature(self, string_to_sign, request):
            self.seen_signature = super().signature(string_to_sign, request)
            return self.seen_signature

    return Recording


def fixed_clock(text):
    moment = datetime.datetime.strptime(text, "%Y%m%dT%H%M%SZ")

    class Clock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return moment

    return mock.patch.object(botocore.auth, "datetime", mock.Mock(datetime=Clock))


def sign(case):
    credentials = Credentials(case["access_key"], case["secret_key"], case.get("token"))
    if case["mode"] == "header":
        signer = recording(S3SigV4Auth)(credentials, "s3", case["region"])
    else:
        signer = recording(S3SigV4QueryAuth)(credentials, "s3", case["region"],
                                              expires=case["expires"])
    request = AWSRequest(method=case["method"], url=case["url"], headers=case.get("headers", {}),
                         data=case.get("body", "").encode("utf-8"),
                         params=case.get("params", {}))
    # Payloads are always signed, also over https.
    request.context["client_config"] = Config(s3={"payload_signing_enabled": True})
    with fixed_clock(case["time"]):
        signer.add_auth(request)
    return {
        "name": case["name"],
        "canonical_request": signer.seen_canonical,
        "string_to_sign": signer.seen_string,
        "signature": signer.seen_signature,
        "url": request.url,
    }


def main():
    cases = json.load(sys.stdin)
    json.dump([sign(case) for case in cases], sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
