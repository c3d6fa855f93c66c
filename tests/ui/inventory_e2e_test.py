#!/usr/bin/python3
"""The Servers screen end to end: the tree, the editor, folders and their defaults, bulk edit,
move, rename and delete, host keys and routes, the export dialog, and the lock.

usage: inventory_e2e_test.py <kelvantrim> <sshd peer> <seed program> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home), with servers seeded into its database before it starts and real
loopback OpenSSH servers from the C++ fixture. Screenshots are kept in the artefact folder.
Standard library only.
"""
import re
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.inventory import Inventory, MARKUP  # noqa: E402
from harness.terminals import fingerprints, known_hosts  # noqa: E402
from harness.window import CTRL_DOWN, CTRL_UP, DATA, ENTER, Failure, log_text, Peers, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

PASSPHRASE = "correct horse battery staple"
SECRET = "e2e-server-password-7Kq"


def main():
    exe, peer_exe, seed_exe, artefacts, suppressions = sys.argv[1:6]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-inv-e2e-")
    peers = None
    peer = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        data = os.path.join(peers.home, DATA)
        seeded = subprocess.run([seed_exe, data, "200", "bulk/eu", "1001", "1"], capture_output=True, text=True, timeout=120)
        if seeded.returncode != 0:
            raise Failure("seeding failed: " + seeded.stdout + seeded.stderr)
        peer, sshd = start_sshd_peer(peer_exe, artefacts)
        sanitizers = {"KLV_AUTOMATION_SAVE_DIR": peers.saved, **sanitizer_env(suppressions)}
        driver = start_webdriver(peers, sanitizers, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        # The user's key, where ssh_keys_list looks.
        ssh_dir = os.path.join(peers.home, ".ssh")
        os.makedirs(ssh_dir, mode=0o700, exist_ok=True)
        user_key = os.path.join(ssh_dir, "id_peer")
        shutil.copy(sshd["key"]["key"], user_key)
        os.chmod(user_key, 0o600)
        if os.path.exists(sshd["key"]["key"] + ".pub"):
            shutil.copy(sshd["key"]["key"] + ".pub", user_key + ".pub")

        start_app(driver, exe, peers.home)
        app = Inventory(driver)
        app.open_servers()
        counts = app.hooks("counts")
        if counts["servers"] != 1201:
            raise Failure(f"the tree holds {counts} servers, not the 1201 seeded")
        if app.hooks("rowElements") > 200:
            raise Failure("more than 200 rows in the DOM")
        # The folders holding servers start open, down to the servers.
        first = driver.run("return [...document.querySelectorAll('.windowed .row')].slice(0, 3).map((r) =>"
                           " r.classList.contains('group') ? r.dataset.path + ':' + r.getAttribute('aria-expanded') : 'server');")
        if first != ["bulk:true", "bulk/eu:true", "server"]:
            raise Failure(f"the tree starts with {first}")
        shot("01-servers")

        # ---- Text, not HTML: a server named with markup appears as that text ----
        app.ok("server_save", {"input": {"name": MARKUP, "host": "127.0.0.9", "port": 22, "username": "root",
                                         "auth_type": "key", "protocols": ["ssh"], "tags": [MARKUP], "environment": "dev"}})
        app.click("#servers-reload")
        app.filter("img src")
        row = app.wait_rows("the markup server", lambda r: any(MARKUP in t for t in r))
        made = driver.run("return document.querySelectorAll('.windowed img, .detail-pane img').length;")
        if made:
            raise Failure(f"the markup made {made} elements: {row}")
        app.click_row(MARKUP)
        driver.wait_text("#detail-name", MARKUP)
        shot("02-markup-literal")

        # ---- Add and edit ----
        app.click("#server-new")
        wait_until("the editor", lambda: app.exists("#server-editor"))
        key = wait_until("the key in the list", lambda: driver.run(
            "const o = [...document.querySelectorAll('#editor-keys option')].find((o) => o.value.endsWith('/id_peer'));"
            "return o && o.value;"))
        typed = {"name": "peer-web", "host": sshd["key"]["host"], "port": str(sshd["key"]["port"]), "username": sshd["key"]["user"],
                 "folder": "lab-e2e/web", "environment": "staging"}
        for field, value in typed.items():
            app.type(f"#editor-{field}", value)
        # Key sign-in: the key's field, no password; the required fields are marked.
        if app.exists("#editor-password") or not app.exists("#editor-key"):
            raise Failure("a key sign-in shows a password field or no key field")
        marked = driver.run("return [...document.querySelectorAll('#server-editor [data-field] > span abbr.required')].map((a) => a.closest('[data-field]').dataset.field);")
        if not {"name", "host", "port", "username"} <= set(marked):
            raise Failure(f"the required marks are on {marked}")
        if app.exists("#keep-port"):
            raise Failure("Keep my value shows where no folder or identity gives a port")
        app.type("#editor-key", key)
        app.type("#editor-tags", "web, e2e")
        # A refusal goes beside the field its context names.
        app.type("#editor-keepalive", "3")
        app.click("#editor-save")
        placed = driver.wait_text("[data-field=ssh_options] .field-error", "keepalive")
        if placed != "keepalive must be between 5 and 600 seconds":
            raise Failure(f"the SSH options show {placed!r}")
        shot("03-editor-new")
        # Every drop-down of the editor shows its choice whole, clear of its own arrow (which
        # starts 19 px before the box's right edge).
        clipped = driver.run(
            "const c = document.createElement('canvas').getContext('2d');"
            "return [...document.querySelectorAll('#server-editor select')].filter((s) => s.offsetParent).flatMap((s) => {"
            "  const st = getComputedStyle(s); c.font = st.font;"
            "  return [...s.options].map((o) => o.textContent).filter((t) =>"
            "    parseFloat(st.paddingLeft) + c.measureText(t).width > s.clientWidth - 19).map((t) => `${s.id}: ${t}`);"
            "});")
        if clipped:
            raise Failure(f"drop-downs clip their choices: {clipped}")
        app.type("#editor-keepalive", "")
        app.save("peer-web")
        web = app.by_name()["peer-web"]
        got = app.ok("server_get", {"id": web["id"]})
        want = {"name": "peer-web", "host": typed["host"], "port": int(typed["port"]), "username": typed["username"],
                "group_name": "lab-e2e/web", "environment": "staging", "private_key_path": key, "tags": ["web", "e2e"]}
        if {k: got[k] for k in want} != want:
            raise Failure(f"server_get gives {got}, not what was typed {want}")

        # The editor's own "New server" puts the keyboard on the new form's first field; the
        # protocols read as words, "SSH options" is said once, and a key path fits its field.
        if not app.exists("#editor-new"):
            app.click("#server-new")
        app.click("#editor-new")
        wait_until("the keyboard on the new server's name", lambda: driver.run("return document.activeElement && document.activeElement.id;") == "editor-name")
        looks = driver.run("""return { protocols: [...document.querySelectorAll('.protocols label')].map((l) => l.textContent.trim()),
            sshOptions: (document.querySelector('#server-editor').textContent.match(/SSH options/g) || []).length,
            keyWidth: document.querySelector('#editor-key').getBoundingClientRect().width };""")
        if looks["protocols"][:3] != ["SSH", "SFTP", "FTP"] or looks["sshOptions"] != 1 or looks["keyWidth"] < 360:
            raise Failure(f"the new server's form reads {looks}")
        shot("03b-editor-new-again")
        # ---- Errors at their fields, before anything is sent ----
        app.open_servers()
        app.click("#server-new")
        wait_until("an empty editor", lambda: driver.run("return document.querySelector('#editor-name').value === '';"))
        before = len(app.ok("servers_list"))
        problem_of = lambda field: driver.run(  # noqa: E731
            "const f = document.querySelector(`#server-editor [data-field=\"${arguments[0]}\"]`);"
            "const p = f && f.querySelector('.field-error'); return p ? p.textContent : null;", field)
        for text in ("70000", "22a", "0", "-1"):
            app.type("#editor-port", text)
            got = wait_until(f"the port problem for {text!r}", lambda: problem_of("port"))
            if got != "Port must be a number from 1 to 65535":
                raise Failure(f"the port {text!r} reads {got!r}")
        app.type("#editor-name", "n" * 201)
        if wait_until("the name's problem", lambda: problem_of("name")) != "Name is at most 200 characters (now 201)":
            raise Failure(f"the long name reads {problem_of('name')!r}")
        # Saving shows every problem at once and sends nothing. (The toast of the save above may
        # still be showing: only a new one counts.)
        shown_before = set(driver.toasts())
        app.click("#editor-save")
        wait_until("the host and user name marked too", lambda: problem_of("host") == "Host is required" and problem_of("username") == "Username is required")
        if problem_of("port") != "Port must be a number from 1 to 65535":
            raise Failure(f"after the save the port reads {problem_of('port')!r}")
        if len(app.ok("servers_list")) != before or [t for t in driver.toasts() if ("Saved" in t or "invalid" in t) and t not in shown_before]:
            raise Failure(f"the refused form was sent (toasts {driver.toasts()}, shown before {sorted(shown_before)})")
        app.type("#editor-name", "peer-web")
        duplicate = driver.wait_text("#server-editor [data-field=name] .field-warning", "Another server")
        if duplicate != "Another server is named peer-web":
            raise Failure(f"the duplicate name reads {duplicate!r}")
        app.type("#editor-port", "2222")
        wait_until("the port's problem to go", lambda: problem_of("port") is None)
        shot("03b-editor-field-errors")
        # The password sign-in shows the password and the outside manager, not the key.
        driver.run("const s = document.querySelector('#editor-auth'); s.value = 'password';"
                   "s.dispatchEvent(new Event('change', { bubbles: true })); return true;")
        wait_until("the password field", lambda: app.exists("#editor-password") and app.exists("#editor-external-manager") and not app.exists("#editor-key"))
        driver.run("const s = document.querySelector('#editor-auth'); s.value = 'key';"
                   "s.dispatchEvent(new Event('change', { bubbles: true })); return true;")
        wait_until("the key field again", lambda: app.exists("#editor-key") and not app.exists("#editor-password"))

        # A 200-character name: the toast keeps to one line and shows it whole on a click; the
        # tree's row cuts it with an ellipsis.
        long_name = "long-" + "x" * 190 + "-tail"
        app.type("#editor-name", long_name)
        app.type("#editor-host", "127.0.0.30")
        app.type("#editor-username", "root")
        app.save(long_name)
        toast = driver.run("const t = [...document.querySelectorAll('.toast .toast-text')].find((e) => e.textContent.startsWith('Saved long-'));"
                           "return t && { cut: t.scrollWidth > t.clientWidth, height: t.getBoundingClientRect().height, line: parseFloat(getComputedStyle(t).lineHeight) || 20 };")
        if not toast or not toast["cut"] or toast["height"] > toast["line"] * 1.5:
            raise Failure(f"the long toast is {toast}")
        shot("03c-toast-cut")
        driver.run("[...document.querySelectorAll('.toast .toast-text')].find((e) => e.textContent.startsWith('Saved long-')).click(); return true;")
        wait_until("the whole toast", lambda: driver.run("const t = document.querySelector('.toast.whole .toast-text'); return !!t && t.scrollWidth <= t.clientWidth + 1;"))
        shot("03d-toast-whole")
        app.open_servers()
        app.filter("long-")
        app.wait_rows("the long row", lambda r: any("long-" in t for t in r))
        cut = driver.run("const n = [...document.querySelectorAll('.windowed .server-name')].find((e) => e.textContent.startsWith('long-'));"
                         "return n && { cut: n.scrollWidth > n.clientWidth, overflow: getComputedStyle(n).textOverflow, title: n.title };")
        if not cut or not cut["cut"] or cut["overflow"] != "ellipsis" or cut["title"] != long_name:
            raise Failure(f"the long row is {cut}")
        # The delete dialog counts in words, wraps the name, and then says what it deleted.
        app.click_row(long_name)
        app.click("#detail-delete")
        driver.wait_text("#delete-dialog-title", "Delete 1 server")
        wraps = driver.run("const n = document.querySelector('#delete-names'); const d = n.closest('.dialog');"
                           "return n.getBoundingClientRect().right <= d.getBoundingClientRect().right + 1 && n.scrollWidth <= n.clientWidth + 1;")
        if not wraps:
            raise Failure("the long name runs out of the delete dialog")
        shot("03e-delete-long-name")
        app.click("#delete-run")
        driver.wait_text("#delete-dialog-title", "Deleted 1 server")
        if driver.text("#delete-names") != long_name or driver.text("#delete-progress") != "1 of 1 server deleted":
            raise Failure(f"after the delete the dialog reads {driver.text('#delete-dialog')!r}")
        shot("03f-deleted")
        driver.run("document.querySelector('#delete-dialog .dialog-actions button').click(); return true;")
        app.loaded()

        app.open_servers()
        app.filter("in:lab-e2e")
        app.wait_rows("peer-web under its folder", lambda r: any(t.startswith("lab-e2e") for t in r) and any("peer-web" in t for t in r))

        # Host keys: unknown, with the fixture's fingerprints; trusted after the review.
        app.click_row("peer-web")
        app.click("#host-keys-inspect")
        driver.wait_text("#detail-host-keys .host-key-status", "unknown")
        shown = driver.run("return [...document.querySelectorAll('#detail-host-keys .fingerprint')].map((e) => e.textContent);")
        if sorted(shown) != sorted(fingerprints(sshd["key"]["host_key"])):
            raise Failure(f"host keys {shown} differ from ssh-keygen's {fingerprints(sshd['key']['host_key'])}")
        shot("04-host-keys-unknown")
        app.click("#host-keys-review")
        wait_until("the review", lambda: app.exists("#host-review-trust"))
        shot("05-host-review")
        app.click("#host-review-trust")
        app.wait_gone("#host-review", "the review to close")
        # The pane reads the keys again by itself: no second Inspect.
        driver.wait_text("#detail-host-keys .host-key-status", "trusted")
        shot("05b-host-keys-trusted")
        found = subprocess.run(["ssh-keygen", "-F", f"[127.0.0.1]:{sshd['key']['port']}", "-f", known_hosts(peers.home)],
                               capture_output=True, text=True)
        if found.returncode != 0 or not found.stdout.strip():
            raise Failure("the trusted key is not in the application's known_hosts")

        # Enter on a trusted SSH server is its default action: a terminal on it.
        app.click_row("peer-web")
        driver.run("document.querySelector('#servers-tree').focus();")
        driver.keys(ENTER)
        wait_until("a terminal on peer-web", lambda: driver.run(
            "const p = window.__klvTest.panes ? window.__klvTest.panes() : [];"
            "return p.length === 1 && p[0].state === 'open' ? p[0].sessionId : null;"))
        session = driver.run("return window.__klvTest.panes()[0].sessionId;")
        buffer = lambda: driver.run("return window.__klvTest.text(arguments[0]);", session) or ""  # noqa: E731
        wait_until("a shell prompt", lambda: re.search(r"[$#] ?$", buffer(), re.M))
        driver.run("window.__klvTest.type(arguments[0], 'echo hello-$((40+2))\\r');", session)
        wait_until("the shell's answer", lambda: re.search(r"^hello-42$", buffer(), re.M))
        shot("05b-terminal-from-the-tree")
        driver.click("#rail-servers")
        app.loaded()

        # The tree marks the servers with live terminals; a double-click opens one more.
        def mark(server_id):
            return driver.run("const r = document.querySelector(`.windowed .row.server[data-server=\"${arguments[0]}\"]`);"
                              "const m = r && r.querySelector('.open-terminals'); return r ? (m ? m.getAttribute('aria-label') : '') : null;", server_id)
        wait_until("peer-web marked with its terminal", lambda: mark(web["id"]) == "1 open terminal")
        marked = driver.run("return document.querySelectorAll('.windowed .open-terminals').length;")
        if marked != 1:
            raise Failure(f"{marked} rows are marked, not peer-web's alone")
        driver.run("document.querySelector(`.windowed .row.server[data-server=\"${arguments[0]}\"]`)"
                   ".dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); return true;", web["id"])
        wait_until("a second terminal on peer-web", lambda: [p["state"] for p in app.panes() if p["serverId"] == web["id"]] == ["open", "open"])
        if driver.run("return document.querySelector('[role=tab][aria-selected=true]').textContent;") != "Terminals":
            raise Failure("the double-click did not show the terminals")
        driver.click("#rail-servers")
        app.loaded()
        wait_until("peer-web marked with two terminals", lambda: mark(web["id"]) == "2 open terminals")
        shot("05c-tree-open-terminals")

        # The palette lists the servers, the recently opened first, found by host, tag or folder:
        # Enter opens a terminal, Ctrl+E the editor.
        def palette(query):
            driver.keys(CTRL_DOWN, "k", CTRL_UP)
            wait_until("the command palette", lambda: app.exists("#palette-input"))
            wait_until("the servers in the palette", lambda: app.exists("#palette-list li[data-group=Server]"))
            if query:
                driver.keys(*query)
            return wait_until(f"the palette's choice for {query!r}", lambda: driver.run(
                "const q = document.querySelector('#palette-input'); const s = document.querySelector('#palette-list li.selected');"
                "return q.value === arguments[0] && s && [s.querySelector('.title').textContent, s.dataset.group,"
                " document.querySelector('#palette-hint').textContent];", query))
        picked = palette("")
        if picked[:2] != ["peer-web", "Server"]:
            raise Failure(f"the palette opens on {picked}, not on the recently opened peer-web")
        driver.keys("\ue00c")  # Escape
        app.wait_gone("#palette-input", "the palette to close")
        for query in ("e2e", "lab-e2e/web", sshd["key"]["host"] + " web"):
            picked = palette(query)
            if picked != ["peer-web", "Server", "Enter opens a terminal · Ctrl+E opens the editor"]:
                raise Failure(f"the palette picks {picked} for {query!r}")
            if query == "e2e":
                shot("05d-palette-server")
            if query != sshd["key"]["host"] + " web":
                driver.keys(CTRL_DOWN, "e", CTRL_UP)
                wait_until("the editor from the palette", lambda: driver.text("#editor-title") == "Edit peer-web")
        driver.keys(ENTER)
        wait_until("a third terminal from the palette", lambda: [p["state"] for p in app.panes() if p["serverId"] == web["id"]] == ["open"] * 3)
        # "Connect to…" lists the recently opened first too.
        app.click("#terminal-new")
        first = lambda: driver.run("const li = document.querySelector('.dialog .server-list li'); return li && li.dataset.server;")  # noqa: E731
        try:
            wait_until("Connect to… to list peer-web first", lambda: first() == web["id"])
        except Failure as e:
            raise Failure(f"{e}: it starts with {first()}") from None
        shot("05e-connect-to-recent")
        driver.keys("\ue00c")
        app.wait_gone(".dialog .server-list", "Connect to… to close")
        driver.click("#rail-servers")
        app.loaded()
        wait_until("peer-web marked with three terminals", lambda: mark(web["id"]) == "3 open terminals")

        # A second sshd, saved as a server, becomes its bastion; the review covers the hop, then the server.
        app.ok("server_save", {"input": {"name": "peer-bastion", "host": sshd["bastion"]["host"], "port": sshd["bastion"]["port"],
                                         "username": sshd["bastion"]["user"], "auth_type": "key", "private_key_path": sshd["bastion"]["key"],
                                         "protocols": ["ssh"], "environment": "dev"}})
        app.click("#servers-reload")
        app.loaded()
        app.click_row("peer-web")
        app.click("#detail-edit")
        wait_until("the editor on peer-web", lambda: driver.text("#editor-title") == "Edit peer-web")
        wait_until("the route read", lambda: app.exists("#editor-route-add"))
        bastion_id = app.by_name()["peer-bastion"]["id"]
        driver.run("const s = document.querySelector('#editor-route-add'); s.value = arguments[0];"
                   "s.dispatchEvent(new Event('change', { bubbles: true })); return true;", bastion_id)
        driver.wait_text("#editor-route", "peer-bastion")
        driver.run("const s = document.querySelector('#editor-auth'); s.value = 'password';"
                   "s.dispatchEvent(new Event('change', { bubbles: true })); return true;")
        wait_until("the password field", lambda: app.exists("#editor-password"))
        app.type("#editor-password", SECRET)
        app.save("peer-web")
        route = app.ok("server_route_get", {"serverId": web["id"]})
        if [h["name"] for h in route["hops"]] != ["peer-bastion"]:
            raise Failure(f"the route is {route}")
        if driver.run("return document.querySelector('#editor-password').value;") != "":
            raise Failure("the password stayed in the form")
        if SECRET in driver.run("return document.documentElement.outerHTML;"):
            raise Failure("the password is in the DOM")
        with open(os.path.join(data, "kelvantrim.db"), "rb") as f:
            if SECRET.encode() in f.read():
                raise Failure("the password is in the database file")
        app.open_servers()
        app.click_row("peer-web")
        app.click("#host-keys-inspect")
        targets = lambda: driver.run(
            "return [...document.querySelectorAll('#detail-host-keys .host-key-target')].map((t) => t.dataset.hop + ':' + t.dataset.status + ':' + t.textContent);")
        try:
            wait_until("the hop, then the server", lambda: [t.split(":")[:2] for t in targets()] == [["0", "unknown"], ["server", "waiting"]])
        except Failure as e:
            raise Failure(f"{e}: {targets()}") from None
        app.click("#host-keys-review")
        driver.wait_text("#host-review-title", "Review host keys")
        driver.wait_text("#host-review .review-name", "peer-bastion")
        shot("06-route-review")
        app.click("#host-review-trust")
        # Then the server, reached through the now trusted hop.
        driver.wait_text("#host-review .review-name", "peer-web")
        app.click("#host-review-trust")
        app.wait_gone("#host-review", "the review to close")
        wait_until("both trusted", lambda: [t.split(":")[:2] for t in targets()] == [["0", "trusted"], ["server", "trusted"]])

        # ---- Links kept ----
        deploy = app.ok("identity_save", {"input": {"name": "deploy", "username": "deployer", "auth_type": "key",
                                                    "private_key_path": user_key}})["identity"]["id"]
        base = {"host": "127.0.0.20", "port": 22, "username": "root", "auth_type": "key", "protocols": ["ssh"],
                "group_name": "lab", "environment": "dev"}
        linked = app.ok("server_save", {"input": {**base, "name": "lab-linked"}, "links": {"identity_id": deploy, "overrides": []}})
        own = app.ok("server_save", {"input": {**base, "name": "lab-own", "port": 2222}, "links": {"identity_id": None, "overrides": ["port"]}})
        app.click("#servers-reload")
        app.loaded()
        # Every folder is open: the filter brings lab near the top.
        app.filter("in:lab")
        app.folder_menu("lab", "defaults")
        wait_until("the defaults dialog", lambda: app.exists("#defaults-port"))
        app.type("#defaults-port", "2200")
        app.click("#defaults-keep-differing")
        shot("07-folder-defaults")
        app.click("#defaults-save")
        driver.wait_text("#defaults-result", "2 servers updated")
        driver.run("document.querySelector('#defaults-dialog .dialog-actions button:not(.primary):not(.danger)').click(); return true;")
        ports = {n: app.ok("server_get", {"id": i})["port"] for n, i in (("linked", linked), ("own", own))}
        if ports != {"linked": 2200, "own": 2222}:
            raise Failure(f"after the defaults the ports are {ports}")
        links_before = app.ok("identities_overview")["server_links"]
        app.loaded()
        for name in ("lab-linked", "lab-own"):
            app.filter(name)
            app.click_row(name)
            app.click("#detail-edit")
            wait_until(f"the editor on {name}", lambda: driver.text("#editor-title") == f"Edit {name}")
            if not app.exists("#keep-port"):
                raise Failure(f"{name} in lab, whose defaults give a port, offers no Keep my value")
            app.type("#editor-tags", "tagged")
            app.save(name)
            app.open_servers()
        links_after = app.ok("identities_overview")["server_links"]
        for sid in (linked, own):
            if links_after.get(sid) != links_before.get(sid):
                raise Failure(f"the links of {sid} changed from {links_before.get(sid)} to {links_after.get(sid)}")
        ports = {n: app.ok("server_get", {"id": i})["port"] for n, i in (("linked", linked), ("own", own))}
        if ports != {"linked": 2200, "own": 2222}:
            raise Failure(f"after the tag edits the ports are {ports}")

        # ---- Bulk edit of 1,000 ----
        app.filter("")
        app.wait_rows("bulk/eu, open from the start", lambda r: any(t.startswith("eu") for t in r))
        app.folder_menu("bulk/eu", "select-all")
        wait_until("1001 selected", lambda: len(app.hooks("selection")) == 1001)
        app.click("#selection-bulk")
        app.click("#bulk-addTags-on")
        app.type("#bulk-addTags", "rollout")
        app.click("#bulk-environment-on")
        app.type("#bulk-environment", "staging")
        # A port out of range is marked at its change, and nothing is sent.
        app.click("#bulk-port-on")
        app.type("#bulk-port", "70000")
        app.click("#bulk-apply")
        if driver.wait_text("#bulk-dialog [data-field=port] .field-error", "Port") != "Port must be a number from 1 to 65535":
            raise Failure("the bulk port reads " + str(driver.text("#bulk-dialog [data-field=port] .field-error")))
        if app.exists("#bulk-result") or any("rollout" in s["tags"] for s in app.ok("servers_list")):
            raise Failure("the refused bulk edit was sent")
        shot("08a-bulk-port-refused")
        app.click("#bulk-port-on")
        shot("08-bulk-edit")
        app.click("#bulk-apply")
        result = driver.wait_text("#bulk-result", "servers updated")
        if result != "1000 servers updated; 1 managed by an organization left unchanged":
            raise Failure(f"the bulk edit reads {result!r}")
        shot("09-bulk-result")
        driver.run("document.querySelector('#bulk-dialog .dialog-actions button').click(); return true;")
        tagged = [s for s in app.ok("servers_list") if "rollout" in s["tags"]]
        if len(tagged) != 1000 or any(s["group_name"] != "bulk/eu" for s in tagged):
            raise Failure(f"{len(tagged)} servers have the tag")
        app.loaded()
        app.filter("tag:rollout")
        wait_until("tag:rollout to list the 1000", lambda: app.hooks("counts")["matching"] == 1000)

        # A selection the filter hides is named so, and its actions are not offered.
        app.filter("peer-")
        count = driver.wait_text("#servers-count", "selected")
        if not count.endswith("1001 selected, hidden by the filter") or app.exists("#selection-delete") or app.exists("#selection-bulk"):
            raise Failure(f"with the selection hidden the bar reads {count!r}")
        shot("09a-selection-hidden")
        app.filter("no-such-server-anywhere")
        driver.wait_text("#servers-no-match", "No server matches")
        shot("09b-no-match")
        app.filter("peer-")
        app.click_row("peer-web")

        # ---- Move, rename, delete ----
        app.filter("in:lab")
        mover = app.by_name()["srv-00001"]
        driver.run("""
            const row = [...document.querySelectorAll('.windowed .row.server')].find((r) => r.dataset.server === arguments[0])
              || null;
            const dt = new DataTransfer();
            dt.setData('text/x-klv-server', arguments[0]);
            const target = document.querySelector('.row[data-path="lab"]');
            target.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
            target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
            return !!row || true;""", mover["id"])
        wait_until("the dragged server in lab", lambda: app.ok("server_get", {"id": mover["id"]})["group_name"] == "lab")
        app.loaded()
        app.filter("in:lab-e2e")
        app.folder_menu("lab-e2e", "rename")
        app.type("#rename-to", "lab-renamed")
        shot("10-rename")
        app.click("#rename-run")
        driver.wait_text("#rename-result", "1 servers updated")
        if app.ok("server_get", {"id": web["id"]})["group_name"] != "lab-renamed/web":
            raise Failure("the rename did not move peer-web")
        driver.run("document.querySelector('#rename-dialog .dialog-actions button').click(); return true;")
        app.loaded()
        app.filter("peer-bastion")
        app.click_row("peer-bastion")
        app.click("#detail-delete")
        shot("11-delete")
        app.click("#delete-run")
        refusal = driver.wait_text("#delete-refusals", "This server is a bastion on the route of")
        shot("12-delete-refused")
        if "peer-bastion" not in app.by_name():
            raise Failure("the bastion was deleted")
        print("inventory e2e: bastion refusal:", refusal)
        driver.run("document.querySelector('#delete-dialog .dialog-actions button').click(); return true;")

        # ---- Export from a selection through the save dialog ----
        app.filter("peer-")
        app.click_row("peer-web")
        app.click("#detail-export")
        shot("13-export")
        app.click("#export-run")
        summary = driver.wait_text("#export-result", "written")
        files = wait_until("the export file", lambda: [n for n in os.listdir(peers.saved) if n.endswith(".klvservers")])
        jq = subprocess.run(["jq", "-e", '.format == "kelvantrim-servers"', os.path.join(peers.saved, files[0])], capture_output=True)
        if jq.returncode != 0:
            raise Failure(f"the export is not a servers file: {summary}")
        driver.run("document.querySelector('#export-dialog .dialog-actions button').click(); return true;")

        # ---- Lock: the editor keeps its unsaved changes ----
        app.click_row("peer-web")
        app.click("#detail-edit")
        wait_until("the editor on peer-web", lambda: driver.text("#editor-title") == "Edit peer-web")
        app.type("#editor-environment", "qa")
        app.click("#rail-lock")
        app.type("#lock-next", PASSPHRASE)
        app.type("#lock-confirm", PASSPHRASE)
        app.click("#lock-set")
        driver.wait_text("#lock-summary", "A passphrase protects this workspace.")
        loads = app.hooks("generation")
        app.click("#lock-now")
        wait_until("the locked screen", lambda: app.exists("#unlock-passphrase"))
        app.type("#unlock-passphrase", PASSPHRASE)
        app.click("#unlock")
        wait_until("the workspace after the unlock", lambda: app.exists(".frame"))
        wait_until("the inventory read again after the unlock", lambda: app.hooks("generation") > loads)
        app.click("#tab-server_editor")
        wait_until("the editor again", lambda: app.exists("#editor-environment"))
        kept = driver.run("return document.querySelector('#editor-environment').value;")
        if kept != "qa":
            raise Failure(f"after the unlock the environment field holds {kept!r}")
        shot("14-editor-after-unlock")
        app.save("peer-web")
        if app.ok("server_get", {"id": web["id"]})["environment"] != "qa":
            raise Failure("the save after the unlock did not store the change")

        driver.end()
        ok = True
        print(f"inventory e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        print("inventory e2e: FAILED: " + str(e), file=sys.stderr)
        try:
            shot("zz-at-failure")
        except Exception:  # the picture helps; the failure is reported either way
            pass
        if peers:
            print(log_text(peers.home)[-4000:], file=sys.stderr)
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
