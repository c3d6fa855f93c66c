#!/usr/bin/python3
"""Server inspection with 20,000 processes and 3,000 services, and the Tunnels screen's refresh
with 1,000 tunnels, in the real window through WebDriver.

usage: tools_window_bench.py <kelvantrim> [runs]

Starts the executable on a private X server, bus, Secret Service and home (the harness of
tests/ui/e2e_test.py) against a loopback sshd as root whose login PATH starts with fakes (the
ToolsServer of tests/ui/tools_e2e_test.py): a `ps` that answers the process list's two table
forms (`-eo pid,ppid,uid,user:32,...` and `-ww -eo pid,args`) with 20,000 processes and hands
every other form to the real ps (so the session chain is this connection's), and a `systemctl`
whose list-units and list-unit-files print 3,000 units. The page has no timing marks on these
screens, so the benchmark wraps the page's JSON.parse (through which the bridge decodes every
reply) to note when a reply arrived, its size, and when the task that handled it (the render,
which Preact runs in that task's microtasks, included) ended. Printed, the median of the runs:
- processes_reply_to_rows_ms / services_reply_to_rows_ms: the list's reply arriving (Reload
  pressed; the median of 5 reloads) to the first animation frame whose DOM has the rows, and
  processes_reply_bytes / services_reply_bytes;
- processes_filter_p95_ms / services_filter_p95_ms: a filter typed (one input event, over 40
  values that match from one row to all of them) to the next animation frame, the 95th
  percentile; *_filter_handled_p95_ms without the wait for the frame;
- processes_max_dom_rows / services_max_dom_rows: the rows in the DOM, the most seen while the
  list is scrolled top to bottom a page per frame;
- web_rss_delta_MiB: the WebKit web process's resident memory with both lists shown (their
  first reads), less that with the Servers screen before the inspection was opened;
  web_rss_delta_after_MiB the same after the reloads and filters below;
- tunnels_refresh_page_p95_ms (and _max_ms): the Tunnels screen's 5 s refresh with 1,000 stopped
  tunnels (rows inserted into the application's database while it runs, as tunnel_start would
  leave them after a stop): the tasks that decoded the tunnels_list and tunnel_policies_list
  replies and rendered, from each reply's arrival to the end of its task, summed, over 6
  refreshes.
Targets: rows at most 100 ms after the reply, filter p95 under 50 ms, at most 200 rows in the
DOM, at most 64 MiB more, the tunnels refresh under 20 ms of page time. The executable must
accept --automation (the test or benchmark build).

Measured on the benchmark build (3 runs, a 15-core machine; each run's figure): processes
reply to rows 33 / 34 / 34 ms (target 100) for a 5.0 MB reply, services 20 / 22 / 21 ms (630 KB);
filter p95 36 / 34 / 35 ms for the processes and 35 / 41 / 36 ms for the services (target 50; the
filter itself, without the wait for the frame, 31-35 ms: the list is filtered and sorted again on
every keystroke, no debounce); 43 and 44 rows in the DOM (target 200); web process growth
16.5 / 16.1 / 16.9 MiB with both lists (target 64), 154-157 MiB after five reloads of each list
and 80 filters: most likely the garbage of the 5 MB replies, not yet collected (the page cannot
force a collection, so this was not told apart from a leak).
The Tunnels refresh first missed its target: page time p95 51 / 48 / 31 ms, median 34.5 / 37.5 /
30.5 ms (target 20) for a 272 KB reply; the decoding was 1-2 ms of it, the rest the render of the
1,000 table rows (the table is not windowed, all 1,000 rows are in the DOM, and every refresh
handed Preact new row objects). The screen now draws the table again only when the list it
reads differs from the one shown: with CI running beside it (2 runs), p95 3 / 3 ms, median 2.5 /
3 ms, decoding 1 ms; a refresh that does change a row still draws every row. A fourth run, with
the machine's load at about 8, gave filter p95 52 ms (processes) and 50 ms (services), the
filter alone 44-47 ms: the filter's margin is thin on a busy machine. What was learned: the bridge freezes window.__klv, so the reply
is caught at JSON.parse; WebKit's own screenshot of the Tunnels screen with 1,000 rows outlasts
WebDriver's 30 s, so the pictures are the X server's.
"""
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

from window_bench import DATA, WindowRun, choose_server, frame, print_benchmark_lines, run_main, runs_given, trusted_server, web_process_rss  # noqa: E402
from e2e_test import Failure, wait_until, x_screenshot  # noqa: E402
from tools_e2e_test import ToolsServer  # noqa: E402

PROCESSES = 20_000
SERVICES = 3_000
TUNNELS = 1_000

FAKE_PS = """#!/bin/sh
case "$*" in
  "-eo pid,ppid,uid,user:32,%cpu,%mem,rss,etimes,stat,comm --sort=-%cpu")
    echo "    PID    PPID   UID USER                             %CPU %MEM   RSS ELAPSED STAT COMMAND"
    exec awk -v n=@N@ 'BEGIN { for (i = 1; i <= n; i++) printf "%7d %7d %5d %-32s %4.1f %4.1f %7d %7d %-4s %s\\n", 100000 + i, 1 + i % 97, i % 5 ? 1000 + i % 7 : 0, i % 5 ? "user" (i % 7) : "root", (n - i) / n * 99, (i % 100) / 10, 4096 + i * 3, 60 + i * 11, i % 9 ? "S" : "R", "worker-" i % 311 }' ;;
  "-ww -eo pid,args")
    echo "    PID COMMAND"
    exec awk -v n=@N@ 'BEGIN { for (i = 1; i <= n; i++) printf "%7d /usr/lib/worker-%d --pool=p%d --queue=q%d --serve /srv/data/%d\\n", 100000 + i, i % 311, i % 13, i % 101, i }' ;;
esac
exec /usr/bin/ps "$@"
""".replace("@N@", str(PROCESSES))

FAKE_SYSTEMCTL = """#!/bin/sh
case "$1" in
  list-units) exec awk -v n=@N@ 'BEGIN { for (i = 1; i <= n; i++) printf "unit-%04d.service loaded %s %s Service number %d of the bench\\n", i, i % 50 ? "active" : "failed", i % 50 ? "running" : "failed", i }' ;;
  list-unit-files) exec awk -v n=@N@ 'BEGIN { for (i = 1; i <= n; i++) printf "unit-%04d.service %s enabled\\n", i, i % 3 ? "enabled" : "disabled" }' ;;
  status) echo "* $4 - status of $4"; echo '   Active: active (running)' ;;
  *) echo "$1 done" ;;
esac
""".replace("@N@", str(SERVICES))

# Every reply the bridge decodes: when it arrived, its length, and when the task that handled it
# ended (a timer queued at its arrival runs after that task's microtasks).
WRAP_PARSE = """
if (!window.__benchParse) {
  const parse = JSON.parse;
  const log = (window.__benchParse = []);
  JSON.parse = function (text, reviver) {
    const e = { at: performance.now(), bytes: typeof text === 'string' ? text.length : 0, head: typeof text === 'string' ? text.slice(0, 200) : '', parsed: null, done: null };
    if (typeof text === 'string' && text.startsWith('{"ok"')) { log.push(e); setTimeout(() => (e.done = performance.now()), 0); }
    const value = parse.call(JSON, text, reviver);
    e.parsed = performance.now();
    if (value && value.ok && Array.isArray(value.ok.entries)) e.entries = value.ok.entries.length;
    return value;
  };
}
"""

# Press a button (Reload, or the tab that reads the list), then look at every frame until the rows are in the DOM; the reply is the largest
# decoded after the press.
RELOAD_TO_ROWS = """
const [button, rowSel, marker] = arguments; const done = arguments[arguments.length - 1];
const from = window.__benchParse.length;
document.querySelector(button).click();
const look = () => {
  const replies = window.__benchParse.slice(from).filter((e) => e.head.includes(marker));
  if (replies.length && document.querySelectorAll(rowSel).length > 0) {
    const r = replies[replies.length - 1];
    return done({ ms: performance.now() - r.at, bytes: r.bytes });
  }
  requestAnimationFrame(look);
};
requestAnimationFrame(look);
"""

FILTER = """
const [input, terms] = arguments; const done = arguments[arguments.length - 1];
const box = document.querySelector(input); const times = []; let n = 0;
const one = () => {
  const t = performance.now();
  box.value = terms[n % terms.length];
  box.dispatchEvent(new Event('input', { bubbles: true }));
  setTimeout(() => {
    const handled = performance.now() - t;
    requestAnimationFrame(() => {
      times.push([handled, performance.now() - t]);
      if (++n < 40) setTimeout(one, 30); else { box.value = ''; box.dispatchEvent(new Event('input', { bubbles: true })); done(times); }
    });
  }, 0);
};
one();
"""

SCROLL = """
const [list, rowSel] = arguments; const done = arguments[arguments.length - 1];
const box = document.querySelector(list); let rows = 0, steps = 0;
const step = () => {
  rows = Math.max(rows, box.querySelectorAll(rowSel).length);
  if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1 || steps++ > 400) { box.scrollTop = 0; return done(rows); }
  box.scrollTop += Math.max(box.clientHeight, Math.round(box.scrollHeight / 400));
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""

PROCESS_TERMS = ["w", "wo", "wor", "work", "worker", "worker-", "worker-3", "worker-31", "worker-310", "",
                 "user3", "root", "1234", "123456", "q7", "pool=p1", "/srv/data/1999", "nothing-matches", "u", ""]
SERVICE_TERMS = ["u", "un", "uni", "unit", "unit-", "unit-0", "unit-00", "unit-001", "unit-0012", "",
                 "Service", "number 29", "bench", "2999", "unit-2", "failed", "zzz", "s", "service", ""]


def async_run(driver, script, *args):
    return driver.request("POST", driver.s("/execute/async"), {"script": script, "args": list(args)})


def p95(values):
    values = sorted(values)
    return values[max(0, int(len(values) * 0.95) - 1)]


def lists(driver, tab, out):
    driver.click(f"#inspect-tab-{tab}")
    row = ".process-row" if tab == "processes" else ".service-row"
    rows = "#process-rows" if tab == "processes" else "#service-rows"
    count = PROCESSES if tab == "processes" else SERVICES
    counted = "return window.__klvTest.tools.inspect.processes;" if tab == "processes" else \
        "return document.querySelectorAll('#service-rows .service-row').length > 0;"
    wait_until(f"the {tab}", lambda: driver.run(counted), timeout=120)
    if tab == "processes":
        shown = driver.run("return window.__klvTest.tools.inspect.processes;")
        if shown < count:
            raise Failure(f"the inspection lists {shown} processes, not {count}")
    marker = '"processes"' if tab == "processes" else '"units"'
    times, size = [], 0
    for _ in range(5):
        if tab == "processes":
            # Reload reads the list again.
            wait_until("the reload ready", lambda: not driver.run("return document.querySelector('#process-reload').disabled;"), timeout=120)
            r = async_run(driver, RELOAD_TO_ROWS, "#process-reload", f"{rows} {row}", marker)
        else:
            # The services tab reads the inventory when it opens (it has no Reload).
            driver.click("#inspect-tab-disk")
            wait_until("the disk tab", lambda: driver.run("return !!document.querySelector('#disk-path');"))
            r = async_run(driver, RELOAD_TO_ROWS, "#inspect-tab-services", f"{rows} {row}", marker)
        times.append(r["ms"])
        size = r["bytes"]
        time.sleep(0.3)
    out[f"{tab}_reply_to_rows_ms"] = statistics.median(times)
    out[f"{tab}_reply_bytes"] = size
    wait_until("the rows again", lambda: driver.run("return document.querySelectorAll(arguments[0]).length > 0;", f"{rows} {row}"), timeout=120)
    frame(driver)
    t = async_run(driver, FILTER, "#process-filter" if tab == "processes" else "#service-filter",
                  PROCESS_TERMS if tab == "processes" else SERVICE_TERMS)
    out[f"{tab}_filter_handled_p95_ms"] = p95(x[0] for x in t)
    out[f"{tab}_filter_p95_ms"] = p95(x[1] for x in t)
    frame(driver)
    out[f"{tab}_max_dom_rows"] = async_run(driver, SCROLL, rows, row)


def tunnels(driver, peers, server_id, out):
    db = sqlite3.connect(os.path.join(peers.home, DATA, "kelvantrim.db"), timeout=30)
    with db:
        db.executemany("INSERT INTO tunnels (id, server_id, type, local_host, local_port, remote_host, remote_port, status, created_at) "
                       "VALUES (?, ?, 'local', '127.0.0.1', ?, '10.0.0.5', ?, 'stopped', ?)",
                       [(f"bench-tunnel-{i:04d}", server_id, 20000 + i, 1000 + i, f"2026-03-01T09:{i // 60 % 60:02d}:{i % 60:02d}Z") for i in range(TUNNELS)])
    db.close()
    driver.click("#rail-tunnels")
    wait_until("the tunnels", lambda: driver.run("return (window.__klvTest.tools?.tunnels?.rows ?? []).length;") == TUNNELS, timeout=60)
    start = driver.run("return window.__benchParse.length;")
    time.sleep(6 * 5 + 2)
    log = driver.run("return window.__benchParse.slice(arguments[0]);", start)
    pages, decode = [], []
    for i, e in enumerate(log):
        if '"local_port"' not in e["head"] or e["done"] is None:
            continue
        # The policies reply of the same refresh: the nearest other reply within a second.
        near = [x for j, x in enumerate(log) if j != i and x["done"] is not None and abs(x["at"] - e["at"]) < 1000 and '"local_port"' not in x["head"]]
        near.sort(key=lambda x: abs(x["at"] - e["at"]))
        page = e["done"] - e["at"] + (near[0]["done"] - near[0]["at"] if near else 0)
        pages.append(page)
        decode.append(e["parsed"] - e["at"])
    if len(pages) < 4:
        raise Failure(f"only {len(pages)} refreshes seen: {json.dumps(log)[:2000]}")
    out["tunnels_refreshes"] = len(pages)
    out["tunnels_reply_bytes"] = max(e["bytes"] for e in log if '"local_port"' in e["head"])
    out["tunnels_refresh_page_p95_ms"] = p95(pages)
    out["tunnels_refresh_page_max_ms"] = max(pages)
    out["tunnels_refresh_page_median_ms"] = statistics.median(pages)
    out["tunnels_refresh_decode_median_ms"] = statistics.median(decode)
    out["tunnels_dom_rows"] = driver.run("return document.querySelectorAll('#tunnels-table tbody tr').length;")


def one_run(exe, artefacts):
    out = {}
    with WindowRun("klv-tools-bench-") as run:
        peers = run.peers
        tools = ToolsServer(run.root, peers)
        run.on_stop(tools.stop)
        for name, body in (("ps", FAKE_PS), ("systemctl", FAKE_SYSTEMCTL)):
            with open(os.path.join(tools.fakes, name), "w") as f:
                f.write(body)
            os.chmod(os.path.join(tools.fakes, name), 0o755)
        driver = run.start(exe)
        server_id = trusted_server(driver, {"name": "tools", "host": "127.0.0.1", "port": tools.port, "username": "root", "auth_type": "key",
                                            "private_key_path": tools.key, "protocols": ["ssh"], "environment": "dev"})
        driver.run(WRAP_PARSE)
        time.sleep(1.0)
        empty_rss = web_process_rss(run.hint)

        driver.click("#rail-server_tools")
        choose_server(driver, "inspect-server", server_id)
        wait_until("the processes", lambda: driver.run("return window.__klvTest.tools.inspect.processes;") == PROCESSES, timeout=120)
        driver.click("#inspect-tab-services")
        wait_until("the services", lambda: driver.run("return document.querySelectorAll('#service-rows .service-row').length > 0;"), timeout=120)
        time.sleep(2.0)
        out["web_rss_delta_MiB"] = (web_process_rss(run.hint) - empty_rss) / 1024
        lists(driver, "processes", out)
        x_screenshot(driver, peers.display, os.path.join(artefacts, "tools-bench-processes.png"))
        lists(driver, "services", out)
        x_screenshot(driver, peers.display, os.path.join(artefacts, "tools-bench-services.png"))
        time.sleep(2.0)
        out["web_rss_delta_after_MiB"] = (web_process_rss(run.hint) - empty_rss) / 1024
        tunnels(driver, peers, server_id, out)
        x_screenshot(driver, peers.display, os.path.join(artefacts, "tools-bench-tunnels.png"))
        driver.end()
        return out


def main():
    exe = sys.argv[1]
    runs = runs_given(2, 3)
    artefacts = os.environ.get("KLV_BENCH_ARTEFACTS", tempfile.gettempdir())
    results = [one_run(exe, artefacts) for _ in range(runs)]
    print_benchmark_lines("ToolsWindow", results)
    return 0


if __name__ == "__main__":
    run_main(main, "tools window bench")
