#!/usr/bin/env python3
"""Checks that every .cpp under src/ logs under its own module path or a name of the table.

Usage: check_log_targets.py <source root>

The fixed module names of the log (what log files show and filters name) are declared once, in
src/utils/log_modules.hpp, as `inline constexpr char kName[] = "...";`; this check reads them from
there and accepts exactly those.

A .cpp that logs declares QLOG_TARGET once, at file scope, with either its own module path
("Quorvanta::" and its path under src/ without ".cpp", "/" read as "::"; src/main.cpp is the
root, "Quorvanta") written as a literal, or a name of the table
(QLOG_TARGET(quorvanta::log_modules::kUpdater)). A line under another name than the file's
target goes through QV_LOG_AS with a name of the table, or with a target a caller handed over;
never a string literal, a constant of the file's own, or the file's own target again. No other
place spells a module name out as a literal, and no header declares a QLOG_TARGET, which would
give its includers its name. (A target that no line logs under does not build: the constant
QLOG_TARGET declares is unused.)

Prints one line per breach and exits 1 when there is any.
"""

import pathlib
import re
import sys

TABLE = "utils/log_modules.hpp"
LOGGER_HEADER = "utils/logger.hpp"
TABLE_ENTRY = re.compile(r'inline\s+constexpr\s+char\s+(k\w+)\[\]\s*=\s*"([^"]*)"\s*;')
TARGET = re.compile(r"^([ \t]*)QLOG_TARGET\(([^;\n]*)\)", re.M)
ANY_TARGET = re.compile(r"^[ \t]*QLOG_TARGET\(", re.M)
TABLE_REF = re.compile(r"(?:(?:::)?quorvanta::)?log_modules::(k\w+)")
LOG_AS = re.compile(r"\bQV_LOG_AS\(([^,]*),")
CONSTANT = re.compile(r"(?<![\w:])k[A-Z]\w*")
MODULE_LITERAL = re.compile(r'"Quorvanta::[^"]*"')


def load_table(src):
    text = (src / TABLE).read_text(encoding="utf-8")
    names = dict(TABLE_ENTRY.findall(text))
    values = list(names.values())
    doubled = sorted({v for v in values if values.count(v) > 1})
    return names, [f"src/{TABLE}: {v!r} declared more than once" for v in doubled]


def own_target(relative):
    module = relative.with_suffix("").as_posix()
    return "Quorvanta" if module == "main" else "Quorvanta::" + module.replace("/", "::")


def strip_comments(text):
    return re.sub(r"//[^\n]*", "", text)


def target_of(expr, names):
    """The module name of a QLOG_TARGET/QV_LOG_AS argument, when it names one outright."""
    literal = re.fullmatch(r'"([^"]*)"', expr)
    if literal:
        return literal.group(1)
    ref = TABLE_REF.fullmatch(expr)
    if ref and ref.group(1) in names:
        return names[ref.group(1)]
    return None


def log_as_breaches(name, code, names, file_target):
    out = []
    for m in LOG_AS.finditer(code):
        line = code.count("\n", 0, m.start()) + 1
        expr = m.group(1).strip()
        where = f"{name}:{line}"
        if '"' in expr:
            out.append(f"{where}: QV_LOG_AS with a literal target; name it from {TABLE}")
            continue
        unknown = [r for r in TABLE_REF.findall(expr) if r not in names]
        if unknown:
            out.append(f"{where}: QV_LOG_AS({expr}): {', '.join(unknown)} is not in {TABLE}")
        own_constants = CONSTANT.findall(TABLE_REF.sub("", expr))
        if own_constants:
            out.append(f"{where}: QV_LOG_AS({expr}): {', '.join(own_constants)} is a constant "
                       f"of its own; name it from {TABLE}")
        if file_target is not None and target_of(expr, names) == file_target:
            out.append(f"{where}: QV_LOG_AS under the file's own target {file_target!r}; "
                       "log with QLOG_*")
    return out


def breaches(src):
    names, out = load_table(src)
    for path in sorted(src.rglob("*")):
        relative = path.relative_to(src)
        name = f"src/{relative.as_posix()}"
        if path.suffix not in {".hpp", ".h", ".cpp"} or relative.as_posix() in {TABLE,
                                                                              LOGGER_HEADER}:
            continue
        code = strip_comments(path.read_text(encoding="utf-8"))
        for m in MODULE_LITERAL.finditer(code):
            before = code[code.rfind("\n", 0, m.start()) + 1:m.start()]
            if not re.fullmatch(r"QLOG_TARGET\(", before):
                line = code.count("\n", 0, m.start()) + 1
                out.append(f"{name}:{line}: module name {m.group(0)} spelled out; "
                           f"name it from {TABLE}")
        if path.suffix in {".hpp", ".h"}:
            if ANY_TARGET.search(code):
                out.append(f"{name}: a header declares QLOG_TARGET")
            out += log_as_breaches(name, code, names, None)
            continue
        found = TARGET.findall(code)
        own = own_target(relative)
        if len(found) > 1:
            out.append(f"{name}: {len(found)} QLOG_TARGET declarations (one, {own!r} or a name "
                       f"of {TABLE})")
        file_target = None
        for indent, expr in found:
            expr = expr.strip()
            value = target_of(expr, names)
            if expr.startswith('"') and value != own:
                out.append(f"{name}: QLOG_TARGET({expr}), not its own path {own!r}; "
                           f"a fixed module name comes from {TABLE}")
            elif not expr.startswith('"') and value is None:
                out.append(f"{name}: QLOG_TARGET({expr}) is neither its own path {own!r} nor a "
                           f"name of {TABLE}")
            elif indent:
                out.append(f"{name}: QLOG_TARGET inside a block; declare it once at file scope")
            file_target = value
        out += log_as_breaches(name, code, names, file_target)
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
