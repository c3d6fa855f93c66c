#!/usr/bin/env python3
"""Holds the test folders to the modules: tests/<path>/ mirrors src/<path>/.

Every module (a klv_module(...) call in src/<folder>/CMakeLists.txt, see check_includes.py) has
its tests in tests/<folder>/: that folder has a CMakeLists.txt, listed with add_subdirectory in
tests/CMakeLists.txt, that declares at least one test executable (klv_test(...)) with a source
in that folder. A module with no test folder of its own is named in NO_FOLDER_YET below, with the
reason; an entry whose module has since got its folder is a drift too, so the list only shrinks.

Every other folder under tests/ that holds a CMakeLists.txt or C++ sources mirrors a module;
only the shared folders (SHARED: the peers and fixtures, the window tests, these checks, the
scripts' tests, the fuzz corpus) name none. Data folders inside a test folder (seeds, corpora,
oracles) hold neither and are not checked.

Usage: check_test_folders.py <source dir>. Prints one line per drift; exits 1 if there is any,
or if it found no module or no test folder to check.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes import commands, read_modules  # noqa: E402

# Top-level folders of tests/ that belong to no one module.
SHARED = {"support", "ui", "architecture", "scripts", "fuzz"}
SKIP_DIRS = {"node_modules", "__pycache__"}
CPP_SUFFIXES = (".cpp", ".hpp", ".cc", ".h")

# Modules whose cases run in another module's executable for now: library -> where and why.
# Every module has its folder now; a module that is added without one is named here, with where
# its cases run and why, until its folder lands.
NO_FOLDER_YET: dict[str, str] = {}


def test_sources(cmake_text):
    """The source files of every klv_test(...) call (paths as written)."""
    sources = []
    for args in commands(cmake_text, "klv_test"):
        if "SOURCES" not in args:
            continue
        for word in args[args.index("SOURCES") + 1:]:
            if word in ("DEPS", "LABELS", "NETNS", "RUN_IN"):
                break
            sources.append(word)
    return sources


def listed_folders(tests):
    path = os.path.join(tests, "CMakeLists.txt")
    if not os.path.isfile(path):
        return set()
    with open(path, encoding="utf-8") as f:
        return {args[0] for args in commands(f.read(), "add_subdirectory") if args}


def code_folders(tests):
    """Folders under tests/ (relative, "/"-separated) holding a CMakeLists.txt or C++ files."""
    found = set()
    for root, dirs, files in os.walk(tests):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        rel = os.path.relpath(root, tests).replace(os.sep, "/")
        if rel == ".":
            continue
        if rel.split("/")[0] in SHARED:
            dirs[:] = []
            continue
        if "CMakeLists.txt" in files or any(f.endswith(CPP_SUFFIXES) for f in files):
            found.add(rel)
    return found


def check(root, no_folder_yet):
    """(number of modules checked, number of test folders seen, drifts)."""
    modules, problems = read_modules(os.path.join(root, "src"))
    tests = os.path.join(root, "tests")
    listed = listed_folders(tests)
    folders = code_folders(tests)
    by_folder = {m.folder: name for name, m in modules.items()}
    for library, module in sorted(modules.items(), key=lambda kv: kv[1].folder):
        where = f"tests/{module.folder}/"
        cmake = os.path.join(tests, module.folder, "CMakeLists.txt")
        mine = []
        if os.path.isfile(cmake):
            with open(cmake, encoding="utf-8") as f:
                mine = [s for s in test_sources(f.read())
                        if not os.path.normpath(s).startswith("..")
                        and os.path.isfile(os.path.join(tests, module.folder, s))]
        if library in no_folder_yet:
            if mine:
                problems.append(f"{where}: {library} has its tests now; take it out of "
                                f"NO_FOLDER_YET")
            continue
        if not os.path.isdir(os.path.join(tests, module.folder)):
            problems.append(f"{where}: no test folder for {library} (src/{module.folder}/)")
        elif not os.path.isfile(cmake):
            problems.append(f"{where}: no CMakeLists.txt declaring the tests of {library}")
        elif not mine:
            problems.append(f"{where}: its CMakeLists.txt declares no klv_test(...) with a "
                            f"source in the folder")
        elif module.folder not in listed:
            problems.append(f"{where}: tests/CMakeLists.txt has no "
                            f"add_subdirectory({module.folder})")
    for library in sorted(set(no_folder_yet) - set(modules)):
        problems.append(f"NO_FOLDER_YET names {library}, which no klv_module call declares")
    for folder in sorted(folders):
        if folder not in by_folder:
            problems.append(f"tests/{folder}/: holds tests or build files but src/{folder}/ is "
                            f"no module; move them to the folder of the module they test")
    return len(modules), len(folders), problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-3], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    checked, seen, problems = check(root, NO_FOLDER_YET)
    for p in problems:
        print(p)
    if not checked or not seen:
        print(f"checked nothing: {checked} modules under src/, {seen} test folders under tests/")
        return 1
    if problems:
        print(f"{len(problems)} drift(s) between the test folders and the modules")
        return 1
    print(f"all {checked - len(NO_FOLDER_YET)} modules with a folder of their own have their "
          f"tests in tests/<their path>/ ({len(NO_FOLDER_YET)} listed without one yet), and "
          f"{seen} test folders each mirror a module")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
