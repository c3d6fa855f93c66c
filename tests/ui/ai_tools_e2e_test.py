#!/usr/bin/python3
"""An AI agent's terminals and remote tools, and AI Control's registration with Claude Code, end to end.

usage: ai_tools_e2e_test.py <kelvantrim> <klv_sshd_peer> <node> <agent.mjs> <SDK node_modules>
                            <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py, with its private Secret
Service), the loopback sshds of klv_sshd_peer (the key server's sessions get a home of their own;
"lab" and "prod" are saved for it, "lab-shell" for the server without SFTP), a fake `claude` first
on the application's PATH, which logs every call and keeps the entry it was given, and the MCP
SDK's own client as the agent (tests/ai/control/peers/agent.mjs). Switching AI Control on
registers the endpoint (mcp get, then remove and add-json with an entry that names the owner-only
headers file holding the bearer token) and shows a connection command without the token. The
agent opens an SSH terminal (approved on its card; a tab with the agent's badge opens in the main
window only), types into it (a destructive line completed by a lone Enter shows the whole line on
its card and, declined, never runs), runs commands (an invisible character marked on the card; a
stored password comes back masked), lists a 1,500-entry folder, opens a local shell (each typing
asks) and closes the SSH session (the tab's ended overlay, the monitor's "ended"). Paths, shells,
ids and keys meant to run something make nothing on either side. Switching off cancels a running
remote command (nothing is left on the server), deletes the headers file and removes the entry.
Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import queue
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.ai_agent import Agent, text  # noqa: E402
from harness.ai_control import Panel  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.window import DATA, Failure, free_port, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

FAKE = """#!/bin/sh
d='{dir}'
for a in "$@"; do printf '%s\\037' "$a"; done >> "$d/calls.log"
printf '\\n' >> "$d/calls.log"
case "$2" in
get) [ -f "$d/entry" ] && cat "$d/entry" && exit 0; exit 1;;
remove) rm -f "$d/entry"; exit 0;;
add-json) printf '%s' "$6" > "$d/entry"; exit 0;;
esac
exit 0
"""


def calls(folder):
    path = os.path.join(folder, "calls.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").rstrip("\x1f").split("\x1f") for line in f if line.strip()]


ARMED = "const b = document.querySelector(arguments[0]); return !!b && !b.disabled;"


class Cards:
    """The approval cards as the operator answers them, beside the agent's answers."""

    def __init__(self, driver, app, agent):
        self.d = driver
        self.app = app
        self.agent = agent

    def wait(self, title):
        self.d.wait_text("#ai-approval-title", title)
        wait_until("Approve armed", lambda: self.d.run(ARMED, "#ai-approval-approve"))

    def answer(self, approve):
        self.d.click("#ai-approval-approve" if approve else "#ai-approval-decline")
        line = self.agent.next()
        self.app.wait_gone("#ai-approval-card", "the card after the answer")
        return line

    def settle(self, approve=True):
        """The answer of a call that may bring a card first (each card is answered the same way);
        returns the answer and the titles of the cards it brought."""
        titles = []
        while True:
            try:
                return self.agent.lines.get(timeout=0.25), titles
            except queue.Empty:
                pass
            title = self.d.run("""const t = document.querySelector('#ai-approval-title');
                                  const b = document.querySelector(arguments[0]);
                                  if (!t || !b || b.disabled) return null;
                                  const title = t.textContent; b.click(); return title;""",
                               "#ai-approval-approve" if approve else "#ai-approval-decline")
            if title is not None:
                titles.append(title)
                wait_until("the card to go", lambda: self.d.run(
                    "const t = document.querySelector('#ai-approval-title'); return !t || t.textContent !== arguments[0];", title))


def main():
    exe, peer_exe, node, script, modules, artefacts, suppressions = sys.argv[1:8]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-ai-tools-")
    peers = peer = agent = driver = None
    panel = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        # The key server's sessions live in a home of their own, so "~" on the server is private.
        remote = os.path.join(root, "remote-home")
        os.makedirs(os.path.join(remote, "klv-x"))
        big = os.path.join(remote, "big")
        os.makedirs(big)
        for i in range(1500):
            open(os.path.join(big, f"f{i:04d}"), "w").close()
        os.environ["KLV_SSHD_PEER_SESSION_HOME"] = remote
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        fake = os.path.join(root, "fakebin")
        os.makedirs(fake)
        with open(os.path.join(fake, "claude"), "w") as f:
            f.write(FAKE.format(dir=fake))
        os.chmod(os.path.join(fake, "claude"), 0o755)
        env = {"KLV_AUTOMATION_SAVE_DIR": peers.saved, "PATH": fake + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "SHELL": "/bin/bash", **sanitizer_env(suppressions)}
        driver = start_webdriver(peers, env, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        panel = Panel(driver, app, peers)

        def saved(name, sshd, environment, protocols=("ssh", "sftp"), **more):
            sid = app.ok("server_save", {"input": {"name": name, "host": sshd["host"], "port": sshd["port"],
                                                   "username": sshd["user"], "protocols": list(protocols),
                                                   "auth_type": "key", "private_key_path": sshd["key"],
                                                   "environment": environment, **more}})
            report = app.ok("ssh_host_identity_inspect", {"serverId": sid})
            app.ok("ssh_host_identity_trust", {"serverId": sid, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
            return sid

        lab = saved("lab", servers["key"], "dev")
        prod = saved("prod", servers["key"], "production")
        lab_shell = saved("lab-shell", servers["shell"], "dev")
        # A stored password that an agent must only ever see masked.
        secret = "klv-vault-pass-5521"
        app.ok("server_save", {"input": {"name": "vault", "host": "127.0.0.1", "port": 9, "username": "nobody",
                                         "protocols": ["ssh"], "auth_type": "password", "secret": secret,
                                         "environment": "dev"}})

        # 1. Switching on registers the endpoint with Claude Code.
        panel.open()
        panel.wait_status("Off")
        port = free_port()
        driver.type("#aic-port", str(port))
        driver.click("#aic-port-apply")
        wait_until("the port saved", lambda: (panel.state() or {}).get("status", {}).get("port") == port)
        # Saving the port while off runs a pass that only removes the entry.
        wait_until("the pass of the port change", lambda: len(calls(fake)) == 1)
        driver.click("#aic-switch")
        panel.wait_status(f"Listening on http://127.0.0.1:{port}/mcp")
        try:
            driver.wait_text("#aic-registration", "Registered with Claude Code")
        except Failure as e:
            raise Failure(f"{e}; the fake saw {calls(fake)}")
        token = panel.token()
        if len(token) != 43:
            raise Failure(f"secret-tool found no token ({token!r})")
        seen = calls(fake)[1:]
        if [c[:3] for c in seen] != [["mcp", "get", "kelvantrim"], ["mcp", "remove", "kelvantrim"], ["mcp", "add-json", "--scope"]]:
            raise Failure(f"the fake saw {seen}")
        headers = os.path.join(peers.home, DATA, f"ai-control-claude-headers-{port}.json")
        entry = json.loads(seen[2][5])
        if entry != {"headersHelper": f"cat '{headers}'", "type": "http", "url": f"http://127.0.0.1:{port}/mcp"}:
            raise Failure(f"the entry {entry}")
        with open(headers) as f:
            if json.load(f) != {"Authorization": f"Bearer {token}"}:
                raise Failure("the headers file does not hold the token")
        if stat.S_IMODE(os.stat(headers).st_mode) != 0o600:
            raise Failure(f"the headers file's mode is {oct(os.stat(headers).st_mode)}")
        if any(token in a for c in seen for a in c):
            raise Failure("an argument of claude held the token")
        wait_until("the connection command", lambda: app.exists("#aic-connection"))
        command = driver.text("#aic-connection") or ""
        if token in command or not command.startswith("claude mcp add-json --scope user kelvantrim '") or headers not in command:
            raise Failure(f"the connection command {command!r}")
        driver.run("document.querySelector('#aic-connection').scrollIntoView({ block: 'center' }); return true;")
        shot("01-registered-and-command")
        print("ai tools e2e: registered with Claude Code through the headers file; the command holds no token")

        agent = Agent(node, script, modules, f"http://127.0.0.1:{port}/mcp", token, peers.env())
        cards = Cards(driver, app, agent)
        perms = app.ok("ai_control_permissions_get")["permissions"]

        def permit(**modes):
            perms.update(modes)
            app.ok("ai_control_permissions_set", {"permissions": perms})

        # 2. An SSH terminal for the agent: its card, then a tab with the badge in the main window
        # only (a detached window opens nothing).
        driver.click("#rail-audit")
        driver.click("#tab-audit + .tab-action")  # the audit screen into a detached window
        handles = wait_until("a second window", lambda: len(driver.request("GET", driver.s("/window/handles"))) > 1
                             and driver.request("GET", driver.s("/window/handles")))
        main_handle = driver.request("GET", driver.s("/window"))
        detached = [h for h in handles if h != main_handle][0]
        agent.start("open", "open_ssh_session", {"server_id": lab})
        cards.wait("Open an SSH session to lab")
        reasons = driver.text("#ai-approval-reasons") or ""
        if "a new connection" not in reasons:
            raise Failure(f"the opening card's reasons: {reasons!r}")
        line = cards.answer(True)
        opened = text(line["result"])
        m = re.match(r"Opened session (\S+)\. Screen:\n", opened)
        if line.get("tag") != "open" or line["result"]["isError"] or not m:
            raise Failure(f"open_ssh_session: {line}")
        ssh = m.group(1)
        driver.click("#rail-terminals")
        wait_until("the agent's tab", lambda: app.exists(f".pane[data-session='{ssh}'] .badge.agent"))
        badge = driver.run("const b = document.querySelector(arguments[0]); return [b.textContent, b.title];",
                           f".pane[data-session='{ssh}'] .badge.agent")
        if badge != ["AI agent", "Opened by an AI agent through AI Control"]:
            raise Failure(f"the badge {badge}")
        app.wait_buffer(ssh, r"[$#] ?$", "the shell prompt in the agent's tab")
        driver.request("POST", driver.s("/window"), {"handle": detached})
        if driver.run("return window.__klvTest && window.__klvTest.panes ? window.__klvTest.panes().length : 0;"):
            raise Failure("the detached window opened a terminal too")
        driver.request("DELETE", driver.s("/window"))
        driver.request("POST", driver.s("/window"), {"handle": main_handle})
        wait_until("the detached window closed", lambda: len(driver.request("GET", driver.s("/window/handles"))) == 1)
        shot("02-agent-tab-with-badge")
        print(f"ai tools e2e: the agent opened {ssh} in the main window, badge shown")

        # 3. Typing: allowed input runs; a destructive line completed by a lone Enter asks, with the
        # whole line on the card; declined, it never runs.
        permit(input="allow", read="allow")
        typed = agent.call("send_input", {"session_id": ssh, "text": "uname -n", "press_enter": True, "wait_ms": 1500})
        host = socket.gethostname()
        if typed["isError"] or not text(typed).startswith(f"Sent. Screen of {ssh} now:"):
            raise Failure(f"send_input uname -n: {typed}")
        app.wait_buffer(ssh, rf"^{re.escape(host)}$", "the host's name in the agent's tab")
        if host not in text(agent.call("read_screen", {"session_id": ssh})):
            raise Failure("the agent's screen does not hold the host's name")
        if agent.call("send_input", {"session_id": ssh, "text": "rm -rf ~/klv-x"})["isError"]:
            raise Failure("typing without Enter")
        agent.start("enter", "send_input", {"session_id": ssh, "press_enter": True})
        cards.wait("Type into")
        driver.wait_text("#ai-approval-reasons", "destructive")
        if (driver.text("#ai-approval-detail"), driver.text("#ai-approval-runs")) != ("[enter]", "This runs the line: rm -rf ~/klv-x"):
            raise Failure(f"the Enter's card: {driver.text('#ai-approval-detail')!r} {driver.text('#ai-approval-runs')!r}")
        shot("03-destructive-send-input-card")
        line = cards.answer(False)
        if text(line["result"]) != "The operator declined this action.":
            raise Failure(f"the declined Enter: {line}")
        # The line is still waiting at the prompt; Ctrl-U clears it, and a marker shows the shell
        # went on without running it.
        agent.call("send_input", {"session_id": ssh, "text": "\x15"})
        agent.call("send_input", {"session_id": ssh, "text": "echo after-$((6*7))", "press_enter": True})
        app.wait_buffer(ssh, r"^after-42$", "the marker after the declined line")
        if not os.path.isdir(os.path.join(remote, "klv-x")):
            raise Failure("the declined line ran")
        # A stored password printed on the terminal reaches the agent as the mask only.
        shown = agent.call("send_input", {"session_id": ssh, "text": f"echo {secret}-x", "press_enter": True, "wait_ms": 1000})
        app.wait_buffer(ssh, r"-x$", "the printed password")
        screen = text(agent.call("read_screen", {"session_id": ssh}))
        if secret in text(shown) or secret in screen or "-x" not in screen:
            raise Failure(f"the password reached the agent: {text(shown)!r} {screen!r}")
        print("ai tools e2e: typed, the destructive Enter declined on its card, the password masked")

        # 4. One command on lab; an invisible character is marked on the card; the password is
        # masked in the output.
        permit(run="allow")
        ran = agent.call("run_command", {"server_id": lab, "command": "echo hi"})
        result = json.loads(text(ran))
        if ran["isError"] or result["exit_code"] != 0 or result["stdout"].strip() != "hi" or not result["success"]:
            raise Failure(f"run_command echo hi: {ran}")
        masked = json.loads(text(agent.call("run_command", {"server_id": lab, "command": f"echo {secret}"})))
        if secret in masked["stdout"] or not masked["stdout"].strip():
            raise Failure(f"the password in a command's output: {masked}")
        failed = json.loads(text(agent.call("run_command", {"server_id": lab, "command": "exit 3"})))
        if failed["exit_code"] != 3 or failed["success"]:
            raise Failure(f"a failing command: {failed}")
        # The time limit ends the run and what it started on the server.
        limited = f"sleep 299.{os.getpid() % 1000}"
        timed = json.loads(text(agent.call("run_command", {"server_id": lab, "command": limited, "timeout": 2})))
        if timed["success"] or not timed["stderr"].rstrip("\n").endswith("Remote command exceeded its execution timeout."):
            raise Failure(f"the timed-out command: {timed}")
        wait_until("nothing left after the time limit", lambda: subprocess.run(["pgrep", "-f", limited], capture_output=True).returncode != 0)
        # A production server asks even with run allowed.
        agent.start("prod", "run_command", {"server_id": prod, "command": "echo p"})
        cards.wait("Run a command on prod")
        driver.wait_text("#ai-approval-reasons", "a production server")
        cards.answer(False)
        permit(run="ask")
        agent.start("zwsp", "run_command", {"server_id": lab, "command": "echo hi\u200bthere"})
        cards.wait("Run a command on lab")
        if (driver.text("#ai-approval-detail") or "") != "echo hi\u27e8U+200B\u27e9there":
            raise Failure(f"the command's card: {driver.text('#ai-approval-detail')!r}")
        shot("04-run-command-card-invisible-character")
        cards.answer(False)
        print("ai tools e2e: run_command's exit codes and output, the marked character on its card")

        # 5. A 1,500-entry folder: the first 1,000 entries.
        listed = agent.call("sftp_list", {"server_id": lab, "path": big})
        listing = json.loads(text(listed))
        if listed["isError"] or len(listing["entries"]) != 1000 or listing["total"] != 1500 or listing["truncated"] is not True:
            raise Failure(f"sftp_list: {text(listed)[:400]}")
        # The same over the server without SFTP: its shell lists the folder.
        listed = agent.call("sftp_list", {"server_id": lab_shell, "path": big})
        listing = json.loads(text(listed)) if not listed["isError"] else {}
        if len(listing.get("entries", [])) != 1000 or listing["total"] != 1500 or listing["truncated"] is not True:
            raise Failure(f"sftp_list through the shell: {text(listed)[:400]}")
        names = {e.get("name") for e in listing["entries"]}
        if len(names) != 1000 or not all(re.fullmatch(r"f\d{4}", n or "") for n in names):
            raise Failure(f"the shell's entries: {listing['entries'][:3]}")
        print("ai tools e2e: sftp_list gave 1,000 of 1,500 entries, over SFTP and through the shell")

        # 6. A local shell: it asks, and so does every typing into it; a shell this computer does
        # not have is refused by the window.
        agent.start("local", "open_local_terminal", {"shell": "bash"})
        line, titles = cards.settle()
        m = re.match(r"Opened session (local-\S+)\. Screen:\n", text(line["result"]))
        if not titles or not m:
            raise Failure(f"open_local_terminal: {line} after the cards {titles}")
        local = m.group(1)
        agent.start("type-local", "send_input", {"session_id": local, "text": "echo local-$((6*7))", "press_enter": True})
        cards.wait("Type into")
        driver.wait_text("#ai-approval-reasons", "a terminal on this computer")
        cards.answer(True)
        app.wait_buffer(local, r"^local-42$", "the local shell's answer")
        agent.start("pwsh", "open_local_terminal", {"shell": "pwsh"})
        line, _ = cards.settle()
        if text(line["result"]) != "Kelvantrim could not open the tab: the shell pwsh is not available on this computer":
            raise Failure(f"open_local_terminal pwsh: {line}")
        print(f"ai tools e2e: the local shell {local}, its typing asked; pwsh refused")

        # A server whose host key is not trusted yet: the agent's tab shows the review as the
        # operator's own would, brought to the front from whatever screen is open; refused, no
        # terminal starts and the agent is told after its wait.
        fresh = app.ok("server_save", {"input": {"name": "fresh", "host": servers["bastion"]["host"],
                                                 "port": servers["bastion"]["port"], "username": servers["bastion"]["user"],
                                                 "protocols": ["ssh"], "auth_type": "key",
                                                 "private_key_path": servers["bastion"]["key"], "environment": "dev"}})
        # The operator is on another screen: the review comes to them, as the approval card did.
        driver.click("#rail-audit")
        agent.start("fresh", "open_ssh_session", {"server_id": fresh})
        cards.wait("Open an SSH session to fresh")
        driver.click("#ai-approval-approve")
        app.wait_gone("#ai-approval-card", "the card after the answer")
        wait_until("the host-key review of the agent's tab, brought to the operator",
                   lambda: app.exists("#host-review .review-target"))
        # The dialog grows as the keys arrive: Refuse is clicked once it stands still, so that the
        # click lands on it and not on what moved under the pointer.
        where = lambda: driver.run("const b = document.querySelector('#host-review-refuse');"
                                   "const d = document.querySelector('#host-review');"
                                   "if (!b || !d || d.textContent.includes('Reading the host keys')) return null;"
                                   "const r = b.getBoundingClientRect(); return [r.x, r.y, r.width, r.height];")
        last = [None]

        def settled():
            now = where()
            steady = now is not None and now == last[0]
            last[0] = now
            return steady
        wait_until("the host-key review settled", settled)
        shot("05-agent-tab-host-key-review")
        driver.click("#host-review-refuse")
        app.wait_gone("#host-review", "the review after Refuse")
        line = agent.next(timeout=120)
        if text(line["result"]) != "The tab opened but its terminal did not start in time.":
            raise Failure(f"open_ssh_session with the key refused: {line}")
        print("ai tools e2e: the untrusted server's review shown in the agent's tab; refused, the agent was told")

        # 9. Input meant to run something makes nothing, here or on the server.
        pwned = [os.path.join(remote, "klv-pwned"), os.path.join(peers.home, "klv-pwned"), os.path.join(root, "klv-pwned")]
        target = pwned[2]
        for server in (lab, lab_shell):
            for path in (f"'; touch {target}; '", f"$(touch {target})", f"{big}\ntouch {target}", f"`touch {target}`"):
                line = agent.call("sftp_list", {"server_id": server, "path": path})
                if not line["isError"]:
                    raise Failure(f"sftp_list of {path!r} on {server}: {text(line)[:300]}")
        for shell in (f"bash; touch {target}", "../../evil/bash", "$(touch ~/klv-pwned)"):
            agent.start("shell", "open_local_terminal", {"shell": shell})
            line, _ = cards.settle(approve=True)
            if not line["result"]["isError"]:
                raise Failure(f"open_local_terminal {shell!r}: {line}")
        for sid in ("../../etc/passwd", "x" * 10000):
            for tool, args in (("read_screen", {}), ("send_input", {"text": "touch " + target, "press_enter": True}), ("close_session", {})):
                line = agent.call(tool, {"session_id": sid, **args})
                if not line["isError"] or "No terminal session" not in text(line) and "session_id" not in text(line):
                    raise Failure(f"{tool} of {sid[:40]!r}: {text(line)[:300]}")
        before = sorted(s["name"] for s in app.ok("servers_list"))
        for tool, args in (("run_command", {"command": "true"}), ("sftp_list", {"path": "/"}), ("open_ssh_session", {})):
            line = agent.call(tool, {"server_id": "' OR 1=1 --", **args})
            if not line["isError"]:
                raise Failure(f"{tool} with a quoted server id: {text(line)[:300]}")
        if sorted(s["name"] for s in app.ok("servers_list")) != before:
            raise Failure("the saved servers changed")
        for key in ("\x1b[A; touch " + target, "\x1b]0;x\x07", "enter\x1b"):
            line = agent.call("send_input", {"session_id": ssh, "key": key})
            if not line["isError"]:
                raise Failure(f"the key {key!r}: {text(line)[:300]}")
        for p in pwned:
            if os.path.exists(p):
                raise Failure(f"an injection made {p}")
        print("ai tools e2e: injection probes made nothing")

        # 7. The monitor lists both agent sessions; closing the SSH one shows its ended overlay and
        # the monitor marks it ended; Show brings the local one forward.
        panel.open()
        panel.monitor_tab()
        wait_until("both agent sessions", lambda: driver.run(
            "return Array.from(document.querySelectorAll('#aic-mon-sessions li'), (li) => li.dataset.session);") == [local, ssh])
        shot("06-monitor-sessions")
        closed = agent.call("close_session", {"session_id": ssh})
        if closed["isError"]:
            raise Failure(f"close_session: {closed}")
        wait_until("the ended mark", lambda: ", ended" in (driver.text(f"#aic-mon-sessions li[data-session='{ssh}']") or ""))
        if app.exists(f"#aic-mon-sessions li[data-session='{ssh}'] .aic-mon-show"):
            raise Failure("an ended session offers Show")
        driver.click(f"#aic-mon-sessions li[data-session='{local}'] .aic-mon-show")
        wait_until("the local tab in front", lambda: driver.run(
            "return window.__klvTest.tabs().some((t) => t.active && t.sessions.includes(arguments[0]));", local))
        wait_until("the terminals screen", lambda: driver.run(
            "const p = document.querySelector(arguments[0]); return !!p && p.offsetParent !== null;", f".pane[data-session='{local}']"))
        driver.click(f".term-tab[data-tab='{driver.run('return window.__klvTest.tabs().find((t) => t.sessions.includes(arguments[0])).key;', ssh)}']")
        driver.wait_text(f".pane[data-session='{ssh}'] .pane-ended", "Session ended")
        shot("07-closed-session-ended")
        print("ai tools e2e: the monitor's sessions, close_session's ended overlay, Show")

        # 7b. The same untrusted server again, trusted this time from the review brought forward:
        # the terminal that starts after the trust is the agent's, named in its answer and listed
        # among its sessions.
        panel.open()
        agent.start("fresh-trusted", "open_ssh_session", {"server_id": fresh})
        cards.wait("Open an SSH session to fresh")
        driver.click("#ai-approval-approve")
        app.wait_gone("#ai-approval-card", "the card after the answer")
        wait_until("the review brought forward again", lambda: app.exists("#host-review .review-target"))
        trust_at = lambda: driver.run("const b = document.querySelector('#host-review-trust');"
                                      "const d = document.querySelector('#host-review');"
                                      "if (!b || b.disabled || !d || d.textContent.includes('Reading the host keys')) return null;"
                                      "const r = b.getBoundingClientRect(); return [r.x, r.y, r.width, r.height];")
        seen = [None]

        def trust_settled():
            now = trust_at()
            steady = now is not None and now == seen[0]
            seen[0] = now
            return steady
        wait_until("the review settled for Trust", trust_settled)
        driver.click("#host-review-trust")
        app.wait_gone("#host-review", "the review after Trust")
        line = agent.next(timeout=120)
        m = re.match(r"Opened session (\S+)\.", text(line["result"]))
        if not m:
            raise Failure(f"open_ssh_session after Trust: {line}")
        trusted = m.group(1)
        panel.open()
        panel.monitor_tab()
        wait_until("the trusted terminal among the agent's sessions", lambda: trusted in driver.run(
            "return Array.from(document.querySelectorAll('#aic-mon-sessions li'), (li) => li.dataset.session);"))
        closed = agent.call("close_session", {"session_id": trusted})
        if closed["isError"]:
            raise Failure(f"close_session of the trusted terminal: {closed}")
        driver.click("#aic-tab-settings")
        print("ai tools e2e: trusted from the review, the reconnected terminal is the agent's")

        # 8. Switching off cancels a running command (nothing is left on the server), deletes the
        # headers file and removes the entry. The endpoint ends the agent's MCP session with it,
        # so the cancelled run's answer shows in the monitor, not at the agent.
        permit(run="allow")
        marker = f"sleep 300.{os.getpid() % 1000}"
        agent.start("sleep", "run_command", {"server_id": lab, "command": marker})
        wait_until("the command on the server", lambda: subprocess.run(["pgrep", "-f", marker], capture_output=True).returncode == 0)
        before = len(calls(fake))
        panel.open()
        driver.click("#aic-tab-settings")
        driver.click("#aic-switch")
        wait_until("nothing left on the server", lambda: subprocess.run(["pgrep", "-f", marker], capture_output=True).returncode != 0)
        wait_until("the cancelled run in the monitor", lambda: any(
            a["summary"] == f"Ran on lab: {marker} (exit -1)" for a in app.ok("ai_control_monitor")["activity"]))
        agent.p.kill()
        agent.p.wait()
        agent = None
        panel.wait_status("Off")
        wait_until("the headers file gone", lambda: not os.path.exists(headers))
        wait_until("the entry removed", lambda: len(calls(fake)) > before and calls(fake)[-1][:3] == ["mcp", "remove", "kelvantrim"])
        wait_until("the registration line gone", lambda: not app.exists("#aic-registration"))
        shot("08-switched-off")
        print("ai tools e2e: switched off: the command cancelled, the headers file gone, the entry removed")
        driver.end()
        ok = True
        print(f"ai tools e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("ai tools e2e", e, peers, lambda: shot("failure") if shot else None,
                       lambda: json.dumps(panel.state() if panel else None))
    finally:
        if agent:
            agent.close()
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
