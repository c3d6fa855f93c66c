#!/usr/bin/env python3
"""Holds the page's part of docs/ARCHITECTURE.md ("## The page") to the files of ui/src/.

The table of features has one row per feature folder:
"| `features/<folder>/` | <screens> | <holds> | <files> |", where <screens> lists the screens
whose code is in that folder, each as "Title (Rail section)", or "Title (not on the rail)" for a
screen that is not on the rail.

- Every folder under ui/src/features/ has exactly one row, and no row names a folder that is not
  there.
- Every screen of the frame (SCREEN_INFO in ui/src/frame/app.tsx) is listed in the row of the
  folder its code comes from (the last piece of PIECES, ui/src/frame/screen_loading.ts, that its
  entry loads; for a screen in the start script, the folder its component is imported from), with
  its title and its section of the rail (RAIL); and every screen a row lists is one of those.
- Every piece of PIECES is named (by its file name) in the row of its folder.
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
FEATURE_ROW = re.compile(r"^\|\s*`features/([a-z0-9_]+)/`\s*\|([^|]*)\|", re.M)
SCREEN_WORDS = re.compile(r"([^,()]+?)\s*\(([^()]+)\)")
# `name: piece<typeof import("../features/x/y")>("../features/x/y"),`
PIECE = re.compile(r"^\s*(\w+):\s*piece<[^>]*>\(\"\.\./([^\"]+)\"\)", re.M)
# `id: screen("id", "Title", "Rail", "XX", <piece expression>, (m) => ...` or
# `id: { title: "Title", rail: "Rail", short: "XX", render: () => <Component /> },`
SCREEN_CALL = re.compile(r"^\s*(\w+):\s*screen\(\"\w+\",\s*\"([^\"]+)\","
                         r"\s*\"[^\"]*\",\s*\"[^\"]*\",([^\n]*)", re.M)
SCREEN_INLINE = re.compile(r"^\s*(\w+):\s*\{\s*title:\s*\"([^\"]+)\"[^\n]*?render:[^\n]*?<(\w+)",
                           re.M)
RAIL_ENTRY = re.compile(r"\{\s*section:\s*\"([^\"]+)\",\s*screens:\s*\[([^\]]*)\]\s*\}")
NOT_ON_RAIL = "not on the rail"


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


def read(root, rel):
    path = os.path.join(root, "ui", "src", rel)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return f.read()


def feature_of(path):
    """The feature folder of a path relative to ui/src/ ("features/x/y" gives "x"), else None."""
    parts = path.split("/")
    return parts[1] if len(parts) >= 3 and parts[0] == "features" else None


def frame_screens(root):
    """(screens, pieces, problems): screens maps a screen id to (title, folder, rail section or
    None); pieces maps a piece name to its module path relative to ui/src/."""
    problems = []
    loading = read(root, "frame/screen_loading.ts")
    app = read(root, "frame/app.tsx")
    if loading is None or app is None:
        return {}, {}, ["ui/src/frame/screen_loading.ts or ui/src/frame/app.tsx is missing: the "
                        "screens cannot be read"]
    pieces = {m.group(1): m.group(2) for m in PIECE.finditer(loading)}
    if not pieces:
        problems.append("ui/src/frame/screen_loading.ts: no piece of PIECES could be read")
    rail = {}
    for m in RAIL_ENTRY.finditer(app):
        for screen_id in re.findall(r"\"(\w+)\"", m.group(2)):
            rail[screen_id] = m.group(1)
    if not rail:
        problems.append("ui/src/frame/app.tsx: no section of RAIL could be read")
    imports = {}
    for m in re.finditer(r"import\s*\{([^}]*)\}\s*from\s*\"\.\./([^\"]+)\"", app):
        for name in re.split(r"[\s,]+", m.group(1)):
            if name:
                imports[name] = m.group(2)
    screens = {}
    for m in SCREEN_CALL.finditer(app):
        screen_id, title, rest = m.groups()
        used = re.findall(r"PIECES\.(\w+)", rest)
        if not used or used[-1] not in pieces:
            problems.append(f"ui/src/frame/app.tsx: the screen {screen_id} loads no piece of "
                            f"PIECES")
            continue
        screens[screen_id] = (title, feature_of(pieces[used[-1]]), rail.get(screen_id))
    for m in SCREEN_INLINE.finditer(app):
        screen_id, title, component = m.groups()
        source = imports.get(component)
        if source is None:
            problems.append(f"ui/src/frame/app.tsx: the screen {screen_id} shows {component}, "
                            f"whose import was not found")
            continue
        screens[screen_id] = (title, feature_of(source), rail.get(screen_id))
    for screen_id in sorted(set(rail) - set(screens)):
        problems.append(f"ui/src/frame/app.tsx: the rail names {screen_id}, which SCREEN_INFO "
                        f"does not show")
    return screens, pieces, problems


def check(root, part):
    problems = []
    files = page_files(root)
    names = set(NAMED.findall(part))
    bases = {os.path.basename(n) for n in names}
    features_dir = os.path.join(root, "ui", "src", "features")
    rows = {}
    for m in FEATURE_ROW.finditer(part):
        folder = m.group(1)
        if folder in rows:
            problems.append(f"features/{folder}/ has a second row in the table of features")
            continue
        row_end = part.find("\n", m.end())
        rows[folder] = (m.group(2), part[m.start():row_end if row_end >= 0 else len(part)])
    folders = sorted(f for f in os.listdir(features_dir)
                     if os.path.isdir(os.path.join(features_dir, f)))
    for feature in folders:
        if feature not in rows:
            problems.append(f"features/{feature}/ has no row in the table of features")
    for feature in sorted(set(rows) - set(folders)):
        problems.append(f"the table of features has a row for features/{feature}/, "
                        f"which is no folder of the page")

    screens, pieces, screen_problems = frame_screens(root)
    problems += screen_problems
    listed = {folder: {(t.strip(), s.strip()) for t, s in SCREEN_WORDS.findall(cell)}
              for folder, (cell, _) in rows.items()}
    expected = set()
    for screen_id, (title, folder, section) in sorted(screens.items()):
        words = (title, section or NOT_ON_RAIL)
        expected.add((folder, words))
        if folder is None:
            continue
        if folder in rows and words not in listed[folder]:
            problems.append(f"features/{folder}/: its row does not list the screen "
                            f"\"{title} ({words[1]})\"")
    for folder, pairs in sorted(listed.items()):
        for title, section in sorted(pairs):
            if (folder, (title, section)) not in expected:
                problems.append(f"features/{folder}/: its row lists \"{title} ({section})\", which "
                                f"is no screen of that folder in that section of the rail")
    for name, path in sorted(pieces.items()):
        folder = feature_of(path)
        if folder is None or folder not in rows:
            continue
        base = os.path.basename(path)
        if not any(f"`{base}{ext}`" in rows[folder][1] or f"/{base}{ext}`" in rows[folder][1]
                   for ext in (".ts", ".tsx")):
            problems.append(f"features/{folder}/: its row does not name the piece {name} "
                            f"({path})")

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
    print(f"\"The page\" names all {len(page_files(root))} files of the page and every screen of "
          f"the frame, and only those")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
