#!/usr/bin/python3
"""cmake/npm_ci.sh: one install per lockfile, and a clear failure when packages cannot be fetched.

usage: npm_ci_test.py <npm_ci.sh> <ui folder>
A fake npm (a script that records its calls and fails or writes node_modules as told) stands in
for the registry, so that the run needs no network.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

FAKE_NPM = """#!/bin/sh
echo "$@" >> "$FAKE_LOG"
case "$FAKE_MODE" in
  fail) echo "npm error code ECONNREFUSED" >&2; exit 1 ;;
  ok) mkdir -p node_modules && echo '{}' > node_modules/.package-lock.json ;;
esac
"""


def run(script, ui, mode, log):
    env = dict(os.environ, FAKE_MODE=mode, FAKE_LOG=log)
    return subprocess.run([script, os.path.join(ui, "npm"), ui], env=env, capture_output=True, text=True, timeout=60)


def calls(log):
    try:
        with open(log) as f:
            return [line.split()[0] for line in f if line.strip() and not line.startswith("config")]
    except FileNotFoundError:
        return []


def main():
    script, source_ui = sys.argv[1], sys.argv[2]
    failures = []
    root = tempfile.mkdtemp(prefix="klv-npm-ci-")
    try:
        ui = os.path.join(root, "ui")
        os.makedirs(ui)
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(source_ui, name), ui)
        with open(os.path.join(ui, "npm"), "w") as f:
            f.write(FAKE_NPM)
        os.chmod(os.path.join(ui, "npm"), 0o755)
        log = os.path.join(root, "calls")

        # The registry cannot be reached: the build stops with a message that says so.
        r = run(script, ui, "fail", log)
        if r.returncode == 0:
            failures.append("a failed npm ci was reported as a success")
        if "could not be installed" not in r.stderr or "registry" not in r.stderr:
            failures.append(f"the failure does not name the cause: {r.stderr!r}")
        if "ECONNREFUSED" not in r.stderr:
            failures.append("npm's own error is not shown")

        # The first install runs npm ci; a later build with the same lockfile does not.
        os.remove(log)
        r = run(script, ui, "ok", log)
        if r.returncode != 0 or calls(log) != ["ci"]:
            failures.append(f"the first install: rc {r.returncode}, calls {calls(log)}")
        r = run(script, ui, "fail", log)
        if r.returncode != 0 or calls(log) != ["ci"]:
            failures.append(f"an installed lockfile was installed again: calls {calls(log)}")

        # A changed lockfile installs again.
        stamp = os.path.join(ui, "node_modules", ".package-lock.json")
        past = time.time() - 60
        os.utime(stamp, (past, past))
        r = run(script, ui, "ok", log)
        if r.returncode != 0 or calls(log) != ["ci", "ci"]:
            failures.append(f"a newer lockfile was not installed: calls {calls(log)}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
