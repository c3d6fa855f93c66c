"""What the window benchmarks share: one run's window (the executable started afresh under
WebKitWebDriver on a private X server, bus, Secret Service and home, the harness of
tests/ui/e2e_test.py), the page's own calls, a saved and trusted server chosen on a screen, the
WebKit web process's memory, and how a benchmark reads its arguments and reports its runs.

Importing it puts tests/ui on the import path, so that a benchmark can then import the window
tests' own modules.
"""
import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
from e2e_test import Failure, Peers, start_app, start_webdriver, wait_until  # noqa: E402

# The application's data folder below the run's home.
DATA = ".local/share/app.kelvantrim.desktop"


class WindowRun:
    """One run in a temporary folder of its own: `start` starts the executable under
    WebKitWebDriver; `on_stop` names what else the run started. At the end those stop (the last
    named first), then the X server, bus and driver, and the folder goes."""

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.peers = None
        self.driver = None
        self._stops = []

    def __enter__(self):
        try:
            self.peers = Peers(self.root)
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        return self

    def __exit__(self, *_):
        try:
            for stop in reversed(self._stops):
                stop()
        finally:
            self.peers.stop()
            shutil.rmtree(self.root, ignore_errors=True)
        return False

    @property
    def data(self):
        return os.path.join(self.peers.home, DATA)

    @property
    def hint(self):
        """What the environment of this run's web processes holds (see web_process_rss)."""
        return f"DISPLAY={self.peers.display}\0"

    def on_stop(self, stop):
        self._stops.append(stop)

    def start(self, exe, env=None):
        self.driver = start_webdriver(self.peers, env or {}, self.root)
        start_app(self.driver, exe, self.peers.home)
        return self.driver


def web_process_rss(app_pid_hint):
    """The resident KiB of the WebKit web processes started for this run (their sum)."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "WebKitWebProces":
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if app_pid_hint.encode() not in f.read():
                    continue
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def frame(driver):
    driver.request("POST", driver.s("/execute/async"), {"script": "requestAnimationFrame(() => requestAnimationFrame(arguments[0]));", "args": []})


def invoke(driver, name, args):
    """A command of the application called as the page calls it; its value, or a Failure with the
    error it answered."""
    r = driver.request("POST", driver.s("/execute/async"), {"script": """
        const done = arguments[arguments.length - 1];
        window.__klv.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: e }));""",
                                                          "args": [name, args]})
    if "error" in r:
        raise Failure(f"{name}: {r['error']}")
    return r["ok"]


def trusted_server(driver, server):
    """Saves `server` (the form's input) and trusts the host keys it shows; the new server's id."""
    server_id = invoke(driver, "server_save", {"input": server})
    report = invoke(driver, "ssh_host_identity_inspect", {"serverId": server_id})
    invoke(driver, "ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
    return server_id


def key_server(sshd, name="bench"):
    """The form's input for a server of the sshd peer that signs in with its key."""
    return {"name": name, "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
            "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}


def choose_server(driver, picker, server_id):
    """Chooses the server in the screen's server picker (`picker`, a select's id) once it is there."""
    wait_until("the server in the picker", lambda: driver.run(f"return !!document.querySelector(`#{picker} option[value='${{arguments[0]}}']`);", server_id))
    driver.run(f"""const s = document.querySelector('#{picker}'); s.value = arguments[0];
        s.dispatchEvent(new Event('change', {{ bubbles: true }}));""", server_id)


def runs_given(index, default):
    """The number of runs: the argument at `index` when there is one."""
    return int(sys.argv[index]) if len(sys.argv) > index else default


def medians(results, digits=None):
    """Each figure's median over the runs (rounded to `digits` when given)."""
    out = {}
    for k in results[0]:
        m = statistics.median(r[k] for r in results)
        out[k] = round(m, digits) if digits is not None else m
    return out


def print_benchmark_lines(name, results):
    """Each figure's median as a line of Google Benchmark's shape ("BM_<name>/<figure> <value>"),
    and every run's figures on standard error."""
    for k, v in medians(results).items():
        print(f"BM_{name}/{k} {v:.1f}")
    print(json.dumps({"runs": results}), file=sys.stderr)


def run_main(main, label):
    """Exits with main's status; a Failure is said on standard error, and the exit status is 1."""
    try:
        sys.exit(main())
    except Failure as e:
        print(f"{label}: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
