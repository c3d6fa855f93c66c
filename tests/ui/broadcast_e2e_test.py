#!/usr/bin/python3
"""Broadcast input on the terminals screen, end to end.

usage: broadcast_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) against the loopback
OpenSSH server of klv_sshd_peer, with two saved profiles on it: one whose environment is
"Production", one on staging, under the default organisation policy (broadcast allowed, no
confirmation asked for every group). Two panes on the production server share a tab, the staging
pane has a tab of its own. Ctrl+Shift+B opens the choice with the current tab's panes checked; the
confirmation names the production server once; keys typed into one pane then run in all three,
a paste with a finding is reviewed once and reaches all three, a cursor position report that one
member's terminal sends its remote reaches no other member, the audit log has the confirmed group,
the tabs that receive are marked, and after Stop only the pane typed into gets the input, also
after clicks on the pane bar's Record and Find. Screenshots of the dialogs and of the
broadcasting tab are kept in the artefact folder. Standard library only.
"""
import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App, CTRL, ENTER, open_terminal, press, SHIFT  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

PROMPT = r"[$#] ?$"


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-broadcast-e2e-")
    peers = None
    peer = None
    driver = None
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        sanitizers = sanitizer_env(suppressions)
        driver = start_webdriver(peers, sanitizers, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        run(driver, app, servers["key"], shot)
        driver.end()
        ok = True
        print(f"broadcast e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("broadcast e2e", e, peers, lambda: x_screenshot(driver, peers.display, os.path.join(artefacts, "failure.png"), settle=False),
                       lambda: json.dumps(App(driver).panes()))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


def type_keys(driver, text):
    """Types `text` as key presses into the focused element, as the keyboard would."""
    actions = []
    for ch in text:
        key = ENTER if ch == "\r" else ch
        actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
    driver.request("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    driver.request("DELETE", driver.s("/actions"))


def run(driver, app, sshd, shot):
    def save(name, environment):
        server_id = app.ok("server_save", {"input": {
            "name": name, "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
            "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"], "environment": environment}})
        report = app.ok("ssh_host_identity_inspect", {"serverId": server_id})
        app.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        return server_id

    prod_id = save("bc-prod", "Production")
    stage_id = save("bc-stage", "staging")

    def pane(sid):
        return f".pane[data-session='{sid}']"

    def opened(sid):
        wait_until("the terminal to open", lambda: any(p["sessionId"] == sid and p["state"] == "open" for p in app.panes()))
        app.wait_buffer(sid, PROMPT, "a shell prompt")
        return sid

    # The staging pane in a tab of its own; the production pane split in two in the tab after it.
    stage = opened(open_terminal(driver, app, "bc-stage"))
    first = opened(open_terminal(driver, app, "bc-prod"))
    before = {p["sessionId"] for p in app.panes()}
    press(driver, CTRL, SHIFT, "e")
    second = opened(wait_until("the split pane", lambda: [p["sessionId"] for p in app.panes() if p["sessionId"] not in before])[0])
    driver.run("document.querySelector(arguments[0] + ' .xterm-helper-textarea').focus();", pane(first))

    # ---- the choice: this window's SSH panes, the current tab's checked ----
    press(driver, CTRL, SHIFT, "b")
    wait_until("the broadcast choice", lambda: app.exists("#broadcast-choose .broadcast-list"))
    rows = driver.run("""return Array.from(document.querySelectorAll('#broadcast-choose .broadcast-list li'), (li) => ({
        session: li.dataset.session, server: li.querySelector('.broadcast-server').textContent,
        production: !!li.querySelector('.badge.production'), tab: li.querySelector('.broadcast-tab').textContent,
        checked: li.querySelector('input').checked}));""")
    want = [
        {"session": stage, "server": "bc-stage", "production": False, "tab": "bc-stage", "checked": False},
        {"session": first, "server": "bc-prod", "production": True, "tab": "bc-prod", "checked": True},
        {"session": second, "server": "bc-prod (2)", "production": True, "tab": "bc-prod", "checked": True},
    ]
    if rows != want:
        raise Failure(f"the choice lists {rows}, not {want}")
    shot("01-broadcast-choose")
    driver.click(f"#broadcast-choose li[data-session='{stage}'] input")
    driver.click("#broadcast-start")

    # ---- the confirmation names the production server once; the keys start on Cancel ----
    wait_until("the confirmation", lambda: app.exists("#broadcast-confirm"))
    title = driver.text("#broadcast-confirm-title")
    reason = driver.text("#broadcast-confirm .broadcast-reason")
    if title != "Type into 3 terminals at once?" or reason != "These are production servers: bc-prod":
        raise Failure(f"the confirmation reads {title!r} / {reason!r}")
    if driver.text("#broadcast-confirmed").strip() != "Broadcast to 3 terminals":
        raise Failure(f"the confirming button reads {driver.text('#broadcast-confirmed')!r}")
    wait_until("the focus on Cancel", lambda: driver.run("return document.activeElement && document.activeElement.id;") == "broadcast-cancel")
    shot("02-broadcast-confirm")
    driver.click("#broadcast-confirmed")
    app.wait_gone("#broadcast-confirm", "the confirmation to close")

    # ---- joined: every member says so, and the keys typed into one run in all three ----
    for sid in (first, second, stage):
        wait_until("the broadcasting bar", lambda: driver.text(f"{pane(sid)} .broadcasting-text") == "Broadcasting to 3 terminals")
    wait_until("the keys back in the first pane", lambda: driver.run(
        "return !!document.activeElement && !!document.activeElement.closest(arguments[0]);", pane(first)))
    type_keys(driver, "echo bc-$((6*7))\r")
    for sid in (first, second, stage):
        app.wait_buffer(sid, r"^bc-42$", "bc-42 in every member")
    # Each tab that holds a member is marked as receiving.
    marked = lambda: driver.run("return Array.from(document.querySelectorAll('.term-tab'), (t) => [t.querySelector('.term-tab-name').textContent, !!t.querySelector('.broadcast-mark')]);")
    if marked() != [["bc-stage", True], ["bc-prod", True]]:
        raise Failure(f"the broadcasting tabs are marked {marked()}")
    shot("03-broadcasting-tab")

    # A paste with a finding is reviewed once, in the pane it was made in, and then reaches all.
    driver.run("""
        const t = document.querySelector(arguments[0] + ' .term-host');
        const data = new DataTransfer(); data.setData('text/plain', arguments[1]);
        t.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));""",
               pane(first), "echo pasted-$((3+4))\u200b\r")
    wait_until("the paste review", lambda: app.exists("#paste-review #paste-accept"))
    driver.click("#paste-accept")
    app.wait_gone("#paste-review", "the review to close")
    for sid in (first, second, stage):
        app.wait_buffer(sid, r"# echo pasted-\$\(\(3\+4\)\)", "the reviewed paste on every member's command line")
    if app.exists("#paste-review"):
        raise Failure("the paste was reviewed more than once")
    # The shell takes a bracketed paste as text: Enter runs it, in every member.
    wait_until("the keys back in the first pane", lambda: driver.run(
        "return !!document.activeElement && !!document.activeElement.closest(arguments[0]);", pane(first)))
    type_keys(driver, "\r")
    for sid in (first, second, stage):
        app.wait_buffer(sid, r"^pasted-7", "the pasted command's output in every member")

    # A terminal's answer to the remote (here a cursor position report) is not typed input: it goes
    # to its own session only. The others run `cat -v`, which would show a report as "^[[".
    for sid in (second, stage):
        # Once "go" shows, the shell has given the terminal back to cooked mode for cat.
        app.type_into(sid, "echo go-$((1+1)); cat -v\r")
        app.wait_buffer(sid, r"^go-2$", "cat to start")
    app.type_into(first, "printf '\\033[6n'; read -rs -d R pos; echo \"cpr-${#pos}\"\r")
    app.wait_buffer(first, r"^cpr-[1-9]", "the cursor report read in the pane that asked")
    for sid in (second, stage):
        app.type_into(sid, "mark\r")
        wait_until("the marker through cat", lambda: len(re.findall(r"mark$", app.buffer(sid), re.M)) >= 2)
        if "^[[" in app.buffer(sid):
            raise Failure("another terminal's cursor report reached a member of its group")
        app.type_into(sid, "\x03")
        app.wait_buffer(sid, r"\^C\n.*[$#] ?$", "the shell prompt after cat")

    details = [e.get("detail") or "" for e in app.ok("audit_log_list", {"query": {"action": "terminal.broadcast", "limit": 50}})["entries"]]
    # One id per pane, in the order the choice lists them (tab by tab), repeats kept.
    expected = f"3 terminals · servers {stage_id}, {prod_id}, {prod_id} · confirmed"
    if expected not in details:
        raise Failure(f"the audit log's broadcast rows are {details}, not {expected!r}")

    # ---- Stop: the group ends, and the keys go to the pane typed into alone ----
    driver.click(f"{pane(first)} .broadcast-stop")
    for sid in (first, second, stage):
        app.wait_gone(f"{pane(sid)} .broadcasting", "the broadcasting bar to go")
    wait_until("the keys back in the first pane", lambda: driver.run(
        "return !!document.activeElement && !!document.activeElement.closest(arguments[0]);", pane(first)))
    type_keys(driver, "echo solo-$((5+4))\r")
    app.wait_buffer(first, r"^solo-9$", "the typed command in the pane typed into")
    if any(m for _, m in marked()):
        raise Failure(f"after Stop the tabs are marked {marked()}")

    # A click on the pane bar's Record or Find leaves the keys with the terminal (Find once its
    # bar is closed again).
    in_first = "return !!document.activeElement && !!document.activeElement.closest(arguments[0] + ' .xterm');"
    for button, clicks, word in ((".record-toggle", 2, "rec"), (".find-toggle", 2, "find")):
        for n in range(clicks):
            driver.click(f"{pane(first)} {button}")
            if button == ".find-toggle" and n == 0:
                wait_until("the find bar", lambda: app.exists(f"{pane(first)} .find-input"))
        wait_until(f"the keys in the terminal after {button}", lambda: driver.run(in_first, pane(first)))
        type_keys(driver, f"echo {word}-$((2+3))\r")
        app.wait_buffer(first, rf"^{word}-5$", f"the command typed after {button}")
    # Each pane's input keeps its order: once a marker typed later has come back from the others,
    # anything sent to them before it would have come back too.
    for sid in (second, stage):
        app.type_into(sid, "echo mark-$((1+1))\r")
        app.wait_buffer(sid, r"^mark-2$", "the marker")
        if re.search(r"^solo-9$", app.buffer(sid), re.M):
            raise Failure("after Stop the input reached another terminal")
    shot("04-after-stop")


if __name__ == "__main__":
    sys.exit(main())
