#!/usr/bin/env python3
"""check_test_folders.py on small trees whose test folders drifted from the modules."""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_test_folders  # noqa: E402

MODULES = {
    "src/base/CMakeLists.txt": "klv_module(base SOURCES a.cpp DEPS fmt::fmt)\n",
    "src/store/CMakeLists.txt": "klv_module(store SOURCES s.cpp DEPS klv_base)\n",
    "src/store/rows/CMakeLists.txt": "klv_module(store_rows SOURCES r.cpp\n    DEPS klv_store)\n",
}
TESTS_ROOT = ("add_subdirectory(support)\nadd_subdirectory(base)\nadd_subdirectory(store)\n"
              "add_subdirectory(store/rows)\n")
GOOD = {
    "tests/CMakeLists.txt": TESTS_ROOT,
    "tests/support/CMakeLists.txt": "add_library(klv_test_support STATIC temp_dir.cpp)\n",
    "tests/support/temp_dir.cpp": "",
    "tests/ui/CMakeLists.txt": "add_test(NAME ui.x COMMAND x)\n",
    "tests/base/CMakeLists.txt": "# errors\nklv_test(klv_base_tests SOURCES error_test.cpp DEPS klv_base)\n",
    "tests/base/error_test.cpp": "",
    "tests/store/CMakeLists.txt": "klv_test(klv_store_db_tests\n    SOURCES db_test.cpp\n"
                                  "    DEPS klv_store)\n",
    "tests/store/db_test.cpp": "",
    "tests/store/data/seed.sql": "",
    "tests/store/rows/CMakeLists.txt": "klv_test(klv_rows_tests NETNS SOURCES rows_test.cpp "
                                       "DEPS klv_store_rows)\n",
    "tests/store/rows/rows_test.cpp": "",
    "tests/store/rows/fixtures/peer/node_modules/x/y.cpp": "",
}


def run(changes=None, no_folder_yet=None):
    """(exit code, output) of the check over GOOD with paths changed (None removes a file)."""
    root = tempfile.mkdtemp()
    try:
        files = {**MODULES, **GOOD, **(changes or {})}
        for path, text in files.items():
            if text is None:
                continue
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        saved = check_test_folders.NO_FOLDER_YET
        check_test_folders.NO_FOLDER_YET = no_folder_yet or {}
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                code = check_test_folders.main(["check_test_folders.py", root])
        finally:
            check_test_folders.NO_FOLDER_YET = saved
        return code, out.getvalue()
    finally:
        shutil.rmtree(root)


class TestFolders(unittest.TestCase):
    def test_a_mirrored_tree_passes(self):
        code, out = run()
        self.assertEqual(code, 0, out)
        self.assertIn("all 3 modules", out)

    def test_each_drift_is_named(self):
        cases = [
            ("a module without its folder",
             {"tests/store/rows/CMakeLists.txt": None, "tests/store/rows/rows_test.cpp": None,
              "tests/store/rows/fixtures/peer/node_modules/x/y.cpp": None},
             "tests/store/rows/: no test folder for klv_store_rows"),
            ("a folder without build file", {"tests/store/rows/CMakeLists.txt": None},
             "tests/store/rows/: no CMakeLists.txt declaring the tests of klv_store_rows"),
            ("a build file that declares no test",
             {"tests/store/rows/CMakeLists.txt": "add_executable(peer rows_test.cpp)\n"},
             "tests/store/rows/: its CMakeLists.txt declares no klv_test"),
            ("a test whose sources are all elsewhere",
             {"tests/store/rows/CMakeLists.txt":
                  "klv_test(klv_rows_tests SOURCES ../db_test.cpp DEPS klv_store_rows)\n"},
             "tests/store/rows/: its CMakeLists.txt declares no klv_test"),
            ("a test named only in a comment",
             {"tests/store/rows/CMakeLists.txt":
                  "# klv_test(klv_rows_tests SOURCES rows_test.cpp DEPS klv_store_rows)\n"},
             "tests/store/rows/: its CMakeLists.txt declares no klv_test"),
            ("a folder the build never adds",
             {"tests/CMakeLists.txt": TESTS_ROOT.replace("add_subdirectory(store/rows)\n", "")},
             "tests/CMakeLists.txt has no add_subdirectory(store/rows)"),
            ("a folder named after a module, not its path",
             {"tests/store_rows/CMakeLists.txt":
                  "klv_test(klv_more_tests SOURCES more_test.cpp DEPS klv_store_rows)\n",
              "tests/store_rows/more_test.cpp": ""},
             "tests/store_rows/: holds tests or build files but src/store_rows/ is no module"),
            ("test sources in a folder of no module",
             {"tests/store/rows/extra/odd_test.cpp": ""},
             "tests/store/rows/extra/: holds tests or build files"),
        ]
        for name, changes, said in cases:
            code, out = run(changes)
            self.assertEqual(code, 1, name)
            self.assertIn(said, out, name)

    def test_the_list_of_modules_without_a_folder(self):
        without = {"tests/store/rows/CMakeLists.txt": None, "tests/store/rows/rows_test.cpp": None}
        code, out = run(without, {"klv_store_rows": "tested in tests/store/"})
        self.assertEqual(code, 0, out)
        code, out = run(None, {"klv_store_rows": "tested in tests/store/"})
        self.assertEqual(code, 1, out)
        self.assertIn("klv_store_rows has its tests now; take it out of NO_FOLDER_YET", out)
        code, out = run(without, {"klv_store_rows": "x", "klv_gone": "x"})
        self.assertEqual(code, 1, out)
        self.assertIn("NO_FOLDER_YET names klv_gone, which no klv_module call declares", out)

    def test_a_tree_with_nothing_to_check_fails(self):
        no_modules = {path: None for path in MODULES}
        code, out = run(no_modules)
        self.assertEqual(code, 1, out)
        self.assertIn("checked nothing", out)
        no_tests = {path: None for path in GOOD if path != "tests/CMakeLists.txt"}
        code, out = run({**no_modules, **no_tests})
        self.assertEqual(code, 1, out)
        self.assertIn("checked nothing", out)


if __name__ == "__main__":
    unittest.main()
