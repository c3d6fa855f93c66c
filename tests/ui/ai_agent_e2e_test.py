#!/usr/bin/python3
"""An AI agent through AI Control, end to end.

usage: ai_agent_e2e_test.py <kelvantrim> <klv_sshd_peer> <klv_notification_peer> <node> <agent.mjs>
                            <peers' node_modules> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py, with its private Secret
Service) and a loopback sshd; the agent is the MCP SDK's own client (tests/ai/control/peers/
agent.mjs), driven line by line with the token read by secret-tool, and the MCP inspector's
command line. The agent lists the tools, lists the saved servers after the operator approves a
card, reads the operator's SSH terminal (approved and audited, then declined), gets full access
from the card's third button until the workspace locks, is blocked by Deny, and storms the
endpoint with 200 calls. With the window behind another one a card flags the window (the urgency
hint, read with xprop) and brings a desktop notification from klv_notification_peer unless
notifications are off; with the window hidden to the tray it brings one even then. Escape folds
the cards into a status-line chip. A server named as markup shows as text. The window title
carries the count of waiting approvals. Screenshots are kept.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.ai_agent import Agent, text  # noqa: E402
from harness.notices import NotificationPeer, set_notifications  # noqa: E402
from harness.terminals import App, open_terminal  # noqa: E402
from harness.window import Failure, free_port, log_text, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

ESCAPE = "\ue00c"  # WebDriver's key code
MARKUP = "<img src=x onerror=alert(1)>"
TOOLS = ["list_servers", "list_sessions", "read_screen", "send_input", "open_ssh_session", "open_local_terminal",
         "run_command", "sftp_list", "close_session"]


def xprop(env, window, prop):
    return subprocess.run(["xprop", "-id", window, prop], env=env, capture_output=True, text=True, timeout=10).stdout


def x_title(env, window):
    """The title the window manager reads (GTK writes it as UTF-8)."""
    line = xprop(env, window, "_NET_WM_NAME")
    return line.split(" = ", 1)[1].strip().strip('"') if " = " in line else None


def urgent(env, window):
    return "urgency hint bit is set" in xprop(env, window, "WM_HINTS")


def mapped(env, window):
    info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True, timeout=10).stdout
    return "Map State: IsViewable" in info


def main():
    exe, peer_exe, notifier_exe, node, script, modules, artefacts, suppressions = sys.argv[1:9]
    inspector = os.path.join(modules, "@modelcontextprotocol", "inspector-cli", "build", "cli.js")
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-ai-agent-e2e-")
    peers = driver = peer = agent = notifier = other = None
    shot = None
    app = None
    ok = False
    try:
        peers = Peers(root)
        notifier = NotificationPeer(notifier_exe, peers.env(), artefacts)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        sshd = servers["key"]
        base = {"host": sshd["host"], "port": sshd["port"], "username": sshd["user"], "protocols": ["ssh"],
                "auth_type": "key", "private_key_path": sshd["key"]}
        web = app.ok("server_save", {"input": {**base, "name": "web-prod", "environment": "production"}})
        app.ok("server_save", {"input": {**base, "name": "db-dev", "environment": "dev", "auth_type": "password",
                                         "secret": "s3cret-password-91"}})
        report = app.ok("ssh_host_identity_inspect", {"serverId": web})
        app.ok("ssh_host_identity_trust", {"serverId": web, "fingerprints": [k["fingerprint"] for k in report["keys"]]})

        port = free_port()
        status = app.ok("ai_control_configure", {"enabled": True, "port": port})
        if not status["running"]:
            raise Failure(f"AI Control is not listening: {status}")
        token = subprocess.run(["secret-tool", "lookup", "username", "ai-control::token"], env=peers.env(),
                               capture_output=True, text=True, timeout=10).stdout.strip()
        url = f"http://127.0.0.1:{port}/mcp"
        agent = Agent(node, script, modules, url, token, peers.env())

        # 1. The nine tools in order, to the SDK's client and to the inspector; the monitor names
        # the client.
        tools = agent.step({"op": "tools"})
        if [t["name"] for t in tools["result"]["tools"]] != TOOLS:
            raise Failure(f"tools/list: {tools}")
        driver.click("#rail-ai_control")
        wait_until("the AI Control screen", lambda: app.exists("#aic-tab-monitor"))
        driver.click("#aic-tab-monitor")
        driver.wait_text("#aic-mon-client", "Test Agent 4.5.6")
        listed = subprocess.run([node, inspector, "--cli", url, "--transport", "http", "--method", "tools/list",
                                 "--header", f"Authorization: Bearer {token}"], env=peers.env(),
                                # It finds its own package.json relative to the working folder.
                                cwd=os.path.dirname(inspector), capture_output=True, text=True, timeout=120)
        try:
            names = [t["name"] for t in json.loads(listed.stdout)["tools"]]
        except (ValueError, KeyError, TypeError):
            raise Failure(f"the inspector's tools/list ({listed.returncode}): {listed.stdout} {listed.stderr}") from None
        if names != TOOLS:
            raise Failure(f"the inspector's tools/list: {names}")
        print("ai agent e2e: connected, nine tools")

        # 2. list_servers asks; the card shows; Approve (armed after a moment) lets it run.
        agent.start("servers", "list_servers")
        driver.wait_text("#ai-approval-title", "List your saved servers")
        driver.wait_text("#ai-approval-reasons", "your permissions ask")
        wait_until("the window title with the count",
                   lambda: subprocess.run(["xdotool", "search", "--name", r"^\(1\) Kelvantrim$"], env=peers.env(),
                                          capture_output=True, text=True).stdout.strip() != "")
        if driver.run("return document.activeElement && document.activeElement.closest('#ai-approval-card') !== null;"):
            raise Failure("the card took the focus")
        shot("one-card")
        wait_until("Approve enabled", lambda: driver.run("return !document.querySelector('#ai-approval-approve').disabled;"))
        driver.click("#ai-approval-approve")
        line = agent.next()
        listed = json.loads(text(line["result"]))
        if line.get("tag") != "servers" or sorted(s["name"] for s in listed) != ["db-dev", "web-prod"]:
            raise Failure(f"list_servers: {line}")
        if "s3cret-password-91" in text(line["result"]) or any(set(s) != {"environment", "group", "host", "id", "name", "port", "protocols", "tags", "username"} for s in listed):
            raise Failure(f"list_servers shows more than the summary: {line}")
        app.wait_gone("#ai-approval-card", "the card after the answer")
        wait_until("the plain window title",
                   lambda: subprocess.run(["xdotool", "search", "--name", r"^Kelvantrim$"], env=peers.env(),
                                          capture_output=True, text=True).stdout.strip() != "")
        print("ai agent e2e: approved from the card")

        # Read set to Allow: three calls fold into one monitor line.
        perms = app.ok("ai_control_permissions_get")["permissions"]
        app.ok("ai_control_permissions_set", {"permissions": {**perms, "read": "allow"}})
        for _ in range(3):
            if agent.call("list_servers")["isError"]:
                raise Failure("list_servers with read allowed")
        driver.click("#aic-tab-settings")
        driver.click("#aic-tab-monitor")
        # The approved call before them is the same line: four in all.
        wait_until("the folded line", lambda: "×4" in (driver.text("#aic-mon-activity li") or ""))
        print("ai agent e2e: repeats fold into one line")

        # 3. The operator's SSH terminal: reading it asks; approved, the marker; declined, denied.
        session = open_terminal(driver, app, "web-prod")
        app.wait_buffer(session, r"[$#] ?$", "the shell prompt")
        app.type_into(session, "echo visible-$((0x7f3))\n")
        app.wait_buffer(session, r"^visible-2035", "the marker in the terminal")
        agent.start("read", "read_screen", {"session_id": session})
        driver.wait_text("#ai-approval-reasons", "a terminal the agent did not open")
        driver.wait_text("#ai-approval-server", "web-prod")
        # Typing into the terminal while the card shows still reaches the terminal.
        app.type_into(session, "echo still-typing\n")
        app.wait_buffer(session, r"^still-typing", "typing while the card shows")
        wait_until("Approve enabled", lambda: driver.run("return !document.querySelector('#ai-approval-approve').disabled;"))
        driver.click("#ai-approval-approve")
        line = agent.next()
        if line.get("tag") != "read" or "visible-2035" not in text(line["result"]):
            raise Failure(f"read_screen: {line}")
        agent.start("read2", "read_screen", {"session_id": session})
        driver.wait_text("#ai-approval-title", "Read the screen of SSH session to web-prod")
        driver.click("#ai-approval-decline")
        line = agent.next()
        if text(line["result"]) != "The operator declined this action.":
            raise Failure(f"declined read: {line}")
        driver.click("#rail-ai_control")
        driver.click("#aic-tab-monitor")
        wait_until("the denied line", lambda: "denied" in (driver.text("#aic-mon-activity li") or ""))
        shot("monitor")
        # The read of the operator's terminal is on the Audit screen.
        wait_until("the read's audit row", lambda: any(
            e["action"] == "ai_control.read" for e in app.ok("audit_log_list", {"query": {"limit": 200}})["entries"]))
        driver.click("#rail-audit")
        row = wait_until("the read on the Audit screen", lambda: driver.run("""
            return [...document.querySelectorAll('table.entries tbody tr')].map((r) => ({
              action: r.children[2].title, words: r.children[2].textContent, server: r.children[4].textContent, detail: r.children[6].textContent }))
              .find((r) => r.action === 'ai_control.read') || null;"""))
        if row["server"] != "web-prod" or "ssh session · screen" not in row["detail"] or not row["words"].startswith("AI agent read a screen"):
            raise Failure(f"the read's audit row: {row}")
        print("ai agent e2e: the operator's terminal read once, then declined")

        # 4. Behind another window: the card flags the window and brings one desktop notification;
        # after the answer the title has no count and the flag is gone.
        env = peers.env()
        set_notifications(driver, True)
        main_window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", r"^Kelvantrim$"], env=env,
                                     capture_output=True, text=True).stdout.split()[0]
        other = subprocess.Popen(["xmessage", "another program"], env=env)
        other_window = wait_until("the other window", lambda: subprocess.run(
            ["xdotool", "search", "--class", "Xmessage"], env=env, capture_output=True, text=True).stdout.split())[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", other_window], env=env, timeout=30, check=True)
        before = len(notifier.seen())
        agent.start("away", "read_screen", {"session_id": session})
        notices = notifier.wait_count(before + 1, "the approval's notification")
        notice = notices[before]
        if notice["summary"] != "Kelvantrim AI Control" or notice["body"] not in ("web-prod (production) · 0:50",
                                                                                   "web-prod (production) · 0:49"):
            raise Failure(f"the notification: {notice}")
        wait_until("the title with the count", lambda: x_title(env, main_window) == "(1) Kelvantrim")
        wait_until("the urgency hint", lambda: urgent(env, main_window))
        wait_until("Decline", lambda: app.exists("#ai-approval-decline"))
        driver.click("#ai-approval-decline")
        agent.next()
        wait_until("the plain title", lambda: x_title(env, main_window) == "Kelvantrim")
        wait_until("the urgency hint gone", lambda: not urgent(env, main_window))
        print("ai agent e2e: the flag and the notification while the window is behind another one")

        # Notifications off, the window shown but behind another one: flagged, no notification.
        # The hidden case below brings the next notification, so one sent here would show there.
        stored = app.ok("settings_get")
        app.ok("settings_save", {"settings": {**stored, "desktop_notifications_enabled": False,
                                              "keep_running_in_background": True}})
        subprocess.run(["xdotool", "windowfocus", "--sync", other_window], env=env, timeout=30, check=True)
        agent.start("quiet", "read_screen", {"session_id": session})
        wait_until("the urgency hint", lambda: urgent(env, main_window))
        wait_until("Decline", lambda: app.exists("#ai-approval-decline"))
        driver.click("#ai-approval-decline")
        agent.next()
        wait_until("the urgency hint gone", lambda: not urgent(env, main_window))
        other.terminate()
        other.wait(10)
        other = None
        subprocess.run(["xdotool", "windowfocus", "--sync", main_window], env=env, timeout=30, check=True)

        # Hidden to the tray with notifications still off: the operator must learn that a call waits.
        if not app.ok("desktop_integration_status")["tray_available"]:
            raise Failure("no tray icon: the window cannot be hidden to the tray")
        driver.run("window.close(); return true;")
        wait_until("the window hidden", lambda: not mapped(env, main_window))
        agent.start("hidden", "read_screen", {"session_id": session})
        notices = notifier.wait_count(before + 2, "the notification for a hidden window")
        if notices[before + 1]["summary"] != "Kelvantrim AI Control" or "web-prod (production)" not in notices[before + 1]["body"]:
            raise Failure(f"the hidden window's notification: {notices[before + 1]}")
        # Launched again, the running one shows its window, where the card waits.
        focused = log_text(peers.home).count("focusing the running window")
        subprocess.run([exe], env=peers.env({"LSAN_OPTIONS": "suppressions=" + suppressions,
                                             "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")}),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=True)
        wait_until("the running window asked to show", lambda: log_text(peers.home).count("focusing the running window") > focused)
        wait_until("the window shown again", lambda: mapped(env, main_window))
        wait_until("Decline", lambda: app.exists("#ai-approval-decline"))
        driver.click("#ai-approval-decline")
        agent.next()
        if len(notifier.seen()) != before + 2:
            raise Failure(f"notifications with the window behind another one and notifications off: {notifier.seen()[before:]}")
        app.ok("settings_save", {"settings": {**stored, "desktop_notifications_enabled": True}})
        print("ai agent e2e: notifications off, then the window hidden to the tray")

        # 5. Full access from the third button: the waiting call goes on, later calls bring no card.
        agent.start("full", "read_screen", {"session_id": session})
        wait_until("a card", lambda: app.exists("#ai-approval-full"))
        wait_until("the third button enabled", lambda: driver.run("return !document.querySelector('#ai-approval-full').disabled;"))
        driver.click("#ai-approval-full")
        driver.wait_text("#ai-approval-confirm", "Every action of every agent then runs without asking")
        shot("full-access-confirmation")
        driver.click("#ai-approval-full-confirm")
        line = agent.next()
        if line.get("tag") != "full" or line["result"]["isError"]:
            raise Failure(f"the call under full access: {line}")
        driver.wait_text("#status-ai-full-access", "AI full access")
        if agent.call("read_screen", {"session_id": session})["isError"]:
            raise Failure("a call under full access failed")
        if app.exists("#ai-approval-card"):
            raise Failure("a card under full access")
        shot("full-access-chip")
        passphrase = "correct horse battery staple 42"
        driver.click("#rail-lock")
        driver.type("#lock-next", passphrase)
        driver.type("#lock-confirm", passphrase)
        driver.click("#lock-set")
        driver.wait_text("#lock-summary", "A passphrase protects this workspace.")
        driver.click("#lock-now")
        wait_until("the locked screen", lambda: app.exists("#unlock-passphrase"))
        result = agent.call("list_sessions")
        if text(result) != "Kelvantrim is locked. Ask the operator to unlock the workspace.":
            raise Failure(f"a call while locked: {result}")
        driver.type("#unlock-passphrase", passphrase)
        driver.click("#unlock")
        wait_until("the workspace after the unlock", lambda: app.exists(".frame"))
        if app.exists("#status-ai-full-access"):
            raise Failure("full access outlived the lock")
        print("ai agent e2e: full access until the lock")

        # 6. Read set to Deny: blocked.
        perms = app.ok("ai_control_permissions_get")["permissions"]
        app.ok("ai_control_permissions_set", {"permissions": {**perms, "read": "deny"}})
        result = agent.call("list_servers")
        if text(result) != "Blocked by Kelvantrim permissions (the operator does not allow AI agents to read servers, sessions or terminal screens).":
            raise Failure(f"blocked: {result}")

        # 7. A server named as markup shows as text on a card and in the monitor.
        app.ok("ai_control_permissions_set", {"permissions": {**perms, "read": "ask"}})
        app.ok("server_save", {"input": {**base, "name": MARKUP}})
        agent.start("many-1", "list_sessions")
        agent.start("many-2", "list_servers")
        agent.start("many-3", "list_sessions")
        wait_until("three cards", lambda: (driver.text("#ai-approval-position") or "").endswith("of 3"))
        shot("three-cards")
        # Tabbed into, Escape folds them into the status line's chip, which opens them again.
        driver.run("document.querySelector('#ai-approval-decline').focus(); return true;")
        wait_until("the card holding the focus", lambda: driver.run(
            "return document.activeElement && document.activeElement.id === 'ai-approval-decline';"))
        driver.keys(ESCAPE)
        driver.wait_text("#status-ai-approvals", "3 AI approvals waiting")
        app.wait_gone("#ai-approval-card", "the cards folded")
        shot("folded-chip")
        driver.click("#status-ai-approvals")
        wait_until("the cards again", lambda: driver.text("#ai-approval-position") == "1 of 3")
        for _ in range(3):
            wait_until("Decline", lambda: app.exists("#ai-approval-decline"))
            driver.click("#ai-approval-decline")
            agent.next()
        app.ok("ai_control_permissions_set", {"permissions": {**perms, "read": "allow"}})
        if MARKUP not in text(agent.call("list_servers")):
            raise Failure("the markup server is not listed")
        if driver.run("return document.querySelectorAll('img[src=\"x\"]').length;") != 0:
            raise Failure("an element was made from a server's name")

        # 8. Storm: 200 calls at once; at most 32 run, the rest are told to wait; the panel answers.
        agent.send({"op": "storm", "name": "list_sessions", "count": 200})
        app.ok("ai_control_status")
        storm = agent.next()
        texts = storm.get("texts") or []
        busy = [t for t in texts if t.startswith("Too many AI Control tool calls")]
        # Past the endpoint's 64 connections a request is closed unanswered.
        closed = [t for t in texts if t.startswith("transport:")]
        listed = [t for t in texts if t.startswith("[")]
        if len(texts) != 200 or len(busy) + len(closed) + len(listed) != 200 or not listed:
            raise Failure(f"storm: {storm}")
        print(f"ai agent e2e: storm, {len(listed)} listed, {len(busy)} told to wait, {len(closed)} closed")
        agent.close()
        driver.end()
        ok = True
        print(f"ai agent e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("ai agent e2e", e, peers, lambda: shot("failure") if shot else None,
                       lambda: json.dumps(driver.run("return window.__klvTest && window.__klvTest.aiApprovals;") if driver else None))
    finally:
        if agent:
            agent.close()
        if other:
            other.terminate()
            other.wait(10)
        if notifier:
            notifier.stop()
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
