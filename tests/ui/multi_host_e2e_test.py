#!/usr/bin/python3
"""Multi-host runs and Compare hosts, end to end.

usage: multi_host_e2e_test.py <kelvantrim> <klv_sshd_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) and the role hosts of
klv_sshd_peer --hosts, saved with `kelvantrim add`, one "Production" server saved through
server_save and one that is down. A rolling run of batches of 2 with a health check over six
hosts and the down one: the run pauses after the failing batch, Resume goes on, Cancel while the
hanging host runs ends it "cancelled" and no `sleep 300` is left on this machine within 3 s. The
"Production" server needs its box and a destructive command its box. A reload during a run
reopens it from the history; "Run again" fills the form without the confirmations. Compare
three hosts (Debian, busybox, down). A server named like markup and output holding markup are
shown literally. Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

# The hanging host's sleep carries this test's pid, so that sleeps of other tests running beside it
# on this machine are never taken for it.
HANG = f"300.{os.getpid()}"
ROLE_COMMAND = f'case "$KLV_HOST_ROLE" in fail) echo broken >&2; exit 3;; hang) sleep {HANG};; esac; uname -n'
MARKUP = "<img src=x onerror=alert(1)>"


def closed_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def sleeps_left():
    r = subprocess.run(["pgrep", "-f", f"^sleep {HANG.replace('.', '[.]')}$"], capture_output=True, text=True)
    return r.stdout.split()


class Screen:
    def __init__(self, driver, app):
        self.d = driver
        self.app = app

    def runs(self):
        return self.d.run("return window.__klvTest && window.__klvTest.multiHost ? window.__klvTest.multiHost : null;") or []

    def run_state(self, run_id):
        return next((r for r in self.runs() if r["id"] == run_id), None)

    def shown_id(self):
        return self.d.run("const r = window.__klvTest && window.__klvTest.multiHost; return r && r.length ? null : null;")

    def check(self, ids):
        self.d.run("""for (const box of document.querySelectorAll('.mh-target')) {
                        const want = arguments[0].includes(box.dataset.id);
                        if (box.checked !== want) box.click();
                      } return true;""", ids)
        wait_until("the targets chosen", lambda: self.d.run(
            "return Array.from(document.querySelectorAll('.mh-target')).filter((b) => b.checked).length;") == len(ids))

    def select(self, css, value):
        self.d.run("""const s = document.querySelector(arguments[0]); s.value = arguments[1];
                      s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", css, value)

    def set_command(self, text):
        self.d.type("#mh-command", text)


def rolling_run(w, ids, names):
    s = w.screen
    w.d.click("#rail-multi_host")
    wait_until("the form", lambda: w.app.exists("#mh-form"))
    s.check([ids[n] for n in names])
    s.set_command(ROLE_COMMAND)
    s.select("#mh-rolling", "count")
    w.d.type("#mh-batch-size", "2")
    w.d.type("#mh-health", "test -d /")
    wait_until("the review", lambda: w.app.exists("#mh-review"))
    label = w.d.text("#mh-start")
    if label != f"Run on {len(names)} servers":
        raise Failure(f"the start button reads {label!r}")
    w.d.click("#mh-start")
    wait_until("the paused banner", lambda: w.app.exists("#mh-paused"), timeout=120)
    banner = w.d.text("#mh-paused")
    if "Batch 1 had 1 failed host. Go on with the next batch or cancel the run." not in banner:
        raise Failure(f"the banner reads {banner!r}")
    states = [r for r in w.screen.runs() if r["status"] == "paused"]
    if not states or states[0]["hosts"][:2] != ["succeeded", "failed"] or set(states[0]["hosts"][2:]) != {"queued"}:
        raise Failure(f"the paused run's hosts: {states}")
    run_id = states[0]["id"]
    w.shot("02-paused")
    # A reload during the run reopens it live from the history.
    w.d.run("location.reload(); return true;")
    wait_until("the page back", lambda: w.d.run("return document.readyState === 'complete' && !!document.querySelector('.rail');"), timeout=60)
    w.d.click("#rail-multi_host")
    wait_until("the run in the history", lambda: w.app.exists(f".mh-history-row[data-id='{run_id}']"), timeout=60)
    # Times in the page's one format: the date with the time, the UTC time on hover.
    stamps = w.d.run("""return [...document.querySelectorAll('.mh-history-row .mh-open time')].map((t) => [t.textContent, t.title || '']);""")
    if not stamps or any(not re.search(r"\d{4}", text) or "UTC" not in utc for text, utc in stamps):
        raise Failure(f"the history's times read {stamps}")
    w.d.click(f".mh-history-row[data-id='{run_id}'] .mh-open")
    wait_until("the live view with Resume", lambda: w.app.exists("#mh-resume"))
    w.d.click("#mh-resume")
    wait_until("the hanging host running", lambda: (lambda r: r and r["status"] == "running" and r["hosts"][4] == "running")(s.run_state(run_id)), timeout=120)
    wait_until("the remote sleep", lambda: sleeps_left(), timeout=30)
    w.shot("03-live-run")
    w.d.click("#mh-cancel")
    w.d.wait_text("#mh-cancel-question", "Cancel this run? Running hosts are stopped and the others are not started.")
    w.d.click("#mh-cancel-yes")
    stopped = time.monotonic()
    # After the reload the page follows the run by its events, and its final state comes from
    # the history once the run is stored.
    wait_until("no sleep 300 left", lambda: not sleeps_left(), timeout=3)
    if time.monotonic() - stopped > 3:
        raise Failure("a remote sleep outlived the cancel by 3 s")
    wait_until("the stored cancelled run", lambda: (lambda rows: rows and rows[0]["status"] == "cancelled")(
        [r for r in w.app.ok("multi_host_runs_list", {"limit": 5}) if r["id"] == run_id]), timeout=60)
    w.d.click("#mh-new")
    w.d.run("return true;")
    return run_id


def finished_run_and_history(w, ids):
    s = w.screen
    # A run to its end shows its final reply, markup in output and names as text.
    s.check([ids["h1-ok"], ids[MARKUP]])
    s.set_command("echo '<b>bold</b>'")
    s.select("#mh-rolling", "off")
    wait_until("the review", lambda: w.app.exists("#mh-review"))
    w.d.click("#mh-start")
    wait_until("the finished run", lambda: w.d.text("#mh-status") == "success", timeout=120)
    w.d.click("#mh-host-1 button")
    wait_until("the output", lambda: "<b>bold</b>" in (w.d.text("#mh-run") or ""))
    if w.d.run("return document.querySelector('#mh-run img, #mh-run b, .mh-targets img') !== null;"):
        raise Failure("markup from a server or its output made an element")
    if MARKUP not in (w.d.text("#mh-run") or ""):
        raise Failure("the server named like markup is not shown as text")
    w.shot("04-finished-run")
    w.d.click("#mh-new")
    wait_until("the history row", lambda: w.app.exists(".mh-history-row"))
    w.shot("05-history")
    # Run again: the command and the targets, never the confirmations.
    w.d.click(".mh-history-row .mh-again")
    wait_until("the form filled", lambda: w.d.run("return document.querySelector('#mh-command').value;") == "echo '<b>bold</b>'")
    if w.d.run("return Array.from(document.querySelectorAll('.mh-target')).filter((b) => b.checked).length;") != 2:
        raise Failure("run again did not choose the run's targets")


def confirmations(w, ids):
    s = w.screen
    s.check([ids["h1-ok"], ids["prod"]])
    s.set_command("rm -rf /tmp/klv-multi-host-e2e-nothing-here")
    wait_until("both boxes", lambda: w.app.exists("#mh-production-box") and w.app.exists("#mh-destructive-box"), timeout=10)
    if "Run on the 1 production server: prod" not in w.d.text("#mh-production-box"):
        raise Failure(f"the production box reads {w.d.text('#mh-production-box')!r}")
    if w.d.run("return document.querySelector('#mh-start').disabled;") is not True:
        raise Failure("the run could start without its confirmations")
    if w.d.run("return document.querySelector('#mh-start').type;") != "button":
        raise Failure("the start button of a destructive command is the form's default")
    w.d.click("#mh-production")
    w.d.click("#mh-destructive")
    w.shot("01-confirmations")
    w.d.click("#mh-start")
    wait_until("the confirmed run", lambda: w.d.text("#mh-status") == "success", timeout=120)
    w.d.click("#mh-new")


def compare(w, ids):
    w.d.click("#rail-host_compare")
    wait_until("the compare form", lambda: w.d.run("return document.querySelectorAll('.hc-target').length;") >= 10)
    w.d.run("""for (const box of document.querySelectorAll('.hc-target')) {
                 const want = arguments[0].includes(box.dataset.id);
                 if (box.checked !== want) box.click();
               } return true;""", [ids["h1-ok"], ids["busybox"], ids["h7-down"]])
    wait_until("the servers chosen", lambda: w.d.run(
        "return Array.from(document.querySelectorAll('.hc-target')).filter((b) => b.checked).length;") == 3)
    w.d.type("#hc-packages", "dpkg")
    w.d.type("#hc-sysctls", "net/ipv4/ip_forward")
    w.d.type("#hc-files", "/etc/hostname")
    w.d.click("#hc-compare")
    wait_until("the grid", lambda: w.app.exists("#hc-grid"), timeout=120)
    forward = subprocess.run(["/usr/sbin/sysctl", "-n", "net.ipv4.ip_forward"], capture_output=True, text=True).stdout.strip()
    digest = subprocess.run(["sha256sum", "/etc/hostname"], capture_output=True, text=True).stdout.split()[0]
    columns = w.d.run("return Array.from(document.querySelectorAll('#hc-grid thead th.hc-column'), (th) => th.textContent);")
    at = {name: next(i for i, c in enumerate(columns) if c.startswith(name)) for name in ("h1-ok", "busybox", "h7-down")}
    cells = w.d.run("""return Array.from(document.querySelectorAll('#hc-grid tbody tr'), (tr) =>
        [tr.dataset.key, Array.from(tr.querySelectorAll('td'), (td) => td.getAttribute('title') || td.textContent)]);""")
    rows = {k: v for k, v in cells}

    def cell(key, name):
        return rows.get(key, [None] * 3)[at[name]]
    for name in ("h1-ok", "busybox"):
        if cell("sysctl:net/ipv4/ip_forward", name) != forward:
            raise Failure(f"the kernel parameter on {name}: {rows.get('sysctl:net/ipv4/ip_forward')} against {forward}")
        if cell("file:/etc/hostname", name) != digest:
            raise Failure(f"the file on {name}: {rows.get('file:/etc/hostname')} against {digest}")
    if cell("package:dpkg", "busybox") != "no package manager":
        raise Failure(f"the busybox packages: {rows.get('package:dpkg')}")
    units = [v for k, v in rows.items() if k.startswith("unit:")]
    if any(v[at["busybox"]] != "no systemd" for v in units):
        raise Failure(f"the busybox units: {units}")
    ports = [k for k in rows if k.startswith("port:")]
    if columns[at["h7-down"]] == "h7-down":
        raise Failure(f"the down column shows no error: {columns}")
    w.shot("06-comparison")
    total = len(rows)
    w.d.click("#hc-only-differences")
    wait_until("equal rows hidden", lambda: w.d.run("return document.querySelectorAll('#hc-grid tbody tr').length;") < total)
    if w.d.run("return document.querySelectorAll('#hc-grid tbody tr:not(.differ)').length;") != 0:
        raise Failure("Only differences left equal rows")
    w.shot("07-only-differences")


class World:
    pass


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-multihost-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts, ["--hosts"])
        sanitizers = sanitizer_env(suppressions)
        driver = start_webdriver(peers, sanitizers, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        # Names in the inventory's order are the order of the run's targets and batches.
        hosts = [("h1-ok", "role_ok1"), ("h2-fail", "role_fail"), ("h3-ok", "role_ok2"), ("h4-ok", "role_ok3"),
                 ("h5-hang", "role_hang"), ("h6-ok", "role_ok4"), ("busybox", "busybox")]
        for name, peer_name in hosts:
            sshd = servers[peer_name]
            r = subprocess.run([exe, "add", "--name", name, "--host", sshd["host"], "--port", str(sshd["port"]),
                                "--user", sshd["user"], "--key", sshd["key"]],
                               env=peers.env(sanitizers), capture_output=True, text=True, timeout=120)
            if r.returncode != 0:
                raise Failure(f"kelvantrim add {name}: {r.stdout} {r.stderr}")
        key = servers["role_ok2"]
        base = {"host": key["host"], "username": key["user"], "auth_type": "key", "private_key_path": key["key"], "protocols": ["ssh"]}
        app.ok("server_save", {"input": {**base, "name": "prod", "port": key["port"], "environment": "Production"}})
        app.ok("server_save", {"input": {**base, "name": MARKUP, "port": key["port"]}})
        app.ok("server_save", {"input": {**base, "name": "h7-down", "port": closed_port()}})
        ids = {s["name"]: s["id"] for s in app.ok("servers_list")}
        for name, sid in ids.items():
            if name == "h7-down":
                continue
            report = app.ok("ssh_host_identity_inspect", {"serverId": sid})
            app.ok("ssh_host_identity_trust", {"serverId": sid, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        w.d, w.app, w.shot = driver, app, shot
        w.screen = Screen(driver, app)
        driver.click("#rail-multi_host")
        wait_until("the targets", lambda: driver.run("return document.querySelectorAll('.mh-target').length;") >= 10, timeout=60)
        started = time.monotonic()
        confirmations(w, ids)
        print(f"multi-host e2e: confirmations passed ({time.monotonic() - started:.1f} s)")
        rolling_run(w, ids, ["h1-ok", "h2-fail", "h3-ok", "h4-ok", "h5-hang", "h6-ok", "h7-down"])
        print(f"multi-host e2e: rolling run passed ({time.monotonic() - started:.1f} s)")
        finished_run_and_history(w, ids)
        print(f"multi-host e2e: finished run and history passed ({time.monotonic() - started:.1f} s)")
        compare(w, ids)
        print(f"multi-host e2e: comparison passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"multi-host e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("multi-host e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(w.screen.runs() if hasattr(w, "screen") else None))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
