#!/usr/bin/env python3
"""Writes approval plans the way another device would, from neutral descriptions.

Reads a JSON list of descriptions on standard input and prints a JSON list of [bytes, sha256]
pairs, one per description. Each plan is built with ordered dicts and the omission rules of the
plan format: runbook_version, condition_values and purpose are left out when absent, empty or
interactive; on_failure and a step's rollback are always written (null when absent); a step's
timeout_seconds, id and when are left out when absent and continue_on_error when false; a
target's tags only when the plan carries tags. Targets are sorted by the bytes of their id and
later equal ids dropped. The text is json.dumps with no blanks and ensure_ascii off.
"""

import hashlib
import json
import sys
from collections import OrderedDict

BLANKS = " \t\n\r\f\v"


def target(server, with_tags):
    t = OrderedDict()
    for key in ("id", "name", "host", "port", "username", "environment"):
        t[key] = server[key]
    if with_tags:
        t["tags"] = list(server.get("tags", []))
    return t


def step(s):
    out = OrderedDict()
    out["name"] = s["name"]
    out["command"] = s["command"]
    out["requires_confirmation"] = s.get("requires_confirmation", False)
    out["rollback"] = s.get("rollback")
    for key in ("timeout_seconds", "id", "when"):
        if s.get(key) is not None:
            out[key] = s[key]
    if s.get("continue_on_error", False):
        out["continue_on_error"] = True
    return out


def plan(d):
    p = OrderedDict()
    p["version"] = 1
    p["runbook_id"] = d["runbook_id"]
    p["runbook_name"] = d["name"]
    if d.get("version") is not None:
        p["runbook_version"] = d["version"]
    p["on_failure"] = d.get("on_failure")
    targets = [target(s, d.get("tags", False)) for s in d["servers"]]
    targets.sort(key=lambda t: t["id"].encode("utf-8"))
    kept = []
    for t in targets:
        if not kept or kept[-1]["id"] != t["id"]:
            kept.append(t)
    p["targets"] = kept
    p["steps"] = [step(s) for s in d["steps"]]
    values = d.get("condition_values", {})
    if values:
        p["condition_values"] = OrderedDict(
            sorted(values.items(), key=lambda kv: kv[0].encode("utf-8")))
    purpose = d.get("purpose")
    if purpose and purpose["kind"] == "schedule":
        q = OrderedDict()
        q["kind"] = "schedule"
        q["cron"] = purpose["cron"].strip(BLANKS)
        q["allow_unattended_confirmations"] = purpose["allow_unattended_confirmations"]
        q["allow_production"] = purpose["allow_production"]
        p["purpose"] = q
    return json.dumps(p, separators=(",", ":"), ensure_ascii=False)


def main():
    out = []
    for d in json.load(sys.stdin):
        text = plan(d)
        out.append([text, hashlib.sha256(text.encode("utf-8")).hexdigest()])
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
