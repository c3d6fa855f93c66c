#!/usr/bin/python3
"""The Files screen in the real window with a server folder of 100,000 entries, through WebDriver.

usage: files_window_bench.py <kelvantrim> <sshd peer> [runs]

Starts the executable on a private X server, bus, Secret Service and home (the harness of
tests/ui/e2e_test.py) against the loopback sshd of klv_sshd_peer, whose files are this machine's:
a folder of 100,000 empty files is made under a private folder and listed in the server pane. It
reads the page's own timing marks (window.__klvTest.filesMarks, present under automation only)
and prints the median of the runs:
- reply_to_rows_ms: the sftp_list reply to the first frame that shows the rows (sorting
  included), and list_ms, the listing's whole round trip, beside sftp_list_ms, the same command
  alone through the bridge;
- scroll_worst_frame_ms and scroll_max_rows: scrolling the pane top to bottom a page per frame;
- jobs_event_p95_ms: a transfer-jobs list of 250 jobs (three running, whose bytes move on between
  events, and 247 finished) handed to the panel as an event would be,
  to the end of the page's work on it (the panel rendered), over 40 events, and
  jobs_event_to_frame_p95_ms to the next animation frame (which waits for the display's tick);
- web_rss_delta_MiB: the WebKit web process's resident memory with the folder shown, less that
  with the empty Files screen.
Targets: under 300 ms to the rows, no scroll frame over 50 ms, jobs events under 8 ms at p95, at
most 64 MiB more. The executable must accept --automation (the test or benchmark build).
"""
import json
import os
import shutil
import sys
import tempfile
import time

from window_bench import WindowRun, choose_server, frame, key_server, print_benchmark_lines, run_main, runs_given, trusted_server, web_process_rss  # noqa: E402
from e2e_test import CTRL_DOWN, CTRL_UP, ENTER, Failure, start_sshd_peer, stop_sshd_peer, wait_until  # noqa: E402

ENTRIES = 100_000


def job(i):
    return {"id": f"job-{i}", "server_id": "srv", "direction": "upload" if i % 2 else "download",
            "source": f"/home/ann/file-{i}.bin", "destination": "/srv/in/", "recursive": False,
            "status": "running" if i < 3 else "completed", "total_bytes": 1 << 30,
            "transferred_bytes": (i * 4096) % (1 << 30), "progress_percent": 12.5,
            "started_at": "2026-03-01T09:30:00Z", "ended_at": None if i < 3 else "2026-03-01T09:31:00Z",
            "error": None, "transport": "sftp", "verify": False, "sha256": None}


def one_run(exe, peer_exe, big):
    out = {}
    with WindowRun("klv-files-bench-") as run:
        peer, servers = start_sshd_peer(peer_exe, run.root)
        run.on_stop(lambda: stop_sshd_peer(peer))
        driver = run.start(exe)
        sshd = servers["key"]

        server_id = trusted_server(driver, key_server(sshd))
        driver.click("#rail-files")
        choose_server(driver, "remote-server", server_id)
        try:
            wait_until("the home folder", lambda: driver.run("const m = window.__klvTest.filesMarks; return m.remote && m.remote.shown !== null;"), timeout=120)
        except Failure:
            print(json.dumps(driver.run("const f = window.__klvTest.files; return { remote: f.remote, serverId: f.serverId, marks: window.__klvTest.filesMarks };")), file=sys.stderr)
            raise
        time.sleep(1.0)
        empty_rss = web_process_rss(run.hint)

        t = time.monotonic()
        out["sftp_list_ms"] = driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[arguments.length - 1]; const t = performance.now();
            window.__klv.invoke('sftp_list', { serverId: arguments[0], path: arguments[1] }).then(() => done(performance.now() - t));""",
                                                                                  "args": [server_id, big]})
        driver.run("document.querySelector('#remote-pane .windowed').focus();")
        driver.keys(CTRL_DOWN, "l", CTRL_UP)
        wait_until("the path box", lambda: driver.run("return !!document.querySelector('#remote-path');"))
        driver.run("""const e = document.querySelector('#remote-path'); e.value = arguments[0];
            e.dispatchEvent(new Event('input', { bubbles: true }));""", big)
        driver.keys(ENTER)
        marks = wait_until("the big folder's rows", lambda: driver.run(
            "const m = window.__klvTest.filesMarks; return m.remoteLocation === arguments[0] && m.remote.shown !== null ? m : null;", big), timeout=300)
        if marks["remoteRows"] != ENTRIES:
            raise Failure(f"the pane shows {marks['remoteRows']} rows, not {ENTRIES}")
        out["reply_to_rows_ms"] = marks["remote"]["shown"] - marks["remote"]["replied"]
        out["list_ms"] = marks["remote"]["shown"] - marks["remote"]["asked"]
        out["wall_s"] = time.monotonic() - t
        time.sleep(1.0)
        out["web_rss_delta_MiB"] = (web_process_rss(run.hint) - empty_rss) / 1024

        frame(driver)
        scroll = driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[0];
            const box = document.querySelector('#remote-pane .windowed');
            let last = performance.now(), worst = 0, rows = 0, steps = 0;
            const step = () => {
              const now = performance.now();
              worst = Math.max(worst, now - last); last = now;
              rows = Math.max(rows, box.querySelectorAll('.row').length);
              if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1 || steps++ > 400) return done({ worst, rows });
              box.scrollTop += Math.round(box.scrollHeight / 400);
              requestAnimationFrame(step);
            };
            requestAnimationFrame(() => { last = performance.now(); requestAnimationFrame(step); });""", "args": []})
        out["scroll_worst_frame_ms"] = scroll["worst"]
        out["scroll_max_rows"] = scroll["rows"]

        payload = [job(i) for i in range(250)]
        times = driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[arguments.length - 1]; const base = arguments[0]; const times = [];
            let n = 0;
            const one = () => {
              // As the watcher sends it: a fresh list in which the running jobs moved on.
              const list = base.map((j) => ({ ...j, transferred_bytes: j.status === "running" ? j.transferred_bytes + n * 65536 : j.transferred_bytes }));
              const t = performance.now();
              window.__klvTest.filesJobsEvent(list);
              // The page's own work: the list taken and the panel rendered (Preact renders after
              // the current task's microtasks), the paint excluded.
              setTimeout(() => {
                const handled = performance.now() - t;
                requestAnimationFrame(() => {
                  times.push([handled, performance.now() - t]);
                  if (++n < 40) setTimeout(one, 20); else done(times);
                });
              }, 0);
            };
            one();""", "args": [payload]})
        handled = sorted(t[0] for t in times)
        framed = sorted(t[1] for t in times)
        out["jobs_event_p95_ms"] = handled[int(len(handled) * 0.95) - 1]
        out["jobs_event_to_frame_p95_ms"] = framed[int(len(framed) * 0.95) - 1]
        driver.end()
        return out


def main():
    exe, peer_exe = sys.argv[1], sys.argv[2]
    runs = runs_given(3, 3)
    folder = tempfile.mkdtemp(prefix="klv-files-bench-big-")
    try:
        big = os.path.join(folder, "big")
        os.makedirs(big)
        for i in range(ENTRIES):
            os.close(os.open(os.path.join(big, f"entry-{i:06d}.log"), os.O_CREAT | os.O_WRONLY, 0o644))
        results = [one_run(exe, peer_exe, big) for _ in range(runs)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print_benchmark_lines("FilesWindow", results)
    return 0


if __name__ == "__main__":
    run_main(main, "files window bench")
