#!/usr/bin/python3
"""The Diagnostics screen, end to end.

usage: diagnostics_e2e_test.py <kelvantrim> <klv_sshd_peer> <artefact folder> <LSan suppressions>
                               <data folder>

The real executable under WebKitWebDriver (the harness of e2e_test.py) and four servers of
klv_sshd_peer --diagnostics: "diag", a test account whose PATH finds fake docker, podman,
systemctl and sudo first and whose server has a small full disk over /srv, "slow", the same
with a fake du that hangs, "diag2", whose sessions resolve through 127.0.0.254 where nothing
answers, pin api.klv.test in their hosts file, see fixed figures in /proc/meminfo and
/proc/pressure/memory and a real nginx whose upstream refuses, and "clock", whose sessions read a clock 45 s
ahead. On the screen: three quick checks;
the disk recipe with its evidence streamed and its cause; the container recipe, whose "terminal"
step opens a terminal, and with Podman chosen asks only Podman; the service recipe, whose restart goes through the confirmation and sudo -n
to the fake systemctl; a cancelled disk run on "slow", and one the page left by reloading;
refusals beside the unit and port fields; a log line with markup shown as text; the port recipe
on a loopback-only listener, the HTTP 502 recipe with its log panel and Server inspection, the
clock, DNS (with Network tools on the name), memory and CPU recipes.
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
from harness import diagnostics as diagnostics_world  # noqa: E402
from harness.diagnostics import free_port, Screen, write_fakes  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.window import CTRL_DOWN, CTRL_UP, ENTER, Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

ESCAPE = "\ue00c"


NGINX = "/usr/sbin/nginx"


def start_nginx(folder):
    """The real nginx of diag2, started as root (its workers as nobody) on a free loopback port and
    asked once with curl, so that its error log holds its own line for the refused upstream."""
    port = free_port()
    conf = os.path.join(folder, "nginx", "nginx.conf")
    with open(conf) as f:
        text = f.read().replace("{nginx_port}", str(port))
    with open(conf, "w") as f:
        f.write(text)
    subprocess.run([NGINX, "-p", folder, "-c", conf], check=True)
    wait_until("nginx listening", lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}/"]).returncode == 0)
    log = os.path.join(folder, "log", "nginx", "error.log")
    wait_until("nginx's upstream line", lambda: "while connecting to upstream" in open(log).read())
    os.chmod(log, 0o644)


def stop_nginx(folder):
    conf = os.path.join(folder, "nginx", "nginx.conf")
    if os.path.exists(os.path.join(folder, "nginx.pid")):
        subprocess.run([NGINX, "-p", folder, "-c", conf, "-s", "stop"])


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
    if "A container ran out of memory" not in causes or 'Run the "High memory" recipe' not in causes \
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


def back_to_diagnostics(w):
    w.d.click("#rail-diagnostics")
    wait_until("the diagnostics screen", lambda: w.d.run("return !!document.querySelector('#diagnostics');") and w.screen.state() is not None)


def cause_of(s, cause_id):
    found = [c for c in s["recipe"]["result"]["causes"] if c["id"] == cause_id]
    if not found:
        raise Failure(f"no cause {cause_id} in {json.dumps(s['recipe']['result']['causes'])}")
    return found[0]


def evidence_of(s, probe):
    return [e for e in s["recipe"]["result"]["evidence"] if e["probe"] == probe][0]


def port_loopback_only(w):
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    try:
        back_to_diagnostics(w)  # the reload before left the screen
        w.screen.choose("diag2")
        w.screen.recipe("port_unreachable", str(port))
        s = w.screen.run_recipe()
        causes = [c["id"] for c in s["recipe"]["result"]["causes"]]
        if not causes or causes[0] != "port_loopback_only":
            raise Failure(f"the port causes are {causes}")
        listen = evidence_of(s, "port_listen")
        if listen["detail"] != f"127.0.0.1:{port}":
            raise Failure(f"port_listen reads {listen['detail']!r}")
        w.d.run("document.querySelectorAll('#diag-probe-firewall details').forEach((d) => (d.open = true)); return true;")
        w.shot("07-port-loopback-only")
        w.d.click(".diag-cause[data-cause='port_loopback_only'] .diag-step-terminal")
        wait_until("a terminal tab", lambda: w.d.run("return !!document.querySelector('#tab-terminals');"))
        back_to_diagnostics(w)
    finally:
        listener.close()
    # A port out of range is refused beside its field before any ssh: no plan ever comes.
    w.screen.recipe("port_unreachable", "70000")
    w.d.keys(CTRL_DOWN, ENTER, CTRL_UP)
    w.d.wait_text("#diag-error-target", "port must be a number from 1 to 65535")
    r = w.screen.state()["recipe"]
    if r["planned"] is not None or r["streamed"] or r["result"] is not None:
        raise Failure(f"a refused port started a run: {json.dumps(r)[:400]}")


def http_502(w):
    w.screen.choose("diag2")
    w.screen.recipe("http_502")
    s = w.screen.run_recipe()
    down = cause_of(s, "upstream_down")
    if down["detail"] != f"127.0.0.1:{diagnostics_world.CLOSED_PORT}" or down["supporting"] != ["nginx_errors", "nginx_upstreams", "listeners"]:
        raise Failure(f"upstream_down is {json.dumps(down)}")
    if s["recipe"]["result"]["causes"][0]["id"] != "upstream_down":
        raise Failure(f"nginx reads as down: {json.dumps(s['recipe']['result']['causes'])}")
    w.shot("08-http-502")
    w.d.click(".diag-cause[data-cause='upstream_down'] .diag-step-log")
    wanted = "connect() failed (111: Connection refused) while connecting to upstream"
    wait_until("the error log's upstream line", lambda: wanted in (w.d.text("#diag-log-lines") or ""), timeout=30)
    panel = w.screen.state()["logPanel"]
    if panel["path"] != "/var/log/nginx/error.log" or panel["filter"] != "upstream" or len(panel["lines"]) != 1:
        raise Failure(f"the log panel is {json.dumps(panel)}")
    w.shot("09-log-panel")
    w.d.click("#diag-log-all")
    wait_until("every line", lambda: "start worker process" in (w.d.text("#diag-log-lines") or ""))
    w.d.click("#diag-log-stop")
    wait_until("the log stopped", lambda: w.screen.state()["logPanel"]["running"] is False, timeout=20)
    w.d.click(".diag-cause[data-cause='upstream_down'] .diag-step-inspect")
    wait_until("Server inspection on Services", lambda: w.d.run(
        "const t = document.querySelector('#inspect-tab-services'); const s = document.querySelector('#inspect-server');"
        f" return !!t && t.getAttribute('aria-selected') === 'true' && !!s && s.value === {json.dumps(w.screen.ids['diag2'])};"))
    back_to_diagnostics(w)


def clock_ahead(w):
    w.screen.choose("clock")
    w.screen.recipe("clock_drift")
    s = w.screen.run_recipe()
    offset = evidence_of(s, "clock_offset")
    # Taken when the evidence arrives, a moment after the server read its clock.
    if offset["verdict"] != "fail" or not offset["detail"].startswith("+") or not 44.0 <= float(offset["detail"][1:-2]) <= 46.0:
        raise Failure(f"clock_offset is {json.dumps(offset)}")
    if evidence_of(s, "time_sync")["verdict"] != "unknown":
        raise Failure("time_sync was judged without systemd")
    first = s["recipe"]["result"]["causes"][0]
    if first["id"] != "clock_off" or first["supporting"][0] != "clock_offset":
        raise Failure(f"the clock causes are {json.dumps(s['recipe']['result']['causes'])}")
    # The real chronyc with no daemon to ask: its own refusal, and the clock unsynchronised.
    if shutil.which("chronyc"):
        ids = [c["id"] for c in s["recipe"]["result"]["causes"]]
        daemon = evidence_of(s, "ntp_status")
        if daemon["verdict"] != "fail" or "506 Cannot talk to daemon" not in daemon["detail"] \
                or ids != ["clock_off", "ntp_unsynced"] or first["supporting"] != ["clock_offset", "ntp_status"]:
            raise Failure(f"with chronyc the clock reads {json.dumps(s['recipe']['result'])[:600]}")
    w.shot("10-clock-drift")


def dns_overridden(w):
    w.screen.choose("diag2")
    w.screen.recipe("dns_failure", "api.klv.test")
    s = w.screen.run_recipe()
    causes = [c["id"] for c in s["recipe"]["result"]["causes"]]
    if causes != ["dns_hosts_override", "dns_unreachable"]:
        raise Failure(f"the DNS causes are {causes}")
    if cause_of(s, "dns_hosts_override")["detail"] != "10.9.8.7 api.klv.test" or cause_of(s, "dns_unreachable")["detail"] != "127.0.0.254 timeout":
        raise Failure(f"the DNS causes read {json.dumps(s['recipe']['result']['causes'])}")
    w.shot("11-dns")
    w.d.click(".diag-cause[data-cause='dns_unreachable'] .diag-step-network")
    wait_until("Network tools on the name", lambda: w.d.run(
        "const t = window.__klvTest.tools && window.__klvTest.tools.network; return !!t && t.inputs.host === 'api.klv.test';"))
    back_to_diagnostics(w)


def memory_and_cpu(w):
    w.screen.choose("diag2")
    w.screen.recipe("high_memory")
    s = w.screen.run_recipe()
    usage = evidence_of(s, "mem_usage")
    if usage["verdict"] != "fail" or not usage["detail"].startswith("MemAvailable 4% / "):
        raise Failure(f"mem_usage is {json.dumps(usage)}")
    ids = [c["id"] for c in s["recipe"]["result"]["causes"]]
    if "memory_exhausted" not in ids and "memory_one_process" not in ids:
        raise Failure(f"the memory causes are {ids}")
    w.shot("12-high-memory")
    w.screen.recipe("high_cpu")
    s = w.screen.run_recipe()
    import re
    split = evidence_of(s, "cpu_split")["detail"]
    if not re.fullmatch(r"busy \d+% · user \d+% · system \d+% · iowait \d+% · steal \d+%", split):
        raise Failure(f"cpu_split reads {split!r}")
    if s["recipe"]["result"]["outcome"] not in ("cause", "healthy", "inconclusive"):
        raise Failure("high_cpu has no outcome")


CASES = [quick_checks, failed_units_without_systemd, disk_full, container_loop, service_down, cancelled_run, reload_mid_run,
         port_loopback_only, http_502, clock_ahead, dns_overridden, memory_and_cpu]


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
        w.diag2 = os.path.join(fakes, "diag2")
        start_nginx(w.diag2)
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
        for name, key in (("diag", "diag"), ("slow", "diag_slow"), ("diag2", "diag2"), ("clock", "diag_clock")):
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
        if getattr(w, "diag2", None):
            stop_nginx(w.diag2)
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
