#!/usr/bin/env python3
"""Holds the sources of every module to the DEPS of its klv_module(...) call.

A module is a folder under src/ whose CMakeLists.txt calls klv_module(<name> ... DEPS ...); it is
the library klv_<name>. A file belongs to the deepest such folder above it (src/store/rows/ is
klv_store_rows, not klv_store). A quoted #include that names a file under src/ must name one of
the file's own module or of a module listed directly in its DEPS; angle-bracket includes and
headers outside src/ are system or third-party headers and are not checked.

It also checks the order of src/CMakeLists.txt: every module is added there, after each module
in its DEPS.

Usage: check_includes.py <source dir>. Prints one line per violation; exits 1 if there is any.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp")
KEYWORDS = {"SOURCES", "DEPS"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def cmake_tokens(text):
    """The words of a CMake file without comments: names, quoted strings, '(' and ')'."""
    tokens = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "#":
            if text.startswith("#[[", i):
                end = text.find("]]", i)
                i = n if end < 0 else end + 2
            else:
                end = text.find("\n", i)
                i = n if end < 0 else end
        elif c.isspace():
            i += 1
        elif c in "()":
            tokens.append(c)
            i += 1
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            tokens.append(text[i + 1:j])
            i = j + 1
        else:
            j = i
            while j < n and not text[j].isspace() and text[j] not in '()#"':
                j += 1
            tokens.append(text[i:j])
            i = j
    return tokens


def commands(text, name):
    """The argument lists of every call of the named command."""
    tokens = cmake_tokens(text)
    calls = []
    for i, tok in enumerate(tokens):
        if tok.lower() != name or i + 1 >= len(tokens) or tokens[i + 1] != "(":
            continue
        depth, args = 0, []
        for t in tokens[i + 1:]:
            if t == "(":
                depth += 1
                if depth == 1:
                    continue
            elif t == ")":
                depth -= 1
                if depth == 0:
                    break
            args.append(t)
        calls.append(args)
    return calls


class Module:
    def __init__(self, name, folder, deps, cmake_file):
        self.name = name  # klv_<name>
        self.folder = folder  # relative to src/, "" never (src/ itself holds the executable)
        self.deps = deps  # the klv_ names in DEPS, in order
        self.cmake_file = cmake_file


def read_modules(src):
    """Every klv_module call under src/, by library name."""
    modules = {}
    problems = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        if "CMakeLists.txt" not in filenames:
            continue
        path = os.path.join(dirpath, "CMakeLists.txt")
        with open(path, encoding="utf-8") as f:
            calls = commands(f.read(), "klv_module")
        folder = os.path.relpath(dirpath, src).replace(os.sep, "/")
        for args in calls:
            if not args:
                continue
            section, deps = None, []
            for a in args[1:]:
                if a in KEYWORDS:
                    section = a
                elif section == "DEPS" and a.startswith("klv_"):
                    deps.append(a)
            m = Module("klv_" + args[0], folder, deps, path)
            if m.name in modules:
                problems.append(f"{path}: {m.name} is declared again "
                                f"(first in {modules[m.name].cmake_file})")
                continue
            if any(o.folder == folder for o in modules.values()):
                problems.append(f"{path}: a second klv_module call in the same folder")
                continue
            modules[m.name] = m
    return modules, problems


def owner(folder_of, rel_path):
    """The module whose folder is the deepest one above rel_path (relative to src/), or None."""
    parts = rel_path.split("/")[:-1]
    while parts:
        m = folder_of.get("/".join(parts))
        if m:
            return m
        parts.pop()
    return None


def check_order(root, src, modules):
    problems = []
    top = os.path.join(src, "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        added = [args[0].rstrip("/") for args in commands(f.read(), "add_subdirectory") if args]
    shown = os.path.relpath(top, root)
    position = {folder: i for i, folder in enumerate(added)}
    by_name = {m.name: m for m in modules.values()}
    for m in sorted(modules.values(), key=lambda m: m.folder):
        if m.folder not in position:
            problems.append(f"{shown}: {m.name} ({m.folder}/) is not added")
            continue
        for dep in m.deps:
            d = by_name.get(dep)
            if d is None:
                problems.append(f"{os.path.relpath(m.cmake_file, root)}: {m.name} uses {dep}, "
                                f"which no klv_module call declares")
            elif d.folder not in position or position[d.folder] >= position[m.folder]:
                problems.append(f"{shown}: {m.name} uses {dep}, which is not added before it")
    return problems


def check_includes(root, src, modules):
    folder_of = {m.folder: m for m in modules.values()}
    problems = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            mine = owner(folder_of, rel)
            if mine is None:
                continue  # src/main.cpp: the executable, which may use everything
            allowed = {mine.name, *mine.deps}
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
            for line in lines:
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1)
                # Quoted includes are looked up next to the file first, then in src/.
                target = None
                for base in (dirpath, src):
                    candidate = os.path.normpath(os.path.join(base, header))
                    if os.path.isfile(candidate):
                        target = candidate
                        break
                if target is None:
                    continue  # generated or third-party
                target_rel = os.path.relpath(target, src).replace(os.sep, "/")
                if target_rel.startswith("../"):
                    continue  # outside src/
                theirs = owner(folder_of, target_rel)
                if theirs is None or theirs.name in allowed:
                    continue
                problems.append(f"{os.path.relpath(path, root)}: includes {header} from "
                                f"{theirs.name}, which is not in its DEPS")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    src = os.path.join(root, "src")
    modules, problems = read_modules(src)
    problems += check_order(root, src, modules)
    problems += check_includes(root, src, modules)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} violation(s) of the module rules "
              f"(see 'Modules and the dependency rule' in docs/ARCHITECTURE.md)")
        return 1
    print(f"{len(modules)} modules keep to their DEPS and to the order of src/CMakeLists.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
