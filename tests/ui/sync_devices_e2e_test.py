#!/usr/bin/python3
"""Two devices of one account, end to end.

usage: sync_devices_e2e_test.py <kelvantrim> <klv_account_peer> <artefact folder> <LSan suppressions>

Two real applications, each with its own home, X display, private bus with gnome-keyring and
WebKitWebDriver, sign in to one klv_account_peer --sync through the device flow. A holds a server
named with markup, an identity, a snippet and a runbook and sets up sync; B unlocks with the
passphrase and, without a reload, lists each of them (the markup as text). B's runbook and
identity editors are open when A changes the record: after B's pass the editor keeps what it
held and says the record changed on another device, and Reload brings A's version. A port changed
on A, then the server's deletion, reach B's tree. No request either device sent holds a
marker of the fixture in plain text, JSON-escaped, Base64, base64url or hex. Screenshots are kept
in the artefact folder. Standard library only.
"""
import base64
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402
from terminals_e2e_test import App  # noqa: E402
from sync_e2e_test import PASSPHRASE, Sync, SyncPeer  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
SNIPPET_COMMAND = "journalctl -u violet-marker --since today"
IDENTITY = "deploy-umber-marker"
IDENTITY_USER = "umberuser"
RUNBOOK = "Rotate cobalt logs"
RUNBOOK_LINE = "echo cobalt-marker-first"
RUNBOOK_LINE_2 = "echo cobalt-marker-second"
IDENTITY_USER_2 = "amberuser"


def runbook_yaml(line):
    return f"name: {RUNBOOK}\nsteps:\n  - name: rotate\n    command: {line}\n"


class Device:
    def __init__(self, name, root, exe, peer_exe_automation, artefacts, suppressions):
        self.name = name
        self.exe = exe
        self.artefacts = artefacts
        logs = os.path.join(artefacts, name)
        os.makedirs(logs)
        self.peers = Peers(os.path.join(root, name))
        self.d = start_webdriver(self.peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": peer_exe_automation, **sanitizer_env(suppressions)}, logs)
        start_app(self.d, exe, self.peers.home)
        self.app = App(self.d)
        self.sync = Sync(self)

    def shot(self, what):
        x_screenshot(self.d, self.peers.display, os.path.join(self.artefacts, f"{self.name}-{what}.png"))

    def stop(self):
        try:
            self.d.end()
        finally:
            self.peers.stop()


def sign_in(dev, peer):
    before = len(peer.requests()["codes"])
    dev.d.click("#rail-account")
    wait_until("the sign-in form", lambda: dev.d.run("return !!document.querySelector('#account-sign-in');"))
    dev.d.click("#account-sign-in")
    wait_until(f"{dev.name}'s user code", lambda: len(peer.requests()["codes"]) > before)
    peer.say("approve")
    wait_until(f"{dev.name} signed in", lambda: dev.d.run("return window.__klvTest.account.state;") == "signed_in", timeout=30)


def set_up(dev):
    s = dev.sync
    s.open()
    s.wait_phase("off")
    dev.d.click("#sync-setup-start")
    s.wait_step(1)
    dev.d.type("#sync-pass", PASSPHRASE)
    dev.d.wait_text("#sync-pass-verdict", "Strong enough")
    dev.d.type("#sync-pass-repeat", PASSPHRASE)
    dev.d.click("#sync-continue")
    st = s.wait_step(2)
    key = s.key()
    dev.d.click("#sync-written")
    s.wait_step(3)
    s.answer(key, st["groups"])
    s.wait_phase("on")
    return key


def unlock(dev):
    s = dev.sync
    s.open()
    s.wait_phase("needs_unlock")
    dev.d.click("#sync-unlock-open")
    dev.d.click("#sync-method-passphrase")
    dev.d.type("#sync-secret", PASSPHRASE)
    dev.d.click("#sync-unlock")
    s.wait_phase("on", timeout=60)


def names_in_tree(dev):
    return dev.d.run("return [...document.querySelectorAll('.server-name')].map((n) => n.textContent);")


def open_runbook(dev, name):
    dev.d.click("#rail-runbooks")
    wait_until(f"{name} in the library", lambda: dev.d.run("""for (const li of document.querySelectorAll('#rb-list li')) {
                    const n = li.querySelector('.rb-list-name');
                    if (n && n.textContent === arguments[0]) { li.click(); return true; } }
                  return false;""", name), timeout=60)
    dev.d.click("#rb-tab-edit")
    wait_until("the runbook's text in the editor", lambda: ((dev.d.run("return window.__klvTest.runbooks.draft;") or {}).get("text") or "").strip() != "")


def passes_until(what, a, b, done):
    """A's pass, then B's passes until `done` holds on B."""
    a.app.ok("sync_now")
    wait_until(what, lambda: b.app.ok("sync_now") is not None and done(), timeout=90)


def spellings(marker):
    raw = marker.encode()
    out = {marker, json.dumps(marker)[1:-1], raw.hex(), raw.hex().upper()}
    for b in (base64.b64encode(raw).decode(), base64.urlsafe_b64encode(raw).decode()):
        out.add(b.rstrip("="))
    return out


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-sync-devices-e2e-")
    peer = None
    devices = []
    ok = False
    started = time.monotonic()

    def passed(what):
        print(f"sync devices e2e: {what} passed ({time.monotonic() - started:.1f} s)")

    try:
        automation = os.path.join(root, "account-service.json")
        peer = SyncPeer(peer_exe, artefacts, automation)
        a = Device("a", root, exe, automation, artefacts, suppressions)
        devices.append(a)
        b = Device("b", root, exe, automation, artefacts, suppressions)
        devices.append(b)

        # A's records, then sync set up on A.
        sign_in(a, peer)
        a.app.ok("server_save", {"input": {"name": MARKUP, "host": "127.0.0.9", "port": 22, "username": "root",
                                           "auth_type": "key", "protocols": ["ssh"]}})
        a.app.ok("identity_save", {"input": {"id": None, "name": IDENTITY, "username": IDENTITY_USER, "auth_type": "key",
                                             "private_key_path": None, "secret": None}})
        a.app.ok("command_snippet_save", {"input": {"id": None, "label": "violet journal", "command": SNIPPET_COMMAND, "tags": []}})
        rid = a.app.ok("runbook_save", {"id": None, "name": RUNBOOK, "description": "", "contentYaml": runbook_yaml(RUNBOOK_LINE)})
        key = set_up(a)
        a.d.click("#sync-now")
        a.d.wait_text("#sync-status-lines", "Last synced")
        a.shot("01-after-first-push")
        passed("set-up on A")

        # B unlocks and lists each record without a reload.
        sign_in(b, peer)
        b.d.click("#rail-servers")
        unlock(b)
        b.d.click("#rail-servers")
        wait_until("the markup server on B", lambda: MARKUP in (names_in_tree(b) or []), timeout=90)
        if b.d.run("return document.querySelectorAll('.windowed img, .detail-pane img, img[src=x]').length;"):
            raise Failure("the markup made an element on B")
        b.shot("02-after-first-pull")
        ids = [i["name"] for i in b.app.ok("identities_overview")["identities"]]
        if IDENTITY not in ids:
            raise Failure(f"B's identities: {ids}")
        commands = [s["command"] for s in b.app.ok("command_snippets_list", {})]
        if commands != [SNIPPET_COMMAND]:
            raise Failure(f"B's snippets: {commands}")
        passed("the first pull on B")

        # B's runbook editor is open when A changes the runbook.
        open_runbook(b, RUNBOOK)
        if RUNBOOK_LINE not in b.d.run("return window.__klvTest.runbooks.draft.text;"):
            raise Failure("B's editor does not hold A's text")
        a.app.ok("runbook_save", {"id": rid, "name": RUNBOOK, "description": "", "contentYaml": runbook_yaml(RUNBOOK_LINE_2)})
        a.app.ok("sync_now")
        wait_until("A's change to reach the service and B's pass to apply it", lambda: (
            b.app.ok("sync_now") is not None and b.app.exists("#rb-stale")), timeout=90)
        b.d.wait_text("#rb-stale", "This runbook changed on another device; Reload or keep editing")
        if RUNBOOK_LINE not in b.d.run("return window.__klvTest.runbooks.draft.text;"):
            raise Failure("B's editor lost its text before Reload")
        b.shot("03-runbook-changed-elsewhere")
        b.d.click("#rb-reload")
        wait_until("A's text in B's editor", lambda: RUNBOOK_LINE_2 in (b.d.run("return window.__klvTest.runbooks.draft.text;") or ""))
        b.app.wait_gone("#rb-stale", "the prompt after Reload")
        passed("the runbook changed on another device")

        # B's identity editor is open when A changes the identity's user name.
        b.d.click("#rail-access")
        wait_until("the identity on B's Access screen", lambda: b.d.run(
            "const r = document.querySelector(`#identities tr[data-identity='${arguments[0]}'] .identity-edit`); if (r) r.click(); return !!r;", IDENTITY))
        wait_until("the identity's editor", lambda: b.d.run("const u = document.querySelector('#identity-username'); return !!u && u.value === arguments[0];", IDENTITY_USER))
        identity = next(i for i in a.app.ok("identities_overview")["identities"] if i["name"] == IDENTITY)
        a.app.ok("identity_save", {"input": {"id": identity["id"], "name": IDENTITY, "username": IDENTITY_USER_2, "auth_type": "key",
                                             "private_key_path": None, "secret": None}})
        passes_until("B's identity editor to learn of A's change", a, b, lambda: b.app.exists("#identity-stale"))
        b.d.wait_text("#identity-stale", "This identity changed on another device; Reload or keep editing")
        if b.d.run("return document.querySelector('#identity-username').value;") != IDENTITY_USER:
            raise Failure("B's identity editor lost what it held before Reload")
        row = b.d.run("const r = document.querySelector(`#identities tr[data-identity='${arguments[0]}']`); return r && r.textContent;", IDENTITY) or ""
        if IDENTITY_USER_2 not in row:
            raise Failure(f"B's identity list was not read again: {row!r}")
        b.shot("04-identity-changed-elsewhere")
        b.d.click("#identity-reload")
        wait_until("A's user name in B's editor", lambda: b.d.run("const u = document.querySelector('#identity-username'); return !!u && u.value === arguments[0];", IDENTITY_USER_2))
        b.app.wait_gone("#identity-stale", "the identity prompt after Reload")
        passed("the identity changed on another device")

        # A port changed on A, then the server deleted on A, each reaches B's tree.
        server = next(x for x in a.app.ok("servers_list") if x["name"] == MARKUP)
        a.app.ok("server_save", {"input": {"id": server["id"], "name": MARKUP, "host": "127.0.0.9", "port": 2222, "username": "root",
                                           "auth_type": "key", "protocols": ["ssh"]}})
        b.d.click("#rail-servers")
        tree_text = lambda: b.d.run("return document.body.textContent;") or ""
        passes_until("the new port on B", a, b, lambda: "127.0.0.9:2222" in tree_text())
        a.app.ok("server_delete", {"id": server["id"]})
        passes_until("the server to leave B's tree", a, b, lambda: MARKUP not in (names_in_tree(b) or []))
        b.shot("05-after-deletion")
        passed("a changed port and a deletion")

        # Nothing of the fixture travelled in the clear.
        markers = [MARKUP, "127.0.0.9", SNIPPET_COMMAND, IDENTITY, IDENTITY_USER, IDENTITY_USER_2, RUNBOOK, RUNBOOK_LINE, RUNBOOK_LINE_2, PASSPHRASE, key]
        sent = peer.requests()["requests"]
        pushed = [r for r in sent if r.get("method") in ("POST", "PUT") and "/sync/" in (r.get("path") or "") and r.get("body")]
        if len(pushed) < 2:
            raise Failure(f"the service saw {len(pushed)} sync uploads: {sorted({r.get('path') for r in sent})}")
        for r in sent:
            seen = " ".join([r.get("method") or "", r.get("path") or "", r.get("authorization") or "", r.get("body") or ""])
            for m in markers:
                for spelt in spellings(m):
                    if spelt in seen:
                        raise Failure(f"{r['method']} {r['path']} holds {m!r}")
        passed("nothing of the fixture in the clear")
        for dev in devices:
            dev.d.end()
        ok = True
        print(f"sync devices e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        first = devices[0] if devices else None
        report_failure("sync devices e2e", e, first.peers if first else None,
                       lambda: [dev.shot("failure") for dev in devices],
                       lambda: json.dumps([dev.sync.state() for dev in devices]))
    finally:
        if peer:
            peer.stop()
        for dev in devices:
            dev.peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
