#!/usr/bin/python3
"""The Files screen's "Compare folders" view with a comparison of 100,000 entries, in the real
window through WebDriver.

usage: folder_sync_window_bench.py <kelvantrim> <sshd peer> [runs]

Starts the executable on a private X server, bus, Secret Service and home (the harness of
tests/ui/e2e_test.py) against the loopback sshd of klv_sshd_peer, whose files are this machine's.
A compare takes at most 50,000 entries a side, so a comparison of 100,000 entries is two trees
of 50,000 with no path in common: 50 folders of 999 empty files here (d000 to d049) and 50 others
on the server (d050 to d099), every row "Only here" or "Only on the server". They are compared
from the view's form, three compares a run. The view has no timing marks, so the benchmark wraps the page's
JSON.parse (through which the bridge decodes every reply) to note when the sftp_sync_compare
reply arrived and its size. Printed, the median of the runs (each the median of its compares):
- reply_to_painted_ms: the reply arriving (its decoding included) to the first animation frame
  whose DOM has the status chips and the rows, the busy line gone;
- decode_ms: the JSON.parse of the reply alone;
- compare_ms: Compare pressed to that frame (the server's listing and the comparison included);
- reply_bytes: the reply's size (its JSON text, in bytes; the text is ASCII);
- entries: the reply's entries; dom_rows: the rows in the DOM then;
- web_rss_delta_MiB: the WebKit web process's resident memory with the comparison shown, less
  that with the empty view.
Target: painted within 2 s (2,000 ms) of the reply. The executable must accept --automation (the
test or benchmark build).

Measured on the benchmark build (3 runs of 3 compares, a 15-core machine; each run's median):
reply to painted 85 / 81 / 81 ms (target 2,000), of which decoding the reply 52 / 53 / 51 ms; the
reply is 11,349,130 bytes for 100,000 entries (about 113 bytes an entry); Compare pressed to
painted 813 / 809 / 823 ms; 25 rows in the DOM (the list is windowed); the web process 151-152 MiB
larger after three compares (no target; it holds the decoded comparison and the garbage of the
earlier replies). What was learned: a compare refuses a side of more than 50,000 entries, so
100,000 entries take two disjoint trees; a compare this size can outlast one WebDriver request,
so the page's own frames record the paint and the script polls for it.
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

from window_bench import WindowRun, choose_server, key_server, print_benchmark_lines, run_main, runs_given, trusted_server, web_process_rss  # noqa: E402
from e2e_test import Failure, start_sshd_peer, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402
from tools_window_bench import WRAP_PARSE, async_run  # noqa: E402

FOLDERS = 50
FILES = 999  # 50 folders + 49,950 files a side: 100,000 entries together

# Started without waiting (a compare can outlast one WebDriver request); the page's own frames
# notice the paint and leave the figures in window.__benchCompare.
COMPARE = """
window.__benchCompare = null;
const done = (v) => (window.__benchCompare = v);
const from = window.__benchParse.length;
const asked = performance.now();
document.querySelector('#compare-start').click();
const look = () => {
  const painted = !!document.querySelector('#compare-chips') && !document.querySelector('#compare-busy') &&
    document.querySelectorAll('#compare-rows .compare-row').length > 0;
  const replies = window.__benchParse.slice(from);
  if (painted && replies.length) {
    const r = replies.reduce((a, b) => (b.bytes > a.bytes ? b : a));
    const now = performance.now();
    return done({ reply_to_painted_ms: now - r.at, decode_ms: r.parsed - r.at, compare_ms: now - asked, reply_bytes: r.bytes, entries: r.entries,
                  dom_rows: document.querySelectorAll('#compare-rows .compare-row').length,
                  error: document.querySelector('#compare-view .error-line')?.textContent ?? null });
  }
  if (performance.now() - asked > 280000) return done({ error: 'no comparison shown: ' + (document.querySelector('#compare-view')?.textContent ?? '').slice(0, 500) });
  requestAnimationFrame(look);
};
requestAnimationFrame(look);
"""


def make_tree(top, first):
    for d in range(first, first + FOLDERS):
        folder = os.path.join(top, f"d{d:03d}")
        os.makedirs(folder)
        for f in range(FILES):
            path = os.path.join(folder, f"f{f:03d}.txt")
            fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
            os.close(fd)
            os.utime(path, (1_600_000_000, 1_600_000_000))


def one_run(exe, peer_exe, local, remote, artefacts):
    with WindowRun("klv-compare-bench-") as run:
        peer, servers = start_sshd_peer(peer_exe, run.root)
        run.on_stop(lambda: stop_sshd_peer(peer))
        driver = run.start(exe)
        sshd = servers["key"]
        server_id = trusted_server(driver, key_server(sshd))
        driver.run(WRAP_PARSE)
        driver.click("#rail-files")
        choose_server(driver, "remote-server", server_id)
        wait_until("the home folder", lambda: driver.run("const m = window.__klvTest.filesMarks; return m.remote && m.remote.shown !== null;"), timeout=120)
        driver.click("#files-tab-compare")
        wait_until("the compare view", lambda: driver.run("return !!document.querySelector('#compare-view');"))
        for css, value in (("#compare-local", local), ("#compare-remote", remote)):
            driver.run("""const e = document.querySelector(arguments[0]); e.value = arguments[1];
                e.dispatchEvent(new Event('input', { bubbles: true }));""", css, value)
        time.sleep(1.0)
        empty_rss = web_process_rss(run.hint)
        compares = []
        for _ in range(3):
            driver.run(COMPARE)
            r = wait_until("the comparison painted", lambda: driver.run("return window.__benchCompare;"), timeout=300)
            if r.get("error") or "reply_to_painted_ms" not in r:
                raise Failure(f"the comparison: {r}")
            compares.append(r)
            time.sleep(1.0)
        out = {k: statistics.median(c[k] for c in compares) for k in ("reply_to_painted_ms", "decode_ms", "compare_ms", "reply_bytes", "entries", "dom_rows")}
        out["web_rss_delta_MiB"] = (web_process_rss(run.hint) - empty_rss) / 1024
        counts = driver.run("return Array.from(document.querySelectorAll('#compare-chips .chip'), (c) => c.textContent);")
        print(f"folder sync window bench: chips {counts}", file=sys.stderr)
        x_screenshot(driver, run.peers.display, os.path.join(artefacts, "folder-sync-bench-compare.png"))
        driver.end()
        return out


def main():
    exe, peer_exe = sys.argv[1], sys.argv[2]
    runs = runs_given(3, 3)
    artefacts = os.environ.get("KLV_BENCH_ARTEFACTS", tempfile.gettempdir())
    folder = tempfile.mkdtemp(prefix="klv-compare-bench-trees-")
    try:
        local, remote = os.path.join(folder, "local"), os.path.join(folder, "remote")
        make_tree(local, 0)
        make_tree(remote, FOLDERS)
        results = [one_run(exe, peer_exe, local, remote, artefacts) for _ in range(runs)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print_benchmark_lines("FolderSyncWindow", results)
    return 0


if __name__ == "__main__":
    run_main(main, "folder sync window bench")
