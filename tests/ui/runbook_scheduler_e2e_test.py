#!/usr/bin/python3
"""Scheduled and started-now runbook runs on the Schedules and Runbook runs screens, end to end.

usage: runbook_scheduler_e2e_test.py <kelvantrim> <klv_sshd_peer> <klv_seed_runbooks> <klv_seed_schedules> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with TZ=Europe/Berlin,
servers on the loopback sshd of klv_sshd_peer saved through the bridge and one down, runbooks
written by klv_seed_runbooks, and schedules written by klv_seed_schedules into the running
application's database, due ten minutes ago: the one that runs once after a missed time runs
once, the one that skips is recorded "missed" with the reason; both show their outcome in words
on Schedules and as folded groups in Runbook runs under the trigger "schedule". A rolling
schedule started with Run now shows its running count, refuses a second Run now on its row with
"this schedule is already running", and folds into 1 success, 1 failure and 2 cancelled rows
with the reason it stopped. A lock during a rolling schedule's 30 s pause cancels its later batch
"Kelvantrim was locked during the run". "Run schedule now…" in the palette starts the chosen
schedule. Screenshots are kept in the artefact folder. Standard library only.
"""
import datetime
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

DATA = ".local/share/app.kelvantrim.desktop"
MISSED = "Kelvantrim was not running at the scheduled time"
ALREADY = "this schedule is already running"
LOCKED = "Kelvantrim was locked during the run"
PASSPHRASE = "runbook scheduler window test"

RUNBOOKS = [
    ("rotate", "Rotate logs", "name: Rotate logs\nsteps:\n  - {name: rotate, command: 'echo rotated'}\n"),
    ("slow", "Slow restart", "name: Slow restart\nsteps:\n  - {name: wait, command: 'sleep 5'}\n  - {name: done, command: 'echo done'}\n"),
]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def js_click(d, css):
    """Clicks a table row or list entry, which WebDriver's own click does not reach in WebKit."""
    wait_until(f"{css} to click", lambda: d.run("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;", css))


def schedule(sid, runbook, servers, catch_up, next_run, rolling=None, enabled=True):
    now = stamp(datetime.datetime.now(datetime.timezone.utc))
    return {"id": sid, "runbook_id": runbook, "runbook_name": "", "runbook_version_id": None, "runbook_version": None,
            "latest_version": None, "server_ids": servers, "cron": "0 2 * * *", "variables": {}, "enabled": enabled,
            "allow_unattended_confirmations": False, "allow_production": False, "catch_up": catch_up, "rolling": rolling,
            "plan_hash": "", "disabled_reason": None, "last_run_at": None, "last_status": None, "last_detail": None,
            "next_run_at": next_run, "created_at": now, "updated_at": now}


def runs_of(app, sid):
    return [r for r in app.ok("runbook_runs_list", {"limit": 500}) if r["schedule_id"] == sid]


def listed(app, sid):
    return next(s for s in app.ok("runbook_schedules_list") if s["id"] == sid)


def row_text(w, sid, part):
    return w.d.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", f"#sh-list .rb-schedule[data-id='{sid}'] {part}")


def due_before_start(w):
    """Schedules due ten minutes ago: run_once runs once, skip is recorded missed."""
    ago = stamp(datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=10))
    items = [schedule("sh-once", "rotate", [w.ids["web-1"]], "run_once", ago), schedule("sh-skip", "rotate", [w.ids["web-2"]], "skip", ago),
             schedule("sh-slow", "slow", [w.ids[n] for n in ("web-1", "down", "web-2", "web-3")], "skip", None,
                      {"batch": {"count": 2}, "pause_seconds": 0, "max_failures": 1, "max_failure_percent": None}, enabled=False),
             schedule("sh-pause", "rotate", [w.ids["web-1"], w.ids["web-3"]], "skip", None,
                      {"batch": {"count": 1}, "pause_seconds": 30, "max_failures": None, "max_failure_percent": None}, enabled=False)]
    path = os.path.join(w.root, "schedules.json")
    with open(path, "w") as f:
        json.dump(items, f)
    done = subprocess.run([w.seed_schedules, w.data, path], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise Failure("seeding the schedules failed: " + done.stdout + done.stderr)
    # Switching a schedule wakes the scheduler, whose pass then finds the two due ones.
    w.app.ok("runbook_schedule_set_enabled", {"id": "sh-slow", "enabled": False})
    wait_until("the run_once schedule's run", lambda: [r["status"] for r in runs_of(w.app, "sh-once")] == ["success"], timeout=120)
    wait_until("the skipped schedule recorded missed", lambda: listed(w.app, "sh-skip")["last_status"] == "missed", timeout=60)
    missed = runs_of(w.app, "sh-skip")
    if [(r["status"], r["trigger"]) for r in missed] != [("missed", "schedule")]:
        raise Failure(f"the skipped schedule's rows: {missed}")
    once = runs_of(w.app, "sh-once")
    if once[0]["trigger"] != "schedule" or "rotated" not in once[0]["results"][0]["stdout"]:
        raise Failure(f"the run_once schedule's row: {once}")
    # It ran once: its next run is the cron's next time, not the missed one again.
    if listed(w.app, "sh-once")["next_run_at"] <= stamp(datetime.datetime.now(datetime.timezone.utc)):
        raise Failure(f"the run_once schedule stays due: {listed(w.app, 'sh-once')}")

    w.d.click("#rail-schedules")
    wait_until("the outcomes on Schedules", lambda: row_text(w, "sh-once", ".rb-schedule-last-status") == "success" and row_text(w, "sh-skip", ".rb-schedule-last-status") == "missed")
    if w.app.exists("#sh-not-running"):
        raise Failure("the Schedules screen still says schedules do not run")
    detail = row_text(w, "sh-skip", ".rb-schedule-last-detail") or ""
    if MISSED not in detail:
        raise Failure(f"the missed schedule's detail reads {detail!r}")
    w.shot("01-schedules-outcomes")

    w.d.click("#rail-runbook_runs")
    wait_until("the runs list", lambda: w.app.exists("#rb-runs-trigger"))
    w.d.run("""const s = document.querySelector('#rb-runs-trigger'); s.value = 'schedule';
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""")
    wait_until("two scheduled groups", lambda: w.d.run("return document.querySelectorAll('#rb-runs .rb-run-group').length;") == 2)
    if w.d.run("return document.querySelectorAll('#rb-runs .rb-run-row:not(.member)').length;") != 0:
        raise Failure("a run by hand shows under the trigger schedule")
    texts = w.d.run("return [...document.querySelectorAll('#rb-runs .rb-run-group')].map((e) => e.querySelector('.rb-group-text').textContent + (e.querySelector('.rb-group-detail') || {textContent: ''}).textContent);")
    if not any(t.startswith("Rotate logs, scheduled, ") and t.endswith("— 1 success") for t in texts):
        raise Failure(f"the groups read {texts}")
    if not any("1 missed" in t and MISSED in t for t in texts):
        raise Failure(f"the missed group reads {texts}")


def run_now_rolling(w):
    """Run now on a rolling schedule: its running count, the second Run now refused, the folded run."""
    w.d.click("#rail-schedules")
    row = "#sh-list .rb-schedule[data-id='sh-slow']"
    wait_until("the rolling schedule's row", lambda: w.app.exists(f"{row} .rb-schedule-run-now"))
    w.d.click(f"{row} .rb-schedule-run-now")
    wait_until("the running count", lambda: (row_text(w, "sh-slow", ".rb-schedule-running") or "").strip() == "Running on 1 of 4 targets", timeout=60)
    state = w.d.run("return window.__klvTest && window.__klvTest.runbooks ? window.__klvTest.runbooks.scheduleRunning : null;")
    if not state or state.get("sh-slow") != 1:
        raise Failure(f"the page's running counts: {state}")
    w.shot("02-schedule-running")
    w.d.click(f"{row} .rb-schedule-run-now")
    wait_until("the refusal on the row", lambda: row_text(w, "sh-slow", ".rb-schedule-error") == ALREADY)
    w.shot("03-run-now-refused")
    wait_until("the run to end", lambda: listed(w.app, "sh-slow")["last_status"] not in (None,) and not any(r["status"] == "running" for r in runs_of(w.app, "sh-slow")), timeout=120)
    rows = runs_of(w.app, "sh-slow")
    by_server = {r["server_id"]: r for r in rows}
    got = [by_server[w.ids[n]]["status"] for n in ("web-1", "down", "web-2", "web-3")]
    if got != ["success", "failure", "cancelled", "cancelled"] or any(r["trigger"] != "run_now" for r in rows):
        raise Failure(f"the rolling run's rows: {rows}")
    if len({r["started_at"] for r in rows}) != 1:
        raise Failure("the rows of one run carry different start times")
    stop = by_server[w.ids["web-2"]]["results"][0]["stderr"]
    if not stop.startswith("not run: stopped after batch 1/2"):
        raise Failure(f"the cancelled row reads {stop!r}")
    wait_until("the count gone", lambda: row_text(w, "sh-slow", ".rb-schedule-running") is None)

    w.d.click("#rail-runbook_runs")
    wait_until("the runs list", lambda: w.app.exists("#rb-runs-trigger"))
    w.d.run("""const s = document.querySelector('#rb-runs-trigger'); s.value = 'run_now';
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""")
    group = "#rb-runs .rb-run-group[data-schedule='sh-slow']"
    wait_until("the folded run", lambda: w.app.exists(group))
    text = w.d.text(group)
    if not w.d.text(f"{group} .rb-group-text").startswith("Slow restart, run now, ") or "1 success, 1 failure, 2 cancelled" not in text or "stopped after batch 1/2" not in text:
        raise Failure(f"the folded run reads {text!r}")
    js_click(w.d, group)
    wait_until("its four targets", lambda: w.d.run("return document.querySelectorAll('#rb-runs .rb-run-row.member').length;") == 4)
    js_click(w.d, f"#rb-runs .rb-run-row[data-id='{by_server[w.ids['web-2']]['id']}']")
    wait_until("the cancelled row's result", lambda: "not run: stopped after batch 1/2" in (w.d.run("const e = document.querySelector('#rb-runs .rb-run-results'); return e ? e.textContent : '';") or ""))
    w.shot("04-folded-run")


def locked_in_the_pause(w):
    """A lock during a 30 s pause between batches: after the unlock the later batch is cancelled."""
    w.d.click("#rail-lock")
    wait_until("the lock settings", lambda: w.app.exists("#lock-next"))
    w.d.type("#lock-next", PASSPHRASE)
    w.d.type("#lock-confirm", PASSPHRASE)
    w.d.click("#lock-set")
    wait_until("Lock now", lambda: w.app.exists("#lock-now") and not w.d.run("return document.querySelector('#lock-now').disabled;"))
    w.app.ok("runbook_schedule_run_now", {"id": "sh-pause"})
    wait_until("the first batch done", lambda: [r["status"] for r in runs_of(w.app, "sh-pause")] == ["success"], timeout=60)
    w.d.click("#lock-now")
    wait_until("the locked screen", lambda: w.app.exists("#unlock-passphrase"))
    w.d.type("#unlock-passphrase", PASSPHRASE)
    w.d.click("#unlock")
    wait_until("the workspace after the unlock", lambda: w.app.exists(".frame"))
    wait_until("the later batch cancelled", lambda: len(runs_of(w.app, "sh-pause")) == 2, timeout=60)
    later = next(r for r in runs_of(w.app, "sh-pause") if r["server_id"] == w.ids["web-3"])
    if later["status"] != "cancelled" or LOCKED not in later["results"][0]["stderr"]:
        raise Failure(f"the later batch's row: {later}")
    w.d.click("#rail-schedules")
    wait_until("the locked run's outcome", lambda: LOCKED in (row_text(w, "sh-pause", ".rb-schedule-last-detail") or ""))
    w.shot("05-locked-during-pause")


def palette_run_now(w):
    """"Run schedule now…" from the palette: the chosen schedule starts at once."""
    before = len(runs_of(w.app, "sh-once"))
    w.d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
    wait_until("the command palette", lambda: w.d.run("return !!document.querySelector('#palette-input');"))
    w.d.type("#palette-input", "Run schedule now")
    wait_until("the palette's entry", lambda: "Run schedule now…" in w.d.run(
        "return Array.from(document.querySelectorAll('#palette-list li .title'), (t) => t.textContent);"))
    w.d.keys("\ue007")  # Enter
    wait_until("the choice of a schedule", lambda: w.app.exists("#sh-run-now-choice #sh-run-now-schedule option[value='sh-once']"))
    w.d.run("""const s = document.querySelector('#sh-run-now-schedule'); s.value = 'sh-once';
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""")
    w.d.click("#sh-run-now-start")
    wait_until("the started run", lambda: [(r["trigger"], r["status"]) for r in runs_of(w.app, "sh-once")][:1] == [("run_now", "success")] and len(runs_of(w.app, "sh-once")) == before + 1, timeout=60)
    wait_until("the choice closed", lambda: not w.app.exists("#sh-run-now-choice"))


CASES = [due_before_start, run_now_rolling, locked_in_the_pause, palette_run_now]


class World:
    pass


def main():
    exe, peer_exe, seed_runbooks, seed_schedules, artefacts, suppressions = sys.argv[1:7]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-runbook-scheduler-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        data = os.path.join(peers.home, DATA)
        os.makedirs(data, exist_ok=True)
        for rid, name, text in RUNBOOKS:
            path = os.path.join(root, rid + ".yaml")
            with open(path, "w") as f:
                f.write(text)
            done = subprocess.run([seed_runbooks, data, rid, name, path], capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                raise Failure("seeding failed: " + done.stdout + done.stderr)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, {"TZ": "Europe/Berlin", **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        sshd = servers["own_home"]
        ids = {}
        for name in ("web-1", "web-2", "web-3", "down"):
            port = closed_port() if name == "down" else sshd["port"]
            ids[name] = app.ok("server_save", {"input": {
                "name": name, "host": sshd["host"], "port": port, "username": sshd["user"],
                "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"], "environment": "staging"}})
            if name != "down":
                report = app.ok("ssh_host_identity_inspect", {"serverId": ids[name]})
                app.ok("ssh_host_identity_trust", {"serverId": ids[name], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        w.d, w.app, w.shot, w.root, w.data, w.ids, w.seed_schedules = driver, app, shot, root, data, ids, seed_schedules
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"runbook scheduler e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"runbook scheduler e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("runbook scheduler e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(w.app.ok("runbook_runs_list", {"limit": 50}) if hasattr(w, "app") else None)[-6000:])
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
