#!/usr/bin/python3
"""The editor and the server pane's search in the real window, through WebDriver.

usage: file_editor_window_bench.py <kelvantrim> <sshd peer> [runs]

Starts the executable on a private X server, bus, Secret Service and home (the harness of
tests/ui/e2e_test.py) against the loopback sshd of klv_sshd_peer, whose files are this machine's,
and reads the page's own timing marks (window.__klvTest.editor and .files.search, present under
automation only). Prints the median of the runs:
- open_5mib_to_lines_ms: Enter on a 5 MiB text file to the first frame that shows its lines
  (the editor library loaded on first use included), beside sftp_text_open_5mib_ms, the same
  command alone through the bridge, and reply_to_lines_ms, from its reply to those lines;
- sftp_text_open_5mib_warm_ms and sftp_text_open_small_warm_ms: the command again over the warm
  master, on the 5 MiB file and on a file of one line;
- echo_64mib_p95_ms: a keystroke typed into a 64 MiB document to the next painted frame, over
  200 keystrokes (p95; the frame waits for the display's tick), and echo_64mib_update_p95_ms, the
  editor's own update of the keystroke alone;
- hits_500_shown_ms: a search answering with 500 hits, from the reply to the frame showing them;
- bundle: the page's script and the editor library compressed (gzip -9), in KiB; the editor
  library is loaded only when the first file opens.
Targets: under 300 ms to the first lines, under 16 ms a key at p95, under 50 ms for 500 hits, at
most 250 KiB compressed added to the bundle. The executable must accept --automation (the test
or benchmark build).

Where the open's time goes (timestamps at each step, 5 MiB over the warm master):
- The window's own way adds nothing to speak of for a small file: the message handler, the
  dispatcher's waiting lane, the transfer job's start, its wait (woken by the worker's end, not by
  the watcher's 500 ms tick, which only paces the transfer-jobs events) and the reply's return
  take under 2 ms together. The open is two SFTP sessions (the stat, then the download job's
  own), each over the master after an `ssh -O check` (6 ms).
- The "key" server of the peer runs its SFTP server through the account's login shell, and on a
  machine whose ~/.bashrc does slow work (pyenv init: 130 ms) every session pays for it, twice
  per open: that was the fixed ~300 ms of an open of one line (348 ms there against 36 ms on the
  "own_home" server, whose sessions run in a HOME of the peer's own). Real servers whose
  accounts have such start-up files pay it too; the C++ benchmark's server uses internal-sftp,
  which runs no shell. This benchmark uses "own_home", so that it measures the application.
- For 5 MiB, before: reading the downloaded copy a character at a time 21 ms, the reply's JSON
  12 ms and its text 34 ms, then the shell's look for secrets 116 ms (the escaped line ends sent
  the reply through a full parse, walk and rewrite), the page's JavaScript string 31 ms, its
  hand-over to the page 11 ms and the page's parse 26 ms: 322 ms warm. A reply whose only escapes
  are the needed ones and that holds no known secret now goes out as it is, and the copy is read
  in one piece: 170 to 200 ms warm, and 260 to 300 ms from Enter to the first lines (440 ms
  before). What is left is the JSON's writing, the page's string and the editor's first view of
  the lines (85 ms from the reply).
"""
import gzip
import json
import os
import shutil
import statistics
import sys
import tempfile

from window_bench import WindowRun, choose_server, invoke, key_server, run_main, runs_given, trusted_server  # noqa: E402
from e2e_test import CTRL_DOWN, CTRL_UP, ENTER, Failure, start_sshd_peer, stop_sshd_peer, wait_until  # noqa: E402


def line_file(path, size):
    with open(path, "w") as f:
        written, i = 0, 0
        while written < size - 64:
            line = f"{i:08} the quick brown fox jumps over the lazy dog\n"
            f.write(line)
            written += len(line)
            i += 1


def one_run(exe, peer_exe, tree):
    out = {}
    with WindowRun("klv-editor-bench-") as run:
        peer, servers = start_sshd_peer(peer_exe, run.root)
        run.on_stop(lambda: stop_sshd_peer(peer))
        driver = run.start(exe)
        # Sessions in a HOME of the peer's own: see the header for what this machine's start-up
        # files cost every SFTP session of the other servers.
        sshd = servers["own_home"]

        server_id = trusted_server(driver, key_server(sshd))
        settings = invoke(driver, "settings_get", {})
        settings["editor_max_file_mib"] = 64
        invoke(driver, "settings_save", {"settings": settings})

        def files():
            return driver.run("return window.__klvTest.files;")

        def editor_tab(path):
            return driver.run("const e = window.__klvTest.editor; return e ? e.tabs.find((t) => t.path === arguments[0]) || null : null;", path)

        def show_folder(path):
            driver.click("#rail-files")
            wait_until("the server pane", lambda: driver.run("return !!document.querySelector('#remote-pane .windowed');"))
            driver.run("document.querySelector('#remote-pane .windowed').focus();")
            driver.keys(CTRL_DOWN, "l", CTRL_UP)
            wait_until("the path box", lambda: driver.run("return !!document.querySelector('#remote-path');"))
            driver.run("""const e = document.querySelector('#remote-path'); e.value = arguments[0];
                e.dispatchEvent(new Event('input', { bubbles: true }));""", path)
            driver.keys(ENTER)
            wait_until("the folder", lambda: (files().get("remote") or {}).get("location") == path and not files()["remote"]["loading"], timeout=120)

        def open_file(name):
            driver.run("document.querySelector('#remote-pane .windowed').focus();")
            driver.keys(*name[:4])
            wait_until(f"the cursor on {name}", lambda: files()["remote"]["cursor"] == name)
            driver.keys(ENTER)
            try:
                return wait_until(f"{name}'s first lines", lambda: (lambda t: t if t and t["marks"]["shown"] is not None else None)(editor_tab(os.path.join(tree, name))), timeout=300)
            except Failure:
                tab = editor_tab(os.path.join(tree, name)) or {}
                raise Failure(f"{name} did not show: {json.dumps({k: v for k, v in tab.items() if k != 'text'})}")

        driver.click("#rail-files")
        choose_server(driver, "remote-server", server_id)
        wait_until("the home folder", lambda: (files().get("remote") or {}).get("location"), timeout=120)

        out["sftp_text_open_5mib_ms"] = driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[arguments.length - 1]; const t = performance.now();
            window.__klv.invoke('sftp_text_open', { serverId: arguments[0], path: arguments[1] }).then(() => done(performance.now() - t));""",
                                                                                          "args": [server_id, os.path.join(tree, "five.txt")]})
        # The same command again over the warm master, and on a file of one line: what the
        # window's way to the page adds for 5 MiB.
        for key, name in (("sftp_text_open_5mib_warm_ms", "five.txt"), ("sftp_text_open_small_warm_ms", "small.txt")):
            out[key] = driver.request("POST", driver.s("/execute/async"), {"script": """
                const done = arguments[arguments.length - 1]; const t = performance.now();
                window.__klv.invoke('sftp_text_open', { serverId: arguments[0], path: arguments[1] }).then(() => done(performance.now() - t));""",
                                                                          "args": [server_id, os.path.join(tree, name)]})
        show_folder(tree)
        five = open_file("five.txt")
        out["open_5mib_to_lines_ms"] = five["marks"]["shown"] - five["marks"]["asked"]
        out["reply_to_lines_ms"] = five["marks"]["shown"] - five["marks"]["replied"]

        show_folder(tree)
        open_file("huge.txt")
        times = driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[arguments.length - 1];
            window.__klvTest.editorEcho(200).then(done);""", "args": []})
        if not times:
            raise Failure("no keystroke was timed")
        framed, work = sorted(times["times"]), sorted(times["work"])
        out["echo_64mib_p95_ms"] = framed[int(len(framed) * 0.95) - 1]
        out["echo_64mib_p50_ms"] = framed[len(framed) // 2]
        out["echo_64mib_update_p95_ms"] = work[int(len(work) * 0.95) - 1]

        show_folder(os.path.join(tree, "many"))
        driver.run("document.querySelector('#remote-pane .windowed').focus();")
        driver.keys(CTRL_DOWN, "f", CTRL_UP)
        wait_until("the search fields", lambda: driver.run("return !!document.querySelector('#search-name');"))
        driver.run("""const e = document.querySelector('#search-name'); e.value = 'm';
            e.dispatchEvent(new Event('input', { bubbles: true }));""")
        driver.click("#search-start")
        search = wait_until("500 hits shown", lambda: (lambda s: s if s["phase"] == "done" and s["marks"]["shown"] is not None else None)(files()["search"]), timeout=120)
        if len(search["hits"]) != 500:
            raise Failure(f"the search shows {len(search['hits'])} hits")
        out["hits_500_shown_ms"] = search["marks"]["shown"] - search["marks"]["replied"]
        driver.end()
        return out


def main():
    exe, peer_exe = sys.argv[1], sys.argv[2]
    runs = runs_given(3, 3)
    folder = tempfile.mkdtemp(prefix="klv-editor-bench-tree-")
    try:
        line_file(os.path.join(folder, "five.txt"), 5 << 20)
        line_file(os.path.join(folder, "huge.txt"), 64 << 20)
        line_file(os.path.join(folder, "small.txt"), 100)
        os.makedirs(os.path.join(folder, "many"))
        for i in range(600):
            open(os.path.join(folder, "many", f"m{i:03}.txt"), "w").close()
        results = [one_run(exe, peer_exe, folder) for _ in range(runs)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for k in results[0]:
        print(f"BM_FileEditorWindow/{k} {statistics.median(r[k] for r in results):.1f}")
    dist = os.path.join(os.path.dirname(os.path.abspath(exe)), "page", "dist")
    for name in ("app.js", "editor.js"):
        with open(os.path.join(dist, name), "rb") as f:
            print(f"BM_FileEditorWindow/bundle_{name.replace('.', '_')}_gzip_KiB {len(gzip.compress(f.read(), 9)) / 1024:.1f}")
    print(json.dumps({"runs": results}), file=sys.stderr)
    return 0


if __name__ == "__main__":
    run_main(main, "file editor window bench")
