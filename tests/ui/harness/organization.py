"""The team worlds: the account service with organisations (`TeamPeer`), the run of team test
cases, the Organization screen and key verification."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time

from harness.account import AccountPeer
from harness.terminals import App, install_browser
from harness.window import DATA, Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot


ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def fingerprint(key_b64):
    """The account-key fingerprint: SHA-256, its first 20 bytes in Crockford base32, groups of 4."""
    digest = hashlib.sha256(base64.b64decode(key_b64, validate=True)).digest()[:20]
    bits = int.from_bytes(digest, "big")
    text = "".join(ALPHABET[(bits >> (5 * i)) & 31] for i in reversed(range(32)))
    return "-".join(text[i:i + 4] for i in range(0, 32, 4))


class TeamPeer(AccountPeer):
    def __init__(self, exe, artefacts, automation_file):
        self.proc = subprocess.Popen([exe, automation_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     stderr=open(os.path.join(artefacts, "team-peer.log"), "w"), start_new_session=True)
        self.info = json.loads(self.proc.stdout.readline())


class World:
    pass


def run_team_test(label, cases, w, exe, peer_exe, artefacts, suppressions, sshd=None, prepare=None):
    """Runs `cases` on `w` in the real application beside the team peer: a private X server,
    bus and keyring, the fake account service, and with `sshd` ((executable, arguments)) a
    `klv_sshd_peer` whose servers become `w.sshd`. `prepare(w)` adds the test's own fields once
    the application runs. Returns the exit code."""
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix=f"klv-{label.replace(' ', '-')}-e2e-")
    peers = peer = sshd_peer = shot = None
    ok = False
    try:
        peers = Peers(root)
        w.data = os.path.join(peers.home, DATA)
        os.makedirs(w.data, exist_ok=True)
        automation = os.path.join(root, "account-service.json")
        install_browser(peers.home, root)
        peer = TeamPeer(peer_exe, artefacts, automation)
        if sshd:
            sshd_peer, w.sshd = start_sshd_peer(sshd[0], artefacts, sshd[1])
        driver = start_webdriver(peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        w.d, w.app, w.shot, w.peers, w.exe, w.peer, w.sshd_peer = driver, App(driver), shot, peers, exe, peer, sshd_peer
        if prepare:
            prepare(w)
        started = time.monotonic()
        for case in cases:
            case(w)
            print(f"{label} e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"{label} e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure(f"{label} e2e", e, peers, lambda: shot("failure") if shot else None, lambda: "")
    finally:
        if peer:
            peer.stop()
        stop_sshd_peer(sshd_peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


def model(w):
    return w.d.run("return window.__klvTest && window.__klvTest.organization ? window.__klvTest.organization : null;")


def text_of(w, css):
    return w.d.run(f"return document.querySelector({json.dumps(css)})?.textContent ?? null;")


def open_screen(w, tab=None):
    w.d.click("#rail-organization")
    wait_until("the Organization screen", lambda: model(w) is not None)
    if tab:
        # A click that lands while the screen is still drawing its first answer can be lost on a
        # loaded machine: click again until the tab is the model's.
        def on_tab():
            if (model(w) or {}).get("tab") == tab:
                return True
            w.d.click(f"#organization-tab-{tab}")
            return (model(w) or {}).get("tab") == tab
        wait_until(f"the {tab} tab", on_tab, every=0.2)


def verify_pinned(w, user, timeout=60):
    """This device's user verifies `user`'s key, once a pass pinned it, through the command the
    Verify step calls, on this device only: as if they compared the fingerprint with them. A
    device opens no vault that `user` sealed, and seals none to them, until then."""
    def pinned():
        pins = w.app.invoke("access_pins_list").get("ok") or []
        return next((p for p in pins if p["user_id"] == user), None)
    wait_until(f"the pin of {user}", pinned, timeout=timeout)
    done = w.app.ok("access_key_verify", {"orgId": None, "userId": user})
    if not done.get("verified_at"):
        raise Failure(f"verifying {user} gave {done!r}")


V_USER = "4d3c2b1a-0f9e-4d8c-9b7a-6f5e4d3c2b1a"


def summary_lines(w):
    return w.d.run("return Array.from(document.querySelectorAll('#organization-sync-summary p'), (p) => p.textContent);") or []


def press_sync_now(w, what, done):
    """Presses Sync now and waits until it is enabled again with a summary `done` accepts."""
    w.d.click("#organization-sync-now")
    return wait_until(what, lambda: (not w.d.run("return document.querySelector('#organization-sync-now').disabled;")
                                     and done(summary_lines(w)) and summary_lines(w)))
