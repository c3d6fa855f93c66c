#!/usr/bin/python3
"""Connect between two applications, end to end, against a Connect service.

usage: connect_online_e2e_test.py <kelvantrim> <klv_connect_peer> <klv_notification_peer> <artefact folder> <LSan suppressions>

Two real applications, each with its own home, X display, private bus with gnome-keyring and
WebKitWebDriver, sign in to one klv_connect_peer (the Connect service in front of the fake account
service), A as Anna and B as Bo. Opening the Connect screen brings each online with the device
name it sent at sign-in. A saves "Ops.Anna" and is shown "ops.anna"; "-anna" and "an" are refused
beside the username; A's display name holds markup and appears literally on B's lookup. B looks
up " ops.anna " (the service sees user=ops.anna) and sees A's device, then its own e-mail and its
device marked as this computer, then an unknown name. A turns "Accept calls" on and the service
hears its presence. B calls A; A's dialog names B and allows control; B's Remote view shows A's
screen with the code A's sharing banner shows, and B's End closes both. The test runs in a network
namespace of its own (tests/support/netns_run.sh) and gives lo a private address, which A offers:
the first call meets directly and, since this window's WebCodecs decodes H.264, carries H.264;
B's canvas holds the colour pattern a window on A's screen shows. With the address gone and B's
WebCodecs hidden, the second call goes through the relay with JPEG tiles and shows the same
pattern. On the first call B's pointer lands on A's screen where the picture maps it, a line
typed on B's view is what the shell in A's xterm reads, and B's wheel scrolls A's navigation rail;
A switches control off (B says so, and its pointer no longer reaches A) and on again; nothing
crosses between the clipboards until A shares its own, then A's copy reaches B's notice, "Copy to
this computer" B's clipboard, and B's "Send my clipboard" A's; B's "Speed" brings a new
video_format and a keyframe. Locked, A
refuses the six Connect commands and keeps the screen's form (checked last). The service
closes A's link with 4001: A says so and links again after the back-off. With a second monitor on
A, B's chooser switches the picture to it; A's "Stop sharing" ends B's view in words and both audit
logs hold the call with control; A's lock ends B's view with "The other computer was
locked.", B's own lock ends the sharing on A with the same words, and a call B cancels while it
rings closes A's dialog, and B's view says so. Then the service revokes A's
token and closes with 4401: A shows that it is signed out. B signs out through the Account screen
and its link closes. Last, B signs in as Anna too and A, answering calls from her own devices by
itself, takes B's call without a dialog and tells the desktop (klv_notification_peer) who views
it. Screenshots are kept in the artefact folder. Standard library only.
"""
import html
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.notices import NotificationPeer  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.window import ENTER, Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

MARKUP_NAME = "<b>Anna</b> & co"
PASSPHRASE = "correct horse battery staple 87"
COMMANDS = (("connect_status", {}), ("connect_set_accept_incoming", {"enabled": False}),
            ("connect_set_auto_accept_own", {"enabled": True}), ("connect_lookup", {"user": "ops.anna"}),
            ("connect_get_profile", {}), ("connect_set_profile", {"handle": "ops.anna", "displayName": None}))
NOT_FOUND = "No one with that username or e-mail."
# The address lo gets in the test's own namespace: private, so A offers it as a direct candidate.
PRIVATE_ADDRESS = "10.213.0.1/32"
# A 4x4 board of 64-pixel blocks in colours far apart, shown on A's screen at PATTERN_AT.
PATTERN = ((255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0),
           (255, 0, 255), (0, 255, 255), (255, 255, 255), (0, 0, 0),
           (128, 0, 0), (0, 128, 0), (0, 0, 128), (128, 128, 0),
           (128, 0, 128), (0, 128, 128), (192, 192, 192), (255, 128, 0))
PATTERN_AT = (1100, 560)
BLOCK = 64
SCREEN = (1400, 900)
# What lossy coding may change in the middle of a flat block.
TOLERANCE = 48


class ConnectPeer:
    def __init__(self, exe, artefacts, automation_file):
        self.proc = subprocess.Popen([exe, automation_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     stderr=open(os.path.join(artefacts, "connect-peer.log"), "w"), start_new_session=True)
        self.info = json.loads(self.proc.stdout.readline())

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        if self.proc:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Device:
    def __init__(self, name, root, exe, automation, artefacts, suppressions):
        self.name = name
        self.artefacts = artefacts
        logs = os.path.join(artefacts, name)
        os.makedirs(logs)
        self.peers = Peers(os.path.join(root, name))
        try:
            self.d = start_webdriver(self.peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation, **sanitizer_env(suppressions)}, logs)
            start_app(self.d, exe, self.peers.home)
        except BaseException:  # a device that never started is nobody's to stop later
            self.peers.stop()
            raise

    def shot(self, what):
        x_screenshot(self.d, self.peers.display, os.path.join(self.artefacts, f"{self.name}-{what}.png"))

    def state(self):
        return self.d.run("return window.__klvTest && window.__klvTest.connect ? window.__klvTest.connect : null;")

    def status(self):
        return (self.state() or {}).get("status") or {}

    def text(self, selector):
        return self.d.run(f"return document.querySelector({json.dumps(selector)})?.textContent ?? null;")

    def watch_problems(self):
        """Records every text the problem line shows from now on: some are shown only for the
        back-off before the next link."""
        self.d.run("""window.__klvProblems = [];
            const note = () => { const e = document.querySelector('#connect-problem'); if (e) window.__klvProblems.push(e.textContent); };
            new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
            return true;""")

    def problems(self):
        return self.d.run("return window.__klvProblems || [];")

    def value(self, selector):
        return self.d.run(f"return document.querySelector({json.dumps(selector)})?.value ?? null;")

    def stop(self):
        try:
            self.d.end()
        finally:
            self.peers.stop()


def sign_in(dev, peer, user):
    before = len(peer.say("codes")["codes"])
    dev.d.click("#rail-account")
    wait_until("the sign-in form", lambda: dev.d.run("return !!document.querySelector('#account-sign-in');"))
    dev.d.click("#account-sign-in")
    wait_until(f"{dev.name}'s user code", lambda: len(peer.say("codes")["codes"]) > before)
    peer.say(f"approve-as {user}")
    wait_until(f"{dev.name} signed in", lambda: dev.d.run("return window.__klvTest.account.state;") == "signed_in", timeout=30)


def sign_out(dev):
    """Signs the device out through the Account screen, if it still counts itself signed in."""
    dev.d.click("#rail-account")
    if dev.d.run("return window.__klvTest.account.state;") == "signed_out":
        return
    dev.d.click("#account-sign-out")
    wait_until("the sign-out confirmation", lambda: dev.d.run("return !!document.querySelector('#account-sign-out-dialog');"))
    dev.d.click("#account-sign-out-confirm")
    wait_until(f"{dev.name} signed out", lambda: dev.d.run("return window.__klvTest.account.state;") == "signed_out", timeout=30)


def sent_by(peer):
    """The JSON messages the devices sent the service, in order."""
    out = []
    for m in peer.say("messages")["messages"]:
        try:
            out.append(json.loads(m["text"]))
        except (TypeError, ValueError):
            pass
    return out


def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=30)


def own_namespace():
    """True when lo is this namespace's only interface: the test must never change the
    machine's own addresses."""
    r = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, timeout=30)
    return r.returncode == 0 and [line.split(":")[1].strip() for line in r.stdout.splitlines()] == ["lo"]


def show_pattern(dev, root):
    """A window on the device's X screen showing PATTERN, once it is mapped."""
    rows = []
    for r in range(4):
        rows += ["("] + [f"xc:rgb{PATTERN[r * 4 + c]}".replace(" ", "") for c in range(4)] + ["+append", ")"]
    png = os.path.join(root, "pattern.png")
    subprocess.run(["convert", "-size", f"{BLOCK}x{BLOCK}", *rows, "-append", png], check=True, timeout=60)
    dev.peers.spawn(["display", "-title", "klv-pattern", "-geometry", f"+{PATTERN_AT[0]}+{PATTERN_AT[1]}", png])
    wait_until("the pattern window", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "klv-pattern"], env=dev.peers.env(), capture_output=True).returncode == 0)


def raise_pattern(dev):
    # The application may put its window over it when a call comes in.
    subprocess.run(["sh", "-c", "xdotool search --onlyvisible --name klv-pattern windowraise"],
                   env=dev.peers.env(), check=True, timeout=30)


def canvas_pattern(dev, left=0, shown=SCREEN):
    """The colours at the middle of each pattern block on the device's shown Remote view canvas,
    mapped from A's screen (the part of width and height `shown` from `left` on) to the canvas's
    own pixels; None while the canvas has no size."""
    points = [(PATTERN_AT[0] - left + (i % 4) * BLOCK + BLOCK // 2, PATTERN_AT[1] + (i // 4) * BLOCK + BLOCK // 2)
              for i in range(16)]
    return dev.d.run("""
        const c = document.querySelector('.remote-canvas');
        if (!c || c.width === 0 || c.height === 0) return null;
        const ctx = c.getContext('2d');
        return arguments[0].map(([x, y]) => {
            const d = ctx.getImageData(Math.floor(x * c.width / arguments[1]), Math.floor(y * c.height / arguments[2]), 1, 1).data;
            return [d[0], d[1], d[2]];
        });""", points, shown[0], shown[1])


def pattern_shown(dev, left=0, shown=SCREEN):
    seen = canvas_pattern(dev, left, shown)
    return seen is not None and all(abs(a - b) <= TOLERANCE for got, want in zip(seen, PATTERN) for a, b in zip(got, want))


def map_axis(display, picture, v):
    # How the host maps a picture pixel onto its display: the middle of the pixel, scaled.
    return v if display == picture or picture == 0 or display == 0 else display * (2 * v + 1) // (2 * picture)


def a_pointer(dev):
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=dev.peers.env(), capture_output=True,
                         text=True, timeout=30, check=True).stdout
    v = dict(line.split("=", 1) for line in out.split())
    return int(v["X"]), int(v["Y"])


def point_canvas(dev, px, py, press=False):
    """Moves the WebDriver pointer over the middle of picture pixel (px, py) of the device's Remote
    view canvas (and clicks there with `press`); returns the picture pixel the page computes for
    the point the pointer lands on, since the viewport's whole pixels round the shown size."""
    at = dev.d.run("""
        const c = document.querySelector('.remote-canvas');
        const r = c.getBoundingClientRect();
        const vx = Math.round(r.left + (arguments[0] + 0.5) * r.width / c.width);
        const vy = Math.round(r.top + (arguments[1] + 0.5) * r.height / c.height);
        return [vx, vy, Math.floor((vx - r.left) * c.width / r.width), Math.floor((vy - r.top) * c.height / r.height)];""",
                   px, py)
    actions = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": at[0], "y": at[1]}]
    if press:
        actions += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
    dev.d.request("POST", dev.d.s("/actions"), {"actions": [
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})
    return at[2], at[3]


def expect_pointer(a, b, px, py, what):
    """B points at picture pixel (px, py): A's pointer ends within one pixel of where the host maps it."""
    gx, gy = point_canvas(b, px, py)
    size = b.d.run("const c = document.querySelector('.remote-canvas'); return [c.width, c.height];")
    want = (map_axis(SCREEN[0], size[0], gx), map_axis(SCREEN[1], size[1], gy))
    try:
        wait_until(what, lambda: all(abs(g - w) <= 1 for g, w in zip(a_pointer(a), want)), timeout=30)
    except Failure as e:
        raise Failure(f"{e}: A's pointer is at {a_pointer(a)}, not {want}") from None
    return want


def show_xterm(dev, root):
    """An xterm on the device's screen whose shell writes each typed line to a file."""
    typed = os.path.join(root, "typed.txt")
    dev.peers.spawn(["xterm", "-title", "klv-xterm", "-geometry", "60x12+40+60", "-e", "sh", "-c", f"exec cat > '{typed}'"])
    wait_until("the xterm", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "klv-xterm"], env=dev.peers.env(), capture_output=True).returncode == 0)
    return typed


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def drive_input(a, b, typed):
    """B's pointer and keys reach A while control is allowed: the pointer lands on the mapped point,
    and a line typed on B's view is what the shell in A's xterm reads."""
    subprocess.run(["sh", "-c", "xdotool search --onlyvisible --name klv-xterm windowraise windowfocus"],
                   env=a.peers.env(), check=True, timeout=30)
    for px, py in ((700, 300), (25, 40), (1350, 200)):
        expect_pointer(a, b, px, py, f"A's pointer at B's ({px}, {py})")
    # A click over A's xterm gives B's view the keyboard.
    x0, y0 = point_canvas(b, 200, 120, press=True)
    wait_until("B's view to hold the keyboard", lambda: b.d.run(
        "return document.activeElement === document.querySelector('.remote-canvas');"))
    b.d.keys(*"klv 88c", ENTER)
    wait_until("B's typed line in A's xterm", lambda: read_file(typed) == "klv 88c\n", timeout=30)


def set_clipboard(dev, text):
    """Puts `text` on the device's X clipboard, owned by an xclip that stays until another owner."""
    dev.peers.spawn(["sh", "-c", 'printf %s "$1" | xclip -selection clipboard -i', "sh", text])
    wait_until(f"{text!r} on {dev.name}'s clipboard", lambda: clipboard(dev) == text)


def clipboard(dev):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=dev.peers.env(), capture_output=True, text=True,
                       timeout=30)
    return r.stdout if r.returncode == 0 else None


def count_stats(dev):
    """From now on, counts the stats reports the shown session receives (one a second): a window
    that many of the session's seconds long, for what must not happen."""
    dev.d.run("""
        window.__klvStats = 0;
        let last = null;
        clearInterval(window.__klvStatsTimer);
        window.__klvStatsTimer = setInterval(() => {
            const s = (window.__klvTest.connect.sessions || []).slice(-1)[0];
            if (s && s.stats && s.stats !== last) { last = s.stats; window.__klvStats += 1; }
        }, 20);
        return true;""")


def wait_stats(dev, n, what):
    count_stats(dev)
    wait_until(what, lambda: dev.d.run("return window.__klvStats;") > n, timeout=30)


def banner_switch(a, which, on):
    """Sets A's banner checkbox `which` ("control" or "clipboard") through its popover."""
    if not a.d.run("return !!document.querySelector('#connect-banner-popover');"):
        a.d.click("#connect-banner-line")
    box = f"#connect-banner-{which}"
    if a.d.run(f"return document.querySelector('{box}').checked;") != on:
        a.d.click(box)
    wait_until(f"A's {which} {'on' if on else 'off'}", lambda: a.d.run(f"return document.querySelector('{box}').checked;") == on)


def b_permissions(b):
    sessions = (b.state() or {}).get("sessions") or []
    return sessions[-1].get("permissions") if sessions else None


def drive_wheel(a, b):
    """B's wheel over A's navigation rail scrolls it in A's window."""
    a.d.run("document.querySelector('.rail').scrollTop = 0; return true;")
    rail = a.d.run("const r = document.querySelector('.rail').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];")
    px, py = int(rail[0] + rail[2] / 2), int(rail[1] + rail[3] / 2)
    expect_pointer(a, b, px, py, "A's pointer over its rail")
    at = b.d.run("""
        const c = document.querySelector('.remote-canvas');
        const r = c.getBoundingClientRect();
        return [Math.round(r.left + (arguments[0] + 0.5) * r.width / c.width), Math.round(r.top + (arguments[1] + 0.5) * r.height / c.height)];""",
                 px, py)
    b.d.request("POST", b.d.s("/actions"), {"actions": [{"type": "wheel", "id": "wheel", "actions": [
        {"type": "scroll", "origin": "viewport", "x": at[0], "y": at[1], "deltaX": 0, "deltaY": 360, "duration": 0}]}]})
    wait_until("A's rail scrolled by B's wheel", lambda: a.d.run("return document.querySelector('.rail').scrollTop;") > 0,
               timeout=30)


def drive_control(a, b):
    """A switches control off: B shows it and its pointer no longer moves A's; on again, it does."""
    here = expect_pointer(a, b, 600, 250, "A's pointer before control goes off")
    banner_switch(a, "control", False)
    wait_until("B told control is off", lambda: (b_permissions(b) or {}).get("control") is False)
    if "Control off" not in (b.text("#remote-permissions") or ""):
        raise Failure(f"B's permissions read {b.text('#remote-permissions')!r}")
    b.shot("10-control-off")
    point_canvas(b, 900, 350)
    wait_stats(b, 2, "two seconds of the session with control off")
    if a_pointer(a) != here:
        raise Failure(f"B moved A's pointer to {a_pointer(a)} with control off")
    banner_switch(a, "control", True)
    wait_until("B told control is on", lambda: (b_permissions(b) or {}).get("control") is True)
    expect_pointer(a, b, 950, 380, "A's pointer once control is on again")


def drive_clipboard(a, b):
    """Nothing crosses while A does not share its clipboard; shared, A's copy reaches B's notice and
    "Copy to this computer" B's clipboard, and B's "Send my clipboard" reaches A's."""
    if b.d.run("return document.querySelector('#remote-send-clipboard').disabled;") is not True:
        raise Failure("Send my clipboard is offered while A does not share its clipboard")
    set_clipboard(a, "kept on A 88c")
    set_clipboard(b, "kept on B 88c")
    wait_stats(b, 2, "two seconds of the session with the clipboard not shared")
    if (b.state() or {})["sessions"][-1].get("host_clipboard") is not None or b.text("#remote-clipboard-notice"):
        raise Failure(f"A's clipboard reached B while not shared: {b.state()['sessions'][-1].get('host_clipboard')!r}")
    if clipboard(a) != "kept on A 88c" or clipboard(b) != "kept on B 88c":
        raise Failure(f"a clipboard changed while not shared: A {clipboard(a)!r}, B {clipboard(b)!r}")
    banner_switch(a, "clipboard", True)
    wait_until("B told the clipboard is shared", lambda: (b_permissions(b) or {}).get("clipboard") is True)
    set_clipboard(a, "copied on A 88c")
    wait_until("A's copy in B's notice", lambda: b.state()["sessions"][-1].get("host_clipboard") == "copied on A 88c")
    if clipboard(b) != "kept on B 88c":
        raise Failure(f"B's clipboard was written without asking: {clipboard(b)!r}")
    b.shot("11-clipboard-notice")
    b.d.click("#remote-copy-clipboard")
    wait_until("A's copy on B's clipboard", lambda: clipboard(b) == "copied on A 88c")
    set_clipboard(b, "sent from B 88c")
    b.d.click("#remote-send-clipboard")
    wait_until("B's clipboard on A's", lambda: clipboard(a) == "sent from B 88c")


def drive_speed(b, session):
    """B picks "Speed": the host rebuilds its encoder and says so with a new video_format of the
    same display, size and codec, and its keyframe is drawn."""
    formats = session().get("video_formats") or []
    if not formats:
        raise Failure("B's session was sent no video_format")
    # The screen is still: the only picture to come is the keyframe of the new encoder.
    seq = session().get("last_seq") or 0
    set_option(b, "#remote-quality", "speed")
    wait_until("a new video_format after Speed", lambda: len(session().get("video_formats") or []) > len(formats), timeout=30)
    new = session()["video_formats"][len(formats)]
    if {k: new.get(k) for k in ("display", "width", "height", "codec")} != {k: formats[-1].get(k) for k in ("display", "width", "height", "codec")}:
        raise Failure(f"Speed gave the video_format {new} after {formats[-1]}")
    wait_until("the keyframe after Speed drawn", lambda: (session().get("last_seq") or 0) > seq, timeout=30)
    try:
        wait_until("A's pattern on B's canvas after Speed", lambda: pattern_shown(b), timeout=30)
    except Failure as e:
        raise Failure(f"{e}; the canvas shows {canvas_pattern(b)}") from None
    b.shot("11-speed")


def lock(dev):
    """Locks the device's window, setting the passphrase the first time."""
    # The rail's Lock entry is at its foot, where the status line can cover it: centred first.
    dev.d.run("document.querySelector('#rail-lock').scrollIntoView({ block: 'center' }); return true;")
    dev.d.click("#rail-lock")
    wait_until("the lock screen", lambda: dev.d.run("return !!document.querySelector('#lock-next');"))
    if not dev.d.run("return !!document.querySelector('#lock-current');"):
        dev.d.type("#lock-next", PASSPHRASE)
        dev.d.type("#lock-confirm", PASSPHRASE)
        dev.d.click("#lock-set")
        dev.d.wait_text("#lock-summary", "A passphrase protects this workspace.")
    dev.d.click("#lock-now")
    wait_until(f"{dev.name} locked", lambda: dev.d.run("return !!document.querySelector('#unlock-passphrase');"))


def unlock(dev):
    dev.d.type("#unlock-passphrase", PASSPHRASE)
    dev.d.click("#unlock")
    wait_until(f"{dev.name} unlocked", lambda: dev.d.run("return !!document.querySelector('.frame');"))
    # Locking scrolled the rail to its foot, where the entries at its head sit under its header.
    dev.d.run("document.querySelector('.rail').scrollTop = 0; return true;")


def set_option(dev, css, value):
    """Chooses `value` in a select as the user's pick does (the page listens for "change")."""
    wait_until(f"{css} to offer {value}", lambda: dev.d.run(
        "const e = document.querySelector(arguments[0]); return !!e && !e.disabled && [...e.options].some((o) => o.value === arguments[1]);",
        css, value))
    dev.d.run("""const e = document.querySelector(arguments[0]); e.value = arguments[1];
        e.dispatchEvent(new Event('change', { bubbles: true })); return true;""", css, value)


def look_up(dev, text):
    dev.d.type("#connect-lookup-user", text)
    dev.d.click("#connect-lookup-go")


def main():
    exe, peer_exe, notifier_exe, artefacts, suppressions = sys.argv[1:6]
    if not own_namespace():
        print("connect online e2e: must run in a network namespace of its own (tests/support/netns_run.sh)")
        return 1
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-connect-online-e2e-")
    automation = os.path.join(root, "account-service.json")
    peer = a = b = notifier = None
    ok = False
    try:
        peer = ConnectPeer(peer_exe, artefacts, automation)
        anna, bo = peer.info["anna"], peer.info["bo"]
        a = Device("a", root, exe, automation, artefacts, suppressions)
        b = Device("b", root, exe, automation, artefacts, suppressions)
        notifier = NotificationPeer(notifier_exe, a.peers.env(), artefacts)
        started = time.monotonic()
        sign_in(a, peer, anna)
        sign_in(b, peer, bo)
        learned = peer.say("learn")["learned"]
        names = {x["user"]: x["device_name"] for x in learned}
        if set(names) != {anna, bo}:
            raise Failure(f"the service learned {learned}")

        # Opening the screen reads the profile, which wants the link for two minutes.
        for dev, user in ((a, anna), (b, bo)):
            dev.d.click("#rail-connect")
            wait_until(f"{dev.name} online", lambda: dev.status().get("marks", {}).get("online") is True, timeout=30)
            wait_until(f"{dev.name}'s device name", lambda: dev.status().get("computer") == f"This computer: {names[user]}")
        a.shot("00-online")

        # A's profile: the username normalised, refusals beside the field, markup kept as text.
        a.d.type("#connect-handle", "Ops.Anna")
        a.d.type("#connect-display-name", MARKUP_NAME)
        a.d.click("#connect-save-profile")
        wait_until("the saved profile", lambda: a.text("#connect-profile-saved") == "Saved as @ops.anna")
        if a.value("#connect-handle") != "ops.anna":
            raise Failure(f"the username field shows {a.value('#connect-handle')!r}")
        for bad in ("-anna", "an"):
            a.d.type("#connect-handle", bad)
            a.d.click("#connect-save-profile")
            wait_until(f"the refusal of {bad}", lambda: (a.text("#connect-handle-error") or "").startswith("A username is 3-32"))
            if a.value("#connect-handle") != bad:
                raise Failure("the form lost what was typed")
        a.shot("01-profile-refused")

        # B's lookups.
        look_up(b, " ops.anna ")
        wait_until("A's device on B", lambda: len((b.state() or {}).get("rows") or []) == 1)
        rows = b.state()["rows"]
        if rows[0]["name"] != names[anna] or rows[0]["self"]:
            raise Failure(f"B's lookup rows are {rows}")
        person = b.text("#connect-person") or ""
        if MARKUP_NAME not in person or b.d.run("return !!document.querySelector('#connect-person b');"):
            raise Failure(f"the display name reads {person!r}")
        lookups = [x["target"] for x in peer.say("lookups")["lookups"]]
        if "/v1/connect/lookup?user=ops.anna" not in lookups:
            raise Failure(f"the service saw the lookups {lookups}")
        b.shot("02-lookup")
        look_up(b, "bo@example.com")
        wait_until("B's own device", lambda: [r["self"] for r in (b.state() or {}).get("rows") or []] == [True])
        if "this computer" not in (b.text("#connect-devices") or ""):
            raise Failure(f"B's own device is not marked: {b.text('#connect-devices')!r}")
        look_up(b, "nobody.here")
        wait_until("the not-found text", lambda: b.text("#connect-lookup-error") == NOT_FOUND)

        # A shares its screen on an X display: calls are accepted from now on, and the service is told.
        a.d.click("#connect-accept-incoming")
        wait_until("A's presence", lambda: {"type": "presence", "accept_incoming": True} in sent_by(peer))
        if a.text("#connect-setting-refusal"):
            raise Failure(f"Accept calls was refused: {a.text('#connect-setting-refusal')!r}")
        if not a.d.run("return document.querySelector('#connect-accept-incoming')?.checked === true;"):
            raise Failure("Accept calls is not shown on")

        # Two whole calls: B calls A, A allows control, B sees A's screen, then B ends it. The
        # first meets directly over lo's private address with H.264, the second through the relay
        # with JPEG tiles, as a window whose WebCodecs cannot decode H.264 would.
        ip("addr", "add", PRIVATE_ADDRESS, "dev", "lo")
        show_pattern(a, root)
        typed = show_xterm(a, root)
        probe = b.d.request("POST", b.d.s("/execute/async"), {"script": """
            const done = arguments[arguments.length - 1];
            VideoDecoder.isConfigSupported({codec: 'avc1.42E01F', codedWidth: 3840, codedHeight: 2160, optimizeForLatency: true})
                .then((r) => done(r.supported === true), () => done(false));""", "args": []})
        if not probe:
            raise Failure("this window's WebCodecs does not decode H.264: is gstreamer1.0-libav installed?")

        def b_session():
            sessions = (b.state() or {}).get("sessions") or []
            return sessions[-1] if sessions else {}

        def place_call(rings=True):
            b.d.click("#rail-connect")
            look_up(b, "ops.anna")
            # Signed in as Anna, B is listed beside A, as this computer, without a call button.
            wait_until("A's device to call", lambda: [r["self"] for r in (b.state() or {}).get("rows") or []] in ([False], [True, False], [False, True]))
            b.d.click(".connect-call-control")
            if rings:
                wait_until("the call on A", lambda: a.d.run("return !!document.querySelector('#connect-incoming');"), timeout=30)

        def accepted_call():
            place_call()
            a.d.click("#connect-incoming-control")
            a.d.click("#connect-incoming-accept")
            wait_until("B connected", lambda: b_session().get("state") == "connected", timeout=60)
            wait_until("A's picture on B", lambda: (b_session().get("last_seq") or 0) > 0, timeout=60)

        def a_shares():
            return ((a.state() or {}).get("banner") or {}).get("shares") or []

        for n, (path, codecs) in enumerate((("direct", ["h264", "jpeg"]), ("relay", ["jpeg"]))):
            if path == "relay":
                ip("addr", "del", PRIVATE_ADDRESS, "dev", "lo")
                b.d.run("delete window.VideoDecoder; return typeof window.VideoDecoder;")
            calls_before = sum(1 for m in sent_by(peer) if m.get("type") == "connect")
            place_call()
            caller = a.text("#connect-incoming-caller") or ""
            if "bo" not in caller.lower():
                raise Failure(f"A's dialog names the caller {caller!r}")
            if n == 0:
                a.shot("05-incoming")
            a.d.click("#connect-incoming-control")
            a.d.click("#connect-incoming-accept")
            wait_until("B connected", lambda: b_session().get("state") == "connected", timeout=60)
            offers = [m for m in sent_by(peer) if m.get("type") == "connect"][calls_before:]
            if [m.get("codecs") for m in offers] != [codecs]:
                raise Failure(f"B offered {offers}, not {codecs}")
            if b_session().get("path") != path:
                raise Failure(f"B's path is {b_session().get('path')!r}, not {path}")
            wait_until("A's picture on B", lambda: (b_session().get("last_seq") or 0) > 0
                       and b_session().get("codec") == codecs[0], timeout=60)
            raise_pattern(a)
            try:
                wait_until(f"A's pattern on B's canvas ({codecs[0]})", lambda: pattern_shown(b), timeout=30)
            except Failure as e:
                raise Failure(f"{e}; the canvas shows {canvas_pattern(b)}") from None
            code = b_session().get("sas")
            shares = ((a.state() or {}).get("banner") or {}).get("shares") or []
            if not code or [x.get("sas") for x in shares] != [code]:
                raise Failure(f"the codes differ: B shows {code!r}, A's banner {shares}")
            # Fit mode keeps the whole remote screen inside B's pane, within the pointer's reach.
            inside = b.d.run("""const c = document.querySelector('.remote-canvas').getBoundingClientRect();
                const p = document.querySelector('.remote-picture').getBoundingClientRect();
                return c.height > 0 && c.top >= p.top - 1 && c.bottom <= p.bottom + 1 && c.right <= p.right + 1;""")
            if not inside:
                raise Failure("B's fitted picture reaches past its pane")
            b.shot(f"06-remote-view-{path}-{codecs[0]}")
            if n == 0:
                # While B sees and controls A's screen, A says so across the whole window.
                strip = a.text("#connect-sharing-text") or ""
                if not strip.endswith("is viewing and controlling this screen") or "bo" not in strip.lower():
                    raise Failure(f"A's sharing strip reads {strip!r}")
                a.shot("07-sharing")
                drive_input(a, b, typed)
                b.shot("08-typed")
                a.shot("09-typed")
                drive_wheel(a, b)
                drive_control(a, b)
                drive_clipboard(a, b)
                drive_speed(b, b_session)
            b.d.click("#remote-end")
            wait_until("B's view ended", lambda: b_session().get("state") == "ended", timeout=30)
            wait_until("A's banner gone", lambda: not (((a.state() or {}).get("banner") or {}).get("shares")), timeout=30)
            b.d.click("#rail-connect")


        # Signed in elsewhere: said, then linked again after the back-off.
        a.watch_problems()
        before = peer.say("upgrades")["upgrades"]
        closed = peer.say(f"close {anna} 4001")["closed"]
        if len(closed) != 1 or closed[0].get("ok") is not True:
            raise Failure(f"closing A's link answered {closed}")
        wait_until("A's problem", lambda: "this device signed in to Connect from another window" in a.problems())
        a.shot("03-elsewhere")
        again = wait_until("A's new upgrade", lambda: (lambda u: u if len(u) > len(before) else None)(peer.say("upgrades")["upgrades"]))
        closed_at = closed[0]["at"]
        if again[len(before)]["at"] - closed_at < 1000:
            raise Failure(f"A linked again {again[len(before)]['at'] - closed_at} ms after the close")
        wait_until("A online again", lambda: a.status().get("marks", {}).get("online") is True and a.status().get("problem") is None)

        # A second monitor on A's screen: B's chooser offers it and switches the picture to it,
        # where the pattern sits 700 pixels further left.
        subprocess.run(["xrandr", "--setmonitor", "klv-right", "700/185x900/238+700+0", "none"], env=a.peers.env(),
                       check=True, timeout=30)
        accepted_call()
        raise_pattern(a)
        wait_until("A's pattern on B's canvas (whole screen)", lambda: pattern_shown(b), timeout=30)
        set_option(b, "#remote-display", "1")
        wait_until("B's picture of the second monitor", lambda: b_session().get("canvas") == {"width": 700, "height": 900}
                   and b_session().get("display") == 1, timeout=30)
        try:
            wait_until("A's pattern on B's canvas (second monitor)", lambda: pattern_shown(b, 700, (700, 900)), timeout=30)
        except Failure as e:
            raise Failure(f"{e}; the canvas shows {canvas_pattern(b, 700, (700, 900))}") from None
        b.shot("12-second-monitor")
        subprocess.run(["xrandr", "--delmonitor", "klv-right"], env=a.peers.env(), check=True, timeout=30)

        # A stops sharing from its banner: B's view ends in words, and each audit log holds its
        # side of the call with control.
        if not a.d.run("return !!document.querySelector('#connect-banner-popover');"):
            a.d.click("#connect-banner-line")
        a.shot("13-banner-popover")
        a.d.click("#connect-banner-stop")
        wait_until("B's view ended by A", lambda: b_session().get("state") == "ended", timeout=30)
        if b_session().get("end_reason") != "peer_ended" or b.text("#remote-state") != "The other computer ended the session.":
            raise Failure(f"B's view ended with {b_session().get('end_reason')!r}: {b.text('#remote-state')!r}")
        for dev, action in ((a, "remote_connect.incoming"), (b, "remote_connect.outgoing")):
            rows = App(dev.d).ok("audit_log_list", {"query": {"action": action, "limit": 50}})["entries"]
            if not [r for r in rows if "control" in (r.get("detail") or "")]:
                raise Failure(f"{dev.name}'s audit log holds {action} as {rows}")
        wait_until("A's banner gone after it stopped sharing", lambda: not a_shares(), timeout=30)
        accepted_call()

        # A locks while sharing: B's view ends in words, and the sharing with it.
        locked_at = time.monotonic()
        lock(a)
        wait_until("B's view ended by A's lock", lambda: b_session().get("state") == "ended", timeout=30)
        print(f"connect online e2e: B saw A's lock after {time.monotonic() - locked_at:.1f} s")
        if b_session().get("end_reason") != "peer_locked" or b.text("#remote-state") != "The other computer was locked.":
            raise Failure(f"B's view ended with {b_session().get('end_reason')!r}: {b.text('#remote-state')!r}")
        b.shot("13-host-locked")
        unlock(a)
        wait_until("A's banner gone after its lock", lambda: not a_shares(), timeout=30)

        # B locks while viewing: its view ends with app_locked, told to A as peer_locked.
        accepted_call()
        lock(b)
        unlock(b)
        b.d.click("#rail-connect")
        if [s.get("end_reason") for s in ((b.state() or {}).get("sessions") or [])][-1:] != ["app_locked"]:
            raise Failure(f"B's view ended with {b.state().get('sessions')}")
        wait_until("A's banner gone after B's lock", lambda: not a_shares(), timeout=30)
        a.d.wait_toast("Screen sharing ended: The other computer was locked.")
        a.shot("14-viewer-locked")

        # B cancels while A's dialog rings: the dialog closes, saying why.
        place_call()
        wait_until("B's call ringing", lambda: b.d.run(
            "const e = document.querySelector('#remote-cancel'); return !!e && !e.disabled;"), timeout=30)
        b.d.click("#remote-cancel")
        wait_until("A's dialog closed", lambda: not a.d.run("return !!document.querySelector('#connect-incoming');"), timeout=30)
        closed = ((a.state() or {}).get("dialog") or {}).get("closed") or {}
        if closed.get("reason") != "cancelled":
            raise Failure(f"A's dialog closed with {closed}")
        wait_until("B's call ended", lambda: b_session().get("state") == "ended", timeout=30)
        b.shot("15-cancelled")
        # A's lock left it on the Lock screen: back to Connect, whose status is read next.
        a.d.click("#rail-connect")
        wait_until("A's Connect screen", lambda: a.status().get("marks", {}).get("online") is True)

        # Revoked: 4401, shown as signed out.
        peer.say(f"revoke {anna}")
        wait_until("A signed out of Connect", lambda: a.status().get("problem") == "Signed out of Kelvantrim.")
        if a.status().get("marks", {}).get("online"):
            raise Failure("A still shows online")
        a.shot("04-signed-out")

        # Signing out through the Account screen ends B's link.
        if len(peer.say("links")["links"]) != 1:
            raise Failure(f"the service links {peer.say('links')}")
        b.d.click("#rail-account")
        b.d.click("#account-sign-out")
        wait_until("the sign-out confirmation", lambda: b.d.run("return !!document.querySelector('#account-sign-out-dialog');"))
        b.d.click("#account-sign-out-confirm")
        wait_until("B signed out", lambda: b.d.run("return window.__klvTest.account.state;") == "signed_out", timeout=30)
        wait_until("B's link closed", lambda: peer.say("links")["links"] == [])
        # Closed cleanly: no problem from that link, and no new attempt once signed out.
        b.d.click("#rail-connect")
        wait_until("B's status signed out", lambda: b.status().get("marks", {}).get("signedIn") is False)
        if b.status().get("problem") is not None:
            raise Failure(f"B's status shows {b.status().get('problem')!r} after signing out")


        # Locked: the commands are refused by the gate, and the form is still there after the unlock.
        app = App(a.d)
        lock(a)
        for name, args in COMMANDS:
            reply = app.invoke(name, args)
            if (reply.get("error") or {}).get("code") != "app.locked":
                raise Failure(f"{name} while locked: {reply}")
        unlock(a)
        a.d.click("#rail-connect")
        wait_until("the form after the unlock", lambda: a.value("#connect-handle") == "an")
        if a.value("#connect-display-name") != MARKUP_NAME:
            raise Failure(f"the display name field holds {a.value('#connect-display-name')!r} after the unlock")

        # B signs in as Anna, so the service calls both her devices, and A answers calls from her
        # own devices by itself only when the caller proves it holds her account key; A's window
        # does not have the focus, so the desktop is told who is viewing.
        sign_out(a)
        sign_in(a, peer, anna)
        sign_in(b, peer, anna)
        peer.say("learn")
        a.d.click("#rail-connect")
        wait_until("A online as Anna again", lambda: a.status().get("marks", {}).get("online") is True, timeout=30)
        if not a.d.run("return document.querySelector('#connect-auto-accept-own').checked;"):
            a.d.click("#connect-auto-accept-own")
        wait_until("A answering its own devices", lambda: a.d.run(
            "return document.querySelector('#connect-auto-accept-own').checked;") and not a.text("#connect-setting-refusal"))
        a.d.run("""window.__klvRang = false;
            new MutationObserver(() => { if (document.querySelector('#connect-incoming')) window.__klvRang = true; })
                .observe(document.body, { subtree: true, childList: true });
            return true;""")
        subprocess.run(["sh", "-c", "xdotool search --onlyvisible --name klv-xterm windowraise windowfocus"],
                       env=a.peers.env(), check=True, timeout=30)
        b.d.click("#rail-connect")
        wait_until("B online as Anna", lambda: b.status().get("marks", {}).get("online") is True, timeout=30)
        b_device = (b.status().get("computer") or "").removeprefix("This computer: ")
        notices_before = len(notifier.seen())
        # Neither device holds the sync account key here, so the service's word that B is one of
        # Anna's own devices proves nothing: the call rings on A as any other call does, and is
        # answered only by the operator there.
        place_call(rings=True)
        a.shot("16-own-account-call-rings")
        if b_session().get("state") == "connected":
            raise Failure("A answered by itself on the service's word alone")
        a.d.click("#connect-incoming-accept")
        wait_until("B's call accepted on A", lambda: b_session().get("state") == "connected", timeout=60)
        notice = wait_until("A's notice of the viewer", lambda: notifier.seen()[notices_before:])[0]
        # The names are the caller's own, so their markup arrives escaped.
        if notice.get("summary") != "Kelvantrim Connect" or notice.get("body") != f"{html.escape(MARKUP_NAME, quote=False)} · {b_device}":
            raise Failure(f"A's notice reads {notice}")
        a.shot("17-accepted-own-account-call")
        b.d.click("#remote-end")
        wait_until("A's banner gone after the answered call", lambda: not a_shares(), timeout=30)

        ok = True
        print(f"connect online e2e: passed in {time.monotonic() - started:.1f} s; screenshots in {artefacts}")
    except Failure as e:
        dev = a or b
        report_failure("connect online e2e", e, dev.peers if dev else None,
                       lambda: [d.shot("failure") for d in (a, b) if d],
                       lambda: json.dumps({"a": a.state() if a else None, "b": b.state() if b else None}))
    finally:
        for dev in (a, b):
            if dev:
                try:
                    dev.stop()
                except Exception as e:  # noqa: BLE001 - the other device still stops
                    print(f"stopping {dev.name}: {e}")
        if notifier:
            notifier.stop()
        if peer:
            peer.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
