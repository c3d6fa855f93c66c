#!/usr/bin/python3
"""The Alerts screen in the real window with 1,000 alerts in 200 groups, through WebDriver.

usage: alerts_window_bench.py <kelvantrim> <seed servers> [runs]

Each run starts the executable afresh on a private X server, bus, Secret Service and home (the
harness of tests/ui/e2e_test.py) over a database seeded before the start: 200 servers, 5 rules
and 1,000 alerts, a head and four members for each server. It reads the page's own marks
(window.__klvTest.alerts, present under automation only) and prints the median of the runs:
- open_paint_ms: the reply of the screen's calls to the first frame with its first 200 alerts;
- paint_ms: the same for all 1,000 ("Show more", then each of five reloads);
- web_rss_delta_MiB: the WebKit web process's resident memory with the screen open, less that
  before it opened.
Targets: paint under 250 ms. The executable must accept --automation (the benchmark or test
build); scripts/bench runs it on the benchmark build, beside the other window benchmarks.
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


def seed(data, seed_servers):
    subprocess.run([seed_servers, data, "200"], check=True, capture_output=True, timeout=120)
    db = sqlite3.connect(os.path.join(data, "kelvantrim.db"))
    servers = [r[0] for r in db.execute("SELECT id FROM servers ORDER BY name")]
    now = datetime.now(timezone.utc)
    stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%S+00:00")
    for r, metric in enumerate(["cpu_percent", "mem_percent", "swap_percent", "load1", "max_disk_percent"]):
        db.execute("INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, consecutive_samples, "
                   "cooldown_seconds, enabled, created_at, updated_at) VALUES (?, NULL, ?, 'gt', 80, 1, 300, 1, ?, ?)",
                   (f"rule-{r}", metric, stamp(now), stamp(now)))
    n = 0
    for g, server in enumerate(servers[:200]):
        head = f"alert-{g}-0"
        for k in range(5):
            fired = now - timedelta(minutes=g, seconds=k * 30)
            db.execute("INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, message, fired_at, "
                       "count, last_seen_at, group_id) VALUES (?, ?, ?, ?, 91.5, 80, ?, ?, ?, ?, ?)",
                       (f"alert-{g}-{k}", f"rule-{k}", server, ["cpu_percent", "mem_percent", "swap_percent", "load1", "max_disk_percent"][k],
                        f"value 91.5 on {server}", stamp(fired - timedelta(seconds=k)), 1 + k, stamp(fired) if k else None,
                        head if k else None))
            n += 1
    db.commit()
    db.close()
    return n


def one_run(exe, seed_servers):
    out = {}
    with WindowRun("klv-alerts-bench-") as run:
        seed(run.data, seed_servers)
        driver = run.start(exe)
        hint = run.hint
        before = web_process_rss(hint)
        paints = []
        driver.click("#rail-alerts")
        marks = wait_until("the painted list", lambda: driver.run(
            "const a = window.__klvTest && window.__klvTest.alerts; const m = a && a.marks(); return m && m.rendered !== null ? m : null;"))
        out["open_paint_ms"] = marks["rendered"] - marks["replied"]
        # "Show more": all 1,000, then five reloads of them.
        driver.click("#alerts-more")
        marks = wait_until("the painted 1,000", lambda: driver.run(
            "const m = window.__klvTest.alerts.marks(); return m && m.rendered !== null && m.replied > arguments[0] ? m : null;",
            marks["replied"]))
        paints.append(marks["rendered"] - marks["replied"])
        rows = wait_until("1,000 rows", lambda: (lambda n: n if n == 1000 else None)(driver.run("return window.__klvTest.alerts.rows();")))
        for _ in range(5):
            driver.run("window.__klvTest.alerts.reload(); return true;")
            marks = wait_until("the painted reload", lambda: driver.run(
                "const m = window.__klvTest.alerts.marks(); return m && m.rendered !== null && m.replied > arguments[0] ? m : null;",
                marks["replied"]))
            paints.append(marks["rendered"] - marks["replied"])
        out["paint_ms"] = statistics.median(paints)
        out["rows"] = rows
        out["web_rss_delta_MiB"] = (web_process_rss(hint) - before) / 1024
        driver.end()
    return out


def main():
    exe, seed_servers = sys.argv[1], sys.argv[2]
    results = [one_run(exe, seed_servers) for _ in range(runs_given(3, 5))]
    print(json.dumps({"alerts_window": medians(results), "runs": results}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
