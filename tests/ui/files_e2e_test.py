#!/usr/bin/python3
"""The Files screen, end to end.

usage: files_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home, save dialogs answered in a private folder) against the loopback OpenSSH
servers of tests/ui/sshd_peer.cpp. A server not trusted yet is trusted through the review the
Files screen offers; both panes are walked by keyboard (Tab, Enter, Backspace, type-ahead, Ctrl+H
shows .env); a name made of markup shows as text; the server without an SFTP subsystem reads
"Shell commands"; a local folder is made with F7 and deleted after the question, and a link is
refused with its text.

Each case is a function taking the run's `World`, called in turn from `main`.
Standard library only.
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import CTRL_DOWN, CTRL_UP, ENTER, Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402
from local_shell_e2e_test import palette  # noqa: E402
from terminals_e2e_test import App  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
TAB = "\ue004"  # WebDriver's key codes
BACKSPACE = "\ue003"
DELETE_KEY = "\ue017"
F7 = "\ue037"
LINK_REFUSED = "a symbolic link is not deleted from here"


class World:
    """The driver, the page's bridge, the private folders, the peer's servers, and what earlier
    cases found out (`facts`)."""

    def __init__(self, driver, app, peers, servers, shot, remote):
        self.driver = driver
        self.app = app
        self.peers = peers
        self.servers = servers
        self.shot = shot
        self.remote = remote
        self.facts = {}

    def save_server(self, name, peer="key", trust=True):
        sshd = self.servers[peer]
        server = {"name": name, "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
                  "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}
        server_id = self.app.ok("server_save", {"input": server})
        if trust:
            report = self.app.ok("ssh_host_identity_inspect", {"serverId": server_id})
            self.app.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        return server_id

    def files(self):
        return self.driver.run("return window.__klvTest && window.__klvTest.files ? window.__klvTest.files : null;")

    def pane(self, side):
        return (self.files() or {}).get(side) or {}

    def wait_pane(self, side, what, check):
        return wait_until(what, lambda: (lambda p: p if p and not p.get("loading") and check(p) else None)(self.pane(side)))

    def focus_list(self, side):
        self.driver.run("document.querySelector(arguments[0]).focus();", f"#{side}-pane .windowed")
        wait_until(f"the {side} pane to have the keys", lambda: (self.files() or {}).get("active") == side)

    def go(self, side, path):
        """Ctrl+L, the path, Enter: the path box of a pane."""
        self.focus_list(side)
        self.driver.keys(CTRL_DOWN, "l", CTRL_UP)
        wait_until(f"the {side} path box", lambda: self.app.exists(f"#{side}-path"))
        # Typed through a script: WebDriver's clear takes the focus away, which closes the box.
        self.driver.run("""const e = document.querySelector(arguments[0]); e.focus(); e.value = arguments[1];
            e.dispatchEvent(new Event('input', { bubbles: true }));""", f"#{side}-path", path)
        self.driver.keys(ENTER)
        return self.wait_pane(side, f"the {side} pane at {path}", lambda p: p["location"] == path)

    def shown_names(self, side):
        """The names of the rows in the DOM, as text."""
        return self.driver.run("return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent);",
                               f"#{side}-pane .file-row .name-text")


def make_tree(w):
    home = w.peers.home
    work = os.path.join(home, "work")
    os.makedirs(os.path.join(work, "docs"))
    for name, text in ((".env", "KEY=1\n"), ("alpha.txt", "alpha\n"), ("beta.log", "b" * 3000), (MARKUP, "markup\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    os.symlink("alpha.txt", os.path.join(work, "alpha-link"))
    os.symlink("docs", os.path.join(work, "docs-link"))
    os.makedirs(os.path.join(w.remote, "logs"))
    for name in ("app.log", ".profile", MARKUP):
        with open(os.path.join(w.remote, name), "w") as f:
            f.write("remote\n")
    w.facts["work"] = work


# ---- the cases ----

def open_and_review(w):
    """The Files screen from the palette; the server not trusted yet fails its listing with
    "Review host keys", the shared review trusts it, and the pane lists its home folder."""
    make_tree(w)
    w.facts["web"] = w.save_server("files-web", trust=False)
    w.facts["shell"] = w.save_server("files-shell", peer="shell")
    titles = palette(w.driver, w.app, "files")
    if "Open Files" not in titles or "Browse files on…" not in titles:
        raise Failure(f"the palette lists {titles}")
    w.driver.run("""const t = Array.from(document.querySelectorAll('#palette-list .title')).find((e) => e.textContent === 'Open Files');
        t.closest('li').click();""")
    w.wait_pane("local", "the local pane at home", lambda p: p["location"] == os.path.realpath(w.peers.home))
    w.driver.run("""const s = document.querySelector('#remote-server'); s.value = arguments[0];
        s.dispatchEvent(new Event('change', { bubbles: true }));""", w.facts["web"])
    wait_until("Review host keys", lambda: w.app.exists("#remote-review"))
    w.facts["untrusted_error"] = w.pane("remote")["error"]
    w.driver.click("#remote-review")
    wait_until("the review's Trust", lambda: w.app.exists("#host-review-trust"))
    w.shot("01-review-from-files")
    w.driver.click("#host-review-trust")
    w.app.wait_gone("#host-review", "the review to close")
    remote = w.wait_pane("remote", "the remote home folder", lambda p: p["location"] and not p["error"])
    if remote["badge"] != {"text": "SFTP", "reason": None}:
        raise Failure(f"the badge after an SFTP listing is {remote['badge']}")


def walk_by_keyboard(w):
    """Type-ahead, Enter, Backspace, Ctrl+H and Tab; folders first, a link to a folder with them,
    and a name made of markup shown as text in both panes."""
    w.focus_list("local")
    w.driver.keys("w", "o")
    w.wait_pane("local", "type-ahead on work", lambda p: p["cursor"] == "work")
    w.driver.keys(ENTER)
    local = w.wait_pane("local", "the work folder", lambda p: p["location"] == w.facts["work"])
    want = ["docs", "docs-link", MARKUP, "alpha-link", "alpha.txt", "beta.log"]
    if local["rows"] != want:
        raise Failure(f"the local rows are {local['rows']}, not {want}")
    if MARKUP not in w.shown_names("local") or w.app.exists("#local-pane img"):
        raise Failure("the markup name is not shown as text")
    w.driver.keys(CTRL_DOWN, "h", CTRL_UP)
    w.wait_pane("local", ".env shown", lambda p: ".env" in p["rows"])
    w.driver.keys(CTRL_DOWN, "h", CTRL_UP)
    w.wait_pane("local", ".env hidden again", lambda p: ".env" not in p["rows"])
    w.driver.keys("d", "o", "c", "s", "-")
    w.wait_pane("local", "type-ahead on docs-link", lambda p: p["cursor"] == "docs-link")
    w.driver.keys(ENTER)
    w.wait_pane("local", "the folder behind the link", lambda p: p["location"] == os.path.join(w.facts["work"], "docs"))
    w.driver.keys(BACKSPACE)
    w.wait_pane("local", "back in work with the cursor on docs", lambda p: p["location"] == w.facts["work"] and p["cursor"] == "docs")

    w.driver.keys(TAB)
    wait_until("Tab moves to the remote pane", lambda: w.files()["active"] == "remote")
    remote = w.go("remote", w.remote)
    if remote["rows"] != ["logs", ".profile", MARKUP, "app.log"]:
        raise Failure(f"the remote rows are {remote['rows']}")
    if MARKUP not in w.shown_names("remote") or w.app.exists("#remote-pane img"):
        raise Failure("the remote markup name is not shown as text")
    w.focus_list("remote")
    w.driver.keys(ENTER)
    w.wait_pane("remote", "the remote logs folder", lambda p: p["location"] == os.path.join(w.remote, "logs"))
    w.driver.keys(BACKSPACE)
    w.wait_pane("remote", "back up on the server", lambda p: p["location"] == w.remote and p["cursor"] == "logs")
    w.driver.keys(TAB)
    wait_until("Tab back to the local pane", lambda: w.files()["active"] == "local")
    w.shot("02-both-panes")


def shell_badge(w):
    """The server without an SFTP subsystem lists through shell commands, and says so."""
    w.driver.run("""const s = document.querySelector('#remote-server'); s.value = arguments[0];
        s.dispatchEvent(new Event('change', { bubbles: true }));""", w.facts["shell"])
    remote = w.wait_pane("remote", "the shell server's home", lambda p: p["location"] and p["badge"])
    if remote["badge"]["text"] != "Shell commands" or not remote["badge"]["reason"]:
        raise Failure(f"the shell server's badge is {remote['badge']}")
    if "Shell commands" not in w.driver.text("#remote-transport"):
        raise Failure(f"the badge reads {w.driver.text('#remote-transport')!r}")
    w.go("remote", w.remote)
    w.shot("03-shell-badge")


def local_operations(w):
    """F7 makes a folder from the typed name; Delete asks the question and removes it; a link is
    refused with the backend's text and stays."""
    w.focus_list("local")
    w.driver.keys(F7)
    wait_until("the new folder's name box", lambda: w.app.exists("#local-new-folder-name"))
    w.driver.type("#local-new-folder-name", "made here")
    w.driver.keys(ENTER)
    made = os.path.join(w.facts["work"], "made here")
    w.wait_pane("local", "the new folder listed", lambda p: p["cursor"] == "made here")
    if not os.path.isdir(made):
        raise Failure("the new folder is not on disk")

    w.focus_list("local")
    w.driver.keys(DELETE_KEY)
    wait_until("the delete question", lambda: w.app.exists("#local-delete"))
    question = w.driver.text("#local-delete-text")
    if question != "Delete 1 items from this computer? Folders go with everything in them; this cannot be undone.":
        raise Failure(f"the question reads {question!r}")
    if w.driver.run("return document.activeElement && document.activeElement.id;") != "local-delete-cancel":
        raise Failure("the question's focus is not on Cancel")
    w.shot("04-delete-question")
    w.driver.click("#local-delete-confirm")
    w.wait_pane("local", "the folder gone from the list", lambda p: "made here" not in p["rows"])
    if os.path.exists(made):
        raise Failure("the deleted folder is still on disk")

    w.driver.run("""const row = document.querySelector('#local-pane .file-row[data-name="alpha-link"]');
        row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));""")
    w.wait_pane("local", "the link selected", lambda p: p["selection"] == ["alpha-link"])
    w.driver.click("#local-delete-button")
    wait_until("the delete question", lambda: w.app.exists("#local-delete-confirm"))
    w.driver.click("#local-delete-confirm")
    refusal = wait_until("the link's refusal", lambda: (w.files() or {}).get("operationError"))
    if refusal != os.path.join(w.facts["work"], "alpha-link") + ": " + LINK_REFUSED:
        raise Failure(f"the refusal reads {refusal!r}")
    if not os.path.islink(os.path.join(w.facts["work"], "alpha-link")):
        raise Failure("the refused link is gone")
    w.shot("05-link-refused")


CASES = [open_and_review, walk_by_keyboard, shell_badge, local_operations]


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-files-e2e-")
    peers = peer = driver = None
    shot = None
    world = None
    ok = False
    try:
        peers = Peers(root)
        remote = os.path.join(root, "remote")
        os.makedirs(remote)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, {"KLV_AUTOMATION_SAVE_DIR": peers.saved, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        world = World(driver, App(driver), peers, servers, shot, remote)
        for case in CASES:
            case(world)
            print(f"files e2e: {case.__name__} passed")
        driver.end()
        ok = True
        print(f"files e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("files e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(world.files() if world else None))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
