#!/usr/bin/env python3
"""check_module_map.py on small trees whose module table drifted from the build."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_module_map.py")

HEADERS = {
    "src/base/error.hpp": "#pragma once\n// Errors.\n//\n// Module klv_base (src/base/): errors.\n",
    "src/store/database.hpp": "#pragma once\n// Module klv_store (src/store/): the wrapper.\n",
    "src/store/rows/rows.hpp": "#pragma once\n// Module klv_store_rows (src/store/rows/): rows.\n",
}
CMAKE = {
    "src/base/CMakeLists.txt": "klv_module(base SOURCES a.cpp DEPS fmt::fmt)\n",
    "src/store/CMakeLists.txt": "klv_module(store SOURCES s.cpp DEPS klv_base SQLite::SQLite3)\n",
    "src/store/rows/CMakeLists.txt": "# rows\nklv_module(store_rows SOURCES r.cpp\n"
                                     "    DEPS klv_store klv_base)\n",
}
HEAD = ("# Architecture\n\n## Modules and the dependency rule\n\n"
        "| Module | Library | Purpose | Uses |\n"
        "|---|---|---|---|\n")
GOOD_ROWS = [
    "| `base/` | `klv_base` | errors | fmt |",
    "| `store/` | `klv_store` | the wrapper | base, SQLite |",
    "| `store/rows/` | `klv_store_rows` (window module) | rows | store, base |",
]
TAIL = "\n## Conventions\n\n| `x/` | `klv_x` | none | a table elsewhere is not the map |\n"


def run(rows, headers=None):
    root = tempfile.mkdtemp()
    try:
        files = dict(CMAKE)
        files.update(HEADERS if headers is None else headers)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w") as f:
            f.write(HEAD + "\n".join(rows) + "\n" + TAIL)
        p = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return p.returncode, p.stdout
    finally:
        shutil.rmtree(root)


class ModuleMap(unittest.TestCase):
    def test_a_true_table_passes(self):
        code, out = run(GOOD_ROWS)
        self.assertEqual(code, 0, out)
        self.assertIn("all 3 modules", out)

    def test_each_drift_is_named(self):
        cases = [
            ("a dep the row leaves out",
             [GOOD_ROWS[0], GOOD_ROWS[1], "| `store/rows/` | `klv_store_rows` | rows | store |"],
             "klv_store_rows uses base"),
            ("a dep named only in the purpose, not in Uses",
             [GOOD_ROWS[0], GOOD_ROWS[1],
              "| `store/rows/` | `klv_store_rows` | rows over base | store |"],
             "klv_store_rows uses base"),
            ("a module without a row", GOOD_ROWS[:2], "no row for klv_store_rows"),
            ("a row for no module", GOOD_ROWS + ["| `gone/` | `klv_gone` | x | base |"],
             "klv_gone, which no klv_module call declares"),
            ("a second row", GOOD_ROWS + [GOOD_ROWS[0]], "a second row for klv_base"),
            ("another folder",
             [GOOD_ROWS[0], "| `db/` | `klv_store` | x | base |", GOOD_ROWS[2]],
             "klv_store is in src/store/, the row says src/db/"),
        ]
        for name, rows, said in cases:
            code, out = run(rows)
            self.assertEqual(code, 1, name)
            self.assertIn(said, out, name)

    def test_a_module_without_its_header_paragraph_fails(self):
        cases = [
            ("no paragraph at all", {k: v for k, v in HEADERS.items() if "rows" not in k}),
            ("a paragraph that names another folder",
             {**HEADERS,
              "src/store/rows/rows.hpp":
                  "#pragma once\n// Module klv_store_rows (src/store/): x\n"}),
        ]
        for name, headers in cases:
            code, out = run(GOOD_ROWS, headers)
            self.assertEqual(code, 1, name)
            self.assertIn("src/store/rows/: no header there has the module's paragraph", out, name)

    def test_an_empty_table_fails(self):
        code, out = run([])
        self.assertEqual(code, 1, out)


if __name__ == "__main__":
    unittest.main()
