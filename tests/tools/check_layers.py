#!/usr/bin/env python3
"""Checks the #include lines under src/ against the layer table of ARCHITECTURE.md, and the unit
tests against its mirror rule.

Usage: check_layers.py <source root>

The table is the one under "## Which folder may include which": one row per folder, its second
cell naming in backquotes what the folder may include besides itself: a folder name allows its
headers (not those of a folder inside it with a row of its own), a header path that header
alone, `any` everything. A file belongs to the longest folder of the table that holds it. Also checked: every folder under src/ has a row and
every row a folder, every folder under src/ is in the table of folders, and only the desktop
shell reads GTK, GDK, WebKit or libnotify headers.

The table under "## The folders of `services/`" names every folder of src/services/, one row
each: services/ holds no file of its own, every folder there has a row and every row a folder,
and the folders include one another's headers without a circle.

The mirror rule is the sentence of "## Where a new subsystem's files go" that begins "Unit tests
mirror": its first backquoted `tests/unit/...<name>...` pattern names a unit test file, its first
`src/...<name>...` pattern the source that file tests (`<path>/` standing for any folders, `<name>`
for a file name, `{a,b}` for either suffix). Every unit test file under tests/unit/ must have
that source.

Prints one line per breach and exits 1 when there is any.
"""

import pathlib
import re
import sys

LAYER_SECTION = "## Which folder may include which"
FOLDER_SECTION = "## Folders"
MIRROR_SECTION = "## Where a new subsystem's files go"
SERVICES_SECTION = "## The folders of `services/`"
MIRROR_SENTENCE = "Unit tests mirror"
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


def read_mirror(doc):
    """The unit test pattern (as a regular expression) and the source pattern of the mirror rule."""
    text = " ".join(section(doc, MIRROR_SECTION))
    start = text.find(MIRROR_SENTENCE)
    if start < 0:
        sys.exit(f"ARCHITECTURE.md: {MIRROR_SECTION!r} states no rule beginning {MIRROR_SENTENCE!r}")
    patterns = [p for p in re.findall(r"`([^`]+)`", text[start:]) if "<name>" in p]
    test = next((p for p in patterns if p.startswith("tests/unit/")), None)
    source = next((p for p in patterns if p.startswith("src/")), None)
    if test is None or source is None:
        sys.exit("ARCHITECTURE.md: the mirror rule names no tests/unit/ and src/ pattern")
    expression = re.escape(test).replace(re.escape("<path>/"), r"(?P<path>(?:[^/]+/)*)")
    expression = expression.replace(re.escape("<name>"), r"(?P<name>[^/]+)")
    return re.compile(expression + "$"), source


def mirrored_sources(source, path, name):
    """The paths (relative to the root) the source pattern gives for one test file."""
    text = source.replace("<path>/", path).replace("<name>", name)
    m = re.search(r"\{([^}]*)\}", text)
    if not m:
        return [text]
    return [text[: m.start()] + choice + text[m.end():] for choice in m.group(1).split(",")]


def check_mirror(root, doc):
    test, source = read_mirror(doc)
    breaches = []
    for path in sorted((root / "tests" / "unit").rglob("*")):
        rel = path.relative_to(root).as_posix()
        m = test.match(rel)
        if not path.is_file() or not m:
            continue
        wanted = mirrored_sources(source, m.group("path"), m.group("name"))
        if not any((root / w).is_file() for w in wanted):
            breaches.append(f"{rel}: tests no {' or '.join(wanted)} (the mirror rule of ARCHITECTURE.md)")
    return breaches


def service_folder(include):
    """The folder of services/ a header path lies in, or None."""
    parts = include.split("/")
    return parts[1] if len(parts) >= 3 and parts[0] == "services" else None


def check_services(src, doc):
    breaches = []
    services = src / "services"
    rows = set()
    for cells in table_rows(section(doc, SERVICES_SECTION)):
        for name in names(cells[0]) if cells else []:
            rows.add(name.strip("/").removeprefix("services/"))
    present = {p.name for p in services.iterdir() if p.is_dir()}
    for p in sorted(services.iterdir()):
        if p.is_file():
            breaches.append(f"src/services/{p.name}: a file beside the folders of services/; "
                            "it goes in the folder of its concern")
    for name in sorted(present - rows):
        breaches.append(f"ARCHITECTURE.md: src/services/{name}/ has no row in the table of services/ folders")
    for name in sorted(rows - present):
        breaches.append(f"ARCHITECTURE.md: the table of services/ folders names services/{name}/, which is gone")
    edges = {}
    for path in sorted(services.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        mine = path.relative_to(services).parts[0]
        for line in path.read_text(encoding="utf-8").splitlines():
            m = INCLUDE.match(line)
            if m and m.group(1) == '"':
                theirs = service_folder(m.group(2))
                if theirs and theirs != mine:
                    edges.setdefault(mine, {}).setdefault(theirs, path.relative_to(src).as_posix())
    # A circle between folders: a folder that reaches itself through the others.
    def reach(start):
        seen, todo = set(), list(edges.get(start, {}))
        while todo:
            f = todo.pop()
            if f not in seen:
                seen.add(f)
                todo += list(edges.get(f, {}))
        return seen
    reported = set()
    for folder in sorted(edges):
        for other, where in sorted(edges[folder].items()):
            if folder in reach(other):
                pair = tuple(sorted((folder, other)))
                if pair in reported:
                    continue
                reported.add(pair)
                breaches.append(f"src/services: services/{folder}/ and services/{other}/ include each other "
                                f"(through {where}); the folders include one another without a circle")
    return breaches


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

    breaches += check_services(src, doc)
    breaches += check_mirror(root, doc)

    for b in breaches:
        print(b)
    if breaches:
        print(f"{len(breaches)} breach(es) of the layer and mirror rules in ARCHITECTURE.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
