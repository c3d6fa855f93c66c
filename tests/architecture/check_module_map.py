#!/usr/bin/env python3
"""Holds the module table of docs/ARCHITECTURE.md to the build.

The table under "## Modules and the dependency rule" has one row per klv_module(...) call:
"| `<folder>/` | `klv_<name>` ... | <purpose> | <uses> |" (the "Uses" column is found by its
header). Each module of the build has exactly one row, naming its folder (relative to src/) and its
library; no row names a module the build does not declare; and the "Uses" column names every module
in the call's DEPS (by its name without "klv_"), so that the map a newcomer reads says what the
build says. External libraries in the column are not checked.

What a module holds is in the top comment of its main header, as the paragraph that begins
"// Module klv_<name> (src/<folder>/):"; every module has that line in one of the headers directly
in its folder, so that the map's pointer to it leads somewhere.

Usage: check_module_map.py <source dir>. Prints one line per drift; exits 1 if there is any.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes import read_modules  # noqa: E402

ROW = re.compile(r"^\|\s*`([^`]+)/`\s*\|\s*`(klv_[a-z0-9_]+)`[^|]*\|")
SECTION = "## Modules and the dependency rule"


def table_rows(doc_text):
    """(line number, folder, library, uses words) of every module row of the table."""
    rows = []
    in_table = False
    uses_column = None
    for number, line in enumerate(doc_text.splitlines(), 1):
        if line.startswith("## "):
            in_table = line.strip() == SECTION
            uses_column = None
            continue
        if not in_table or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if uses_column is None:
            if "Uses" in cells:
                uses_column = cells.index("Uses")
            continue
        m = ROW.match(line)
        if m and uses_column < len(cells):
            uses = {w for w in re.split(r"[\s,()]+", cells[uses_column]) if w}
            rows.append((number, m.group(1), m.group(2), uses))
    return rows


def check(modules, rows, doc_name):
    problems = []
    seen = {}
    for number, folder, library, uses in rows:
        where = f"{doc_name}:{number}"
        module = modules.get(library)
        if module is None:
            problems.append(f"{where}: the row names {library}, which no klv_module call declares")
            continue
        if library in seen:
            problems.append(f"{where}: a second row for {library} (first at line {seen[library]})")
            continue
        seen[library] = number
        if folder != module.folder:
            problems.append(f"{where}: {library} is in src/{module.folder}/, "
                            f"the row says src/{folder}/")
        missing = [d[len("klv_"):] for d in module.deps if d[len("klv_"):] not in uses]
        if missing:
            problems.append(f"{where}: {library} uses {', '.join(missing)} (its DEPS), "
                            f"which its row's Uses column does not name")
    for library, module in sorted(modules.items()):
        if library not in seen:
            problems.append(f"{doc_name}: no row for {library} (src/{module.folder}/)")
    return problems


def paragraph_problems(src, modules):
    problems = []
    for library, module in sorted(modules.items()):
        folder = os.path.join(src, module.folder)
        opening = f"// Module {library} (src/{module.folder}/):"
        found = False
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".hpp"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                if any(line.startswith(opening) for line in f):
                    found = True
                    break
        if not found:
            problems.append(f"src/{module.folder}/: no header there has the module's paragraph "
                            f"(a top comment line beginning \"{opening}\")")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    modules, problems = read_modules(os.path.join(root, "src"))
    doc = os.path.join(root, "docs", "ARCHITECTURE.md")
    with open(doc, encoding="utf-8") as f:
        rows = table_rows(f.read())
    if not rows:
        print(f"{doc}: no module rows found")
        return 1
    problems += check(modules, rows, "docs/ARCHITECTURE.md")
    problems += paragraph_problems(os.path.join(root, "src"), modules)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} drift(s) between the module table and the build")
        return 1
    print(f"the module table names all {len(modules)} modules with their DEPS, and each module's "
          f"header has its paragraph")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
