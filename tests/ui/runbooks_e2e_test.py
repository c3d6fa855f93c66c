#!/usr/bin/python3
"""The Runbooks screen, end to end.

usage: runbooks_e2e_test.py <kelvantrim> <klv_sshd_peer> <klv_seed_runbooks> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), servers on the loopback
sshd of klv_sshd_peer saved through the bridge (one of them "Production"), and runbooks written
into the database by klv_seed_runbooks before the start (and again during a run, to change one).
The built-in Linux Health Check previewed and run; a runbook with a missing value, a condition,
a destructive confirmed step, a failing step and rollbacks; the revision refusal mid-run and
"Preview again"; a secret runbook whose secret is set from the screen and never seen in any
process's arguments; a harmless rollback confirmed on the production server; a lock during a run and Continue after
the unlock; a reload mid-run; a new runbook's text checked in the editor; a
runbook named like markup shown as text. Screenshots are kept in the artefact folder. Standard
library only.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.runbooks import Screen  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.window import DATA, Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

MARKUP_NAME = "<img src=x onerror=alert(1)>"
SECRET = "Zq7-window-test-s3cret"

DEPLOY = """name: Deploy
description: Shows every rule of a run.
on_failure: rollback
variables:
  region: ''
steps:
  - {name: greet, command: 'echo hello {{region}}', rollback: 'echo undo greet'}
  - {name: eu only, command: 'echo eu', when: 'vars.region == "eu"'}
  - {name: wipe, command: 'rm -rf /tmp/klv-e2e-none-{{region}}', rollback: 'echo undo wipe'}
  - {name: break, command: 'echo broken >&2; exit 3'}
  - {name: never, command: 'echo never'}
"""

SLOW = """name: Slow
steps:
  - {name: first, command: 'echo one'}
  - {name: second, command: 'echo two'}
"""

SLOW_CHANGED = """name: Slow
steps:
  - {name: first, command: 'echo one'}
  - {name: second, command: 'echo two again'}
"""

SECRETS = """name: Secret digest
variables:
  db_pw: {type: secret}
steps:
  - {name: digest, command: 'sleep 2; printf %s {{db_pw}} | sha256sum'}
"""

PAUSE = """name: Pause
steps:
  - {name: wait, command: 'sleep 3; echo waited'}
  - {name: after, command: 'echo after'}
"""

PASSPHRASE = "runbook window test passphrase"

UNDO = """name: Harmless undo
steps:
  - {name: touch, command: 'echo made', rollback: 'echo unmade'}
"""


def results(run):
    return [None if r is None else r["status"] for r in run["results"]]


def step_rows(app):
    entries = app.ok("audit_log_list", {"query": {"limit": 500}})
    rows = entries if isinstance(entries, list) else entries.get("entries", [])
    return [e for e in rows if e["action"] == "runbook.step"]


def step_events(app):
    return sum(e.get("count", 1) for e in step_rows(app))


def library_and_health_check(w):
    w.d.click("#rail-runbooks")
    wait_until("the library", lambda: w.d.run("return document.querySelectorAll('#rb-list li').length;") >= 19)
    names = w.d.run("return [...document.querySelectorAll('#rb-list li')].map((li) => [li.querySelector('.rb-list-name').textContent, !!li.querySelector('.badge.builtin')]);")
    builtin = [n for n, b in names if b]
    if len(builtin) != 15 or [n for n, b in names[:15]] != builtin or names[15][1]:
        raise Failure(f"the library lists {names}")
    # The markup name is text, and no element came of it.
    if MARKUP_NAME not in [n for n, _ in names] or w.d.run("return document.querySelectorAll('#rb-list img').length;") != 0:
        raise Failure("the markup-named runbook is not shown as text")
    w.screen.choose("Linux Health Check")
    w.d.click("details.rb-yaml summary")
    if "1name: Linux Health Check" not in w.d.text("#rb-yaml"):
        raise Failure(f"the YAML reads {w.d.text('#rb-yaml')!r}")
    w.shot("01-library")
    w.d.click("details.rb-yaml summary")  # closed again: the run shows below the form
    w.screen.server(w.web)
    w.screen.step_by_step(False)
    w.d.click("#rb-run-button")
    run = w.screen.settled("the health check to end", ["success", "failure"])
    got = results(run)
    # Every check only reads: one that fails here (no systemd on the loopback server) leaves the
    # others to run (the run still reads as failed when one did).
    if any(s not in ("success", "failure") for s in got) or (run["status"] == "success") != all(s == "success" for s in got):
        raise Failure(f"the health check ended {run['status']} with {got}")
    if "load average" not in run["results"][1]["stdout"]:
        raise Failure(f"uptime printed {run['results'][1]['stdout']!r}")
    # The last step's output is shown without a click; an earlier success stays folded.
    last = len(got) - 1
    if not w.d.run("return !!document.querySelector(`#rb-run-steps li[data-index='${arguments[0]}'] .rb-output`);", last):
        raise Failure("the last step's output is folded")
    if w.d.run("return !!document.querySelector(\"#rb-run-steps li[data-index='1'] .rb-output\");"):
        raise Failure("an earlier successful step's output is unfolded")
    w.shot("02-health-check-run")
    w.screen.close_run()


def deploy_confirm_fail_rollback(w):
    w.screen.choose("Deploy")
    if not w.d.run("return document.querySelector('#rb-run-button').disabled;"):
        raise Failure("Run is enabled with a value missing")
    if "Fill in: region" not in (w.d.text("#rb-missing") or ""):
        raise Failure(f"the missing values read {w.d.text('#rb-missing')!r}")
    w.screen.value("region", "us")
    steps = w.screen.state()["preview"]["steps"]
    if steps[1].get("decision") != "skip" or not steps[2]["destructive"] or not steps[2]["requires_confirmation"]:
        raise Failure(f"the preview's steps: {steps}")
    badges = w.d.run("return [...document.querySelectorAll('#rb-preview-steps .badge')].map((b) => b.textContent);")
    if "destructive" not in badges or "asks for confirmation" not in badges or "skipped by its condition" not in badges:
        raise Failure(f"the badges shown: {badges}")
    w.shot("03-preview-badges")
    w.screen.server(w.web)
    w.screen.step_by_step(False)
    before = step_events(w.app)
    w.d.click("#rb-run-button")
    w.screen.settled("the confirmation", ["confirm"])
    if w.d.run("return document.activeElement && document.activeElement.id;") != "rb-confirm-stop":
        raise Failure("Stop run is not focused in the confirmation")
    w.shot("04-confirmation")
    w.d.click("#rb-confirm-stop")
    run = w.screen.settled("the stopped run", ["stopped"])
    if results(run) != ["success", "skipped", None, None, None]:
        raise Failure(f"the stopped run: {results(run)}")
    # One step ran; the skip and the refused confirmation sent nothing.
    wait_until("the first step's audit row", lambda: step_events(w.app) >= before + 1)
    if step_events(w.app) != before + 1:
        raise Failure("the stopped step left a runbook.step row")
    w.screen.close_run()

    before = step_events(w.app)
    w.d.click("#rb-run-button")
    w.screen.settled("the confirmation", ["confirm"])
    w.d.click("#rb-confirm-run")
    run = w.screen.settled("the rolled-back run", ["rolled_back", "rollback_failed"])
    if run["status"] != "rolled_back" or results(run) != ["success", "skipped", "success", "failure", "skipped"]:
        raise Failure(f"the run: {run['status']} {results(run)}")
    if [r["rollback_of"] for r in run["rollbacks"]] != [2, 0]:
        raise Failure(f"the rollbacks ran in the order {run['rollbacks']}")
    if "broken" not in run["results"][3]["stderr"] or "not run: an earlier step failed" not in run["results"][4]["stderr"]:
        raise Failure(f"the failure texts: {run['results'][3:]}")
    # Three steps and two rollbacks reached the server, each audited (the log folds repeats of
    # one event into a count); the writer stores its queue a moment later.
    wait_until("the run's steps in the audit log", lambda: step_events(w.app) == before + 5)
    w.shot("05-rolled-back")
    w.screen.close_run()


def changed_mid_run(w):
    w.screen.choose("Slow")
    w.screen.server(w.web)
    w.screen.step_by_step(True)
    before = step_events(w.app)
    w.d.click("#rb-run-button")
    # Step by step asks before the first step too: nothing has run yet.
    run = w.screen.settled("the wait before the first step", ["waiting"])
    if results(run) != [None, None] or step_events(w.app) != before:
        raise Failure(f"step by step ran before Next step: {results(run)}")
    w.shot("06-step-by-step-before-first")
    w.d.click("#rb-next")
    wait_until("the first step's result", lambda: (lambda r: r and r["status"] == "waiting" and results(r) == ["success", None])(w.screen.run()), timeout=120)
    w.seed("slow", "Slow", SLOW_CHANGED)
    w.d.click("#rb-next")
    w.screen.settled("the revision refusal", ["paused"])
    if "This runbook changed after it was previewed" not in w.d.text("#rb-revision"):
        raise Failure(f"the refusal reads {w.d.text('#rb-revision')!r}")
    w.d.click("#rb-preview-again")
    run = w.screen.settled("the run after the new preview", ["success"])
    if run["results"][1]["stdout"] != "two again\n" or run["results"][0]["stdout"] != "one\n":
        raise Failure(f"the results after the change: {run['results']}")
    w.screen.close_run()


def secret_runbook(w):
    w.screen.choose("Secret digest")
    w.screen.server(w.web)
    w.screen.step_by_step(False)
    if "/bin/sh" not in (w.d.text("#rb-preview-steps .rb-secret-note") or ""):
        raise Failure("the secret step's note is missing")
    w.d.click("#rb-run-button")
    w.screen.settled("the refused secret step", ["failure"])
    want = "the runbook secret db_pw is not stored on this device; set it next to the variable"
    if w.d.wait_text("#rb-variables-error", want) != want:
        raise Failure("the refusal is not beside the variable")
    w.screen.close_run()
    w.d.click("#rb-set-secret-db_pw")
    w.d.type("#rb-secret-value", SECRET)
    w.shot("06-secret-dialog")
    w.d.click("#rb-secret-save")
    wait_until("the secret dialog to close", lambda: not w.app.exists("#rb-secret-value"))
    seen = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            out = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
            if SECRET in out:
                seen.append(out)
    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        w.d.click("#rb-run-button")
        wait_until("the running secret step", lambda: (w.screen.run() or {}).get("running") is not None)
        if "Step 1 of 1 on rb-web" not in (w.d.text("#rb-progress") or ""):
            raise Failure(f"the progress reads {w.d.text('#rb-progress')!r}")
        w.shot("07-running-step")
        run = w.screen.settled("the secret step", ["success", "failure"])
    finally:
        stop.set()
        sampler.join()
    if seen:
        raise Failure("the secret was seen in a process's arguments")
    digest = hashlib.sha256(SECRET.encode()).hexdigest() + "  -\n"
    if run["status"] != "success" or run["results"][0]["stdout"] != digest:
        raise Failure(f"the secret step gave {run['results'][0]}")
    if SECRET in json.dumps(run):
        raise Failure("the run holds the secret")
    w.screen.close_run()


def production_rollback(w):
    w.screen.choose("Harmless undo")
    w.screen.server(w.prod)
    w.screen.step_by_step(False)
    w.d.click("#rb-run-button")
    w.screen.settled("the run", ["success"])
    w.d.click(".rb-rollback-one")
    w.screen.settled("the rollback's confirmation", ["confirm"])
    w.d.click("#rb-confirm-run")
    run = w.screen.settled("the rollback", ["rolled_back"])
    if run["rollbacks"][0]["stdout"] != "unmade\n":
        raise Failure(f"the rollback gave {run['rollbacks']}")
    w.screen.close_run()


def paste(w, text):
    wait_until("the editor", lambda: w.d.run("return window.__klvTest.runbookSetText(arguments[0]);", text))


def draft(w):
    # A new runbook's text is checked and previewed in the editor before it is saved.
    w.d.click("#rb-new")
    paste(w, "name: Draft\nsteps:\n  - name: a\n    command: 'true'\n    timeout_seconds: 0\n")
    wait_until("the draft's issue", lambda: "timeout" in (w.d.text("#rb-issues") if w.app.exists("#rb-issues") else ""))
    paste(w, "name: Draft\nsteps:\n  - name: a\n    command: 'rm -rf /tmp/x'\n")
    wait_until("the draft's preview", lambda: w.app.exists("#rb-edit-preview #rb-preview-steps") and "destructive" in w.d.text("#rb-edit-preview #rb-preview-steps"))
    w.shot("08-draft")
    paste(w, "name: Draft\nsteps:\n  - name: a\n   command: x\n")
    wait_until("the reader's issue with its line", lambda: w.app.exists(".rb-issue-line"))
    if w.d.text(".rb-issue-line") != "line 4" or [m["line"] for m in w.screen.state()["marks"]] != [4]:
        raise Failure(f"the reader's issue reads {w.d.text('#rb-issues')!r}")
    wait_until("the marked line", lambda: w.d.run("return document.querySelectorAll('#rb-editor .cm-issue-line').length;") == 1)
    w.shot("09-draft-issue")


def lock_during_run(w):
    w.app.ok("app_lock_set_passphrase", {"next": PASSPHRASE})
    w.screen.choose("Pause")
    w.screen.server(w.web)
    w.screen.step_by_step(False)
    w.d.click("#rb-run-button")
    wait_until("the running first step", lambda: ((w.screen.run() or {}).get("running") or {}).get("index") == 0)
    # Locked while the first step runs: it ends, and the second is refused until the unlock.
    w.app.ok("app_lock_engage")
    run = w.screen.settled("the paused run", ["paused"])
    wait_until("the locked screen", lambda: w.app.exists("#unlock-passphrase"))
    if run["pause"]["kind"] != "locked" or run["results"][0]["stdout"] != "waited\n":
        raise Failure(f"the run while locked: {run}")
    w.d.type("#unlock-passphrase", PASSPHRASE)
    w.d.click("#unlock")
    wait_until("the workspace after the unlock", lambda: w.app.exists(".frame"))
    if not w.app.exists("#rb-continue"):
        w.d.click("#rail-runbooks")
    w.d.click("#rb-continue")
    run = w.screen.settled("the continued run", ["success"])
    if run["results"][1]["stdout"] != "after\n":
        raise Failure(f"the continued run: {run['results']}")
    w.screen.close_run()


def reload_mid_run(w):
    w.screen.choose("Pause")
    w.screen.server(w.web)
    w.screen.step_by_step(False)
    w.d.click("#rb-run-button")
    wait_until("the running first step", lambda: ((w.screen.run() or {}).get("running") or {}).get("index") == 0)
    w.d.run("location.reload(); return true;")
    wait_until("the page after the reload", lambda: w.d.run("return document.body.dataset.ready === 'true';"))
    w.d.click("#rail-runbooks")
    run = w.screen.settled("the run after the reload", ["waiting"])
    if run["results"][0]["stderr"] != "result unknown: the page was reloaded while it ran" or run["results"][1] is not None:
        raise Failure(f"the run after the reload: {run['results']}")
    w.shot("10-after-reload")
    w.d.click("#rb-next")
    run = w.screen.settled("the run from the next step", ["success"])
    if run["results"][1]["stdout"] != "after\n":
        raise Failure(f"the run after the reload: {run['results']}")
    w.screen.close_run()


CASES = [library_and_health_check, deploy_confirm_fail_rollback, changed_mid_run, secret_runbook, production_rollback,
         lock_during_run, reload_mid_run, draft]


class World:
    pass


def main():
    exe, peer_exe, seed_exe, artefacts, suppressions = sys.argv[1:6]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-runbooks-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        data = os.path.join(peers.home, DATA)
        os.makedirs(data, exist_ok=True)

        def seed(rid, name, text):
            path = os.path.join(root, rid + ".yaml")
            with open(path, "w") as f:
                f.write(text)
            done = subprocess.run([seed_exe, data, rid, name, path], capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                raise Failure("seeding failed: " + done.stdout + done.stderr)

        for rid, name, text in [("deploy", "Deploy", DEPLOY), ("slow", "Slow", SLOW), ("secret", "Secret digest", SECRETS),
                                ("undo", "Harmless undo", UNDO), ("pause", "Pause", PAUSE), ("markup", MARKUP_NAME, "name: markup\nsteps: [{name: a, command: 'true'}]\n")]:
            seed(rid, name, text)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        sshd = servers["own_home"]
        ids = {}
        for name, env in [("rb-web", "staging"), ("rb-prod", "Production")]:
            ids[name] = app.ok("server_save", {"input": {
                "name": name, "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
                "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"], "environment": env}})
            report = app.ok("ssh_host_identity_inspect", {"serverId": ids[name]})
            app.ok("ssh_host_identity_trust", {"serverId": ids[name], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        w.d, w.app, w.shot, w.seed = driver, app, shot, seed
        w.web, w.prod = ids["rb-web"], ids["rb-prod"]
        w.screen = Screen(driver, app)
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"runbooks e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"runbooks e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("runbooks e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(w.screen.state() if hasattr(w, "screen") else None)[-6000:])
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
