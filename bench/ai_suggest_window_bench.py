#!/usr/bin/python3
"""AI suggestions of the command line in a terminal of the real window, through WebDriver.

usage: ai_suggest_window_bench.py <kelvantrim> <klv_ai_provider_peer> [runs]

Each run starts the executable afresh on a private X server, bus, Secret Service and home (the
harness of tests/ui/e2e_test.py), with suggestions set to the OpenAI-compatible route of
klv_ai_provider_peer (plain HTTP on this computer, its answer scripted before each request), and
opens a local shell in the Terminals screen, where "git st" is typed. The figures are taken
inside the page, the driver's round trips left out:
- preview_ms: Ctrl+Shift+Space, from the page's keydown to the first animation frame with the
  suggestion preview and its Send (first content);
- rows_ms: Enter on the preview, from the page's keydown to the first animation frame with the
  suggestion rows (key to paint, the request to the provider and its answer included);
- provider_ms: the same request's round trip as the provider peer alone answers it (a POST of the
  previewed body from this script), the peer the rows are read beside.
The median of the runs. Budgets (those of the other window benchmarks): first content at most
250 ms; the rows at most 50 ms beyond the provider's own round trip. The executable must accept
--automation (the benchmark or test build).
"""
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

from window_bench import WindowRun, medians, runs_given  # noqa: E402
from e2e_test import wait_until  # noqa: E402
from terminals_e2e_test import App  # noqa: E402

ENTER = "\ue007"
FIRST_CONTENT_BUDGET_MS = 250
ROWS_BUDGET_MS = 50
ANSWER = "```\ngit status\ngit stash\ngit stage\n```"

# Arms one measure: the page's next keydown, then the first animation frame after `selector`
# exists; with `synthetic`, the script itself presses Ctrl+Shift+Space as the page's keydown.
ARM = """
const [selector, synthetic] = arguments;
const mark = { key: null, painted: null };
window.__klvBenchMark = mark;
document.addEventListener("keydown", () => { if (mark.key === null) mark.key = performance.now(); }, { capture: true, once: true });
const check = () => {
  if (mark.key === null || !document.querySelector(selector)) return false;
  requestAnimationFrame(() => { mark.painted = performance.now(); });
  return true;
};
const watch = new MutationObserver(() => { if (check()) watch.disconnect(); });
watch.observe(document.body, { childList: true, subtree: true, attributes: true });
// A keydown sent to the window itself never passes the document: its time is taken here.
if (synthetic) {
  mark.key = performance.now();
  window.dispatchEvent(new KeyboardEvent("keydown", { key: " ", ctrlKey: true, shiftKey: true, bubbles: true }));
}
return true;
"""


class Provider:
    def __init__(self, exe, automation_file):
        self.proc = subprocess.Popen([exe, automation_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.info = json.loads(self.proc.stdout.readline())

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def script(self, content):
        body = json.dumps({"id": "c1", "object": "chat.completion", "model": "llama3.2", "choices": [
            {"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}]})
        self.ask("script " + json.dumps({"status": 200, "body": body}))

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def type_keys(driver, text):
    actions = []
    for ch in text:
        actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
    driver.request("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    driver.request("DELETE", driver.s("/actions"))


def timed(driver, selector, synthetic, key=None):
    """Arms the measure, presses `key` through the driver when given, and answers the figure."""
    driver.run(ARM, selector, synthetic)
    if key:
        type_keys(driver, key)
    mark = wait_until(f"{selector} painted", lambda: (lambda m: m if m and m["painted"] is not None else None)(
        driver.run("return window.__klvBenchMark;")))
    return mark["painted"] - mark["key"]


def provider_round_trip(provider, body):
    provider.script(ANSWER)
    req = urllib.request.Request(provider.info["openai_endpoint"] + "/chat/completions", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    start = time.monotonic()
    with urllib.request.urlopen(req, timeout=30) as r:
        r.read()
    return (time.monotonic() - start) * 1000


def one_run(exe, provider_exe):
    out = {}
    with WindowRun("klv-ai-suggest-bench-") as run:
        automation = os.path.join(run.root, "ai-provider.json")
        provider = Provider(provider_exe, automation)
        run.on_stop(provider.stop)
        driver = run.start(exe, {"KLV_AUTOMATION_AI_PROVIDER": automation})
        driver.run("window.__klvTest = window.__klvTest || {}; window.__klvTest.ai = {}; return true;")
        app = App(driver)
        stored = app.ok("settings_get")
        stored.update({"ai_suggestions_enabled": True, "ai_suggestions_provider": "openai_compatible",
                       "ai_suggestions_model": "llama3.2", "ai_suggestions_endpoint": provider.info["openai_endpoint"]})
        app.ok("settings_save", {"settings": stored})
        # The page reads the settings as it starts.
        driver.run("location.reload(); return true;")
        wait_until("the page again", lambda: driver.run("return document.body && document.body.dataset.ready === 'true';"))
        driver.run("window.__klvTest = window.__klvTest || {}; window.__klvTest.ai = {}; return true;")
        driver.click("#rail-terminals")
        wait_until("the Terminals screen", lambda: app.exists(".terminals"))
        before = {p["sessionId"] for p in app.panes()}
        driver.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'L', ctrlKey: true, shiftKey: true, bubbles: true}));")
        session = wait_until("a local shell", lambda: [p["sessionId"] for p in app.panes()
                                                       if p["sessionId"] not in before and p["state"] == "open"])[0]
        app.wait_buffer(session, r"[$#] ?$", "a prompt")
        pane = f".pane[data-session='{session}']"
        driver.run("document.querySelector(arguments[0] + ' .xterm-helper-textarea').focus(); return true;", pane)
        type_keys(driver, "git st")
        app.wait_buffer(session, r"git st$", "the typed line")
        out["preview_ms"] = timed(driver, "#ai-suggest-send", True)
        shown = wait_until("the preview's body", lambda: (driver.run(
            "return window.__klvTest.ai && window.__klvTest.ai.preview;") or {}).get("body"))
        provider.script(ANSWER)
        wait_until("the keys on the popup", lambda: driver.run("return document.activeElement && document.activeElement.id;") == "ai-suggest")
        out["rows_ms"] = timed(driver, "#ai-suggest-rows li", False, ENTER)
        out["provider_ms"] = provider_round_trip(provider, shown)
        driver.end()
    return out


def main():
    exe, provider_exe = sys.argv[1], sys.argv[2]
    results = [one_run(exe, provider_exe) for _ in range(runs_given(3, 5))]
    summary = medians(results, 1)
    summary["budgets_ms"] = {"first_content": FIRST_CONTENT_BUDGET_MS, "rows_beyond_provider": ROWS_BUDGET_MS}
    print(json.dumps({"ai_suggest_window": summary, "runs": results}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
