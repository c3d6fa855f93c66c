#!/usr/bin/python3
"""The remote-desktop launchers of the Servers detail pane, end to end.

usage: tools_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home), with recording fakes of `anydesk`, `vncviewer` and `xfreerdp3` first on
its PATH. A server that names the three protocols, with an AnyDesk ID and a stored password, is
saved through the page's bridge; each launcher is opened from the detail pane. The fakes record
their arguments and what they read on standard input; afterwards no child of the application is
left a zombie. Screenshots of the launch menu are kept in the artefact folder. Standard library
only.
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402
from terminals_e2e_test import App  # noqa: E402

PASSWORD = "Rdp-9$Window&Secret"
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


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-tools-e2e-")
    peers = None
    driver = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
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
        driver.end()
        ok = True
        print(f"tools e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("tools e2e", e, peers, lambda: shot("failure"), lambda: json.dumps(App(driver).exists("#server-detail")))
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
