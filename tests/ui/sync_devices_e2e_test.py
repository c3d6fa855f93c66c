#!/usr/bin/python3
"""Two devices of one account, end to end.

usage: sync_devices_e2e_test.py <kelvantrim> <klv_account_peer> <klv_sshd_peer> <artefact folder> <LSan suppressions>

Two real applications, each with its own home, X display, private bus with gnome-keyring and
WebKitWebDriver, sign in to one klv_account_peer --sync through the device flow. A holds a server
named with markup, one with a saved password, one with a key file authorised on the loopback
sshd, an identity with a password, a snippet and a runbook and sets up sync; B unlocks with the
passphrase and, without a reload, lists each of them (the markup as text); B's Secret Service
holds both passwords, B's private keys folder the key, and a terminal on B logs in with it. B's
runbook and identity editors are open when A changes the record: after B's pass the editor keeps
what it held and says the record changed on another device, and Reload brings A's version. A
port changed on A reaches B's tree. While the service refuses B's token, the same server and
snippet change on both devices: B then keeps A's version and a marked conflict copy of its own,
which reaches A too. The markup server's deletion leaves B's tree. B is killed with SIGKILL in
the middle of pulling 120 snippets (the service holding its second feed page) and, restarted,
lists each once with no conflict copy and no failure. No request either device sent holds a
marker of the fixture in plain text, JSON-escaped, Base64, base64url or hex. Screenshots are kept
in the artefact folder. Standard library only.
"""
import base64
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.sync import keyring, PASSPHRASE, Sync, SyncPeer  # noqa: E402
from harness.terminals import App, open_terminal  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
SNIPPET_COMMAND = "journalctl -u violet-marker --since today"
IDENTITY = "deploy-umber-marker"
IDENTITY_USER = "umberuser"
RUNBOOK = "Rotate cobalt logs"
RUNBOOK_LINE = "echo cobalt-marker-first"
RUNBOOK_LINE_2 = "echo cobalt-marker-second"
IDENTITY_USER_2 = "amberuser"
PW_SERVER = "ochre-password-host"
PW_HOST = "127.0.0.8"
PASSWORD = "saffron-server-password-marker"
KEY_SERVER = "teal-key-host"
KEY_LABEL = "teal_sync_key"
PW_IDENTITY = "sepia-marker-identity"
PW_IDENTITY_USER = "sepiauser"
IDENTITY_PASSWORD = "sepia-identity-password-marker"
SNIPPET_LABEL = "violet journal"
SNIPPET_COMMAND_A = "journalctl -u violet-marker --since yesterday"
SNIPPET_COMMAND_B = "journalctl -u violet-marker --since last-week"
COPY = " (conflict copy)"
BULK = 120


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

    def pid(self):
        """The application's process: the one running the executable with this device's home."""
        want = os.path.realpath(self.exe)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.realpath(f"/proc/{entry}/exe") != want:
                    continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if f"HOME={self.peers.home}".encode() in f.read().split(b"\0"):
                        return int(entry)
            except OSError:  # gone, or not ours to read
                continue
        return None

    def kill_and_restart(self):
        pid = self.pid()
        if not pid:
            raise Failure(f"{self.name}'s application was not found under /proc")
        os.kill(pid, signal.SIGKILL)
        wait_until(f"{self.name}'s application to end", lambda: self.pid() is None)
        try:
            self.d.end()
        except Failure:  # the session's application is gone
            self.d.sid = None
        start_app(self.d, self.exe, self.peers.home)
        self.app = App(self.d)
        self.sync = Sync(self)

    def status(self):
        return self.app.ok("sync_status")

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


def goto(dev, rail):
    """Opens a screen from the rail, scrolled to its mark first (the rail is taller than the window)."""
    dev.d.run("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", rail)
    dev.d.click(rail)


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


def tree_row(dev, name):
    return dev.d.run("""for (const r of document.querySelectorAll('[role=treeitem][data-server]')) {
                          const n = r.querySelector('.server-name');
                          if (n && n.textContent === arguments[0]) return {id: r.dataset.server, badge: r.querySelector('.conflict-copy-badge')?.textContent ?? null};
                        }
                        return null;""", name)


def snippet_rows(dev):
    return dev.d.run("""return [...document.querySelectorAll('#snippets tr[data-snippet], tr[data-snippet]')].map((r) => ({
                          id: r.dataset.snippet, label: r.querySelector('.snippet-label').firstChild.textContent,
                          command: r.querySelector('.snippet-command').textContent,
                          badge: r.querySelector('.conflict-copy-badge')?.textContent ?? null}));""")


def saved_password_and_key(b, pw_server_id):
    """B's Secret Service holds both passwords; B's keys folder holds the key file, 0600 in 0700."""
    got = keyring(b.peers, "server::" + pw_server_id)
    if got != PASSWORD:
        raise Failure(f"B's keyring holds {got!r} for the saved password")
    identity = next((i for i in b.app.ok("identities_overview")["identities"] if i["name"] == PW_IDENTITY), None)
    got = identity and keyring(b.peers, "identity::" + identity["id"])
    if got != IDENTITY_PASSWORD:
        raise Failure(f"B's keyring holds {got!r} for the identity's password")
    key_server = next((x for x in b.app.ok("servers_list") if x["name"] == KEY_SERVER), {})
    path = key_server.get("private_key_path") or ""
    if not os.path.isfile(path):
        raise Failure(f"B's key server names {path!r}, which is no file")
    keys = os.path.join(b.peers.root, "run", "kelvantrim", "keys")
    if os.path.commonpath([keys, os.path.realpath(path)]) != keys:
        raise Failure(f"B's key server names {path!r}, outside {keys}")
    for p, want in ((path, 0o600), (os.path.dirname(path), 0o700), (keys, 0o700)):
        mode = os.stat(p).st_mode & 0o777
        if mode != want:
            raise Failure(f"{p} is {oct(mode)}, not {oct(want)}")
    return path


def service_revisions(peer):
    """Each item the service holds for the account, with its revision."""
    state = peer.say("sync-state")["sync_state"]
    return {i["item_id"]: i["revision"] for u in state.values() for v in u["vaults"] for i in v["items"]}


def service_items(peer):
    return len(service_revisions(peer))


def feed_cursors(peer, token_index):
    """The `since` of each feed request the token's bearer sent, oldest first."""
    seen = peer.requests()
    bearer = "Bearer " + seen["tokens"][token_index - 1]
    out = []
    for r in seen["requests"]:
        if r["method"] == "GET" and r["path"].endswith("/changes") and r.get("authorization") == bearer:
            query = dict(p.split("=", 1) for p in r["target"].partition("?")[2].split("&") if "=" in p)
            out.append(int(query.get("since", "0")))
    return out


def spellings(marker):
    raw = marker.encode()
    out = {marker, json.dumps(marker)[1:-1], raw.hex(), raw.hex().upper()}
    for b in (base64.b64encode(raw).decode(), base64.urlsafe_b64encode(raw).decode()):
        out.add(b.rstrip("="))
    return out


def main():
    exe, peer_exe, sshd_exe, artefacts, suppressions = sys.argv[1:6]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-sync-devices-e2e-")
    peer = sshd = None
    devices = []
    ok = False
    started = time.monotonic()

    def passed(what):
        print(f"sync devices e2e: {what} passed ({time.monotonic() - started:.1f} s)")

    try:
        sshd, servers = start_sshd_peer(sshd_exe, artefacts)
        login = servers["key"]
        with open(login["key"]) as f:
            key_text = f.read()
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
        a.app.ok("server_save", {"input": {"name": PW_SERVER, "host": PW_HOST, "port": 22, "username": "root",
                                           "auth_type": "password", "secret": PASSWORD, "protocols": ["ssh"]}})
        # A key file of A's own, outside any managed folder: it travels sealed with its server.
        a_key = os.path.join(a.peers.home, ".ssh", KEY_LABEL)
        os.makedirs(os.path.dirname(a_key), mode=0o700)
        shutil.copy(login["key"], a_key)
        os.chmod(a_key, 0o600)
        if os.path.exists(login["key"] + ".pub"):
            shutil.copy(login["key"] + ".pub", a_key + ".pub")
        a.app.ok("server_save", {"input": {"name": KEY_SERVER, "host": login["host"], "port": login["port"], "username": login["user"],
                                           "auth_type": "key", "private_key_path": a_key, "protocols": ["ssh"]}})
        a.app.ok("identity_save", {"input": {"id": None, "name": PW_IDENTITY, "username": PW_IDENTITY_USER, "auth_type": "password",
                                             "private_key_path": None, "secret": IDENTITY_PASSWORD}})
        a.app.ok("command_snippet_save", {"input": {"id": None, "label": SNIPPET_LABEL, "command": SNIPPET_COMMAND, "tags": []}})
        rid = a.app.ok("runbook_save", {"id": None, "name": RUNBOOK, "description": "", "contentYaml": runbook_yaml(RUNBOOK_LINE)})
        key = set_up(a)
        a.d.click("#sync-now")
        a.d.wait_text("#sync-status-lines", "Last synced")
        wait_until("nothing waiting on A", lambda: a.status()["pending"] == 0 and a.status()["last_sync_at"])
        a.d.wait_text("#sync-status-lines", "Last synced")
        a.shot("01-after-first-push")
        passed("set-up on A")

        # B unlocks and lists each record without a reload.
        sign_in(b, peer)
        b_token = len(peer.requests()["tokens"])
        b.d.click("#rail-servers")
        unlock(b)
        b.d.click("#rail-servers")
        wait_until("the three servers on B", lambda: {MARKUP, PW_SERVER, KEY_SERVER} <= set(names_in_tree(b) or []), timeout=90)
        if b.d.run("return document.querySelectorAll('.windowed img, .detail-pane img, img[src=x]').length;"):
            raise Failure("the markup made an element on B")
        b.shot("02-after-first-pull")
        ids = [i["name"] for i in b.app.ok("identities_overview")["identities"]]
        if IDENTITY not in ids or PW_IDENTITY not in ids:
            raise Failure(f"B's identities: {ids}")
        commands = [s["command"] for s in b.app.ok("command_snippets_list", {})]
        if commands != [SNIPPET_COMMAND]:
            raise Failure(f"B's snippets: {commands}")
        pw_server_b = next(x for x in b.app.ok("servers_list") if x["name"] == PW_SERVER)["id"]
        b_key = wait_until("the passwords and the key on B", lambda: saved_password_and_key(b, pw_server_b), timeout=30)
        with open(b_key) as f:
            if f.read() != key_text:
                raise Failure("B's key file is not A's key")
        # A terminal on B logs in to the sshd with the key that arrived.
        term = open_terminal(b.d, b.app, KEY_SERVER)
        wait_until("the host-key review on B", lambda: b.app.exists("#host-review-trust"))
        b.d.click("#host-review-trust")
        b.app.wait_gone("#host-review", "the review to close")
        term = wait_until("B's open terminal", lambda: [p["sessionId"] for p in b.app.panes() if p["state"] == "open"])[0]
        b.app.wait_buffer(term, r"[$#] ?$", "a shell prompt on B")
        b.app.type_into(term, "echo synced-key-$((6*7))\r")
        b.app.wait_buffer(term, r"^synced-key-42$", "the command's output on B")
        b.shot("02b-terminal-with-synced-key")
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
        applied_before = b.sync.state()["applied"]
        tree_text = lambda: b.d.run("return document.body.textContent;") or ""
        passes_until("the new port on B", a, b, lambda: "127.0.0.9:2222" in tree_text())
        # The page counts what arrived while the Sync screen is not shown.
        if not b.sync.state()["applied"] > applied_before:
            raise Failure(f"B's page counted {b.sync.state()['applied']} sync-applied events, {applied_before} before the port change")
        passed("a changed port")

        # While the service refuses B's token, the same server and snippet change on both.
        peer.say(f"pause-token {b_token}")
        pw_a = next(x for x in a.app.ok("servers_list") if x["name"] == PW_SERVER)
        base = {"name": PW_SERVER, "host": PW_HOST, "port": 22, "auth_type": "password", "protocols": ["ssh"]}
        snip_a = next(x for x in a.app.ok("command_snippets_list", {}) if x["label"] == SNIPPET_LABEL)
        snip_b = next(x for x in b.app.ok("command_snippets_list", {}) if x["label"] == SNIPPET_LABEL)
        b.app.ok("server_save", {"input": {**base, "id": pw_server_b, "username": "bob"}})
        b.app.ok("command_snippet_save", {"input": {"id": snip_b["id"], "label": SNIPPET_LABEL, "command": SNIPPET_COMMAND_B, "tags": []}})
        revisions = service_revisions(peer)
        a.app.ok("server_save", {"input": {**base, "id": pw_a["id"], "username": "alice"}})
        a.app.ok("command_snippet_save", {"input": {"id": snip_a["id"], "label": SNIPPET_LABEL, "command": SNIPPET_COMMAND_A, "tags": []}})
        wait_until("A's edits pushed", lambda: a.app.ok("sync_now") is not None and sum(
            1 for k, v in service_revisions(peer).items() if v > revisions.get(k, 0)) >= 2, timeout=60)
        b.app.invoke("sync_now")  # refused by the service: nothing of B's leaves
        peer.say(f"resume-token {b_token}")
        wait_until("B's conflict copy", lambda: b.app.ok("sync_now") is not None and tree_row(b, PW_SERVER + COPY), timeout=90)
        users = {x["name"]: x["username"] for x in b.app.ok("servers_list")}
        if users.get(PW_SERVER) != "alice" or users.get(PW_SERVER + COPY) != "bob":
            raise Failure(f"B's servers after the conflict: {users}")
        if tree_row(b, PW_SERVER + COPY)["badge"] != "Conflict copy" or tree_row(b, PW_SERVER)["badge"] is not None:
            raise Failure(f"B's tree marks {tree_row(b, PW_SERVER + COPY)} and {tree_row(b, PW_SERVER)}")
        b.d.click(f"[role=treeitem][data-server='{tree_row(b, PW_SERVER + COPY)['id']}']")
        b.d.wait_text("#detail-conflict-note", "Sync kept both versions: this copy holds the change made here while another device changed the same server.")
        b.shot("06-b-tree-conflict-copy")
        goto(b, "#rail-snippets")
        wait_until("B's snippet copy", lambda: any(r["label"] == SNIPPET_LABEL + COPY for r in snippet_rows(b) or []))
        rows = {r["label"]: r for r in snippet_rows(b)}
        if rows[SNIPPET_LABEL]["command"] != SNIPPET_COMMAND_A or rows[SNIPPET_LABEL + COPY]["command"] != SNIPPET_COMMAND_B \
                or rows[SNIPPET_LABEL + COPY]["badge"] != "Conflict copy" or rows[SNIPPET_LABEL]["badge"] is not None:
            raise Failure(f"B's snippets after the conflict: {rows}")
        b.d.click(f"tr[data-snippet='{rows[SNIPPET_LABEL + COPY]['id']}'] .snippet-command")
        b.d.wait_text("#snippet-conflict-note", "changed the same snippet.")
        b.shot("07-b-snippets-conflict-copy")
        a.d.click("#rail-servers")
        passes_until("the copy on A", b, a, lambda: tree_row(a, PW_SERVER + COPY) is not None)
        if tree_row(a, PW_SERVER + COPY)["badge"] != "Conflict copy":
            raise Failure("A's tree does not mark the copy")
        a.shot("08-a-tree-conflict-copy")
        b.d.click("#rail-servers")
        passed("conflict copies through a refused token")

        a.app.ok("server_delete", {"id": server["id"]})
        passes_until("the server to leave B's tree", a, b, lambda: MARKUP not in (names_in_tree(b) or []))
        b.shot("05-after-deletion")
        passed("a deletion")

        # 120 snippets on A; B is killed while the service holds its second feed page.
        held_before = service_items(peer)
        for i in range(BULK):
            a.app.ok("command_snippet_save", {"input": {"id": None, "label": f"bulk snippet {i:03}", "command": f"echo bulk-marker-{i:03}", "tags": []}})
        a.app.ok("sync_now")
        # (A pass that began during the saves pushes some of them; the service's count says when all are in.)
        wait_until("A's snippets pushed", lambda: a.app.ok("sync_now") is not None and service_items(peer) == held_before + BULK, timeout=90)
        before = b.status()["last_sync_at"]
        armed_at = len(peer.requests()["requests"])
        peer.say(f"hold-feed 2 {b_token}")
        b.app.start_call("bulk", "sync_now", {})
        wait_until("B's held feed request", lambda: peer.say("held")["held"] == 1, timeout=90)
        held_at = feed_cursors(peer, b_token)
        b.kill_and_restart()
        peer.say("release")
        goto(b, "#rail-snippets")

        def settled():
            st = b.status()
            return st["last_sync_at"] and st["last_sync_at"] != before and not st["syncing"] and st
        st = wait_until("B's first pass after the restart", settled, timeout=120)
        if st["failures"] or st["last_error"]:
            raise Failure(f"B's status after the restart: {st}")
        # The first page was committed before the kill: the pass after the restart asks from the
        # held page's cursor on, not from the start of the 120.
        after = feed_cursors(peer, b_token)[len(held_at):]
        if len(held_at) < 2 or held_at[-1] <= held_at[-2] or not after or after[0] != held_at[-1]:
            trail = [(r["method"], r["target"], r.get("authorization", "")[-6:]) for r in peer.requests()["requests"][armed_at:]]
            raise Failure(f"B's feed cursors: {held_at} before the kill, {after} after it; requests since the hold: {trail}")
        labels = [s["label"] for s in b.app.ok("command_snippets_list", {})]
        bulk = sorted(x for x in labels if x.startswith("bulk snippet "))
        if bulk != [f"bulk snippet {i:03}" for i in range(BULK)]:
            raise Failure(f"B lists {len(bulk)} bulk snippets, {len(set(bulk))} of them distinct")
        copies = [x for x in labels if x.endswith(COPY) and x != SNIPPET_LABEL + COPY]
        if copies:
            raise Failure(f"conflict copies after the restart: {copies}")
        wait_until("the snippets in B's window", lambda: sum(1 for r in snippet_rows(b) or [] if r["label"].startswith("bulk snippet ")) == BULK)
        b.shot("09-b-after-the-crash")
        passed("a kill in the middle of a pull")

        # Nothing of the fixture travelled in the clear.
        # (The two user names of the conflict, "alice" and "bob", are too short to look for: their
        # Base64 spellings turn up in random ciphertext. The sshd's address is in every Host header.)
        key_lines = [line for line in key_text.splitlines() if line and not line.startswith("-----")]
        markers = [MARKUP, "127.0.0.9", PW_SERVER, PW_HOST, PASSWORD, KEY_SERVER, KEY_LABEL, PW_IDENTITY, PW_IDENTITY_USER,
                   IDENTITY_PASSWORD, SNIPPET_COMMAND, SNIPPET_COMMAND_A, SNIPPET_COMMAND_B, IDENTITY, IDENTITY_USER,
                   IDENTITY_USER_2, RUNBOOK, RUNBOOK_LINE, RUNBOOK_LINE_2, PASSPHRASE, key, "bulk-marker-007", "bulk snippet 119",
                   *key_lines]
        sent = peer.requests()["requests"]
        pushed = [r for r in sent if r.get("method") in ("POST", "PUT") and "/sync/" in (r.get("path") or "") and r.get("body")]
        if len(pushed) < 2:
            raise Failure(f"the service saw {len(pushed)} sync uploads: {sorted({r.get('path') for r in sent})}")
        for r in sent:
            seen = " ".join([r.get("method") or "", r.get("target") or "", json.dumps(r.get("headers") or []),
                             " ".join(v for _, v in r.get("headers") or []), r.get("body") or ""])
            for m in markers:
                for spelt in spellings(m):
                    if spelt in seen:
                        raise Failure(f"{r['method']} {r['path']} holds {m!r}")
        # Nor did a password or the private key reach either device's log.
        for dev in devices:
            logs = os.path.join(dev.peers.home, ".local/share/app.kelvantrim.desktop/logs")
            names = os.listdir(logs) if os.path.isdir(logs) else []
            if not names:
                raise Failure(f"{dev.name} wrote no log")
            for name in names:
                with open(os.path.join(logs, name), errors="replace") as f:
                    text = f.read()
                for m in (PASSWORD, IDENTITY_PASSWORD, PASSPHRASE, key, *key_lines):
                    if m in text:
                        raise Failure(f"{dev.name}'s {name} holds {m[:12]!r}...")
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
        stop_sshd_peer(sshd)
        for dev in devices:
            dev.peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
