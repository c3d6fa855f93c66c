#!/usr/bin/python3
"""The recordings player in the real window: a 64 MiB recording played at the highest speed.

usage: player_bench.py <kelvantrim>

The executable under WebKitWebDriver on a private X server, bus and Secret Service (the harness
of tests/ui/e2e_test.py). Only a build that accepts --automation can be driven: the benchmark
build (scripts/build bench, optimized; scripts/bench runs this on it) or the sanitizer test
build; the figures are that build's. A recording of 64 MiB of `seq` lines in 4 KiB output events
over two seconds is put in the private home's recordings folder and opened in the player at 4×.
Timed inside the page (the player's automation hooks), $KLV_BENCH_RUNS (5) rounds taking turns:
- replay: from Play at the start to the first painted frame with output and to the end;
- ceiling: the same output written straight into a fresh terminal of the player's size and
  place in 32 KiB pieces, each after the previous one was parsed.
Target: the replay's end at most 1.0× the ceiling's time (medians; the median of the rounds' own
ratios beside it, steadier on a loaded machine). Standard library only; prints
one line per figure and a JSON summary.
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
from e2e_test import Failure, Peers, WebDriver, free_port, start_app, wait_until  # noqa: E402

RUNS = int(os.environ.get("KLV_BENCH_RUNS", "5"))
SIZE = 64 * 1024 * 1024
# Room for the times, written longer than the 0.0 the loop measures lines with.
MARGIN = 256 * 1024
EVENT_CHARS = 4096
SPAN_SECONDS = 2.0
COLS, ROWS = 120, 40


def write_recording(folder):
    """A recording of `seq` output just under SIZE bytes; returns its id and the output's length."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    rid = str(uuid.uuid4())
    header = {"version": 2, "width": COLS, "height": ROWS, "timestamp": int(time.time()), "title": "bench",
              "x_kelvantrim": {"session_id": str(uuid.uuid4()), "kind": "local", "part": 1}}
    lines = [json.dumps(header, separators=(",", ":"))]
    written = len(lines[0]) + 1
    n = 1
    events = []
    while True:
        data = []
        size = 0
        while size < EVENT_CHARS:
            piece = f"{n}\r\n"
            data.append(piece)
            size += len(piece)
            n += 1
        text = "".join(data)
        line = json.dumps([0.0, "o", text], separators=(",", ":"))
        if written + len(line) + 1 > SIZE - MARGIN:
            break
        events.append(text)
        written += len(line) + 1
    step = SPAN_SECONDS / len(events)
    for i, text in enumerate(events):
        lines.append(json.dumps([round(i * step, 6), "o", text], separators=(",", ":")))
    body = "\n".join(lines) + "\n"
    with open(os.path.join(folder, rid + ".cast"), "w", encoding="ascii") as f:
        f.write(body)
    return rid, sum(len(t) for t in events), len(body)


def page(driver, script, *args):
    return driver.request("POST", driver.s("/execute/async"), {"script": """
        const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (""" + script + """)).then(done, (e) => done({ error: String(e) }));""", "args": list(args)})


def main():
    exe = sys.argv[1]
    root = tempfile.mkdtemp(prefix="klv-player-bench-")
    peers = Peers(root)
    figures = {}
    try:
        rid, chars, file_bytes = write_recording(os.path.join(peers.home, ".local/share/app.kelvantrim.desktop/recordings"))
        port = free_port()
        peers.spawn(["WebKitWebDriver", f"--port={port}"], env=peers.env({"ASAN_OPTIONS": "detect_leaks=0"}))
        driver = WebDriver(port)
        wait_until("the WebDriver", lambda: driver.request("GET", "/status"))
        start_app(driver, exe, peers.home)
        driver.request("POST", driver.s("/timeouts"), {"script": 900_000})
        started = time.monotonic()
        if page(driver, "window.__klvTest.openPlayer(arguments[0])", rid) is not True:
            raise Failure("the recording is not in the list")
        wait_until("the player", lambda: (driver.run("const p = window.__klvTest.player(); return p && p.phase === 'ready';")), timeout=300)
        figures["open_ms"] = round((time.monotonic() - started) * 1000)
        driver.run("document.querySelector('#player').focus();")
        for _ in range(3):
            driver.run("document.querySelector('#player').dispatchEvent(new KeyboardEvent('keydown', {key: '+', bubbles: true}));")
        if driver.run("return window.__klvTest.player().speed;") != 4:
            raise Failure("the player is not at 4×")
        replays, ceilings = [], []
        for i in range(RUNS):
            replay = page(driver, "window.__klvTest.playerTimed()")
            ceiling = page(driver, "window.__klvTest.playerCeiling()")
            if not replay or not ceiling or "error" in replay or "error" in ceiling:
                raise Failure(f"the hooks gave {replay} {ceiling}")
            if replay["chars"] != chars or ceiling["chars"] != chars:
                raise Failure(f"{replay['chars']} and {ceiling['chars']} characters written, not {chars}")
            print(f"round {i + 1}: replay first frame {replay['firstFrameMs']:.0f} ms, end {replay['endMs']:.0f} ms; ceiling {ceiling['ms']:.0f} ms",
                  file=sys.stderr)
            replays.append(replay)
            ceilings.append(ceiling)
        tail = driver.run("return window.__klvTest.player().screen;").rstrip().split("\n")[-1]
        r = statistics.median(x["endMs"] for x in replays)
        c = statistics.median(x["ms"] for x in ceilings)
        figures.update({
            "file_bytes": file_bytes, "output_chars": chars, "terminal": f"{COLS}x{ROWS}", "speed": 4,
            "first_frame_ms": round(statistics.median(x["firstFrameMs"] for x in replays)),
            "replay_end_ms": round(r), "ceiling_ms": round(c), "replay_over_ceiling": round(r / c, 3),
            "paired_ratio_median": round(statistics.median(x["endMs"] / y["ms"] for x, y in zip(replays, ceilings)), 3),
            "replay_MBps": round(chars / 1e6 / (r / 1000), 2), "ceiling_MBps": round(chars / 1e6 / (c / 1000), 2),
            "replay_runs_ms": [round(x["endMs"]) for x in replays], "ceiling_runs_ms": [round(x["ms"]) for x in ceilings],
            "first_frame_runs_ms": [round(x["firstFrameMs"]) for x in replays], "last_line": tail,
            "target_met": r <= c,
        })
        for k, v in figures.items():
            print(f"{k}: {v}")
        print(json.dumps(figures))
        driver.end()
    finally:
        peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
