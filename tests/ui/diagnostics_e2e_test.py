#!/usr/bin/python3
"""The Diagnostics screen, end to end.

usage: diagnostics_e2e_test.py <kelvantrim> <klv_sshd_peer> <artefact folder> <LSan suppressions>
                               <data folder>

The real executable under WebKitWebDriver (the harness of e2e_test.py) and two servers of
klv_sshd_peer --diagnostics: "diag", a test account whose PATH finds fake docker, podman,
systemctl and sudo first and whose server has a small full disk over /srv, and "slow", the same
with a fake du that hangs. On the screen: three quick checks; the disk recipe with its evidence
streamed and its cause; the container recipe, whose "terminal" step opens a terminal, and with
Podman chosen asks only Podman; the service
recipe, whose restart goes through the confirmation and sudo -n to the fake systemctl; a cancelled
disk run on "slow", and one the page left by reloading; refusals beside the unit field; a log
line with markup shown as text.
Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import CTRL_DOWN, CTRL_UP, ENTER, Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402
from terminals_e2e_test import App  # noqa: E402

ESCAPE = "\ue00c"


def write_fakes(folder, data):
    """The fakes of both servers' PATH, readable by the test accounts; the restart's arguments are
    written where the test reads them."""
    diag = os.path.join(folder, "diag")
    slow = os.path.join(folder, "slow")
    os.makedirs(diag)
    os.makedirs(slow)
    for name in os.listdir(data):
        shutil.copy(os.path.join(data, name), diag)
    calls = os.path.join(folder, "systemctl-calls")
    open(calls, "w").close()
    os.chmod(calls, 0o666)
    fakes = {
        "docker": f"""case "$1" in
ps) case "$*" in *status=restarting*) echo web;; *-aq*) printf 'c1\\nc2\\n';; *) cat {diag}/docker_ps.txt;; esac;;
inspect) cat {diag}/docker_inspect.txt;;
logs) cat {diag}/docker_logs.txt;;
system) cat {diag}/docker_system_df.txt;;
esac""",
        "podman": "exit 0",
        "systemctl": f"""case "$1" in
show) cat {diag}/systemctl_show_failed.txt;;
--failed) if [ -e {folder}/no-systemd ]; then echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2; echo "Failed to connect to bus: Host is down" >&2; exit 1; fi; cat {diag}/systemctl_failed.txt;;
*) printf '%s\\n' "$@" >> {calls}; echo "restarted";;
esac""",
        "sudo": '[ "$1" = -n ] && shift; exec "$@"',
    }
    for name, body in fakes.items():
        path = os.path.join(diag, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
    du = os.path.join(slow, "du")
    with open(du, "w") as f:
        f.write("#!/bin/sh\nwhile :; do sleep 1; done\n")
    os.chmod(du, 0o755)
    for d in (folder, diag, slow):
        os.chmod(d, 0o755)
    for name in os.listdir(diag):
        os.chmod(os.path.join(diag, name), 0o755)
    return calls, du


class Screen:
    def __init__(self, driver):
        self.d = driver

    def state(self):
        return self.d.run("return window.__klvTest ? window.__klvTest.diagnostics : null;")

    def choose(self, name):
        self.d.type("#diag-server-filter", name)
        self.d.keys(ENTER)
        wait_until(f"the server {name}", lambda: (self.state() or {}).get("serverId") == self.ids[name])

    def recipe(self, recipe_id, target=None):
        self.d.click("#diag-tab-recipes")
        self.d.click(f"input[data-recipe='{recipe_id}']")
        wait_until("the recipe chosen", lambda: self.state()["recipe"]["recipe"] == recipe_id)
        if target:
            self.d.type("#diag-target", target)
        elif target is not None:
            self.d.run("""const e = document.querySelector('#diag-target'); e.value = '';
                          e.dispatchEvent(new Event('input', { bubbles: true })); return true;""")

    def run_recipe(self):
        before = json.dumps(self.state()["recipe"]["result"])
        self.d.keys(CTRL_DOWN, ENTER, CTRL_UP)
        return wait_until("the recipe's reply", lambda: (lambda s: s["recipe"]["running"] is None and (
            json.dumps(s["recipe"]["result"]) != before or s["recipe"]["error"]) and s)(self.state()), timeout=150)


def quick_checks(w):
    w.screen.choose("diag")
    w.d.click("#diag-tab-quick")
    # The screen starts with every check ticked but the disk I/O sample.
    ticked = w.d.run("return [...document.querySelectorAll('input[data-check]')].filter((e) => e.checked).map((e) => e.dataset.check);")
    if ticked != ["tools", "oom", "errors", "failed", "network", "ports", "containers"]:
        raise Failure(f"the quick checks start with {ticked} ticked")
    w.shot("00-quick-checks-ticked")
    # Select all, then none; then the three this run asks for.
    w.d.click("#diag-select-all")
    w.d.click("#diag-select-all")
    wait_until("no check ticked", lambda: not w.d.run("return [...document.querySelectorAll('input[data-check]')].some((e) => e.checked);"))
    for check in ("ports", "tools", "containers"):
        w.d.click(f"input[data-check='{check}']")
    w.d.click("#diag-run-checks")
    s = wait_until("the quick checks", lambda: (lambda s: s["quick"]["result"] and s)(w.screen.state()), timeout=150)
    checks = s["quick"]["result"]["checks"]
    if [c["id"] for c in checks] != ["tools", "ports", "containers"] or any(c["exit_code"] != 0 for c in checks):
        raise Failure(f"the quick checks came back as {json.dumps(checks)[:400]}")
    if "ss yes" not in checks[0]["output"] or "Restarting (1) 5 seconds ago" not in checks[2]["output"]:
        raise Failure("the tools or containers output is not the expected one")
    w.shot("01-quick-checks")


def failed_units_without_systemd(w):
    # On a server whose init is not systemd the failed-units check does not apply: it says so,
    # and reads as neither a failure nor a count.
    flag = os.path.join(w.fakes, "no-systemd")
    open(flag, "w").close()
    os.chmod(flag, 0o644)
    try:
        w.d.click("#diag-select-all")
        w.d.click("#diag-select-all")
        wait_until("no check ticked", lambda: not w.d.run("return [...document.querySelectorAll('input[data-check]')].some((e) => e.checked);"))
        w.d.click("input[data-check='failed']")
        before = json.dumps(w.screen.state()["quick"]["result"])
        w.d.click("#diag-run-checks")
        s = wait_until("the failed-units check", lambda: (lambda s: json.dumps(s["quick"]["result"]) != before and s["quick"]["result"] and s)(w.screen.state()), timeout=150)
        checks = s["quick"]["result"]["checks"]
        if [(c["id"], c["exit_code"]) for c in checks] != [("failed", 0)]:
            raise Failure(f"the failed-units check came back as {json.dumps(checks)[:400]}")
        badge = w.d.wait_text(".diag-check[data-check='failed'] .badge", "not applicable")
        shown = w.d.text(".diag-check[data-check='failed'] .diag-output")
        if badge != "not applicable" or shown != "systemd does not run on this server.":
            raise Failure(f"the failed-units check reads {badge!r}: {shown!r}")
        w.shot("01-failed-units-not-applicable")
    finally:
        os.remove(flag)


def disk_full(w):
    w.screen.recipe("disk_full")
    w.d.keys(CTRL_DOWN, ENTER, CTRL_UP)
    # The first evidence shows while the run goes on or once it ended.
    first = wait_until("the disk_space evidence", lambda: (lambda s: s["recipe"]["streamed"] and s["recipe"]["streamed"][0])(w.screen.state()), timeout=60)
    if first["probe"] != "disk_space" or first["verdict"] != "fail" or "/srv 100%" not in first["detail"]:
        raise Failure(f"the first evidence is {json.dumps(first)}")
    s = wait_until("the disk reply", lambda: (lambda s: s["recipe"]["running"] is None and s["recipe"]["result"] and s)(w.screen.state()), timeout=150)
    planned = s["recipe"]["planned"]
    if len(planned) != 6 or planned[0]["command"] != "df -P":
        raise Failure(f"the plan is {json.dumps(planned)}")
    r = s["recipe"]["result"]
    cause = r["causes"][0]
    if cause["id"] != "disk_space_full" or cause["supporting"] != ["disk_space", "big_dirs"]:
        raise Failure(f"the causes are {json.dumps(r['causes'])}")
    big = [e for e in r["evidence"] if e["probe"] == "big_dirs"][0]
    if "/srv/filler" not in big["detail"]:
        raise Failure(f"big_dirs reads {big['detail']!r}")
    steps = w.d.text("#diag-causes")
    if "disk-usage view" not in steps or "runbook" not in steps:
        raise Failure(f"the next steps read {steps!r}")
    # Probes and causes read in words, not by their ids.
    causes = w.d.text("#diag-causes")
    if "A filesystem is full" not in causes or "disk_space_full" in causes or "big_dirs" in causes \
            or "Largest folders" not in causes:
        raise Failure(f"the causes read {causes!r}")
    names = w.d.run("return [...document.querySelectorAll('.diag-probe .name')].map((n) => n.textContent);")
    if "Disk space" not in names or any("_" in n for n in names):
        raise Failure(f"the probes are named {names}")
    w.shot("02-disk-full-causes")


def container_loop(w):
    w.screen.recipe("container_restart_loop", "")
    s = w.screen.run_recipe()
    r = s["recipe"]["result"]
    if [c["id"] for c in r["causes"]] != ["container_oom", "container_crash"]:
        raise Failure(f"the container causes are {json.dumps(r['causes'])}")
    # The log line with markup is text, and no element came of it.
    w.d.run("document.querySelectorAll('#diag-probe-container_logs details').forEach((d) => (d.open = true)); return true;")
    if "<img src=x onerror=alert(1)>" not in (w.d.text("#diag-probe-container_logs .diag-output") or ""):
        raise Failure("the log line with markup is not shown as text")
    if w.d.run("return document.querySelectorAll('#diagnostics img').length;") != 0:
        raise Failure("a log line made an element")
    causes = w.d.text("#diag-causes")
    if "A container ran out of memory" not in causes or "Look into high memory use next" not in causes \
            or "container_oom" in causes or "container_restarts" in causes:
        raise Failure(f"the container causes read {causes!r}")
    w.shot("03-container-causes")
    w.d.click("#diag-causes .diag-step-terminal")
    wait_until("a terminal tab", lambda: w.d.run("return !!document.querySelector('#tab-terminals');"))
    w.d.click("#rail-diagnostics")

    # Podman chosen: every container probe asks Podman, which has no containers here.
    w.screen.recipe("container_restart_loop", "")
    engines = w.d.run("return [...document.querySelectorAll('#diag-engine option')].map((o) => [o.value, o.textContent]);")
    if engines != [["", "The first that answers"], ["docker", "Docker"], ["podman", "Podman"]]:
        raise Failure(f"the engines offered: {engines}")
    w.d.run("""const s = document.querySelector('#diag-engine'); s.value = 'podman';
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""")
    wait_until("Podman chosen", lambda: w.screen.state()["recipe"]["engine"] == "podman")
    s = w.screen.run_recipe()
    r = s["recipe"]["result"]
    listed = r["evidence"][0]["output"]
    if not listed.startswith("## podman") or r["causes"]:
        raise Failure(f"the run with Podman chosen: {listed!r}, causes {json.dumps(r['causes'])}")
    w.shot("03-container-podman-chosen")
    w.d.run("""const s = document.querySelector('#diag-engine'); s.value = '';
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""")


def service_down(w):
    w.screen.recipe("service_down", "")
    w.d.keys(CTRL_DOWN, ENTER, CTRL_UP)
    shown = w.d.wait_text("#diag-error-target", "enter the service unit")
    if shown != "enter the service unit":
        raise Failure(f"beside the unit: {shown!r}")
    w.d.type("#diag-target", "my unit")
    w.d.keys(CTRL_DOWN, ENTER, CTRL_UP)
    w.d.wait_text("#diag-error-target", "unit must be a systemd unit name")
    if w.d.run("return document.querySelector('#diag-target').value;") != "my unit":
        raise Failure("the typed unit was not kept")
    w.screen.recipe("service_down", "klv-demo")
    s = w.screen.run_recipe()
    cause = s["recipe"]["result"]["causes"][0]
    if cause["id"] != "unit_crashing" or cause["detail"] != "failed/failed · Result=exit-code · ExecMainStatus=1":
        raise Failure(f"the service cause is {json.dumps(cause)}")
    w.d.click("#diag-causes .diag-step-restart")
    question = w.d.wait_text("#diag-restart-question", "Restart klv-demo.service on diag?")
    w.shot("04-restart-confirmation")
    if w.d.run("return document.activeElement && document.activeElement.id;") != "diag-restart-cancel":
        raise Failure(f"Cancel is not the default of {question!r}")
    w.d.click("#diag-restart-confirm")
    w.d.wait_text("#diag-followup-status", "exit status 0")
    args = wait_until("the restart's arguments", lambda: open(w.calls).read().split())
    if args != ["restart", "--", "klv-demo.service"]:
        raise Failure(f"systemctl was called with {args}")


def cancelled_run(w):
    w.screen.choose("slow")
    w.screen.recipe("disk_full")
    w.d.keys(CTRL_DOWN, ENTER, CTRL_UP)
    wait_until("big_dirs running", lambda: len((w.screen.state()["recipe"]["streamed"] or [])) == 2
               and subprocess.run(["pgrep", "-f", w.du], stdout=subprocess.DEVNULL).returncode == 0, timeout=60)
    w.shot("05-recipe-mid-run")
    w.d.keys(ESCAPE)
    s = wait_until("the cancelled reply", lambda: (lambda s: s["recipe"]["running"] is None and s["recipe"]["result"] and s)(w.screen.state()), timeout=60)
    r = s["recipe"]["result"]
    if r["stopped"] != "cancelled":
        raise Failure(f"the run stopped as {r['stopped']}")
    kept = {e["probe"]: e for e in r["evidence"]}
    if kept.get("disk_space", {}).get("verdict") != "fail" or "disk_inodes" not in kept or kept.get("big_dirs", {}).get("reason") != "partial":
        raise Failure(f"the cancelled run kept {json.dumps(r['evidence'])[:400]}")
    w.d.wait_text("#diag-stopped", "Cancelled")
    w.d.wait_text("#diag-probe-big_dirs", "did not finish")
    w.shot("06-cancelled")
    # Each probe runs under its own 15-second limit, so the fake is gone by then at the latest.
    wait_until("the fake du to end", lambda: subprocess.run(["pgrep", "-f", w.du], stdout=subprocess.DEVNULL).returncode == 1, timeout=40)


def reload_mid_run(w):
    """A page that reloads while big_dirs waits closes its channel, which stops the run."""
    w.screen.choose("slow")
    w.screen.recipe("disk_full")
    w.d.keys(CTRL_DOWN, ENTER, CTRL_UP)
    wait_until("big_dirs running", lambda: len((w.screen.state()["recipe"]["streamed"] or [])) == 2
               and subprocess.run(["pgrep", "-f", w.du], stdout=subprocess.DEVNULL).returncode == 0, timeout=60)
    # The run's own ssh, to this server's port.
    ssh_of_run = ["pgrep", "-f", f"ssh .*-p {w.slow_port} "]
    if subprocess.run(ssh_of_run, stdout=subprocess.DEVNULL).returncode != 0:
        raise Failure("the run's ssh is not to be found")
    reloaded = time.monotonic()
    w.d.run("location.reload(); return true;")
    # The run's ssh ends well before the waiting probe's own 15-second limit: the closed channel
    # stopped the run.
    wait_until("the run's ssh to end", lambda: subprocess.run(ssh_of_run, stdout=subprocess.DEVNULL).returncode == 1, timeout=10)
    if time.monotonic() - reloaded > 12:
        raise Failure("the run outlasted the page by more than the probe's own limit")
    wait_until("the page back", lambda: w.d.run("return !!(window.__klv && document.querySelector('#rail-diagnostics'));"))
    # Each probe runs under its own 15-second limit, so the fake is gone by then at the latest.
    wait_until("the fake du to end", lambda: subprocess.run(["pgrep", "-f", w.du], stdout=subprocess.DEVNULL).returncode == 1, timeout=40)


CASES = [quick_checks, failed_units_without_systemd, disk_full, container_loop, service_down, cancelled_run, reload_mid_run]


class World:
    pass


def main():
    exe, peer_exe, artefacts, suppressions, data = sys.argv[1:6]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-diagnostics-e2e-")
    os.chmod(root, 0o755)
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        fakes = os.path.join(root, "fakes")
        w.calls, w.du = write_fakes(fakes, data)
        w.fakes = fakes
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts, ["--diagnostics", fakes])
        if "diag" not in servers:
            raise Failure("the diagnostics servers did not start: " + servers.get("password_skipped", "no reason given"))
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        ids = {}
        for name, key in (("diag", "diag"), ("slow", "diag_slow")):
            sshd = servers[key]
            ids[name] = app.ok("server_save", {"input": {
                "name": name, "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
                "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}})
            report = app.ok("ssh_host_identity_inspect", {"serverId": ids[name]})
            app.ok("ssh_host_identity_trust", {"serverId": ids[name], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        w.d, w.app, w.shot = driver, app, shot
        w.slow_port = servers["diag_slow"]["port"]
        w.screen = Screen(driver)
        w.screen.ids = ids
        driver.click("#rail-diagnostics")
        wait_until("the diagnostics screen", lambda: w.screen.state() is not None)
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"diagnostics e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"diagnostics e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("diagnostics e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(w.screen.state() if hasattr(w, "screen") else None))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
