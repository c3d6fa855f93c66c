#!/usr/bin/python3
"""What the terminal pane shows on the X server, under software GL, end to end.

usage: terminal_paint_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The harness of e2e_test.py (a private Xvfb, with Mesa's software rasteriser and WebKit composited
without DMA-BUF, as the application sets it up) against the loopback sshd of the C++ fixture. The
checks read the X server's own picture, not the page's state: a line counts as painted when the
cells holding ink on that row of the pane are exactly the cells the buffer has text in. Painted
without further output: the prompt after sign-in, the output and the next prompt after each of 100
short commands, and the pane shown again after it gave its WebGL context back while another
screen was shown.
Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App, open_terminal  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

COMMANDS = 100
PROMPT = r"[$#] ?$"
# The terminal's background (xterm_view.ts) and how far a pixel must be from it to count as ink.
BACKGROUND = (14, 18, 25)
INK = 60
# Long enough for a frame of the sanitizer build on a busy machine; a pane one update behind
# stays unpainted however long it waits.
PAINT_TIMEOUT = 15


class Screen:
    """The X server's picture of one pane, in the pane's cells."""

    def __init__(self, driver, app, display, session):
        self.driver, self.app, self.display, self.session = driver, app, display, session
        rect = driver.request("GET", driver.s("/window/rect"))
        inner = driver.run("return [window.innerWidth, window.innerHeight, devicePixelRatio];")
        # Without a window manager the window sits at the screen's origin, its page filling it:
        # the page's pixels are the screen's.
        if (rect["x"], rect["y"]) != (0, 0) or inner != [rect["width"], rect["height"], 1]:
            raise Failure(f"the window is at {rect} with a page of {inner}: its pixels are not the screen's")
        self.width = rect["width"]
        self.height = rect["height"]

    def geometry(self):
        box = self.driver.run("""
            const s = document.querySelector(".pane[data-session='" + arguments[0] + "'] .xterm-screen");
            if (!s) return null;
            const r = s.getBoundingClientRect();
            return { left: r.left, top: r.top, width: r.width, height: r.height };""", self.session)
        pane = [p for p in self.app.panes() if p["sessionId"] == self.session][0]
        return box, pane

    def grab(self):
        out = subprocess.run(f"xwd -root -silent -display {self.display} | convert xwd:- -depth 8 rgb:-",
                             shell=True, capture_output=True, check=True, timeout=60).stdout
        if len(out) != self.width * self.height * 3:
            raise Failure(f"the screen's picture has {len(out)} bytes, not {self.width}x{self.height}x3")
        return out

    def ink(self, pixels, box, pane, row):
        """The first and last cell of `row` holding ink, or None."""
        cell_w = box["width"] / pane["cols"]
        cell_h = box["height"] / pane["rows"]
        top = round(box["top"] + row * cell_h)
        left = round(box["left"])
        right = round(box["left"] + box["width"])
        cells = set()
        for y in range(top, round(box["top"] + (row + 1) * cell_h)):
            at = (y * self.width + left) * 3
            line = pixels[at:at + (right - left) * 3]
            for x in range(right - left):
                r, g, b = line[3 * x], line[3 * x + 1], line[3 * x + 2]
                if abs(r - BACKGROUND[0]) + abs(g - BACKGROUND[1]) + abs(b - BACKGROUND[2]) > INK:
                    cells.add(int(x // cell_w))
        return (min(cells), max(cells)) if cells else None

    def wanted(self, pane, lines):
        """The shown rows of the last `lines` of the buffer, and their text's first and last cell."""
        text = self.app.buffer(self.session).split("\n")
        if any(len(line) > pane["cols"] for line in text):
            raise Failure("a line of the buffer wraps: its rows cannot be counted from the text")
        bottom = min(len(text), pane["rows"]) - 1
        rows = []
        for back in range(lines):
            line = text[len(text) - 1 - back]
            stripped = line.strip()
            extent = (line.index(stripped[0]), len(line.rstrip()) - 1) if stripped else None
            rows.append((bottom - back, line, extent))
        return rows

    def painted(self, lines, what):
        """Waits until the last `lines` of the buffer are painted as they are, with nothing typed
        or written meanwhile; the prompt's row may also hold the cursor, a cell or two after it."""
        box, pane = self.geometry()
        rows = self.wanted(pane, lines)
        seen = {}

        def looks_right():
            pixels = self.grab()
            for row, _line, extent in rows:
                got = self.ink(pixels, box, pane, row)
                seen[row] = got
                if extent is None or got is None:
                    if got != extent:
                        return False
                elif got[0] != extent[0] or not extent[1] <= got[1] <= extent[1] + (2 if row == rows[0][0] else 0):
                    return False
            return True

        try:
            wait_until(what, looks_right, timeout=PAINT_TIMEOUT, every=0.02)
        except Failure:
            raise Failure(f"{what}: rows {[(r, l) for r, l, _ in rows]} hold ink at {seen}, "
                          f"not at {[e for _, _, e in rows]}") from None


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-paint-e2e-")
    peers = None
    peer = None
    driver = None
    ok = False

    def shot(name):
        x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"), settle=False)

    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        sanitizers = sanitizer_env(suppressions)
        driver = start_webdriver(peers, sanitizers, artefacts)
        start_app(driver, exe, peers.home)
        app = App(driver)
        sshd = servers["key"]
        added = subprocess.run([exe, "add", "--name", "web-1", "--host", sshd["host"], "--port", str(sshd["port"]),
                                "--user", sshd["user"], "--key", sshd["key"]],
                               env=peers.env(sanitizers), capture_output=True, text=True, timeout=120)
        if added.returncode != 0:
            raise Failure(f"kelvantrim add: {added.stdout} {added.stderr}")
        server = {s["name"]: s for s in app.ok("servers_list")}["web-1"]["id"]
        report = app.ok("ssh_host_identity_inspect", {"serverId": server})
        app.ok("ssh_host_identity_trust", {"serverId": server, "fingerprints": [k["fingerprint"] for k in report["keys"]]})

        first = open_terminal(driver, app, "web-1")
        app.wait_buffer(first, PROMPT, "the prompt after sign-in")
        # A focused terminal's blinking cursor repaints it twice a second, which would hide a
        # pane left behind: nothing in the page keeps the focus.
        driver.run("document.activeElement && document.activeElement.blur(); return true;")
        renderer = [p for p in app.panes() if p["sessionId"] == first][0]["renderer"]
        if renderer != "webgl":
            raise Failure(f"the pane draws with {renderer}, not WebGL: the window gives no WebGL2 context")
        screen = Screen(driver, app, peers.display, first)
        screen.painted(1, "the prompt after sign-in to be painted")
        shot("01-prompt-after-sign-in")

        # Each command prints a line of its own length, so that a row painted one update late
        # never matches.
        for n in range(1, COMMANDS + 1):
            width = 3 + (n * 7) % 60
            app.type_into(first, f"printf '%0{width}d\\n' 0\r")
            app.wait_buffer(first, rf"^0{{{width}}}\n.*{PROMPT}", f"the output of command {n}")
            focused = driver.run("const a = document.activeElement; return !!a && !!a.closest('.pane');")
            if focused:
                raise Failure("a terminal took the focus during the commands")
            screen.painted(2, f"the output of command {n} and the next prompt to be painted")
        shot("02-after-commands")

        # Hidden by another screen for longer than the pane keeps its WebGL context, then shown
        # again: a new context draws what the buffer holds, again without further output.
        driver.click("#rail-servers")
        wait_until("the hidden pane to give its WebGL context back", lambda: [
            p for p in app.panes() if p["sessionId"] == first][0]["renderer"] == "dom")
        driver.click("#rail-terminals")
        wait_until("the pane shown again to draw with WebGL", lambda: [
            p for p in app.panes() if p["sessionId"] == first][0]["renderer"] == "webgl")
        screen.painted(2, "the pane shown again to be painted")
        shot("03-shown-again")

        driver.end()
        ok = True
        print(f"terminal paint e2e: passed; {COMMANDS} commands; screenshots in {artefacts}")
    except Failure as e:
        report_failure("terminal paint e2e", e, peers, lambda: shot("failure"), lambda: json.dumps(App(driver).panes()))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
