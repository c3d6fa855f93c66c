"""The AI Control panel as window tests drive it."""
import subprocess

from harness.window import wait_until


class Panel:
    def __init__(self, driver, app, peers):
        self.d = driver
        self.app = app
        self.peers = peers

    def state(self):
        return self.d.run("return window.__klvTest && window.__klvTest.aiControl ? window.__klvTest.aiControl : null;")

    def open(self):
        self.d.click("#rail-ai_control")
        wait_until("the AI Control panel", lambda: self.app.exists("#aic-status") and (self.d.text("#aic-status") or "") != "")

    def status(self):
        return self.d.text("#aic-status") or ""

    def wait_status(self, text):
        wait_until(f"the status '{text}'", lambda: self.status() == text)

    def token(self):
        r = subprocess.run(["secret-tool", "lookup", "username", "ai-control::token"], env=self.peers.env(),
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip()

    def select(self, css, value):
        self.d.run("""const e = document.querySelector(arguments[0]); e.value = arguments[1];
                      e.dispatchEvent(new Event('change', { bubbles: true })); return true;""", css, value)

    def monitor_tab(self):
        self.d.click("#aic-tab-monitor")
        wait_until("the monitor", lambda: self.app.exists("#aic-mon-client"))
