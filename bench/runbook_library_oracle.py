#!/usr/bin/env python3
"""The Python side of klv_bench_runbook_library: hashes one plan description as
tests/runbooks/plan_hash_oracle.py does, `calls` times, and prints the seconds per call and the hash.

usage: runbook_library_oracle.py <description.json> <calls>
"""
import hashlib
import importlib.util
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("plan_oracle", os.path.join(here, "..", "tests", "runbooks", "plan_hash_oracle.py"))
source = open(spec.origin).read().replace("\nmain()\n", "\n")
oracle = {}
exec(compile(source, spec.origin, "exec"), oracle)

description = json.load(open(sys.argv[1]))
calls = int(sys.argv[2])
start = time.perf_counter()
for _ in range(calls):
    text = json.dumps(oracle["plan"](description), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
try:
    print((time.perf_counter() - start) / calls, digest, flush=True)
except BrokenPipeError:
    pass
