#!/usr/bin/env python3
"""Checks that every .cpp under src/ logs under its own module path.

Usage: check_log_targets.py <source root>

A .cpp that logs declares QLOG_TARGET once, at file scope, with its own module path:
"Quorvanta::" and its path under src/ without ".cpp", "/" read as "::" (src/main.cpp is the
root, "Quorvanta"). A line that must keep another module's target names it through QV_LOG_AS,
never through a second QLOG_TARGET. No header declares a QLOG_TARGET, which would give its
includers its name.

Prints one line per breach and exits 1 when there is any.
"""

import pathlib
import re
import sys

TARGET = re.compile(r'^([ \t]*)QLOG_TARGET\("([^"]*)"\)', re.M)
ANY_TARGET = re.compile(r"^[ \t]*QLOG_TARGET\(", re.M)
LOGGER_HEADER = "utils/logger.hpp"

def own_target(relative):
    module = relative.with_suffix("").as_posix()
    return "Quorvanta" if module == "main" else "Quorvanta::" + module.replace("/", "::")


def breaches(src):
    out = []
    for path in sorted(src.rglob("*")):
        relative = path.relative_to(src)
        name = relative.as_posix()
        if path.suffix in {".hpp", ".h"} and name != LOGGER_HEADER:
            if ANY_TARGET.search(path.read_text(encoding="utf-8")):
                out.append(f"src/{name}: a header declares QLOG_TARGET")
            continue
        if path.suffix != ".cpp":
            continue
        found = TARGET.findall(path.read_text(encoding="utf-8"))
        own = own_target(relative)
        if len(found) > 1:
            out.append(f"src/{name}: {len(found)} QLOG_TARGET declarations (one, {own!r})")
        for indent, target in found:
            if target != own:
                out.append(f"src/{name}: QLOG_TARGET({target!r}), not its own path {own!r}; "
                           "lines for another module go through QV_LOG_AS")
            elif indent:
                out.append(f"src/{name}: QLOG_TARGET inside a block; declare it once at file scope")
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    src = pathlib.Path(sys.argv[1]) / "src"
    if not src.is_dir():
        sys.exit(f"no src/ under {sys.argv[1]}")
    found = breaches(src)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
