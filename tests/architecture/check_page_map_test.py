#!/usr/bin/env python3
"""check_page_map.py on small page trees whose map drifted."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_page_map.py")

LOADING = """export const PIECES = {
  alpha: piece<typeof import("../features/alpha/alpha_screen")>("../features/alpha/alpha_screen"),
  alphaState: piece<typeof import("../features/alpha/alpha")>("../features/alpha/alpha"),
  viewer: piece<typeof import("../features/alpha/parts/view")>("../features/alpha/parts/view"),
};
"""
APP = """import { BetaScreen } from "../features/beta/beta_screen";
import { PIECES, after } from "./screen_loading";
const SCREEN_INFO: Record<ScreenId, ScreenInfo> = {
  beta: { title: "Beta", rail: "Overview", short: "BE", render: () => <BetaScreen /> },
  alpha: screen("alpha", "Alpha", "Work", "AL", after(PIECES.alphaState, PIECES.alpha), (m) => (
    <m.AlphaScreen />
  )),
  viewer: screen("viewer", "Viewer", "Work", "VI", PIECES.viewer, (m) => <m.Viewer />),
};
const RAIL: readonly { section: string; screens: ScreenId[] }[] = [
  { section: "Overview", screens: ["beta"] },
  { section: "Work", screens: ["alpha"] },
];
"""
FILES = {
    "ui/src/main.tsx": "",
    "ui/src/frame/screen_loading.ts": LOADING,
    "ui/src/frame/app.tsx": APP,
    "ui/src/features/alpha/alpha.ts": "",
    "ui/src/features/alpha/alpha_screen.tsx": "",
    "ui/src/features/alpha/parts/view.tsx": "",
    "ui/src/features/beta/beta_screen.tsx": "",
    "ui/test/alpha.test.ts": "",
}
ALPHA_ROW = ("| `features/alpha/` | Alpha (Work), Viewer (not on the rail) | alpha things | "
             "`alpha.ts`, `alpha_screen.tsx`, `parts/view.tsx` |")
BETA_ROW = "| `features/beta/` | Beta (Overview) | the first screen | `beta_screen.tsx` |"
GOOD = ("## The page\n\n`main.tsx` mounts the frame; `frame/screen_loading.ts` lists the pieces, "
        "`app.tsx` the screens; tests such as `ui/test/alpha.test.ts`; a pattern "
        "`<name>_screen.tsx`.\n\n"
        "| Folder | Screens | Holds | Files |\n|---|---|---|---|\n" + ALPHA_ROW + "\n" + BETA_ROW
        + "\n")


def run(doc, changed=None):
    root = tempfile.mkdtemp()
    try:
        files = dict(FILES)
        files.update(changed or {})
        for f, text in files.items():
            if text is None:
                continue
            os.makedirs(os.path.dirname(os.path.join(root, f)), exist_ok=True)
            with open(os.path.join(root, f), "w") as out:
                out.write(text)
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w") as f:
            f.write("# Architecture\n\n" + doc + "\n## Tests and benchmarks\n\n`beta.ts`\n")
        p = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return p.returncode, p.stdout
    finally:
        shutil.rmtree(root)


class PageMap(unittest.TestCase):
    def test_a_true_map_passes(self):
        code, out = run(GOOD)
        self.assertEqual(code, 0, out)

    def test_each_drift_is_named(self):
        moved_rail = APP.replace('{ section: "Work", screens: ["alpha"] }',
                                 '{ section: "Tools", screens: ["alpha"] }')
        new_screen = APP.replace("};\nconst RAIL",
                                 '  gamma: screen("gamma", "Gamma", "Work", "GA", PIECES.alpha, '
                                 "(m) => <m.Gamma />),\n};\nconst RAIL")
        moved_start_screen = APP.replace('"../features/beta/beta_screen"',
                                         '"../features/alpha/alpha_screen"')
        cases = [
            ("a feature without a row", GOOD, {"ui/src/features/delta/delta.ts": ""},
             "features/delta/ has no row"),
            ("a row for a folder that is gone", GOOD + "| `features/gone/` | – | x | – |\n", {},
             "a row for features/gone/, which is no folder"),
            ("a second row for one folder", GOOD + BETA_ROW + "\n", {},
             "features/beta/ has a second row"),
            ("a file named nowhere (a later part does not count)", GOOD,
             {"ui/src/features/alpha/beta.ts": ""},
             "ui/src/features/alpha/beta.ts is named nowhere"),
            ("a name that is no file", GOOD.replace("screen_loading.ts", "pieces.ts"), {},
             "names `frame/pieces.ts`, which is no file"),
            ("a screen moved to another section of the rail", GOOD,
             {"ui/src/frame/app.tsx": moved_rail}, "does not list the screen \"Alpha (Tools)\""),
            ("the row still lists the screen where it was", GOOD,
             {"ui/src/frame/app.tsx": moved_rail}, "lists \"Alpha (Work)\", which is no screen"),
            ("a new screen the table does not list", GOOD, {"ui/src/frame/app.tsx": new_screen},
             "features/alpha/: its row does not list the screen \"Gamma (not on the rail)\""),
            ("a screen of the start script whose code moved to another folder", GOOD,
             {"ui/src/frame/app.tsx": moved_start_screen},
             "features/alpha/: its row does not list the screen \"Beta (Overview)\""),
            ("a piece its folder's row does not name",
             GOOD.replace("`alpha.ts`, ", "").replace("lists the pieces", "lists `alpha.ts`"), {},
             "does not name the piece alphaState"),
            ("a rail entry SCREEN_INFO does not show", GOOD,
             {"ui/src/frame/app.tsx":
                  APP.replace('screens: ["beta"]', 'screens: ["beta", "omega"]')},
             "the rail names omega"),
            ("the frame's screen list cannot be read", GOOD,
             {"ui/src/frame/screen_loading.ts": None},
             "the screens cannot be read"),
        ]
        for name, doc, changed, said in cases:
            code, out = run(doc, changed)
            self.assertEqual(code, 1, name)
            self.assertIn(said, out, name)


if __name__ == "__main__":
    unittest.main()
