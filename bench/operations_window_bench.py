#!/usr/bin/python3
"""The Dashboard, Health and Checks screens with 500 saved servers and the runbook editor with a
256 KiB runbook, in the real window through WebDriver.

usage: operations_window_bench.py <kelvantrim> <seed servers> [runs]

Each run starts the executable afresh on a private X server, bus, Secret Service and home (the
harness of tests/ui/e2e_test.py) over a database seeded before the start with 500 servers
("srv-00000" on, in folders). These screens keep no timing marks of their own, so the figures are
taken inside the page around the operator's own actions, the driver's round trips left out:
- <screen>_first_content_ms: a click on the screen's rail entry to the first animation frame
  after its content is in the page (the Dashboard: its table holding the 500 servers, which
  draws the rows in view; Health:
  its server choice with 500 entries; Checks: its tabs);
- <screen>_key_to_paint_ms: each key typed into the screen's filter (the Dashboard's filter, the
  Health screen's server filter), from the page's keydown to the first animation frame after the
  key's change reached the page; the median and the worst of the keys of "427" (each narrows
  the rows shown), then as many Backspaces.
- runbook_editor_first_content_ms: a runbook of about 256 KiB (saved through the page's bridge
  before the Runbooks screen opens) chosen in the library, its Edit tab, to the first frame with
  its text in the editor; runbook_editor_key_to_paint: "# x" and three Backspaces typed at the
  start of its text, each key to the first frame after the editor changed;
- web_rss_delta_MiB: the WebKit web process's resident memory with the four screens opened, less
  that before.
Budgets (those of the other window benchmarks): first content at most 250 ms, each key at most
50 ms. The executable must accept --automation (the benchmark or test build).
"""
import json
import statistics
import subprocess
import sys

from window_bench import WindowRun, medians, runs_given, web_process_rss  # noqa: E402
from e2e_test import wait_until  # noqa: E402

SERVERS = 500
FIRST_CONTENT_BUDGET_MS = 250
KEY_BUDGET_MS = 50
BACKSPACE = "\ue003"

# Clicks `rail` and answers the time to the first animation frame after READY (a function put in
# the script's text: the page's policy refuses to evaluate a string) holds, watched on every change
# of the page; what it found is answered with it.
FIRST_CONTENT = """
const [rail, done] = arguments;
const test = READY;
const start = performance.now();
let finished = false;
const check = () => {
  if (finished) return true;
  const found = test();
  if (!found) return false;
  finished = true;
  requestAnimationFrame(() => done({ ms: performance.now() - start, found }));
  return true;
};
const watch = new MutationObserver(() => { if (check()) watch.disconnect(); });
watch.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
document.querySelector(rail).click();
if (check()) watch.disconnect();
setTimeout(() => { if (!finished) { finished = true; watch.disconnect(); done(null); } }, 25000);
"""

# Arms one key: its keydown's time, then the first change under `watched` after it, then the next
# animation frame.
ARM_KEY = """
const [watched] = arguments;
const mark = { key: null, painted: null };
window.__klvBenchKey = mark;
document.addEventListener("keydown", () => { if (mark.key === null) mark.key = performance.now(); }, { capture: true, once: true });
const target = document.querySelector(watched);
const watch = new MutationObserver(() => {
  if (mark.key === null) return;
  watch.disconnect();
  requestAnimationFrame(() => { mark.painted = performance.now(); });
});
watch.observe(target, { childList: true, subtree: true, characterData: true, attributes: true });
return true;
"""


# The runbook the editor opens: about 256 KiB, 50 typed variables and about 800 steps with
# placeholders, conditions and rollbacks (the text of bench/large_runbook.hpp).
def large_runbook():
    kinds = ["{type: string, pattern: '[a-z0-9_]+', max_length: 32, default: value}",
             "{type: integer, min: 1, max: 500, default: '20'}",
             "{type: enum, options: [one, two, three], default: two}", "{type: boolean}", "{type: secret}"]
    t = "name: Large\ndescription: generated\ntarget_os: linux\nvariables:\n"
    t += "".join(f"  v{i}: {kinds[i % 5]}\n" for i in range(50))
    t += "  path: /var/log\nsteps:\n"
    i = 0
    while len(t) < 256 * 1024 - 400:
        t += f"  - name: Step {i} checks the service and its logs\n    id: s{i}\n"
        t += (f"    command: systemctl status unit-{{{{v{i % 50}}}}} --no-pager | grep -E 'active|failed' "
              "| tail -n {{v1}} {{path}}\n")
        t += "    rollback: systemctl restart unit-{{v0}} && journalctl -u unit-{{v0}} -n 20\n"
        if i > 0:
            t += f"    when: steps.s{i - 1}.exit_code == 0 and vars.v2 == \"two\" or target.tags contains \"prod\"\n"
        t += "    timeout_seconds: 120\n"
        i += 1
    return t + "on_failure: rollback\n"


# Chooses the runbook named arguments[0] in the library, then its Edit tab, and answers the time
# from the choice to the first animation frame with its text in the editor.
OPEN_EDITOR = """
const [name, done] = arguments;
const start = performance.now();
let finished = false, tabbed = false;
const check = () => {
  if (finished) return true;
  const tab = document.querySelector("#rb-tab-edit");
  if (!tabbed && tab) { tabbed = true; if (tab.getAttribute("aria-selected") !== "true") tab.click(); }
  const text = document.querySelector("#rb-editor .cm-content");
  if (!text || !text.textContent.includes("description: generated")) return false;
  finished = true;
  requestAnimationFrame(() => done(performance.now() - start));
  return true;
};
const watch = new MutationObserver(() => { if (check()) watch.disconnect(); });
watch.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
for (const li of document.querySelectorAll("#rb-list li"))
  if (li.querySelector(".rb-list-name")?.textContent === name) li.click();
if (check()) watch.disconnect();
setTimeout(() => { if (!finished) { finished = true; watch.disconnect(); done(null); } }, 25000);
"""

SAVE = """
const [args, done] = arguments;
window.__klv.invoke("runbook_save", args).then((id) => done({ id }), (error) => done({ error }));
"""


def first_content(driver, rail, ready):
    found = driver.request("POST", driver.s("/execute/async"),
                           {"script": FIRST_CONTENT.replace("READY", ready), "args": [rail]})
    if found is None:
        raise RuntimeError(f"{rail}: the screen's content never came")
    return found


def keys_to_paint(driver, field, watched, text):
    driver.run(f"document.querySelector({json.dumps(field)}).focus(); return true;")
    times = []
    for key in list(text) + [BACKSPACE] * len(text):
        driver.run(ARM_KEY, watched)
        driver.keys(key)
        mark = wait_until("the key's frame", lambda: (lambda m: m if m and m["painted"] is not None else None)(
            driver.run("return window.__klvBenchKey;")))
        times.append(mark["painted"] - mark["key"])
    return times


def one_run(exe, seed_servers):
    out = {}
    with WindowRun("klv-operations-bench-") as run:
        subprocess.run([seed_servers, run.data, str(SERVERS)], check=True, capture_output=True,
                       timeout=120)
        driver = run.start(exe)
        hint = run.hint
        before = web_process_rss(hint)

        shown = first_content(driver, "#rail-dashboard", f"""() => {{
            const t = document.querySelector("#dashboard-servers");
            const n = t && t.querySelector("tr.dash-row") ? Number(t.getAttribute("aria-rowcount")) - 1 : 0;
            return n >= {SERVERS} ? n : 0; }}""")
        out["dashboard_first_content_ms"] = shown["ms"]
        out["dashboard_rows"] = shown["found"]
        keys = keys_to_paint(driver, "#dashboard-filter", "#dashboard-screen", "427")
        out["dashboard_key_to_paint_median_ms"] = statistics.median(keys)
        out["dashboard_key_to_paint_worst_ms"] = max(keys)

        shown = first_content(driver, "#rail-health", """() => {
            const choice = document.querySelector("#health #health-server");
            return choice && document.querySelector("#health-server-filter") ? 1 : 0; }""")
        out["health_first_content_ms"] = shown["ms"]
        keys = keys_to_paint(driver, "#health-server-filter", "#health", "427")
        out["health_key_to_paint_median_ms"] = statistics.median(keys)
        out["health_key_to_paint_worst_ms"] = max(keys)

        shown = first_content(driver, "#rail-checks", """() => {
            const tabs = document.querySelectorAll("section.checks [role=tab]");
            return tabs.length; }""")
        out["checks_first_content_ms"] = shown["ms"]

        text = large_runbook()
        saved = driver.request("POST", driver.s("/execute/async"), {"script": SAVE, "args": [
            {"id": None, "name": "Large", "description": "generated", "contentYaml": text}]})
        if "error" in saved:
            raise RuntimeError(f"the large runbook was not saved: {saved['error']}")
        first_content(driver, "#rail-runbooks", """() => {
            for (const n of document.querySelectorAll("#rb-list .rb-list-name"))
              if (n.textContent === "Large") return 1;
            return 0; }""")
        opened = driver.request("POST", driver.s("/execute/async"), {"script": OPEN_EDITOR, "args": ["Large"]})
        if opened is None:
            raise RuntimeError("the large runbook never showed in the editor")
        out["runbook_editor_bytes"] = len(text.encode())
        out["runbook_editor_first_content_ms"] = opened
        keys = keys_to_paint(driver, "#rb-editor .cm-content", "#rb-editor", "# x")
        out["runbook_editor_key_to_paint_median_ms"] = statistics.median(keys)
        out["runbook_editor_key_to_paint_worst_ms"] = max(keys)

        out["web_rss_delta_MiB"] = (web_process_rss(hint) - before) / 1024
        driver.end()
    return out


def main():
    exe, seed_servers = sys.argv[1], sys.argv[2]
    results = [one_run(exe, seed_servers) for _ in range(runs_given(3, 5))]
    summary = medians(results, 1)
    summary["budgets_ms"] = {"first_content": FIRST_CONTENT_BUDGET_MS, "key_to_paint": KEY_BUDGET_MS}
    print(json.dumps({"operations_window": summary, "runs": results}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
