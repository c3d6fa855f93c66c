#!/usr/bin/python3
"""The Approvals screen, end to end.

usage: runbook_approvals_e2e_test.py <kelvantrim> <klv_account_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), pointed through the
automation file at the fake account service of klv_account_peer started with --approvals, which
lists one request of another member. Signed out, the screen says why approvals cannot work and
links to Account; signed in through the Account screen, Waiting for you lists the request with
its runbook name and requester holding markup shown literally; opening it, which has no sealed
copy for this account, says why in the screen; the palette offers Approvals. Screenshots are kept
in the artefact folder. A run of a saved runbook is refused for approval, and Request approval…
lists the one approver by e-mail through the organisation API proxy; sending says that this
person has not turned on encrypted sync. Standard library only.
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402
from terminals_e2e_test import App, install_browser  # noqa: E402
from account_e2e_test import AccountPeer, Screen, palette_titles, sign_in  # noqa: E402
from runbooks_e2e_test import Screen as RunbooksScreen  # noqa: E402


class World:
    pass


def text_of(w, css):
    return w.d.run(f"return document.querySelector({json.dumps(css)})?.textContent ?? null;")


def signed_out(w):
    w.d.click("#rail-approvals")
    wait_until("the reason approvals cannot work", lambda: (text_of(w, "#approvals-blocked") or "").startswith(
        "Sign in to use runbook approvals"))
    if not w.d.run("return !!document.querySelector('#approvals-blocked button');"):
        raise Failure("the signed-out line has no way to the Account screen")
    w.shot("00-signed-out")


def waiting_for_you(w):
    sign_in(w)
    w.peer.say("approve")
    w.screen.wait_state("signed_in", timeout=10)
    w.d.click("#rail-approvals")
    # Shown again, the screen reads the list again.
    wait_until("the request waiting for this account", lambda: w.d.run(
        "return document.querySelectorAll('#approvals-waiting tr[data-approval]').length;") == 1, timeout=40)
    if text_of(w, "#approvals-waiting .approval-runbook") != "<b>Patch</b> & reboot":
        raise Failure(f"the runbook reads {text_of(w, '#approvals-waiting .approval-runbook')!r}")
    if text_of(w, "#approvals-waiting .approval-person") != "<i>ann</i>@example.com":
        raise Failure(f"the requester reads {text_of(w, '#approvals-waiting .approval-person')!r}")
    if w.d.run("return !!document.querySelector('#approvals-waiting b, #approvals-waiting i');"):
        raise Failure("text from the service was rendered as markup")
    if text_of(w, "#approvals-waiting .approval-status") != "pending":
        raise Failure("the request is not shown as pending")
    if text_of(w, "#approvals-mine-empty") != "None.":
        raise Failure("this account's own requests are not empty")
    w.shot("01-waiting-for-you")


def opened_without_a_copy(w):
    w.d.click("#approvals-waiting .approval-open")
    wait_until("the reason the request does not open", lambda: text_of(w, ".approvals .error-text") ==
               "this request was not sent to you")
    if w.d.run("return !!document.querySelector('#approval-review');"):
        raise Failure("a review is shown for a request that did not open")
    w.shot("02-not-sent-to-you")
    if "Approvals" not in palette_titles(w, "Approvals"):
        raise Failure("the palette does not offer Approvals")


def run_refused_and_request(w):
    """A run the organisation wants approved is refused before any server is reached; Request
    approval… lists the approver by e-mail through the proxy, and Send says why it cannot go."""
    w.app.ok("runbook_save", {"id": "patch", "name": "Patch", "description": "",
                              "contentYaml": "name: Patch\nsteps:\n  - {name: update, command: 'echo patched'}\n"})
    server = w.app.ok("server_save", {"input": {"name": "web-1", "host": "127.0.0.1", "port": 1, "username": "ops",
                                                "auth_type": "password", "protocols": ["ssh"], "environment": "staging"}})
    rb = RunbooksScreen(w.d, w.app)
    w.d.click("#rail-runbooks")
    wait_until("the library", lambda: w.d.run("return document.querySelectorAll('#rb-list li').length;") >= 16)
    rb.choose("Patch")
    rb.server(server)
    rb.step_by_step(False)
    w.d.click("#rb-run-button")
    wait_until("the approval refusal", lambda: "second person's approval" in (text_of(w, "#rb-refusal") or ""))
    w.d.click("#rb-request-approval")
    wait_until("the approvers", lambda: w.d.run("return document.querySelectorAll('#approval-approvers label').length;") == 1)
    status = text_of(w, "#approval-request-status") or ""
    if not status.startswith("Approval required"):
        raise Failure(f"the dialog's status reads {status!r}")
    label = (text_of(w, "#approval-approvers label") or "").strip()
    if label != "<i>ann</i>@example.com" or w.d.run("return !!document.querySelector('#approval-approvers i');"):
        raise Failure(f"the approver reads {label!r}")
    proxied = [r for r in w.peer.requests()["requests"] if r["path"].endswith("/runbook-approvals/approvers")]
    if not proxied:
        raise Failure("the approvers were not asked through the proxy")
    w.shot("03-request-dialog")
    w.d.click("#approval-send")
    wait_until("the reason the request cannot go", lambda: text_of(w, "#approval-request .error-text") ==
               "this person has not turned on encrypted sync")
    w.shot("04-request-refused")


CASES = [signed_out, waiting_for_you, opened_without_a_copy, run_refused_and_request]


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-approvals-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        automation = os.path.join(root, "account-service.json")
        install_browser(peers.home, root)

        class ApprovalsPeer(AccountPeer):
            def __init__(self):
                import subprocess
                self.proc = subprocess.Popen([peer_exe, automation, "--approvals"], stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, text=True, start_new_session=True,
                                             stderr=open(os.path.join(artefacts, "account-peer.log"), "w"))
                self.info = json.loads(self.proc.stdout.readline())

        peer = ApprovalsPeer()
        driver = start_webdriver(peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        w.d, w.app, w.shot, w.peers, w.exe, w.peer = driver, App(driver), shot, peers, exe, peer
        w.screen = Screen(driver)
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"approvals e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"approvals e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("approvals e2e", e, peers, lambda: shot("failure") if shot else None, lambda: "")
    finally:
        if peer:
            peer.stop()
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
