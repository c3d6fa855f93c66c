#!/usr/bin/env python3
"""check_page_imports.py on small page trees with known faults."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_page_imports.py")

# A clean page: the entry, the frame putting two features together, a feature with a nested
# folder, shared components and a hub, the bridge; packages, the generated types, a multi-line
# import, a re-export, a type-only import, a commented-out import and a dynamic import.
CLEAN = {
    "ui/src/main.tsx": 'import { render } from "preact";\nimport { App } from "./frame/app";\n',
    "ui/src/frame/app.tsx": 'import { A } from "../features/alpha/screen";\n'
                            'import {\n  B,\n  type C,\n} from "../features/beta/screen";\n'
                            'import { shell } from "../components/shell";\n',
    "ui/src/features/alpha/screen.tsx": 'import type { Server } from "@klv/commands";\n'
                                        'import { state } from "./state";\n'
                                        'import { part } from "./parts/part";\n'
                                        'import { request } from "../../components/hub";\n'
                                        '// import { B } from "../beta/screen";\n'
                                        'const s = "import { x } from \'../beta/screen\'";\n',
    "ui/src/features/alpha/state.ts": 'export * from "../../bridge/client";\n',
    "ui/src/features/alpha/parts/part.ts": 'import type { State } from "../state";\n',
    "ui/src/features/beta/screen.tsx": 'import { shell } from "../../components/shell";\n'
                                       'const later = () => import("./heavy");\n',
    "ui/src/features/beta/heavy.ts": "export const heavy = 1;\n",
    "ui/src/components/shell.ts": 'import type { Client } from "../bridge/client";\n'
                                  'import { hub } from "./hub";\n',
    "ui/src/components/hub.ts": "export function request() {}\n",
    "ui/src/bridge/client.ts": 'import { decode } from "./errors";\n',
    "ui/src/bridge/errors.ts": "export function decode() {}\n",
    "ui/test/alpha.test.ts": 'import { state } from "../src/features/alpha/state";\n',
}


class CheckPageImports(unittest.TestCase):
    def check(self, files):
        root = tempfile.mkdtemp(prefix="klv-check-page-")
        self.addCleanup(shutil.rmtree, root)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return r.returncode, r.stdout.splitlines()[:-1], r.stdout + r.stderr

    def test_clean_page_passes(self):
        code, _, out = self.check(CLEAN)
        self.assertEqual(code, 0, out)

    def test_a_tree_without_page_files_fails(self):
        code, _, out = self.check({"README.md": "no page here\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("nothing was checked", out)

    def test_faults_are_reported_one_line_each(self):
        cases = [
            ("a feature reaching into another feature",
             {"ui/src/features/beta/uses.ts": 'import { state } from "../alpha/state";\n'},
             ["ui/src/features/beta/uses.ts: imports ../alpha/state from features/alpha/, "
              "which features/beta/ may not use"]),
            ("one hidden in a multi-line type-only import",
             {"ui/src/features/beta/uses.ts": 'import type {\n  State,\n} from "../alpha/state";\n'},
             ["ui/src/features/beta/uses.ts: imports ../alpha/state from features/alpha/, "
              "which features/beta/ may not use"]),
            ("a re-export and a dynamic import count as imports",
             {"ui/src/features/beta/uses.ts": 'export { state } from "../alpha/state";\n'
                                              'void import("../alpha/screen");\n'},
             ["ui/src/features/beta/uses.ts: imports ../alpha/state from features/alpha/, "
              "which features/beta/ may not use",
              "ui/src/features/beta/uses.ts: imports ../alpha/screen from features/alpha/, "
              "which features/beta/ may not use"]),
            ("shared code using a feature",
             {"ui/src/components/hub.ts": 'import type { State } from "../features/alpha/state";\n'},
             ["ui/src/components/hub.ts: imports ../features/alpha/state from features/alpha/, "
              "which components/ may not use"]),
            ("a screen or state folder beside the features",
             {"ui/src/state/plan.ts": "export const plan = 1;\n",
              "ui/src/screens/plan.tsx": "export const screen = 1;\n"},
             ["ui/src/state/plan.ts: not in a folder of the page (bridge/, components/, "
              "features/<feature>/, frame/) nor the entry main.tsx",
              "ui/src/screens/plan.tsx: not in a folder of the page (bridge/, components/, "
              "features/<feature>/, frame/) nor the entry main.tsx"]),
            ("a feature using the frame",
             {"ui/src/features/gamma/lone.ts": 'import { App } from "../../frame/app";\n'},
             ["ui/src/features/gamma/lone.ts: imports ../../frame/app from frame/, "
              "which features/gamma/ may not use"]),
            ("the bridge using shared code",
             {"ui/src/bridge/errors.ts": 'import { hub } from "../components/hub";\n'},
             ["ui/src/bridge/errors.ts: imports ../components/hub from components/, "
              "which bridge/ may not use"]),
            ("files outside the page's folders",
             {"ui/src/shared/tabs.ts": "export const tabs = 1;\n",
              "ui/src/features/loose.ts": "export const loose = 1;\n",
              "ui/src/context.ts": "export const context = 1;\n"},
             ["ui/src/shared/tabs.ts: not in a folder of the page (bridge/, components/, "
              "features/<feature>/, frame/) nor the entry main.tsx",
              "ui/src/features/loose.ts: not in a folder of the page (bridge/, components/, "
              "features/<feature>/, frame/) nor the entry main.tsx",
              "ui/src/context.ts: not in a folder of the page (bridge/, components/, "
              "features/<feature>/, frame/) nor the entry main.tsx"]),
            ("an import that names no file, and one that leaves the page",
             {"ui/src/features/beta/uses.ts": 'import { x } from "./missing";\n'
                                              'import { y } from "../../../test/alpha.test";\n'},
             ["ui/src/features/beta/uses.ts: imports ./missing, which names no file",
              "ui/src/features/beta/uses.ts: imports ../../../test/alpha.test, "
              "which is outside ui/src"]),
            ("a circle of type-only imports inside one feature, shown once from its first file",
             {"ui/src/features/alpha/state.ts": 'import type { Part } from "./parts/part";\n'},
             ["ui/src/features/alpha/parts/part.ts: imports go round a circle: "
              "features/alpha/parts/part.ts -> features/alpha/state.ts -> "
              "features/alpha/parts/part.ts"]),
            ("a circle through the shared folder that the frame may close",
             {"ui/src/components/hub.ts": 'import { App } from "../frame/app";\n'},
             ["ui/src/components/hub.ts: imports ../frame/app from frame/, "
              "which components/ may not use",
              "ui/src/components/hub.ts: imports go round a circle: components/hub.ts -> "
              "frame/app.tsx -> components/shell.ts -> components/hub.ts"]),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                code, lines, out = self.check({**CLEAN, **change})
                self.assertEqual(code, 1, out)
                self.assertEqual(sorted(lines), sorted(expected), out)


if __name__ == "__main__":
    unittest.main()
