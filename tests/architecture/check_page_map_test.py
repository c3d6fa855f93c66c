#!/usr/bin/env python3
"""check_page_map.py on small page trees whose map drifted."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_page_map.py")

FILES = ["ui/src/main.tsx", "ui/src/frame/screen_loading.ts", "ui/src/features/alpha/alpha.ts",
         "ui/src/features/alpha/parts/view.tsx", "ui/test/alpha.test.ts"]
GOOD = ("## The page\n\n`main.tsx` mounts the frame; `frame/screen_loading.ts` lists the pieces; "
        "tests such as `ui/test/alpha.test.ts`; a pattern `<name>_screen.tsx`.\n\n"
        "| Feature | Folder | Screen | State |\n|---|---|---|---|\n"
        "| Alpha | `features/alpha/` | `parts/view.tsx` | `alpha.ts` |\n")


def run(doc, extra_files=()):
    root = tempfile.mkdtemp()
    try:
        for f in list(FILES) + list(extra_files):
            os.makedirs(os.path.dirname(os.path.join(root, f)), exist_ok=True)
            open(os.path.join(root, f), "w").close()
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
        cases = [
            ("a feature without a row", GOOD, ["ui/src/features/beta/beta.ts"],
             "features/beta/ has no row"),
            ("a file named nowhere (a later part does not count)", GOOD,
             ["ui/src/features/alpha/beta.ts"], "ui/src/features/alpha/beta.ts is named nowhere"),
            ("a name that is no file", GOOD.replace("screen_loading.ts", "pieces.ts"), [],
             "names `frame/pieces.ts`, which is no file"),
        ]
        for name, doc, extra, said in cases:
            code, out = run(doc, extra)
            self.assertEqual(code, 1, name)
            self.assertIn(said, out, name)


if __name__ == "__main__":
    unittest.main()
