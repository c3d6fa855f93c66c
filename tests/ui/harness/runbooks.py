"""The Runbooks screen as window tests drive it."""
from harness.window import wait_until


class Screen:
    def __init__(self, driver, app):
        self.d = driver
        self.app = app

    def state(self):
        return self.d.run("return window.__klvTest ? window.__klvTest.runbooks || null : null;")

    def run(self):
        return (self.state() or {}).get("run")

    def choose(self, name):
        self.d.run("""for (const li of document.querySelectorAll('#rb-list li')) {
                        if (li.querySelector('.rb-list-name').textContent === arguments[0]) { li.click(); return true; } }
                      return false;""", name)
        wait_until(f"the preview of {name}", lambda: (lambda s: s and s["preview"] and not s["pending"] and s["preview"]["spec"]["name"] == name)(self.state()))

    def server(self, server_id):
        self.d.run("""const s = document.querySelector('#rb-server'); s.value = arguments[0];
                      s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", server_id)
        wait_until("the server choice", lambda: self.d.run("return document.querySelector('#rb-server').value;") == server_id)

    def step_by_step(self, on):
        if self.d.run("return document.querySelector('#rb-step-by-step').checked;") != on:
            self.d.click("#rb-step-by-step")

    def value(self, name, text):
        self.d.type(f"#rb-var-{name}", text)
        wait_until(f"the preview with {name}", lambda: (lambda s: not s["pending"] and s["preview"] and s["preview"]["spec"] is not None)(self.state()))

    def settled(self, what, statuses, timeout=120):
        return wait_until(what, lambda: (lambda r: r and r["status"] in statuses and r)(self.run()), timeout=timeout)

    def close_run(self):
        if self.d.run("return !!document.querySelector('#rb-close-run');"):
            self.d.click("#rb-close-run")
            wait_until("the run to close", lambda: self.run() is None)
