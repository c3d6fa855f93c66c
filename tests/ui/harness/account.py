"""The fake account service (`AccountPeer`), the Account screen, and reading the audit log and the
command palette."""
import json
import os
import subprocess

from harness.window import wait_until


class AccountPeer:
    def __init__(self, exe, artefacts, automation_file):
        self.proc = subprocess.Popen([exe, automation_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     stderr=open(os.path.join(artefacts, "account-peer.log"), "w"), start_new_session=True)
        self.info = json.loads(self.proc.stdout.readline())

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def requests(self):
        return self.say("requests")

    def polled_codes(self):
        """The device code of every token poll so far, in order."""
        return [json.loads(r["body"] or "{}").get("device_code") for r in self.requests()["requests"]
                if r["path"] == "/v1/auth/device/token"]

    def stop(self):
        if self.proc:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Screen:
    def __init__(self, driver):
        self.d = driver

    def state(self):
        return self.d.run("return window.__klvTest && window.__klvTest.account ? window.__klvTest.account : null;")

    def open(self):
        self.d.click("#rail-account")
        wait_until("the account screen", lambda: self.state() is not None and self.state()["state"] != "loading")

    def wait_state(self, name, timeout=30):
        return wait_until(f"the account state {name}", lambda: (self.state() or {}).get("state") == name and self.state(), timeout=timeout)


def audit_lists(w, needle):
    """The Audit screen shows the text, or an entry of the action stored under that name (the Action
    column says it in words and keeps the name as its tooltip)."""
    w.d.click("#rail-audit")
    return wait_until(f"{needle} in the audit log", lambda: needle in (w.d.text(".main") or "") or w.d.run(
        "return [...document.querySelectorAll('table.entries td.action')].some((c) => c.title === arguments[0]);", needle),
        timeout=30)


def palette_titles(w, query):
    """The palette's entries for `query`, the palette closed again."""
    w.d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
    wait_until("the command palette", lambda: w.d.run("return !!document.querySelector('#palette-input');"))
    w.d.type("#palette-input", query)
    titles = wait_until("the palette's entries", lambda: w.d.run(
        "return Array.from(document.querySelectorAll('#palette-list li .title'), (t) => t.textContent);") or None)
    w.d.keys("\ue00c")  # Escape
    wait_until("the palette to close", lambda: not w.d.run("return !!document.querySelector('#palette-input');"))
    return titles
