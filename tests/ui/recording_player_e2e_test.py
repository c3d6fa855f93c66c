#!/usr/bin/python3
"""The recordings player, end to end.

usage: recording_player_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home) against a loopback OpenSSH server of klv_sshd_peer. An SSH terminal
records a secret printed in two pieces and some numbered lines; a second server is then saved
with that secret as its password, which makes it a known secret. The player, played at 4× to the
end, shows what tmux shows for `asciinema cat` of the file at the recording's size, with the
secret masked; a bookmark with the secret and markup in its note is masked, shown as text, kept
over a reload, jumps to its time and, removed, takes the bookmarks file with it. A recording that
has gone closes the player with the backend's text. Screenshots are kept in the artefact folder.
Standard library only.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App, open_terminal  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

SECRET = "zq7-secret-42"
MASK = "\u2022" * 6
MARKUP_NOTE = f"<b>see {SECRET}</b> <img src=x onerror=alert(1)>"
PROMPT = r"[$#] ?$"
# The secret in two pieces half a second apart, a pause, then lines that scroll the screen.
COMMAND = "printf 'zq7-sec'; sleep 0.5; printf 'ret-42\\n'; sleep 1.5; seq 1 80; echo rec-done\r"


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-player-e2e-")
    peers = None
    peer = None
    driver = None
    shot = None
    tmux = Tmux(os.path.join(root, "tmux"))
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))
        start_app(driver, exe, peers.home)
        run(driver, App(driver), servers["key"], peers.home, tmux, shot, root)
        driver.end()
        ok = True
        print(f"recording player e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("recording player e2e", e, peers, lambda: shot("failure"), lambda: json.dumps(player(driver)))
    finally:
        tmux.stop()
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


class Tmux:
    """A tmux server on a private socket: the oracle of what a terminal of a size shows."""

    def __init__(self, socket):
        self.socket = socket
        self.used = False

    def tmux(self, *args):
        self.used = True
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], capture_output=True, text=True, timeout=30,
                              env={**os.environ, "TERM": "xterm-256color"})

    def screen_of_cast(self, path, cols, rows, name):
        """What `asciinema cat` of the file leaves on a cols×rows screen (asciinema opens
        /dev/tty, which the tmux pane gives it)."""
        done = path + ".done"
        r = self.tmux("new-session", "-d", "-s", name, "-x", str(cols), "-y", str(rows),
                      f"asciinema cat {shlex.quote(path)}; touch {shlex.quote(done)}; exec sleep 600")
        if r.returncode != 0:
            raise Failure(f"tmux new-session: {r.stderr}")
        wait_until("asciinema cat in tmux", lambda: os.path.exists(done))
        size = self.tmux("display-message", "-p", "-t", name, "#{pane_width}x#{pane_height}").stdout.strip()
        if size != f"{cols}x{rows}":
            raise Failure(f"the tmux pane is {size}, not {cols}x{rows}")
        return screen_lines(self.tmux("capture-pane", "-p", "-J", "-t", name).stdout)

    def stop(self):
        if self.used:
            self.tmux("kill-server")


def screen_lines(text):
    lines = [line.rstrip() for line in text.split("\n")]
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def player(driver):
    return driver.run("return window.__klvTest && window.__klvTest.player ? window.__klvTest.player() : null;")


def open_player(driver, which):
    return driver.request("POST", driver.s("/execute/async"), {"script": """
        const done = arguments[arguments.length - 1];
        window.__klvTest.openPlayer(arguments[0]).then(done, (e) => done(String(e)));""", "args": [which]})


def ready_player(driver, rid):
    return wait_until("the player to be ready", lambda: (lambda p: p if p and p["id"] == rid and p["phase"] == "ready" and p["state"] == "paused" else None)(player(driver)))


def keys(driver, *values):
    actions = []
    for v in values:
        actions += [{"type": "keyDown", "value": v}, {"type": "keyUp", "value": v}]
    driver.request("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    driver.request("DELETE", driver.s("/actions"))


def served_cut(app, rid, seconds, path):
    """The served text with only the events up to `seconds`: what the player shows there."""
    text = app.ok("session_recording_read", {"recordingId": rid})
    lines = text.split("\n")
    kept = [lines[0]] + [line for line in lines[1:] if line and json.loads(line)[0] <= seconds]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(kept) + "\n")
    return text


def run(driver, app, sshd, home, tmux, shot, root):
    # ---- the recording: a server's terminal records the command and is stopped ----
    sid = app.ok("server_save", {"input": {
        "name": "rec-web", "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
        "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}})
    report = app.ok("ssh_host_identity_inspect", {"serverId": sid})
    app.ok("ssh_host_identity_trust", {"serverId": sid, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
    session = open_terminal(driver, app, "rec-web")
    wait_until("the terminal to open", lambda: any(p["sessionId"] == session and p["state"] == "open" for p in app.panes()))
    app.wait_buffer(session, PROMPT, "a shell prompt")
    toggle = f".pane[data-session='{session}'] .record-toggle"
    driver.click(toggle)
    wait_until("recording on", lambda: driver.run("return document.querySelector(arguments[0]).getAttribute('aria-pressed');", toggle) == "true")
    app.type_into(session, COMMAND)
    app.wait_buffer(session, r"^rec-done\n.*" + PROMPT, "the recorded output and the prompt after it")
    driver.click(toggle)
    wait_until("recording off", lambda: driver.run("return document.querySelector(arguments[0]).getAttribute('aria-pressed');", toggle) == "false")
    folder = os.path.join(home, ".local/share/app.kelvantrim.desktop/recordings")
    casts = [n for n in os.listdir(folder) if n.endswith(".cast")]
    if len(casts) != 1:
        raise Failure(f"the recordings folder holds {casts}")
    rid = casts[0][:-len(".cast")]
    cast_path = os.path.join(folder, casts[0])
    with open(cast_path, encoding="utf-8") as f:
        raw = f.read()
    if SECRET in raw or "zq7-sec" not in raw:
        raise Failure("the recorder was expected to keep the not yet known secret's two pieces in the file")
    header = json.loads(raw.split("\n", 1)[0])
    cols, rows = header["width"], header["height"]

    # The secret becomes known: a second server keeps it as its password.
    app.ok("server_save", {"input": {
        "name": "other", "host": "127.0.0.1", "port": 22, "username": "u", "auth_type": "password",
        "secret": SECRET, "protocols": ["ssh"]}})
    wait_until("the secret to be masked in what is served", lambda: MASK in app.ok("session_recording_read", {"recordingId": rid}))

    # ---- playing at 4× to the end: what tmux shows for asciinema cat of the file ----
    if open_player(driver, rid) is not True:
        raise Failure("the recording is not in the list")
    state = ready_player(driver, rid)
    if (state["cols"], state["rows"]) != (cols, rows):
        raise Failure(f"the player's terminal is {state['cols']}x{state['rows']}, not the recording's {cols}x{rows}")
    tab = driver.text("#tab-player")
    if tab != "Playback: rec-web":
        raise Failure(f"the player's tab reads {tab!r}")
    if not state["skipIdle"]:
        raise Failure("idle time is not skipped by default")
    keys(driver, "+", "+", "+")
    wait_until("4×", lambda: player(driver)["speed"] == 4)
    keys(driver, " ")
    wait_until("playing", lambda: player(driver)["state"] in ("playing", "ended"))
    ended = wait_until("the end of the recording", lambda: (lambda p: p if p["state"] == "ended" else None)(player(driver)))
    if ended["positionMs"] != ended["durationMs"]:
        raise Failure(f"the end is at {ended['positionMs']} of {ended['durationMs']} ms")
    want = [line.replace(SECRET, MASK) for line in tmux.screen_of_cast(cast_path, cols, rows, "whole")]
    got = screen_lines(ended["screen"])
    if got != want:
        raise Failure("the player's screen differs from tmux's:\n" + "\n".join(difference(want, got)))
    if SECRET in ended["text"] or not re.search(r"^rec-done$", ended["text"], re.M):
        raise Failure("the player's buffer holds the secret, or not the recording's end")

    # ---- bookmarks: at 1 s, masked, as text, kept over a reload, jumped to, removed ----
    driver.run("window.__klvTest.playerSeek(1000);")
    wait_until("the player at 1 s", lambda: (lambda p: p["state"] == "paused" and p["positionMs"] == 1000)(player(driver)))
    keys(driver, "b")
    wait_until("the bookmark dialog", lambda: app.exists("#player-bookmark-note"))
    driver.type("#player-bookmark-note", MARKUP_NOTE)
    count = driver.text("#player-bookmark-count")
    if count != f"{len(MARKUP_NOTE)} / 500":
        raise Failure(f"the note's count reads {count!r}")
    driver.click("#player-bookmark-save")
    app.wait_gone("#player-bookmark-dialog", "the bookmark dialog to close")
    marks = player(driver)["bookmarks"]
    if len(marks) != 1 or marks[0]["at_ms"] != 1000:
        raise Failure(f"the bookmarks are {marks}")
    masked_note = MARKUP_NOTE.replace(SECRET, MASK)
    if driver.text("#player-bookmarks .player-note") != masked_note:
        raise Failure(f"the note shows {driver.text('#player-bookmarks .player-note')!r}, not {masked_note!r}")
    if driver.run("return document.querySelectorAll('#player img, #player b').length;") != 0:
        raise Failure("markup in a note made elements")
    if driver.run("return document.querySelectorAll('#player-seek .player-mark').length;") != 1:
        raise Failure("the bookmark has no mark on the seek bar")
    bookmarks_file = os.path.join(folder, rid + ".bookmarks.json")
    with open(bookmarks_file, encoding="utf-8") as f:
        if SECRET in f.read():
            raise Failure("the bookmarks file holds the secret")
    driver.run("window.__klvTest.playerSeek(arguments[0]);", ended["durationMs"])
    wait_until("the player at the end again", lambda: player(driver)["positionMs"] == ended["durationMs"] and player(driver)["state"] == "paused")
    shot("01-player-bookmarks")

    # A reload: the player is opened again and finds the bookmark in the list.
    driver.request("POST", driver.s("/refresh"), {})
    wait_until("the page to be ready again", lambda: driver.run("return document.body.dataset.ready === 'true';"))
    if open_player(driver, rid) is not True:
        raise Failure("the recording is not in the list after the reload")
    ready_player(driver, rid)
    if driver.text("#player-bookmarks .player-note") != masked_note:
        raise Failure("the bookmark did not come back after the reload")

    # Jumping to it: the output up to 1 s, as tmux shows the served events up to 1 s.
    cut_path = os.path.join(root, "cut.cast")
    served = served_cut(app, rid, 1.0, cut_path)
    if SECRET in served:
        raise Failure("the served text holds the secret")
    driver.click("#player-bookmarks .player-bookmark")
    at = wait_until("the jump", lambda: (lambda p: p if p["positionMs"] == 1000 and p["state"] == "paused" else None)(player(driver)))
    want = tmux.screen_of_cast(cut_path, cols, rows, "cut")
    got = screen_lines(at["screen"])
    if got != want or re.search(r"^rec-done$", at["text"], re.M):
        raise Failure("the player at the bookmark differs from tmux's:\n" + "\n".join(difference(want, got)))
    if not any(MASK in line for line in got):
        raise Failure("the screen at 1 s does not show the masked secret; the recording's timing was not as planned")

    # Removing it asks first, then the last bookmark takes the file with it.
    driver.click("#player-bookmarks .player-bookmark-remove")
    wait_until("the question", lambda: driver.text("#player-remove-title") == "Remove this bookmark?")
    driver.click("#player-remove-confirm")
    app.wait_gone("#player-bookmarks", "the bookmark to leave the list")
    if os.path.exists(bookmarks_file):
        raise Failure("the bookmarks file is still there")
    if player(driver)["bookmarks"] != []:
        raise Failure("the player still lists a bookmark")

    # ---- a recording that has gone closes the player with the backend's text ----
    row = app.ok("session_recordings_list")["recordings"][0]
    gone = {**row, "id": "00000000-0000-4000-8000-000000000000", "title": "gone"}
    if open_player(driver, gone) is not True:
        raise Failure("the player did not take the row")
    driver.wait_toast("the recording no longer exists")
    app.wait_gone("#tab-player", "the player's tab to close")


def difference(want, got):
    out = []
    for i in range(max(len(want), len(got))):
        w = want[i] if i < len(want) else "<none>"
        g = got[i] if i < len(got) else "<none>"
        out.append(("   " if w == g else "!! ") + f"{i:3} tmux {w!r}" + ("" if w == g else f"\n       player {g!r}"))
    return out


if __name__ == "__main__":
    sys.exit(main())
