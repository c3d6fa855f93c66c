"""The alert screens over the inventory (`Screens`), a world with them, and seeded alerts."""
import json
import os
import subprocess

from harness.inventory import Inventory
from harness.window import Failure, wait_until


class Screens(Inventory):
    """The three screens through their DOM."""
    def open(self, screen, css):
        self.click(f"#rail-{screen}")
        wait_until(f"the {screen} screen", lambda: self.exists(css))

    def choose(self, css, value):
        self.d.run("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                   "e.dispatchEvent(new Event('change', { bubbles: true })); return true;", css, value)
        wait_until(f"{css} to be {value!r}", lambda: self.d.run("return document.querySelector(arguments[0]).value;", css) == value)

    def fill(self, css, value):
        self.d.run("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                   "e.dispatchEvent(new Event('input', { bubbles: true })); return true;", css, value)
        wait_until(f"{css} to hold {value!r}", lambda: self.d.run("return document.querySelector(arguments[0]).value;", css) == value)

    def text(self, css):
        return self.d.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def texts(self, css):
        return self.d.run("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);", css)

    def options(self, css):
        return self.d.run("return [...document.querySelector(arguments[0]).options].map((o) => o.value);", css)


class World:
    pass


def seed(w, rule, server, metric, value, message, at=None):
    argv = [w.seed_alerts, w.data, rule, server, metric, str(value), message] + (["--at", at] if at else [])
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, env={**os.environ, "TZ": "Europe/Berlin"})
    if r.returncode != 0:
        raise Failure("seeding an alert failed: " + r.stdout + r.stderr)
    return json.loads(r.stdout)
