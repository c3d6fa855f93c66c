#!/usr/bin/python3
"""The remote-desktop launchers of the Servers detail pane, end to end.

usage: tools_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions> <klv_sshd_peer>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home), with recording fakes of `anydesk`, `vncviewer` and `xfreerdp3` first on
its PATH. A server that names the three protocols, with an AnyDesk ID and a stored password, is
saved through the page's bridge; each launcher is opened from the detail pane. The fakes record
their arguments and what they read on standard input; afterwards no child of the application is
left a zombie. The Tunnels screen runs against the loopback sshd of klv_sshd_peer and an echo
listener of the test: a local forward that echoes, stop, a taken port, the policy's interval,
Alt+Up and a drag, Reconcile now and Delete after its confirmation; then a tunnel running when
the window is closed reads "closed" with the quit time after a new start. Server inspection runs against the same
sshd: a `sleep 300` named with markup, on the sshd's computer, is ended with TERM after the
confirmation (on a production profile only once ticked), a folder tree's disk usage, the sshd's
port among the listening sockets, and a WireGuard profile's status. Screenshots of the launch
menu, the Tunnels screen and each inspection tab are kept in the artefact folder. Standard
library only.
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
from harness.tools import echoes, EchoListener, new_tunnel, set_field, tunnel_rows, wait_status  # noqa: E402
from harness.window import Failure, free_port, log_text, Peers, report_failure, sanitizer_env, stamp, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

PASSWORD = "Rdp-9$Window&Secret"
LOCK_PASSPHRASE = "tools-lock-Passphrase-7"
MARKUP = "<img src=x onerror=alert(1)>"

# A fake records each launch (its probes, "--help" and "--version", included) in a folder of
# its own: argv one per line, then its standard input when it reads it.
FAKE = """#!/bin/sh
dir='{calls}/{name}'
n=$(date +%s%N)-$$
mkdir -p "$dir/.$n"
for a in "$@"; do printf '%s\\n' "$a"; done > "$dir/.$n/argv"
case "$1" in --help|--version) ;; *) {read_input} ;; esac
: > "$dir/.$n/input"
[ -f "$dir/.$n/got" ] && mv "$dir/.$n/got" "$dir/.$n/input"
mv "$dir/.$n" "$dir/$n"
exit 0
"""


def write_fakes(folder, calls):
    os.makedirs(folder)
    for name, reads in (("anydesk", False), ("vncviewer", False), ("xfreerdp3", True)):
        body = FAKE.format(calls=calls, name=name, read_input='cat > "$dir/.$n/got"' if reads else ":")
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(body)
        os.chmod(path, 0o755)


def launches(calls, name):
    """The recorded calls of `name` that are not probes, oldest first: (argv, input)."""
    folder = os.path.join(calls, name)
    out = []
    for entry in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if entry.startswith("."):
            continue
        with open(os.path.join(folder, entry, "argv")) as f:
            argv = f.read().splitlines()
        with open(os.path.join(folder, entry, "input")) as f:
            given = f.read()
        if argv not in (["--help"], ["--version"]):
            out.append((argv, given))
    return out


def zombies_named(names):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        state = stat[stat.rindex(")") + 2]
        if state == "Z" and comm in names:
            found.append((pid, comm))
    return found


def open_launcher(driver, kind):
    driver.click(f"#launch-{kind}")
    wait_until(f"the {kind} options", lambda: driver.run("return !!document.querySelector(arguments[0]);", f"#launch-{kind}-options"))


def start_launch(driver, want):
    driver.run("document.querySelector('#launch-result')?.remove();")
    driver.click("#launch-start")
    driver.wait_text("#launch-result", want)


def launchers(driver, app, calls, shot):
    server = app.ok("server_save", {"input": {
        "name": "desk-1", "host": "127.0.0.1", "port": 22, "username": "CORP\\alice", "auth_type": "password",
        "protocols": ["ssh", "rdp", "vnc", "anydesk"], "anydesk_id": "123456789", "environment": "dev", "secret": PASSWORD}})
    plain = app.ok("server_save", {"input": {
        "name": MARKUP, "host": "127.0.0.1", "port": 22, "username": "root", "auth_type": "key",
        "protocols": ["ssh"], "environment": "dev"}})
    driver.click("#servers-reload")
    names = "return [...document.querySelectorAll('.windowed .row .server-name')].map((e) => e.textContent);"
    wait_until("the saved servers", lambda: "desk-1" in (driver.run(names) or []))

    def select(server_id):
        driver.run("document.querySelector(`.windowed .row[data-server=\"${arguments[0]}\"]`)"
                   ".dispatchEvent(new MouseEvent('click', { bubbles: true }));", server_id)
        wait_until("its detail pane", lambda: driver.run(
            "return document.querySelector('#server-detail')?.dataset.server === arguments[0];", server_id))

    # A profile without these protocols offers none; its markup name stays text.
    select(plain)
    if driver.run("return !!document.querySelector('#detail-launchers');"):
        raise Failure("a profile with SSH alone offers remote-desktop launchers")
    if driver.run("return document.querySelectorAll('.detail-pane img').length;"):
        raise Failure("the markup name made an element")

    select(server)
    labels = driver.run("return [...document.querySelectorAll('#detail-launchers .detail-actions button')].map((b) => b.textContent);")
    if labels != ["Open in AnyDesk…", "Open in VNC viewer…", "Open in RDP client…"]:
        raise Failure(f"the launch menu offers {labels}")

    open_launcher(driver, "anydesk")
    options = driver.run("return [...document.querySelectorAll('#launch-anydesk-options label')].map((l) => l.textContent.trim());")
    if options != ["File transfer", "Full screen"]:
        raise Failure(f"AnyDesk's options are {options}")
    driver.click("#launch-anydesk-options input[name=fileTransfer]")
    shot("01-launch-menu-anydesk")
    start_launch(driver, "AnyDesk took over the connection")
    got = launches(calls, "anydesk")
    if [argv for argv, _ in got] != [["123456789", "--file-transfer"]]:
        raise Failure(f"AnyDesk was started as {got}")

    open_launcher(driver, "vnc")
    start_launch(driver, "VNC viewer started")
    wait_until("the viewer's launch", lambda: launches(calls, "vncviewer"))
    got = launches(calls, "vncviewer")
    if [argv for argv, _ in got] != [["127.0.0.1::5900"]]:
        raise Failure(f"the VNC viewer was started as {got}")

    open_launcher(driver, "rdp")
    options = driver.run("return [...document.querySelectorAll('#launch-rdp-options label')].map((l) => l.textContent.trim());")
    if options != ["Full screen", "Share clipboard", "Play sound here", "Dynamic resolution", "All monitors", "Resolution"]:
        raise Failure(f"the RDP client's options are {options}")
    driver.run("""const i = document.querySelector('#launch-rdp-options input[name=resolution]');
        i.value = '1280x720'; i.dispatchEvent(new Event('input', { bubbles: true }));""")
    shot("02-launch-menu-rdp")
    start_launch(driver, "RDP client started")
    wait_until("the RDP client's launch", lambda: launches(calls, "xfreerdp3"))
    [(argv, given)] = launches(calls, "xfreerdp3")
    want = ["/v:127.0.0.1:3389", "/u:alice", "/d:CORP", "/cert:tofu", "+clipboard", "/audio-mode:0", "/from-stdin:force",
            "/w:1280", "/h:720"]
    if argv != want:
        raise Failure(f"the RDP client was started as {argv}")
    if given != PASSWORD + "\n":
        raise Failure(f"the RDP client read {given!r} on its input")
    if any(PASSWORD in a for a in argv):
        raise Failure("the password is in the client's arguments")
    shot("03-launch-result")

    # Every launched program was collected once it ended.
    wait_until("no zombie launcher", lambda: not zombies_named({"anydesk", "vncviewer", "xfreerdp3"}))

    # Settings shows what AnyDesk detection finds beside "AnyDesk program".
    driver.click("#rail-settings")
    wait_until("the AnyDesk status", lambda: driver.run("return document.querySelector('#anydesk-status')?.textContent;"))
    status = driver.text("#anydesk-status")
    if not status.startswith("found: ") or not status.endswith("/anydesk"):
        raise Failure(f"the AnyDesk status reads {status!r}")


def row_click(driver, tunnel_id, css):
    driver.run("document.querySelector(`#tunnels-table tr[data-tunnel=\"${arguments[0]}\"] ${arguments[1]}`).click();", tunnel_id, css)


def run_tunnel_test(driver, tunnel_id):
    """Tests the tunnel from its row and waits for this test's own answer with the row free again:
    an earlier answer on screen would otherwise pass for it while the buttons are still held."""
    driver.run("const h = window.__klvTest.tools.tunnels; if (h.tests) delete h.tests[arguments[0]];", tunnel_id)
    row_click(driver, tunnel_id, ".tunnel-test")
    wait_until("the tunnel test's answer", lambda: driver.run(
        """const h = window.__klvTest.tools.tunnels;
        const b = document.querySelector(`#tunnels-table tr[data-tunnel="${arguments[0]}"] .tunnel-test`);
        return !!(h.tests && h.tests[arguments[0]]) && !!b && !b.disabled;""", tunnel_id), timeout=60)


def has_command(app, name):
    reply = app.invoke(name, {"id": "00000000-0000-4000-8000-000000000000"})
    return not (isinstance(reply.get("error"), str) and "not found" in reply["error"])


def tunnels(driver, app, servers, shot):
    sshd = servers["key"]
    server_id = app.ok("server_save", {"input": {
        "name": "tunnel-host", "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
        "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"], "environment": "dev"}})
    report = app.ok("ssh_host_identity_inspect", {"serverId": server_id})
    app.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
    echo = EchoListener()

    # "Tunnels…" on the server opens the screen filtered to it.
    driver.click("#rail-servers")
    driver.click("#servers-reload")
    wait_until("the tunnel host's row", lambda: driver.run(
        "return !!document.querySelector(`.windowed .row[data-server=\"${arguments[0]}\"]`);", server_id))
    driver.run("document.querySelector(`.windowed .row[data-server=\"${arguments[0]}\"]`)"
               ".dispatchEvent(new MouseEvent('click', { bubbles: true }));", server_id)
    driver.wait_text("#detail-name", "tunnel-host")
    driver.click("#detail-tunnels")
    wait_until("the Tunnels screen on that server", lambda: driver.run(
        "return document.querySelector('#tunnels-filter')?.value === arguments[0];", server_id))
    driver.wait_text("#tunnels-empty", "No tunnels yet")

    # A local forward to the test's listener echoes.
    listen = free_port()
    before = new_tunnel(driver, server_id, "local", listen, echo.port)
    wait_until("the new tunnel's row", lambda: {r["id"] for r in tunnel_rows(driver)} - before, timeout=60)
    [first] = [r["id"] for r in tunnel_rows(driver) if r["id"] not in before]
    wait_status(driver, first, "active")
    forward = next(r["forward"] for r in tunnel_rows(driver) if r["id"] == first)
    if forward != f"local 127.0.0.1:{listen} -> 127.0.0.1:{echo.port}":
        raise Failure(f"the forward reads {forward!r}")
    wait_until("an echo through the tunnel", lambda: echoes(listen), timeout=30)

    testable = has_command(app, "tunnel_test")
    if testable:
        for _ in range(2):
            run_tunnel_test(driver, first)
            wait_until("the test's listener", lambda: driver.run(
                "return document.querySelector(`tr[data-tunnel-more=\"${arguments[0]}\"] .test-listener`)?.dataset.state;", first) == "ok")
        target = driver.text(f"tr[data-tunnel-more='{first}'] .test-target")
        # In words, without how the server probed it.
        if not target.startswith("reachable · from the server · ") or "bash" in target:
            raise Failure(f"the target's test reads {target!r}")
    else:
        print("tools e2e: tunnel_test is not in this build; the Test cases are skipped")
    shot("04-tunnels-active")

    # Stopped, the listener goes; a test then says so.
    row_click(driver, first, ".tunnel-stop")
    wait_status(driver, first, "stopped")
    wait_until("the listener closed", lambda: not echoes(listen), timeout=30)
    if testable:
        run_tunnel_test(driver, first)
        wait_until("not_running", lambda: driver.run(
            "return document.querySelector(`tr[data-tunnel-more=\"${arguments[0]}\"] .test-listener`)?.dataset.state;", first) == "not_running")

    # A port this computer already uses is refused with the backend's message.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    busy = taken.getsockname()[1]
    new_tunnel(driver, server_id, "local", busy, echo.port)
    shown = "return [...document.querySelectorAll('#tunnel-form .problem, #tunnel-form .error-text')].map((e) => e.textContent).join(' ');"
    refusal = wait_until("the taken port's refusal", lambda: driver.run(shown), timeout=60)
    if f"local port {busy} on 127.0.0.1 is already in use by another program" not in refusal:
        raise Failure(f"a taken port reads {refusal!r}")
    shot("05-tunnels-taken-port")
    taken.close()
    driver.run("[...document.querySelectorAll('#tunnel-form button')].find((b) => b.textContent === 'Cancel').click();")

    # A second tunnel, dynamic, then the order: Alt+Up moves it first, read back from the backend.
    second_port = free_port()
    before = new_tunnel(driver, server_id, "dynamic", second_port)
    wait_until("the second tunnel's row", lambda: {r["id"] for r in tunnel_rows(driver)} - before, timeout=60)
    [second] = [r["id"] for r in tunnel_rows(driver) if r["id"] not in before]
    order = [r["id"] for r in tunnel_rows(driver)]
    last = order[-1]
    want = order[:-2] + [last, order[-2]]
    driver.run("""const r = document.querySelector(`#tunnels-table tr[data-tunnel="${arguments[0]}"]`); r.focus();
        r.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', altKey: true, bubbles: true }));""", last)
    wait_until("the order moved", lambda: [t["id"] for t in app.ok("tunnels_list")] == want)
    wait_until("the rows moved", lambda: [r["id"] for r in tunnel_rows(driver)] == want)
    # A drag of the first row onto the last puts it there.
    order = want
    want = order[1:] + [order[0]]
    driver.run("""const dt = new DataTransfer();
        const row = (id) => document.querySelector(`#tunnels-table tr[data-tunnel="${id}"]`);
        row(arguments[0]).dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: dt }));
        row(arguments[1]).dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
        row(arguments[1]).dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));""", order[0], order[-1])
    wait_until("the dragged order", lambda: [t["id"] for t in app.ok("tunnels_list")] == want)
    wait_until("the rows after the drag", lambda: [r["id"] for r in tunnel_rows(driver)] == want)

    # The policy: 4 s is refused, 30 s with reconnect saved.
    row_click(driver, first, ".tunnel-policy-edit")
    wait_until("the policy form", lambda: driver.run("return !!document.querySelector('.tunnel-policy-form');"))
    set_field(driver, ".tunnel-policy-form input[name=interval]", "4")
    driver.click(".tunnel-policy-form input[name=reconnect]")
    driver.click(".tunnel-policy-save")
    driver.wait_text(".tunnel-policy-form .problem", "a whole number of seconds from 5 to 300")
    shot("06-tunnels-policy")
    set_field(driver, ".tunnel-policy-form input[name=interval]", "30")
    driver.click(".tunnel-policy-save")
    wait_until("the saved policy", lambda: any(r["id"] == first and r["policy"] == "manual · reconnect, every 30 s" for r in tunnel_rows(driver)))

    # Reconcile now reports its counts.
    driver.click("#tunnels-reconcile")
    wait_until("the reconcile report", lambda: re.fullmatch(r"\d+ active, \d+ restarted, \d+ failed, \d+ stopped",
                                                             driver.run("return document.querySelector('#tunnels-report p')?.textContent || '';")))

    # Delete asks first, and then the row goes.
    row_click(driver, second, ".tunnel-delete")
    wait_until("the delete question", lambda: driver.run("return document.querySelector('.tunnel-delete-confirm p')?.textContent;") ==
               f"Delete the tunnel dynamic 127.0.0.1:{second_port}? Its policy is deleted with it.")
    shot("07-tunnels-delete")
    driver.click(".tunnel-delete-yes")
    wait_until("the deleted row gone", lambda: second not in [r["id"] for r in tunnel_rows(driver)])
    if second in [t["id"] for t in app.ok("tunnels_list")]:
        raise Failure("the deleted tunnel is still listed")
    for rest in [r["id"] for r in tunnel_rows(driver)]:
        row_click(driver, rest, ".tunnel-delete")
        driver.click(".tunnel-delete-yes")
        wait_until("the row gone", lambda: rest not in [r["id"] for r in tunnel_rows(driver)])
    driver.wait_text("#tunnels-empty", "No tunnels")

def tunnels_after_quit(driver, app, peers, exe, shot):
    """A tunnel running when the window is closed reads "closed" with the quit time after the next
    start, not "interrupted" at the time of that start. Returns the App of the new start."""
    server_id = next(s["id"] for s in app.ok("servers_list") if s["name"] == "tunnel-host")
    echo = EchoListener()
    driver.click("#rail-tunnels")
    wait_until("the Tunnels screen", lambda: driver.run("return !!document.querySelector('#tunnels-new');"))
    listen = free_port()
    before = new_tunnel(driver, server_id, "local", listen, echo.port)
    wait_until("the new tunnel's row", lambda: {r["id"] for r in tunnel_rows(driver)} - before, timeout=60)
    [tunnel] = [r["id"] for r in tunnel_rows(driver) if r["id"] not in before]
    wait_status(driver, tunnel, "active")
    wait_until("an echo through the tunnel", lambda: echoes(listen), timeout=30)

    exits = log_text(peers.home).count("application exit")
    quit_from = time.time()
    # The window's close (the WebDriver's reaches the same handler as the close button); with no
    # terminal open it quits at once.
    try:
        driver.request("DELETE", driver.s("/window"))
    except Failure:
        pass  # the application may be gone before the answer
    wait_until("the application to exit", lambda: log_text(peers.home).count("application exit") > exits, timeout=60)
    quit_to = time.time()
    try:
        driver.end()
    except Failure:
        pass  # the session ended with the application
    if echoes(listen):
        raise Failure("the tunnel still forwards after the quit")

    logged = len(log_text(peers.home))
    start_app(driver, exe, peers.home)
    app = App(driver)
    [row] = [t for t in app.ok("tunnels_list") if t["id"] == tunnel]
    if row["status"] != "closed" or not row.get("ended_at"):
        raise Failure(f"after the restart the tunnel is {row['status']} with end {row.get('ended_at')}")
    if not quit_from - 1 <= stamp(row["ended_at"]) <= quit_to + 1:
        raise Failure(f"the tunnel ends at {row['ended_at']}, not at the quit")
    if "startup recovery" in log_text(peers.home)[logged:]:
        raise Failure("the new start found tunnels to mark interrupted")
    driver.click("#rail-tunnels")
    wait_until("the closed row", lambda: any(r["id"] == tunnel and r["status"].startswith("closed · ") for r in tunnel_rows(driver)))
    shown = next(r["status"] for r in tunnel_rows(driver) if r["id"] == tunnel)
    # The quit time in the page's own form of dates, not the stored text.
    when = driver.run("return new Intl.DateTimeFormat(undefined, { year: 'numeric', month: '2-digit', day: '2-digit', "
                      "hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(new Date(arguments[0]));", row["ended_at"])
    if shown != f"closed · {when}":
        raise Failure(f"the closed row reads {shown!r}, not 'closed · {when}'")
    shot("08-tunnels-closed-after-quit")
    row_click(driver, tunnel, ".tunnel-delete")
    driver.click(".tunnel-delete-yes")
    wait_until("the row gone", lambda: tunnel not in [r["id"] for r in tunnel_rows(driver)])
    return app


def select_tab(driver, tab):
    driver.click(f"#inspect-tab-{tab}")
    wait_until(f"the {tab} tab", lambda: driver.run(
        "return document.querySelector(arguments[0])?.getAttribute('aria-selected') === 'true';", f"#inspect-tab-{tab}"))


def open_inspection(driver, server_id, name):
    driver.run("document.querySelector('[aria-label=\"Servers\"]')") 
    driver.click("#servers-reload")
    wait_until("the server's row", lambda: driver.run(
        "return !!document.querySelector(`.windowed .row[data-server=\"${arguments[0]}\"]`);", server_id))
    driver.run("document.querySelector(`.windowed .row[data-server=\"${arguments[0]}\"]`)"
               ".dispatchEvent(new MouseEvent('click', { bubbles: true }));", server_id)
    driver.wait_text("#detail-name", name)
    driver.click("#detail-inspect")
    wait_until("Server inspection on that server", lambda: driver.run(
        "return document.querySelector('#inspect-server')?.value === arguments[0];", server_id))


def process_pids(driver):
    return driver.run("return [...document.querySelectorAll('#process-rows .process-row')].map((r) => Number(r.dataset.pid));") or []


def inspection(driver, app, servers, root, shot):
    sshd = servers["key"]
    base = {"host": sshd["host"], "port": sshd["port"], "username": sshd["user"], "auth_type": "key",
            "private_key_path": sshd["key"], "protocols": ["ssh"]}
    dev = app.ok("server_save", {"input": {**base, "name": "inspect-dev", "environment": "dev",
                                           "ssh_options": {"vpn_profile": "wg0"}}})
    prod = app.ok("server_save", {"input": {**base, "name": "inspect-prod", "environment": "Production"}})
    for server_id in (dev, prod):
        report = app.ok("ssh_host_identity_inspect", {"serverId": server_id})
        app.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
    # A process of the server (the loopback sshd runs on this computer) whose command line is
    # markup: it must appear as text.
    name = f"{MARKUP}-{os.getpid()}"
    sleeper = subprocess.Popen(["bash", "-c", f'exec -a "{name}" sleep 300'], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        def marked():
            out = subprocess.run(["pgrep", "-f", f"^<img src=x onerror=alert.1.>-{os.getpid()} "], capture_output=True, text=True).stdout.split()
            return [int(p) for p in out]
        [pid] = wait_until("the markup sleep", marked, timeout=30)

        driver.click("#rail-servers")
        open_inspection(driver, prod, "inspect-prod")
        driver.wait_text("#process-count", "processes")
        set_field(driver, "#process-filter", f"onerror=alert(1)>-{os.getpid()}")
        wait_until("the markup process alone", lambda: process_pids(driver) == [pid])
        if driver.run("return document.querySelectorAll('.inspect-screen img').length;"):
            raise Failure("a process argument made an element")
        command = driver.run("return document.querySelector('#process-rows .process-command').textContent;")
        if command != f"{name} 300":
            raise Failure(f"the command reads {command!r}")
        driver.click("#process-rows .process-term")
        driver.wait_text("#signal-question", f"Send TERM to process {pid} (sleep) of {sshd['user']} on inspect-prod?")
        if not driver.run("return document.querySelector('#signal-send').disabled;"):
            raise Failure("on a production server the signal can be sent before the confirmation")
        shot("08-inspect-processes-confirm")
        driver.click("#signal-production")
        wait_until("the button ready", lambda: not driver.run("return document.querySelector('#signal-send').disabled;"))
        driver.click("#signal-send")
        sent = wait_until("the signal's result", lambda: driver.run("return window.__klvTest.tools.inspect.lastSignal || null;"), timeout=60)
        if sent["outcome"] != "sent":
            raise Failure(f"the signal gave {sent}")
        driver.wait_text("#signal-result", sent["message"] or f"TERM sent to process {pid}.")
        wait_until("the process ended by TERM", lambda: sleeper.poll() == -15, timeout=30)
        wait_until("the list read again", lambda: process_pids(driver) == [])
        print(f"tools e2e: TERM gave {sent}")

        # Disk usage of a tree of the test, children largest first, then a child opened and back.
        tree = os.path.join(root, "tree")
        for name, size in (("big", 3 << 20), ("small", 1 << 20)):
            os.makedirs(os.path.join(tree, name))
            with open(os.path.join(tree, name, "blob"), "wb") as f:
                f.write(os.urandom(size))
        select_tab(driver, "disk")
        set_field(driver, "#disk-path", tree)
        driver.click("#disk-scan")
        wait_until("the bars", lambda: driver.run("return [...document.querySelectorAll('.disk-bars li')].map((l) => l.dataset.path);") ==
                   [os.path.join(tree, "big"), os.path.join(tree, "small")], timeout=60)
        shot("09-inspect-disk")
        driver.run("document.querySelector('.disk-bars li .disk-entry').click();")
        wait_until("the child scanned", lambda: driver.run("return [...document.querySelectorAll('#disk-path-bar button')].map((b) => b.textContent);")[-1:] == ["big"], timeout=60)
        driver.run("[...document.querySelectorAll('#disk-path-bar button')].find((b) => b.textContent === 'tree').click();")
        wait_until("back on the tree", lambda: driver.run("return [...document.querySelectorAll('#disk-path-bar button')].map((b) => b.textContent);")[-1:] == ["tree"], timeout=60)

        # The sshd's own port among the listening sockets.
        select_tab(driver, "network")
        wait_until("the sshd's port listed", lambda: str(sshd["port"]) in (driver.run(
            "return [...document.querySelectorAll('#net-listening .net-port')].map((c) => c.textContent);") or []), timeout=60)
        shot("10-inspect-network")

        # Services: whatever the server's manager says, as text.
        select_tab(driver, "services")
        wait_until("the services read", lambda: driver.run("return !!document.querySelector('.inspect-services .inspect-bar .muted, .inspect-services .error-line, .inspect-services .problem');"), timeout=60)
        manager = driver.run("return document.querySelector('#service-manager')?.textContent ?? null;")
        if manager in ("systemd-not-running", "openrc", "runit", "sysv", "unknown"):
            raise Failure(f"the service manager reads {manager!r}, an id rather than words")
        shot("11-inspect-services")

        # VPN: a profile without a WireGuard tunnel says so; the dev profile's wg0 is read.
        select_tab(driver, "vpn")
        driver.wait_text("#vpn-none", "This server names no WireGuard tunnel; set one in its SSH options")
        set_field(driver, "#inspect-server", dev)
        wait_until("the VPN state", lambda: driver.run("return document.querySelector('#vpn-state')?.textContent;") not in (None, "…"), timeout=30)
        print(f"tools e2e: wg0 reads {driver.text('#vpn-state')!r}")
        shot("12-inspect-vpn")
    finally:
        if sleeper.poll() is None:
            os.killpg(sleeper.pid, 9)
        sleeper.wait()


class ToolsServer:
    """A loopback sshd of the test for the service and disk cases: a private /run (with
    /run/systemd/system, so the server reads as systemd) in a mount namespace of its own, and a
    login PATH whose `systemctl` and `journalctl` record their calls and answer as a small systemd
    would, and whose `du` never ends on a folder named "slow" and waits 5 s on one named "pause"."""

    def __init__(self, root, peers):
        self.dir = os.path.join(root, "tools-sshd")
        self.fakes = os.path.join(self.dir, "bin")
        self.calls = os.path.join(self.dir, "calls.log")
        os.makedirs(self.fakes)
        for key in ("hostkey", "userkey"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, key)], check=True)
        shutil.copy(os.path.join(self.dir, "userkey.pub"), os.path.join(self.dir, "authorized_keys"))
        self.key = os.path.join(self.dir, "userkey")
        fakes = {
            "systemctl": f"""#!/bin/sh
printf '%s\\n' "systemctl $*" >> '{self.calls}'
case "$1" in
  list-units) echo 'nginx.service loaded active running <b>nginx</b> web server'; echo 'cron.service loaded failed failed Regular jobs' ;;
  list-unit-files) echo 'nginx.service enabled enabled'; echo 'cron.service enabled enabled' ;;
  status) echo "* $4 - status of $4"; echo '   Active: active (running)' ;;
  *) echo "$1 done" ;;
esac
""",
            "journalctl": f"""#!/bin/sh
printf '%s\\n' "journalctl $*" >> '{self.calls}'
for a in "$@"; do case "$a" in -f|--follow) n=0; while :; do n=$((n+1)); echo "followed line $n <i>x</i>"; sleep 0.2; done ;; esac; done
echo 'log line one <script>alert(1)</script>'; echo 'log line two'
""",
            "du": """#!/bin/sh
for a in "$@"; do last="$a"; done
case "$last" in */slow) exec sleep 300 ;; */pause) sleep 5 ;; esac
exec /usr/bin/du "$@"
""",
        }
        for name, body in fakes.items():
            with open(os.path.join(self.fakes, name), "w") as f:
                f.write(body)
            os.chmod(os.path.join(self.fakes, name), 0o755)
        self.port = free_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {self.dir}/hostkey
AuthorizedKeysFile {self.dir}/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
SetEnv PATH={self.fakes}:/usr/bin:/bin
""")
        self.log = open(os.path.join(self.dir, "sshd.log"), "wb")
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             f"mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system /run/sshd && exec /usr/sbin/sshd -D -e -f {config}"],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                if self.proc.poll() is not None:
                    raise Failure("the tools sshd ended: " + open(os.path.join(self.dir, "sshd.log")).read())
                return False
        wait_until("the tools sshd", listening)

    def recorded(self):
        try:
            with open(self.calls) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
        self.proc.wait()


def settled(driver, title, output):
    """Waits until the Services tab shows the answer titled `title`, reading `output` (whole
    texts: "start done" is a part of "restart done")."""
    wait_until(f"the answer of {title}", lambda: driver.text(".service-output h4") == title
               and (driver.text("#service-output pre") or "").strip() == output)


def services_and_disk(driver, app, tools, root, shot):
    server_id = app.ok("server_save", {"input": {
        "name": "tools", "host": "127.0.0.1", "port": tools.port, "username": "root", "auth_type": "key",
        "private_key_path": tools.key, "protocols": ["ssh"], "environment": "dev"}})
    report = app.ok("ssh_host_identity_inspect", {"serverId": server_id})
    app.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
    driver.click("#rail-servers")
    open_inspection(driver, server_id, "tools")

    select_tab(driver, "services")
    units = "return [...document.querySelectorAll('#service-rows .service-row')].map((r) => r.dataset.unit);"
    wait_until("the units", lambda: sorted(driver.run(units) or []) == ["cron.service", "nginx.service"], timeout=60)
    if driver.run("return document.querySelectorAll('.inspect-screen b, .inspect-screen script, .inspect-screen i').length;"):
        raise Failure("markup from systemctl made an element")
    description = driver.run("return document.querySelector(\"#service-rows .service-row[data-unit='nginx.service'] .service-description\").textContent;")
    if description != "<b>nginx</b> web server":
        raise Failure(f"the description reads {description!r}")
    row = "#service-rows .service-row[data-unit='nginx.service']"
    # Restart asks first; then the server's systemctl ran it.
    driver.click(f"{row} .service-restart")
    driver.wait_text("#service-confirm p", "Restart nginx.service on tools?")
    if any("restart" in c for c in tools.recorded()):
        raise Failure("Restart ran before its confirmation")
    driver.click("#service-confirm-yes")
    wait_until("the restart recorded", lambda: "systemctl restart -- nginx.service" in tools.recorded(), timeout=60)
    # The server runs the command before the window has its answer, whose output then opens
    # above the rows and moves them down: a click aimed before that lands beside the button.
    # The next action is clicked once the screen shows the answer.
    settled(driver, "restart nginx.service", "restart done")
    # Start runs at once.
    driver.click(f"{row} .service-start")
    wait_until("the start recorded", lambda: "systemctl start -- nginx.service" in tools.recorded(), timeout=60)
    settled(driver, "start nginx.service", "start done")
    driver.click(f"{row} .service-logs")
    driver.wait_text("#service-output pre", "log line one <script>alert(1)</script>")
    shot("13-inspect-services-logs")
    # Follow logs streams until stopped.
    driver.click(f"{row} .service-follow-start")
    driver.wait_text("#service-follow pre", "followed line 3")
    driver.click("#follow-stop")
    driver.wait_text("#service-follow h4", "(stopped)")
    shot("14-inspect-services-follow")
    if driver.run("return document.querySelectorAll('.inspect-screen b, .inspect-screen script, .inspect-screen i').length;"):
        raise Failure("markup from journalctl made an element")

    # A scan that never ends is cancelled; a lock during a scan keeps its result for after the unlock.
    slow = os.path.join(root, "slow")
    os.makedirs(slow, exist_ok=True)
    select_tab(driver, "disk")
    set_field(driver, "#disk-path", slow)
    driver.click("#disk-scan")
    wait_until("the scan running", lambda: driver.run("return !!document.querySelector('#disk-cancel');"))
    driver.click("#disk-cancel")
    driver.wait_text("#disk-stopped", "Cancelled; what was measured so far is shown.")
    shot("15-inspect-disk-cancelled")

    # A lock while a scan runs: the screen goes with the locked workspace, the scan goes on, and
    # after the unlock its result is there.
    pause = os.path.join(root, "pause")
    os.makedirs(os.path.join(pause, "inner"), exist_ok=True)
    with open(os.path.join(pause, "inner", "blob"), "wb") as f:
        f.write(os.urandom(1 << 20))
    driver.click("#rail-lock")
    driver.type("#lock-next", LOCK_PASSPHRASE)
    driver.type("#lock-confirm", LOCK_PASSPHRASE)
    driver.click("#lock-set")
    driver.wait_text("#lock-summary", "A passphrase protects this workspace.")
    driver.click("#rail-server_tools")
    wait_until("the disk tab again", lambda: driver.run("return !!document.querySelector('#disk-path');"))
    set_field(driver, "#disk-path", pause)
    driver.click("#disk-scan")
    wait_until("the scan running", lambda: driver.run("return !!document.querySelector('#disk-cancel');"))
    driver.click("#rail-lock")
    driver.click("#lock-now")
    wait_until("the locked screen", lambda: driver.run("return !!document.querySelector('#unlock-passphrase');"))
    if driver.run("return !!document.querySelector('.inspect-screen');"):
        raise Failure("the inspection shows behind the locked screen")
    driver.type("#unlock-passphrase", LOCK_PASSPHRASE)
    driver.click("#unlock")
    wait_until("the workspace after the unlock", lambda: driver.run("return !!document.querySelector('.frame');"))
    driver.click("#rail-server_tools")
    wait_until("the scan's result after the unlock", lambda: driver.run(
        "return [...document.querySelectorAll('.disk-bars li')].map((l) => l.dataset.path);") == [os.path.join(pause, "inner")], timeout=60)
    app.ok("app_lock_disable", {"passphrase": LOCK_PASSPHRASE})


def main():
    exe, artefacts, suppressions, peer_exe = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-tools-e2e-")
    peers = None
    peer = None
    driver = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        fakes = os.path.join(root, "fakes")
        calls = os.path.join(root, "calls")
        write_fakes(fakes, calls)
        env = {"PATH": fakes + ":" + os.environ.get("PATH", "/usr/bin:/bin"), **sanitizer_env(suppressions)}
        driver = start_webdriver(peers, env, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))
        start_app(driver, exe, peers.home)
        app = App(driver)
        launchers(driver, app, calls, shot)
        tunnels(driver, app, servers, shot)
        app = tunnels_after_quit(driver, app, peers, exe, shot)
        inspection(driver, app, servers, root, shot)
        tools = ToolsServer(root, peers)
        try:
            services_and_disk(driver, app, tools, root, shot)
        finally:
            tools.stop()
        driver.end()
        ok = True
        print(f"tools e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("tools e2e", e, peers, lambda: shot("failure"), lambda: json.dumps(App(driver).exists("#server-detail")))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
