#!/usr/bin/env python3
"""scripts/check-format in throw-away git repositories: which files it looks at and what it says.

Usage: check_format_test.py <source dir>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

SOURCE_DIR = None

GOOD = "int f();\n"
BAD = "int   f( ) ;\n"


def git(repo, *args):
    subprocess.run(
        ["git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
         "-c", "commit.gpgsign=false", *args],
        cwd=repo, check=True, capture_output=True, text=True)


def write(repo, path, text):
    full = os.path.join(repo, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def commit(repo, message, files):
    for path, text in files.items():
        write(repo, path, text)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", message)


class CheckFormat(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="klv-check-format-")
        self.addCleanup(shutil.rmtree, self.tmp)
        # git must not read the caller's configuration or climb into the real checkout.
        env = mock.patch.dict(os.environ, HOME=self.tmp, GIT_CONFIG_NOSYSTEM="1",
                              GIT_CEILING_DIRECTORIES=self.tmp)
        env.start()
        self.addCleanup(env.stop)

    def new_repo(self, name="repo"):
        repo = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(repo, "scripts"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "check-format"),
                    os.path.join(repo, "scripts"))
        shutil.copy(os.path.join(SOURCE_DIR, ".clang-format"), repo)
        git(repo, "init", "-q", "-b", "main")
        return repo

    def run_check(self, repo):
        r = subprocess.run([os.path.join(repo, "scripts", "check-format")], cwd=self.tmp,
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def assert_flags(self, repo, expected):
        code, out = self.run_check(repo)
        if not expected:
            self.assertEqual(code, 0, out)
            return
        self.assertEqual(code, 1, out)
        listed = [line.strip() for line in out.splitlines() if line.startswith("  ")]
        self.assertEqual(sorted(listed), sorted(expected), out)
        fix = [line for line in out.splitlines() if line.startswith("fix with: ")]
        self.assertEqual(len(fix), 1, out)
        self.assertRegex(fix[0], r"clang-format(-14)? -i " + re.escape(" ".join(sorted(expected))) + "$")

    def test_fresh_clone_with_one_commit_checks_uncommitted_changes_only(self):
        repo = self.new_repo()
        commit(repo, "start", {"src/old.cpp": BAD, "src/a.cpp": GOOD})
        self.assert_flags(repo, [])  # nothing changed since the only commit
        write(repo, "src/a.cpp", BAD)  # unstaged
        write(repo, "tests/b.hpp", BAD)  # untracked
        write(repo, "bench/c.cpp", BAD)
        git(repo, "add", "bench/c.cpp")  # staged
        self.assert_flags(repo, ["bench/c.cpp", "src/a.cpp", "tests/b.hpp"])

    def test_without_origin_the_last_commit_counts_too(self):
        repo = self.new_repo()
        commit(repo, "first", {"src/old.cpp": BAD})
        commit(repo, "second", {"src/new.cpp": BAD, "src/fine.hpp": GOOD})
        self.assert_flags(repo, ["src/new.cpp"])
        commit(repo, "third", {"src/fine.hpp": GOOD + "\n// more\n"})
        self.assert_flags(repo, [])  # src/new.cpp is two commits back now

    def test_with_origin_checks_everything_since_the_merge_base(self):
        upstream = self.new_repo("upstream")
        commit(upstream, "start", {"src/old.cpp": BAD})
        repo = os.path.join(self.tmp, "clone")
        git(self.tmp, "clone", "-q", upstream, repo)
        git(repo, "switch", "-q", "-c", "work")
        commit(repo, "one", {"src/one.cpp": BAD})
        commit(repo, "two", {"tests/two.cpp": GOOD})
        commit(repo, "three", {"bench/three.hpp": GOOD})
        # Upstream moves on with a file of its own; only this branch's changes are checked.
        commit(upstream, "elsewhere", {"src/theirs.cpp": BAD})
        git(repo, "fetch", "-q", "origin")
        self.assert_flags(repo, ["src/one.cpp"])

    def test_deleted_files_and_other_paths_are_skipped(self):
        repo = self.new_repo()
        commit(repo, "first", {"src/gone.cpp": GOOD, "src/gone_later.cpp": GOOD,
                               "src/removed.cpp": GOOD})
        os.remove(os.path.join(repo, "src/gone.cpp"))
        git(repo, "rm", "-q", "src/gone_later.cpp")
        git(repo, "mv", "src/removed.cpp", "src/renamed.cpp")
        write(repo, "src/renamed.cpp", BAD)
        write(repo, "src/tool.py", "x  =  1\n")
        write(repo, "ui/page.cpp", BAD)  # not a source folder
        write(repo, "src/notes.txt", BAD)
        git(repo, "add", "-A")
        self.assert_flags(repo, ["src/renamed.cpp"])

    def test_names_with_spaces(self):
        repo = self.new_repo()
        commit(repo, "first", {"src/a.cpp": GOOD})
        write(repo, "src/with space.cpp", BAD)
        code, out = self.run_check(repo)
        self.assertEqual(code, 1, out)
        self.assertIn("  src/with space.cpp\n", out)
        self.assertIn(r"-i src/with\ space.cpp", out)


if __name__ == "__main__":
    SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
