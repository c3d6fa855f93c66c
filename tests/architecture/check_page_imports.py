#!/usr/bin/env python3
"""Holds the page's sources (ui/src/) to their folders and to what each folder may import.

Every file under ui/src/ lives in one of these places, which may import:

  bridge/                 bridge/ only (the one client of the window's bridge)
  components/             bridge/ and components/ (what several features share, and the hubs
                          through which one feature asks another for something)
  features/<feature>/     bridge/, components/ and its own folder (its screens, state, reply
                          readers and dialogs), never another feature's
  frame/                  everything: it is the one place that puts the features together
  main.tsx                everything (the entry)

Only relative imports ("./x", "../x") are checked; packages and "@klv/commands" are not files of
the page. It also refuses import circles between the page's files, type-only imports included.

Usage: check_page_imports.py <source dir>. Prints one line per violation; exits 1 if any.
"""

import os
import re
import sys

SUFFIXES = (".ts", ".tsx")
# An import or re-export with a `from`, a bare `import "x"`, and `import("x")` anywhere.
FROM = re.compile(r"""^[ \t]*(?:import|export)\b[^;'"]*?\bfrom\s*["']([^"']+)["']""", re.M)
BARE = re.compile(r"""^[ \t]*import\s*["']([^"']+)["']""", re.M)
DYNAMIC = re.compile(r"""\bimport\(\s*["']([^"']+)["']\s*\)""")
ENTRIES = {"main.tsx"}


def zone(rel):
    """The folder a file (relative to ui/src/) belongs to, or None when it is out of place."""
    parts = rel.split("/")
    if len(parts) == 1:
        return "entry" if parts[0] in ENTRIES else None
    if parts[0] in ("bridge", "components", "frame"):
        return parts[0]
    if parts[0] == "features" and len(parts) >= 3:
        return "features/" + parts[1]
    return None


def may_import(mine, theirs):
    if mine in ("entry", "frame"):
        return True
    if mine == "bridge":
        return theirs == "bridge"
    if theirs in ("bridge", "components"):
        return True
    return mine == theirs  # components/ from components/, a feature from its own folder


def specifiers(text):
    found = [m.group(1) for m in FROM.finditer(text)]
    found += [m.group(1) for m in BARE.finditer(text)]
    found += [m.group(1) for m in DYNAMIC.finditer(text)]
    return found


def resolve(src, from_dir, spec):
    """The file a relative specifier names, relative to src (it may start with ../), or None."""
    base = os.path.normpath(os.path.join(from_dir, spec))
    for candidate in (base, *(base + s for s in SUFFIXES),
                      *(os.path.join(base, "index" + s) for s in SUFFIXES)):
        if os.path.isfile(candidate):
            return os.path.relpath(candidate, src).replace(os.sep, "/")
    return None


def circles(graph):
    """Each group of files that import each other round a circle, as one path round it."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(start):
        # Tarjan's strongly connected components, iterative so that long chains cannot
        # exhaust Python's recursion limit.
        work = [(start, iter(graph[start]))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = len(index)
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(graph[nxt])))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    group.append(n)
                    if n == node:
                        break
                if len(group) > 1 or node in graph[node]:
                    groups.append(set(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)

    paths = []
    for group in groups:
        # The shortest way round from the group's first file back to itself.
        first = min(group)
        previous, frontier, seen = {}, [first], {first}
        end = None
        while frontier and end is None:
            following = []
            for node in frontier:
                for nxt in sorted(graph[node]):
                    if nxt == first:
                        end = node
                        break
                    if nxt in group and nxt not in seen:
                        seen.add(nxt)
                        previous[nxt] = node
                        following.append(nxt)
                if end is not None:
                    break
            frontier = following
        path = [end]
        while path[-1] != first:
            path.append(previous[path[-1]])
        paths.append([*reversed(path), first])
    return sorted(paths)


def shown(rel):
    return "ui/src/" + rel


def check(root):
    src = os.path.join(root, "ui", "src")
    problems = []
    graph = {}
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            graph.setdefault(rel, set())
            mine = zone(rel)
            if mine is None:
                problems.append(f"{shown(rel)}: not in a folder of the page (bridge/, components/, "
                                f"features/<feature>/, frame/) nor the entry "
                                f"main.tsx")
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for spec in specifiers(text):
                if not spec.startswith("."):
                    continue  # a package, or the generated command types
                target = resolve(src, dirpath, spec)
                if target is None:
                    problems.append(f"{shown(rel)}: imports {spec}, which names no file")
                    continue
                if target.startswith("../"):
                    problems.append(f"{shown(rel)}: imports {spec}, which is outside ui/src")
                    continue
                graph[rel].add(target)
                graph.setdefault(target, set())
                theirs = zone(target)
                if mine is not None and theirs is not None and not may_import(mine, theirs):
                    problems.append(f"{shown(rel)}: imports {spec} from {theirs}/, which "
                                    f"{mine}/ may not use")
    for path in circles(graph):
        problems.append(f"{shown(path[0])}: imports go round a circle: "
                        + " -> ".join(path))
    return problems, len(graph)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems, files = check(os.path.abspath(argv[1]))
    if files == 0:
        # A wrong path or a moved page would otherwise pass with nothing checked.
        print(f"no page files found under {os.path.join(argv[1], 'ui', 'src')}: nothing was "
              f"checked")
        return 1
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} violation(s) of the page's layout "
              f"(see 'The page' in docs/ARCHITECTURE.md)")
        return 1
    print(f"{files} page files keep to their folders' imports, without circles")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
