"""The Files screen's world (two panes over a real sshd), its run, and row selection."""
import json
import os
import shutil
import sys
import tempfile

from harness.terminals import App
from harness.window import CTRL_DOWN, CTRL_UP, ENTER, Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot


class World:
    """The driver, the page's bridge, the private folders, the peer's servers, and what earlier
    cases found out (`facts`)."""
    def __init__(self, driver, app, peers, servers, shot, remote, peer=None):
        self.driver = driver
        self.peer = peer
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

    def choose_server(self, server_id):
        """Picks the server in the remote pane's picker, once the picker lists it."""
        wait_until("the server in the picker", lambda: self.driver.run(
            "return !!document.querySelector(`#remote-server option[value='${arguments[0]}']`);", server_id))
        self.driver.run("""const s = document.querySelector('#remote-server'); s.value = arguments[0];
            s.dispatchEvent(new Event('change', { bubbles: true }));""", server_id)
        wait_until("the server chosen", lambda: (self.files() or {}).get("serverId") == server_id)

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

    def drop(self, name):
        """Has the sshd peer kill the connections of its server `name`; returns once they have
        ended (the peer then prints its servers again)."""
        self.peer.stdin.write(f"drop {name}\n")
        self.peer.stdin.flush()
        described = json.loads(self.peer.stdout.readline())
        if "error" in described:
            raise Failure("the peer could not drop the connections: " + described["error"])

    def open_menu(self, name):
        """Right-clicks the server pane's row `name` (selecting it); the menu's labels."""
        select_rows(self, "remote", [name])
        self.driver.run("""const row = document.querySelector(`#remote-pane .file-row[data-name="${CSS.escape(arguments[0])}"]`);
            const r = row.getBoundingClientRect();
            row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 40, clientY: r.top + 8 }));""", name)
        wait_until("the context menu", lambda: self.app.exists("#remote-context-menu [role=menuitem]"))
        return self.driver.run("return Array.from(document.querySelectorAll('#remote-context-menu [role=menuitem] .menu-label'), (e) => e.textContent);")

    def menu_item(self, name, item):
        """The server pane's context menu on the row `name`, and its item `item` chosen."""
        self.open_menu(name)
        selector = f"#remote-context-menu [data-item='{item}']"
        wait_until(f"the menu item {item} enabled", lambda: self.driver.run(
            "const b = document.querySelector(arguments[0]); return !!b && !b.disabled;", selector))
        self.driver.click(selector)
        self.app.wait_gone("#remote-context-menu", "the context menu to close")

    def set_passphrase(self, passphrase):
        """The App lock screen's first passphrase, set (the workspace is not locked by it)."""
        self.driver.click("#rail-lock")
        self.driver.wait_text("#lock-summary", "No passphrase is set")
        self.driver.type("#lock-next", passphrase)
        self.driver.type("#lock-confirm", passphrase)
        self.driver.click("#lock-set")
        self.driver.wait_text("#lock-summary", "A passphrase protects this workspace.")

    def shown_names(self, side):
        """The names of the rows in the DOM, as text."""
        return self.driver.run("return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent);",
                               f"#{side}-pane .file-row .name-text")


def select_rows(w, side, names):
    """A plain click on the first name, Ctrl+click on the others."""
    for i, name in enumerate(names):
        w.driver.run("""const row = document.querySelector(`#${arguments[0]}-pane .file-row[data-name="${CSS.escape(arguments[1])}"]`);
            row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, ctrlKey: arguments[2] }));""", side, name, i > 0)
    w.wait_pane(side, f"{names} selected", lambda p: sorted(p["selection"]) == sorted(names))


def run_world(label, prefix, cases, world_class=World, prepare=None, state=None):
    """The run of a Files screen test (`argv` as in the usage line): a private root with its
    server folder "remote", the sshd peer, the window with save dialogs answered in the save
    folder, then `cases` in turn on one `world_class`. `prepare(peers, root)` runs before the peer
    starts and gives facts for the world; `state(world)` is what a failure reports beside the
    log (the Files hooks when not given). Returns the exit status."""
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix=prefix)
    peers = peer = driver = None
    shot = None
    world = None
    ok = False
    try:
        peers = Peers(root)
        remote = os.path.join(root, "remote")
        os.makedirs(remote)
        facts = prepare(peers, root) if prepare else {}
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, {"KLV_AUTOMATION_SAVE_DIR": peers.saved, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        world = world_class(driver, App(driver), peers, servers, shot, os.path.realpath(remote), peer)
        world.facts.update(facts)
        for case in cases:
            case(world)
            print(f"{label}: {case.__name__} passed")
        driver.end()
        ok = True
        print(f"{label}: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure(label, e, peers, lambda: shot("failure"),
                       lambda: json.dumps((state(world) if state else world.files()) if world else None))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1
