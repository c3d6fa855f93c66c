#!/usr/bin/python3
"""The Containers screen with 1,000 containers and a 10,000-line log, in the real window through
WebDriver.

usage: containers_window_bench.py <kelvantrim> <klv_sshd_peer> [runs]

Starts the executable on a private X server, bus, Secret Service and home (the harness of
tests/ui/e2e_test.py) against the loopback sshd of klv_sshd_peer, whose sessions find only a fake
engine that prints prepared answers at once: 1,000 containers in 20 compose projects, and a log of
10,000 lines. The bridge's replies are caught at JSON.parse, as in tools_window_bench.py. Printed,
the median of the runs:
- first_reply_to_rows_ms: the inventory's reply arriving to the first animation frame whose DOM
  has the rows, the server's tab closed and opened again (the median of 5); reply_to_rows_ms the
  same after Refresh (the rows of the last reply stay until the new ones are drawn), and
  reply_bytes;
- scroll_frame_p95_ms / scroll_frame_max_ms: the time between animation frames while the list is
  scrolled top to bottom a page per frame, beside idle_frame_p95_ms, the same window's frames with
  nothing to draw, and max_dom_rows, the rows in the DOM meanwhile;
- log_rss_delta_MiB: the WebKit web process's resident memory with the 10,000 lines shown, less
  that with the list alone.
Targets: rows within 200 ms of the reply, frames under 16 ms while scrolling, the log view under
32 MiB. The executable must accept --automation (the test or benchmark build).

Measured on the benchmark build (3 runs, a 15-core machine shared with other builds, the median):
the first paint of 1,000 rows 18 ms after a 347 KB reply (target 200), 6-7 ms after a Refresh; 40
rows in the DOM; scrolling a page per frame p95 21 ms, max 24 ms, against 17 ms for the same
window's idle frames (target 16: missed by about one frame in twenty); the 10,000-line log grew
the web process by nothing measurable (-1 to -11 MiB: collections of the list's garbage
outweigh it; target 32).
"""
import json
import os
import statistics
import sys
import time

from window_bench import WindowRun, choose_server, frame, key_server, print_benchmark_lines, run_main, runs_given, trusted_server, web_process_rss  # noqa: E402
from e2e_test import start_sshd_peer, stop_sshd_peer, wait_until  # noqa: E402
from tools_window_bench import RELOAD_TO_ROWS, WRAP_PARSE, async_run, p95  # noqa: E402

CONTAINERS = 1000
LOG_LINES = 10000
TOOLS = ["sh", "bash", "cat", "sed", "grep", "sleep", "kill", "ps", "setsid"]

SCROLL_FRAMES = """
const [list, rowSel] = arguments; const done = arguments[arguments.length - 1];
const box = document.querySelector(list); let rows = 0, steps = 0, last = performance.now(); const gaps = [];
const step = () => {
  const now = performance.now(); gaps.push(now - last); last = now;
  rows = Math.max(rows, box.querySelectorAll(rowSel).length);
  if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1 || steps++ > 400) { box.scrollTop = 0; return done({ gaps: gaps.slice(1), rows }); }
  box.scrollTop += box.clientHeight;
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""


# The same window's frames with nothing to draw: what the X server and WebKit give at best.
IDLE_FRAMES = """
const done = arguments[arguments.length - 1]; const gaps = []; let last = performance.now();
const step = () => { const now = performance.now(); gaps.push(now - last); last = now; if (gaps.length < 120) requestAnimationFrame(step); else done(gaps.slice(1)); };
requestAnimationFrame(step);
"""

FIRST_OPEN = """
const [id] = arguments; const done = arguments[arguments.length - 1];
document.querySelector(`.ct-server-tab .close`).click();
const from = window.__benchParse.length;
requestAnimationFrame(() => {
  const s = document.querySelector('#ct-server'); s.value = id;
  s.dispatchEvent(new Event('change', { bubbles: true }));
  const look = () => {
    const replies = window.__benchParse.slice(from).filter((e) => e.head.includes('"containers"'));
    if (replies.length && document.querySelectorAll('#ct-rows .ct-row').length > 0) return done({ ms: performance.now() - replies[replies.length - 1].at });
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
});
"""


def engine(root):
    folder = os.path.join(root, "engine")
    os.makedirs(folder)
    with open(os.path.join(folder, "ps"), "w") as f:
        for i in range(CONTAINERS):
            project = f"proj{i % 20}"
            f.write(json.dumps({
                "ID": f"{i:064x}", "Names": f"/app-{i}", "Image": f"registry.example.com/team/app-{i}:1.2.3",
                "State": "running", "Status": "Up 2 weeks (healthy)", "Ports": f"0.0.0.0:{8000 + i}->80/tcp",
                "CreatedAt": "2024-05-01 10:00:00 +0000 UTC",
                "Labels": f"com.docker.compose.project={project},com.docker.compose.service=svc{i},"
                          f"com.docker.compose.project.config_files=/srv/{project}/compose.yml"}) + "\n")
    with open(os.path.join(folder, "logs"), "w") as f:
        for i in range(LOG_LINES):
            f.write(f"2024-05-01T10:00:00.000000000Z GET /api/items/{i} 200 12ms\n")
    with open(os.path.join(folder, "docker"), "w") as f:
        f.write(f"""#!/bin/sh
d={folder}
case "$1" in
version) echo '{{"Server":{{"Version":"26.0"}}}}' ;;
ps) cat "$d/ps" ;;
compose) echo '[]' ;;
logs) cat "$d/logs" ;;
esac
""")
    os.chmod(os.path.join(folder, "docker"), 0o755)
    tools = os.path.join(root, "tools")
    os.makedirs(tools)
    for tool in TOOLS:
        for base in ("/usr/bin", "/bin"):
            if os.path.exists(os.path.join(base, tool)):
                os.symlink(os.path.join(base, tool), os.path.join(tools, tool))
                break
    home = os.path.join(root, "session-home")
    os.makedirs(home)
    return folder + ":" + tools, home


def one_run(exe, peer_exe):
    out = {}
    with WindowRun("klv-containers-bench-") as run:
        path, home = engine(run.root)
        os.environ["KLV_SSHD_PEER_SESSION_PATH"] = path
        os.environ["KLV_SSHD_PEER_SESSION_HOME"] = home
        peer, servers = start_sshd_peer(peer_exe, run.root)
        run.on_stop(lambda: stop_sshd_peer(peer))
        driver = run.start(exe)
        sshd = servers["key"]
        server_id = trusted_server(driver, {**key_server(sshd), "environment": "dev"})
        driver.run(WRAP_PARSE)
        driver.click("#rail-containers")
        choose_server(driver, "ct-server", server_id)
        wait_until("the containers", lambda: driver.run("return window.__klvTest.containers.rows;") == CONTAINERS, timeout=120)
        times, size = [], 0
        for _ in range(5):
            wait_until("Refresh ready", lambda: not driver.run("return document.querySelector('#ct-refresh').disabled;"))
            r = async_run(driver, RELOAD_TO_ROWS, "#ct-refresh", "#ct-rows .ct-row", '"containers"')
            times.append(r["ms"])
            size = r["bytes"]
            time.sleep(0.5)
        out["reply_to_rows_ms"] = statistics.median(times)
        # A first look: the server's tab closed and opened again, so no row is in the DOM until
        # the reply has been painted.
        firsts = []
        for _ in range(5):
            time.sleep(0.5)
            r = async_run(driver, FIRST_OPEN, server_id)
            firsts.append(r["ms"])
        out["first_reply_to_rows_ms"] = statistics.median(firsts)
        out["reply_bytes"] = size
        frame(driver)
        idle = async_run(driver, IDLE_FRAMES)
        out["idle_frame_p95_ms"] = p95(idle)
        s = async_run(driver, SCROLL_FRAMES, "#ct-rows", ".ct-row")
        out["scroll_frame_p95_ms"] = p95(s["gaps"])
        out["scroll_frame_max_ms"] = max(s["gaps"])
        out["max_dom_rows"] = s["rows"]
        time.sleep(2.0)
        before = web_process_rss(run.hint)
        # The fake's log ends by itself after its lines.
        driver.click('.ct-row[data-name="app-0"] [data-action="logs"]')
        wait_until("the log's end", lambda: driver.run("return !!document.querySelector('#ct-log-summary');"), timeout=120)
        time.sleep(2.0)
        out["log_rss_delta_MiB"] = (web_process_rss(run.hint) - before) / 1024
        driver.end()
        return out


def main():
    exe, peer_exe = sys.argv[1:3]
    runs = runs_given(3, 3)
    results = [one_run(exe, peer_exe) for _ in range(runs)]
    print_benchmark_lines("ContainersWindow", results)
    return 0


if __name__ == "__main__":
    run_main(main, "containers window bench")
