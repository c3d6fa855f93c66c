#!/usr/bin/python3
"""The import wizard, the export and the Access screen, end to end.

usage: import_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home). Fixtures made here: a CSV inventory, a servers exchange file with a
bastion and two servers behind it, a ~/.ssh/config in the private home, which is not the password
database's home (the real OpenSSH client resolves its aliases), and a stand-in `tailscale` first on
the application's PATH. Servers are seeded through the bridge's server_save. Screenshots are kept in
the artefact folder.
"""
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App  # noqa: E402
from harness.window import Failure, log_text, Peers, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
TAG_MARKUP = "<b>bold</b>"
ARROW_RIGHT = "\ue014"  # WebDriver's key code

TAILNET = {
    "BackendState": "Running",
    "CurrentTailnet": {"MagicDNSEnabled": True},
    "Peer": {
        "nodekey:1": {"DNSName": "build-01.tail.example.", "HostName": "build-01", "TailscaleIPs": ["100.64.0.7"],
                      "OS": "linux", "Tags": ["tag:ci"]},
        "nodekey:2": {"DNSName": "", "HostName": "laptop", "TailscaleIPs": ["100.64.0.8"], "OS": "macOS"},
    },
}


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


class Wizard:
    """The import screen as the tests drive it."""

    def __init__(self, driver, app, shot):
        self.d, self.app, self.shot = driver, app, shot

    def open(self):
        self.d.click("#rail-import")
        wait_until("the import screen", lambda: self.app.exists(".screen.import"))
        if self.app.exists("#import-new"):
            self.d.click("#import-new")
        wait_until("the sources", lambda: self.app.exists("#import-path"))

    def preview_file(self, path):
        self.open()
        self.d.type("#import-path", path)
        self.d.click("#import-file-preview")
        return self.rows()

    def rows(self):
        wait_until("the preview", lambda: self.app.exists("#import-preview") or self.app.exists("#import-error"))
        if self.app.exists("#import-error"):
            raise Failure("the preview was refused: " + (self.d.text("#import-error") or ""))
        return self.d.run("""
            return Array.from(document.querySelectorAll('#import-preview tbody tr'), (tr) => ({
              name: tr.querySelector('.name').textContent,
              chosen: tr.querySelector('.choose').checked,
              disabled: tr.querySelector('.choose').disabled,
              action: tr.querySelector('.action input:checked') ? tr.querySelector('.action input:checked').value : null,
              actions: Array.from(tr.querySelectorAll('.action label'), (l) => l.textContent),
              match: tr.querySelector('.match-name') ? tr.querySelector('.match-name').textContent : null,
              changes: Array.from(tr.querySelectorAll('.import-changes li'), (li) => li.textContent),
              applied: !!tr.querySelector('.import-changes:not(.not-applied)'),
              folder: tr.querySelector('.folder').textContent,
              route: tr.querySelector('.route').textContent,
              tags: Array.from(tr.querySelectorAll('td.tags .chip'), (c) => c.textContent),
              problem: tr.querySelector('.problem').textContent,
              text: tr.textContent }));""")

    def run(self, expected):
        self.d.click("#import-run")
        return self.d.wait_text("#import-summary", expected)

    def undo(self, expected):
        self.d.click("#import-undo")
        return self.d.wait_text("#import-undo-result", expected)


def audit_details(app, action):
    page = app.ok("audit_log_list", {"query": {"action": action, "limit": 200}})
    return [e.get("detail") or "" for e in page["entries"]]


def wait_audit(app, action, needle):
    return wait_until(f"the audit entry '{needle}'", lambda: any(needle in d for d in audit_details(app, action)))


def seed(app, name, host, username="root", tags=None, notes=None, port=22, folder=None):
    return app.ok("server_save", {"input": {"name": name, "host": host, "port": port, "username": username,
                                            "auth_type": "key", "protocols": ["ssh"], "tags": tags or [], "notes": notes,
                                            "group_name": folder, "environment": "dev"}, "links": None})


def metadata(server):
    return {k: server[k] for k in ("name", "group_name", "tags", "notes")}


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-import-e2e-")
    peers = None
    driver = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        home = peers.home
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        # A bare ssh -G would read the password database's home: the aliases must resolve all the same.
        if os.path.realpath(pwd.getpwuid(os.getuid()).pw_dir) == os.path.realpath(home):
            raise Failure("the private home is the password database's home")
        tailscale = os.path.join(bin_dir, "tailscale")  # written once the missing case has been seen
        write(os.path.join(home, ".ssh/config"),
              "Host web\n  HostName web.example.test\n  User deploy\n  IdentityFile ~/.ssh/id_web\n"
              "Host db\n  HostName db.example.test\n  Port 2201\n  ProxyJump bastion\n"
              "Host bastion\n  HostName bastion.example.test\n  User jump\n"
              "Host app\n  HostName app.example.test\n  User deploy\n"
              "Host behind\n  HostName behind.example.test\n  User ops\n  Port 2202\n  ProxyJump bastion\n"
              "Host *.internal\n  User nobody\n", 0o600)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "web key", "-f", os.path.join(home, ".ssh/id_web")],
                       check=True, capture_output=True)
        web_key = os.path.join(home, ".ssh/id_web")
        web_print = subprocess.run(["ssh-keygen", "-lf", web_key + ".pub"], check=True, capture_output=True, text=True).stdout.split()[1]

        csv = os.path.join(root, "servers.csv")
        write(csv, "name,host,port,user,tags,group,environment\n"
                   "alpha,alpha.example.test,22,ops,web;eu,lab/eu,prod\n"
                   "beta,beta.example.test,2222,ops,web,lab/eu,\n"
                   "gamma,gamma.example.test,,,db,,staging\n"
                   "known,known.example.test,22,root,merged-tag,,\n"
                   "wide,wide.example.test,70000,ops,,,\n")
        markup_csv = os.path.join(root, "markup.csv")
        write(markup_csv, f'name,host,tags\n"{MARKUP}",markup.example.test,"{TAG_MARKUP};x"\n')
        exchange = os.path.join(root, "team.klvservers")
        write(exchange, json.dumps({"format": "kelvantrim-servers", "version": 1, "servers": [
            {"name": "xb-bastion", "host": "xb.example.test", "protocols": ["ssh"], "port": 22, "username": "jump", "environment": ""},
            {"name": "xb-app-1", "host": "app1.example.test", "protocols": ["ssh", "sftp"], "port": 2022, "username": "app",
             "environment": "production", "route": ["xb-bastion"],
             "ssh_options": {"keepalive_secs": 30, "compression": True, "legacy_algorithms": True,
                             "env_vars": [{"name": "LANG", "value": "C"}]}},
            {"name": "xb-app-2", "host": "app2.example.test", "protocols": ["ssh"], "port": 22, "username": "app",
             "environment": "staging", "route": ["xb-bastion"], "tags": ["team"]},
        ]}, indent=2))

        env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "KLV_AUTOMATION_SAVE_DIR": peers.saved, **sanitizer_env(suppressions)}
        driver = start_webdriver(peers, env, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, home)
        app = App(driver)
        wizard = Wizard(driver, app, shot)
        known = seed(app, "known-old", "known.example.test", tags=["old-tag"], notes="Kept note.")
        keep = [seed(app, f"keep-{n}", f"keep{n}.example.test") for n in range(3)]
        seeded = set(keep + [known])
        # Saved under other names, in a folder of their own, for two hosts of the config.
        app_1 = seed(app, "app-1", "app.example.test", username="deploy", tags=["lab"], notes="Kept note.", folder="lab/loopback")
        behind_1 = seed(app, "behind-1", "behind.example.test", username="ops", port=2202, folder="lab/loopback")

        # ---- a CSV file, with undo ----
        rows = wizard.preview_file(csv)
        if len(rows) != 5:
            raise Failure(f"the CSV preview has {len(rows)} rows: {rows}")
        by = {r["name"]: r for r in rows}
        if not by["wide"]["disabled"] or by["wide"]["chosen"] or by["wide"]["problem"] != "port 70000 is not between 1 and 65535":
            raise Failure(f"the port-70000 row is {by['wide']}")
        if by["known"]["action"] != "update" or by["known"]["actions"] != ["Update existing", "Keep as is", "Add as new"]:
            raise Failure(f"the matching row offers {by['known']}")
        if by["known"]["match"] != "known-old" or by["known"]["changes"] != [
                "Name: known-old → known", "Tags added: csv, merged-tag", "Notes appended"]:
            raise Failure(f"the matching row shows {by['known']}")
        shot("01-import-csv-preview")
        wizard.run("3 added, 1 updated, 0 failed")
        shot("02-import-csv-done")
        wait_audit(app, "server.import", "3 servers from a CSV inventory")
        names = {s["name"] for s in app.ok("servers_list")}
        if not {"alpha", "beta", "gamma", "known"} <= names:
            raise Failure(f"after the import the servers are {sorted(names)}")
        wizard.undo("3 removed, 0 kept because they changed since, 0 could not be removed")
        shot("03-import-csv-undone")
        after = {s["id"]: s for s in app.ok("servers_list")}
        if not seeded <= set(after):
            raise Failure("the undo removed a seeded server")
        merged = after[known]
        if merged["name"] != "known" or "merged-tag" not in merged["tags"] or "old-tag" not in merged["tags"] \
                or "Kept note." not in (merged["notes"] or "") or "Imported from a CSV inventory." not in (merged["notes"] or ""):
            raise Failure(f"the updated server is {merged}")
        if {"alpha", "beta", "gamma"} & {s["name"] for s in after.values()}:
            raise Failure("the undo left imported servers")
        wait_until("the batch in Recent imports", lambda: app.exists("#recent-imports tr[data-batch]"))

        # ---- markup from a file is text ----
        rows = wizard.preview_file(markup_csv)
        if rows[0]["name"] != MARKUP or TAG_MARKUP not in rows[0]["tags"]:
            raise Failure(f"the markup row reads {rows[0]}")
        if driver.run("return document.querySelectorAll('#import-preview img, #import-preview b').length;") != 0:
            raise Failure("markup from a CSV created an element")
        shot("04-import-markup-as-text")

        # ---- an exchange file: routes, bastion first, undo; and a second launch with its path ----
        rows = wizard.preview_file(exchange)
        by = {r["name"]: r for r in rows}
        if [r["name"] for r in rows] != ["xb-bastion", "xb-app-1", "xb-app-2"] or by["xb-app-1"]["route"] != "xb-bastion":
            raise Failure(f"the exchange preview is {rows}")
        profile = driver.text("#import-preview tbody tr:nth-child(2) .import-profile") or ""
        if "keep-alive 30 s" not in profile or "legacy algorithms (weaker)" not in profile or "LANG=C" not in profile:
            raise Failure(f"the profile reads {profile!r}")
        shot("05-import-exchange-preview")
        wizard.run("3 added, 0 updated, 0 failed")
        listed = {s["name"]: s for s in app.ok("servers_list")}
        for name in ("xb-app-1", "xb-app-2"):
            route = app.ok("server_route_get", {"serverId": listed[name]["id"]})
            if [h["id"] for h in route["hops"]] != [listed["xb-bastion"]["id"]]:
                raise Failure(f"the route of {name} is {route}")
        app1 = app.ok("server_get", {"id": listed["xb-app-1"]["id"]})
        if app1["port"] != 2022 or app1["ssh_options"].get("keepalive_secs") != 30 or app1["environment"] != "production":
            raise Failure(f"xb-app-1 was saved as {app1}")
        wizard.undo("3 removed, 0 kept because they changed since, 0 could not be removed")
        if {"xb-bastion", "xb-app-1", "xb-app-2"} & {s["name"] for s in app.ok("servers_list")}:
            raise Failure("the undo of the exchange import left servers")
        driver.click("#rail-access")  # the wizard must come forward by itself
        launch = peers.env({k: env[k] for k in ("PATH", "LSAN_OPTIONS", "ASAN_OPTIONS")})
        subprocess.run([exe, exchange], cwd=root, env=launch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120, check=True)
        wait_until("the wizard on the handed-over file", lambda: driver.run(
            "const s = document.querySelector('#import-source');"
            "return !!s && s.textContent.includes(arguments[0]) && document.querySelectorAll('#import-preview tbody tr').length === 3;",
            exchange))
        if app.invoke("servers_file_take").get("ok") is not None:
            raise Failure("the page left the handed-over path in the backend")
        shot("06-import-second-launch")

        # ---- ~/.ssh/config: two aliases match saved servers, whose changes the preview shows ----
        wizard.open()
        driver.click("#import-ssh-config")
        rows = wizard.rows()
        by = {r["name"]: r for r in rows}
        if sorted(by) != ["app", "bastion", "behind", "db", "web"]:
            raise Failure(f"the config offers {sorted(by)}")
        if by["db"]["route"] != "bastion" or [r["name"] for r in rows].index("bastion") > [r["name"] for r in rows].index("db"):
            raise Failure(f"db is not routed through bastion: {rows}")
        if "*.internal" not in (driver.text("#import-source") or ""):
            raise Failure("the pattern is not named as left out")
        # The matches prove the resolution too: same host, port and user as the saved servers.
        if [by[n]["match"] for n in ("app", "behind", "web")] != ["app-1", "behind-1", None]:
            raise Failure(f"the matches are {[by[n] for n in ('app', 'behind', 'web')]}")
        driver.type("#import-folder", "imported")
        wanted = {
            "app": ["Name: app-1 → app", "Folder: lab/loopback → imported", "Tags added: ssh_config", "Notes appended"],
            "behind": ["Name: behind-1 → behind", "Folder: lab/loopback → imported", "Tags added: ssh_config", "Notes appended"],
        }
        wait_until("the changes with the import folder", lambda: {
            r["name"]: r["changes"] for r in wizard.rows() if r["match"]} == wanted)
        if any(r["folder"] != "imported" for r in wizard.rows()):
            raise Failure(f"the folder column ignores the import folder: {wizard.rows()}")
        shot("07-import-ssh-config-preview")
        # "Keep as is" is one key away from "Update existing".
        at = [r["name"] for r in rows].index("app")
        driver.click(f"#import-preview tr[data-index='{at}'] .action input[value=update]")
        if wizard.rows()[at]["action"] != "update":
            raise Failure(f"the app row is {wizard.rows()[at]}")
        driver.keys(ARROW_RIGHT)
        wait_until("Keep as is chosen for app", lambda: {
            r["name"]: (r["action"], r["applied"]) for r in wizard.rows() if r["match"]} == {"app": ("skip", False), "behind": ("update", True)})
        driver.wait_text("#import-run", "Import 4")
        shot("07a-import-keep-as-is")
        wizard.run("3 added, 1 updated, 1 kept as is, 0 failed")
        after = {s["id"]: s for s in app.ok("servers_list")}
        if metadata(after[app_1]) != {"name": "app-1", "group_name": "lab/loopback", "tags": ["lab"], "notes": "Kept note."}:
            raise Failure(f"the server kept as is is {after[app_1]}")
        if metadata(after[behind_1]) != {"name": "behind", "group_name": "imported", "tags": ["ssh_config"],
                                         "notes": "Imported from OpenSSH config."}:
            raise Failure(f"the updated server is {after[behind_1]}, not what the preview said")
        recent = driver.wait_text("#recent-imports tr[data-batch] .recent-counts", "3 added")
        if recent != "3 added, 1 updated, 1 kept as is, 0 failed":
            raise Failure(f"Recent imports counts {recent!r}")
        shot("07c-import-ssh-config-done")
        # "Show imported" brings the Servers screen forward with exactly those selected.
        imported = {s["id"] for s in app.ok("servers_list") if s["name"] in ("web", "db", "bastion", "behind")}
        driver.click("#import-show")
        wait_until("the imported servers selected in the tree", lambda: driver.run(
            "const i = window.__klvTest && window.__klvTest.inventory;"
            "return !!i && i.loaded() ? i.selection().sort() : null;") == sorted(imported))
        wait_until("their rows shown", lambda: all(
            any(r.startswith(name) or f" {name}" in r for r in driver.run("return window.__klvTest.inventory.rows();"))
            for name in ("web", "db", "bastion", "behind")))
        shot("07b-import-shown-in-tree")
        driver.click("#rail-access")
        wait_audit(app, "server.import", "3 servers from OpenSSH config")
        listed = {s["name"]: s for s in app.ok("servers_list")}
        web = listed["web"]
        if web["host"] != "web.example.test" or web["username"] != "deploy" or web["private_key_path"] != web_key:
            raise Failure(f"web was saved as {web}")
        if listed["db"]["port"] != 2201:
            raise Failure(f"db was saved as {listed['db']}")
        route = app.ok("server_route_get", {"serverId": listed["db"]["id"]})
        if [h["id"] for h in route["hops"]] != [listed["bastion"]["id"]]:
            raise Failure(f"the route of db is {route}")

        # ---- the tailnet: first without the program, then with it (Retry) ----
        wizard.open()
        driver.click("#import-tailscale")
        message = driver.wait_text("#import-error .error-text", "tailscale")
        if "not found" not in message:
            raise Failure(f"without tailscale the wizard shows {message!r}")
        shot("08-import-tailscale-missing")
        write(tailscale, "#!/bin/sh\n[ \"$1 $2\" = 'status --json' ] || exit 2\ncat <<'EOF'\n" + json.dumps(TAILNET) + "\nEOF\n", 0o755)
        driver.click("#import-retry")
        rows = wizard.rows()
        if [r["name"] for r in rows] != ["build-01", "laptop"] or "ci" not in rows[0]["tags"]:
            raise Failure(f"the tailnet preview is {rows}")
        shot("09-import-tailscale-preview")
        # The lock screen covers the wizard; after the unlock the preview is still there.
        driver.click("#rail-lock")
        driver.type("#lock-next", "import lock passphrase")
        driver.type("#lock-confirm", "import lock passphrase")
        driver.click("#lock-set")
        driver.wait_toast("Passphrase set.")
        driver.click("#lock-now")
        wait_until("the locked screen", lambda: app.exists("#unlock-passphrase"))
        driver.type("#unlock-passphrase", "import lock passphrase")
        driver.click("#unlock")
        wait_until("the workspace after the unlock", lambda: app.exists(".frame"))
        driver.click("#rail-import")
        if [r["name"] for r in wizard.rows()] != ["build-01", "laptop"]:
            raise Failure("the preview did not outlive the lock screen")

        # ---- export of a selection (the export dialog is the servers screen's; the save
        # dialog's folder comes from the automation switch) ----
        chosen = [listed["web"]["id"], listed["db"]["id"]]
        out = os.path.join(peers.saved, "servers.klvservers")
        result = app.ok("servers_export", {"serverIds": chosen, "path": out})
        if result != {"exported": 2, "bastions": 1, "managed": 0, "unsupported": 0}:
            raise Failure(f"the export answered {result}")
        subprocess.run(["jq", "-e", '.format == "kelvantrim-servers"', out], check=True, capture_output=True)
        rows = wizard.preview_file(out)
        if sorted(r["name"] for r in rows) != ["bastion", "db", "web"]:
            raise Failure(f"the exported file previews as {rows}")
        shot("10-import-exported-file")

        # ---- Access: keys, identities, a secret manager ----
        driver.click("#rail-access")
        driver.click("#access-tab-keys")
        row = wait_until("the key in the list", lambda: driver.run(
            "const r = document.querySelector(`#ssh-keys tr[data-path='${arguments[0]}']`); return r && r.textContent;", web_key))
        if web_print not in row:
            raise Failure(f"the key row reads {row!r}, without {web_print}")
        shot("11-access-keys")
        driver.click("#key-new-security")
        wait_until("the security-key dialog", lambda: app.exists("#key-gen-dialog"))
        shot("12-access-security-key-dialog")
        driver.click("#key-gen-dialog button[type=button]")
        driver.click("#access-tab-identities")
        driver.click("#identity-new")
        driver.type("#identity-name", "deploy")
        driver.type("#identity-username", "deployer")
        driver.type("#identity-key", web_key)
        driver.click("#identity-save")
        driver.wait_text("#identity-rewrite", "0 servers updated")
        ident = wait_until("the identity row", lambda: driver.run(
            "const r = document.querySelector('#identities tr[data-identity=deploy]'); return r && r.textContent;"))
        if "deployer" not in ident:
            raise Failure(f"the identity row reads {ident!r}")
        overview = app.ok("identities_overview")
        identity = next(i for i in overview["identities"] if i["name"] == "deploy")
        server = app.ok("server_get", {"id": keep[0]})
        server.pop("created_at"), server.pop("updated_at")
        sid = server.pop("id")
        app.ok("server_save", {"input": {**server, "id": sid}, "links": {"identity_id": identity["id"], "overrides": []}})
        driver.click("#access-tab-keys")
        driver.click("#access-tab-identities")
        wait_until("the server count", lambda: driver.run(
            "const c = document.querySelector('#identities tr[data-identity=deploy] .count'); return c && c.textContent === '1';"))
        driver.click("#identities tr[data-identity=deploy] .identity-edit")
        driver.run("const s = document.querySelector('#identity-auth'); s.value = 'password';"
                   "s.dispatchEvent(new Event('change', { bubbles: true })); return true;")
        secret = "s3cret-identity-pw"
        driver.type("#identity-password", secret)
        if driver.run("const e = document.querySelector('#identity-password'); return [e.type, e.autocomplete, e.spellcheck];") != ["password", "off", False]:
            raise Failure("the password field allows autocomplete or spell check")
        driver.click("#identity-save")
        driver.wait_text("#identity-rewrite", "1 servers updated")
        if secret in driver.run("return document.documentElement.outerHTML + JSON.stringify(sessionStorage) + JSON.stringify(localStorage);"):
            raise Failure("the identity password stayed in the page")
        shot("13-access-identities")
        driver.click("#identities tr[data-identity=deploy] .identity-delete")
        driver.wait_text("#identity-delete-text", "1 server uses it")
        shot("14-access-identity-delete")
        driver.click("#identity-delete-confirm")
        driver.wait_text("#identity-rewrite", "1 servers updated")
        wait_until("the identity to go", lambda: not app.exists("#identities tr[data-identity=deploy]"))

        driver.click("#access-tab-managers")
        driver.wait_text("#manager-onepassword .state", "not installed")
        driver.wait_text("#manager-bitwarden .state", "No session is stored.")
        session = "bw-session-value-123"
        driver.type("#bitwarden-session", session)
        driver.click("#bitwarden-save")
        driver.wait_text("#manager-bitwarden .state", "A session is stored.")
        if driver.run("return document.querySelector('#bitwarden-session').value;") != "" or \
                session in driver.run("return document.documentElement.outerHTML;"):
            raise Failure("the Bitwarden session stayed in the form")
        shot("15-access-secret-managers")
        driver.click("#bitwarden-clear")
        driver.wait_text("#manager-bitwarden .state", "No session is stored.")

        # ---- the SSH config aliases screen ----
        driver.click("#rail-ssh_config")
        wait_until("the aliases", lambda: app.exists("#ssh-config-aliases li[data-alias=web]"))
        if not driver.run("return document.querySelector(\"#ssh-config-aliases li[data-alias='*.internal'] button\").disabled;"):
            raise Failure("the pattern can be resolved")
        driver.click("#ssh-config-aliases li[data-alias=db] button")
        driver.wait_text("#ssh-config-output", "hostname db.example.test")
        driver.wait_text("#ssh-config-exit", "Exit code: 0")
        shot("16-ssh-config-resolved")
        # "Add as server" opens the editor filled from the resolved alias.
        driver.click("#ssh-config-add")
        wait_until("the editor filled from db", lambda: driver.run(
            "const h = document.querySelector('#editor-host');"
            "return !!h && h.value === 'db.example.test';"))
        shot("17-ssh-config-add-as-server")

        driver.end()
        ok = True
        print(f"import e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        print("import e2e: FAILED: " + str(e), file=sys.stderr)
        try:
            shot("failure")
        except Exception as e2:  # the window may be gone
            print(f"no failure screenshot: {e2}", file=sys.stderr)
        if peers:
            print(log_text(peers.home)[-4000:], file=sys.stderr)
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
