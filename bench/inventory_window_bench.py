#!/usr/bin/python3
"""The Servers screen in the real window with 10,000 seeded servers, through WebDriver.

usage: inventory_window_bench.py <kelvantrim> <seed program> [runs]

Each run starts the executable afresh on a private X server, bus, Secret Service and home (the
harness of tests/ui/e2e_test.py) over a database seeded before the start: 10,000 servers in 500
folders up to three deep, 50 tags and 5 environments. It reads the page's own timing marks
(window.__klvTest.inventory, present under automation only) and prints the median of the runs:
- open_ms: the Servers screen, the window's first, asking for the inventory as it mounts, to the
  first frame with rows, and its split:
  reply_ms (servers_list and identities_overview answered), index_ms (parsing done to the
  search index), render_ms (index to the first frame); servers_list_ms is the same command
  alone through the bridge;
- filter_p95_ms: each keydown in the filter field to the frame showing its result, over 20
  keystrokes at 10 per second, and clear_ms for clearing it;
- scroll_worst_frame_ms and scroll_max_rows: scrolling top to bottom with every folder open;
- select_all_bulk_ms: Ctrl+A over the 10,000, then opening bulk edit, to its frame;
- web_rss_delta_MiB: the WebKit web process's resident memory with the 10,000 open, less that
  with an empty inventory open.
Targets: open under 300 ms, filter p95 under 50 ms, no scroll frame over 50 ms and at most 200
rows in the DOM, select all and bulk edit under 100 ms, at most 96 MiB more. The executable must
accept --automation (the test configuration's build; the release build refuses it).
"""
import json
import statistics
import subprocess
import sys
import time

from window_bench import WindowRun, frame, run_main, runs_given, web_process_rss  # noqa: E402
from e2e_test import wait_until  # noqa: E402

CONTROL = "\ue009"
BACKSPACE = "\ue003"


def one_run(exe, seed, count):
    out = {}
    with WindowRun("klv-inv-bench-") as run:
        if count:
            subprocess.run([seed, run.data, str(count)], check=True, capture_output=True, timeout=300)
        driver = run.start(exe)
        hooks = "window.__klvTest.inventory"
        # Open: the window starts on the Servers screen, which loads the inventory as it mounts.
        marks = wait_until("the first rows", lambda: driver.run(
            f"const i = window.__klvTest && window.__klvTest.inventory; const m = i && i.marks().load;"
            " return m && m.rendered !== null ? m : null;"), timeout=120)
        out["open_ms"] = marks["rendered"] - marks["started"]
        out["reply_ms"] = marks["replied"] - marks["started"]
        out["index_ms"] = marks["indexed"] - marks["replied"]
        out["render_ms"] = marks["rendered"] - marks["indexed"]
        out["servers_list_ms"] = driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[0]; const t = performance.now();
            window.__klv.invoke('servers_list', {}).then(() => done(performance.now() - t));""", "args": []})
        time.sleep(1.0)
        # The web process's memory with the inventory open.
        out["web_rss_KiB"] = web_process_rss(run.hint)
        if not count:
            return out

        # Filter: 20 keystrokes at 10 per second, then clearing.
        driver.click("#servers-filter")
        driver.run(f"{hooks}.marks().filter.length = 0; return true;")
        before = len(driver.run(f"return {hooks}.marks().filter;"))
        text = "srv-0 tag-1 zone"[:20]
        actions = []
        for ch in (text + "12345678901234567890")[:20]:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}, {"type": "pause", "duration": 100}]
        driver.request("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "kb", "actions": actions}]})
        frame(driver)
        filters = driver.run(f"return {hooks}.marks().filter;")[before:]
        out["filter_p95_ms"] = sorted(filters)[max(0, int(len(filters) * 0.95) - 1)] if filters else None
        out["filter_samples"] = len(filters)
        n = len(driver.run(f"return {hooks}.marks().filter;"))
        driver.request("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "kb", "actions": [
            {"type": "keyDown", "value": CONTROL}, {"type": "keyDown", "value": "a"}, {"type": "keyUp", "value": "a"},
            {"type": "keyUp", "value": CONTROL}, {"type": "keyDown", "value": BACKSPACE}, {"type": "keyUp", "value": BACKSPACE}]}]})
        driver.request("DELETE", driver.s("/actions"))
        wait_until("the cleared filter", lambda: len(driver.run(f"return {hooks}.marks().filter;")) > n)
        out["clear_ms"] = driver.run(f"return {hooks}.marks().filter;")[-1]

        # Scroll with every folder open.
        driver.run(f"{hooks}.openAll(); return true;")
        frame(driver)
        scroll = driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[0];
            const box = document.querySelector('.windowed');
            let last = performance.now(), worst = 0, rows = 0;
            const step = () => {
              const now = performance.now();
              worst = Math.max(worst, now - last); last = now;
              rows = Math.max(rows, document.querySelectorAll('.windowed .row').length);
              if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) return done({ worst, rows, height: box.scrollHeight });
              box.scrollTop += box.clientHeight;
              requestAnimationFrame(step);
            };
            requestAnimationFrame(() => { last = performance.now(); requestAnimationFrame(step); });""", "args": []})
        out["scroll_worst_frame_ms"] = scroll["worst"]
        out["scroll_max_rows"] = scroll["rows"]

        # Ctrl+A over the 10,000, then bulk edit.
        driver.run("document.querySelector('.windowed').focus(); return true;")
        sel = driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[0]; const box = document.querySelector('.windowed');
            const t = performance.now();
            box.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true }));
            requestAnimationFrame(() => setTimeout(() => {
              document.querySelector('#selection-bulk').click();
              requestAnimationFrame(() => setTimeout(() => done({ ms: performance.now() - t,
                selected: window.__klvTest.inventory.selection().length, dialog: !!document.querySelector('#bulk-dialog') }), 0));
            }, 0));""", "args": []})
        out["select_all_bulk_ms"] = sel["ms"]
        out["selected"] = sel["selected"]
        driver.end()
        return out


def main():
    exe, seed = sys.argv[1], sys.argv[2]
    runs = runs_given(3, 3)
    results = [one_run(exe, seed, 10000) for _ in range(runs)]
    empty = one_run(exe, seed, 0)
    median = {k: statistics.median(r[k] for r in results) for k in results[0] if isinstance(results[0][k], (int, float))}
    median["web_rss_delta_MiB"] = (median["web_rss_KiB"] - empty["web_rss_KiB"]) / 1024
    for k, v in median.items():
        print(f"BM_InventoryWindow/{k} {v:.1f}")
    print(json.dumps({"runs": results, "empty": empty}), file=sys.stderr)
    return 0


if __name__ == "__main__":
    run_main(main, "inventory window bench")
