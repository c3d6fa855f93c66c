"""The window tests' shared start: a private home, X server, D-Bus session and Secret Service
(`Peers`), WebKitWebDriver and the application under it, the loopback sshd peer, the wait on a
condition, screenshots and failure reports, and the lock steps (set a passphrase, lock, unlock)."""
import atexit
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from datetime import datetime


# Each window test is a process of its own with a home folder of its own, removed at its end: the
# programs it starts beside the application (asciinema, tmux, ssh-keygen, node, …) keep their state
# where no other test running beside it and no earlier run looks, and the machine's home does not
# matter. The XDG base folders follow HOME.
_PRIVATE_HOME = tempfile.mkdtemp(prefix="klv-e2e-home-")
os.environ["HOME"] = _PRIVATE_HOME
for _name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
    os.environ.pop(_name, None)
atexit.register(shutil.rmtree, _PRIVATE_HOME, True)

PASSPHRASE = "correct horse battery staple"
# The application's data folder, under the private home.
DATA = ".local/share/app.kelvantrim.desktop"
WRONG = "incorrect horse battery"
TIMEOUT = 60.0  # the sanitizer build starts slowly on a busy machine
CONTROL = "\ue009"  # WebDriver's key codes
ENTER = "\ue007"
CTRL_DOWN = "ctrl-down"
CTRL_UP = "ctrl-up"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"  # a web element in scripts' arguments


class Failure(Exception):
    pass


def wait_until(what, condition, timeout=TIMEOUT, every=0.05):
    """Polls `condition` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            value = condition()
            if value:
                return value
        except (Failure, OSError, urllib.error.URLError) as e:  # not ready yet
            last = e
        time.sleep(every)
    raise Failure(f"timed out waiting for {what}" + (f" (last: {last})" if last else ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peers:
    """Xvfb, a private bus with gnome-keyring, in one private folder."""
    def __init__(self, root, screen="1400x900x24"):
        self.root = root
        self.procs = []
        for sub in ("home", "run", "saved"):
            os.makedirs(os.path.join(root, sub), mode=0o700)
        self.home = os.path.join(root, "home")
        self.saved = os.path.join(root, "saved")
        self.display = ""
        self.bus = ""
        try:
            self._start(screen)
        except BaseException:  # peers that never all started are nobody's to stop later
            self.stop()
            raise

    def _start(self, screen):
        root = self.root
        read, write = os.pipe()
        # -noreset: when its last client leaves (an instance of the application that quit), an X
        # server that resets can leave the first client of its next generation unanswered, accepted
        # but never read (a window test's second start then waits for the display for good).
        self.spawn(["Xvfb", "-displayfd", str(write), "-noreset", "-nolisten", "tcp",
                    "-screen", "0", screen], pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise Failure("Xvfb did not report a display")
        self.display = ":" + number
        bus = os.path.join(root, "bus")
        conf = os.path.join(root, "bus.conf")
        with open(conf, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={bus}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
""")
        self.bus = "unix:path=" + bus
        self.spawn(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"])
        wait_until("the private bus", lambda: os.path.exists(bus))
        keyring = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                             stdin=subprocess.PIPE)
        keyring.stdin.write(b"test-pass")
        keyring.stdin.close()
        wait_until("the Secret Service", lambda: b"true" in self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                          "org.freedesktop.DBus.NameHasOwner",
                                                                          "org.freedesktop.secrets"))
        wait_until("the login collection", lambda: b"/collection/login" in self.gdbus(
            "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "default"))

    def env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "DISPLAY": self.display,
        # (empty until the peers exist: Xvfb and the bus themselves need neither)
            "GDK_BACKEND": "x11",
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
        }
        env.update(extra or {})
        return env

    def gdbus(self, dest, path, method, *args):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method, *args],
                           env=self.env(), capture_output=True, timeout=10)
        return r.stdout if r.returncode == 0 else b""

    def spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=kw.pop("env", None) or self.env(), start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def stop(self):
        # Each peer leads its own process group, which holds what it started (the driver's
        # application and its web processes among them).
        for proc in reversed(self.procs):
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(proc.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    proc.wait(10)
                    break
                except subprocess.TimeoutExpired:
                    continue


class WebDriver:
    """The plain W3C protocol over HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None
        self.display = None

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise Failure(f"{method} {path}: HTTP {e.code} {detail[:300]}") from None
        except TimeoutError:  # a failure, so that the test reports it with the application's log
            raise Failure(f"{method} {path}: no answer within {TIMEOUT:.0f} s") from None

    def start(self, binary, args):
        # An instance that was told to quit can still be alive for many seconds (the leak check of
        # a sanitizer build symbolizes at exit) while it holds its connection to the test's X
        # server; a new instance started beside it could wait for the display until the test gave
        # up. The next one starts once the last is gone.
        wait_until("the previous instance to exit", lambda: not self.instances(binary), timeout=120)
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}})
        self.sid = value["sessionId"]

    def instances(self, binary):
        """The running application processes started with --automation on this test's display.
        A test in a network namespace of its own has X servers whose display numbers can equal
        those of servers outside, so the namespace must match as well."""
        exe, found = os.path.realpath(binary), []
        netns = os.stat("/proc/self/ns/net").st_ino
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") != exe:
                    continue
                if os.stat(f"/proc/{pid}/ns/net").st_ino != netns:
                    continue
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"--automation" not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"DISPLAY={self.display}".encode() not in f.read().split(b"\0"):
                        continue
                found.append(int(pid))
            except OSError:
                continue
        return found

    def attach(self, address):
        """A session with a program already running whose inspector server listens at
        `address` (host:port), such as one that started itself again."""
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"targetAddress": address}}}})
        self.sid = value["sessionId"]

    def end(self):
        try:
            self.request("DELETE", f"/session/{self.sid}")
        except Failure as e:
            if "HTTP 404" not in str(e):  # the application had already gone
                raise
        self.sid = None

    def s(self, path):
        return f"/session/{self.sid}{path}"

    def run(self, script, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def element(self, css):
        value = self.request("POST", self.s("/element"), {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css):
        wait_until(f"{css} to be enabled", lambda: self.run(
            "const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", css))
        # WebKitWebDriver does not scroll a pane inside the page, so a button at the clipped edge
        # of a scrolled pane (the Servers detail pane) is "not interactable"; the middle of the
        # view also keeps it clear of the status line.
        self.run("document.querySelector(arguments[0]).scrollIntoView({ block: 'center', inline: 'nearest' }); return true;", css)
        self.request("POST", self.s(f"/element/{self.element(css)}/click"), {})

    def type(self, css, text):
        wait_until(f"{css} to be enabled", lambda: self.run(
            "const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", css))
        element = self.element(css)
        self.request("POST", self.s(f"/element/{element}/clear"), {})
        # WebKit's clear fires change but no input event, so a field the page controls keeps its
        # old text in the page's state, and a render before the first key puts that text back in
        # front of the keys. Emptied again with the input event a user's deleting makes, in one
        # script so that no render comes between, the page holds the field empty.
        self.run("arguments[0].value = ''; arguments[0].dispatchEvent(new Event('input', { bubbles: true })); return true;",
                 {ELEMENT_KEY: element})
        self.request("POST", self.s(f"/element/{element}/value"), {"text": text})

    def text(self, css):
        return self.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def wait_text(self, css, needle):
        return wait_until(f"'{needle}' in {css}", lambda: needle in (self.text(css) or "") and self.text(css))

    def toasts(self):
        return self.run("return Array.from(document.querySelectorAll('.toast .toast-text'), (t) => t.textContent);")

    def wait_toast(self, needle):
        return wait_until(f"a toast with '{needle}'", lambda: [t for t in self.toasts() if needle in t])

    def keys(self, *values):
        """Presses and releases each key in turn; CTRL_DOWN/CTRL_UP hold the control key."""
        actions = []
        for v in values:
            if v in (CTRL_DOWN, CTRL_UP):
                actions.append({"type": "keyDown" if v == CTRL_DOWN else "keyUp", "value": CONTROL})
            else:
                actions += [{"type": "keyDown", "value": v}, {"type": "keyUp", "value": v}]
        self.request("POST", self.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.request("DELETE", self.s("/actions"))

    def screenshot(self, path):
        png = base64.b64decode(self.request("GET", self.s("/screenshot")))
        with open(path, "wb") as f:
            f.write(png)


def log_text(home):
    try:
        with open(os.path.join(home, ".local/share/app.kelvantrim.desktop/logs/startup.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def sanitizer_env(suppressions):
    """What the sanitizer build's processes are run with: the leak suppressions, and the options
    of the test run or their defaults."""
    return {"LSAN_OPTIONS": "suppressions=" + suppressions,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0"),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")}


def start_webdriver(peers, env, artefacts):
    """WebKitWebDriver on a free port with `env`, its log in the artefact folder; its client once
    it answers."""
    port = free_port()
    peers.spawn(["WebKitWebDriver", f"--port={port}"], env=peers.env(env),
                stdout=open(os.path.join(artefacts, "webdriver.log"), "wb"), stderr=subprocess.STDOUT)
    driver = WebDriver(port)
    driver.display = peers.display
    wait_until("the WebDriver", lambda: driver.request("GET", "/status"))
    return driver


def x_screenshot(driver, display, path, settle=True):
    """The X server's picture: WebKit's own screenshot can wait for a presentation that does not
    come under Xvfb (the terminals screen never gets one). With `settle`, two animation frames of
    the driven window first, so that its last change is painted."""
    if settle:
        driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[arguments.length - 1];
            requestAnimationFrame(() => requestAnimationFrame(() => done(true)));""", "args": []})
    subprocess.run(f"xwd -root -silent -display {display} | convert xwd:- '{path}'", shell=True, check=True, timeout=60)


def start_sshd_peer(peer_exe, artefacts, args=()):
    """Starts the loopback OpenSSH servers of klv_sshd_peer (tests/ui/sshd_peer.cpp), its log in
    the artefacts folder; returns the process (which stops when its input closes) and the servers
    it printed. A peer that cannot start is stopped before the failure is raised. `args` go to
    the peer ("--hosts")."""
    peer = subprocess.Popen([peer_exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            stderr=open(os.path.join(artefacts, "sshd-peer.log"), "w"), start_new_session=True)
    try:
        servers = json.loads(peer.stdout.readline())
        if "error" in servers:
            raise Failure("the sshd peer did not start: " + servers["error"])
    except BaseException:
        os.killpg(peer.pid, signal.SIGKILL)
        peer.wait()
        raise
    return peer, servers


def stop_sshd_peer(peer):
    """Stops a peer of start_sshd_peer: its input closes, and a peer still there after 30 s is
    killed with its servers."""
    if not peer:
        return
    peer.stdin.close()
    try:
        peer.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(peer.pid, signal.SIGKILL)
        peer.wait()


def report_failure(what, error, peers, screenshot, details=None):
    """What a failed window test leaves its reader: the failure, a screenshot of the window (taken
    by `screenshot`), what `details` returns (the window may be gone, so both may fail) and the end
    of the application's log."""
    print(f"{what}: FAILED: {error}", file=sys.stderr)
    try:
        screenshot()
        if details:
            print(details(), file=sys.stderr)
    except Exception as e:  # the window may be gone
        print(f"no failure screenshot: {e}", file=sys.stderr)
    if peers:
        print(log_text(peers.home)[-4000:], file=sys.stderr)


def start_app(driver, exe, home):
    driver.start(exe, ["--automation"])
    wait_until("the page to be ready", lambda: driver.run("return document.body.dataset.ready === 'true';"))


def _exists(driver, css):
    return driver.run("return !!document.querySelector(arguments[0]);", css)


def set_passphrase(driver, passphrase):
    """Sets the workspace's first passphrase from the rail's lock settings."""
    driver.click("#rail-lock")
    driver.wait_text("#lock-summary", "No passphrase is set")
    driver.type("#lock-next", passphrase)
    driver.type("#lock-confirm", passphrase)
    driver.click("#lock-set")
    driver.wait_text("#lock-summary", "A passphrase protects this workspace.")


def lock_by_keys(driver):
    """Locks with Ctrl+L and waits for the locked screen."""
    driver.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true, bubbles: true }));")
    wait_until("the locked screen", lambda: _exists(driver, "#unlock-passphrase"))


def unlock(driver, passphrase):
    """Unlocks from the locked screen and waits until it has gone."""
    driver.type("#unlock-passphrase", passphrase)
    driver.click("#unlock")
    wait_until("the unlock", lambda: not _exists(driver, "#unlock-passphrase"))


def stamp(text):
    """Seconds since the epoch of a time as the application writes it (ISO 8601)."""
    return datetime.fromisoformat(text).timestamp()
