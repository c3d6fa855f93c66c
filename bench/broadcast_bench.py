#!/usr/bin/python3
"""Broadcast input in the real window: a key typed into a group of eight SSH terminals.

usage: broadcast_bench.py <kelvantrim> <sshd peer>

The executable under WebKitWebDriver on a private X server, bus and Secret Service (the harness
of tests/ui/e2e_test.py), against the loopback sshd of the C++ fixture. Only a build that accepts
--automation can be driven: the benchmark build (scripts/build bench; scripts/bench runs this on
it) or the sanitizer test build; the figures are that build's.

Eight panes on the server, four in the shown tab and four in a hidden one, joined into one group
through the broadcast dialog, and a ninth pane outside the group in a tab of its own. A key typed
into the group's first pane (through xterm's own input, as the keyboard's keys go) is timed inside
the page until its echo has been parsed in each of the eight panes; the same key typed into the
ninth pane alone is timed until its own echo. The two alternate, $KLV_BENCH_SAMPLES (200) of each,
at a typist's pace; p50 and p99 of the group's last pane and of the lone pane, and their ratio.

Outside reference: tmux with `synchronize-panes` over eight `ssh -tt` panes to the same sshd, the
key sent by a control-mode client (`send-keys`, which tmux hands to every synchronized pane),
timed until each pane's `%output` with the echo arrives; beside it a lone pane in a window of its
own. tmux draws nothing here, so its figures hold no terminal emulator.
Standard library only; prints one line per figure and a JSON summary.
"""
import json
import os
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
from e2e_test import Failure, Peers, WebDriver, free_port, start_app, wait_until  # noqa: E402
from terminals_e2e_test import CTRL, SHIFT, App, open_terminal, press  # noqa: E402

SAMPLES = int(os.environ.get("KLV_BENCH_SAMPLES", "200"))
GROUP = 8
PACE = 0.05  # seconds between keys, so that each key's echo is timed on its own
LINE = 60  # keys on a line before it is cleared


def run_async(driver, script, *args):
    return driver.request("POST", driver.s("/execute/async"), {"script": script, "args": list(args)})


def key_echo(driver, source, ids, key, suffix):
    return run_async(driver, """
        const done = arguments[arguments.length - 1];
        window.__klvTest.keyEcho(arguments[0], arguments[1], arguments[2], arguments[3]).then(done, (e) => done({error: String(e)}));
    """, source, ids, key, suffix)


def quantiles(values):
    ordered = sorted(values)
    return {"p50": round(ordered[len(ordered) // 2], 2), "p99": round(ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))], 2)}


def window_figures(driver, app):
    def opened(sid):
        wait_until("the terminal to open", lambda: any(p["sessionId"] == sid and p["state"] == "open" for p in app.panes()), timeout=120)
        app.wait_buffer(sid, r"[$#] ?$", "a shell prompt", timeout=120)
        return sid

    def tab_of_four():
        first = opened(open_terminal(driver, app, "bench"))
        sessions = [first]
        for _ in range(3):
            before = {p["sessionId"] for p in app.panes()}
            driver.run("document.querySelector(\".pane[data-session='\" + arguments[0] + \"'] .xterm-helper-textarea\").focus();", first)
            press(driver, CTRL, SHIFT, "e")
            sessions.append(opened(wait_until("the split pane", lambda: [p["sessionId"] for p in app.panes() if p["sessionId"] not in before])[0]))
        return sessions

    shown = tab_of_four()
    hidden = tab_of_four()
    lone = opened(open_terminal(driver, app, "bench"))
    group = shown + hidden
    tab = driver.run("return window.__klvTest.tabs().find((t) => t.sessions.includes(arguments[0])).key;", shown[0])
    driver.click(f".term-tab[data-tab='{tab}'] .term-tab-title")
    driver.run("document.querySelector(\".pane[data-session='\" + arguments[0] + \"'] .xterm-helper-textarea\").focus();", shown[0])
    press(driver, CTRL, SHIFT, "b")
    wait_until("the broadcast choice", lambda: app.exists("#broadcast-choose .broadcast-list"))
    for sid in hidden:
        driver.click(f"#broadcast-choose li[data-session='{sid}'] input")
    driver.click("#broadcast-start")
    wait_until("the group", lambda: driver.run("return document.querySelectorAll('.broadcasting-text').length;") == GROUP)

    prompt_line = app.buffer(lone).rstrip().splitlines()[-1].rstrip()
    last, first, alone = [], [], []
    typed = {"group": "", "lone": ""}

    def clear(source, ids, which):
        key_echo(driver, source, [], "\x15", "")
        for sid in ids:
            wait_until("the line to clear", lambda: app.buffer(sid).rstrip().endswith(prompt_line))
        typed[which] = ""

    for i in range(SAMPLES):
        if len(typed["group"]) >= LINE:
            clear(group[0], group, "group")
            clear(lone, [lone], "lone")
        typed["group"] += "x"
        times = key_echo(driver, group[0], group, "x", typed["group"])
        if not isinstance(times, list) or min(times) < 0:
            raise Failure(f"the group's echo gave {times}")
        last.append(max(times))
        first.append(times[0])
        time.sleep(PACE)
        typed["lone"] += "x"
        times = key_echo(driver, lone, [lone], "x", typed["lone"])
        if not isinstance(times, list) or min(times) < 0:
            raise Failure(f"the lone pane's echo gave {times}")
        alone.append(times[0])
        time.sleep(PACE)
    driver.click(f".pane[data-session='{shown[0]}'] .broadcast-stop")
    result = {"group_last_ms": quantiles(last), "group_first_ms": quantiles(first), "lone_ms": quantiles(alone), "samples": SAMPLES}
    result["last_over_lone_p50"] = round(result["group_last_ms"]["p50"] / result["lone_ms"]["p50"], 2)
    return result


class Tmux:
    """A tmux server of its own with a synchronized window of eight ssh panes and a lone pane in
    another window; a control-mode client sends the keys and reads each pane's output."""

    def __init__(self, sshd, root):
        self.name = f"klv-bc-{os.getpid()}"
        ssh = shlex.join(["ssh", "-F", "/dev/null", "-i", sshd["key"], "-p", str(sshd["port"]), "-o", "IdentitiesOnly=yes",
                          "-o", "UserKnownHostsFile=" + sshd["known_hosts"], "-o", "StrictHostKeyChecking=yes",
                          "-o", "BatchMode=yes", "-tt", f"{sshd['user']}@{sshd['host']}"])
        env = {**os.environ, "TMUX_TMPDIR": root}
        self.env = env
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "bc", "-x", "200", "-y", "60", ssh)
        for _ in range(GROUP - 1):
            self.tmux("split-window", "-t", "bc:0", ssh)
            self.tmux("select-layout", "-t", "bc:0", "tiled")
        self.tmux("new-window", "-t", "bc:1", ssh)
        self.tmux("setw", "-t", "bc:0", "synchronize-panes", "on")
        self.group = self.tmux("list-panes", "-t", "bc:0", "-F", "#{pane_id}").split()
        self.lone = self.tmux("list-panes", "-t", "bc:1", "-F", "#{pane_id}").split()[0]
        for pane in self.group + [self.lone]:
            wait_until("a prompt in the tmux pane", lambda: self.tmux("capture-pane", "-p", "-t", pane).rstrip().endswith(("#", "$")), timeout=60)
        self.client = subprocess.Popen(["tmux", "-L", self.name, "-C", "attach", "-t", "bc"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, env=env, bufsize=0)
        self.pending = b""

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.name, *args], env=self.env, check=True, capture_output=True, text=True, timeout=30).stdout

    def echo(self, target, panes, key):
        """Milliseconds from sending `key` to `target` until each of `panes` has output holding it."""
        waiting = set(panes)
        times = {}
        start = time.monotonic()
        self.client.stdin.write(f"send-keys -t {target} {key}\n".encode())
        deadline = start + 30
        while waiting:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.client.stdout], [], [], left)[0]:
                raise Failure(f"tmux: no echo from {sorted(waiting)}")
            self.pending += os.read(self.client.stdout.fileno(), 1 << 16)
            now = time.monotonic()
            *lines, self.pending = self.pending.split(b"\n")
            for line in lines:
                parts = line.split(b" ", 2)
                if len(parts) == 3 and parts[0] == b"%output" and parts[1].decode() in waiting and key.encode() in parts[2]:
                    pane = parts[1].decode()
                    waiting.discard(pane)
                    times[pane] = (now - start) * 1000
        return [times[p] for p in panes]

    def stop(self):
        try:
            self.client.stdin.close()
            self.client.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.client.kill()
        subprocess.run(["tmux", "-L", self.name, "kill-server"], env=self.env, capture_output=True, timeout=30)


def tmux_figures(sshd, root):
    term = Tmux(sshd, root)
    try:
        last, alone = [], []
        for i in range(SAMPLES):
            if i % LINE == LINE - 1:
                term.tmux("send-keys", "-t", term.group[0], "C-u")
                term.tmux("send-keys", "-t", term.lone, "C-u")
            last.append(max(term.echo(term.group[0], term.group, "x")))
            time.sleep(PACE)
            alone.append(term.echo(term.lone, [term.lone], "x")[0])
            time.sleep(PACE)
        result = {"group_last_ms": quantiles(last), "lone_ms": quantiles(alone)}
        result["last_over_lone_p50"] = round(result["group_last_ms"]["p50"] / result["lone_ms"]["p50"], 2)
        return result
    finally:
        term.stop()


def main():
    exe, peer_exe = sys.argv[1:3]
    root = tempfile.mkdtemp(prefix="klv-bc-bench-")
    peers = Peers(root)
    peer = subprocess.Popen([peer_exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    figures = {}
    try:
        servers = json.loads(peer.stdout.readline())
        sshd = servers["key"]
        port = free_port()
        peers.spawn(["WebKitWebDriver", f"--port={port}"], env=peers.env({"ASAN_OPTIONS": "detect_leaks=0"}))
        driver = WebDriver(port)
        wait_until("the WebDriver", lambda: driver.request("GET", "/status"))
        start_app(driver, exe, peers.home)
        driver.request("POST", driver.s("/timeouts"), {"script": 120_000})
        app = App(driver)
        server_id = app.ok("server_save", {"input": {
            "name": "bench", "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
            "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}})
        report = app.ok("ssh_host_identity_inspect", {"serverId": server_id})
        app.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        figures["window"] = window_figures(driver, app)
        driver.end()
        if shutil.which("tmux"):
            figures["tmux"] = tmux_figures(sshd, root)
    finally:
        peer.stdin.close()
        try:
            peer.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(peer.pid, 9)
        peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    for k, v in figures.items():
        print(f"broadcast bench: {k} = {v}")
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
