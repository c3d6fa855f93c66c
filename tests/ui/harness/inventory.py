"""The Servers screen as window tests drive it (`Inventory`)."""
from harness.terminals import App
from harness.window import Failure, wait_until


MARKUP = "<img src=x onerror=alert(1)>"


class Inventory(App):
    """The Servers screen through its DOM and test hooks."""

    def hooks(self, name, *args):
        return self.d.run(f"return window.__klvTest.inventory.{name}(...arguments);", *args)

    def loaded(self):
        gen = self.d.run("return window.__klvTest && window.__klvTest.inventory ? window.__klvTest.inventory.generation() : -1;")
        return wait_until("the inventory to load", lambda: self.d.run(
            "const i = window.__klvTest && window.__klvTest.inventory; return !!i && i.loaded() && i.generation() >= arguments[0];",
            max(gen, 1)))

    def open_servers(self):
        self.click("#rail-servers")
        wait_until("the servers tree", lambda: self.exists("#servers-tree"))
        self.loaded()

    def filter(self, text):
        self.type("#servers-filter", text)
        wait_until(f"the filter {text!r}", lambda: self.hooks("applied") == text)

    def rows(self):
        return self.hooks("rows")

    def wait_rows(self, what, test):
        return wait_until(what, lambda: (lambda r: r if test(r) else None)(self.rows()))

    def click_row(self, text, ctrl=False):
        found = self.d.run("""
            const rows = [...document.querySelectorAll('.windowed .row')];
            const row = rows.find((r) => r.querySelector('.server-name, .group-label')?.textContent === arguments[0]);
            if (!row) return false;
            row.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: arguments[1] }));
            return true;""", text, ctrl)
        if not found:
            raise Failure(f"no row {text!r} in {self.rows()}")

    def folder_menu(self, path, item):
        self.d.run("document.querySelector(`.row[data-path=\"${arguments[0]}\"] .row-menu`).click();", path)
        self.click(f"#folder-{item}")

    def click(self, css):
        """Clicks once the element holds still: a handle taken while the page re-renders it is
        stale, and the click is made on the element that replaced it."""
        def attempt():
            try:
                self.d.click(css)
                return True
            except Failure as e:
                if "stale element" not in str(e):
                    raise
                return False
        wait_until(f"a click on {css}", attempt)

    def type(self, css, text):
        """Replaces a field's text. The fields are controlled by the page's state, so the old text
        is cleared through an input event, and the keys are sent once the page shows it empty."""
        wait_until(f"{css} to be shown", lambda: self.d.run("return !!document.querySelector(arguments[0]);", css))
        self.d.run("const e = document.querySelector(arguments[0]); e.value = '';"
                   "e.dispatchEvent(new Event('input', { bubbles: true })); return true;", css)
        wait_until(f"{css} to be empty", lambda: self.d.request("POST", self.d.s("/execute/async"), {
            "script": "const done = arguments[1]; requestAnimationFrame(() => done(document.querySelector(arguments[0]).value === ''));",
            "args": [css]}))
        if text:
            self.d.request("POST", self.d.s(f"/element/{self.d.element(css)}/value"), {"text": text})
        wait_until(f"{css} to hold {text!r}", lambda: self.d.run("return document.querySelector(arguments[0]).value;", css) == text)

    def save(self, name):
        """Saves the editor's form and waits for its own toast (older ones are dismissed first)."""
        self.d.run("document.querySelectorAll('.toast .close').forEach((b) => b.click()); return true;")
        wait_until("the old toasts to go", lambda: not self.d.toasts())
        self.click("#editor-save")
        self.d.wait_toast(f"Saved {name}.")

    def by_name(self):
        return {s["name"]: s for s in self.ok("servers_list")}
