#!/usr/bin/env python3
"""Holds the page's part of docs/ARCHITECTURE.md ("## The page") to the files of ui/src/.

- Every folder under ui/src/features/ has its row in the table of features
  ("| <name> | `features/<folder>/` | ... |").
- Every source file of the page (ui/src/**/*.ts and *.tsx) is named in that part, in backticks,
  by its file name or a path ending in it, so that no file of the page is a stranger to the map.
- Every file the part names in backticks exists: a bare name somewhere in ui/src/, a path ending
  in it under ui/src/ (or, starting with "ui/", under the repository). Names holding "<" stand for
  a pattern and are not checked.

Usage: check_page_map.py <source dir>. Prints one line per drift; exits 1 if there is any.
"""

import os
import re
import sys

NAMED = re.compile(r"`([A-Za-z0-9_./<>-]+\.tsx?)`")
FEATURE_ROW = re.compile(r"^\|[^|]+\|\s*`features/([a-z0-9_]+)/`\s*\|", re.M)


def page_part(doc_text):
    start = doc_text.find("\n## The page\n")
    if start < 0:
        return None
    end = doc_text.find("\n## ", start + 1)
    return doc_text[start:end if end >= 0 else len(doc_text)]


def page_files(root):
    src = os.path.join(root, "ui", "src")
    out = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith((".ts", ".tsx")) and not name.endswith(".d.ts"):
                out.append(os.path.relpath(os.path.join(dirpath, name), src).replace(os.sep, "/"))
    return out


def check(root, part):
    problems = []
    files = page_files(root)
    names = set(NAMED.findall(part))
    bases = {os.path.basename(n) for n in names}
    features_dir = os.path.join(root, "ui", "src", "features")
    rows = set(FEATURE_ROW.findall(part))
    for feature in sorted(os.listdir(features_dir)):
        if os.path.isdir(os.path.join(features_dir, feature)) and feature not in rows:
            problems.append(f"features/{feature}/ has no row in the table of features")
    for f in files:
        if os.path.basename(f) not in bases:
            problems.append(f"ui/src/{f} is named nowhere in \"The page\"")
    for n in sorted(names):
        if "<" in n:
            continue
        if n.startswith("ui/"):
            found = os.path.exists(os.path.join(root, n))
        else:
            found = any(f == n or f.endswith("/" + n) for f in files)
        if not found:
            problems.append(f"\"The page\" names `{n}`, which is no file of the page")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
        part = page_part(f.read())
    if part is None:
        print("docs/ARCHITECTURE.md has no \"## The page\" part")
        return 1
    problems = check(root, part)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} drift(s) between \"The page\" and ui/src/")
        return 1
    print(f"\"The page\" names all {len(page_files(root))} files of the page, and only those")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
