#!/usr/bin/python3
"""The command history of terminals, end to end.

usage: history_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with an SSH terminal on a
loopback OpenSSH server (tests/ui/sshd_peer.cpp). Command lines are typed with real key events: the
ones the terminal echoed come back in the history popup (Ctrl+Shift+H, and the palette's "Command
history"), newest first; a line taken from the popup with Enter waits at the prompt and counts again
when it runs, one taken with Ctrl+Enter runs at once; a word typed at a prompt that does not echo
and a line with an inline secret never reach the history. Clearing the server's history empties the
popup, and the settings' clear removes every server's lines. A line typed into a broadcast group is
remembered for each member's server. Lines sent with their Enters in one burst are all
remembered once their echo comes, straight and through a relay that adds 150 ms of round trip,
and an answer typed at a password prompt in such a burst still is not. The popup is kept as a
screenshot.
Standard library only.
"""
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App, CTRL, ENTER, ESCAPE, open_terminal, press, SHIFT  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

HIDDEN_WORD = "zq7-hidden-word"


def type_keys(driver, text):
    """Each character as a key pressed and let go, into whatever has the focus."""
    actions = []
    for ch in text:
        actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
    driver.request("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    driver.request("DELETE", driver.s("/actions"))


class DelayingProxy:
    """A TCP relay on loopback that holds each chunk, each way, for half the added round trip."""

    def __init__(self, target_port, round_trip_s):
        self.target_port = target_port
        self.delay = round_trip_s / 2
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, source, sink):
        # Chunks keep their order: each goes out `delay` after it came in.
        queue = []
        cond = threading.Condition()

        def writer():
            while True:
                with cond:
                    while not queue:
                        cond.wait()
                    due, data = queue.pop(0)
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)  # the link's own delay, not a wait for a condition
                try:
                    if data is None:
                        sink.shutdown(socket.SHUT_WR)
                        return
                    sink.sendall(data)
                except OSError:
                    return

        threading.Thread(target=writer, daemon=True).start()
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            with cond:
                queue.append((time.monotonic() + self.delay, data or None))
                cond.notify()
            if not data:
                return

    def stop(self):
        self.stopping = True
        self.listener.close()


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-history-e2e-")
    peers = peer = driver = proxy = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        sanitizers = sanitizer_env(suppressions)
        driver = start_webdriver(peers, sanitizers, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        sshd = servers["key"]
        for name in ("web-1", "web-2"):
            r = subprocess.run([exe, "add", "--name", name, "--host", sshd["host"], "--port", str(sshd["port"]),
                                "--user", sshd["user"], "--key", sshd["key"]],
                               env=peers.env(sanitizers), capture_output=True, text=True, timeout=120)
            if r.returncode != 0:
                raise Failure(f"kelvantrim add {name}: {r.stdout} {r.stderr}")
        ids = {s["name"]: s["id"] for s in app.ok("servers_list")}
        server = ids["web-1"]
        for sid in ids.values():
            report = app.ok("ssh_host_identity_inspect", {"serverId": sid})
            app.ok("ssh_host_identity_trust", {"serverId": sid, "fingerprints": [k["fingerprint"] for k in report["keys"]]})

        session = open_terminal(driver, app, "web-1")
        app.wait_buffer(session, r"[$#] ?$", "a prompt")
        pane = f".pane[data-session='{session}']"

        def focus_terminal():
            driver.run("document.querySelector(arguments[0] + ' .xterm-helper-textarea').focus();", pane)
            wait_until("the terminal to have the focus", lambda: driver.run(
                "return !!document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')"
                " && document.querySelector(arguments[0]).contains(document.activeElement);", pane))

        def stored():
            return app.ok("terminal_history_list", {"serverId": server})

        def wait_stored(what, condition):
            """The server's stored lines once `condition` holds for them."""
            def check():
                rows = stored()
                return rows if rows and condition(rows) else None
            return wait_until(what, check, timeout=30)

        def command_line(text, output=None):
            """Types a line at the prompt, waits for its echo, presses Enter and waits for `output`."""
            type_keys(driver, text)
            app.wait_buffer(session, re.escape(text) + "$", f"the echo of {text!r}")
            press(driver, ENTER)
            if output:
                app.wait_buffer(session, output, f"the output of {text!r}")

        def popup_rows():
            return driver.run("return window.__klvTest.history ? window.__klvTest.history() : null;")

        def open_popup(what):
            focus_terminal()
            press(driver, CTRL, SHIFT, "h")
            return wait_until(what, lambda: (popup_rows() or {}).get("loaded") and popup_rows()["rows"])

        def open_popup_from_palette(what):
            # (Ctrl+K typed into a terminal is the terminal's: the palette opens from the window.)
            driver.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
            wait_until("the command palette", lambda: app.exists("#palette-input"))
            driver.type("#palette-input", "Command history")
            wait_until("the palette's choice", lambda: driver.run(
                "const s = document.querySelector('#palette-list li.selected .title'); return !!s && s.textContent === 'Command history';"))
            press(driver, ENTER)
            rows = wait_until(what, lambda: (popup_rows() or {}).get("loaded") and popup_rows()["rows"])
            wait_until("the popup's filter to have the keys", lambda: driver.run(
                "return document.activeElement && document.activeElement.classList.contains('history-filter');"))
            return rows

        def shown(rows):
            return [(r["command"], r["count"]) for r in rows]

        def outputs(word):
            return len(re.findall(rf"^{word}$", app.buffer(session), re.M))

        # ---- two lines typed at the prompt, newest first ----
        focus_terminal()
        command_line("echo one", r"^one$")
        command_line("echo two", r"^two$")
        wait_stored("both lines stored", lambda rows: len(rows) == 2)
        rows = open_popup("the popup's rows")
        if shown(rows) != [("echo two", 1), ("echo one", 1)]:
            raise Failure(f"the popup shows {rows}")
        if not driver.run("return document.activeElement && document.activeElement.classList.contains('history-filter');"):
            raise Failure("the popup's filter does not have the focus")
        # The texts on screen: each command as text, its use count and how long ago.
        texts = driver.run("return Array.from(document.querySelectorAll('.history-list li'), (li) => li.textContent);")
        if texts != ["echo twoused 1×just now", "echo oneused 1×just now"]:
            raise Failure(f"the popup's rows read {texts}")

        # ---- the filter, Enter: the line waits at the prompt; Enter runs it and it counts twice ----
        type_keys(driver, "ONE")
        wait_until("the filtered rows", lambda: shown(popup_rows()["rows"]) == [("echo one", 1)])
        press(driver, ENTER)
        app.wait_gone("#history-popup", "the popup to close on Enter")
        app.wait_buffer(session, r"echo one$", "the line at the prompt")
        if outputs("one") != 1:
            raise Failure("the line from the history ran before Enter")
        press(driver, ENTER)
        app.wait_buffer(session, r"^one$(?s:.*)^one$", "the line run")
        wait_stored("echo one counted twice", lambda rows: rows[0] == {**rows[0], "command": "echo one", "count": 2})

        # ---- from the palette; arrows and Ctrl+Enter: the second line runs at once ----
        rows = open_popup_from_palette("the popup from the palette")
        if shown(rows) != [("echo one", 2), ("echo two", 1)]:
            raise Failure(f"after the second run the popup shows {rows}")
        press(driver, "\ue015")  # ArrowDown
        wait_until("the second row selected", lambda: popup_rows()["selected"] == 1)
        press(driver, CTRL, ENTER)
        app.wait_gone("#history-popup", "the popup to close on Ctrl+Enter")
        app.wait_buffer(session, r"^two$(?s:.*)^two$", "the line run by Ctrl+Enter")
        wait_stored("echo two counted twice", lambda rows: rows[0] == {**rows[0], "command": "echo two", "count": 2})

        # ---- no echo, no history; an inline secret is not kept ----
        focus_terminal()
        command_line("read -s -p 'Password: ' x", r"Password: ?$")
        type_keys(driver, HIDDEN_WORD)
        press(driver, ENTER)
        command_line("export API_TOKEN=abc")
        command_line("echo after-$((6*7))", r"^after-42$")
        rows = wait_stored("the line after the secrets", lambda rows: rows[0]["command"] == "echo after-$((6*7))")
        if HIDDEN_WORD in app.buffer(session):
            raise Failure("the terminal echoed the word typed at the password prompt")
        leaked = [r for r in rows if HIDDEN_WORD in r["command"] or "API_TOKEN" in r["command"]]
        if leaked:
            raise Failure(f"the history holds {leaked}")
        rows = open_popup("the popup after the secrets")
        # (The `read -s -p` line itself reads as a password option given inline, and is not kept.)
        want = [("echo after-$((6*7))", 1), ("echo two", 2), ("echo one", 2)]
        if shown(rows) != want:
            raise Failure(f"the popup shows {rows}, not {want}")
        shot("01-history-popup")
        press(driver, ESCAPE)
        app.wait_gone("#history-popup", "the popup to close on Escape")
        wait_until("the terminal to have the keys back", lambda: driver.run(
            "return document.querySelector(arguments[0]).contains(document.activeElement);", pane))

        # ---- clearing this server's history: asked first, then empty ----
        open_popup("the popup before clearing")
        driver.click("#history-clear")
        wait_until("the confirmation with its focus on Cancel", lambda: driver.run(
            "return document.activeElement && document.activeElement.id === 'history-clear-cancel';"))
        shot("02-history-clear-confirmation")
        driver.click("#history-clear-confirm")
        driver.wait_toast(f"{len(want)} commands removed")
        wait_until("the popup empty", lambda: popup_rows()["rows"] == [] and app.exists(".history-empty"))
        if stored():
            raise Failure(f"after clearing, the server keeps {stored()}")
        wait_until("the keys back in the filter", lambda: driver.run(
            "return document.activeElement && document.activeElement.classList.contains('history-filter');"))
        press(driver, ESCAPE)
        app.wait_gone("#history-popup", "the popup to close")

        # ---- a line typed into a broadcast group is remembered by each member's server ----
        other = open_terminal(driver, app, "web-2")
        app.wait_buffer(other, r"[$#] ?$", "a prompt on web-2")
        driver.run("document.querySelector(\".term-tab .term-tab-title\").click();")  # web-1's tab
        focus_terminal()
        press(driver, CTRL, SHIFT, "b")
        driver.click(f"#broadcast-choose li[data-session='{other}'] input")
        driver.click("#broadcast-start")
        for sid in (session, other):
            wait_until("the broadcasting bar", lambda: driver.text(f".pane[data-session='{sid}'] .broadcasting-text") == "Broadcasting to 2 terminals")
        focus_terminal()
        type_keys(driver, "echo both")
        for sid in (session, other):
            app.wait_buffer(sid, r"echo both$", "the echo in each member")
        press(driver, ENTER)
        for sid in (session, other):
            app.wait_buffer(sid, r"^both$", "the line run in each member")
        press(driver, CTRL, SHIFT, "b")
        for name in ("web-1", "web-2"):
            wait_until(f"the line stored for {name}", lambda: [(r["command"], r["count"]) for r in app.ok(
                "terminal_history_list", {"serverId": ids[name]})] == [("echo both", 1)], timeout=30)

        # ---- the settings clear every server's history ----
        driver.click("#rail-settings")
        driver.click("#history-clear-all")
        wait_until("the confirmation with its focus on Cancel", lambda: driver.run(
            "return document.activeElement && document.activeElement.id === 'history-clear-all-cancel';"))
        shot("03-settings-clear-all-confirmation")
        driver.click("#history-clear-all-confirm")
        driver.wait_toast("2 commands removed")
        left = {name: app.ok("terminal_history_list", {"serverId": ids[name]}) for name in ("web-1", "web-2")}
        if any(left.values()):
            raise Failure(f"after clearing every server: {left}")

        # ---- commands typed with their Enters in one burst: each is remembered once its echo comes,
        # at 0 and at 150 ms of added round trip; a word typed at a password prompt still is not ----
        proxy = DelayingProxy(sshd["port"], 0.150)
        for name, port in (("burst-0", sshd["port"]), ("burst-150", proxy.port)):
            r = subprocess.run([exe, "add", "--name", name, "--host", sshd["host"], "--port", str(port),
                                "--user", sshd["user"], "--key", sshd["key"]],
                               env=peers.env(sanitizers), capture_output=True, text=True, timeout=120)
            if r.returncode != 0:
                raise Failure(f"kelvantrim add {name}: {r.stdout} {r.stderr}")
        ids = {s["name"]: s["id"] for s in app.ok("servers_list")}
        for name in ("burst-0", "burst-150"):
            report = app.ok("ssh_host_identity_inspect", {"serverId": ids[name]})
            app.ok("ssh_host_identity_trust", {"serverId": ids[name], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
            session = open_terminal(driver, app, name)
            app.wait_buffer(session, r"[$#] ?$", f"a prompt on {name}")
            pane = f".pane[data-session='{session}']"
            focus_terminal()
            lines = ["echo b1", "echo b2", "echo b3"]
            type_keys(driver, "".join(line + ENTER for line in lines))
            app.wait_buffer(session, r"^b3$", f"the burst run on {name}")
            wait_until(f"the burst stored for {name}", lambda: [r["command"] for r in app.ok(
                "terminal_history_list", {"serverId": ids[name]})] == list(reversed(lines)), timeout=30)
            # At a password prompt, a hidden answer and a command ending with the same word, in one burst.
            type_keys(driver, "read -s -p 'Password: ' x" + ENTER)
            app.wait_buffer(session, r"Password: ?$", f"the password prompt on {name}")
            type_keys(driver, HIDDEN_WORD + ENTER + "echo " + HIDDEN_WORD + ENTER)
            app.wait_buffer(session, "^" + re.escape(HIDDEN_WORD) + "$", f"the word printed on {name}")
            rows = wait_until(f"the last burst line stored for {name}", lambda: (lambda rows: rows if rows[0]["command"] == (
                "echo " + HIDDEN_WORD) else None)(app.ok("terminal_history_list", {"serverId": ids[name]})), timeout=30)
            if [r for r in rows if r["command"] == HIDDEN_WORD]:
                raise Failure(f"{name} keeps the word typed at the password prompt: {rows}")
        rows = open_popup("the popup of the slow server")
        shot("04-history-burst-150ms")
        if [c for c, _ in shown(rows)][:4] != ["echo " + HIDDEN_WORD, "echo b3", "echo b2", "echo b1"]:
            raise Failure(f"the slow server's popup shows {rows}")
        press(driver, ESCAPE)

        driver.end()
        ok = True
        print(f"history e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("history e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps({"panes": App(driver).panes(), "popup": driver.run(
                           "return window.__klvTest.history ? window.__klvTest.history() : null;")}))
    finally:
        if proxy:
            proxy.stop()
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
