#!/usr/bin/python3
"""Terminals in the real window: throughput, memory per tab, and a flooding tab beside typing.

usage: terminals_bench.py <kelvantrim> <sshd peer>

The executable under WebKitWebDriver on a private X server, bus and Secret Service (the harness
of tests/ui/e2e_test.py), against the loopback sshd of the C++ fixture. Only a build that accepts
--automation can be driven: the benchmark build (scripts/build bench, optimized; scripts/bench runs
this on it) or the sanitizer test build; the figures are that build's. The timing
itself runs inside the page (the automation-only hooks of ui/src/features/terminals/terminals.ts), so the
driver's round trips stay out of it.

- throughput: `seq 1 1000000` (about 7.9 MB as the remote terminal sends it) written straight into
  a fresh terminal of the same place, font and renderer in 32 KiB pieces (the ceiling), against
  the same command run through sshd, the PTY, the channel and xterm (the full path, timed from the
  input to the end message after the last write callback); median of $KLV_BENCH_RUNS (3) runs,
  beside `cat` of the same bytes on a raw PTY with nothing drawing them.
- memory: the WebKit web process's and kelvantrim's resident sizes with 1, 5 and 10 tabs, fresh
  and with 10,000 lines of scrollback filled; the slopes per tab.
- flood: one pane runs `yes` while typing in another: key-to-echo p50/p99, the longest gap
  between painted frames, and the web process's size after the first minute against the end.
  $KLV_BENCH_FLOOD_SECONDS (default 60; 600 for the ten-minute run). Closing the flooding tab
  brings the size back towards where it was before it opened.
- cat: `cat` of a 50 MB text file through the same full path.
- click: a click on the server's "open terminal" button to the first prompt in the new pane,
  median of $KLV_BENCH_RUNS runs (timed in the page).
- memory also closes every tab and opens, fills and closes ten again ($KLV_BENCH_ROUNDS rounds,
  default 2): the web process and kelvantrim after each round against their start, read
  $KLV_BENCH_CLOSED_SETTLE seconds (default 10) after the last close.
- peers: `xterm` and `xfce4-terminal` (VTE) on the same X server running `ssh -tt` to the same
  sshd: `seq 1 1000000` and `cat` of the 50 MB file (each over a ControlMaster connection opened
  before, so that only the output is timed: from the local start of the command to ssh's exit,
  after which at most a pipe's worth of bytes is still unread), resident memory per tab (VTE, one
  window) and private memory per window (xterm) with 10,500 lines of 120 characters filled at the
  pane's size, and the start to the first prompt (`xterm -e ssh`, `xfce4-terminal -e ssh`).
$KLV_BENCH_PARTS chooses the parts (default throughput,cat,click,memory,flood,peers), and
$KLV_BENCH_PEER_FIGURES the peers' figures (default seq,cat,prompt,memory). The click to the
prompt targets at most 1.05x `xterm -e ssh`: a server whose keys the store trusts opens without a
scan, as ssh checks them itself.
$KLV_BENCH_WRAP runs the window's process under a profiler (for example "heaptrack -o FILE").
Standard library only; prints one line per figure and a JSON summary.
"""
import json
import os
import pty
import shutil
import random
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
from e2e_test import Failure, Peers, WebDriver, free_port, start_app, wait_until  # noqa: E402
from terminals_e2e_test import App, open_terminal  # noqa: E402

LINES = 1_000_000
CAT_BYTES = 50_000_000
PROMPT = rb"[$#] ?$"
RUNS = int(os.environ.get("KLV_BENCH_RUNS", "3"))
FLOOD_SECONDS = int(os.environ.get("KLV_BENCH_FLOOD_SECONDS", "60"))
ROUNDS = int(os.environ.get("KLV_BENCH_ROUNDS", "2"))
# Seconds given after closing every terminal before the sizes are read.
CLOSED_SETTLE = int(os.environ.get("KLV_BENCH_CLOSED_SETTLE", "10"))
FILL = "seq -f '%0119g' 1 10500"


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(root):
    """The processes below `root`, as {pid: comm}."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append((int(entry), comm))
    found, todo = {}, [root]
    while todo:
        for pid, comm in children.get(todo.pop(), []):
            found[pid] = comm
            todo.append(pid)
    return found


class Sizes:
    def __init__(self, driver_pid):
        self.driver_pid = driver_pid

    def dump(self, name):
        """With $KLV_BENCH_SMAPS (a folder): the mappings of kelvantrim and the web process now."""
        folder = os.environ.get("KLV_BENCH_SMAPS")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        for pid, comm in descendants(self.driver_pid).items():
            if comm == "kelvantrim" or comm.startswith("WebKitWebProces"):
                try:
                    with open(f"/proc/{pid}/smaps") as f, open(os.path.join(folder, f"{name}-{comm[:6]}-{pid}"), "w") as out:
                        out.write(f.read())
                except OSError:
                    pass

    def read(self):
        """MiB of the web processes together and of kelvantrim."""
        procs = descendants(self.driver_pid)
        web = sum(rss_kib(p) for p, c in procs.items() if c.startswith("WebKitWebProces"))
        app = sum(rss_kib(p) for p, c in procs.items() if c == "kelvantrim")
        return web / 1024, app / 1024


def settled(sizes, seconds=3):
    """Sizes once garbage collection had a moment."""
    time.sleep(seconds)  # a measurement interval, not a wait on a condition
    return sizes.read()


def run_async(driver, script, *args):
    return driver.request("POST", driver.s("/execute/async"), {"script": script, "args": list(args)})


def hook(driver, name, *args):
    return run_async(driver, f"""
        const done = arguments[arguments.length - 1];
        window.__klvTest.{name}(...Array.from(arguments).slice(0, -1)).then(done, (e) => done({{error: String(e)}}));
    """, *args)


def raw_pty_cat(path):
    """Seconds for `cat` of the file on a bare PTY, its output read as it comes."""
    leader, follower = pty.openpty()
    start = time.monotonic()
    proc = subprocess.Popen(["cat", path], stdin=follower, stdout=follower, stderr=follower, start_new_session=True)
    os.close(follower)
    while True:
        try:
            if not os.read(leader, 1 << 16):
                break
        except OSError:
            break
    proc.wait()
    os.close(leader)
    return time.monotonic() - start


def close_pane(driver, session):
    # The pane may sit in a tab that is not shown.
    driver.run("document.querySelector(\".pane[data-session='\" + arguments[0] + \"'] .pane-close\").click();", session)


def shell_ready(app, session):
    app.wait_buffer(session, r"[$#] ?$", "a shell prompt")


def throughput(driver, app, figures, root):
    ceilings, fulls, raw, unpainted = [], [], [], []
    seq_file = os.path.join(root, "seq.txt")
    with open(seq_file, "w") as f:
        subprocess.run(["seq", "1", str(LINES)], stdout=f, check=True)
    for _ in range(RUNS):
        session = open_terminal(driver, app, "bench")
        shell_ready(app, session)
        ceiling = hook(driver, "ceiling", session, LINES)
        unpainted.append(hook(driver, "ceiling", session, LINES, True))
        full = hook(driver, "untilEnded", session, f"exec seq 1 {LINES}\r")
        if not ceiling or not full or "error" in ceiling or "error" in full:
            raise Failure(f"the throughput hooks gave {ceiling} {full}")
        numbers = [line for line in app.buffer(session).splitlines() if line.isdigit()]
        if not numbers or numbers[-1] != str(LINES):
            raise Failure(f"the full path ended with {numbers[-1:]} and {full['tail']}, not {LINES}")
        ceilings.append(ceiling)
        fulls.append(full)
        raw.append(raw_pty_cat(seq_file))
        close_pane(driver, session)
    c = statistics.median(x["ms"] for x in ceilings)
    f = statistics.median(x["ms"] for x in fulls)
    mb = ceilings[0]["bytes"] / 1e6
    r = statistics.median(raw)
    figures.update({
        "renderer": fulls[0]["renderer"], "ceiling_renderer": ceilings[0]["renderer"],
        "terminal": f"{fulls[0]['cols']}x{fulls[0]['rows']}", "ceiling_terminal": f"{ceilings[0]['cols']}x{ceilings[0]['rows']}",
        "bytes": ceilings[0]["bytes"],
        "ceiling_ms": round(c), "ceiling_MBps": round(mb / (c / 1000), 2),
        "full_path_ms": round(f), "full_path_MBps": round(mb / (f / 1000), 2),
        "full_over_ceiling": round(c / f, 3),
        "raw_pty_cat_ms": round(r * 1000), "raw_pty_cat_MBps": round(mb / r, 1),
        "ceiling_runs_ms": [round(x["ms"]) for x in ceilings], "full_runs_ms": [round(x["ms"]) for x in fulls],
        # The same writes into a terminal outside the window (parsed, never painted), where the
        # page has that hook.
        "unpainted_ceiling_ms": round(statistics.median(x["ms"] for x in unpainted)) if all(x and "ms" in x for x in unpainted) else None,
    })


def text_file(root):
    """A 50 MB text file of lines of words, 20 to 119 characters long, the same in every run."""
    path = os.path.join(root, "text-50MB.txt")
    if os.path.exists(path):
        return path
    words = ("kernel", "session", "opened", "for", "user", "root", "by", "uid=0", "systemd", "started",
             "daily", "apt", "upgrade", "and", "clean", "activities", "sshd", "accepted", "publickey",
             "from", "192.0.2.17", "port", "51234", "ssh2:", "ED25519", "SHA256:Qx3v", "CRON[2231]:",
             "(root)", "CMD", "(command", "-v", "debian-sa1", ">", "/dev/null", "&&", "debian-sa1", "1", "1)")
    rng = random.Random(7)
    size = 0
    with open(path, "w") as f:
        while size < CAT_BYTES:
            want = rng.randint(20, 119)
            line = ""
            while len(line) < want:
                line += rng.choice(words) + " "
            line = line[:want].rstrip() + "\n"
            f.write(line)
            size += len(line)
    return path


def last_line(path):
    with open(path, "rb") as f:
        f.seek(-200, os.SEEK_END)
        return f.read().decode().rstrip("\n").split("\n")[-1]


def cat(driver, app, figures, root):
    path = text_file(root)
    tail = last_line(path)
    runs = []
    for _ in range(RUNS):
        session = open_terminal(driver, app, "bench")
        shell_ready(app, session)
        full = hook(driver, "untilEnded", session, f"exec cat {path}\r")
        if not full or "error" in full:
            raise Failure(f"cat gave {full}")
        lines = [line for line in app.buffer(session).splitlines() if line and not line.startswith(("Connection to", "[session ended"))]
        if not lines or lines[-1] != tail:
            raise Failure(f"cat ended with {lines[-1:]}, not {tail!r}")
        runs.append(full["ms"])
        close_pane(driver, session)
    figures.update({"cat_bytes": os.path.getsize(path), "cat_ms": round(statistics.median(runs)),
                    "cat_runs_ms": [round(x) for x in runs]})


# Clicks the server's "open terminal" button and resolves once the new pane's last line ends with
# a prompt, polled in the page every few milliseconds through the test hooks.
CLICK_TO_PROMPT = r"""
const done = arguments[arguments.length - 1];
const name = arguments[0];
const t = window.__klvTest;
const before = new Set(t.panes().map((p) => p.sessionId));
const li = Array.from(document.querySelectorAll('.server-list li')).find((l) => l.querySelector('.server-name').textContent === name);
const start = performance.now();
li.querySelector('.open-terminal').click();
let shown = null, open = null;
const poll = () => {
  const pane = t.panes().find((p) => !before.has(p.sessionId));
  if (pane && shown === null) shown = performance.now() - start;
  if (pane && pane.state === "open" && open === null) open = performance.now() - start;
  if (pane && /[$#] ?$/.test(t.text(pane.sessionId) || "")) return done({ ms: performance.now() - start, pane_ms: shown, open_ms: open, sessionId: pane.sessionId });
  if (performance.now() - start > 60000) return done({ error: "no prompt" });
  setTimeout(poll, 2);
};
poll();
"""


def click(driver, app, figures):
    runs = []
    for _ in range(max(RUNS, 5)):
        driver.click("#rail-terminals")
        if not app.exists(".term-empty"):
            driver.click("#terminal-new")
        wait_until("bench in the server list", lambda: driver.run(
            "return Array.from(document.querySelectorAll('.server-list .server-name')).some((n) => n.textContent === 'bench');"))
        result = run_async(driver, CLICK_TO_PROMPT, "bench")
        if not result or "error" in result:
            raise Failure(f"the click to the prompt gave {result}")
        runs.append(result)
        close_pane(driver, result["sessionId"])
    figures.update({"click_to_prompt_ms": round(statistics.median(r["ms"] for r in runs)),
                    "click_to_pane_ms": round(statistics.median(r["pane_ms"] for r in runs)),
                    "click_to_open_ms": round(statistics.median(r["open_ms"] or 0 for r in runs)),
                    "click_runs_ms": [round(r["ms"]) for r in runs]})


# The bytes of FILL's output as the terminal gets them: 10,500 lines of 119 characters and CR LF.
FILL_BYTES = 10500 * 121


def fill_sessions(app, sessions):
    """Fills each session's scrollback; waits on the bytes processed, so that reading the whole
    buffer again and again while waiting leaves no garbage in the figures, then checks the last
    line once."""
    def processed():
        return {p["sessionId"]: p["processed"] for p in app.panes()}
    before = processed()
    for s in sessions:
        app.type_into(s, FILL + "\r")
    wait_until("the scrollback to fill", lambda: all(processed().get(s, 0) >= before[s] + FILL_BYTES for s in sessions),
               timeout=300, every=0.5)
    for s in sessions:
        app.wait_buffer(s, r"^0+10500$", "the last line of the fill", timeout=300)


def memory(driver, app, sizes, figures):
    fill = FILL + "\r"
    points = {}
    sessions = []
    filled_already = set()
    base = settled(sizes)
    sizes.dump("0-base")
    for count in (1, 5, 10):
        while len(sessions) < count:
            s = open_terminal(driver, app, "bench")
            shell_ready(app, s)
            sessions.append(s)
        fresh = settled(sizes)
        fill_sessions(app, [s for s in sessions if s not in filled_already])
        filled_already.update(sessions)
        filled = settled(sizes)
        sizes.dump(f"1-filled-{count}")
        points[count] = (fresh, filled)
        # The next tabs open fresh beside these filled ones.
    cols = [p["cols"] for p in app.panes()][0]

    def slope(i, which):
        (a, b) = (points[1][which][i], points[10][which][i])
        return round((b - a) / 9, 2)
    # Fresh tabs: 1 → 10 fresh would need ten empty tabs; measured as the size before filling at
    # each count, where all but the newly opened ones are already filled.
    fresh_slope_web = round((points[5][0][0] - points[1][1][0]) / 4, 2)
    fresh_slope_app = round((points[5][0][1] - points[1][1][1]) / 4, 2)
    figures.update({
        "memory_cols": cols,
        "memory_base_MiB": {"web": round(base[0], 1), "kelvantrim": round(base[1], 1)},
        "memory_MiB": {str(k): {"fresh_web": round(v[0][0], 1), "filled_web": round(v[1][0], 1),
                                "fresh_kelvantrim": round(v[0][1], 1), "filled_kelvantrim": round(v[1][1], 1)}
                       for k, v in points.items()},
        "filled_tab_slope_MiB": {"web": slope(0, 1), "kelvantrim": slope(1, 1)},
        "fresh_tab_slope_MiB": {"web": fresh_slope_web, "kelvantrim": fresh_slope_app},
    })
    for s in sessions:
        close_pane(driver, s)
    # Everything closed: what the web process and kelvantrim give back, round after round.
    after = [settled(sizes, CLOSED_SETTLE)]
    sizes.dump("2-closed-1")
    for _ in range(ROUNDS - 1):
        sessions = []
        for _ in range(10):
            s = open_terminal(driver, app, "bench")
            shell_ready(app, s)
            sessions.append(s)
        fill_sessions(app, sessions)
        for s in sessions:
            close_pane(driver, s)
        after.append(settled(sizes, CLOSED_SETTLE))
        sizes.dump(f"2-closed-{len(after)}")
    uncollected = "return window.__klvTest.disposedUncollected ? window.__klvTest.disposedUncollected() : null;"
    figures["closed_widgets_not_collected"] = driver.run(uncollected)
    figures["closed_awaiting_collection"] = driver.run("return window.__klvTest.awaitingCollection ? window.__klvTest.awaitingCollection() : null;")
    # Whether what stays is garbage the collector has not come to yet: allocating (and dropping)
    # a few hundred megabytes makes it run.
    driver.run("for (let i = 0; i < 40; ++i) new Uint8Array(8 << 20).fill(i);")
    pressed = settled(sizes, 5)
    figures["after_allocating_MiB"] = {"web": round(pressed[0], 1), "kelvantrim": round(pressed[1], 1),
                                       "widgets_not_collected": driver.run(uncollected)}
    figures.update({
        "closed_rounds_MiB": [{"web": round(w, 1), "kelvantrim": round(k, 1)} for w, k in after],
        "closed_over_start_MiB": {"web": round(after[-1][0] - base[0], 1), "kelvantrim": round(after[-1][1] - base[1], 1)},
    })


def flood(driver, app, sizes, figures):
    before = settled(sizes)
    flooding = open_terminal(driver, app, "bench")
    shell_ready(app, flooding)
    # The typing pane beside it, in the same tab: both are drawn.
    driver.run("document.querySelector(\".pane[data-session='\" + arguments[0] + \"']\").dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));", flooding)
    known = {p["sessionId"] for p in app.panes()}
    driver.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'E', ctrlKey: true, shiftKey: true, bubbles: true}));")
    typing = wait_until("the typing pane", lambda: [p["sessionId"] for p in app.panes() if p["sessionId"] not in known and p["state"] == "open"])[0]
    shell_ready(app, typing)
    app.type_into(flooding, "yes\r")
    app.wait_buffer(flooding, r"^y$", "the flood to start")
    echoes, gaps = [], []
    first_minute = None
    start = time.monotonic()
    typed = ""
    while time.monotonic() - start < FLOOD_SECONDS:
        driver.run("window.__gap = null; window.__klvTest.frameGap(1000).then((g) => (window.__gap = g));")
        for _ in range(4):
            if len(typed) >= 60:
                app.type_into(typing, "\x15")
                typed = ""
                wait_until("the line to clear", lambda: not app.buffer(typing).splitlines()[-1].rstrip().endswith("x"))
            typed += "x"
            ms = hook(driver, "echo", typing, "x", typed)
            echoes.append(ms)
            time.sleep(0.2)  # the typist's pace between keys
        gaps.append(wait_until("the frame probe", lambda: driver.run("return window.__gap;")))
        if first_minute is None and time.monotonic() - start >= min(60, FLOOD_SECONDS):
            first_minute = sizes.read()
    end = sizes.read()
    app.type_into(flooding, "\x03")
    close_pane(driver, flooding)
    close_pane(driver, typing)
    after = settled(sizes, 5)
    echoes.sort()
    figures.update({
        "flood_seconds": FLOOD_SECONDS,
        "echo_ms_p50": round(echoes[len(echoes) // 2], 1),
        "echo_ms_p99": round(echoes[min(len(echoes) - 1, int(len(echoes) * 0.99))], 1),
        "echo_samples": len(echoes),
        "frame_gap_ms_max": round(max(gaps), 1),
        "frame_gap_ms_median": round(statistics.median(gaps), 1),
        "flood_web_MiB": {"before": round(before[0], 1), "first_minute": round(first_minute[0], 1),
                          "end": round(end[0], 1), "after_close": round(after[0], 1)},
        "flood_kelvantrim_MiB": {"before": round(before[1], 1), "first_minute": round(first_minute[1], 1),
                                 "end": round(end[1], 1), "after_close": round(after[1], 1)},
    })


# ---- the peers: xterm and a VTE terminal on the same X server, ssh -tt to the same sshd ----

def private_kib(pid):
    """Private resident KiB of one process (what a second window of it costs at most)."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


class PeerTerminals:
    def __init__(self, peers, sshd, root, cols, rows):
        self.peers, self.sshd, self.root = peers, sshd, root
        self.cols, self.rows = cols, rows
        self.sock = os.path.join(root, "mux")
        self.master = peers.spawn(self.ssh("-M", "-S", self.sock, "-N"))
        wait_until("the ssh master", lambda: subprocess.run(self.ssh("-S", self.sock, "-O", "check"), capture_output=True).returncode == 0)
        # VTE's scrollback as xterm's and the page's: 10,000 lines (xfce4-terminal keeps it in xfconf).
        self.peers.spawn(["/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"])
        wait_until("xfconfd", lambda: subprocess.run(
            ["xfconf-query", "-c", "xfce4-terminal", "-p", "/scrolling-lines", "-n", "-t", "int", "-s", "10000"],
            env=peers.env(), capture_output=True).returncode == 0)
        self.serial = 0

    def ssh(self, *extra):
        s = self.sshd
        return ["ssh", "-F", "/dev/null", "-i", s["key"], "-p", str(s["port"]), "-o", "IdentitiesOnly=yes",
                "-o", "UserKnownHostsFile=" + s["known_hosts"], "-o", "StrictHostKeyChecking=yes",
                "-o", "BatchMode=yes", *extra, f"{s['user']}@{s['host']}"]

    def argv(self, kind, script):
        if kind == "xterm":
            return ["xterm", "-geometry", f"{self.cols}x{self.rows}", "-sl", "10000", "-e", "sh", "-c", script]
        return ["xfce4-terminal", "--disable-server", f"--geometry={self.cols}x{self.rows}", "-x", "sh", "-c", script]

    def timed(self, kind, command):
        """Milliseconds of `command` on the server over the master connection, run in a fresh terminal."""
        self.serial += 1
        out = os.path.join(self.root, f"timed-{self.serial}")
        ssh = shlex.join(self.ssh("-S", self.sock, "-tt"))
        script = f"t0=$(date +%s%N); {ssh} {shlex.quote(command)}; t1=$(date +%s%N); echo $t0 $t1 > {out}.part && mv {out}.part {out}"
        proc = self.peers.spawn(self.argv(kind, script))
        wait_until(f"{kind} to run {command}", lambda: os.path.exists(out), timeout=600, every=0.02)
        t0, t1 = (int(x) for x in open(out).read().split())
        proc.wait(30)
        return (t1 - t0) / 1e6

    def to_prompt(self, kind):
        """Milliseconds from starting the terminal with ssh to the first prompt (ssh's output is
        copied to a log file, read as it grows)."""
        self.serial += 1
        log = os.path.join(self.root, f"prompt-{self.serial}")
        open(log, "wb").close()
        ssh = shlex.join(self.ssh("-tt"))
        script = f"{ssh} | tee {log}"
        start = time.monotonic()
        proc = self.peers.spawn(self.argv(kind, script))

        def prompt():
            with open(log, "rb") as f:
                return re.search(PROMPT, f.read())
        wait_until(f"{kind}'s prompt", prompt, timeout=60, every=0.005)
        ms = (time.monotonic() - start) * 1000
        os.killpg(proc.pid, 15)
        proc.wait(30)
        return ms

    def memory(self, kind):
        """MiB per filled terminal: VTE's tabs in one window, xterm's windows."""
        def filled(count):
            marks = [os.path.join(self.root, f"filled-{self.serial}-{i}") for i in range(count)]
            self.serial += 1
            ssh = shlex.join(self.ssh("-S", self.sock, "-tt"))
            scripts = [f"{ssh} {shlex.quote(FILL)}; touch {m}; exec sleep 100000" for m in marks]
            procs = []
            if kind == "xterm":
                procs = [self.peers.spawn(self.argv(kind, sc)) for sc in scripts]
            else:
                # -x takes the rest of the line: the tabs after the first get their command with -e.
                argv = ["xfce4-terminal", "--disable-server", f"--geometry={self.cols}x{self.rows}"]
                for sc in scripts:
                    argv += (["--tab"] if len(argv) > 3 else []) + ["-e", shlex.join(["sh", "-c", sc])]
                procs = [self.peers.spawn(argv)]
            wait_until(f"{kind} to fill", lambda: all(os.path.exists(m) for m in marks), timeout=300)
            time.sleep(3)  # a measurement interval
            if kind == "xterm":
                sizes = [private_kib(p.pid) for p in procs]
                rss = [rss_kib(p.pid) for p in procs]
                result = (statistics.median(sizes) / 1024, statistics.median(rss) / 1024)
            else:
                pid = [p for p, c in descendants(procs[0].pid).items() if c.startswith("xfce4-term")] or [procs[0].pid]
                result = (rss_kib(pid[0]) / 1024, rss_kib(pid[0]) / 1024)
            for p in procs:
                os.killpg(p.pid, 15)
                p.wait(30)
            return result
        if kind == "xterm":
            one = filled(1)
            ten = filled(10)
            return {"private_per_window": round(ten[0], 1), "rss_per_window": round(ten[1], 1), "private_one": round(one[0], 1)}
        one = filled(1)
        ten = filled(10)
        return {"rss_one_tab": round(one[0], 1), "rss_ten_tabs": round(ten[0], 1), "per_tab": round((ten[0] - one[0]) / 9, 2)}

    def stop(self):
        subprocess.run(self.ssh("-S", self.sock, "-O", "exit"), capture_output=True)


def peer_figures(peers, sshd, root, figures, cols, rows):
    if not shutil.which("xterm") or not shutil.which("xfce4-terminal"):
        raise Failure("the peers need xterm and xfce4-terminal (scripts/deps.txt)")
    seq_command = f"exec seq 1 {LINES}"
    cat_command = f"exec cat {text_file(root)}"
    term = PeerTerminals(peers, sshd, root, cols, rows)
    out = figures["peers"] = {}
    parts = os.environ.get("KLV_BENCH_PEER_FIGURES", "seq,cat,prompt,memory").split(",")
    try:
        for kind in ("xfce4-terminal", "xterm"):
            one = out[kind] = {}
            # xterm draws every line: one run is enough (about ten seconds for seq, minutes for cat).
            runs = RUNS if kind != "xterm" else 1
            if "seq" in parts:
                one["seq_ms"] = round(statistics.median(term.timed(kind, seq_command) for _ in range(runs)))
            if kind != "xterm" and "cat" in parts:
                one["cat_ms"] = round(statistics.median(term.timed(kind, cat_command) for _ in range(runs)))
            if "prompt" in parts:
                one["start_to_prompt_ms"] = round(statistics.median(term.to_prompt(kind) for _ in range(max(RUNS, 5))))
            if "memory" in parts:
                one["memory_MiB"] = term.memory(kind)
    finally:
        term.stop()


def main():
    exe, peer_exe = sys.argv[1:3]
    what = os.environ.get("KLV_BENCH_PARTS", "throughput,cat,click,memory,flood,peers").split(",")
    root = tempfile.mkdtemp(prefix="klv-term-bench-")
    peers = Peers(root)
    peer = subprocess.Popen([peer_exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    figures = {}
    try:
        servers = json.loads(peer.stdout.readline())
        sshd = servers["key"]
        port = free_port()
        web_driver = peers.spawn(["WebKitWebDriver", f"--port={port}"], env=peers.env({"ASAN_OPTIONS": "detect_leaks=0"}))
        driver = WebDriver(port)
        wait_until("the WebDriver", lambda: driver.request("GET", "/status"))
        window_exe = exe
        if os.environ.get("KLV_BENCH_WRAP"):
            # A profiler around the window's process (for example "heaptrack -o FILE").
            window_exe = os.path.join(root, "wrapped-kelvantrim")
            with open(window_exe, "w") as f:
                f.write(f"#!/bin/sh\nexec {os.environ['KLV_BENCH_WRAP']} {shlex.quote(exe)} \"$@\"\n")
            os.chmod(window_exe, 0o755)
        start_app(driver, window_exe, peers.home)
        # The in-page timers of a 50 MB cat on a busy machine outlast WebDriver's 30 s default.
        driver.request("POST", driver.s("/timeouts"), {"script": 900_000})
        app = App(driver)
        subprocess.run([exe, "add", "--name", "bench", "--host", sshd["host"], "--port", str(sshd["port"]),
                        "--user", sshd["user"], "--key", sshd["key"]], env=peers.env({"ASAN_OPTIONS": "detect_leaks=0"}),
                       check=True, capture_output=True, timeout=120)
        server = [s for s in app.ok("servers_list") if s["name"] == "bench"][0]
        report = app.ok("ssh_host_identity_inspect", {"serverId": server["id"]})
        app.ok("ssh_host_identity_trust", {"serverId": server["id"], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        sizes = Sizes(web_driver.pid)
        figures["start_MiB"] = dict(zip(("web", "kelvantrim"), (round(x, 1) for x in settled(sizes))))
        # Memory first, from the window's start: what the other parts leave would blur it.
        if "memory" in what:
            memory(driver, app, sizes, figures)
        if "throughput" in what:
            throughput(driver, app, figures, root)
        if "cat" in what:
            cat(driver, app, figures, root)
        if "click" in what:
            click(driver, app, figures)
        if "flood" in what:
            flood(driver, app, sizes, figures)
        if "peers" in what:
            session = open_terminal(driver, app, "bench")
            shell_ready(app, session)
            pane = [p for p in app.panes() if p["sessionId"] == session][0]
            close_pane(driver, session)
            peer_figures(peers, sshd, root, figures, pane["cols"], pane["rows"])
        vte, xterm = figures.get("peers", {}).get("xfce4-terminal"), figures.get("peers", {}).get("xterm")
        ratios = {}
        if vte and "full_path_ms" in figures and "seq_ms" in vte:
            ratios["seq_over_vte"] = round(figures["full_path_ms"] / vte["seq_ms"], 2)
        if vte and "cat_ms" in figures and "cat_ms" in vte:
            ratios["cat_over_vte"] = round(figures["cat_ms"] / vte["cat_ms"], 2)
        if xterm and "click_to_prompt_ms" in figures and "start_to_prompt_ms" in xterm:
            ratios["click_over_xterm"] = round(figures["click_to_prompt_ms"] / xterm["start_to_prompt_ms"], 2)
        if ratios:
            figures["ratios"] = ratios
        driver.end()
    finally:
        if figures:
            print(json.dumps(figures), file=sys.stderr)
        peer.stdin.close()
        try:
            peer.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(peer.pid, 9)
        peers.stop()
    for k, v in figures.items():
        print(f"terminals bench: {k} = {v}")
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
