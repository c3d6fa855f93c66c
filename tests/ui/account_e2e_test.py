#!/usr/bin/python3
"""The Account screen, end to end.

usage: account_e2e_test.py <kelvantrim> <klv_account_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), pointed through the
automation file at the fake account service of klv_account_peer (tests/ui/account_peer.cpp), with
the fake desktop browser of the terminal run. First without an account service: the screen
says so before Sign in is pressed, and the palette offers no Sign out (nor does it while signed
out; it does once signed in). Signed out; "Sign in" shows the fake's code and
hands exactly verification_uri_complete to the browser; an approval signs in within two
intervals with the token in the private Secret Service, and a restart shows it signed in at once;
sign-out through its confirmation reaches the logout route and the audit log; a cancelled
sign-in polls no more, an expired one says so, a reload goes on polling the same challenge; a
token the service revoked ends the session at the next start; a code and an organisation name
holding markup appear literally. Screenshots are kept in the artefact folder. Standard library
only.
"""
import socket
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Failure, Peers, log_text, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402
from terminals_e2e_test import App, install_browser  # noqa: E402


class AccountPeer:
    def __init__(self, exe, artefacts, automation_file):
        self.proc = subprocess.Popen([exe, automation_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     stderr=open(os.path.join(artefacts, "account-peer.log"), "w"), start_new_session=True)
        self.info = json.loads(self.proc.stdout.readline())

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def requests(self):
        return self.say("requests")

    def polled_codes(self):
        """The device code of every token poll so far, in order."""
        return [json.loads(r["body"] or "{}").get("device_code") for r in self.requests()["requests"]
                if r["path"] == "/v1/auth/device/token"]

    def stop(self):
        if self.proc:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Screen:
    def __init__(self, driver):
        self.d = driver

    def state(self):
        return self.d.run("return window.__klvTest && window.__klvTest.account ? window.__klvTest.account : null;")

    def open(self):
        self.d.click("#rail-account")
        wait_until("the account screen", lambda: self.state() is not None and self.state()["state"] != "loading")

    def wait_state(self, name, timeout=30):
        return wait_until(f"the account state {name}", lambda: (self.state() or {}).get("state") == name and self.state(), timeout=timeout)


def browser_opened(home):
    try:
        with open(os.path.join(home, "browser-opened.txt")) as f:
            return f.read().strip()
    except OSError:
        return None


def token_in_keyring(peers):
    r = subprocess.run(["secret-tool", "lookup", "username", "commercial::access-token"], env=peers.env(),
                       capture_output=True, text=True, timeout=20)
    return r.stdout.strip() if r.returncode == 0 else None


def audit_lists(w, needle):
    """The Audit screen shows the text, or an entry of the action stored under that name (the Action
    column says it in words and keeps the name as its tooltip)."""
    w.d.click("#rail-audit")
    return wait_until(f"{needle} in the audit log", lambda: needle in (w.d.text(".main") or "") or w.d.run(
        "return [...document.querySelectorAll('table.entries td.action')].some((c) => c.title === arguments[0]);", needle),
        timeout=30)


def sign_in(w, expect_code=True):
    w.screen.open()
    w.screen.wait_state("signed_out")
    w.d.click("#account-sign-in")
    s = w.screen.wait_state("waiting")
    if expect_code and s["code"] != w.peer.requests()["codes"][-1]:
        raise Failure(f"the screen shows {s['code']!r}, the fake handed out {w.peer.requests()['codes']}")
    return s


def restart(w):
    w.d.end()
    start_app(w.d, w.exe, w.peers.home)
    w.app = App(w.d)


def palette_titles(w, query):
    """The palette's entries for `query`, the palette closed again."""
    w.d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
    wait_until("the command palette", lambda: w.d.run("return !!document.querySelector('#palette-input');"))
    w.d.type("#palette-input", query)
    titles = wait_until("the palette's entries", lambda: w.d.run(
        "return Array.from(document.querySelectorAll('#palette-list li .title'), (t) => t.textContent);") or None)
    w.d.keys("\ue00c")  # Escape
    wait_until("the palette to close", lambda: not w.d.run("return !!document.querySelector('#palette-input');"))
    return titles


def not_configured(w):
    """Before the account service is set up: the screen says so before Sign in is pressed, and the
    palette offers no Sign out."""
    w.screen.open()
    w.screen.wait_state("signed_out")
    wait_until("the screen to say the service is not configured", lambda: w.d.run(
        "return document.querySelector('#account-not-configured')?.textContent;") ==
        "The Kelvantrim account service is not configured in this build, so this computer cannot sign in.")
    if not w.d.run("return document.querySelector('#account-sign-in').disabled;"):
        raise Failure("Sign in can be pressed without an account service")
    w.shot("00-not-configured")
    titles = palette_titles(w, "Sign")
    if "Sign out" in titles or "Sign in…" not in titles:
        raise Failure(f"signed out, the palette offers {titles}")


def signed_out_then_in(w):
    w.screen.open()
    w.screen.wait_state("signed_out")
    if w.d.run("return !!document.querySelector('#account-not-configured');"):
        raise Failure("with the account service, the screen says it is not configured")
    if "Sign out" in palette_titles(w, "Sign"):
        raise Failure("signed out, the palette offers Sign out")
    if w.d.text("#account-heading") != "Sign in to Kelvantrim":
        raise Failure(f"the heading reads {w.d.text('#account-heading')!r}")
    # A first sign-in offers the computer's own name, so that two devices of one account differ.
    host = socket.gethostname()
    offered = host if host and host != "localhost" else "Kelvantrim Desktop"
    wait_until("the host name offered", lambda: w.d.run("return document.querySelector('#account-device-name').value;") == offered)
    w.d.run("const f = document.querySelector('#account-device-name'); f.focus(); f.select();")
    w.d.type("#account-device-name", "ops-laptop")
    wait_until("the typed name", lambda: w.d.run("return document.querySelector('#account-device-name').value;") == "ops-laptop")
    w.shot("01-signed-out")
    sign_in(w)
    complete = w.peer.info["origin"] + "/activate?user_code=" + w.peer.requests()["codes"][-1]
    wait_until("the browser to be handed the sign-in page", lambda: browser_opened(w.peers.home) == complete)
    if "Or go to " + w.peer.info["origin"] + "/activate on any device and enter the code" != w.d.text("#account-manual"):
        raise Failure(f"the manual line reads {w.d.text('#account-manual')!r}")
    w.shot("02-waiting")
    w.peer.say("approve")
    started = time.monotonic()
    w.screen.wait_state("signed_in", timeout=10)
    if time.monotonic() - started > 2.5:
        raise Failure("signed in later than two intervals after the approval")
    wait_until("the sync line", lambda: "off on this device" in (w.d.text("#account-sync") or ""))
    token = token_in_keyring(w.peers)
    if not token or token != w.peer.requests()["tokens"][-1]:
        raise Failure("the Secret Service does not hold the issued token")
    if token in log_text(w.peers.home):
        raise Failure("the token reached the log")
    if w.d.text("#account-org-name") != "<i>Acme</i> & Co":
        raise Failure(f"the organisation reads {w.d.text('#account-org-name')!r}")
    # Who is signed in, and as which device.
    wait_until("the account and the device named", lambda: w.d.run(
        "return [document.querySelector('#account-email')?.textContent, document.querySelector('#account-device')?.textContent];") == ["ops@example.com", "ops-laptop"])
    w.shot("03-signed-in")
    if "Sign out" not in palette_titles(w, "Sign"):
        raise Failure("signed in, the palette does not offer Sign out")
    restart(w)
    w.screen.open()
    w.screen.wait_state("signed_in", timeout=10)


def sign_out(w):
    sign_in(w)
    w.peer.say("approve")
    w.screen.wait_state("signed_in", timeout=10)
    # The status read after the approval fills the screen in; the button moves down with it.
    wait_until("the signed-in screen", lambda: "off on this device" in (w.d.text("#account-sync") or "")
               and w.d.run("return !!document.querySelector('#account-org-name');"))
    w.d.click("#account-sign-out")
    wait_until("the confirmation", lambda: w.d.run("return !!document.querySelector('#account-sign-out-dialog');"))
    if w.d.run("return document.activeElement && document.activeElement.id;") != "account-sign-out-cancel":
        raise Failure("Cancel is not the default of the confirmation")
    text = w.d.text("#account-sign-out-text")
    if not text.startswith("Sign out of Kelvantrim on this device? Encrypted sync is turned off here"):
        raise Failure(f"the confirmation reads {text!r}")
    w.shot("04-sign-out-confirmation")
    w.d.click("#account-sign-out-confirm")
    w.screen.wait_state("signed_out")
    # Signing in again offers the name this device had, and sends it: nothing is renamed unasked.
    wait_until("the device's name offered again", lambda: w.d.run("return document.querySelector('#account-device-name').value;") == "ops-laptop")
    w.shot("04b-signed-out-name-kept")
    logouts = [r for r in w.peer.requests()["requests"] if r["path"] == "/v1/auth/logout"]
    if not logouts or not logouts[-1]["authorization"].startswith("Bearer "):
        raise Failure(f"no logout with the bearer: {logouts}")
    if token_in_keyring(w.peers):
        raise Failure("the token is still in the Secret Service")
    audit_lists(w, "license.sign_out")


def cancelled_expired_reloaded(w):
    # Cancel: no poll of that challenge after the cancel.
    sign_in(w)
    wait_until("a first poll", lambda: (w.screen.state() or {}).get("polls", 0) >= 1)
    w.d.click("#account-cancel")
    w.screen.wait_state("signed_out")
    polled = w.peer.polled_codes()
    cancelled = polled[-1]
    # The next challenge's polls show the time going on; the cancelled one's count stays.
    sign_in(w)
    wait_until("two polls of the next challenge", lambda: (w.screen.state() or {}).get("polls", 0) >= 2)
    if w.peer.polled_codes().count(cancelled) != polled.count(cancelled):
        raise Failure("the cancelled challenge was polled after the cancel")

    # Expired by the service.
    w.peer.say("expire")
    w.screen.wait_state("expired")
    if w.d.text("#account-expired") != "Sign-in expired. Start sign-in again.":
        raise Failure(f"the expiry reads {w.d.text('#account-expired')!r}")
    if w.d.text("#account-sign-in") != "Start again":
        raise Failure("no Start again")

    # A reload while waiting keeps polling the same challenge.
    w.d.click("#account-sign-in")
    s = w.screen.wait_state("waiting")
    code = s["code"]
    wait_until("a first poll before the reload", lambda: (w.screen.state() or {}).get("polls", 0) >= 1)
    w.d.run("location.reload(); return true;")
    wait_until("the page to be ready again", lambda: w.d.run("return document.body.dataset.ready === 'true';"))
    w.screen.open()
    s = w.screen.wait_state("waiting")
    if s["code"] != code:
        raise Failure(f"after the reload the code is {s['code']!r}, not {code!r}")
    polled_before = w.peer.polled_codes()
    wait_until("polls after the reload", lambda: len(w.peer.polled_codes()) >= len(polled_before) + 2)
    latest = w.peer.polled_codes()
    if latest[-1] != polled_before[-1]:
        raise Failure("the reloaded page polls another challenge")
    w.d.click("#account-cancel")
    w.screen.wait_state("signed_out")


def session_ended(w):
    w.screen.open()
    w.screen.wait_state("signed_in")
    w.peer.say("revoke")
    restart(w)
    # The first refresh of the document, at the start, is refused: the session ends here.
    wait_until("the session to end", lambda: token_in_keyring(w.peers) is None, timeout=30)
    w.screen.open()
    w.screen.wait_state("signed_out")
    w.shot("05-session-ended")
    audit_lists(w, "session ended by the account service")


def markup_code(w):
    w.peer.say("markup")
    w.screen.open()
    w.screen.wait_state("signed_out")
    w.d.click("#account-sign-in")
    w.screen.wait_state("waiting")
    if w.d.text("#account-code") != "<b>MARK</b>-UP":
        raise Failure(f"the code reads {w.d.text('#account-code')!r}")
    if w.d.run("return document.querySelector('#account-code b') !== null;"):
        raise Failure("the code was rendered as markup")
    w.shot("06-markup-code")
    w.d.click("#account-cancel")
    w.screen.wait_state("signed_out")


# The audit log merges repeats of an action within ten seconds into the first entry, so the
# session the service ended comes before the user's own sign-out.
CASES = [signed_out_then_in, session_ended, cancelled_expired_reloaded, sign_out, markup_code]


class World:
    pass


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-account-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        automation = os.path.join(root, "account-service.json")
        install_browser(peers.home, root)
        driver = start_webdriver(peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        # First without an account service: the automation file is written by the peer below.
        start_app(driver, exe, peers.home)
        w.d, w.app, w.shot, w.peers, w.exe = driver, App(driver), shot, peers, exe
        w.screen = Screen(driver)
        started = time.monotonic()
        not_configured(w)
        print(f"account e2e: not_configured passed ({time.monotonic() - started:.1f} s)")
        peer = AccountPeer(peer_exe, artefacts, automation)
        w.peer = peer
        restart(w)
        for case in CASES:
            case(w)
            print(f"account e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"account e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("account e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(w.screen.state() if hasattr(w, "screen") else None))
    finally:
        if peer:
            peer.stop()
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
