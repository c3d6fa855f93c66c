"""Personal sync: the account peer with its vault, sign in, set up, and the keyring entries."""
import json
import os
import subprocess

from harness.account import AccountPeer, audit_lists
from harness.window import Failure, wait_until


PASSPHRASE = "violet canyon drift"


class SyncPeer(AccountPeer):
    """klv_account_peer with its sync routes."""
    def __init__(self, exe, artefacts, automation_file):
        self.proc = subprocess.Popen([exe, automation_file, "--sync"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     stderr=open(os.path.join(artefacts, "account-peer.log"), "w"), start_new_session=True)
        self.info = json.loads(self.proc.stdout.readline())


def keyring(peers, entry):
    r = subprocess.run(["secret-tool", "lookup", "username", entry], env=peers.env(), capture_output=True, text=True, timeout=20)
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else None


class Sync:
    def __init__(self, w):
        self.w = w
        self.d = w.d

    def state(self):
        return self.d.run("return window.__klvTest && window.__klvTest.sync ? window.__klvTest.sync : null;")

    def open(self):
        self.d.click("#rail-sync")
        wait_until("the sync screen", lambda: (self.state() or {}).get("phase") is not None)

    def wait_phase(self, phase, timeout=60):
        return wait_until(f"the sync phase {phase}", lambda: (self.state() or {}).get("phase") == phase and self.state(), timeout=timeout)

    def wait_step(self, step, timeout=90):
        return wait_until(f"wizard step {step}", lambda: (self.state() or {}).get("step") == step and self.state(), timeout=timeout)

    def key(self):
        return self.d.run("return Array.from(document.querySelectorAll('#sync-key .sync-group-text'), (g) => g.textContent).join('-');")

    def answer(self, key, groups):
        parts = key.split("-")
        self.d.type("#sync-answer-0", parts[groups[0]])
        self.d.type("#sync-answer-1", parts[groups[1]])
        self.d.click("#sync-confirm")


def sign_in(w):
    w.d.click("#rail-account")
    wait_until("the sign-in form", lambda: w.d.run("return !!document.querySelector('#account-sign-in');"))
    w.d.click("#account-sign-in")
    wait_until("a user code", lambda: w.peer.requests()["codes"])
    w.peer.say("approve")
    wait_until("signed in", lambda: (w.d.run("return window.__klvTest.account.state;") == "signed_in"), timeout=30)


def set_up(w):
    s = w.sync
    sign_in(w)
    s.open()
    s.wait_phase("off")
    w.d.click("#sync-setup-start")
    s.wait_step(1)
    w.d.type("#sync-pass", "Password1234")
    w.d.wait_text("#sync-pass-verdict", "Avoid common words and patterns like Password1234.")
    w.shot("01-strength-verdict")
    w.d.type("#sync-pass", "abcdefghijk")
    w.d.wait_text("#sync-pass-verdict", "Use at least 12 characters.")
    w.d.type("#sync-pass", PASSPHRASE)
    w.d.wait_text("#sync-pass-verdict", "Strong enough")
    w.d.type("#sync-pass-repeat", PASSPHRASE)
    w.d.click("#sync-continue")
    st = s.wait_step(2)
    key = s.key()
    if len(key) != 69 or len(key.split("-")) != 14:
        raise Failure(f"the recovery key reads {key!r}")
    w.shot("02-recovery-key")
    w.d.click("#sync-written")
    s.wait_step(3)
    a, b = st["groups"]
    w.d.type("#sync-answer-0", "ZZZZ")
    w.d.type("#sync-answer-1", "ZZZZ")
    w.d.click("#sync-confirm")
    w.d.wait_text("#sync-confirm-error", f"Those are not groups {a + 1} and {b + 1} of your recovery key.")
    w.shot("03-group-mismatch")
    s.answer(key, st["groups"])
    s.wait_phase("on")
    w.d.wait_toast("Encrypted sync is on")
    state = w.peer.say("sync-state")["sync_state"][w.peer.info["user_id"]]
    if state["key_version"] != 1 or len(state["vaults"]) != 1:
        raise Failure(f"the service holds {state}")
    w.secret = keyring(w.peers, "sync::account-key")
    if not w.secret:
        raise Failure("the account key is not in the Secret Service")
    w.keys = [key]
    audit_lists(w, "sync.enable")
    s.open()
