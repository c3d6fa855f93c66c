"""The page as window tests drive it (`App`: bridge calls, test hooks, the DOM), opening a terminal,
key chords, and the known hosts and fingerprints of the sshd peer."""
import os
import re
import shlex
import subprocess

from harness.window import Failure, wait_until


class App:
    """The page as the tests drive it: bridge calls, the test hooks, the DOM."""
    def __init__(self, driver):
        self.d = driver

    def invoke(self, name, args=None):
        """Calls a command through the page's bridge; returns {"ok": value} or {"error": value}."""
        return self.d.request("POST", self.d.s("/execute/async"), {"script": """
            const done = arguments[arguments.length - 1];
            window.__klv.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: e }));
        """, "args": [name, args or {}]})

    def ok(self, name, args=None):
        reply = self.invoke(name, args)
        if "error" in reply:
            raise Failure(f"{name} failed: {reply['error']}")
        return reply["ok"]

    def start_call(self, key, name, args):
        """Starts a call whose reply the test reads later with `result`."""
        self.d.run("""
            window.__calls = window.__calls || {};
            window.__calls[arguments[0]] = null;
            window.__klv.invoke(arguments[1], arguments[2]).then(
              (v) => (window.__calls[arguments[0]] = { ok: v }), (e) => (window.__calls[arguments[0]] = { error: e }));
        """, key, name, args)

    def result(self, key, what):
        return wait_until(what, lambda: self.d.run("return (window.__calls || {})[arguments[0]];", key), timeout=90)

    def exists(self, css):
        return self.d.run("return !!document.querySelector(arguments[0]);", css)

    def wait_gone(self, css, what):
        wait_until(what, lambda: not self.exists(css))

    def panes(self):
        return self.d.run("return window.__klvTest ? window.__klvTest.panes() : [];")

    def buffer(self, session):
        return self.d.run("return window.__klvTest.text(arguments[0]);", session) or ""

    def type_into(self, session, text):
        self.d.run("window.__klvTest.type(arguments[0], arguments[1]);", session, text)

    def wait_buffer(self, session, pattern, what, timeout=60):
        return wait_until(what, lambda: re.search(pattern, self.buffer(session), re.M), timeout=timeout)


def fingerprints(pub):
    out = subprocess.run(["ssh-keygen", "-lf", pub], capture_output=True, text=True, check=True).stdout
    return [line.split()[1] for line in out.splitlines() if line.strip()]


def open_terminal(driver, app, name, username=None):
    """Opens a terminal from the picker; returns the new pane's session id."""
    before = {p["sessionId"] for p in app.panes()}
    driver.click("#rail-terminals")
    # The screen comes with its piece, the first time it opens.
    wait_until("the Terminals screen", lambda: app.exists(".terminals"))
    if not app.exists(".term-empty"):
        driver.click("#terminal-new")
    wait_until(f"{name} in the server list", lambda: driver.run(
        "return Array.from(document.querySelectorAll('.server-list .server-name')).some((n) => n.textContent === arguments[0]);", name))
    if username is not None:
        driver.type("#connect-as", username)
    driver.run("""
        const li = Array.from(document.querySelectorAll('.server-list li')).find((l) => l.querySelector('.server-name').textContent === arguments[0]);
        li.querySelector('.open-terminal').click();""", name)
    return wait_until("the new pane", lambda: [p["sessionId"] for p in app.panes() if p["sessionId"] not in before])[0]


def install_browser(home, root):
    """The desktop's browser for http and https: a script that writes the address it is given."""
    script = os.path.join(root, "fake-browser")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" > {shlex.quote(os.path.join(home, 'browser-opened.txt'))}\n")
    os.chmod(script, 0o755)
    apps = os.path.join(home, ".local/share/applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "klv-test-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Test browser\nExec={script} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    config = os.path.join(home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=klv-test-browser.desktop\n"
                "x-scheme-handler/https=klv-test-browser.desktop\n")


def known_hosts(home):
    return os.path.join(home, ".local/share/app.kelvantrim.desktop/known_hosts")


def check_numbered(text, what):
    """The last run of the numbered lines ends with 20000, and from its first complete line on no
    number is missing or repeated."""
    numbers = [int(line) for line in text.splitlines() if re.fullmatch(r"\d+", line)]
    if not numbers or numbers[-1] != 20000:
        raise Failure(f"{what}: the numbered lines end at {numbers[-1] if numbers else None}")
    # An earlier run's end may still be in the scrollback.
    earlier = [i for i, n in enumerate(numbers[:-1]) if n == 20000]
    run = numbers[earlier[-1] + 1:] if earlier else numbers
    run = run[1:] if len(run) > 1 else run  # the first line of a replay may be cut
    if run != list(range(run[0], 20001)):
        missing = sorted(set(range(run[0], 20001)) - set(run))[:5]
        raise Failure(f"{what}: lines missing or repeated from {run[0]} on (first missing: {missing})")


CTRL, SHIFT, ENTER, ESCAPE = "\ue009", "\ue008", "\ue007", "\ue00c"


def press(driver, *chord):
    """Presses the keys together (a chord such as Ctrl+Shift+C) and lets them go, as the keyboard
    does: the page sees the real key events."""
    down = [{"type": "keyDown", "value": k} for k in chord]
    up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
    driver.request("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
    driver.request("DELETE", driver.s("/actions"))
