#!/usr/bin/python3
"""Closing the main window with live terminals, end to end.

usage: quit_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with three SSH terminals
to the loopback sshd peers. The window's close (the window manager's message, as the close button sends it) asks first
("Close 3 open terminals and quit?", a toolkit dialog that the test answers with the keyboard
through xdotool): Cancel keeps the window and its terminals, Quit ends the application at once.
After a new start the session history has the three sessions closed at the quit time, not
"interrupted" at the time of the new start. Screenshots are kept in the artefact folder.
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App, open_terminal  # noqa: E402
from harness.window import Failure, log_text, Peers, report_failure, sanitizer_env, stamp, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

QUESTION = "Close 3 open terminals and quit?"


class Question:
    """The toolkit dialog, found by its title and answered with keys pressed into it."""

    def __init__(self, peers):
        self.env = peers.env()

    def windows(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + QUESTION.replace("?", "\\?") + "$"],
                           env=self.env, capture_output=True, text=True, timeout=30)
        return r.stdout.split()

    def wait_shown(self):
        return wait_until("the question before the close", lambda: self.windows())[0]

    def answer(self, keys):
        window = self.wait_shown()
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.env, check=True, timeout=30)
        subprocess.run(["xdotool", "key", "--clearmodifiers", keys], env=self.env, check=True, timeout=30)
        wait_until("the question to close", lambda: not self.windows())


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


def close_main_window(peers):
    """What the close button does: the window manager's WM_DELETE_WINDOW message to the main
    window (found by its title), sent through Xlib."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kelvantrim$"], env=peers.env(),
                           capture_output=True, text=True, timeout=30).stdout.split()
    if len(found) != 1:
        raise Failure(f"the main window is not the one window named Kelvantrim: {found}")
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(peers.display.encode())
    if not display:
        raise Failure("could not open the X display")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(found[0])
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, int(found[0]), 0, 0, ctypes.byref(event)):
            raise Failure("the close message could not be sent")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-quit-e2e-")
    peers = None
    peer = None
    driver = None
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        sanitizers = sanitizer_env(suppressions)
        driver = start_webdriver(peers, sanitizers, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"), settle=False)

        start_app(driver, exe, peers.home)
        app = App(driver)
        for name, sshd in (("web-1", servers["key"]), ("bastion-1", servers["bastion"])):
            r = subprocess.run([exe, "add", "--name", name, "--host", sshd["host"], "--port", str(sshd["port"]),
                                "--user", sshd["user"], "--key", sshd["key"]],
                               env=peers.env(sanitizers), capture_output=True, text=True, timeout=120)
            if r.returncode != 0:
                raise Failure(f"kelvantrim add {name}: {r.stdout} {r.stderr}")
        listed = {s["name"]: s["id"] for s in app.ok("servers_list")}
        for server in listed.values():
            report = app.ok("ssh_host_identity_inspect", {"serverId": server})
            app.ok("ssh_host_identity_trust", {"serverId": server, "fingerprints": [k["fingerprint"] for k in report["keys"]]})

        sessions = []
        for name in ("web-1", "web-1", "bastion-1"):
            session = open_terminal(driver, app, name)
            app.wait_buffer(session, r"[$#] ?$", f"a shell prompt in {name}'s terminal")
            sessions.append(session)
        question = Question(peers)

        # ---- the close asks first; Cancel keeps the window and the terminals ----
        exits = log_text(peers.home).count("application exit")
        close_main_window(peers)
        question.wait_shown()
        shot("01-close-question")
        if "asks before it closes 3 open terminals" not in log_text(peers.home):
            raise Failure("the log does not say that the window asked before closing three terminals")
        question.answer("Escape")
        for session in sessions:
            app.type_into(session, "echo still-$((6*7))\r")
            app.wait_buffer(session, r"^still-42$", "typing into a terminal after Cancel")
        if log_text(peers.home).count("application exit") != exits:
            raise Failure("the application exited although the question was cancelled")
        shot("02-after-cancel")

        # A close asked again while the question is shown brings no second question. (The
        # toolkit holds back the close button's message while its modal dialog is up; the
        # WebDriver's close of the window reaches the handler.)
        close_main_window(peers)
        question.wait_shown()
        driver.request("DELETE", driver.s("/window"))
        wait_until("the second close to be seen", lambda: "was asked to close again" in log_text(peers.home))
        if len(question.windows()) != 1:
            raise Failure(f"a second close gave {len(question.windows())} questions")

        # ---- Quit ends the application at once ----
        quit_from = time.time()
        question.answer("alt+q")
        wait_until("the application to exit", lambda: log_text(peers.home).count("application exit") > exits, timeout=60)
        quit_to = time.time()
        try:
            driver.end()
        except Failure:
            pass  # the session ended with the application

        # ---- the next start: the sessions ended at the quit, none is "interrupted" ----
        start_app(driver, exe, peers.home)
        app = App(driver)
        rows = {r["id"]: r for r in app.ok("sessions_list") if r["id"] in sessions}
        if sorted(rows) != sorted(sessions):
            raise Failure(f"the history has {sorted(rows)}, not the three sessions {sorted(sessions)}")
        ends = []
        for session, row in rows.items():
            if row["status"] != "closed" or not row.get("ended_at"):
                raise Failure(f"session {session} is {row['status']} with end {row.get('ended_at')}")
            ends.append(stamp(row["ended_at"]))
        if max(ends) - min(ends) > 1 or min(ends) < quit_from - 1 or max(ends) > quit_to + 1:
            raise Failure(f"the sessions end at {[r['ended_at'] for r in rows.values()]}, not at the quit "
                          f"({datetime.fromtimestamp(quit_from).isoformat()} to {datetime.fromtimestamp(quit_to).isoformat()})")
        if "startup recovery" in log_text(peers.home):
            raise Failure("the new start found sessions to mark interrupted")
        # The Terminals screen's recent connections show them so.
        driver.click("#rail-terminals")
        driver.click("#sessions-toggle")
        shown = wait_until("the recent connections", lambda: driver.run(
            "return Object.fromEntries([...document.querySelectorAll('.sessions-recent tr[data-session]')]"
            ".map((r) => [r.dataset.session, r.dataset.status]));"))
        if any(shown.get(session) != "closed" for session in sessions):
            raise Failure(f"the recent connections show {shown}")
        shot("03-history-after-restart")

        # Without terminals the close quits at once, with no question.
        exits = log_text(peers.home).count("application exit")
        close_main_window(peers)
        wait_until("the application to exit without a question", lambda: log_text(peers.home).count("application exit") > exits)
        if question.windows():
            raise Failure("a close without terminals asked")
        try:
            driver.end()
        except Failure:
            pass
        ok = True
        print(f"quit e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("quit e2e", e, peers, lambda: x_screenshot(driver, peers.display, os.path.join(artefacts, "failure.png"), settle=False))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
