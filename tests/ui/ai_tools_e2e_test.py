#!/usr/bin/python3
"""AI Control's registration with Claude Code, end to end.

usage: ai_tools_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py, with its private Secret
Service) and a fake `claude` first on its PATH, which logs every call and keeps the entry it was
given: switching AI Control on registers the endpoint (mcp get, then remove and add-json with an
entry that names the owner-only headers file holding the bearer token), the panel says so and
shows a connection command without the token; no argument the fake saw holds the token; switching
off deletes the headers file and removes the entry. Screenshots are kept in the artefact folder.
Standard library only.
"""
import json
import os
import shutil
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Failure, Peers, free_port, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402
from ai_control_e2e_test import DATA, Panel  # noqa: E402
from terminals_e2e_test import App  # noqa: E402

FAKE = """#!/bin/sh
d='{dir}'
for a in "$@"; do printf '%s\\037' "$a"; done >> "$d/calls.log"
printf '\\n' >> "$d/calls.log"
case "$2" in
get) [ -f "$d/entry" ] && cat "$d/entry" && exit 0; exit 1;;
remove) rm -f "$d/entry"; exit 0;;
add-json) printf '%s' "$6" > "$d/entry"; exit 0;;
esac
exit 0
"""


def calls(folder):
    path = os.path.join(folder, "calls.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").rstrip("\x1f").split("\x1f") for line in f if line.strip()]


def main():
    exe, artefacts, suppressions = sys.argv[1], sys.argv[2], sys.argv[3]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-ai-tools-")
    peers = None
    panel = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        fake = os.path.join(root, "fakebin")
        os.makedirs(fake)
        with open(os.path.join(fake, "claude"), "w") as f:
            f.write(FAKE.format(dir=fake))
        os.chmod(os.path.join(fake, "claude"), 0o755)
        env = {"KLV_AUTOMATION_SAVE_DIR": peers.saved, "PATH": fake + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "SHELL": "/bin/bash", **sanitizer_env(suppressions)}
        driver = start_webdriver(peers, env, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        panel = Panel(driver, app, peers)

        # 1. Switching on registers the endpoint with Claude Code.
        panel.open()
        panel.wait_status("Off")
        port = free_port()
        driver.type("#aic-port", str(port))
        driver.click("#aic-port-apply")
        wait_until("the port saved", lambda: (panel.state() or {}).get("status", {}).get("port") == port)
        # Saving the port while off runs a pass that only removes the entry.
        wait_until("the pass of the port change", lambda: len(calls(fake)) == 1)
        driver.click("#aic-switch")
        panel.wait_status(f"Listening on http://127.0.0.1:{port}/mcp")
        try:
            driver.wait_text("#aic-registration", "Registered with Claude Code")
        except Failure as e:
            raise Failure(f"{e}; the fake saw {calls(fake)}")
        token = panel.token()
        if len(token) != 43:
            raise Failure(f"secret-tool found no token ({token!r})")
        seen = calls(fake)[1:]
        if [c[:3] for c in seen] != [["mcp", "get", "kelvantrim"], ["mcp", "remove", "kelvantrim"], ["mcp", "add-json", "--scope"]]:
            raise Failure(f"the fake saw {seen}")
        headers = os.path.join(peers.home, DATA, f"ai-control-claude-headers-{port}.json")
        entry = json.loads(seen[2][5])
        if entry != {"headersHelper": f"cat '{headers}'", "type": "http", "url": f"http://127.0.0.1:{port}/mcp"}:
            raise Failure(f"the entry {entry}")
        with open(headers) as f:
            if json.load(f) != {"Authorization": f"Bearer {token}"}:
                raise Failure("the headers file does not hold the token")
        if stat.S_IMODE(os.stat(headers).st_mode) != 0o600:
            raise Failure(f"the headers file's mode is {oct(os.stat(headers).st_mode)}")
        if any(token in a for c in seen for a in c):
            raise Failure("an argument of claude held the token")
        wait_until("the connection command", lambda: app.exists("#aic-connection"))
        command = driver.text("#aic-connection") or ""
        if token in command or not command.startswith("claude mcp add-json --scope user kelvantrim '") or headers not in command:
            raise Failure(f"the connection command {command!r}")
        driver.run("document.querySelector('#aic-connection').scrollIntoView({ block: 'center' }); return true;")
        shot("01-registered-and-command")
        print("ai tools e2e: registered with Claude Code through the headers file; the command holds no token")

        # 2. Switching off deletes the headers file and removes the entry.
        before = len(calls(fake))
        driver.click("#aic-switch")
        panel.wait_status("Off")
        wait_until("the headers file gone", lambda: not os.path.exists(headers))
        wait_until("the entry removed", lambda: len(calls(fake)) > before and calls(fake)[-1][:3] == ["mcp", "remove", "kelvantrim"])
        wait_until("the registration line gone", lambda: not app.exists("#aic-registration"))
        shot("02-switched-off")
        print("ai tools e2e: switched off, the headers file is gone and the entry removed")
        driver.end()
        ok = True
        print(f"ai tools e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("ai tools e2e", e, peers, lambda: shot("failure") if shot else None,
                       lambda: json.dumps(panel.state() if panel else None))
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
