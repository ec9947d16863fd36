#!/usr/bin/env python3
"""AES-256-GCM in the stored form Base64(nonce12 || ciphertext || tag16), for cross-checks.

  aesgcm.py KEY_HEX JOB...

Each JOB is "encrypt:PLAIN_HEX" (prints the encrypted text) or "decrypt:TEXT" (prints the
plaintext as hex); one output line per job, "error: ..." for a job that fails.
"""
import base64
import binascii
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def run(cipher, job):
    op, _, arg = job.partition(":")
    if op == "encrypt":
        nonce = os.urandom(12)
        sealed = nonce + cipher.encrypt(nonce, bytes.fromhex(arg), None)
        return base64.b64encode(sealed).decode("ascii")
    if op == "decrypt":
        data = base64.b64decode(arg, validate=True)
        return cipher.decrypt(data[:12], data[12:], None).hex()
    raise ValueError(f"unknown job {op!r}")


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cipher = AESGCM(bytes.fromhex(argv[1]))
    for job in argv[2:]:
        try:
            print(run(cipher, job))
        except (ValueError, binascii.Error, InvalidTag) as e:
            print(f"error: {type(e).__name__} {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
