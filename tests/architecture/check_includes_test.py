#!/usr/bin/env python3
"""check_includes.py on small source trees with known faults."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_includes.py")

# A clean tree: nested modules (store/rows inside store), a relative include, third-party and
# system headers, comments and quoted arguments in the CMake files.
CLEAN = {
    "src/CMakeLists.txt": """
# Modules, lowest first.
add_subdirectory(base)
add_subdirectory(store)
add_subdirectory("store/rows")
add_subdirectory(app)
add_executable(main main.cpp)
""",
    "src/base/CMakeLists.txt": "klv_module(base SOURCES b.cpp DEPS fmt::fmt)\n",
    "src/base/b.hpp": "#pragma once\n#include <vector>\n",
    "src/store/CMakeLists.txt": """
find_package(SQLite3 REQUIRED)
klv_module(store
    SOURCES db.cpp  # not klv_app
    DEPS klv_base SQLite::SQLite3 ${CMAKE_DL_LIBS})
""",
    "src/store/db.hpp": '#pragma once\n#include "base/b.hpp"\n#include <sqlite3.h>\n',
    "src/store/rows/CMakeLists.txt": "klv_module(store_rows SOURCES r.cpp DEPS klv_store\n"
                                     "    klv_base)\n",
    "src/store/rows/r.hpp": '#pragma once\n#include "store/db.hpp"\n',
    "src/store/rows/r.cpp": '#include "r.hpp"\n#include "store/rows/r.hpp"\n',
    "src/app/CMakeLists.txt": "klv_module(app SOURCES a.cpp DEPS klv_store_rows klv_store)\n",
    "src/app/local.hpp": "#pragma once\n",
    "src/app/a.cpp": '#include "local.hpp"\n#include "store/rows/r.hpp"\n'
                     '#include "store/db.hpp"\n#include "fmt/format.h"\n'
                     '// #include "base/b.hpp" is only a comment\n',
    "src/main.cpp": '#include "base/b.hpp"\n#include "app/local.hpp"\n',
}


class CheckIncludes(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp(prefix="klv-check-includes-")
        self.addCleanup(shutil.rmtree, root)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def check(self, files):
        root = self.tree(files)
        r = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        lines = r.stdout.splitlines()
        return r.returncode, lines[:-1], r.stdout + r.stderr

    def test_clean_tree_passes(self):
        code, _, out = self.check(CLEAN)
        self.assertEqual(code, 0, out)

    def test_faults_are_reported_one_line_each(self):
        cases = [
            ("a header of a nested module counts as that module, not its parent",
             {"src/app/CMakeLists.txt": "klv_module(app SOURCES a.cpp DEPS klv_store)\n"},
             ["src/app/a.cpp: includes store/rows/r.hpp from klv_store_rows, "
              "which is not in its DEPS"]),
            ("a module used only through another module's DEPS is not enough",
             {"src/app/b.cpp": '#include "base/b.hpp"\n'},
             ["src/app/b.cpp: includes base/b.hpp from klv_base, which is not in its DEPS"]),
            ("a higher module's header in a lower one",
             {"src/store/db.cpp": '#include "app/local.hpp"\n'},
             ["src/store/db.cpp: includes app/local.hpp from klv_app, which is not in its DEPS"]),
            ("a relative path that leads into another module",
             {"src/store/rows/up.cpp": '#include "../../app/local.hpp"\n'},
             ["src/store/rows/up.cpp: includes ../../app/local.hpp from klv_app, "
              "which is not in its DEPS"]),
            ("a module added before one in its DEPS",
             {"src/CMakeLists.txt": "add_subdirectory(base)\nadd_subdirectory(store/rows)\n"
                                    "add_subdirectory(store)\nadd_subdirectory(app)\n"},
             ["src/CMakeLists.txt: klv_store_rows uses klv_store, which is not added before it"]),
            ("a module that is not added",
             {"src/CMakeLists.txt": "add_subdirectory(base)\nadd_subdirectory(store)\n"
                                    "add_subdirectory(app)\n"},
             ["src/CMakeLists.txt: klv_store_rows (store/rows/) is not added",
              "src/CMakeLists.txt: klv_app uses klv_store_rows, which is not added before it"]),
            ("a DEPS entry that names no module",
             {"src/base/CMakeLists.txt": "klv_module(base SOURCES b.cpp DEPS klv_nothing)\n"},
             ["src/base/CMakeLists.txt: klv_base uses klv_nothing, "
              "which no klv_module call declares"]),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                code, lines, out = self.check({**CLEAN, **change})
                self.assertEqual(code, 1, out)
                self.assertEqual(sorted(lines), sorted(expected), out)


if __name__ == "__main__":
    unittest.main()
