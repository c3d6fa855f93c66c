#!/usr/bin/env python3
"""The Backup screen end to end in the real window: instance A, filled through its own commands
(servers with a bastion route, a saved password, an identity, folder defaults, runbooks with and
without step rules, a snippet, a tunnel with a policy, an alert rule, a TLS check), backs up;
A restores the file onto itself and nothing is listed for a password and the saved password
still signs in; the refusals show where they belong; a fresh instance B restores the file and
lists the same records, the password server for re-entry and the tunnel stopped with auto-start
off; the audit log reads backup.export and backup.import with the path.

usage: backup_e2e_test.py <kelvantrim> <klv_sshd_peer> <artefact folder> <LSan suppressions>
"""
import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App, open_terminal  # noqa: E402
from harness.window import Failure, free_port, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

PASS = "correct horse battery staple"
RULED = "name: Ruled\nsteps:\n  - name: up\n    command: uptime\n    timeout_seconds: 30\n"
PLAIN = "name: Plain\nsteps:\n  - name: up\n    command: uptime\n"


class Screen(App):
    def open_backup(self):
        self.d.click("#rail-backup")
        wait_until("the Backup screen", lambda: self.exists("#backup-screen"))

    def set_value(self, css, value):
        # Typed as the user types: the page's input handlers see each change.
        self.d.run("""const e = document.querySelector(arguments[0]);
            const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
            set.call(e, arguments[1]); e.dispatchEvent(new Event('input', { bubbles: true }));""", css, value)

    def text(self, css):
        return self.d.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def wait_text(self, css, what):
        return wait_until(what, lambda: self.text(css))

    def export(self, path, first, second=None):
        self.set_value("#backup-export-path", path)
        self.set_value("#backup-export-pass", first)
        self.set_value("#backup-export-pass2", second if second is not None else first)
        self.d.click("#backup-export-run")

    def restore(self, path, passphrase, asked=True):
        self.set_value("#backup-import-path", path)
        self.set_value("#backup-import-pass", passphrase)
        self.d.click("#backup-import-run")
        if not asked:
            return
        wait_until("the restore question", lambda: self.exists("#backup-import-confirm"))
        question = self.text("#backup-import-confirm p")
        if question != "Restore into this workspace? Records with the same id are replaced; nothing else is deleted.":
            raise Failure(f"the question reads {question!r}")
        self.d.click("#backup-import-confirm-run")


def trust(s, server_id):
    report = s.ok("ssh_host_identity_inspect", {"serverId": server_id})
    s.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})


def fill(s, servers):
    key = servers["key"]
    base = {"host": key["host"], "port": key["port"], "username": key["user"], "protocols": ["ssh"]}
    bastion = s.ok("server_save", {"input": {**base, "name": "bk-bastion", "auth_type": "key", "private_key_path": key["key"]}})
    web = s.ok("server_save", {"input": {**base, "name": "bk-web", "auth_type": "key", "private_key_path": key["key"],
                                          "group_name": "Prod/web"}})
    for server in (bastion, web):
        trust(s, server)
    s.ok("server_route_save", {"serverId": web, "hops": [bastion]})
    pw_sshd = servers.get("password")
    if pw_sshd:
        pw = s.ok("server_save", {"input": {"name": "bk-password", "host": pw_sshd["host"], "port": pw_sshd["port"],
                                             "username": pw_sshd["user"], "protocols": ["ssh"], "auth_type": "password",
                                             "secret": pw_sshd["password"]}})
        trust(s, pw)
    else:
        pw = s.ok("server_save", {"input": {**base, "name": "bk-password", "auth_type": "password", "secret": "not used"}})
    s.ok("identity_save", {"input": {"name": "deploy", "username": "deploy", "auth_type": "key", "private_key_path": key["key"]}})
    s.ok("group_defaults_save", {"defaults": {"group_name": "Prod", "username": key["user"]}, "keepDiffering": True})
    for name, yaml in (("Plain", PLAIN), ("Ruled", RULED)):
        s.ok("runbook_save", {"id": None, "name": name, "description": "", "contentYaml": yaml})
    s.ok("command_snippet_save", {"input": {"label": "disk", "command": "df -h", "tags": ["ops"]}})
    tunnel = s.ok("tunnel_start", {"tunnel": {"server_id": bastion, "type": "local", "local_host": "127.0.0.1",
                                              "local_port": free_port(), "remote_host": "127.0.0.1", "remote_port": key["port"]}})
    tunnel_id = tunnel["id"] if isinstance(tunnel, dict) else tunnel
    s.ok("tunnel_policy_save", {"input": {"tunnel_id": tunnel_id, "autostart": True, "auto_reconnect": True,
                                          "health_interval_secs": 30}})
    s.ok("alert_rule_save", {"input": {"server_id": web, "metric": "cpu_percent", "comparison": "gte", "threshold": 95,
                                       "consecutive_samples": 2, "cooldown_seconds": 300, "enabled": True}})
    s.ok("tls_check_save", {"input": {"serverId": web, "host": "example.invalid", "port": 443, "fromServer": False}})
    return pw


def signs_in_with_saved_password(driver, s, when):
    """The saved password is typed for the user: the shell answers with nothing typed here."""
    session = open_terminal(driver, s, "bk-password")
    try:
        s.wait_buffer(session, r"[$#] ?$", f"the shell prompt with the saved password {when}")
    except Failure:
        raise Failure(f"no shell with the saved password {when}: " + s.buffer(session)[-400:])
    s.type_into(session, "echo signed-in-$(id -un)\r")
    s.wait_buffer(session, r"^signed-in-", f"the shell's answer {when}")
    driver.click(f".pane[data-session='{session}'] .pane-close")
    wait_until("the pane closed", lambda: not s.exists(f".pane[data-session='{session}']"))


def listing(s):
    """What the list commands show, without ids and times that a restore may give anew."""
    return {
        "servers": sorted((x["name"], x["host"], x["port"], x["auth_type"]) for x in s.ok("servers_list")),
        "runbooks": sorted(r["name"] for r in s.ok("runbooks_list") if not r.get("builtin")),
        "tunnels": sorted((t["server_id"], t["type"], t["remote_port"]) for t in s.ok("tunnels_list")),
        "alert_rules": sorted((r["metric"], r["threshold"]) for r in s.ok("alert_rules_list")),
        "snippets": sorted(x["label"] for x in s.ok("command_snippets_list")),
    }


def audit_targets(s, action):
    page = s.ok("audit_log_list", {"query": {"action": action, "limit": 50}})
    entries = page.get("entries", page) if isinstance(page, dict) else page
    return [e.get("target") for e in entries]


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-backup-e2e-")
    peers = peer = driver = None
    s = None
    shot = lambda name: None
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        env = sanitizer_env(suppressions)
        driver = start_webdriver(peers, env, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        s = Screen(driver)
        pw = fill(s, servers)
        before = listing(s)
        if "password" in servers:
            signs_in_with_saved_password(driver, s, "before the backup")
        files = os.path.join(root, "files")
        os.makedirs(files)
        backup = os.path.join(files, "kelvantrim-test.klvbackup")

        s.open_backup()
        # Refusals where they belong: a relative path beside the path, a short passphrase locally.
        s.export("relative.klvbackup", PASS)
        got = s.wait_text("#backup-export-error-path", "the path refusal")
        if got != "backup file: file path must be absolute":
            raise Failure(f"the path refusal reads {got!r}")
        s.export(backup, "123456789")
        got = s.wait_text("#backup-export-local", "the passphrase rule")
        if "at least 10 characters" not in got:
            raise Failure(f"the passphrase rule reads {got!r}")
        s.export(backup, PASS)
        got = s.wait_text("#backup-export-done", "the written backup")
        if got != f"Backup written to {backup}":
            raise Failure(f"the export says {got!r}")
        if s.d.run("return document.querySelector('#backup-export-pass').value;") != "":
            raise Failure("the passphrase stayed in the form")
        shot("backup-written")

        # A wrong passphrase and a nine-character one keep the form for another try, and are
        # refused before any question whether to restore.
        for wrong, text in (("not the passphrase", "backup passphrase is incorrect or the backup is corrupted"),
                            ("123456789", "backup passphrase must contain at least 10 characters")):
            s.restore(backup, wrong, asked=False)
            wait_until(f"the restore refusal {text!r}", lambda: s.text("#backup-import-error-backup") == text)
            if s.exists("#backup-import-confirm"):
                raise Failure(f"a restore with the passphrase {wrong!r} was offered for confirmation")
        shot("backup-wrong-passphrase")

        # A onto itself: nothing to type again; the saved password still signs in.
        s.restore(backup, PASS)
        wait_until("the restore report", lambda: s.exists("#backup-report"))
        if s.exists("#backup-report-reentry"):
            raise Failure("a server of the same workspace is listed for its password: " + s.text("#backup-report-reentry"))
        shot("backup-restored-onto-itself")
        if listing(s) != before:
            raise Failure(f"restoring onto itself changed the records: {listing(s)} against {before}")
        if "password" in servers:
            signs_in_with_saved_password(driver, s, "after restoring onto itself")
        else:
            print("backup e2e: no test accounts here; the password sign-in is skipped")
        for action in ("backup.export", "backup.import"):
            wait_until(f"the {action} audit rows", lambda: backup in audit_targets(s, action))
        if "relative.klvbackup" not in audit_targets(s, "backup.export"):
            raise Failure("the refused export was not audited with the path as typed")
        driver.end()

        # B: a fresh workspace restores the file.
        home_b = os.path.join(root, "home-b")
        os.makedirs(home_b, mode=0o700)
        driver = start_webdriver(peers, {**env, "HOME": home_b}, artefacts)
        start_app(driver, exe, home_b)
        s = Screen(driver)
        s.open_backup()
        s.restore(backup, PASS)
        wait_until("the restore report on B", lambda: s.exists("#backup-report"))
        reentry = s.text("#backup-report-reentry") or ""
        if "bk-password" not in reentry or "Set password" not in reentry:
            raise Failure(f"the password server is not listed by name for re-entry: {reentry!r}")
        shot("backup-restored-on-b")
        after = listing(s)
        if after != before:
            raise Failure(f"B lists other records: {after} against {before}")
        tunnels = s.ok("tunnels_list")
        policies = s.ok("tunnel_policies_list")
        if [t["status"] for t in tunnels] != ["stopped"] or any(p["autostart"] for p in policies):
            raise Failure(f"the restored tunnel: {tunnels} {policies}")
        # The inventory reloads after the restore; the editor opens once it lists the server.
        def editor_open():
            if not s.exists("#server-editor"):
                s.d.click("#backup-report-reentry .backup-set-password")
            return s.exists("#server-editor")
        wait_until("the server editor", editor_open)
        shot("backup-set-password")
        driver.end()
        ok = True
        print(f"backup e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("backup e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(s.text("#backup-screen")) if s else None)
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
