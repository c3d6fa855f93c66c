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
Standard library only; prints one line per figure and a JSON summary.
"""
import json
import os
import pty
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
from e2e_test import Failure, Peers, WebDriver, free_port, start_app, wait_until  # noqa: E402
from terminals_e2e_test import App, open_terminal  # noqa: E402

LINES = 1_000_000
RUNS = int(os.environ.get("KLV_BENCH_RUNS", "3"))
FLOOD_SECONDS = int(os.environ.get("KLV_BENCH_FLOOD_SECONDS", "60"))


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
    ceilings, fulls, raw = [], [], []
    seq_file = os.path.join(root, "seq.txt")
    with open(seq_file, "w") as f:
        subprocess.run(["seq", "1", str(LINES)], stdout=f, check=True)
    for _ in range(RUNS):
        session = open_terminal(driver, app, "bench")
        shell_ready(app, session)
        ceiling = hook(driver, "ceiling", session, LINES)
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
    })


def memory(driver, app, sizes, figures):
    fill = "seq -f '%0119g' 1 10500\r"
    points = {}
    sessions = []
    base = settled(sizes)
    for count in (1, 5, 10):
        while len(sessions) < count:
            s = open_terminal(driver, app, "bench")
            shell_ready(app, s)
            sessions.append(s)
        fresh = settled(sizes)
        for s in sessions:
            if app.buffer(s).count("\n") < 10000:
                app.type_into(s, fill)
        for s in sessions:
            app.wait_buffer(s, r"^0+10500$", "the scrollback to fill", timeout=300)
        filled = settled(sizes)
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


def main():
    exe, peer_exe = sys.argv[1:3]
    what = os.environ.get("KLV_BENCH_PARTS", "throughput,memory,flood").split(",")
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
        start_app(driver, exe, peers.home)
        app = App(driver)
        subprocess.run([exe, "add", "--name", "bench", "--host", sshd["host"], "--port", str(sshd["port"]),
                        "--user", sshd["user"], "--key", sshd["key"]], env=peers.env({"ASAN_OPTIONS": "detect_leaks=0"}),
                       check=True, capture_output=True, timeout=120)
        server = [s for s in app.ok("servers_list") if s["name"] == "bench"][0]
        report = app.ok("ssh_host_identity_inspect", {"serverId": server["id"]})
        app.ok("ssh_host_identity_trust", {"serverId": server["id"], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        sizes = Sizes(web_driver.pid)
        if "throughput" in what:
            throughput(driver, app, figures, root)
        if "memory" in what:
            memory(driver, app, sizes, figures)
        if "flood" in what:
            flood(driver, app, sizes, figures)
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
