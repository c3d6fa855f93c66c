#!/usr/bin/python3
"""The Sync screen, end to end.

usage: sync_e2e_test.py <kelvantrim> <klv_account_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), signed in through the
device flow of klv_account_peer --sync (the fake account service with its sync routes). Sync is
off; the strength verdict follows the typing; set-up shows the recovery key (69 characters, 14
groups) and takes two of its groups back, refusing a wrong pair; the service then holds one
personal vault and a key record of version 1 and the private Secret Service the account key.
Sync now answers with the status; the recovery key is replaced and the passphrase changed (a
wrong current one first); sync is turned off here (the key leaves the keyring); the old recovery
key fails five times and the sixth attempt is throttled with its countdown, after which the new
passphrase unlocks; a start with a fresh data folder prompts to unlock and "Not on this device"
stops prompting; a reset refuses "RESE" and accepts " reset "; a lock during set-up leaves
nothing uploaded. No request the service saw holds a passphrase, a recovery key in any spelling
or the account secret. Screenshots are kept in the artefact folder. Standard library only.
"""
import base64
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.account import audit_lists  # noqa: E402
from harness.sync import keyring, PASSPHRASE, set_up, Sync, SyncPeer  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

NEW_PASSPHRASE = "amber tundra lantern"
LOCK_PASSPHRASE = "sync test lock passphrase"


def sync_now(w):
    w.d.click("#sync-now")
    w.d.wait_text("#sync-status-lines", "Last synced")
    w.d.wait_text("#sync-status-lines", "Encrypted sync is on.")
    w.shot("04-status")


def replace_and_change(w):
    s = w.sync
    w.d.click("#sync-recovery-open")
    s.wait_step(1)
    w.d.type("#sync-pass", PASSPHRASE)
    w.d.click("#sync-continue")
    st = s.wait_step(2)
    key = s.key()
    if key == w.keys[0] or len(key) != 69:
        raise Failure(f"the new recovery key reads {key!r}")
    w.d.click("#sync-written")
    s.wait_step(3)
    s.answer(key, st["groups"])
    w.d.wait_toast("Recovery key replaced; the old one no longer works.")
    w.keys.append(key)
    wait_until("the status again", lambda: (s.state() or {}).get("view") == "status")

    w.d.click("#sync-passphrase-open")
    w.d.type("#sync-current", "not the passphrase at all")
    w.d.type("#sync-next", NEW_PASSPHRASE)
    w.d.type("#sync-next-repeat", NEW_PASSPHRASE)
    w.d.click("#sync-change")
    w.d.wait_text("#sync-current-error", "Wrong passphrase or recovery key.")
    w.d.type("#sync-current", PASSPHRASE)
    w.d.click("#sync-change")
    w.d.wait_toast("The sync passphrase was changed.")
    wait_until("the status again", lambda: (s.state() or {}).get("view") == "status")


def turn_off(w):
    s = w.sync
    w.d.click("#sync-turn-off-open")
    wait_until("the confirmation", lambda: w.d.run("return !!document.querySelector('#sync-turn-off-dialog');"))
    if w.d.run("return document.activeElement && document.activeElement.id;") != "sync-turn-off-cancel":
        raise Failure("Cancel is not the default of turning off")
    if not w.d.text("#sync-turn-off-text").startswith("Turn sync off on this device? The account key leaves"):
        raise Failure(f"the confirmation reads {w.d.text('#sync-turn-off-text')!r}")
    w.d.click("#sync-turn-off-confirm")
    st = s.wait_phase("needs_unlock")
    if st["prompt"]:
        raise Failure("turned off here, the screen still prompts to unlock")
    if keyring(w.peers, "sync::account-key"):
        raise Failure("the account key is still in the Secret Service")
    audit_lists(w, "sync.disable")
    s.open()


def unlock(w):
    s = w.sync
    s.wait_phase("needs_unlock")
    w.d.click("#sync-unlock-open")
    w.d.click("#sync-method-recovery")
    w.d.type("#sync-secret", w.keys[0])
    for i in range(5):
        w.d.click("#sync-unlock")
        wait_until(f"wrong attempt {i + 1}", lambda: (s.state() or {}).get("error") and not s.state()["busy"])
        if s.state()["error"]["code"] != "sync.wrong_secret":
            raise Failure(f"attempt {i + 1}: {s.state()['error']}")
        w.d.wait_text("#sync-unlock-error", "Wrong passphrase or recovery key.")
        w.d.run("window.__klvTest.sync; return true;")
    w.d.click("#sync-unlock")
    first = w.d.wait_text("#sync-unlock-error", "Too many wrong attempts. Try again in")
    w.shot("06-throttled-unlock")
    wait_until("the countdown to move", lambda: (w.d.text("#sync-unlock-error") or "") != first, timeout=5)
    if not w.d.run("return document.querySelector('#sync-unlock').disabled;"):
        raise Failure("Unlock can be pressed while throttled")
    w.d.click("#sync-method-passphrase")
    w.d.type("#sync-secret", NEW_PASSPHRASE)
    # The backend drops the fraction of the seconds left, so the page's countdown may end up to a
    # second before the lock-out does; the refusal then counts down the rest.
    def unlocked():
        if w.d.run("return document.querySelector('#sync-unlock').disabled;"):
            return False
        w.d.click("#sync-unlock")
        wait_until("the unlock's answer", lambda: not s.state()["busy"], timeout=90)
        st = s.state()
        if st["phase"] == "on":
            return True
        if not st["error"] or st["error"]["code"] != "sync.throttled":
            raise Failure(f"the new passphrase did not unlock: {st}")
        return False
    wait_until("the new passphrase to unlock", unlocked, timeout=60)
    s.wait_phase("on", timeout=30)


def fresh_data_folder(w):
    """A start whose sync tables are new (the keyring and the signed-in device kept): a fresh data
    folder would be another device, to which the signed-in token's document does not belong."""
    s = w.sync
    w.d.end()
    db = None
    for root, _dirs, files in os.walk(w.peers.home):
        if "kelvantrim.db" in files:
            db = os.path.join(root, "kelvantrim.db")
    if not db:
        raise Failure("no database file")
    with sqlite3.connect(db) as c:
        c.execute("DELETE FROM sync_items")
        c.execute("DELETE FROM sync_failures")
        c.execute("DELETE FROM sync_state")
    start_app(w.d, w.exe, w.peers.home)
    w.app = App(w.d)
    s.open()
    st = wait_until("the unlock prompt", lambda: (s.state() or {}).get("prompt") is True and s.state(), timeout=60)
    if st["phase"] != "needs_unlock":
        raise Failure(f"after a fresh start the phase is {st}")
    w.d.wait_text("#sync-needs-unlock", "Encrypted sync is set up for your account. Unlock it on this device.")
    w.d.click("#sync-unlock-open")
    w.shot("05-unlock-prompt")
    w.d.click("#sync-skip")
    wait_until("no prompt", lambda: (s.state() or {}).get("prompt") is False and s.state()["view"] == "status")
    w.d.wait_text("#sync-needs-unlock", "Sync is set up for your account but not unlocked on this device.")


def reset(w):
    s = w.sync
    w.d.click("#sync-reset-open")
    wait_until("the reset dialog", lambda: w.d.run("return !!document.querySelector('#sync-reset-dialog');"))
    w.d.type("#sync-reset-input", "RESE")
    w.d.click("#sync-reset-confirm")
    w.d.wait_text("#sync-reset-error", "type RESET to confirm the reset")
    w.shot("07-reset-dialog")
    w.d.type("#sync-reset-input", " reset ")
    w.d.click("#sync-reset-confirm")
    s.wait_phase("off")
    state = w.peer.say("sync-state")["sync_state"][w.peer.info["user_id"]]
    if state["key_version"] is not None or state["vaults"]:
        raise Failure(f"after the reset the service holds {state}")
    audit_lists(w, "sync.reset")
    s.open()


def lock_during_set_up(w):
    s = w.sync
    w.d.click("#rail-lock")
    w.d.wait_text("#lock-summary", "No passphrase is set")
    w.d.type("#lock-next", LOCK_PASSPHRASE)
    w.d.type("#lock-confirm", LOCK_PASSPHRASE)
    w.d.click("#lock-set")
    w.d.wait_text("#lock-summary", "A passphrase protects this workspace.")
    s.open()
    s.wait_phase("off")
    puts = lambda: [r for r in w.peer.requests()["requests"] if r["method"] == "PUT" and r["path"] == "/v1/sync/account-key"]
    before = len(puts())
    w.d.click("#sync-setup-start")
    s.wait_step(1)
    w.d.type("#sync-pass", PASSPHRASE)
    w.d.type("#sync-pass-repeat", PASSPHRASE)
    w.d.click("#sync-continue")
    s.wait_step(2)
    w.keys.append(s.key())
    w.d.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true, bubbles: true }));")
    wait_until("the locked screen", lambda: w.app.exists("#unlock-passphrase"))
    w.d.type("#unlock-passphrase", LOCK_PASSPHRASE)
    w.d.click("#unlock")
    w.app.wait_gone("#unlock-passphrase", "the unlock")
    s.open()
    w.d.wait_text("#sync-notice", "The lock interrupted set-up before the recovery key was confirmed; nothing was uploaded. Start again.")
    if w.app.exists("#sync-key"):
        raise Failure("the recovery key is still shown after the lock")
    if len(puts()) != before:
        raise Failure("the account key was uploaded")
    w.app.ok("app_lock_disable", {"passphrase": LOCK_PASSPHRASE})


def nothing_secret_sent(w):
    secrets = [PASSPHRASE, NEW_PASSPHRASE, w.secret, base64.b64decode(w.secret).hex()]
    for key in w.keys:
        secrets += [key, key.replace("-", ""), key.lower(), key.replace("-", "").lower()]
    for r in w.peer.requests()["requests"]:
        seen = " ".join([r["path"], r["authorization"], r["body"] or ""])
        for s in secrets:
            if s in seen:
                raise Failure(f"{r['method']} {r['path']} holds a secret")


CASES = [set_up, sync_now, replace_and_change, turn_off, unlock, fresh_data_folder, reset, lock_during_set_up, nothing_secret_sent]


class World:
    pass


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-sync-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        automation = os.path.join(root, "account-service.json")
        w.peer = peer = SyncPeer(peer_exe, artefacts, automation)
        driver = start_webdriver(peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        w.d, w.app, w.shot, w.peers, w.exe = driver, App(driver), shot, peers, exe
        w.sync = Sync(w)
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"sync e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"sync e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("sync e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(w.sync.state() if hasattr(w, "sync") else None))
    finally:
        if peer:
            peer.stop()
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
