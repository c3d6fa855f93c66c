#!/usr/bin/python3
"""The Recordings screen, end to end.

usage: recordings_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home, save dialogs answered in a private folder) against a loopback OpenSSH
server (tests/ui/sshd_peer.cpp). An SSH terminal records a secret printed in two pieces and some
numbered lines and is stopped; a second server is then saved with that secret as its password.
The Recordings screen lists the recording with its server, duration and size; its asciicast
export passes `asciinema cat` and its text export holds the lines and neither escapes nor the
secret; a recording still being written cannot be deleted, and its title, markup, shows as text;
a recording started in a pane with text on it plays from that screen; the audit log names the
recording, a tunnel and an alert rule in its targets; the delete question, then the row and the
file gone.

Each case is a function of its own taking the run's `World`, called in turn from `main`, so that
cases of the same screen (playback, the terminals' history) join the same run.
Standard library only.
"""
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.local_shell import palette  # noqa: E402
from harness.terminals import App, open_terminal  # noqa: E402
from harness.window import Failure, free_port, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

SECRET = "zq7-secret-42"
# The secret reaches the terminal in two output events, half a second apart.
SPLIT_SECRET = "printf 'zq7-sec'; sleep 0.5; printf 'ret-42\\n'\r"
LINES = [f"line-{i}" for i in range(1, 6)]
NUMBERED = "for i in 1 2 3 4 5; do echo line-$i; done\r"
MARKUP = "<img src=x onerror=alert(1)> <b>rec</b> & co"
PROMPT = r"[$#] ?$"
DELETE_KEY = "\ue017"  # WebDriver's key codes
ARROW_DOWN = "\ue015"
STOP_FIRST = "Stop the recording before deleting it."
MASK = "\u2022" * 6  # what a known secret becomes in every text served


class World:
    """What every case works with: the driver, the page's bridge and hooks, the private folders,
    the sshd peer's servers, and what earlier cases found out (`facts`)."""

    def __init__(self, driver, app, peers, servers, shot):
        self.driver = driver
        self.app = app
        self.peers = peers
        self.servers = servers
        self.shot = shot
        self.folder = os.path.join(peers.home, ".local/share/app.kelvantrim.desktop/recordings")
        self.facts = {}

    def save_server(self, name, **fields):
        sshd = self.servers["key"]
        server = {"name": name, "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
                  "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"], **fields}
        server_id = self.app.ok("server_save", {"input": server})
        if server["auth_type"] == "key":
            report = self.app.ok("ssh_host_identity_inspect", {"serverId": server_id})
            self.app.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        return server_id

    def pane(self, session, css=""):
        return f".pane[data-session='{session}'] {css}".strip()

    def set_recording(self, session, on):
        toggle = self.pane(session, ".record-toggle")
        if self.driver.run("return document.querySelector(arguments[0]).getAttribute('aria-pressed');", toggle) != ("true" if not on else "false"):
            raise Failure(f"the record toggle is not {'off' if on else 'on'} before it is switched")
        self.driver.click(toggle)
        wait_until("the record toggle " + ("on" if on else "off"), lambda: self.driver.run(
            "return document.querySelector(arguments[0]).getAttribute('aria-pressed');", toggle) == ("true" if on else "false"))

    def listed(self):
        return self.app.ok("session_recordings_list")["recordings"]

    def show_recordings(self):
        self.driver.click("#rail-recordings")
        wait_until("the recordings list", lambda: self.app.exists("#recordings-summary"))

    def rows(self):
        """The rows the screen shows, as text."""
        return self.driver.run("""return Array.from(document.querySelectorAll('#recordings-list tr.recording-row'), (tr) => ({
            id: tr.dataset.id,
            title: tr.querySelector('.title-text').textContent,
            kind: tr.querySelector('.recording-kind').textContent,
            server: tr.querySelector('.recording-server').textContent,
            started: tr.querySelector('.recording-started').textContent,
            duration: tr.querySelector('.recording-duration').textContent,
            size: tr.querySelector('.recording-size').textContent,
            sizeTitle: tr.querySelector('.recording-size').title,
            now: !!tr.querySelector('.badge.recording-now'),
            deleteDisabled: tr.querySelector('.recording-delete').disabled,
            deleteTitle: tr.querySelector('.recording-delete').title,
            selected: tr.classList.contains('selected')}));""")

    def row(self, recording_id):
        return wait_until(f"the row of {recording_id}", lambda: next((r for r in self.rows() if r["id"] == recording_id), None))

    def row_started(self, recording_id):
        """The start of a recording as the Recordings screen shows it."""
        self.show_recordings()
        return self.row(recording_id)["started"]

    def row_button(self, recording_id, css):
        return f"#recordings-list tr[data-id='{recording_id}'] {css}"


def asciinema_cat(path):
    """`asciinema cat` of a file on a pseudo-terminal of its own (it opens /dev/tty): its exit
    status and what it wrote."""
    master, slave = os.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    try:
        cat = subprocess.run(["asciinema", "cat", path], stdin=slave, capture_output=True,
                             preexec_fn=take_terminal, timeout=120, env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    finally:
        os.close(slave)
        os.close(master)
    return cat.returncode, cat.stdout.decode(errors="replace") + cat.stderr.decode(errors="replace")


def set_filter(w, words):
    """Types into the filter field (an empty text too, which WebDriver cannot send)."""
    w.driver.run("""const e = document.querySelector('#recordings-filter');
        e.focus(); e.value = arguments[0]; e.dispatchEvent(new Event('input', { bubbles: true }));""", words)


# ---- the cases ----

def record_session(w):
    """An SSH terminal records the split secret and the numbered lines, and is stopped; the pane
    then offers the recording in the Recordings screen. The secret becomes known afterwards."""
    w.facts["server"] = w.save_server("rec-web")
    session = open_terminal(w.driver, w.app, "rec-web")
    w.app.wait_buffer(session, PROMPT, "a prompt in rec-web")
    if w.app.exists(w.pane(session, ".show-recordings")):
        raise Failure("Show in Recordings is offered before anything was recorded")
    began = time.monotonic()
    w.set_recording(session, True)
    w.app.type_into(session, SPLIT_SECRET)
    w.app.wait_buffer(session, r"^zq7-secret-42$", "the secret printed in two pieces")
    w.app.type_into(session, NUMBERED)
    w.app.wait_buffer(session, r"^line-5$\n.*" + PROMPT, "the numbered lines and the prompt after them")
    w.set_recording(session, False)
    w.facts["recorded_for"] = time.monotonic() - began
    w.facts["session"] = session
    recording = [r for r in w.listed() if r["server_name"] == "rec-web"]
    if len(recording) != 1 or recording[0]["active"]:
        raise Failure(f"the stopped recording is not listed once: {recording}")
    w.facts["recording"] = recording[0]
    # Saved with the password, the secret is known from now on; the recording holds it unmasked.
    w.facts["secret_server"] = w.save_server("rec-secret", auth_type="password", private_key_path=None, secret=SECRET)
    with open(os.path.join(w.folder, recording[0]["id"] + ".cast"), encoding="utf-8") as f:
        if "ret-42" not in f.read():
            raise Failure("the recording does not hold the second piece of the secret")

    w.driver.click(w.pane(session, ".show-recordings"))
    wait_until("the Recordings screen", lambda: w.app.exists("#recordings-summary"))


def list_case(w):
    """The list: the header, the row with the server's name, a duration near the real one and
    the file's size; the palette lists the screen."""
    rec = w.facts["recording"]
    path = os.path.join(w.folder, rec["id"] + ".cast")
    size = os.path.getsize(path)
    if rec["size_bytes"] != size:
        raise Failure(f"the list says {rec['size_bytes']} bytes, the file has {size}")
    # The last output came after the half-second pause and before the stop.
    if not 0.5 <= rec["duration_secs"] <= w.facts["recorded_for"]:
        raise Failure(f"a duration of {rec['duration_secs']} s for a recording of {w.facts['recorded_for']:.1f} s")
    row = w.row(rec["id"])
    want = {"title": "rec-web", "kind": "SSH", "server": "rec-web", "sizeTitle": f"{size} bytes", "now": False, "deleteDisabled": False}
    if {k: row[k] for k in want} != want:
        raise Failure(f"the row shows {row}, not {want}")
    whole = int(rec["duration_secs"] + 0.5)
    if row["duration"] != f"0:{whole:02d}" or not re.fullmatch(r"\d+(\.\d)? (B|KiB)", row["size"]) or not row["started"]:
        raise Failure(f"the row's duration, size or start reads {row}")
    summary = w.driver.text("#recordings-summary")
    if not re.fullmatch(r"1 recording · \S+ \S+ of \S+ \S+ · kept \d+ days? · recording is optional", summary):
        raise Failure(f"the header reads {summary!r}")
    if w.app.exists("#recordings-share-required"):
        raise Failure("the sharing rule shows without an organisation")
    # The filter matches the server's name and the kind, and hides the row for other words.
    for words, shown in (("REC-WEB", True), ("ssh", True), ("telnet", False)):
        set_filter(w, words)
        wait_until(f"the filter {words!r}", lambda: (rec["id"] in [r["id"] for r in w.rows()]) == shown)
    set_filter(w, "")
    w.row(rec["id"])
    w.shot("01-recordings-list")
    if "Open Recordings" not in palette(w.driver, w.app, "Recordings", close=True):
        raise Failure("the palette does not offer the Recordings screen")


def export_case(w):
    """Both exports through the save dialog: the toast names the file; the text has the lines
    and neither escapes nor the secret; the asciicast passes asciinema cat without the secret."""
    rec = w.facts["recording"]
    for button, ext in ((".recording-export-txt", "txt"), (".recording-export-cast", "cast")):
        w.driver.click(w.row_button(rec["id"], button))
        toast = wait_until(f"the toast of the {ext} export", lambda: [t for t in w.driver.toasts() if t.startswith("Exported to ") and t.endswith(f".{ext}")])[0]
        path = toast[len("Exported to "):]
        if os.path.dirname(path) != w.peers.saved or not path.endswith(f".{ext}") or not path.startswith(os.path.join(w.peers.saved, "rec-web ")):
            raise Failure(f"the export went to {path!r}")
        if ext == "txt":
            w.shot("02-export-toast")
        if os.stat(path).st_mode & 0o077:
            raise Failure(f"the export {path} is readable by others")
        with open(path, "rb") as f:
            data = f.read()
        if SECRET.encode() in data:
            raise Failure(f"the {ext} export holds the secret")
        if ext == "txt":
            text = data.decode()
            if b"\x1b" in data or [line for line in text.splitlines() if line in LINES] != LINES or MASK not in text.splitlines():
                raise Failure(f"the text export reads {text!r}")
        else:
            status, shown = asciinema_cat(path)
            if status != 0 or "line-5" not in shown or SECRET in shown or MASK not in shown:
                raise Failure(f"asciinema cat of the export: {status} {shown[-500:]!r}")
            for line in data.decode().splitlines():
                json.loads(line)


def active_and_markup_case(w):
    """A recording being written: "recording now", Delete disabled with the reason, and the
    backend's refusal through the bridge; its title, a server name that is markup, as text."""
    w.save_server(MARKUP)
    session = open_terminal(w.driver, w.app, MARKUP)
    w.app.wait_buffer(session, PROMPT, "a prompt in the markup server")
    w.set_recording(session, True)
    w.app.type_into(session, "echo still-$((6*7))\r")
    w.app.wait_buffer(session, r"^still-42$", "output while recording")
    active = wait_until("the active recording listed", lambda: [r for r in w.listed() if r["active"]])
    if len(active) != 1 or active[0]["server_name"] != MARKUP:
        raise Failure(f"the active recordings are {active}")
    w.show_recordings()
    row = w.row(active[0]["id"])
    if row["title"] != MARKUP or row["server"] != MARKUP or not row["now"] or not row["deleteDisabled"] or row["deleteTitle"] != STOP_FIRST:
        raise Failure(f"the active row shows {row}")
    if w.driver.run("return document.querySelectorAll('img, b').length;") != 0:
        raise Failure("markup in a recording's title made elements")
    refused = w.app.invoke("session_recording_delete", {"recordingId": active[0]["id"]})
    if refused.get("error", {}).get("message") != "stop the recording before deleting it":
        raise Failure(f"deleting the active recording through the bridge gave {refused}")
    if not os.path.exists(os.path.join(w.folder, active[0]["id"] + ".cast")):
        raise Failure("the refused delete removed the file")
    w.facts["active_session"] = session


def play_case(w):
    """Play on a row opens the player on that recording, in a tab named after it; back on the
    list, the row is still there."""
    rec = w.facts["recording"]
    w.driver.click(w.row_button(rec["id"], ".recording-play"))
    player = lambda: w.driver.run("return window.__klvTest.player ? window.__klvTest.player() : null;")
    wait_until("the player of the row", lambda: (lambda p: p and p["id"] == rec["id"] and p["phase"] == "ready")(player()))
    titles = w.driver.run("return [...document.querySelectorAll('.tab-list .tab')].map((t) => t.textContent);")
    if not any("Playback: rec-web" in t for t in titles):
        raise Failure(f"the tabs read {titles}")
    w.show_recordings()
    w.row(rec["id"])


def first_frame_case(w):
    """Record pressed in a pane with text on it: the player opens on that screen, before anything
    typed after the press, with the cursor's line where the prompt was."""
    before = {r["id"] for r in w.listed()}
    session = open_terminal(w.driver, w.app, "rec-web")
    w.app.wait_buffer(session, PROMPT, "a prompt in a second rec-web terminal")
    w.app.type_into(session, "echo shown-before-$((6*7))\r")
    w.app.wait_buffer(session, r"^shown-before-42$\n.*" + PROMPT, "the text on screen before Record")
    w.set_recording(session, True)
    w.app.type_into(session, "echo typed-after-$((6*7))\r")
    w.app.wait_buffer(session, r"^typed-after-42$\n.*" + PROMPT, "the output after Record")
    w.set_recording(session, False)
    new = [r for r in w.listed() if r["id"] not in before]
    if len(new) != 1:
        raise Failure(f"one new recording was expected: {new}")
    rid = new[0]["id"]
    w.show_recordings()
    w.driver.click(w.row_button(rid, ".recording-play"))
    player = lambda: w.driver.run("return window.__klvTest.player ? window.__klvTest.player() : null;")
    opened = wait_until("the player at its start", lambda: (lambda p: p if p and p["id"] == rid and p["phase"] == "ready"
                                                          and p["state"] == "paused" and p["positionMs"] == 0 else None)(player()))
    lines = [line.rstrip() for line in opened["screen"].split("\n")]
    if "shown-before-42" not in lines or any("typed-after-42" in line for line in lines):
        raise Failure("the player's first frame is not the screen Record was pressed on:\n" + "\n".join(lines))
    # The prompt the operator saw is the last line, as it stood when Record was pressed.
    shown = [line for line in lines if line]
    if not re.search(PROMPT, shown[-1]):
        raise Failure(f"the first frame does not end with the prompt: {shown[-1]!r}")
    w.shot("04-player-first-frame")
    w.show_recordings()


def audit_names_case(w):
    """The audit log names a recording, a tunnel and an alert rule in its targets as their own
    screens do, with the id as the tooltip."""
    rec = w.facts["recording"]
    port = free_port()
    tunnel = w.app.ok("tunnel_start", {"tunnel": {"server_id": w.facts["server"], "type": "dynamic", "local_host": "127.0.0.1", "local_port": port}})
    w.app.ok("tunnel_stop", {"id": tunnel["id"]})
    rule = w.app.ok("alert_rule_save", {"input": {"metric": "cpu_percent", "comparison": "gt", "threshold": 90, "consecutive_samples": 3,
                                                  "cooldown_seconds": 300, "enabled": True}})
    started = w.row_started(rec["id"])
    w.driver.click("#rail-audit")
    want = {
        "recording.start": (rec["id"], f"rec-web of {started}"),
        "tunnel.stop": (tunnel["id"], f"dynamic 127.0.0.1:{port}"),
        "alert_rule.save": (rule["id"], "CPU (%) above 90% over 3 samples"),
    }

    def targets():
        return w.driver.run("""return [...document.querySelectorAll('table.entries tbody tr')].map((r) => ({
            action: r.children[2].title, text: r.querySelector('td.target').textContent,
            ids: [...r.querySelectorAll('td.target .named')].map((n) => n.title) }));""")

    def named():
        rows = targets()
        return rows if all(any(r["action"].startswith(action) and r["ids"] == [rid] and r["text"] == text for r in rows)
                           for action, (rid, text) in want.items()) else None
    try:
        wait_until("the targets by name", named)
    except Failure:
        raise Failure(f"the audit targets read {targets()}, not {want}") from None
    ids = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-")
    shown = [r for r in targets() if r["action"].split(" ")[0] in want and ids.search(r["text"])]
    if shown:
        raise Failure(f"targets still show ids: {shown}")
    w.shot("05-audit-targets")


def delete_case(w):
    """The question with its focus on Cancel, Cancel keeps the recording; Delete from the keys,
    then the row and the file are gone."""
    rec = w.facts["recording"]
    path = os.path.join(w.folder, rec["id"] + ".cast")
    w.show_recordings()
    w.driver.click(w.row_button(rec["id"], ".recording-delete"))
    wait_until("the delete question", lambda: w.app.exists("#recording-delete"))
    started = w.row(rec["id"])["started"]
    want = f"Delete the recording rec-web of {started}? Its bookmarks go with it. This cannot be undone."
    if w.driver.text("#recording-delete-text") != want:
        raise Failure(f"the question reads {w.driver.text('#recording-delete-text')!r}, not {want!r}")
    wait_until("the focus on Cancel", lambda: w.driver.run("return document.activeElement && document.activeElement.id;") == "recording-delete-cancel")
    w.shot("03-delete-confirmation")
    w.driver.click("#recording-delete-cancel")
    w.app.wait_gone("#recording-delete", "the question to close")
    if not os.path.exists(path):
        raise Failure("Cancel deleted the recording")

    # The keys: the list takes the focus back; the arrows reach the row, Delete asks again.
    wait_until("the list focused", lambda: w.driver.run("return document.activeElement && document.activeElement.id;") == "recordings-list")
    for _ in range(len(w.rows())):
        if w.row(rec["id"])["selected"]:
            break
        w.driver.keys(ARROW_DOWN)
    if not w.row(rec["id"])["selected"]:
        raise Failure(f"the arrows did not reach the row: {w.rows()}")
    w.driver.keys(DELETE_KEY)
    wait_until("the delete question from the keys", lambda: w.app.exists("#recording-delete"))
    w.driver.click("#recording-delete-confirm")
    w.app.wait_gone("#recording-delete", "the question to close after the delete")
    wait_until("the row gone", lambda: rec["id"] not in [r["id"] for r in w.rows()])
    if os.path.exists(path) or rec["id"] in [r["id"] for r in w.listed()]:
        raise Failure("the deleted recording is still there")


CASES = [record_session, list_case, export_case, active_and_markup_case, play_case, first_frame_case, audit_names_case, delete_case]


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-recordings-e2e-")
    peers = peer = driver = None
    shot = None
    world = None
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, {"KLV_AUTOMATION_SAVE_DIR": peers.saved, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        world = World(driver, App(driver), peers, servers, shot)
        for case in CASES:
            case(world)
            print(f"recordings e2e: {case.__name__} passed")
        driver.end()
        ok = True
        print(f"recordings e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("recordings e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps({"rows": world.rows() if world else None, "listed": world.listed() if world else None}))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
