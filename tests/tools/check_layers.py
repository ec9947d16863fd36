#!/usr/bin/env python3
"""Checks the #include lines under src/ against the layer table of ARCHITECTURE.md.

Usage: check_layers.py <source root>

The table is the one under "## Which folder may include which": one row per folder, its second
cell naming in backquotes what the folder may include besides itself: a folder name allows its
headers (not those of a folder inside it with a row of its own), a header path that header
alone, `any` everything. A file belongs to the longest folder of the table that holds it. Also checked: every folder under src/ has a row and
every row a folder, every folder under src/ is in the table of folders, and only the desktop
shell reads GTK, GDK, WebKit or libnotify headers.

Prints one line per breach and exits 1 when there is any.
"""

import pathlib
import re
import sys

LAYER_SECTION = "## Which folder may include which"
FOLDER_SECTION = "## Folders"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
DESKTOP_HEADERS = re.compile(r"^(gtk|gdk|webkit2|libnotify|JavaScriptCore)/")
DESKTOP_FOLDER = "shell/gtk"
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}


def section(text, title):
    lines = text.splitlines()
    try:
        start = lines.index(title) + 1
    except ValueError:
        sys.exit(f"ARCHITECTURE.md has no section {title!r}")
    out = []
    for line in lines[start:]:
        if line.startswith("## "):
            break
        out.append(line)
    return out


def table_rows(lines):
    """The cells of each body row of the section's first table."""
    rows = [l for l in lines if l.startswith("|")]
    return [[c.strip() for c in r.strip().strip("|").split("|")] for r in rows[2:]]


def names(cell):
    return [n.rstrip("/") for n in re.findall(r"`([^`]+)`", cell)]


def read_rules(doc):
    rules = {}
    for cells in table_rows(section(doc, LAYER_SECTION)):
        if len(cells) < 2 or not names(cells[0]):
            continue
        rules[names(cells[0])[0]] = names(cells[1])
    if not rules:
        sys.exit("ARCHITECTURE.md: the layer table is empty")
    return rules


def owner(path, folders):
    """The longest folder of the table that holds `path` (relative to src/)."""
    best = None
    for f in folders:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def allowed(include, target, own, allows):
    return target == own or target in allows or include in allows or "any" in allows


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    src = root / "src"
    doc = (root / "ARCHITECTURE.md").read_text(encoding="utf-8")
    rules = read_rules(doc)
    folders = list(rules)
    breaches = []

    present = {p.name for p in src.iterdir() if p.is_dir()}
    present |= {p.name for p in src.iterdir() if p.is_file() and p.suffix == ".cpp"}
    for name in sorted(present - set(folders)):
        breaches.append(f"ARCHITECTURE.md: src/{name} has no row in the layer table")
    for name in folders:
        if not (src / name).exists():
            breaches.append(f"ARCHITECTURE.md: the layer table names src/{name}, which is gone")
    listed = set()
    for cells in table_rows(section(doc, FOLDER_SECTION)):
        if cells:
            listed |= set(names(cells[0]))
    for name in sorted(present - listed):
        breaches.append(f"ARCHITECTURE.md: src/{name} is missing from the table of folders")

    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        own = owner(rel, folders)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, include = m.groups()
            where = f"src/{rel}:{number}"
            if kind == "<":
                if DESKTOP_HEADERS.match(include) and own != DESKTOP_FOLDER:
                    breaches.append(f"{where}: <{include}> outside src/{DESKTOP_FOLDER}")
                continue
            target = owner(include, folders)
            if target is None:
                continue  # a generated header, found through the include path
            if own is None:
                breaches.append(f"{where}: src/{rel} is in no folder of the layer table")
            elif not allowed(include, target, own, rules[own]):
                breaches.append(f'{where}: {own} may not include "{include}" ({target})')

    for b in breaches:
        print(b)
    if breaches:
        print(f"{len(breaches)} breach(es) of the layer rule in ARCHITECTURE.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
