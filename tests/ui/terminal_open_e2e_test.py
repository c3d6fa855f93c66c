#!/usr/bin/python3
"""Opening terminals and where the keys go, end to end.

usage: terminal_open_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) against the loopback
OpenSSH servers of klv_sshd_peer:
- twenty opens from the Servers screen with the Terminals tab closed, on servers whose host key
  is not trusted (forgotten again through the backend before each try): each shows its own review
  at once, with the focus on Refuse, and after Trust the shell's prompt in the pane, which has the
  keyboard (typed keys are read back from the pane's buffer) and closes with Ctrl+Shift+W;
- a review left by going to another screen stays with its pane: it does not show over the next
  server's terminal, and shows again on its own tab;
- a server that accepts and never answers: the pane says "Connecting to silent-1…" and, after a
  moment, "Checking the host key…";
- the keys after "Connect to…" (a click, and the filter with Enter), after a split (typed keys and
  Ctrl+Shift+W act on the new pane), in the new-server form (Name) and in dialogs (the first field
  or the safe button).
Keys are sent as the keyboard sends them (WebDriver actions). Screenshots are kept in the artefact
folder. Standard library only.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

TRIES = 20
CONTROL, SHIFT, ENTER, TAB, ESCAPE = "\ue009", "\ue008", "\ue007", "\ue004", "\ue00c"


class SilentServer:
    """A loopback TCP listener that accepts and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        # shutdown wakes the accepting thread; close alone would leave it blocked.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(10)
        for conn in self.accepted:
            conn.close()


class Keys:
    """The keyboard, through WebDriver actions, into whatever has the focus."""

    def __init__(self, driver):
        self.d = driver

    def send(self, actions):
        self.d.request("POST", self.d.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.d.request("DELETE", self.d.s("/actions"))

    def type(self, text):
        actions = []
        for ch in text:
            key = ENTER if ch == "\n" else ch
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self.send(actions)

    def chord(self, *keys):
        """Holds each key in turn, then lets them go in the reverse order."""
        self.send([{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)])


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-open-e2e-")
    peers = None
    peer = None
    driver = None
    silent = None
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        silent = SilentServer()
        sanitizers = sanitizer_env(suppressions)
        driver = start_webdriver(peers, sanitizers, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"), settle=False)

        start_app(driver, exe, peers.home)
        app = App(driver)
        # Two servers on two sshds, and one that never answers.
        targets = (("web-1", servers["key"], None), ("web-2", servers["bastion"], None),
                   ("silent-1", {"host": "127.0.0.1", "port": silent.port, "user": servers["key"]["user"]}, servers["key"]["key"]))
        for name, sshd, key in targets:
            r = subprocess.run([exe, "add", "--name", name, "--host", sshd["host"], "--port", str(sshd["port"]),
                                "--user", sshd["user"], "--key", key or sshd["key"]],
                               env=peers.env(sanitizers), capture_output=True, text=True, timeout=120)
            if r.returncode != 0:
                raise Failure(f"kelvantrim add {name}: {r.stdout} {r.stderr}")
        ids = {s["name"]: s["id"] for s in app.ok("servers_list")}
        run(Screen(driver, app, Keys(driver), ids, shot))
        driver.end()
        ok = True
        print(f"terminal open e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("terminal open e2e", e, peers, lambda: x_screenshot(driver, peers.display, os.path.join(artefacts, "failure.png"), settle=False), lambda: json.dumps(App(driver).panes()))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        if silent:
            silent.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


class Screen:
    """The steps the cases share."""

    def __init__(self, driver, app, keys, ids, shot):
        self.d, self.app, self.keys, self.ids, self.shot = driver, app, keys, ids, shot

    def focused(self):
        """The focused element: its id, its text, and the pane and dialog it is in."""
        return self.d.run("""
            const e = document.activeElement;
            if (!e) return null;
            const pane = e.closest('.pane'), dialog = e.closest('.dialog-backdrop');
            return {id: e.id, tag: e.tagName, text: (e.textContent || '').trim(), value: e.value ?? null,
                    pane: pane ? pane.dataset.session : null, dialog: dialog ? dialog.id : null};""")

    def wait_focus(self, what, test):
        return wait_until(what, lambda: (lambda f: f if f and test(f) else None)(self.focused()))

    def active_pane(self):
        return self.d.run("const p = document.querySelector('.term-grid.shown .pane.active'); return p ? p.dataset.session : null;")

    def sessions(self):
        return {p["sessionId"] for p in self.app.panes()}

    def pane(self, session):
        return next((p for p in self.app.panes() if p["sessionId"] == session), None)

    def close_terminals_tab(self):
        if self.app.exists("#tab-terminals"):
            self.d.click('.tabs .tab [aria-label="Close Terminals"]')
            self.app.wait_gone("#tab-terminals", "the Terminals tab to close")

    def open_from_servers(self, name):
        """Selects the server on the Servers screen and clicks "Open terminal"; the new pane."""
        self.d.click("#rail-servers")
        self.select_row(name)
        wait_until(f"{name}'s detail", lambda: self.d.text("#detail-name") == name)
        before = self.sessions()
        self.d.click("#detail-terminal")
        return wait_until(f"{name}'s new pane", lambda: [s for s in self.sessions() - before])[0]

    def select_row(self, name):
        """Clicks the server's row, opening the closed folder that holds it first."""
        wait_until(f"{name} in the tree", lambda: self.d.run("""
            const row = [...document.querySelectorAll('.windowed .row.server')].find((r) => r.dataset.server === arguments[0]);
            if (!row) {
              document.querySelector('.windowed .row.group[aria-expanded="false"]')?.dispatchEvent(new MouseEvent('click', {bubbles: true}));
              return false;
            }
            row.dispatchEvent(new MouseEvent('click', {bubbles: true}));
            return true;""", self.ids[name]))

    def wait_prompt(self, session, what):
        wait_until(f"{what} to be open", lambda: (self.pane(session) or {}).get("state") == "open")
        self.app.wait_buffer(session, r"[$#] ?$", f"a shell prompt in {what}")

    def type_and_read(self, session, word, what):
        """Types a command into whatever has the focus and finds its output in the pane's buffer."""
        self.keys.type(f"echo {word}-$((20+22))\n")
        self.app.wait_buffer(session, rf"^{word}-42$", f"the typed command's output in {what}")

    def review_and_trust(self, name, session):
        """The review of `session`'s server at once, the focus on Refuse; Trust; the reconnected
        pane with a prompt, which has the keyboard. Returns the new pane."""
        wait_until(f"the review of {name}", lambda: self.app.exists("#host-review .review-target"))
        shown = self.d.text("#host-review .review-name")
        if shown != name:
            raise Failure(f"the review shown over {name}'s pane is {shown!r}'s")
        if self.active_pane() != session or not (self.pane(session) or {}).get("reviewWanted"):
            raise Failure(f"the review of {name} is not its pane's: active {self.active_pane()}, asking {session}")
        status = self.d.text("#host-review .review-status strong")
        if status not in ("unknown", "removed"):
            raise Failure(f"the review of {name} says {status!r}")
        self.wait_focus("the review's safe button to have the focus", lambda f: f["id"] == "host-review-refuse")
        before = self.sessions()
        self.d.click("#host-review-trust")
        self.app.wait_gone("#host-review", "the review to close")
        opened = wait_until("the reconnected pane", lambda: [s for s in self.sessions() - before])[0]
        self.wait_prompt(opened, f"{name}'s reconnected pane")
        self.wait_focus(f"{name}'s pane to have the keyboard", lambda f: f["pane"] == opened)
        return opened

    def close_with_keys(self, session, what):
        self.keys.chord(CONTROL, SHIFT, "w")
        wait_until(f"{what} to close", lambda: session not in self.sessions())


def run(s):
    d, app = s.d, s.app
    # The window started on Servers before the command line added the servers: read them again.
    d.click("#rail-servers")
    d.click("#servers-reload")

    # ---- twenty opens from the Servers screen, the Terminals tab closed, each key untrusted ----
    for i in range(TRIES):
        name = ("web-1", "web-2")[i % 2]
        app.ok("ssh_host_identity_remove", {"serverId": s.ids[name]})
        s.close_terminals_tab()
        asking = s.open_from_servers(name)
        if i == 0:
            wait_until("the review", lambda: app.exists("#host-review .review-target"))
            s.shot("01-review-from-servers")
        opened = s.review_and_trust(name, asking)
        s.type_and_read(opened, f"try{i}", f"try {i + 1}'s pane")
        if i == 0:
            s.shot("02-prompt-after-trust")
        s.close_with_keys(opened, f"try {i + 1}'s pane")

    # ---- a review left behind stays with its pane ----
    app.ok("ssh_host_identity_remove", {"serverId": s.ids["web-1"]})
    s.close_terminals_tab()
    waiting = s.open_from_servers("web-1")
    wait_until("web-1's review", lambda: d.text("#host-review .review-name") == "web-1")
    # Ctrl+Tab: the next screen, with the review unanswered.
    s.keys.chord(CONTROL, TAB)
    wait_until("another screen", lambda: not app.exists(".terminals") and not app.exists("#host-review"))
    other = s.open_from_servers("web-2")
    s.wait_prompt(other, "web-2's pane")
    if app.exists("#host-review"):
        raise Failure(f"a review ({d.text('#host-review .review-name')}) shows over web-2's terminal")
    s.wait_focus("web-2's pane to have the keyboard", lambda f: f["pane"] == other)
    s.type_and_read(other, "other", "web-2's pane")
    s.shot("03-no-review-over-another-pane")
    d.run("""[...document.querySelectorAll('.term-tab')].find((t) => t.querySelector('.term-tab-name').textContent === 'web-1')
             .querySelector('.term-tab-title').click();""")
    back = s.review_and_trust("web-1", waiting)
    s.type_and_read(back, "back", "web-1's pane after its review")
    for session in (back, other):
        d.click(f".pane[data-session='{session}'] .pane-close")
        wait_until("the pane to close", lambda: session not in s.sessions())

    # ---- a server that never answers: the pane says what it waits for ----
    silent = s.open_from_servers("silent-1")
    pane = f".pane[data-session='{silent}']"
    wait_until("the connecting text", lambda: d.text(f"{pane} .pane-connecting-text") == "Connecting to silent-1…")
    wait_until("the stage", lambda: d.text(f"{pane} .pane-stage") == "Checking the host key…")
    s.shot("04-connecting")
    d.click(f"{pane} .pane-close")
    wait_until("the connecting pane to close", lambda: silent not in s.sessions())

    # ---- "Connect to…": a click, then the filter and Enter; the new pane has the keyboard ----
    d.click("#rail-terminals")
    d.click("#terminal-new")
    s.wait_focus("the picker's filter to have the focus", lambda f: f["id"] == "server-filter")
    before = s.sessions()
    d.run("""[...document.querySelectorAll('.dialog .server-list li')].find((l) => l.querySelector('.server-name').textContent === 'web-1')
             .querySelector('.open-terminal').click();""")
    clicked = wait_until("the picked pane", lambda: [x for x in s.sessions() - before])[0]
    s.wait_prompt(clicked, "the picked pane")
    s.wait_focus("the picked pane to have the keyboard", lambda f: f["pane"] == clicked)
    s.type_and_read(clicked, "clicked", "the pane opened with a click in the picker")

    d.click("#terminal-new")
    s.wait_focus("the picker's filter to have the focus", lambda f: f["id"] == "server-filter")
    before = s.sessions()
    s.keys.type("web-2")
    wait_until("the filter to leave web-2", lambda: d.run(
        "return [...document.querySelectorAll('.dialog .server-list .server-name')].map((n) => n.textContent).join();") == "web-2")
    s.keys.type("\n")
    entered = wait_until("the pane opened with Enter", lambda: [x for x in s.sessions() - before])[0]
    s.wait_prompt(entered, "the pane opened with Enter")
    s.wait_focus("the pane opened with Enter to have the keyboard", lambda f: f["pane"] == entered)
    s.type_and_read(entered, "entered", "the pane opened with Enter in the picker")

    # ---- a split: the new pane is active and has the keyboard; Ctrl+Shift+W closes it ----
    before = s.sessions()
    s.keys.chord(CONTROL, SHIFT, "e")
    split = wait_until("the split pane", lambda: [x for x in s.sessions() - before])[0]
    s.wait_prompt(split, "the split pane")
    if s.active_pane() != split:
        raise Failure(f"after the split the active pane is {s.active_pane()}, not the new {split}")
    s.wait_focus("the split pane to have the keyboard", lambda f: f["pane"] == split)
    s.type_and_read(split, "split", "the split pane")
    if re.search(r"^split-42$", app.buffer(entered), re.M):
        raise Failure("keys typed after the split reached the pane it was split from")
    s.shot("05-split-focused")
    s.close_with_keys(split, "the split pane")
    if entered not in s.sessions():
        raise Failure("Ctrl+Shift+W after the split closed the pane it was split from")
    s.wait_focus("the remaining pane to have the keyboard", lambda f: f["pane"] == entered)

    # ---- the new-server form: the keys go to Name ----
    d.click("#rail-servers")
    d.click("#server-new")
    s.wait_focus("Name to have the focus", lambda f: f["id"] == "editor-name")
    s.keys.type("typed-name")
    wait_until("the typed name in Name", lambda: d.run("return document.getElementById('editor-name').value;") == "typed-name")
    s.shot("06-new-server-name")
    d.click('.tabs .tab [aria-label="Close Server editor"]')

    # ---- the dialogs: the first field, or the safe button ----
    dialogs = [
        # (opened by, the dialog, what has the focus)
        ("#detail-delete", "delete-dialog", lambda f: f["tag"] == "BUTTON" and f["text"] == "Cancel"),
        ("#detail-install-key", "install-key-dialog", lambda f: f["id"] == "install-key-path"),
        ("#detail-export", "export-dialog", lambda f: f["tag"] == "BUTTON" and f["text"] == "Cancel"),
    ]
    d.click("#rail-servers")
    s.select_row("web-1")
    wait_until("web-1's detail", lambda: d.text("#detail-name") == "web-1")
    for opener, dialog, test in dialogs:
        d.click(opener)
        wait_until(f"#{dialog}", lambda: app.exists(f"#{dialog}"))
        s.wait_focus(f"the focus in #{dialog}", lambda f: f["dialog"] == dialog and test(f))
        s.keys.type(ESCAPE)
        app.wait_gone(f"#{dialog}", f"#{dialog} to close on Escape")
    print("terminal open e2e: all cases passed")


if __name__ == "__main__":
    sys.exit(main())
