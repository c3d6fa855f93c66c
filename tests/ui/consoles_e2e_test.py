#!/usr/bin/python3
"""Serial and telnet console panes, end to end.

usage: consoles_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home). The serial line is a socat PTY pair per run whose far end the test plays
as the device, in raw mode; killing socat pulls the cable. The telnet peer is BusyBox telnetd with
a shell. Profiles are saved through the page's bridge. Screenshots of a serial and a telnet pane
are kept in the artefact folder. Standard library only.
"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App  # noqa: E402
from harness.window import ENTER, Failure, free_port, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
IN_USE = "it was not found or is in use by another program; check the cable and close other terminal programs"
NO_PORT = "no serial port is set for this server profile; choose one in the profile"
BASTION = "Telnet connects directly and cannot use this profile's bastion route; remove the route or use SSH"
NOT_ENABLED = "Telnet is not enabled for this server profile; enable it in the profile first"
DISCONNECTED = "[session ended: the serial device was disconnected]"
SPLIT_REFUSED = "A serial port serves one terminal at a time."
TELNET_WARNING = "Telnet sends everything you type, passwords included, unencrypted."


class SerialPair:
    """socat's PTY pair: the application opens the `a` end (a link under /dev), the test is the
    device on the `b` end. The device answers a line of letters with the same in capitals."""

    count = 0

    def __init__(self, peers):
        SerialPair.count += 1
        stem = f"/dev/ttyKLV{os.getpid()}x{SerialPair.count}"
        self.port, self.far = stem + "a", stem + "b"
        self.proc = peers.spawn(["socat", "-d", "-d", f"pty,raw,echo=0,link={self.port}", f"pty,raw,echo=0,link={self.far}"],
                                stderr=subprocess.PIPE)
        self.log = b""
        wait_until("socat's transfer loop", self._ready)
        self.fd = os.open(self.far, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.heard = b""
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _ready(self):
        r, _, _ = select.select([self.proc.stderr], [], [], 0.2)
        if r:
            self.log += os.read(self.proc.stderr.fileno(), 4096)
        if self.proc.poll() is not None:
            raise Failure(f"socat ended: {self.log.decode(errors='replace')}")
        return b"starting data transfer loop" in self.log

    def _serve(self):
        line = b""
        while True:
            try:
                r, _, _ = select.select([self.fd], [], [], 0.2)
                if not r:
                    continue
                data = os.read(self.fd, 4096)
            except OSError:
                return
            if not data:
                return
            self.heard += data
            line += data
            while b"\r" in line:
                typed, line = line.split(b"\r", 1)
                os.write(self.fd, b"\r\n" + typed.upper() + b"\r\n")

    def send(self, data):
        os.write(self.fd, data)

    def pull_cable(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.pull_cable()
        try:
            os.close(self.fd)
        except OSError:
            pass
        for link in (self.port, self.far):
            if os.path.islink(link):
                os.unlink(link)


def profile(name, protocols, **extra):
    return {"input": {"name": name, "host": "127.0.0.1", "port": 22, "username": "root", "auth_type": "key",
                      "protocols": protocols, "environment": "dev", **extra}}


def serial_options(port, **line):
    return {"serial": {"port": port, "baud_rate": 115200, "data_bits": 8, "parity": "none", "stop_bits": 1,
                       "flow_control": "none", **line}}


class Consoles:
    def __init__(self, driver, app, shot):
        self.d, self.app, self.shot = driver, app, shot

    def pane(self, session):
        return next((p for p in self.app.panes() if p["sessionId"] == session), None)

    def new_pane(self, before, what):
        return wait_until(what, lambda: next((p for p in self.app.panes() if p["sessionId"] not in before), None))

    def from_picker(self, name, button, shot=None):
        """Opens the server's console with the picker row's button (".open-serial", ".open-telnet");
        returns the new pane."""
        before = {p["sessionId"] for p in self.app.panes()}
        self.d.click("#rail-terminals")
        # The screen comes with its piece, the first time it opens.
        wait_until("the Terminals screen", lambda: self.app.exists(".terminals"))
        if not self.app.exists(".term-empty"):
            self.d.click("#terminal-new")
        wait_until(f"{name} in the picker", lambda: self.d.run("""
            return Array.from(document.querySelectorAll('.server-list .server-name')).some((n) => n.textContent === arguments[0]);""", name))
        buttons = self.d.run("""
            const li = Array.from(document.querySelectorAll('.server-list li')).find((l) => l.querySelector('.server-name').textContent === arguments[0]);
            return Array.from(li.querySelectorAll('button'), (b) => b.textContent);""", name)
        if shot:
            self.shot(shot)
        self.d.run("""
            const li = Array.from(document.querySelectorAll('.server-list li')).find((l) => l.querySelector('.server-name').textContent === arguments[0]);
            li.querySelector(arguments[1]).click();""", name, button)
        return self.new_pane(before, f"the pane of {name}"), buttons

    def sel(self, session, css=""):
        return f".pane[data-session='{session}'] {css}".strip()

    def wait_state(self, session, state):
        return wait_until(f"{session} {state}", lambda: (self.pane(session) or {}).get("state") == state and self.pane(session))

    def refusal(self, session, want):
        """The pane shows the refusal as given, with Retry, Close and the correlation id."""
        wait_until(f"the refusal {want!r}", lambda: self.app.exists(self.sel(session, ".pane-error-text")))
        shown = self.d.text(self.sel(session, ".pane-error-text"))
        if want not in shown:
            raise Failure(f"the pane shows {shown!r}, not {want!r}")
        actions = self.d.run("return Array.from(document.querySelectorAll(arguments[0]), (b) => b.textContent);",
                             self.sel(session, ".pane-error .dialog-actions button"))
        if not {"Retry", "Close"} <= set(actions):
            raise Failure(f"the refusal offers {actions}, not Retry and Close")
        self.d.click(self.sel(session, ".pane-error .link"))
        details = self.d.text(self.sel(session, ".error-details")) or ""
        if not re.search(r"correlation id: [0-9a-f-]{8,}", details):
            raise Failure(f"the refusal's details show no correlation id: {details!r}")
        return shown

    def close_pane(self, session):
        self.d.click(self.sel(session, ".pane-close"))
        self.app.wait_gone(self.sel(session), "the pane to close")


def serial(c, peers, saved, pair):
    d, app = c.d, c.app
    # ---- open from the picker: the device's login, then a line it answers in capitals ----
    pane, buttons = c.from_picker(MARKUP, ".open-serial")
    if buttons != ["Serial console"]:
        raise Failure(f"a serial-only profile offers {buttons}")
    session = pane["sessionId"]
    if pane["kind"] != "serial":
        raise Failure(f"the pane's kind is {pane['kind']}")
    c.wait_state(session, "open")
    pair.send(b"\r\nDevice 1.0\r\nlogin: ")
    app.wait_buffer(session, r"login: ?$", "the device's login prompt")
    app.type_into(session, "abc\r")
    app.wait_buffer(session, r"^ABC$", "the device's answer ABC")
    if b"abc\r" not in pair.heard:
        raise Failure(f"the device heard {pair.heard!r}")
    title = d.text(c.sel(session, ".pane-title"))
    if title != f"{MARKUP} · serial {pair.port} 115200 8N1":
        raise Failure(f"the serial pane's title is {title!r}")
    if d.run("return document.querySelectorAll('img').length;") != 0:
        raise Failure("markup in a server name created an element")
    c.shot("01-serial-pane")

    # ---- recording works as for SSH: the file holds the device's answer ----
    toggle = c.sel(session, ".record-toggle")
    d.click(toggle)
    wait_until("recording on", lambda: d.run("return document.querySelector(arguments[0]).getAttribute('aria-pressed');", toggle) == "true")
    app.type_into(session, "recorded\r")
    app.wait_buffer(session, r"^RECORDED$", "the recorded answer")
    d.click(toggle)
    wait_until("recording off", lambda: d.run("return document.querySelector(arguments[0]).getAttribute('aria-pressed');", toggle) == "false")
    folder = os.path.join(peers.home, ".local/share/app.kelvantrim.desktop/recordings")

    def recorded():
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            if name.endswith(".cast") and any(line.startswith("[") and "RECORDED" in json.loads(line)[2] for line in lines[1:]):
                return True
        return False
    wait_until("a recording with the device's answer", recorded)

    # ---- split is refused: one terminal per port ----
    d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'E', ctrlKey: true, shiftKey: true, bubbles: true}));")
    d.wait_toast(SPLIT_REFUSED)
    d.click(".toast .close")
    app.wait_gone(".toast", "the toast to be dismissed")
    if len(app.panes()) != 1:
        raise Failure(f"a serial split opened a pane: {app.panes()}")

    # ---- a second pane on the same port: in use ----
    second, _ = c.from_picker(MARKUP, ".open-serial")
    shown = c.refusal(second["sessionId"], IN_USE)
    if not shown.startswith(f"could not open serial port {pair.port}: "):
        raise Failure(f"the in-use refusal reads {shown!r}")
    c.shot("02-serial-in-use")
    c.close_pane(second["sessionId"])

    # ---- 7E1 on a PTY: the read-back differs ----
    other = SerialPair(peers)
    try:
        app.ok("server_save", profile("serial-7e1", ["serial"], console_options=serial_options(other.port, data_bits=7, parity="even")))
        app.ok("server_save", profile("serial-none", ["serial"]))
        seven, _ = c.from_picker("serial-7e1", ".open-serial")
        c.refusal(seven["sessionId"], "the port does not support these line settings (Settings did not apply correctly)")
        c.close_pane(seven["sessionId"])
        none, _ = c.from_picker("serial-none", ".open-serial")
        c.refusal(none["sessionId"], NO_PORT)
        c.close_pane(none["sessionId"])
    finally:
        other.close()

    # ---- the cable pulled: the reason and Reconnect ----
    pair.pull_cable()
    app.wait_buffer(session, re.escape(DISCONNECTED), "the disconnect line")
    c.wait_state(session, "ended")
    d.wait_text(c.sel(session, ".pane-ended"), "the serial device was disconnected")
    if not app.exists(c.sel(session, ".pane-reconnect")):
        raise Failure("the ended serial pane offers no Reconnect")
    c.shot("03-serial-disconnected")

    # ---- the sessions panel lists the closed serial row ----
    d.click("#sessions-toggle")
    row = f".sessions-recent tr[data-session='{session}']"

    def closed_row():
        d.click(".sessions-panel h3 .link")  # Refresh
        cells = d.run("return Array.from(document.querySelectorAll(arguments[0] + ' td'), (t) => t.textContent);", row)
        return cells if cells and cells[1] == "serial" and cells[4] == "closed" else None
    cells = wait_until("the closed serial row", closed_row)
    if cells[0] != MARKUP:
        raise Failure(f"the serial row names {cells[0]!r}")
    d.click("#sessions-toggle")
    c.close_pane(session)


def telnet(c, peers, saved, root):
    d, app = c.d, c.app
    port = free_port()
    daemon = peers.spawn(["busybox", "telnetd", "-F", "-p", str(port), "-b", "127.0.0.1", "-l", "/bin/sh"])
    wait_until("telnetd to listen", lambda: daemon.poll() is None and subprocess.run(
        ["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout.strip())
    tid = app.ok("server_save", profile("switch-1", ["telnet", "serial"], console_options={"telnet_port": port, "serial": {"port": "/dev/ttyKLVnone"}}))

    # ---- Enter on the Servers screen opens the telnet of a server without SSH ----
    d.click("#rail-servers")
    wait_until("the servers tree", lambda: app.exists("#servers-tree"))
    d.click("#servers-reload")
    wait_until("switch-1 in the tree", lambda: d.run("""
        const row = [...document.querySelectorAll('.windowed .row')].find((r) => r.querySelector('.server-name')?.textContent === 'switch-1');
        if (!row) return false;
        row.dispatchEvent(new MouseEvent('click', { bubbles: true }));
        return true;"""))
    d.wait_text("#detail-telnet", "Open telnet")
    d.wait_text("#detail-serial", "Open serial console")
    if app.exists("#detail-terminal"):
        raise Failure("a server without SSH offers Open terminal")
    c.shot("04-servers-detail")
    before = {p["sessionId"] for p in app.panes()}
    d.run("document.querySelector('#servers-tree').focus();")
    d.keys(ENTER)
    pane = c.new_pane(before, "the telnet pane from Enter")
    session = pane["sessionId"]
    if pane["kind"] != "telnet":
        raise Failure(f"Enter on a server without SSH opened a {pane['kind']} pane")
    c.wait_state(session, "open")
    app.wait_buffer(session, r"[$#] ?$", "the telnet shell's prompt")

    badge = c.sel(session, ".badge.unencrypted")
    d.wait_text(badge, "not encrypted")
    hint = d.run("return document.querySelector(arguments[0]).title;", badge)
    if hint != TELNET_WARNING:
        raise Failure(f"the badge explains {hint!r}")
    title = d.text(c.sel(session, ".pane-title"))
    if title != f"switch-1 · telnet 127.0.0.1:{port}":
        raise Failure(f"the telnet pane's title is {title!r}")

    # ---- stty size follows the pane, and the window's resize ----
    p = c.pane(session)
    app.type_into(session, "stty size\r")
    app.wait_buffer(session, rf"^{p['rows']} {p['cols']}\s*$", f"stty size {p['rows']} {p['cols']}")
    rect = d.request("GET", d.s("/window/rect"))
    d.request("POST", d.s("/window/rect"), {"width": rect["width"] - 240, "height": rect["height"] - 160})
    wait_until("the pane to follow the window", lambda: (c.pane(session)["rows"], c.pane(session)["cols"]) != (p["rows"], p["cols"]))
    q = c.pane(session)
    app.type_into(session, "clear; stty size\r")
    app.wait_buffer(session, rf"^{q['rows']} {q['cols']}\s*$", f"stty size {q['rows']} {q['cols']} after the resize")
    c.shot("05-telnet-pane")
    d.request("POST", d.s("/window/rect"), {"width": rect["width"], "height": rect["height"]})

    # ---- a split opens the same telnet again ----
    before = {x["sessionId"] for x in app.panes()}
    d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'E', ctrlKey: true, shiftKey: true, bubbles: true}));")
    split = c.new_pane(before, "the split telnet pane")
    if split["kind"] != "telnet":
        raise Failure(f"a telnet split opened a {split['kind']} pane")
    c.wait_state(split["sessionId"], "open")
    app.type_into(split["sessionId"], "echo split-$((6*7))\r")
    app.wait_buffer(split["sessionId"], r"^split-42", "the split telnet's shell")
    c.close_pane(split["sessionId"])

    # ---- a reload takes the telnet pane over again, with its kind ----
    d.request("POST", d.s("/refresh"), {})
    wait_until("the page after the reload", lambda: d.run("return document.body.dataset.ready === 'true';"))
    c.wait_state(session, "open")
    if c.pane(session)["kind"] != "telnet":
        raise Failure(f"the reloaded pane is a {c.pane(session)['kind']} pane")
    app.type_into(session, "echo back-$((2+3))\r")
    app.wait_buffer(session, r"^back-5", "typing after the reload")

    # ---- moved to a new window, then taken back from the sessions panel with Attach here ----
    main_handle = d.request("GET", d.s("/window"))
    d.click(f".term-tab[data-tab='{session.split(':')[0]}'] .term-move")
    handles = wait_until("the detached window", lambda: (lambda h: h if len(h) > 1 else None)(d.request("GET", d.s("/window/handles"))))
    app.wait_gone(c.sel(session), "the moved pane to leave the main window")
    d.click("#sessions-toggle")
    attach = f".sessions-recent tr[data-session='{session}'] .attach-here"

    def offered():
        d.click(".sessions-panel h3 .link")  # Refresh
        return app.exists(attach)
    wait_until("Attach here for the moved telnet session", offered)
    d.click(attach)
    c.wait_state(session, "open")
    if c.pane(session)["kind"] != "telnet":
        raise Failure(f"Attach here made a {c.pane(session)['kind']} pane")
    d.wait_text(c.sel(session, ".pane-title"), f"switch-1 · telnet 127.0.0.1:{port}")
    app.type_into(session, "echo attached-$((3*3))\r")
    app.wait_buffer(session, r"^attached-9", "typing after Attach here")
    d.click("#sessions-toggle")
    d.request("POST", d.s("/window"), {"handle": next(h for h in handles if h != main_handle)})
    wait_until("the detached pane to show it moved", lambda: d.run("return !!document.querySelector('.pane[data-state=\"moved\"]');"))
    d.request("DELETE", d.s("/window"))
    d.request("POST", d.s("/window"), {"handle": main_handle})

    # ---- a bastion route is refused; with telnet off the profile, Retry shows that refusal ----
    bastion = app.ok("server_save", profile("bastion-1", ["ssh"]))
    behind = profile("behind-1", ["telnet"], console_options={"telnet_port": port})
    bid = app.ok("server_save", behind)
    app.ok("server_route_save", {"serverId": bid, "hops": [bastion]})
    refused, buttons = c.from_picker("behind-1", ".open-telnet", shot="06-picker")
    if buttons != ["Telnet"]:
        raise Failure(f"a telnet-only profile offers {buttons}")
    c.refusal(refused["sessionId"], BASTION)
    c.shot("07-telnet-bastion-refused")
    behind["input"]["id"] = bid
    behind["input"]["protocols"] = ["ssh"]
    app.ok("server_save", behind)
    d.click(c.sel(refused["sessionId"], ".pane-retry"))
    retried = wait_until("the retried pane", lambda: next((x for x in app.panes() if x["sessionId"] not in before
                                                          and x["sessionId"] != session and x["state"] == "failed"), None))
    if retried["kind"] != "telnet":
        raise Failure(f"Retry opened a {retried['kind']} pane")
    c.refusal(retried["sessionId"], NOT_ENABLED)
    c.close_pane(retried["sessionId"])

    # ---- Enter in the picker opens the row's first button: telnet on a server without SSH ----
    before = {x["sessionId"] for x in app.panes()}
    d.click("#terminal-new")
    d.type("#server-filter", "switch-1")
    wait_until("switch-1 alone in the picker", lambda: d.run(
        "return Array.from(document.querySelectorAll('.server-list .server-name'), (n) => n.textContent);") == ["switch-1"])
    d.keys(ENTER)
    entered = c.new_pane(before, "the pane Enter opened")
    if entered["kind"] != "telnet":
        raise Failure(f"Enter in the picker opened a {entered['kind']} pane")
    c.wait_state(entered["sessionId"], "open")
    c.close_pane(entered["sessionId"])
    c.close_pane(session)
    return tid


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-consoles-e2e-")
    peers = None
    driver = None
    pair = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))
        start_app(driver, exe, peers.home)
        app = App(driver)
        c = Consoles(driver, app, shot)
        pair = SerialPair(peers)
        saved = app.ok("server_save", profile(MARKUP, ["serial"], console_options=serial_options(pair.port)))
        serial(c, peers, saved, pair)
        telnet(c, peers, saved, root)
        driver.end()
        ok = True
        print(f"consoles e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("consoles e2e", e, peers, lambda: shot("failure"), lambda: json.dumps(App(driver).panes()))
    finally:
        if pair:
            pair.close()
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
