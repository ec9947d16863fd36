#!/usr/bin/env python3
"""The log-target check over small trees: what it accepts and each breach it names."""

import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_log_targets  # noqa: E402

TABLE = """namespace quorvanta::log_modules {
inline constexpr char kProgram[] = "Quorvanta";
inline constexpr char kUpdater[] = "Quorvanta::updater";
inline constexpr char kConnectionService[] =
    "Quorvanta::services::connection_service";
}
"""

# (file under src/, its text, the breach expected; None when the file is fine)
CASES = [
    ("main.cpp", 'QLOG_TARGET("Quorvanta");\nvoid f() { QLOG_INFO("x"); }\n', None),
    ("a/own.cpp", 'QLOG_TARGET("Quorvanta::a::own");\n'
     'void f() { QLOG_INFO("x"); QV_LOG_AS(log_modules::kUpdater, Info, "y"); }\n', None),
    ("a/table.cpp", "QLOG_TARGET(quorvanta::log_modules::kUpdater);\n"
     'void f() { QLOG_INFO("x");\n  QV_LOG_AS(quorvanta::log_modules::kConnectionService,\n'
     '            Warn, "y"); }\n', None),
    ("a/handed.cpp", 'QLOG_TARGET("Quorvanta::a::handed");\n'
     'void f(T texts, bool u) { QV_LOG_AS(texts.log_target, Error, "x");\n'
     '  QV_LOG_AS(u ? log_modules::kUpdater : log_modules::kProgram, Info, "y"); }\n', None),
    ("a/comment.cpp", 'QLOG_TARGET("Quorvanta::a::comment");\n'
     '// QV_LOG_AS("Quorvanta::x", Info, "an example")\nvoid f() { QLOG_INFO("x"); }\n', None),
    ("b/literal.cpp", 'QLOG_TARGET("Quorvanta::b::literal");\n'
     'void f() { QV_LOG_AS("Quorvanta::updater", Info, "x"); }\n',
     "src/b/literal.cpp:2: QV_LOG_AS with a literal target"),
    ("b/constant.cpp", 'QLOG_TARGET("Quorvanta::b::constant");\n'
     'void f() { QV_LOG_AS(kUpdaterTarget, Info, "x"); }\n',
     "kUpdaterTarget is a constant of its own"),
    ("b/ternary.cpp", 'QLOG_TARGET("Quorvanta::b::ternary");\n'
     'void f(bool u) { QV_LOG_AS(u ? log_modules::kUpdater : kMine, Info, "x"); }\n',
     "kMine is a constant of its own"),
    ("b/unknown.cpp", 'QLOG_TARGET("Quorvanta::b::unknown");\n'
     'void f() { QV_LOG_AS(log_modules::kNope, Info, "x"); }\n',
     "kNope is not in utils/log_modules.hpp"),
    ("b/again.cpp", "QLOG_TARGET(quorvanta::log_modules::kUpdater);\n"
     'void f() { QV_LOG_AS(log_modules::kUpdater, Info, "x"); }\n',
     "QV_LOG_AS under the file's own target 'Quorvanta::updater'; log with QLOG_*"),
    ("b/spelled.cpp", 'QLOG_TARGET("Quorvanta::b::spelled");\n'
     'constexpr std::string_view kMine = "Quorvanta::updater";\n',
     'src/b/spelled.cpp:2: module name "Quorvanta::updater" spelled out'),
    ("c/other_path.cpp", 'QLOG_TARGET("Quorvanta::c::elsewhere");\n',
     "QLOG_TARGET(\"Quorvanta::c::elsewhere\"), not its own path 'Quorvanta::c::other_path'"),
    ("c/not_listed.cpp", "QLOG_TARGET(quorvanta::log_modules::kNope);\n",
     "is neither its own path 'Quorvanta::c::not_listed' nor a name of utils/log_modules.hpp"),
    ("c/twice.cpp", 'QLOG_TARGET("Quorvanta::c::twice");\nQLOG_TARGET("Quorvanta::c::twice");\n',
     "src/c/twice.cpp: 2 QLOG_TARGET declarations"),
    ("c/block.cpp", 'namespace {\n  QLOG_TARGET("Quorvanta::c::block");\n}\n',
     "QLOG_TARGET inside a block"),
    ("c/header.hpp", 'QLOG_TARGET("Quorvanta::c::header");\n',
     "src/c/header.hpp: a header declares QLOG_TARGET"),
    ("c/header_as.hpp", 'inline void f() { QV_LOG_AS("Quorvanta", Info, "x"); }\n',
     "src/c/header_as.hpp:1: QV_LOG_AS with a literal target"),
]


def run(table, files):
    with tempfile.TemporaryDirectory() as root:
        src = pathlib.Path(root) / "src"
        (src / "utils").mkdir(parents=True)
        (src / "utils/log_modules.hpp").write_text(table, encoding="utf-8")
        (src / "utils/logger.hpp").write_text("", encoding="utf-8")
        for name, text in files:
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text, encoding="utf-8")
        return check_log_targets.breaches(src)


def main():
    failures = []
    for name, text, expected in CASES:
        found = run(TABLE, [(name, text)])
        if expected is None and found:
            failures.append(f"{name}: accepted form refused: {found}")
        elif expected is not None and not any(expected in line for line in found):
            failures.append(f"{name}: expected {expected!r}, got {found}")
    # The whole table read, one name a value: a name given twice is refused.
    doubled = run(TABLE.replace("}\n", 'inline constexpr char kRoot[] = "Quorvanta";\n}\n'), [])
    if doubled != ["src/utils/log_modules.hpp: 'Quorvanta' declared more than once"]:
        failures.append(f"doubled table entry: {doubled}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
