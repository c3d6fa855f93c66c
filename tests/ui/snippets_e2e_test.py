#!/usr/bin/env python3
"""The Snippets screen end to end in the real window: a snippet made with New, refused beside its
field when the label is empty, one whose label is markup shown as text, a conflict copy with its
badge, note and the other version, Edit with Enter, and Delete asked first with Cancel keeping it;
and the conflict copies of a server (tree and details), an identity (the Access screen's list and
editor) and a runbook (the library) marked the same way.

usage: snippets_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.inventory import Inventory, MARKUP  # noqa: E402
from harness.window import ENTER, Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

DELETE = "\ue017"


class Snippets(Inventory):
    def labels(self):
        return self.d.run("return [...document.querySelectorAll('#snippets-list tbody tr')].map((r) => ["
                          "r.querySelector('.snippet-label').firstChild.textContent, !!r.querySelector('.conflict-copy-badge'),"
                          "r.classList.contains('selected')]);")

    def focus_list(self):
        self.d.run("document.querySelector('#snippets-screen').focus(); return true;")

    def select(self, label):
        self.d.run("""const r = [...document.querySelectorAll('#snippets-list tbody tr')]
            .find((r) => r.querySelector('.snippet-label').firstChild.textContent === arguments[0]);
            r.click(); return true;""", label)
        wait_until(f"{label!r} selected", lambda: any(l == label and sel for l, _, sel in self.labels()))


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-snippets-e2e-")
    peers = driver = None
    s = None
    shot = lambda name: None
    ok = False
    try:
        peers = Peers(root)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        s = Snippets(driver)
        s.click("#rail-snippets")
        wait_until("the Snippets screen", lambda: s.exists("#snippets-screen"))
        wait_until("the empty list", lambda: s.exists("#snippets-empty"))

        # New, refused without a label, then saved.
        s.focus_list()
        driver.keys("n")
        wait_until("the editor", lambda: s.exists("#snippet-editor"))
        s.type("#snippet-command", "df -h /srv")
        s.click("#snippet-save")
        wait_until("the label's refusal", lambda: s.exists("#snippet-label-problem"))
        s.type("#snippet-label", "disk")
        s.type("#snippet-tags", "Storage, ops")
        s.click("#snippet-save")
        wait_until("the saved snippet", lambda: [l for l, _, _ in s.labels()] == ["disk"])

        # Markup stays text; a conflict copy is marked and finds the other version.
        s.ok("command_snippet_save", {"input": {"label": MARKUP, "command": "echo <b>x</b>", "tags": []}})
        s.ok("command_snippet_save", {"input": {"label": "disk (conflict copy)", "command": "df -h /", "tags": []}})
        s.click("#rail-snippets")
        driver.run("window.dispatchEvent(new Event('focus')); return true;")
        s.type("#snippets-filter", "")
        # The list reads again when the screen is opened anew.
        s.click("#rail-servers")
        s.click("#rail-snippets")
        wait_until("three snippets", lambda: len(s.labels()) == 3)
        if driver.run("return document.querySelectorAll('#snippets-list img').length;") != 0:
            raise Failure("a label was rendered as markup")
        if not any(l == MARKUP for l, _, _ in s.labels()):
            raise Failure(f"the markup label is not shown as text: {s.labels()}")
        s.select("disk (conflict copy)")
        if not [b for l, b, _ in s.labels() if l == "disk (conflict copy)" and b]:
            raise Failure(f"no badge on the copy: {s.labels()}")
        note = driver.text("#snippet-conflict-note")
        if "Sync kept both versions" not in note or "the same snippet" not in note:
            raise Failure(f"the note: {note!r}")
        shot("snippets-conflict-copy")
        s.click("#snippet-show-other")
        wait_until("the other version selected", lambda: any(l == "disk" and sel for l, _, sel in s.labels()))

        # Enter edits; the Delete key asks and Cancel, the default, keeps it.
        s.focus_list()
        driver.keys(ENTER)
        wait_until("the editor of disk", lambda: driver.run("return document.querySelector('#snippet-label')?.value;") == "disk")
        s.click("#snippet-cancel")
        s.focus_list()
        driver.keys(DELETE)
        wait_until("the question", lambda: "Delete this snippet?" in (driver.text("#snippet-delete-dialog") or ""))
        if driver.run("return document.activeElement && document.activeElement.id;") != "snippet-delete-cancel":
            raise Failure("Cancel is not the default of the delete question")
        shot("snippets-delete-question")
        s.click("#snippet-delete-cancel")
        wait_until("the question gone", lambda: not s.exists("#snippet-delete-dialog"))
        s.focus_list()
        driver.keys(DELETE)
        s.click("#snippet-delete-confirm")
        wait_until("disk deleted", lambda: "disk" not in [l for l, _, _ in s.labels()])
        left = sorted(x["label"] for x in s.ok("command_snippets_list"))
        if left != sorted([MARKUP, "disk (conflict copy)"]):
            raise Failure(f"the snippets left: {left}")
        shot("snippets-after-delete")

        # A server's copy: the badge in the tree, the note in the details, the other version.
        def save(name, host):
            return s.ok("server_save", {"input": {"name": name, "host": host, "port": 22, "username": "ops",
                                                  "auth_type": "password", "protocols": ["ssh"]}})
        save("web", "elsewhere.example")
        original = save("web", "web.example")
        save("web (conflict copy)", "web.example")
        s.open_servers()
        s.click("#servers-reload")
        wait_until("the three servers", lambda: driver.run(
            "return [...document.querySelectorAll('.server-name')].filter((n) => n.textContent.startsWith('web')).length;") == 3)
        s.click_row("web (conflict copy)")
        wait_until("the copy's note", lambda: s.exists("#detail-conflict-note"))
        if not driver.run("return [...document.querySelectorAll('.server-name')].some((n) => n.textContent === 'web (conflict copy)'"
                          " && n.parentElement.querySelector('.conflict-copy-badge'));"):
            raise Failure("no badge on the server copy's tree row")
        shot("servers-conflict-copy")
        s.click("#detail-show-other")
        wait_until("the original with the same host selected", lambda: driver.run(
            "const d = document.querySelector('#server-detail'); return d && d.dataset.server;") == original)

        # An identity's copy on the Access screen, a runbook's in the library.
        for name in ("deploy", "deploy (conflict copy)"):
            s.ok("identity_save", {"input": {"name": name, "username": "deployer", "auth_type": "key",
                                             "private_key_path": "/home/ops/.ssh/id_deploy"}})
        s.click("#rail-access")
        wait_until("the identities", lambda: s.exists("tr[data-identity='deploy (conflict copy)']"))
        if not s.exists("tr[data-identity='deploy (conflict copy)'] .conflict-copy-badge"):
            raise Failure("no badge on the identity copy")
        driver.run("document.querySelector(\"tr[data-identity='deploy (conflict copy)'] .identity-edit\").click(); return true;")
        wait_until("the identity copy's note", lambda: "the same identity" in (driver.text("#identity-conflict-note") or ""))
        shot("access-conflict-copy")
        s.click("#identity-show-other")
        wait_until("the other identity in the editor", lambda: driver.run("return document.querySelector('#identity-form h3').textContent;") == "Edit deploy")
        yaml = "name: Uptime\nsteps:\n  - name: uptime\n    command: uptime\n"
        s.ok("runbook_save", {"id": None, "name": "Uptime", "description": "", "contentYaml": yaml})
        copy = s.ok("runbook_save", {"id": None, "name": "Uptime (conflict copy)", "description": "", "contentYaml": yaml})
        s.click("#rail-runbooks")
        wait_until("the copy in the library", lambda: s.exists(f".rb-list li[data-id='{copy}'] .conflict-copy-badge"))
        driver.run("document.querySelector(arguments[0]).click(); return true;", f".rb-list li[data-id='{copy}']")
        wait_until("the runbook copy's note", lambda: "rename the copy" in (driver.text("#rb-conflict-note") or ""))
        shot("runbooks-conflict-copy")
        driver.end()
        ok = True
        print(f"snippets e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("snippets e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(s.labels()) if s else None)
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
