#!/usr/bin/python3
"""The AI Control screen, end to end.

usage: ai_control_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py, with its private Secret
Service): the panel switches the loopback endpoint on at a free port (ss sees it on 127.0.0.1
only); curl with the token read by secret-tool passes or is refused by the gate; the page's own
fetch() is refused as a browser; another OS user (runuser -u nobody) gets the raw refusal and the
monitor counts it; regenerating refuses the old token on an open keep-alive connection; saved
permissions survive a restart and an outside edit makes every row Ask; while locked every
command answers app.locked. Screenshots are kept in the artefact folder. Standard library only.
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.ai_control import Panel  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.window import DATA, Failure, free_port, log_text, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402


def curl(port, *headers, path="/mcp", user=None):
    """status, headers text and body of one request by the real curl (as `user` when given)."""
    argv = ["curl", "-s", "-i", "--max-time", "10"]
    for h in headers:
        argv += ["-H", h]
    argv.append(f"http://127.0.0.1:{port}{path}")
    if user:
        argv = ["runuser", "-u", user, "--", *argv]
    out = subprocess.run(argv, capture_output=True, timeout=30).stdout.decode("utf-8", "replace")
    head, _, body = out.partition("\r\n\r\n")
    status = int(head.split(" ")[1]) if head.startswith("HTTP/") else 0
    return status, head, body


def restart(driver, exe, peers, port):
    driver.end()
    wait_until("the old window to let the port go", lambda: curl(port)[0] == 0, timeout=60)
    start_app(driver, exe, peers.home)


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-ai-control-e2e-")
    peers = driver = None
    shot = None
    panel = None
    ok = False
    try:
        peers = Peers(root)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        panel = Panel(driver, app, peers)

        # 1. Off at 47821; a free port, then the switch.
        panel.open()
        panel.wait_status("Off")
        if driver.run("return document.querySelector('#aic-port').value;") != "47821":
            raise Failure("the port field does not show 47821")
        shot("off")
        port = free_port()
        driver.type("#aic-port", str(port))
        driver.click("#aic-port-apply")
        wait_until("the port saved", lambda: (panel.state() or {}).get("status", {}).get("port") == port)
        driver.type("#aic-port", "80")
        driver.click("#aic-port-apply")
        driver.wait_text("#aic-error-port", "between 1024 and 65535")
        shot("port-error")
        driver.type("#aic-port", str(port))
        driver.click("#aic-switch")
        panel.wait_status(f"Listening on http://127.0.0.1:{port}/mcp")
        shot("listening")
        listening = subprocess.run(["ss", "-tlnH"], capture_output=True, text=True, timeout=10).stdout
        mine = [line.split()[3] for line in listening.splitlines() if line.split()[3].endswith(f":{port}")]
        if mine != [f"127.0.0.1:{port}"]:
            raise Failure(f"ss shows {mine} for the port")
        print("ai control e2e: listening on the chosen port, loopback only")

        # 2. The gate, as curl sees it.
        token = panel.token()
        if len(token) != 43:
            raise Failure(f"secret-tool found no token ({token!r})")
        status, head, _ = curl(port)
        if status != 401 or "www-authenticate: bearer" not in head.lower():
            raise Failure(f"no token: {status} {head}")
        status, _, body = curl(port, f"Authorization:   bearer   {token}  ")
        # Through the gate: the MCP layer offers no GET stream.
        if status != 405 or body != "":
            raise Failure(f"lower-case bearer: {status} {body}")
        status, _, body = curl(port, f"Authorization: Bearer {token}", "Origin: http://example.com")
        if status != 403 or body != "browser requests are not accepted":
            raise Failure(f"with an Origin: {status} {body}")
        status, _, body = curl(port, f"Authorization: Bearer {token}", "Host: evil.example")
        if status != 403 or body != "Forbidden: Host header is not allowed":
            raise Failure(f"evil Host: {status} {body}")
        status, _, body = curl(port, f"Authorization: Bearer {token}", path="/other")
        if status != 404 or body != "":
            raise Failure(f"/other: {status} {body}")
        panel.monitor_tab()
        driver.wait_text("#aic-mon-client", "An unnamed client, last request")
        print("ai control e2e: the gate's answers")

        # 3. The page's own fetch is a browser's: refused, and the last request does not move.
        seen = panel.state()["monitor"]["client"]["last_seen_ms"]
        fetched = driver.request("POST", driver.s("/execute/async"), {"script": """
            const done = arguments[arguments.length - 1];
            fetch(arguments[0], { headers: { Authorization: 'Bearer ' + arguments[1] } })
              .then((r) => done('answered ' + r.status), (e) => done('failed: ' + e));""",
                                                                      "args": [f"http://127.0.0.1:{port}/mcp", token]})
        if not fetched.startswith("failed"):
            raise Failure(f"the page's fetch was {fetched}")
        driver.run("return true;")
        wait_until("a fresh monitor snapshot", lambda: app.ok("ai_control_monitor")["client"]["last_seen_ms"] == seen)
        print("ai control e2e: the page's fetch is refused")

        # 4. Another OS user gets the raw refusal, counted in the monitor, logged once.
        status, head, body = curl(port, user="nobody")
        if status == 0:
            print("ai control e2e: cannot run curl as nobody here; the other-user step is skipped")
        else:
            if status != 403 or "Content-Length: 144" not in head or not body.startswith("Kelvantrim AI Control serves only"):
                raise Failure(f"other user: {status} {head} {body}")
            driver.wait_text("#aic-mon-refused", "Refused 1 connection from other OS users (latest: another user)")
            curl(port, user="nobody")
            driver.wait_text("#aic-mon-refused", "Refused 2 connections")
            if log_text(peers.home).count("AI Control: refused a connection (OtherUser)") != 1:
                raise Failure("the refusal is not logged exactly once")
            shot("monitor-refusals")
            print("ai control e2e: another OS user is refused and counted")

        # 5. Regenerate: the old token is refused on an open keep-alive connection.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/mcp", headers={"Authorization": f"Bearer {token}"})
        first = conn.getresponse()
        first.read()
        if first.status != 405:
            raise Failure(f"keep-alive first request: {first.status}")
        driver.click("#aic-tab-settings")
        driver.click("#aic-regenerate")
        driver.wait_text(".dialog", "Agents using the current token are refused from their next request.")
        driver.click("#aic-regenerate-confirm")
        driver.wait_toast("A new AI Control token is in force")
        fresh = panel.token()
        if fresh == token or len(fresh) != 43:
            raise Failure("the token did not change")
        conn.request("GET", "/mcp", headers={"Authorization": f"Bearer {token}"})
        old = conn.getresponse()
        old.read()
        conn.request("GET", "/mcp", headers={"Authorization": f"Bearer {fresh}"})
        new = conn.getresponse()
        new.read()
        conn.close()
        if (old.status, new.status) != (401, 405):
            raise Failure(f"after regenerating: old {old.status}, new {new.status}")
        print("ai control e2e: regenerating refuses the old token at once")

        # 5b. Any MCP client: the address, the header's form and where the client reads the
        # token; the window never shows the token itself, and the file it names holds the header
        # the endpoint takes.
        node_text = lambda css: driver.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)
        driver.run("document.querySelector('#aic-any-client').scrollIntoView({ block: 'center' }); return true;")
        if node_text("#aic-client-url") != f"http://127.0.0.1:{port}/mcp":
            raise Failure(f"the client address reads {node_text('#aic-client-url')!r}")
        if fresh in (driver.run("return document.body.textContent;") or ""):
            raise Failure("the token shows in the window")
        named = wait_until("the header file named", lambda: node_text("#aic-client-file"))
        with open(named) as f:
            header = json.load(f)["Authorization"]
        if header != f"Bearer {fresh}" or (os.stat(named).st_mode & 0o077) != 0:
            raise Failure(f"the header file {named} holds {header!r}, mode {oct(os.stat(named).st_mode)}")
        status, _, body = curl(port, f"Authorization: {header}")
        if status != 405:
            raise Failure(f"the header from the named file: {status} {body}")
        if node_text("#aic-client-keyring") != "secret-tool lookup username ai-control::token":
            raise Failure(f"the keyring line reads {node_text('#aic-client-keyring')!r}")
        shot("any-client")
        print("ai control e2e: any MCP client is shown the address and where its token is")

        # 6. Permissions survive a restart; an outside edit makes every row Ask.
        wait_until("the permission rows", lambda: app.exists("#aic-mode-read"))
        panel.select("#aic-mode-read", "allow")
        panel.select("#aic-mode-input", "deny")
        driver.click("#aic-save")
        driver.wait_toast("AI Control permissions saved")
        key = subprocess.run(["secret-tool", "lookup", "username", "ai-control::permissions-key"], env=peers.env(),
                             capture_output=True, text=True, timeout=10).stdout.strip()
        if len(key) != 43:
            raise Failure(f"secret-tool found no seal key ({len(key)} characters)")
        shot("permissions")
        restart(driver, exe, peers, port)
        panel.open()
        panel.wait_status(f"Listening on http://127.0.0.1:{port}/mcp")
        wait_until("the saved permissions", lambda: ((panel.state() or {}).get("permissions") or {}).get("read") == "allow")
        if panel.state()["permissions"]["input"] != "deny":
            raise Failure("input is not deny after the restart")
        settings = os.path.join(peers.home, DATA, "ai-control.json")
        with open(settings) as f:
            doc = json.load(f)
        doc["permissions"]["run"] = "allow"
        with open(settings, "w") as f:
            json.dump(doc, f)
        restart(driver, exe, peers, port)
        panel.open()
        wait_until("every row asking", lambda: ((panel.state() or {}).get("permissions") or {}).get("read") == "ask")
        modes = [driver.run("return document.querySelector(arguments[0]).value;", f"#aic-mode-{k}")
                 for k in ("read", "input", "open", "run", "files", "close")]
        if modes != ["ask"] * 6:
            raise Failure(f"the rows after an outside edit: {modes}")
        if "the saved permissions failed their integrity check" not in log_text(peers.home):
            raise Failure("no integrity warning in the log")
        print("ai control e2e: permissions kept, and an outside edit asks for everything")

        # 7. While locked the panel is behind the lock screen and every command answers app.locked.
        passphrase = "correct horse battery staple 42"
        driver.click("#rail-lock")
        driver.type("#lock-next", passphrase)
        driver.type("#lock-confirm", passphrase)
        driver.click("#lock-set")
        driver.wait_text("#lock-summary", "A passphrase protects this workspace.")
        driver.click("#lock-now")
        wait_until("the locked screen", lambda: app.exists("#unlock-passphrase"))
        if app.exists("#aic-status"):
            raise Failure("the panel is shown while locked")
        for name, args in (("ai_control_status", {}), ("ai_control_configure", {"enabled": False}),
                           ("ai_control_regenerate_token", {}), ("ai_control_permissions_get", {}),
                           ("ai_control_permissions_set", {"permissions": {}}), ("ai_control_monitor", {})):
            reply = app.invoke(name, args)
            if (reply.get("error") or {}).get("code") != "app.locked":
                raise Failure(f"{name} while locked: {reply}")
        shot("locked")
        driver.type("#unlock-passphrase", passphrase)
        driver.click("#unlock")
        wait_until("the workspace after the unlock", lambda: app.exists(".frame"))
        driver.click("#rail-ai_control")
        panel.wait_status(f"Listening on http://127.0.0.1:{port}/mcp")
        print("ai control e2e: locked, then unlocked with AI Control still on")
        driver.end()
        ok = True
        print(f"ai control e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("ai control e2e", e, peers, lambda: shot("failure") if shot else None,
                       lambda: json.dumps(panel.state() if panel else None))
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
