#!/usr/bin/python3
"""The yardstick of the shared copy's budget: the same selection as the application's
shared_snapshot, in Python. Reads an incident's stored events from a copy of the database, puts
their servers as organisation references, orders what was written for the incident first and
then by time, kind rank and id, keeps every event whose compact JSON (json.dumps with
separators=(",", ":") and ensure_ascii=False, measured in UTF-8 bytes) still fits the remaining
budget (each kept one also costs a separator), and puts the kept ones in timeline order.

usage: incidents_snapshot.py <database> <incident id> <server=reference,...> <rounds>
Prints one line: the kept count and each round's milliseconds (its own loop only).
"""
import json
import sqlite3
import sys
import time
from datetime import datetime

BUDGET = 192512
RANKS = ["health", "services", "alert", "evidence", "diagnosis", "alert_ack", "audit", "runbook", "status", "note"]
MINE = {"note", "status", "evidence", "diagnosis"}


def millis(at):
    try:
        return int(datetime.fromisoformat(at.replace("Z", "+00:00")).timestamp() * 1000)
    except ValueError:
        return 2**63 - 1


def key(e):
    kind = e["kind"]
    return (millis(e["at"]), RANKS.index(kind) if kind in RANKS else len(RANKS), e["id"].encode())


def snapshot(db, incident, refs):
    rows = db.execute("SELECT id, kind, at, server_id, ref_id, summary, verdict, author, clock_offset_ms "
                      "FROM incident_events WHERE incident_id = ?", (incident,)).fetchall()
    events = []
    for r in rows:
        events.append({"id": r[0], "kind": r[1], "at": r[2], "server_id": refs.get(r[3]) if r[3] is not None else None,
                       "ref_id": r[4], "summary": r[5], "verdict": r[6], "author": r[7], "clock_offset_ms": r[8]})
    events.sort(key=lambda e: (e["kind"] not in MINE, key(e)))
    kept = []
    remaining = BUDGET
    for e in events:
        size = len(json.dumps(e, separators=(",", ":"), ensure_ascii=False).encode())
        if size < remaining:
            remaining -= size + 1
            kept.append(e)
    seen = set()
    out = []
    for e in sorted(kept, key=key):
        if e["id"] not in seen:
            seen.add(e["id"])
            out.append(e)
    return out


def main():
    path, incident, mapping, rounds = sys.argv[1:5]
    refs = dict(pair.split("=", 1) for pair in mapping.split(",") if pair)
    db = sqlite3.connect(path)
    times = []
    kept = 0
    for _ in range(int(rounds)):
        t = time.perf_counter()
        kept = len(snapshot(db, incident, refs))
        times.append((time.perf_counter() - t) * 1000)
    print(kept, " ".join(f"{x:.3f}" for x in times))


if __name__ == "__main__":
    main()
