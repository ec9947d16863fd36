#!/usr/bin/env python3
"""Runs cmake/embed_assets.cmake as the build does, on a small folder of files, and checks that
its cache of compressed streams never changes what is embedded: every literal holds the Brotli
stream of its file's current bytes; a second run compresses only the file that changed and drops
the stream it replaced; and the source and streams equal those of a run without a cache.

Usage: embed_assets_check.py <cmake> <brotli> <embed_assets.cmake>
"""

import filecmp
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

CMAKE, BROTLI, SCRIPT = sys.argv[1:4]


def embed(assets, work, log):
    """Runs the script with a brotli that notes the file of each call; returns (source, cache)."""
    os.makedirs(work, exist_ok=True)
    wrapper = os.path.join(work, "brotli")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n[ "$1" = --version ] || echo "$6" >> "{log}"\nexec "{BROTLI}" "$@"\n')
    os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IEXEC)
    source = os.path.join(work, "out", "embedded_interface.cpp")
    cache = os.path.join(work, "out", "embedded")
    os.makedirs(os.path.dirname(source), exist_ok=True)
    subprocess.run([CMAKE, f"-DASSET_DIR={assets}", f"-DOUTPUT={source}", f"-DBROTLI={wrapper}",
                    f"-DCACHE_DIR={cache}", "-P", SCRIPT], check=True)
    return source, cache


def calls(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return sorted(os.path.relpath(line.strip(), ASSETS) for line in f)


def embedded(source):
    """{path: (decompressed bytes, size written in the table)} of a generated source."""
    with open(source) as f:
        text = f.read()
    literals = dict(re.findall(r'const char (kFile\d+)\[\] =\n#include "([^"]+)"', text))
    files = {}
    for path, name, size in re.findall(r'\{"([^"]+)", \{(kFile\d+), sizeof \2 - 1\}, (\d+),', text):
        with open(os.path.join(os.path.dirname(source), literals[name])) as f:
            literal = f.read().strip()
        assert literal.startswith('"') and literal.endswith('"'), literal[:20]
        packed = bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", literal))
        assert len(packed) * 4 + 2 == len(literal), "the literal holds only \\xNN escapes"
        plain = subprocess.run([BROTLI, "-d", "-c"], input=packed, stdout=subprocess.PIPE, check=True).stdout
        files[path] = (plain, int(size))
    return files


def write(rel, data):
    path = os.path.join(ASSETS, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class EmbedCache(unittest.TestCase):
    def test_cached_runs_embed_what_a_fresh_run_embeds(self):
        write("index.html", b"<!doctype html><p>one</p>\n")
        write("assets/app.js", b"console.log('x');\n" * 200)
        write("fonts/face.ttf", bytes(range(256)) * 8)
        log = os.path.join(TMP, "calls.log")
        source, cache = embed(ASSETS, os.path.join(TMP, "kept"), log)
        self.assertEqual(calls(log), ["assets/app.js", "fonts/face.ttf", "index.html"])
        first = sorted(os.listdir(cache))
        self.assertEqual(len(first), 3)

        # Nothing changed: nothing is compressed, and the source stays as it was.
        os.remove(log)
        before = os.stat(source).st_mtime_ns
        embed(ASSETS, os.path.join(TMP, "kept"), log)
        self.assertEqual(calls(log), [])
        self.assertEqual(os.stat(source).st_mtime_ns, before)

        # One file changed: only it is compressed, and its old stream is gone.
        write("assets/app.js", b"console.log('y');\n" * 200)
        embed(ASSETS, os.path.join(TMP, "kept"), log)
        self.assertEqual(calls(log), ["assets/app.js"])
        second = sorted(os.listdir(cache))
        self.assertEqual(len(second), 3)
        self.assertEqual(len(set(first) & set(second)), 2)

        files = embedded(source)
        self.assertEqual(sorted(files), ["/assets/app.js", "/fonts/face.ttf", "/index.html"])
        for path, (plain, size) in files.items():
            with open(os.path.join(ASSETS, path[1:]), "rb") as f:
                wanted = f.read()
            self.assertEqual(plain, wanted, path)
            self.assertEqual(size, len(wanted), path)

        fresh_source, fresh_cache = embed(ASSETS, os.path.join(TMP, "fresh"), os.path.join(TMP, "fresh.log"))
        self.assertTrue(filecmp.cmp(source, fresh_source, shallow=False))
        match, mismatch, errors = filecmp.cmpfiles(cache, fresh_cache, sorted(os.listdir(fresh_cache)), shallow=False)
        self.assertEqual((mismatch, errors), ([], []))
        self.assertEqual(sorted(match), second)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as TMP:
        ASSETS = os.path.join(TMP, "assets")
        unittest.main(argv=sys.argv[:1])
