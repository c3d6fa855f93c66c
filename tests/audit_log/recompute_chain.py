#!/usr/bin/python3
"""Recomputes every content hash and row hash of a JSON audit export, independently of the
program, and checks that consecutive rows link and that the newest row is the chain head.
Usage: recompute_chain.py EXPORT.json DATABASE  (the database supplies prev_hash and content
hash inputs exactly as stored). Prints "ok N" on success, else the first mismatch, exit 1."""
import hashlib
import json
import sqlite3
import sys


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def main():
    export = json.load(open(sys.argv[1], encoding="utf-8"))
    db = sqlite3.connect(sys.argv[2])
    rows = sorted(export["entries"], key=lambda e: e["seq"])
    (prev,) = db.execute("SELECT checkpoint_hash FROM audit_chain_state").fetchone()
    for entry in rows:
        content = sha(compact([entry["server_id"], entry["target"], entry["detail"]]))
        (stored_prev,) = db.execute("SELECT prev_hash FROM audit_log WHERE id = ?",
                                    (entry["id"],)).fetchone()
        if stored_prev != prev:
            print("link broken at", entry["seq"])
            return 1
        row = sha(compact(["klv-audit/1", entry["seq"], entry["id"], entry["occurred_at"],
                           entry["action"], entry["outcome"], content, prev]))
        if row != entry["hash"]:
            print("hash mismatch at", entry["seq"])
            return 1
        prev = row
    head = export["chain_head"]
    if rows and (head["seq"] != rows[-1]["seq"] or head["hash"] != prev):
        print("head mismatch")
        return 1
    print("ok", len(rows))
    return 0


sys.exit(main())
