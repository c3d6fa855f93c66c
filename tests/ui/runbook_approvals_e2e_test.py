#!/usr/bin/python3
"""Runbook approvals between two people, end to end.

usage: runbook_approvals_e2e_test.py <kelvantrim> <klv_account_peer> <klv_seed_sync_account>
       <klv_sshd_peer> <artefact folder> <LSan suppressions>

Two applications, the requester's and the approver's, each under its own WebKitWebDriver with its
own home and XDG folders, X display, private D-Bus session and Secret Service (the harness of
e2e_test.py), against one fake account service (klv_account_peer --approvals: an organisation of
two accounts that asks a second person to approve every runbook run). Before each starts,
klv_seed_sync_account turns encrypted sync on in its folders and prints the account's public key,
which the service then lists. Both sign in through the Account screen.

- The requester's Approvals screen, signed out, says why approvals cannot work.
- A run of a saved runbook (its name holding markup) on the loopback sshd is refused for
  approval; Request approval… lists the approver by e-mail (holding markup, through the
  organisation API proxy); Send shows "pending". The approver's Waiting for you lists it, Open
  shows the plan with its steps and target, Approve. The requester's Check again shows
  "approved" and Continue runs the steps on the sshd; both audit logs hold their rows.
- A schedule saved enabled is refused; its request is denied on the approver's side, and the
  schedule editor's Save then says "the approval request for this exact plan was denied". Saved
  switched off, with its last run refused for approval, its row offers Request approval….
- A decision the service forges for a new request reads "unverified" and leaves the run refused
  with the gate's signature reason.
- A phone notice of an approval (Alert delivery, Open) opens it in the approver's Approvals
  screen; one of another organisation says why it cannot open, in the screen.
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
from harness.account import AccountPeer, palette_titles, Screen  # noqa: E402
from harness.runbooks import Screen as RunbooksScreen  # noqa: E402
from harness.terminals import App, install_browser  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

DATA = ".local/share/app.kelvantrim.desktop"
ORG = "3c0b8e55-6d1a-4f2b-9e7c-1a2b3c4d5e6f"
RUNBOOK_NAME = "<b>Patch</b> & reboot"
APPROVER_EMAIL = "<i>ann</i>@example.com"
PATCH = "name: '<b>Patch</b> & reboot'\nsteps:\n  - {name: update, command: 'echo patched'}\n  - {name: report, command: 'echo done'}\n"
FORGED = "name: Forged\nsteps:\n  - {name: only, command: 'echo forged'}\n"
DENIED = "the approval request for this exact plan was denied"
UNSIGNED = "does not carry a valid signature from the approver"


class Device:
    """One person's application: its peers, driver, page and screens."""

    def __init__(self, name, user):
        self.name, self.user = name, user


def text_of(w, css):
    return w.d.run(f"return document.querySelector({json.dumps(css)})?.textContent ?? null;")


def state_of(w):
    return w.d.run("return document.querySelector('#approval-request-state')?.dataset.state ?? null;")


def js_click(w, css):
    """Clicks a table row or list entry, which WebDriver's own click does not reach in WebKit."""
    wait_until(f"{css} to click", lambda: w.d.run(
        "const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;", css))


def press(w, css):
    """Brings a button to the middle of the view first: the status bar covers the bottom line."""
    wait_until(f"{css} in view", lambda: w.d.run(
        "const e = document.querySelector(arguments[0]); if (!e) return false; e.scrollIntoView({ block: 'center' }); return true;", css))
    w.d.click(css)


def audit_actions(w):
    entries = w.app.ok("audit_log_list", {"query": {"limit": 500}})
    rows = entries if isinstance(entries, list) else entries.get("entries", [])
    return [e["action"] for e in rows]


def sign_in(w, peer):
    w.screen.open()
    w.screen.wait_state("signed_out")
    w.d.click("#account-sign-in")
    w.screen.wait_state("waiting")
    peer.say("approve-as " + w.user)
    w.screen.wait_state("signed_in", timeout=20)


def signed_out(a, b, peer):
    a.d.click("#rail-approvals")
    wait_until("the reason approvals cannot work", lambda: (text_of(a, "#approvals-blocked") or "").startswith(
        "Sign in to use runbook approvals"))
    if not a.d.run("return !!document.querySelector('#approvals-blocked button');"):
        raise Failure("the signed-out line has no way to the Account screen")
    a.shot("00-signed-out")
    sign_in(a, peer)
    sign_in(b, peer)


def open_request_dialog(a):
    wait_until("the approvers", lambda: a.d.run("return document.querySelectorAll('#approval-approvers label').length;") == 1)
    # The keys go into the dialog as it opens, not to the run pane behind it.
    if not a.d.run("return !!document.activeElement?.closest('#approval-request');"):
        raise Failure("the request dialog opened without the focus")
    status = text_of(a, "#approval-request-status") or ""
    if status.startswith("No approval is required") or " · plan " not in status:
        raise Failure(f"the dialog's status reads {status!r}")
    label = (text_of(a, "#approval-approvers label") or "").strip()
    if label != APPROVER_EMAIL or a.d.run("return !!document.querySelector('#approval-approvers i');"):
        raise Failure(f"the approver reads {label!r}")


def send_request(a):
    press(a, "#approval-send")
    try:
        wait_until("the request pending", lambda: state_of(a) == "pending", timeout=40)
    except Failure as e:
        raise Failure(f"{e}; the dialog reads {text_of(a, '#approval-request')!r}")


def waiting_row(b, runbook):
    """The approver's Approvals screen, read again, with the one pending request of `runbook`."""
    if not b.d.run("return !!document.querySelector('#approvals-refresh');"):
        b.d.click("#rail-approvals")
    b.d.click("#approvals-refresh")
    return wait_until(f"the request of {runbook} waiting", lambda: b.d.run("""
        for (const tr of document.querySelectorAll('#approvals-waiting tr[data-approval]'))
          if (tr.querySelector('.approval-runbook').textContent === arguments[0]) return tr.dataset.approval;
        return null;""", runbook), timeout=40)


def open_review(b, approval_id):
    js_click(b, f"#approvals-waiting tr[data-approval='{approval_id}'] .approval-open")
    wait_until("the opened plan", lambda: b.d.run("return !!document.querySelector('#approval-review');"), timeout=40)


def decide(b, approve):
    press(b, "#approval-approve" if approve else "#approval-deny")
    wait_until("the question", lambda: b.d.run("return !!document.querySelector('#approval-confirm');"))
    question = text_of(b, "#approval-confirm p") or ""
    expected = "Approve this exact plan for 1 target?" if approve else "Deny this request?"
    if question != expected:
        raise Failure(f"the question reads {question!r}")
    if approve:
        b.shot("04-approve-confirm")
    press(b, "#approval-confirm-yes")
    wait_until("the review to close", lambda: not b.d.run("return !!document.querySelector('#approval-review');"), timeout=40)


def approved_run(a, b, peer):
    """Refused for approval, requested, opened and approved on the other device, then run."""
    a.d.click("#rail-runbooks")
    wait_until("the library", lambda: a.d.run("return document.querySelectorAll('#rb-list li').length;") >= 16)
    a.rb.choose(RUNBOOK_NAME)
    a.rb.server(a.server)
    a.rb.step_by_step(False)
    press(a, "#rb-run-button")
    wait_until("the approval refusal", lambda: "second person's approval" in (text_of(a, "#rb-refusal") or ""), timeout=40)
    if "Request approval…" not in palette_titles(a, "Request approval"):
        raise Failure("the palette does not offer Request approval… for the refused run")
    press(a, "#rb-request-approval")
    open_request_dialog(a)
    proxied = [r for r in peer.requests()["requests"] if r["path"].endswith("/runbook-approvals/approvers")]
    if not proxied:
        raise Failure("the approvers were not asked through the proxy")
    a.shot("01-request-dialog")
    send_request(a)

    approval_id = waiting_row(b, RUNBOOK_NAME)
    if b.d.run("return !!document.querySelector('#approvals-waiting b, #approvals-waiting i');"):
        raise Failure("text from the service was rendered as markup")
    person = text_of(b, f"#approvals-waiting tr[data-approval='{approval_id}'] .approval-person")
    if person != "ops@example.com":
        raise Failure(f"the requester reads {person!r}")
    b.shot("02-waiting-for-you")
    open_review(b, approval_id)
    steps = b.d.run("return [...document.querySelectorAll('#approval-steps .approval-command')].map((e) => e.textContent);")
    if steps != ["echo patched", "echo done"]:
        raise Failure(f"the opened plan's steps read {steps}")
    targets = text_of(b, "#approval-targets") or ""
    if "rb-web" not in targets or f"@{a.sshd['host']}:{a.sshd['port']}" not in targets:
        raise Failure(f"the opened plan's targets read {targets!r}")
    if text_of(b, "#approval-review-title") != RUNBOOK_NAME or b.d.run("return !!document.querySelector('#approval-review b');"):
        raise Failure("the runbook's name in the review is not its literal text")
    b.shot("03-opened-plan")
    decide(b, True)

    press(a, "#approval-check")
    wait_until("the request approved", lambda: state_of(a) == "approved", timeout=40)
    press(a, "#approval-continue")
    run = a.rb.settled("the approved run to finish", ["success", "failure", "stopped"], timeout=120)
    if run["status"] != "success":
        raise Failure(f"the approved run ended {run['status']}: {json.dumps(run)[-2000:]}")
    a.shot("05-approved-run")
    if "runbook.approval.request" not in audit_actions(a):
        raise Failure("the requester's audit log has no approval request row")
    if "runbook.approval.decide" not in audit_actions(b):
        raise Failure("the approver's audit log has no decision row")
    # The requester's own list: approved, with the approver's e-mail as text.
    a.d.click("#rail-approvals")
    wait_until("the requester's own request approved", lambda: a.d.run(
        "return document.querySelector(`#approvals-mine tr[data-approval='${arguments[0]}']`)?.dataset.status ?? null;",
        approval_id) == "approved", timeout=40)
    mine = text_of(a, f"#approvals-mine tr[data-approval='{approval_id}'] .approval-person")
    if mine != APPROVER_EMAIL:
        raise Failure(f"the approver in Your requests reads {mine!r}")


def fill(w, css, text):
    w.d.run("const i = document.querySelector(arguments[0]); i.value = arguments[1]; i.dispatchEvent(new Event('input', { bubbles: true })); return true;", css, text)


def pick(w, css, value):
    w.d.run("""const s = document.querySelector(arguments[0]); s.value = arguments[1];
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", css, value)


def schedule_form(w):
    return ((w.d.run("return window.__klvTest ? window.__klvTest.runbooks || null : null;") or {}).get("scheduleForm") or {})


def denied_schedule(a, b, peer):
    """A schedule saved enabled is refused; its request is denied, and Save says so."""
    a.d.click("#rail-schedules")
    wait_until("the Schedules screen", lambda: a.app.exists("#sh-new"))
    press(a, "#sh-new")
    wait_until("the schedule editor", lambda: a.app.exists("#sh-runbook option[value='patch']"))
    pick(a, "#sh-runbook", "patch")
    js_click(a, f"#sh-server-list li[data-server='{a.server}']")
    wait_until("the target", lambda: schedule_form(a).get("serverIds") == [a.server])
    fill(a, "#sh-cron", "0 2 * * *")
    # The next runs come a moment after the editor opens and push everything below them down:
    # arriving between a click's aim and its landing, they moved Send out from under the pointer.
    wait_until("the cron's next runs", lambda: a.d.run("return document.querySelectorAll('#sh-cron-preview li[data-time]').length;") == 5)
    if not a.d.run("return document.querySelector('#sh-enabled').checked;"):
        press(a, "#sh-enabled")
    press(a, "#sh-review-button")
    wait_until("the review", lambda: a.app.exists("#sh-review"), timeout=40)
    press(a, "#sh-save")
    wait_until("the schedule's approval refusal", lambda: "second person's approval" in (text_of(a, "#sh-error") or ""), timeout=40)
    press(a, "#sh-request-approval")
    open_request_dialog(a)
    send_request(a)

    approval_id = waiting_row(b, RUNBOOK_NAME)
    open_review(b, approval_id)
    purpose = text_of(b, "#approval-purpose") or ""
    if not purpose.startswith("schedule 0 2 * * *"):
        raise Failure(f"the opened schedule's purpose reads {purpose!r}")
    decide(b, False)

    press(a, "#approval-check")
    wait_until("the request denied", lambda: state_of(a) == "denied", timeout=40)
    js_click(a, "#approval-request .actions button:last-child")
    press(a, "#sh-save")
    wait_until("the denial on save", lambda: DENIED in (text_of(a, "#sh-error") or ""), timeout=40)
    a.shot("06-denied-schedule")


def approval_required_row(a, b, peer):
    """A schedule saved switched off, whose last run the scheduler refused for approval, offers
    Request approval… on its row."""
    press(a, "#sh-enabled")
    press(a, "#sh-save")
    wait_until("the schedule saved", lambda: not a.app.exists("#rb-schedule-editor"), timeout=40)
    sid = a.app.ok("runbook_schedules_list")[0]["id"]
    with sqlite3.connect(os.path.join(a.peers.home, DATA, "kelvantrim.db"), timeout=30) as db:
        db.execute("UPDATE runbook_schedules SET last_status = 'approval_required', last_run_at = ?, "
                   "last_detail = 'needs approval' WHERE id = ?", ("2026-01-01T00:00:00+00:00", sid))
    if a.app.ok("runbook_schedules_list")[0]["last_status"] != "approval_required":
        raise Failure("the schedule's last run was not marked refused for approval")
    # The list is read when the screen is opened again.
    js_click(a, "button[aria-label='Close Schedules']")
    wait_until("the Schedules tab closed", lambda: not a.app.exists("#sh-list"))
    a.d.click("#rail-schedules")
    row = f"#sh-list li[data-id='{sid}'] .rb-schedule-request-approval"
    wait_until("the row's Request approval…", lambda: a.app.exists(row), timeout=40)
    js_click(a, row)
    open_request_dialog(a)
    js_click(a, "#approval-request .actions button:last-child")


def forged_decision(a, b, peer):
    """The service makes a request approved by a person and key of its own: the run stays refused."""
    a.rb.close_run()
    a.d.click("#rail-runbooks")
    wait_until("the library", lambda: a.d.run("return document.querySelectorAll('#rb-list li').length;") >= 16)
    a.rb.choose("Forged")
    a.rb.server(a.server)
    a.rb.step_by_step(False)
    press(a, "#rb-run-button")
    wait_until("the approval refusal", lambda: "second person's approval" in (text_of(a, "#rb-refusal") or ""), timeout=40)
    press(a, "#rb-request-approval")
    open_request_dialog(a)
    send_request(a)
    peer.say("forge")
    press(a, "#approval-check")
    # The service says approved; this device cannot prove it, and says so.
    wait_until("the forged answer", lambda: state_of(a) == "unverified", timeout=40)
    said = text_of(a, "#approval-request-state") or ""
    if "valid signature" not in said:
        raise Failure(f"the dialog does not say why the approval is not accepted: {said!r}")
    a.shot("06b-forged-said-why")
    if a.app.exists("#approval-continue"):
        raise Failure("the dialog offers to continue on a decision it could not verify")
    js_click(a, "#approval-request .actions button:last-child")
    a.rb.close_run()
    press(a, "#rb-run-button")
    wait_until("the signature refusal", lambda: UNSIGNED in (text_of(a, "#rb-refusal") or ""), timeout=60)
    run = a.rb.run() or {}
    if any(r is not None and r.get("status") == "success" for r in run.get("results", [])):
        raise Failure("a step ran on a forged approval")
    a.shot("07-forged-refused")


def from_a_notice(a, b, peer):
    """A phone notice of an approval opens it in the approver's Approvals screen; one of another
    organisation says why it cannot open, in the screen."""
    first = peer.say("approvals")["approvals"][0]
    cases = [("5e0a1b2c-3d4e-4f5a-8b6c-7d8e9f0a1b2c", ORG, first["id"]),
             ("6f1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d", "7e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b", first["id"])]
    for notice, org, ref in cases:
        peer.say(f"notice {notice} {org} {ref}")
    b.d.click("#rail-alert_delivery")
    wait_until("the notice field", lambda: b.app.exists("#ad-notice-id"))
    b.d.type("#ad-notice-id", cases[0][0])
    press(b, "#ad-notice-open")
    wait_until("the noticed approval opened", lambda: text_of(b, "#approval-review-title") == RUNBOOK_NAME, timeout=40)
    if text_of(b, "#approval-decided") != "This request is approved; it can no longer be decided." or b.app.exists("#approval-approve"):
        raise Failure("a request decided already offers to be decided again")
    b.shot("08-from-a-notice")
    b.d.click("#rail-alert_delivery")
    wait_until("the notice field", lambda: b.app.exists("#ad-notice-id"))
    b.d.run("const i = document.querySelector('#ad-notice-id'); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true })); return true;")
    b.d.type("#ad-notice-id", cases[1][0])
    press(b, "#ad-notice-open")
    wait_until("why the other organization's approval does not open", lambda: text_of(b, "#approvals-notice-problem") ==
               "This approval belongs to another organization than the one this device is signed in to.", timeout=40)
    if b.app.exists("#approval-review"):
        raise Failure("a review is shown for another organization's approval")


CASES = [signed_out, approved_run, denied_schedule, approval_required_row, forged_decision, from_a_notice]


def main():
    exe, peer_exe, seed_exe, sshd_exe, artefacts, suppressions = sys.argv[1:7]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-approvals-e2e-")
    peer = sshd = None
    devices = []
    ok = False
    try:
        automation = os.path.join(root, "account-service.json")

        class ApprovalsPeer(AccountPeer):
            def __init__(self):
                self.proc = subprocess.Popen([peer_exe, automation, "--approvals"], stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, text=True, start_new_session=True,
                                             stderr=open(os.path.join(artefacts, "account-peer.log"), "w"))
                self.info = json.loads(self.proc.stdout.readline())

        peer = ApprovalsPeer()
        sshd, servers = start_sshd_peer(sshd_exe, artefacts)
        for name, user in [("requester", peer.info["user_id"]), ("approver", peer.info["approver_id"])]:
            w = Device(name, user)
            devices.append(w)
            w.peers = Peers(os.path.join(root, name))
            own = os.path.join(artefacts, name)
            os.makedirs(own)
            data = os.path.join(w.peers.home, DATA)
            os.makedirs(data)
            seeded = subprocess.run([seed_exe, data, user], env=w.peers.env(), capture_output=True, text=True, timeout=60)
            if seeded.returncode != 0:
                raise Failure(f"seeding the {name}'s sync account failed: {seeded.stdout}{seeded.stderr}")
            peer.say(f"key {user} {json.loads(seeded.stdout)['public_key']}")
            install_browser(w.peers.home, os.path.join(root, name))
            w.d = start_webdriver(w.peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation, **sanitizer_env(suppressions)}, own)
            start_app(w.d, exe, w.peers.home)
            w.app = App(w.d)
            w.screen = Screen(w.d)
            w.rb = RunbooksScreen(w.d, w.app)
            w.shot = (lambda w: lambda shot: x_screenshot(w.d, w.peers.display, os.path.join(artefacts, shot + ".png")))(w)
        a, b = devices
        a.sshd = servers["own_home"]
        a.server = a.app.ok("server_save", {"input": {
            "name": "rb-web", "host": a.sshd["host"], "port": a.sshd["port"], "username": a.sshd["user"],
            "auth_type": "key", "private_key_path": a.sshd["key"], "protocols": ["ssh"], "environment": "staging"}})
        report = a.app.ok("ssh_host_identity_inspect", {"serverId": a.server})
        a.app.ok("ssh_host_identity_trust", {"serverId": a.server, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        for rid, name, text in [("patch", RUNBOOK_NAME, PATCH), ("forged", "Forged", FORGED)]:
            a.app.ok("runbook_save", {"id": rid, "name": name, "description": "", "contentYaml": text})
        started = time.monotonic()
        for case in CASES:
            case(a, b, peer)
            print(f"approvals e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        for w in devices:
            w.d.end()
        ok = True
        print(f"approvals e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        for w in devices:
            if hasattr(w, "d"):
                report_failure(f"approvals e2e ({w.name})", e, w.peers,
                               lambda w=w: x_screenshot(w.d, w.peers.display, os.path.join(artefacts, f"failure-{w.name}.png")))
        if not devices:
            report_failure("approvals e2e", e, None, lambda: None)
    finally:
        if peer:
            peer.stop()
        stop_sshd_peer(sshd)
        for w in devices:
            w.peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
