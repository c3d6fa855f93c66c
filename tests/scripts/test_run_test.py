#!/usr/bin/env python3
"""scripts/test and scripts/fuzz --run-only in throw-away trees: what they run, in what order, and
that every failure fails the run.

scripts/test runs over stand-ins for setup, check-format, build and fuzz and a ctest project of
small shell tests; scripts/fuzz runs fake fuzz targets listed in a targets.txt of its own.

Usage: test_run_test.py <source dir>
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None

# The stand-ins log what they were asked; build and fuzz --build-only write ccache's stats log.
STUB_BUILD = """#!/bin/bash
echo "build $*" >> "$STUB_LOG"
printf '# a.cpp\\ndirect_cache_hit\\n# b.cpp\\npreprocessed_cache_hit\\n# c.cpp\\ncache_miss\\n' >> "$CCACHE_STATSLOG"
exit "${BUILD_RC:-0}"
"""
STUB_FUZZ = """#!/bin/bash
echo "fuzz $* nice=$(nice)" >> "$STUB_LOG"
if [ "$1" = --build-only ]; then
    printf '# f.cpp\\ncache_miss\\n' >> "$CCACHE_STATSLOG"
    # Still building while the tests run: the tests' marker shows up before it ends.
    for i in $(seq 200); do [ -e "$STUB_TESTS_RAN" ] && break; sleep 0.05; done
    echo "fuzz build saw the tests: $([ -e "$STUB_TESTS_RAN" ] && echo yes || echo no)" >> "$STUB_LOG"
    exit "${FUZZ_BUILD_RC:-0}"
fi
exit "${FUZZ_RUN_RC:-0}"
"""
STUB_OK = "#!/bin/sh\nexit 0\n"

# A fake libFuzzer target: records its arguments and how many targets run beside it.
FAKE_TARGET = """#!/bin/sh
name=$(basename "$0")
echo "$name $*" >> "$FAKE_LOG"
mkdir "$FAKE_RUNNING/$name"
n=$(ls "$FAKE_RUNNING" | wc -l)
echo "$n" >> "$FAKE_PEAK"
sleep 0.3
rmdir "$FAKE_RUNNING/$name"
echo "stat::number_of_executed_units: 7"
case " $FAKE_FAIL " in *" $name "*) echo "==1== ERROR: libFuzzer: deadly signal"; exit 77;; esac
exit 0
"""


def write(path, text, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


class TestScript(unittest.TestCase):
    """scripts/test with stand-ins for the builds and a small ctest project."""

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="klv-test-script-")
        self.addCleanup(shutil.rmtree, self.tree)
        scripts = os.path.join(self.tree, "scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "test"), scripts)
        write(os.path.join(scripts, "setup"), STUB_OK)
        write(os.path.join(scripts, "check-format"), STUB_OK)
        write(os.path.join(scripts, "build"), STUB_BUILD)
        write(os.path.join(scripts, "fuzz"), STUB_FUZZ)
        self.log = os.path.join(self.tree, "stub.log")
        self.ran = os.path.join(self.tree, "tests-ran")
        # One test that passes and leaves the marker the fuzz build waits for, one told to fail.
        write(os.path.join(self.tree, "build", "test", "CTestTestfile.cmake"),
              f'add_test(marks /bin/sh -c "touch {self.ran}")\n'
              'add_test(told /bin/sh -c "exit $ENV{TOLD_RC}")\n', 0o644)

    def run_test(self, **env):
        e = dict(os.environ, STUB_LOG=self.log, STUB_TESTS_RAN=self.ran, TOLD_RC="0")
        e.pop("CCACHE_BASEDIR", None)
        e.update(env)
        r = subprocess.run([os.path.join(self.tree, "scripts", "test")], env=e,
                           capture_output=True, text=True, timeout=120)
        with open(self.log, encoding="utf-8") as f:
            calls = f.read().splitlines()
        return r, calls

    def test_each_outcome(self):
        cases = [
            # (name, environment, exit code expected, fuzz runs expected)
            ("all pass", {}, 0, True),
            ("a test fails", {"TOLD_RC": "1"}, "nonzero", False),
            ("the fuzz build fails", {"FUZZ_BUILD_RC": "3"}, 1, False),
            ("a fuzz target fails", {"FUZZ_RUN_RC": "1"}, 1, True),
            ("no fuzzing", {"KLV_FUZZ_SECONDS": "0"}, 0, False),
        ]
        for name, env, code, fuzz_runs in cases:
            with self.subTest(name):
                for path in (self.log, self.ran):
                    if os.path.exists(path):
                        os.remove(path)
                r, calls = self.run_test(**env)
                if code == "nonzero":
                    self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                else:
                    self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(calls[0], "build test")
                fuzzing = env.get("KLV_FUZZ_SECONDS") != "0"
                # The fuzz build runs beside the tests, at a lower priority.
                self.assertEqual("fuzz --build-only nice=10" in calls, fuzzing, calls)
                self.assertEqual("fuzz build saw the tests: yes" in calls, fuzzing, calls)
                self.assertEqual(any(c.startswith("fuzz --run-only") for c in calls), fuzz_runs,
                                 calls)
                self.assertIn("sanitizer build: 2 of 3 compilations from the cache (66%)",
                              r.stdout)
                self.assertIn("test: tests ", r.stdout)

    def test_without_ccache_it_says_nothing_of_the_cache(self):
        bin_dir = os.path.join(self.tree, "bin")
        os.makedirs(bin_dir)
        for tool in ("bash", "sh", "ctest", "nice", "setsid", "rm", "mkdir", "grep", "tail",
                     "touch", "seq", "sleep", "cat", "nproc", "dirname", "printf"):
            found = shutil.which(tool)
            if found:
                os.symlink(found, os.path.join(bin_dir, tool))
        r, _ = self.run_test(PATH=bin_dir, KLV_FUZZ_SECONDS="0")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("ccache", r.stdout)
        self.assertIn("test: sanitizer build", r.stdout)


class FuzzRuns(unittest.TestCase):
    """scripts/fuzz --run-only over fake targets."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="klv-fuzz-runs-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.build = os.path.join(self.tmp, "build")
        self.running = os.path.join(self.tmp, "running")
        os.makedirs(self.running)
        self.names = [f"klv_fuzz_t{i}" for i in range(6)]
        lines = []
        for name in self.names:
            exe = os.path.join(self.build, "fuzz", name)
            write(exe, FAKE_TARGET)
            lines.append(f"{exe} {self.tmp}/seeds-{name} {self.tmp}/more-{name}\n")
        write(os.path.join(self.build, "fuzz", "targets.txt"), "".join(lines), 0o644)

    def run_fuzz(self, parallel, fail=""):
        self.log = os.path.join(self.tmp, "calls")
        self.peak = os.path.join(self.tmp, "peak")
        for path in (self.log, self.peak):
            if os.path.exists(path):
                os.remove(path)
        env = dict(os.environ, KLV_FUZZ_BUILD_DIR=self.build, KLV_FUZZ_PARALLEL=str(parallel),
                   FAKE_LOG=self.log, FAKE_PEAK=self.peak, FAKE_RUNNING=self.running,
                   FAKE_FAIL=fail)
        return subprocess.run([os.path.join(SOURCE_DIR, "scripts", "fuzz"), "--run-only", "5"],
                              env=env, capture_output=True, text=True, timeout=120)

    def calls(self):
        with open(self.log, encoding="utf-8") as f:
            return sorted(f.read().splitlines())

    def test_every_target_runs_once_with_its_time_and_seeds_and_no_more_at_once_than_asked(self):
        for parallel in (1, 3):
            with self.subTest(parallel=parallel):
                r = self.run_fuzz(parallel)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                calls = self.calls()
                self.assertEqual([c.split()[0] for c in calls], self.names)
                for name, call in zip(self.names, calls):
                    args = call.split()[1:]
                    self.assertIn("-max_total_time=5", args)
                    # The new inputs go to the first folder; the seed folders follow it.
                    self.assertEqual(args[-2:], [f"{self.tmp}/seeds-{name}",
                                                 f"{self.tmp}/more-{name}"])
                    self.assertTrue(args[-3].endswith("/" + name), args)
                    self.assertIn(f"fuzz: {name} done", r.stdout)
                with open(self.peak, encoding="utf-8") as f:
                    self.assertLessEqual(max(int(n) for n in f.read().split()), parallel)

    def test_a_failing_target_fails_the_run_and_is_named(self):
        r = self.run_fuzz(2, fail="klv_fuzz_t1")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("fuzz: klv_fuzz_t1 failed", r.stderr)
        self.assertIn("deadly signal", r.stderr)
        self.assertNotIn("klv_fuzz_t1 done", r.stdout)
        # No target starts after the failure was seen.
        self.assertNotIn("klv_fuzz_t5", [c.split()[0] for c in self.calls()])


if __name__ == "__main__":
    SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
