#!/usr/bin/python3
"""The Incidents screen in the real window with 500 incidents and one incident of 2,000 timeline
entries, through WebDriver.

usage: incidents_window_bench.py <kelvantrim> <seed servers> [runs]

Each run starts the executable afresh on a private X server, bus, Secret Service and home (the
harness of tests/ui/e2e_test.py) over a database seeded before the start: 20 servers, 500
incidents, the newest with 2,000 stored events. It reads the page's own marks
(window.__klvTest.incidents, present under automation only) and prints the median of the runs:
- list_paint_ms: from the list's reply to the first frame after it (the screen opened, then five
  reloads);
- page_paint_ms: from the big incident's reply to the first frame of its page (five openings);
- web_rss_delta_MiB: the WebKit web process's resident memory with the page open, less that
  before the screen opened.
Targets: both paints at most 250 ms. The executable must accept --automation (the benchmark or
test build); scripts/bench runs it on the benchmark build, beside the other window benchmarks.
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
from datetime import datetime, timedelta, timezone

from window_bench import WindowRun, medians, runs_given, web_process_rss  # noqa: E402
from e2e_test import wait_until  # noqa: E402

KINDS = ["alert", "health", "audit", "runbook", "note", "status", "evidence"]


def seed(data, seed_servers):
    subprocess.run([seed_servers, data, "20"], check=True, capture_output=True, timeout=120)
    db = sqlite3.connect(os.path.join(data, "kelvantrim.db"))
    servers = [r[0] for r in db.execute("SELECT id FROM servers ORDER BY name")]
    now = datetime.now(timezone.utc)
    stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"
    for i in range(500):
        started = now - timedelta(hours=i + 1)
        ids = json.dumps(servers[i % 20:i % 20 + 3])
        db.execute("INSERT INTO incidents (id, title, status, severity, owner, owner_user_id, server_ids_json, source, "
                   "source_ref, started_at, created_at, updated_at, mitigated_at, resolved_at, shared_org_id, shared_item_id) "
                   "VALUES (?, ?, ?, ?, 'ops', NULL, ?, 'manual', NULL, ?, ?, ?, NULL, NULL, NULL, NULL)",
                   (f"inc-{i:03d}", f"incident {i} on the web tier", ["open", "investigating", "mitigated"][i % 3],
                    ["critical", "high", "medium", "low"][i % 4], ids, stamp(started), stamp(started), stamp(started + timedelta(minutes=5))))
    big = "inc-000"
    start = now - timedelta(hours=1)
    for k in range(2000):
        kind = KINDS[k % len(KINDS)]
        db.execute("INSERT INTO incident_events (incident_id, id, kind, at, server_id, ref_id, summary, verdict, author, clock_offset_ms) "
                   "VALUES (?, ?, ?, ?, ?, NULL, ?, ?, NULL, NULL)",
                   (big, f"{kind}:{k}", kind, stamp(start + timedelta(seconds=k)), servers[k % 3],
                    f"{kind} number {k}: the service answered 502 for 40 seconds", "fail" if k % 2 else "ok"))
    db.commit()
    db.close()
    return big


def painted(driver, what, after):
    return wait_until(f"the painted {what}", lambda: driver.run(
        "const i = window.__klvTest && window.__klvTest.incidents; const m = i && i.marks();"
        "return m && m.what === arguments[0] && m.rendered !== null && m.replied > arguments[1] ? m : null;", what, after))


def one_run(exe, seed_servers):
    out = {}
    with WindowRun("klv-incidents-bench-") as run:
        big = seed(run.data, seed_servers)
        driver = run.start(exe)
        hint = run.hint
        before = web_process_rss(hint)
        driver.click("#rail-incidents")
        marks = painted(driver, "list", -1)
        lists = [marks["rendered"] - marks["replied"]]
        rows = wait_until("500 rows", lambda: (lambda n: n if n == 500 else None)(driver.run("return window.__klvTest.incidents.rows();")))
        for _ in range(5):
            driver.run("window.__klvTest.incidents.reload(); return true;")
            marks = painted(driver, "list", marks["replied"])
            lists.append(marks["rendered"] - marks["replied"])
        pages = []
        for _ in range(5):
            driver.run("window.__klvTest.incidents.open(arguments[0]); return true;", big)
            marks = painted(driver, "page", marks["replied"])
            pages.append(marks["rendered"] - marks["replied"])
        entries = driver.run("return window.__klvTest.incidents.detail().timeline.length;")
        out["list_paint_ms"] = statistics.median(lists)
        out["page_paint_ms"] = statistics.median(pages)
        out["rows"] = rows
        out["entries"] = entries
        out["web_rss_delta_MiB"] = (web_process_rss(hint) - before) / 1024
        driver.end()
    return out


def main():
    exe, seed_servers = sys.argv[1], sys.argv[2]
    results = [one_run(exe, seed_servers) for _ in range(runs_given(3, 5))]
    print(json.dumps({"incidents_window": medians(results), "runs": results}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
