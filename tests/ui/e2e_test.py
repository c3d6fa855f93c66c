#!/usr/bin/python3
"""The real application, driven end to end through WebKitWebDriver.

usage: e2e_test.py <kelvantrim executable> <artefact folder> <LSan suppressions>

A private X server, D-Bus session and Secret Service (gnome-keyring) and a private home; the
driver starts the executable with --automation (accepted by test builds only). The run sets a
passphrase, opens the import wizard on a servers file handed over by a second launch, locks,
unlocks with a wrong and then the right passphrase, changes a setting and sees it again after a
restart, verifies the audit chain and exports it as CSV and JSON; first it checks the first screen,
that the start loads no other screen's piece and that a piece that fails to load offers Retry, and
how screen tabs keep to one scrolling row. A screenshot
of every screen is kept in the artefact folder. Standard library only.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The window benchmarks still import free_port, start_sshd_peer, stop_sshd_peer and WebDriver from here.
from harness.window import CTRL_DOWN, CTRL_UP, ENTER, Failure, free_port, log_text, PASSPHRASE, Peers, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, TIMEOUT, wait_until, WebDriver, WRONG, x_screenshot  # noqa: E402


def main():
    exe, artefacts, suppressions = sys.argv[1], sys.argv[2], sys.argv[3]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-e2e-")
    peers = None
    ok = False
    try:
        peers = Peers(root)
        driver = start_webdriver(peers, {"KLV_AUTOMATION_SAVE_DIR": peers.saved, **sanitizer_env(suppressions)}, artefacts)
        shot = lambda name: x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        # The first start opens on the Servers screen, which says what to do while it is empty.
        active_tab = "const t = document.querySelector('[role=tab][aria-selected=true]'); return t && t.textContent;"
        wait_until("the Servers tab at the first start", lambda: driver.run(active_tab) == "Servers")
        driver.wait_text("#servers-empty h3", "No servers yet")
        buttons = driver.run("return [...document.querySelectorAll('#servers-empty button')].map((b) => b.textContent);")
        if buttons != ["New server", "Import…"]:
            raise Failure(f"the empty Servers screen offers {buttons}")
        shot("01-start-servers")

        # The start loads only the piece of the screen it shows (Servers, in an empty workspace)
        # and the player's test hooks (they load under WebDriver at once); another screen's piece
        # comes when it is first opened.
        loaded = driver.run("return window.__klvTest.pieces.loaded();")
        if sorted(loaded) != ["features/recordings/player/player_session", "features/servers/servers"]:
            raise Failure(f"the start loaded the pieces {loaded}")
        # The harness's typing replaces the text of a field the page controls even when the page
        # renders between the clearing and the first key (here at the clearing's change and at
        # the first key's focus), as a reply arriving meanwhile makes it do.
        driver.run("""const i = document.createElement('input'); i.id = 'harness-typing'; let held = 'Ops'; i.value = held;
            const render = () => { i.value = held; }; i.addEventListener('change', render); i.addEventListener('focus', render);
            i.addEventListener('input', () => { held = i.value; });
            document.body.prepend(i); return true;""")
        driver.type("#harness-typing", "Ops East")
        typed = driver.run("const i = document.querySelector('#harness-typing'); i.remove(); return i.value;")
        if typed != "Ops East":
            raise Failure(f"typing 'Ops East' over 'Ops' left {typed!r}")
        # A piece that fails to load says so in words and loads on Retry.
        driver.run("window.__klvTest.pieces.failNextLoad('features/preflight/preflight'); return true;")
        driver.click("#rail-preflight")
        driver.wait_text(".screen-load.failed", "The Runtime check screen could not be loaded:")
        shot("01a-screen-load-failed")
        driver.click("#screen-load-retry")
        driver.wait_text("#preflight-title", "Runtime check")
        if driver.run("return document.querySelector('.screen-load') !== null;"):
            raise Failure("the failed load's text stayed after Retry")
        loaded = driver.run("return window.__klvTest.pieces.loaded();")
        if sorted(loaded) != ["features/preflight/preflight", "features/recordings/player/player_session",
                              "features/servers/servers"]:
            raise Failure(f"after the Runtime check opened, the loaded pieces are {loaded}")
        driver.click("#rail-servers")
        driver.click("#servers-empty-new")
        wait_until("the editor on a new server", lambda: driver.run(active_tab) == "Server editor" and driver.text("#editor-title") == "New server")

        # Every screen is one click away at 1280×720: the rail keeps to the window and scrolls
        # (the page itself never does), and the status line covers none of its entries.
        before = driver.request("GET", driver.s("/window/rect"))
        inner = driver.run("return window.innerHeight;")
        driver.request("POST", driver.s("/window/rect"), {"width": 1280, "height": 720})
        wait_until("the window at 1280×720", lambda: driver.run("return window.innerWidth <= 1280 && window.innerHeight <= 720;"))
        reach = """
            const rail = document.querySelector('.rail'); const b = document.getElementById(arguments[0]);
            const box = rail.getBoundingClientRect(); let r = b.getBoundingClientRect();
            if (r.top < box.top) rail.scrollTop -= Math.ceil(box.top - r.top); else if (r.bottom > box.bottom) rail.scrollTop += Math.ceil(r.bottom - box.bottom);
            r = b.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            const status = document.querySelector('.status-line').getBoundingClientRect();
            return { inWindow: r.top >= -1 && r.bottom <= window.innerHeight + 1 && r.right <= window.innerWidth + 1 && r.height > 0,
                     hit: !!hit && b.contains(hit), railInWindow: box.bottom <= window.innerHeight + 1,
                     underStatus: r.bottom > status.top && r.right > status.left && r.left < status.right,
                     pageScrolled: document.scrollingElement.scrollTop + document.querySelector('.frame').scrollTop,
                     title: b.title };"""
        rail = driver.run("return [...document.querySelectorAll('.rail button')].map((b) => b.id);")
        if driver.run("const r = document.querySelector('.rail'); return r.scrollHeight > r.clientHeight;") is not True:
            raise Failure("at 1280×720 the rail holds every entry without scrolling; this check needs more entries than fit")
        for button in rail:
            seen = driver.run(reach, button)
            if not seen["inWindow"] or not seen["hit"] or not seen["railInWindow"] or seen["underStatus"] or seen["pageScrolled"]:
                shot("01a-rail-unreachable")
                raise Failure(f"at 1280×720 the rail entry {button} is {seen}")
            driver.click("#" + button)
            wait_until(f"the {seen['title']} tab from the rail", lambda: driver.run(active_tab) == seen["title"])
            if button == rail[-1]:
                shot("01a-rail-scrolled-1280x720")
        driver.request("POST", driver.s("/window/rect"), {"width": before["width"], "height": before["height"]})
        wait_until("the window at its size again", lambda: driver.run("return window.innerHeight;") == inner)

        # Screen tabs: one per screen, in one row that scrolls, with the palette button in view;
        # a rail click on an open screen shows its tab.
        rail = driver.run("return [...document.querySelectorAll('.rail button')].map((b) => b.id);")
        for button in rail:
            driver.click("#" + button)
        strip = """
            const list = document.querySelector('.tab-list'); const tabs = [...list.querySelectorAll('.tab')];
            const box = list.getBoundingClientRect(); const palette = document.querySelector('#palette-button').getBoundingClientRect();
            const active = list.querySelector('.tab.active').getBoundingClientRect();
            return { tabs: tabs.length, rows: new Set(tabs.map((t) => Math.round(t.getBoundingClientRect().top))).size,
                     scrolls: list.scrollWidth > list.clientWidth, scrollLeft: list.scrollLeft,
                     paletteShown: palette.left >= box.right - 1 && palette.right <= window.innerWidth && palette.width > 0,
                     activeShown: active.left >= box.left - 1 && active.right <= box.right + 1,
                     active: document.querySelector('[role=tab][aria-selected=true]').textContent };"""
        seen = driver.run(strip)
        # The tabs do not pile up: twelve at most, the terminals' among them.
        kept = driver.run("return [...document.querySelectorAll('.tab-list [role=tab]')].map((t) => t.id.slice(4));")
        if seen["tabs"] != 12 or kept[0] != "terminals" or seen["rows"] != 1 or not seen["scrolls"] or not seen["paletteShown"] or not seen["activeShown"]:
            raise Failure(f"with every screen opened the tab strip is {seen}: {kept}")
        shot("01b-tabs-scroll")
        first = kept[1]
        driver.click(f"#rail-{first}")
        title = driver.run("return document.getElementById(arguments[0]).title;", f"rail-{first}")
        back = wait_until(f"the {title} tab shown again", lambda: (lambda v: v if v["active"] == title and v["activeShown"] else None)(driver.run(strip)))
        if back["tabs"] != 12 or back["scrollLeft"] >= seen["scrollLeft"]:
            raise Failure(f"a rail click on an open screen left the strip at {back} (before: {seen})")
        shot("01c-tabs-rail-click")

        # A servers file opened with the application while it runs: a second launch from another
        # folder hands the absolute path over, the page hears of it, takes it once and opens the
        # import wizard on it; with --background the page still hears of it but the window is not
        # brought forward.
        driver.run("window.__opened = 0;"
                   "window.__klv.listen('servers-file://opened', () => { window.__opened += 1; });"
                   "return true;")
        elsewhere = os.path.join(root, "elsewhere")
        os.makedirs(os.path.join(elsewhere, "sub"))
        launch_env = peers.env({"LSAN_OPTIONS": "suppressions=" + suppressions,
                                "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")})
        focused = log_text(peers.home).count("focusing the running window")
        for n, extra in ((1, []), (2, ["--background"])):
            subprocess.run([exe, *extra, f"sub/x{n}.klvservers"], cwd=elsewhere, env=launch_env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT, check=True)
            wait_until(f"the page to hear of servers file {n}", lambda: driver.run("return window.__opened;") == n)
            wanted = os.path.join(elsewhere, "sub", f"x{n}.klvservers")
            # The file does not exist: the wizard shows the path and the backend's refusal.
            shown = wait_until(f"the import wizard on servers file {n}", lambda: driver.run(
                "const p = document.querySelector('#import-path'); const e = document.querySelector('#import-error .error-text');"
                "return !!p && !!e && [p.value, e.textContent];"))
            if shown[0] != wanted or not shown[1]:
                raise Failure(f"the wizard shows {shown!r} for {wanted}")
            took = driver.request("POST", driver.s("/execute/async"), {"script": """
                const done = arguments[arguments.length - 1];
                window.__klv.invoke('servers_file_take', {}).then(done, (e) => done({ error: e }));""", "args": []})
            if took is not None:
                raise Failure(f"after the page took servers file {n}, servers_file_take gave {took!r}")
        if log_text(peers.home).count("focusing the running window") != focused + 1:
            raise Failure("the --background launch brought the window forward")

        # Set a passphrase.
        driver.click("#rail-lock")
        driver.wait_text("#lock-summary", "No passphrase is set")
        driver.type("#lock-next", PASSPHRASE)
        driver.type("#lock-confirm", PASSPHRASE + "x")
        driver.click("#lock-set")
        driver.wait_text(".lock-settings .problem", "The two new passphrases differ.")
        driver.type("#lock-confirm", PASSPHRASE)
        driver.click("#lock-set")
        driver.wait_toast("Passphrase set.")
        driver.wait_text("#lock-summary", "A passphrase protects this workspace.")
        driver.wait_text("#status-lock", "Unlocked")
        shot("02-app-lock-set")

        # Lock, then a wrong and the right passphrase.
        driver.click("#lock-now")
        wait_until("the locked screen", lambda: driver.run("return !!document.querySelector('#unlock-passphrase');"))
        shot("03-locked")
        driver.type("#unlock-passphrase", WRONG)
        driver.click("#unlock")
        driver.wait_text(".locked .error-text", "Incorrect app-lock passphrase.")
        shot("04-unlock-refused")
        driver.type("#unlock-passphrase", PASSPHRASE)
        driver.click("#unlock")
        wait_until("the workspace after the unlock", lambda: driver.run("return !!document.querySelector('.frame');"))

        # Change settings. Only settings of features this build has are shown, choices by their
        # names, no internal member; every problem shows at its field at once, none in a toast.
        driver.click("#rail-settings")
        wait_until("the settings form", lambda: driver.run("return !!document.querySelector('#setting-terminal_font_size');"))
        form_text = driver.text(".settings form")
        for hidden in ("Settings format version", "Introduction completed"):
            if hidden in form_text:
                raise Failure(f"the settings show {hidden!r}")
        for shown in ("AI suggestions", "Check for updates", "Channel", "Send usage statistics", "What is sent"):
            if shown not in form_text:
                raise Failure(f"the settings do not show {shown!r}")
        # What the editors, the transfers and remote desktops read is on the screen.
        groups = driver.run("""return Object.fromEntries([...document.querySelectorAll('.settings fieldset.group')].map((g) =>
            [g.querySelector('legend').textContent, [...g.querySelectorAll('[data-field]')].map((f) => f.dataset.field)]));""")
        want_groups = {"Editor": ["editor_max_file_mib", "editor_keep_backup", "external_editor_path"],
                       "Remote desktop": ["desktop_clipboard_enabled", "anydesk_path"]}
        for group, fields in want_groups.items():
            if groups.get(group) != fields:
                raise Failure(f"the {group} group holds {groups.get(group)}, not {fields}")
        if "transfer_conflict_policy" not in groups.get("Connections and transfers", []):
            raise Failure(f"the transfer conflict choice is not shown: {groups}")
        # AnyDesk is used by no server here: its absence is not told.
        if driver.run("return !!document.querySelector('#anydesk-status.problem');"):
            raise Failure("Settings says AnyDesk is missing though no server uses it")
        fonts = driver.run("return [...document.querySelectorAll('#setting-terminal_font option')].map((o) => o.textContent);")
        if "JetBrains Mono" not in fonts or any("_" in f or f != f.strip() or f[0].islower() for f in fonts):
            raise Failure(f"the terminal fonts read {fonts}")
        problems_at = """
            return Object.fromEntries([...document.querySelectorAll('.settings .invalid')].map((f) =>
              [f.dataset.field, (f.querySelector('.problem') || {}).textContent]));"""
        driver.type("#setting-terminal_font_size", "9")
        driver.type("#setting-editor_max_file_mib", "65")
        driver.type("input[name='default_ports.ssh']", "0")
        driver.run("const e = document.querySelector('#setting-history_retention_days'); e.value = '';"
                   "e.dispatchEvent(new Event('input', { bubbles: true })); return true;")
        driver.click("#settings-save")
        marked = wait_until("the four problems at their fields", lambda: (lambda m: m if len(m) == 4 else None)(driver.run(problems_at)))
        want = {"terminal_font_size": "Font size must be a number from 10 to 24 px",
                "editor_max_file_mib": "Largest file to open must be a number from 1 to 64 MiB",
                "default_ports.ssh": "SSH port must be a number from 1 to 65535",
                "history_retention_days": "Keep history for must be a number from 1 to 3650 days"}
        if marked != want:
            raise Failure(f"the settings mark {marked}, not {want}")
        if driver.toasts():
            raise Failure(f"field problems went to toasts: {driver.toasts()}")
        shot("05-settings-refused")
        wanted = "17"
        driver.type("#setting-terminal_font_size", wanted)
        driver.type("#setting-editor_max_file_mib", "5")
        driver.type("input[name='default_ports.ssh']", "2222")
        driver.type("input[name='default_ports.ftp']", "2121")
        driver.type("#setting-history_retention_days", "90")
        wait_until("no problem left", lambda: driver.run(problems_at) == {})
        driver.wait_text("#settings-save", "Save 3 changes")
        driver.click("#settings-save")
        driver.wait_toast("Settings saved.")
        shot("05-settings-saved")

        # Servers for the audit log: one kept, one deleted, whose entries keep its id.
        call = lambda name, args: driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[arguments.length - 1];
            window.__klv.invoke(arguments[0], arguments[1]).then(done, (e) => done({ error: e }));""", "args": [name, args]})
        server = {"host": "127.0.0.9", "port": 22, "username": "root", "auth_type": "key", "protocols": ["ssh"], "environment": "dev"}
        kept = call("server_save", {"input": {**server, "name": "audit-kept"}})
        gone = call("server_save", {"input": {**server, "name": "audit-gone"}})
        if not isinstance(kept, str) or not isinstance(gone, str):
            raise Failure(f"server_save gave {kept!r}, {gone!r}")
        call("server_delete", {"id": gone})
        # A refused save, whose entry names the refused part in words.
        refused = call("server_save", {"input": {**server, "name": ""}})
        if not isinstance(refused, dict) or "error" not in refused:
            raise Failure(f"a save without a name gave {refused!r}")

        # The audit log: local times on one line with UTC on hover, servers by name (a deleted
        # one by its id), the detail column in view, outcomes and servers as choices.
        driver.click("#rail-audit")
        wait_until("audit entries", lambda: driver.run("return document.querySelectorAll('table.entries tbody tr').length > 0;"))
        actions = driver.run("return Array.from(document.querySelectorAll('table.entries tbody tr td:nth-child(3)'), (c) => c.textContent);")
        cells = driver.run("""
            const rows = [...document.querySelectorAll('table.entries tbody tr')];
            return rows.map((r) => { const t = r.children[1]; const s = r.children[4]; const d = r.children[6];
              return { time: t.textContent, utc: t.title, lines: Math.round(t.getBoundingClientRect().height / parseFloat(getComputedStyle(t).lineHeight || '16')),
                       action: r.children[2].title, words: r.children[2].textContent, outcome: r.children[3].textContent, server: s.textContent, serverId: s.title,
                       detailRight: d.getBoundingClientRect().right, width: document.documentElement.clientWidth }; });""")
        for c in cells:
            if "T" in c["time"] or "Z" in c["time"] or "UTC" not in c["utc"] or "\n" in c["time"]:
                raise Failure(f"an audit time reads {c['time']!r} (title {c['utc']!r})")
            if c["detailRight"] > c["width"] + 1:
                raise Failure(f"the detail column ends at {c['detailRight']} of {c['width']}")
        by_action = {}
        for c in cells:
            by_action.setdefault(c["action"], []).append(c)
        # The Action column says what was done in words; the stored name is its tooltip.
        if any(re.search(r"[a-z]\.[a-z]", c["words"]) for c in cells) or \
                not all(c["words"].startswith("Server saved") for c in by_action.get("server.save", [])):
            raise Failure(f"the action column reads {[(c['action'], c['words']) for c in cells]}")
        saved_rows = [c for c in by_action.get("server.save", []) if c["outcome"] == "Succeeded"]
        # The deleted server's own save names it by its id now.
        if sorted(c["server"] for c in saved_rows) != sorted([gone, "audit-kept"]):
            raise Failure(f"the server.save rows name {[c['server'] for c in saved_rows]}")
        deleted = by_action.get("server.delete", [])
        if [c["server"] for c in deleted] != [gone] or [c["serverId"] for c in deleted] != [gone]:
            raise Failure(f"the deleted server's entry reads {deleted}")
        if not any(c["server"] == "audit-kept" and c["serverId"] == kept for c in saved_rows):
            raise Failure(f"the kept server's entry reads {saved_rows}")
        outcomes = driver.run("return [...document.querySelectorAll('select[name=audit-outcome] option')].map((o) => o.textContent);")
        if outcomes != ["Any", "Succeeded", "Denied", "Failed"]:
            raise Failure(f"the outcome choices are {outcomes}")
        shot("06-audit-log")
        driver.run("const s = document.querySelector('select[name=audit-server]'); s.value = arguments[0];"
                   "s.dispatchEvent(new Event('change', { bubbles: true })); return true;", kept)
        driver.click(".filters button[type=submit]")
        wait_until("only audit-kept's entries", lambda: (lambda names: names and set(names) == {"audit-kept"})(driver.run(
            "return [...document.querySelectorAll('table.entries tbody tr td:nth-child(5)')].map((c) => c.textContent);")))
        driver.run("const s = document.querySelector('select[name=audit-server]'); s.value = '';"
                   "s.dispatchEvent(new Event('change', { bubbles: true }));"
                   "const o = document.querySelector('select[name=audit-outcome]'); o.value = 'failed';"
                   "o.dispatchEvent(new Event('change', { bubbles: true })); return true;")
        driver.click(".filters button[type=submit]")
        wait_until("only failed entries (the refused unlock)", lambda: (lambda o: o and set(o) == {"Failed"})(driver.run(
            "return [...document.querySelectorAll('table.entries tbody tr td:nth-child(4)')].map((c) => c.textContent);")))
        # Error codes read as words, the code kept as the tooltip.
        details = driver.run("""return [...document.querySelectorAll('table.entries tbody tr td.detail')].map((c) =>
            ({ text: c.textContent, codes: [...c.querySelectorAll('.named')].map((n) => n.title) }));""")
        if not any(d["text"] == "Server was not accepted" and d["codes"] == ["validation.invalid_value (server)"] for d in details):
            raise Failure(f"the failed entries' details read {details}")
        if any(re.search(r"\b(validation|remote|app|app_lock|connect)\.[a-z_]+", d["text"]) for d in details):
            raise Failure(f"a failed entry shows an error code: {details}")
        shot("06-audit-failed")
        driver.click(".filter-actions button[type=button]")

        driver.click("#audit-verify")
        driver.wait_text("#audit-report", "The chain is intact.")
        shot("06-audit-verified")

        # A refused export: its toast keeps to one line, shows whole on a click, and goes when
        # the export then succeeds.
        os.rename(peers.saved, peers.saved + ".away")
        with open(peers.saved, "w") as f:
            f.write("not a folder")
        error_toasts = "return [...document.querySelectorAll('.toast[data-kind=error] .toast-text')].map((t) => ({ text: t.textContent, cut: t.scrollWidth > t.clientWidth, height: t.getBoundingClientRect().height }));"
        driver.click("#audit-export-csv")
        refused = wait_until("the export's error toast", lambda: driver.run(error_toasts))
        one_line = driver.run("return parseFloat(getComputedStyle(document.querySelector('.toast[data-kind=error] .toast-text')).lineHeight) || 20;")
        if len(refused) != 1 or refused[0]["height"] > one_line * 1.5:
            raise Failure(f"the error toast is {refused}, more than one line of {one_line}")
        if refused[0]["cut"]:
            shot("07-toast-cut")
            driver.click(".toast[data-kind=error] .toast-text")
            wait_until("the whole toast", lambda: driver.run("return !!document.querySelector('.toast.whole');"))
        shot("07-toast-whole")
        os.remove(peers.saved)
        os.rename(peers.saved + ".away", peers.saved)
        for fmt in ("csv", "json"):
            if fmt == "csv":
                driver.click("#audit-export-csv")
            else:
                # The keyboard alone: the palette lists the shown screen's own actions.
                driver.keys(CTRL_DOWN, "k", CTRL_UP)
                wait_until("the command palette", lambda: driver.run("return !!document.querySelector('#palette-input');"))
                driver.keys(*"export json")
                driver.wait_text("#palette-list li.selected", "Export the audit log as JSON")
                driver.keys(ENTER)
            driver.wait_toast(f".{fmt}.")
            files = wait_until(f"the {fmt} export", lambda: [n for n in os.listdir(peers.saved) if n.endswith("." + fmt)])
            with open(os.path.join(peers.saved, files[0]), encoding="utf-8") as f:
                content = f.read()
            if fmt == "json":
                json.loads(content)  # the export is whole JSON
            if "app_lock" not in content:
                raise Failure(f"the {fmt} export holds no app-lock entry: {content[:400]}")
            if fmt == "csv":
                wait_until("the refused export's toast to go", lambda: driver.run(error_toasts) == [])
        shot("07-audit-exported")

        # An error toast does not stay on the locked screen.
        os.rename(peers.saved, peers.saved + ".away")
        with open(peers.saved, "w") as f:
            f.write("not a folder")
        driver.click("#audit-export-csv")
        wait_until("the export's error toast", lambda: driver.run(error_toasts))
        os.remove(peers.saved)
        os.rename(peers.saved + ".away", peers.saved)
        driver.click("#rail-lock")
        driver.click("#lock-now")
        wait_until("the locked screen", lambda: driver.run("return !!document.querySelector('#unlock-passphrase');"))
        if driver.toasts():
            raise Failure(f"the locked screen shows toasts: {driver.toasts()}")
        shot("07-locked-without-toasts")
        driver.type("#unlock-passphrase", PASSPHRASE)
        driver.click("#unlock")
        wait_until("the workspace after the unlock", lambda: driver.run("return !!document.querySelector('.frame');"))

        # The policy: the rules as labelled rows, their values in words, who set them.
        driver.click("#rail-policy")
        for card in ("#policy-effective", "#policy-preset"):
            wait_until(f"{card} to load", lambda: driver.run(
                "const h = document.querySelector(arguments[0]); const c = h && h.parentElement;"
                "return !!c && !c.textContent.includes('Loading');", card))
        rules = driver.run("return Object.fromEntries([...document.querySelectorAll('tr[data-policy]')].map((r) =>"
                           " [r.dataset.policy, [...r.children].map((c) => c.textContent)]));")
        want = {"protocols.ssh": ["SSH connections", "Allowed", "Default"],
                "history.retention_days": ["History retention", "No limit", "Default"],
                "access.jit_max_hours": ["Just-in-time access window", "8 hours", "Default"]}
        if len(rules) != 35 or any(rules.get(k) != v for k, v in want.items()):
            raise Failure(f"the policy rows read {rules}")
        card_text = driver.text("#policy-effective") and driver.run("return document.querySelector('#policy-effective').parentElement.textContent;")
        if "protocols.ssh" in card_text or "{" in card_text:
            raise Failure("the policy card shows raw keys or JSON")
        shot("08-policy")
        driver.click("#rail-preflight")
        driver.wait_text("#preflight-summary", "Kelvantrim")
        shot("08-preflight")

        # Ctrl+K, a word, Enter.
        driver.keys(CTRL_DOWN, "k", CTRL_UP)
        wait_until("the command palette", lambda: driver.run("return !!document.querySelector('#palette-input');"))
        driver.keys(*"policy")
        driver.wait_text("#palette-list li.selected", "Open Policy")
        shot("09-palette")
        driver.keys(ENTER)
        wait_until("the policy tab from the palette", lambda: driver.run(
            "return !document.querySelector('#palette-input') &&"
            " document.querySelector('[role=tab][aria-selected=true]').textContent === 'Policy';"))

        # Restart: the setting is stored, and the workspace starts locked.
        exits = log_text(peers.home).count("application exit")
        driver.end()
        wait_until("the application to exit", lambda: log_text(peers.home).count("application exit") > exits)
        start_app(driver, exe, peers.home)
        wait_until("the locked screen after the restart", lambda: driver.run("return !!document.querySelector('#unlock-passphrase');"))
        driver.type("#unlock-passphrase", PASSPHRASE)
        driver.click("#unlock")
        wait_until("the Servers tab after the unlock", lambda: driver.run(active_tab) == "Servers")
        driver.click("#rail-settings")
        stored = wait_until("the stored font size", lambda: driver.run(
            "const e = document.querySelector('#setting-terminal_font_size'); return e && e.value;"))
        if stored != wanted:
            raise Failure(f"the font size after the restart is {stored!r}, not {wanted!r}")
        shot("10-settings-after-restart")
        driver.end()
        ok = True
        print(f"e2e: passed; audit actions seen: {sorted(set(actions))}; screenshots in {artefacts}")
    except Failure as e:
        print("e2e: FAILED: " + str(e), file=sys.stderr)
        if peers:
            print(log_text(peers.home)[-4000:], file=sys.stderr)
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
