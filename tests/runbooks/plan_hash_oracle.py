#!/usr/bin/env python3
"""Hashes run plans the way another machine would, from neutral descriptions.

Reads a JSON list of descriptions on standard input and prints a JSON list of [text, sha256]
pairs. Each plan holds version 1, on_failure (null when absent), the steps and, only when not
empty, condition_values; a step holds name, command, requires_confirmation, the two patterns and
rollback (null when absent), rollback_requires_confirmation (false without a rollback), and
timeout_seconds, id and when only when present, continue_on_error only when true. The text is
json.dumps with sorted keys, no blanks and ensure_ascii off.
"""

import hashlib
import json
import sys


def step(s):
    rollback = s.get("rollback")
    out = {
        "name": s["name"],
        "command": s["command"],
        "requires_confirmation": s.get("requires_confirmation", False),
        "success_pattern": s.get("success_pattern"),
        "failure_pattern": s.get("failure_pattern"),
        "rollback": rollback["command"] if rollback else None,
        "rollback_requires_confirmation":
            rollback.get("requires_confirmation", False) if rollback else False,
    }
    for key in ("timeout_seconds", "id", "when"):
        if s.get(key) is not None:
            out[key] = s[key]
    if s.get("continue_on_error", False):
        out["continue_on_error"] = True
    return out


def plan(d):
    out = {"version": 1, "on_failure": d.get("on_failure"),
           "steps": [step(s) for s in d["steps"]]}
    if d.get("condition_values"):
        out["condition_values"] = d["condition_values"]
    return out


def main():
    result = []
    for d in json.load(sys.stdin):
        text = json.dumps(plan(d), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        result.append([text, hashlib.sha256(text.encode("utf-8")).hexdigest()])
    json.dump(result, sys.stdout, ensure_ascii=False)


main()
