#!/usr/bin/python3
"""The runbook library, versions, run history and schedules, end to end.

usage: runbook_library_e2e_test.py <kelvantrim> <klv_sshd_peer> <klv_seed_runbooks> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with TZ=Europe/Berlin,
servers on the loopback sshd of klv_sshd_peer saved through the bridge (one of them
"Production"), the built-in runbooks and two runbooks written by klv_seed_runbooks (one named
like markup). A new runbook's issues are marked on their lines in the editor; saves, an identical
save, the diff of an old version and its restore; a built-in runbook read-only, duplicated and
refused through the bridge; a stored secret pasted into the text refused; import of a commented
file byte for byte, a .txt refused, export of the same bytes; a run on the sshd in the History
tab and on the Runbook runs screen; schedules refused and previewed, reviewed (its plan hash the
Python oracle's), saved once production is allowed, switched off by a change of the runbook
(the pinned one kept), switched on again by a review and deleted; unsaved text kept over a lock
and over a reload right after the last change.
Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, unlock, wait_until, x_screenshot  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ORACLE = os.path.join(HERE, "..", "runbooks", "plan_hash_oracle.py")
DATA = ".local/share/app.kelvantrim.desktop"
MARKUP_NAME = "<img src=x onerror=alert(1)>"
PASSPHRASE = "runbook library window test"
SECRET = "Lq9-library-window-s3cret"
BUILTIN_REFUSAL = "Built-in runbooks are updated with Kelvantrim; duplicate one to edit it."

READER_ERROR = "name: Library\nsteps:\n  - name: a\n   command: x\n"
BAD_WHEN = """name: Library
description: made in the window
steps:
  - name: one
    command: echo one
  - name: two
    command: echo two
  - name: three
    command: echo three
    when: 'vars.x =='
"""
GOOD = """name: Library
description: made in the window
steps:
  - name: one
    command: echo one
  - name: two
    command: echo two
"""
EDIT_2 = GOOD.replace("echo two", "echo two, edited")
EDIT_3 = EDIT_2.replace("echo one", "echo one, edited")

SCHEDULED = """name: Nightly clean
steps:
  - {name: look, command: 'echo looking'}
  - {name: clean, command: 'rm -rf /tmp/klv-library-e2e-none'}
"""

IMPORTED = """# A runbook kept in a file, its comments kept.
name: Imported   # trailing comment
steps:
  # the only step
  - {name: hello, command: 'echo hello'}
"""


class Screen:
    def __init__(self, driver, app):
        self.d = driver
        self.app = app

    def state(self):
        return self.d.run("return window.__klvTest ? window.__klvTest.runbooks || null : null;")

    def choose(self, name):
        wait_until(f"{name} in the library", lambda: self.d.run("""for (const li of document.querySelectorAll('#rb-list li')) {
                        const n = li.querySelector('.rb-list-name');
                        if (n && n.textContent === arguments[0]) { li.click(); return true; } }
                      return false;""", name))
        # Unsaved text left behind is discarded when asked.
        if self.app.exists("#rb-discard"):
            self.d.click("#rb-discard-yes")
        wait_until(f"{name} chosen", lambda: self.d.run("const s = document.querySelector('#rb-list li.selected .rb-list-name'); return !!s && s.textContent === arguments[0];", name))

    def tab(self, name):
        self.d.click(f"#rb-tab-{name}")

    def set_text(self, text):
        wait_until("the editor", lambda: self.d.run("return window.__klvTest.runbookSetText(arguments[0]);", text))
        wait_until("the draft's text", lambda: ((self.state() or {}).get("draft") or {}).get("text") == text)

    def marks(self):
        return [m["line"] for m in (self.state() or {}).get("marks") or []]

    def wait_marks(self, lines, what):
        wait_until(what, lambda: self.marks() == lines)
        wait_until(f"{what} in the editor", lambda: self.d.run("return document.querySelectorAll('#rb-editor .cm-issue-line').length;") == len(lines))


def js_click(d, css):
    """Clicks a table row or list entry, which WebDriver's own click does not reach in WebKit."""
    wait_until(f"{css} to click", lambda: d.run("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;", css))


def audit(app, action):
    entries = app.ok("audit_log_list", {"query": {"limit": 500}})
    rows = entries if isinstance(entries, list) else entries.get("entries", [])
    return [e for e in rows if e["action"] == action]


def runbook_id(app, name):
    return next(r["id"] for r in app.ok("runbooks_list") if r["name"] == name)


def versions(app, rid):
    return app.ok("runbook_versions_list", {"runbookId": rid})


def new_runbook_versions_restore(w):
    w.d.click("#rail-runbooks")
    wait_until("the library", lambda: w.d.run("return document.querySelectorAll('#rb-list li').length;") >= 17)
    if w.d.run("return document.querySelectorAll('#rb-list img').length;") != 0:
        raise Failure("a runbook named like markup made an element")
    w.d.click("#rb-new")
    w.screen.set_text(READER_ERROR)
    w.screen.wait_marks([4], "the reader's issue on line 4")
    w.screen.set_text(BAD_WHEN)
    w.screen.wait_marks([10], "the condition's issue on its when line")
    if "line 10" not in w.d.text("#rb-issues"):
        raise Failure(f"the issues read {w.d.text('#rb-issues')!r}")
    w.shot("01-editor-marks")
    w.screen.set_text(GOOD)
    w.screen.wait_marks([], "no issue left")
    wait_until("the preview beside the text", lambda: w.app.exists("#rb-edit-preview #rb-preview-steps"))
    if w.d.run("return document.querySelector('#rb-edit-name').value;") != "Library":
        raise Failure("the name does not follow the document's")
    w.d.click("#rb-save")
    wait_until("the saved runbook", lambda: any(r["name"] == "Library" for r in w.app.ok("runbooks_list")))
    rid = runbook_id(w.app, "Library")
    wait_until("version 1", lambda: [v["number"] for v in versions(w.app, rid)] == [1])
    for n, text in [(2, EDIT_2), (3, EDIT_3)]:
        # The saved runbook opens in its own Edit tab.
        wait_until("the saved runbook's editor", lambda: w.app.exists("#rb-tab-edit[aria-selected='true']") and (w.screen.state().get("draft") or {}).get("id") == rid)
        w.screen.set_text(text)
        w.d.click("#rb-save")
        wait_until(f"version {n}", lambda: len(versions(w.app, rid)) == n)
        wait_until(f"version {n} in the editor", lambda: (w.screen.state().get("draft") or {}).get("savedText") == text)
    # The same text again makes no version.
    w.app.ok("runbook_save", {"id": rid, "name": "Library", "description": "made in the window", "contentYaml": EDIT_3})
    if [v["number"] for v in versions(w.app, rid)] != [3, 2, 1]:
        raise Failure(f"the versions after an identical save: {versions(w.app, rid)}")
    w.screen.tab("versions")
    wait_until("the version list", lambda: w.d.run("return document.querySelectorAll('#rb-version-list tbody tr').length;") == 3)
    js_click(w.d, "#rb-version-list tr[data-number='1']")
    wait_until("the diff of version 1", lambda: w.app.exists("#rb-version-diff .diff-removed"))
    diff = w.d.text("#rb-version-diff")
    if "- " not in diff or "echo two, edited" not in diff:
        raise Failure(f"the diff reads {diff!r}")
    w.shot("02-versions-diff")
    w.d.click("#rb-restore")
    if w.d.text("#rb-restore-question-text") != "Restore version 1? It is saved as version 4.":
        raise Failure(f"the restore question reads {w.d.text('#rb-restore-question-text')!r}")
    w.d.click("#rb-restore-question-yes")
    wait_until("version 4", lambda: len(versions(w.app, rid)) == 4)
    top = versions(w.app, rid)[0]
    if top["number"] != 4 or top["source"] != "restore" or top["restored_from"] != 1 or top["content_yaml"] != GOOD:
        raise Failure(f"the restored version: {top}")
    wait_until("the restored row", lambda: "restored from version 1" in w.d.text("#rb-version-list tr[data-number='4']"))
    w.rid = rid


def builtin_and_secret(w):
    builtin = next(r for r in w.app.ok("runbooks_list") if r["builtin"])
    w.screen.choose(builtin["name"])
    w.screen.tab("edit")
    wait_until("the read-only built-in", lambda: w.app.exists("#rb-readonly") and (w.screen.state() or {}).get("readOnly"))
    if w.d.run("return document.querySelector('#rb-edit .cm-content').getAttribute('contenteditable');") != "false":
        raise Failure("the built-in runbook's text is editable")
    refused = w.app.invoke("runbook_save", {"id": builtin["id"], "name": builtin["name"], "description": "", "contentYaml": builtin["content_yaml"]})
    if refused.get("error", {}).get("message") != BUILTIN_REFUSAL:
        raise Failure(f"saving the built-in id: {refused}")
    w.d.click("#rb-duplicate")
    wait_until("the copy's editor", lambda: (w.screen.state().get("draft") or {}).get("name") == f"Copy of {builtin['name']}")
    w.d.click("#rb-save")
    wait_until("the saved copy", lambda: any(r["name"] == f"Copy of {builtin['name']}" and not r["builtin"] for r in w.app.ok("runbooks_list")))
    # A secret set from the editor and pasted into the text is refused as a stored credential.
    w.d.click("#rb-new")
    w.screen.set_text("name: Secretive\nvariables:\n  lib_pw: {type: secret}\nsteps:\n  - {name: a, command: 'true'}\n")
    wait_until("the secret's button", lambda: w.app.exists("#rb-edit-secret-lib_pw"))
    w.d.click("#rb-edit-secret-lib_pw")
    w.d.type("#rb-secret-value", SECRET)
    w.d.click("#rb-secret-save")
    w.app.wait_gone("#rb-secret-value", "the secret dialog to close")
    w.screen.set_text(f"name: Secretive\nsteps:\n  - {{name: a, command: 'echo {SECRET}'}}\n")
    w.d.click("#rb-save")
    wait_until("the credential refusal", lambda: w.app.exists("#rb-edit .field-error, #rb-edit .error-line, #rb-edit [role=alert]"))
    if any(r["name"] == "Secretive" for r in w.app.ok("runbooks_list")):
        raise Failure("a runbook holding a stored secret was saved")
    if SECRET in w.d.run("return document.body.innerText;").replace(f"echo {SECRET}", ""):
        raise Failure("the refusal shows the secret")


def import_export(w):
    good = os.path.join(w.root, "commented.yaml")
    with open(good, "w") as f:
        f.write(IMPORTED)
    bad = os.path.join(w.root, "notes.txt")
    with open(bad, "w") as f:
        f.write(IMPORTED)
    w.d.click("#rb-import-open")
    w.d.type("#rb-import-path", bad)
    w.d.click("#rb-import-read")
    wait_until("the .txt refusal", lambda: w.app.exists("#rb-import-error"))
    w.d.run("const i = document.querySelector('#rb-import-path'); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true })); return true;")
    w.d.type("#rb-import-path", good)
    w.shot("03-import")
    w.d.click("#rb-import-read")
    # The refused runbook's text is still unsaved: leaving it asks first.
    wait_until("the discard question", lambda: w.app.exists("#rb-discard"))
    if w.d.text("#rb-discard-text") != "Discard changes?":
        raise Failure(f"the question reads {w.d.text('#rb-discard-text')!r}")
    w.d.click("#rb-discard-yes")
    wait_until("the imported text", lambda: ((w.screen.state() or {}).get("draft") or {}).get("text") == IMPORTED)
    if (w.screen.state()["draft"] or {}).get("id") is not None:
        raise Failure("an import was saved before the person saved it")
    wait_until("the editor's text", lambda: "# the only step" in w.d.text("#rb-editor .cm-content"))
    w.shot("04-imported")
    w.d.click("#rb-export")
    exported = os.path.join(w.saved, "Imported.yaml")
    wait_until("the exported file", lambda: os.path.exists(exported) and os.path.getsize(exported) == len(IMPORTED.encode()))
    with open(exported, "rb") as f:
        if f.read() != IMPORTED.encode():
            raise Failure("the export differs from the imported text")


def run_history(w):
    w.screen.choose("Library")
    w.screen.tab("run")
    wait_until("the run form", lambda: w.app.exists("#rb-server"))
    w.d.run("""const s = document.querySelector('#rb-server'); s.value = arguments[0];
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", w.web)
    if w.d.run("return document.querySelector('#rb-step-by-step').checked;"):
        w.d.click("#rb-step-by-step")
    wait_until("Run enabled", lambda: not w.d.run("return document.querySelector('#rb-run-button').disabled;"))
    w.d.click("#rb-run-button")
    wait_until("the run to end and be recorded", lambda: ((w.screen.state() or {}).get("run") or {}).get("record") == "recorded", timeout=120)
    runs = w.app.ok("runbook_runs_list", {"limit": 100})
    mine = [r for r in runs if r["runbook_id"] == w.rid]
    if len(mine) != 1 or mine[0]["status"] != "success" or len(mine[0]["results"]) != 2:
        raise Failure(f"the recorded runs: {mine}")
    w.d.click("#rb-close-run")
    w.screen.tab("history")
    wait_until("the History tab's row", lambda: w.d.run("return document.querySelectorAll('#rb-history .rb-run-row').length;") == 1)
    w.d.click("#rail-runbook_runs")
    wait_until("the Runbook runs screen", lambda: w.d.run("return document.querySelectorAll('#rb-runs .rb-run-row').length;") >= 1)
    js_click(w.d, f"#rb-runs .rb-run-row[data-id='{mine[0]['id']}']")
    wait_until("the run's results", lambda: w.d.run("return document.querySelectorAll('.rb-run-results .rb-result').length;") == 2)
    row = w.d.text(f"#rb-runs .rb-run-row[data-id='{mine[0]['id']}']")
    if "Library" not in row or "rb-web" not in row or "by you" not in row or "success" not in row:
        raise Failure(f"the run's row reads {row!r}")
    w.shot("05-runs")


def fill_cron(w, text):
    w.d.run("const i = document.querySelector('#sh-cron'); i.value = arguments[0]; i.dispatchEvent(new Event('input', { bubbles: true })); return true;", text)


def pick(w, css, value):
    w.d.run("""const s = document.querySelector(arguments[0]); s.value = arguments[1];
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", css, value)


def new_schedule(w, rid, version_id=None):
    w.d.click("#sh-new")
    wait_until("the schedule editor", lambda: w.app.exists("#sh-runbook option[value='%s']" % rid))
    pick(w, "#sh-runbook", rid)
    if version_id:
        wait_until("the versions", lambda: w.app.exists("#sh-version option[value='%s']" % version_id))
        pick(w, "#sh-version", version_id)
    for sid in (w.web, w.prod):
        wait_until("the server choice", lambda: w.app.exists(f"#sh-server-list li[data-server='{sid}']"))
        js_click(w.d, f"#sh-server-list li[data-server='{sid}']")
    wait_until("two targets", lambda: len(((w.screen.state() or {}).get("scheduleForm") or {}).get("serverIds", [])) == 2)


def review(w):
    w.d.click("#sh-review-button")
    return wait_until("the review", lambda: w.app.exists("#sh-review") and (w.screen.state() or {}).get("scheduleReview"))["review"]


def schedules(w):
    rid = runbook_id(w.app, "Nightly clean")
    w.d.click("#rail-schedules")
    wait_until("the Schedules screen", lambda: w.app.exists("#sh-zone"))
    if "Europe/Berlin" not in w.d.text("#sh-zone"):
        raise Failure(f"the zone line reads {w.d.text('#sh-zone')!r}")
    new_schedule(w, rid)
    fill_cron(w, "*/4 * * * *")
    wait_until("the frequency refusal beside cron", lambda: "at most every 5 minutes" in (w.d.text("#sh-cron-error") if w.app.exists("#sh-cron-error") else ""))
    fill_cron(w, "0 2 * * *")
    wait_until("five runs", lambda: w.d.run("return document.querySelectorAll('#sh-cron-preview li').length;") == 5)
    times = w.d.run("return [...document.querySelectorAll('#sh-cron-preview li')].map((li) => li.dataset.time);")
    zone = subprocess.run([sys.executable, "-c", "import sys, datetime, zoneinfo\n"
                           "for t in sys.argv[1:]:\n"
                           "  d = datetime.datetime.fromisoformat(t)\n"
                           "  print(d.astimezone(zoneinfo.ZoneInfo('Europe/Berlin')).isoformat())", *times],
                          capture_output=True, text=True, check=True).stdout.split()
    if times != zone or any("T02:00:00" not in t for t in times):
        raise Failure(f"the preview {times} is not 02:00 with zoneinfo's offsets {zone}")
    got = review(w)
    if "rb-prod" not in w.d.text("#sh-review-production") or "clean" not in w.d.text("#sh-review-steps"):
        raise Failure("the review lacks the production target or the destructive step")
    preview = w.app.ok("runbook_preview_saved", {"runbookId": rid})
    oracle = subprocess.run([sys.executable, ORACLE], input=json.dumps([{"on_failure": preview["spec"]["on_failure"], "steps": preview["steps"]}]),
                            capture_output=True, text=True, check=True)
    if json.loads(oracle.stdout)[0][1] != got["plan_hash"]:
        raise Failure(f"the plan hash {got['plan_hash']} is not the oracle's {oracle.stdout}")
    w.shot("06-schedule-review")
    w.d.click("#sh-save")
    wait_until("the unattended refusal", lambda: w.app.exists("#sh-error-allow_unattended_confirmations"))
    w.d.click("#sh-unattended")
    if w.app.exists("#sh-review") or not w.d.run("return document.querySelector('#sh-save').disabled;"):
        raise Failure("a change of the form kept its review")
    review(w)
    w.d.click("#sh-save")
    wait_until("the production refusal", lambda: w.app.exists("#sh-error-allow_production"))
    w.d.click("#sh-production")
    review(w)
    w.d.click("#sh-save")
    wait_until("the saved schedule", lambda: w.d.run("return document.querySelectorAll('#sh-list .rb-schedule').length;") == 1)
    # A second one pinned to version 1.
    v1 = versions(w.app, rid)[0]["id"]
    new_schedule(w, rid, v1)
    fill_cron(w, "30 3 * * 1-5")
    w.d.click("#sh-unattended")
    w.d.click("#sh-production")
    review(w)
    w.d.click("#sh-save")
    wait_until("two schedules", lambda: w.d.run("return document.querySelectorAll('#sh-list .rb-schedule').length;") == 2)
    listed = w.app.ok("runbook_schedules_list")
    unpinned = next(s for s in listed if s["cron"] == "0 2 * * *")
    pinned = next(s for s in listed if s["cron"] == "30 3 * * 1-5")
    # A save pins the version current at save; a schedule from before versions existed has none,
    # and follows the runbook. The first one is made such a schedule in the database itself.
    if unpinned["runbook_version"] != 1 or pinned["runbook_version_id"] != v1:
        raise Failure(f"the saved versions: {listed}")
    db = sqlite3.connect(os.path.join(w.data, "kelvantrim.db"), timeout=30)
    with db:
        db.execute("UPDATE runbook_schedules SET runbook_version_id = NULL WHERE id = ?", (unpinned["id"],))
    db.close()
    if not unpinned["enabled"] or not unpinned["next_run_at"] or not unpinned["next_run_at"].endswith("Z"):
        raise Failure(f"the saved schedule: {unpinned}")
    # A change of one command switches off the schedule whose plan it changes, not the pinned one.
    before = len(audit(w.app, "runbook.schedule.disable"))
    w.app.ok("runbook_save", {"id": rid, "name": "Nightly clean", "description": "", "contentYaml": SCHEDULED.replace("echo looking", "echo looking again")})
    listed = {s["id"]: s for s in w.app.ok("runbook_schedules_list")}
    if listed[unpinned["id"]]["enabled"] or listed[unpinned["id"]]["disabled_reason"] != "runbook_changed" or not listed[pinned["id"]]["enabled"]:
        raise Failure(f"after the change: {listed}")
    if len(audit(w.app, "runbook.schedule.disable")) != before + 1:
        raise Failure("the change did not leave one runbook.schedule.disable row")
    w.d.click("#rail-runbooks")
    w.d.click("#rail-schedules")
    row = f"#sh-list .rb-schedule[data-id='{unpinned['id']}']"
    wait_until("the changed mark", lambda: w.app.exists(f"{row} .rb-changed"))
    w.d.click(f"{row} .rb-schedule-switch")
    wait_until("the switch's refusal", lambda: w.app.exists(f"{row} .rb-schedule-error"))
    if w.d.text(f"{row} .rb-schedule-error") != "the runbook changed since this schedule was reviewed; open it and save it again":
        raise Failure(f"the switch's refusal reads {w.d.text(row + ' .rb-schedule-error')!r}")
    w.shot("07-changed-schedule")
    w.d.click(f"{row} .rb-schedule-edit")
    review(w)
    w.d.click("#sh-save")
    wait_until("the schedule switched on again", lambda: next(s for s in w.app.ok("runbook_schedules_list") if s["id"] == unpinned["id"])["enabled"])
    wait_until("the row", lambda: w.app.exists(f"{row} .rb-schedule-delete"))
    w.d.click(f"{row} .rb-schedule-delete")
    w.d.click("#rb-schedule-delete-question-yes")
    wait_until("the deleted schedule", lambda: all(s["id"] != unpinned["id"] for s in w.app.ok("runbook_schedules_list")))


def lock_keeps_text(w):
    w.d.click("#rail-runbooks")
    w.screen.choose("Library")
    w.screen.tab("edit")
    wait_until("the editor", lambda: ((w.screen.state() or {}).get("draft") or {}).get("id") == w.rid)
    kept = GOOD + "# not saved yet\n"
    w.screen.set_text(kept)
    w.d.click("#rail-lock")
    wait_until("the lock settings", lambda: w.app.exists("#lock-next"))
    w.d.type("#lock-next", PASSPHRASE)
    w.d.type("#lock-confirm", PASSPHRASE)
    w.d.click("#lock-set")
    wait_until("Lock now", lambda: w.app.exists("#lock-now") and not w.d.run("return document.querySelector('#lock-now').disabled;"))
    w.d.click("#lock-now")
    wait_until("the locked screen", lambda: w.app.exists("#unlock-passphrase"))
    w.d.type("#unlock-passphrase", PASSPHRASE)
    w.d.click("#unlock")
    wait_until("the workspace after the unlock", lambda: w.app.exists(".frame"))
    w.d.click("#rail-runbooks")
    if not w.app.exists("#rb-edit"):
        w.screen.choose("Library")
        w.screen.tab("edit")
    wait_until("the unsaved text after the unlock", lambda: ((w.screen.state() or {}).get("draft") or {}).get("text") == kept)
    if not w.app.exists("#rb-unsaved"):
        raise Failure("the kept text is not marked unsaved")
    # The draft is written once typing pauses: a reload within that pause still finds the text.
    typed = kept + "# typed just before a reload\n"
    if not w.d.run("const ok = window.__klvTest.runbookSetText(arguments[0]);"
                   "if (ok) { window.__klvBeforeReload = true; location.reload(); } return ok;", typed):
        raise Failure("the editor took no text before the reload")
    wait_until("the page after the reload", lambda: w.d.run(
        "return !window.__klvBeforeReload && document.body.dataset.ready === 'true';"))
    if w.app.exists("#unlock-passphrase"):
        unlock(w.d, PASSPHRASE)
    w.d.click("#rail-runbooks")
    if not w.app.exists("#rb-edit"):
        w.screen.choose("Library")
        w.screen.tab("edit")
    wait_until("the text typed before the reload", lambda: ((w.screen.state() or {}).get("draft") or {}).get("text") == typed)


CASES = [new_runbook_versions_restore, builtin_and_secret, import_export, run_history, schedules, lock_keeps_text]


class World:
    pass


def main():
    exe, peer_exe, seed_exe, artefacts, suppressions = sys.argv[1:6]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-runbook-library-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        data = os.path.join(peers.home, DATA)
        os.makedirs(data, exist_ok=True)
        for rid, name, text in [("nightly", "Nightly clean", SCHEDULED), ("markup", MARKUP_NAME, "name: markup\nsteps: [{name: a, command: 'true'}]\n")]:
            path = os.path.join(root, rid + ".yaml")
            with open(path, "w") as f:
                f.write(text)
            done = subprocess.run([seed_exe, data, rid, name, path], capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                raise Failure("seeding failed: " + done.stdout + done.stderr)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, {"TZ": "Europe/Berlin", "KLV_AUTOMATION_SAVE_DIR": peers.saved, **sanitizer_env(suppressions)}, artefacts)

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
        w.d, w.app, w.shot, w.root, w.saved, w.data = driver, app, shot, root, peers.saved, data
        w.web, w.prod = ids["rb-web"], ids["rb-prod"]
        w.screen = Screen(driver, app)
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"runbook library e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"runbook library e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("runbook library e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(w.screen.state() if hasattr(w, "screen") else None)[-6000:])
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
