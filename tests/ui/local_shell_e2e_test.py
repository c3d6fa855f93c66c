#!/usr/bin/python3
"""Shells on this computer in the terminal tabs, end to end.

usage: local_shell_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home), started with SHELL=/bin/bash and HOME the harness's private folder. The
picker's "This computer" group, Ctrl+Shift+L, a login shell in the home folder, zsh from the
picker and its split, the sessions panel, a reload, and a running counter moved to a detached
window (which offers no local shell) that is then closed: the shell comes back to the main window
with no number missing. Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.local_shell import palette  # noqa: E402
from harness.terminals import App, check_numbered  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

COUNTER = "for i in $(seq 1 20000); do echo $i; sleep 0.0002; done; echo count-done\r"
LOCAL_ONLY_HERE = "Shells on this computer open only in the main window."


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-local-e2e-")
    peers = None
    driver = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        # zsh asks a new user to set it up when the home has none of its start-up files.
        open(os.path.join(peers.home, ".zshrc"), "w").close()
        driver = start_webdriver(peers, {"SHELL": "/bin/bash", **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"), settle=False)
        start_app(driver, exe, peers.home)
        local_shells(driver, App(driver), shot, peers.home)
        driver.end()
        ok = True
        print(f"local shell e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("local shell e2e", e, peers, lambda: shot("failure"), lambda: json.dumps(App(driver).panes()))
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


def press(driver, key):
    """Ctrl+Shift and `key`, as the page's shortcut handler receives it."""
    driver.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], ctrlKey: true, shiftKey: true, bubbles: true}));", key)


def local_shells(driver, app, shot, home):
    def pane_of(sid):
        return next((p for p in app.panes() if p["sessionId"] == sid), None)

    def new_pane(before, what):
        return wait_until(what, lambda: [p["sessionId"] for p in app.panes() if p["sessionId"] not in before and p["state"] == "open"])[0]

    def handles():
        return set(driver.request("GET", driver.s("/window/handles")))

    def to_window(handle):
        driver.request("POST", driver.s("/window"), {"handle": handle})

    def tab_of(sid):
        return driver.run("return window.__klvTest.tabs().find((t) => t.sessions.includes(arguments[0])).key;", sid)

    def title(sid):
        return driver.text(f".pane[data-session='{sid}'] .pane-title")

    # ---- the picker: "This computer" first, its shells as the backend lists them, the default first and marked ----
    listed = app.ok("local_shell_list")
    if listed["defaultShell"] != "bash" or "zsh" not in listed["shells"]:
        raise Failure(f"local_shell_list gives {listed} with SHELL=/bin/bash and zsh installed")
    want = ["bash"] + [s for s in listed["shells"] if s != "bash"]
    driver.click("#rail-terminals")
    wait_until("the Terminals screen", lambda: app.exists(".terminals"))
    press(driver, "T")
    wait_until("the picker's local shells", lambda: app.exists("[role=dialog] .local-shells li[data-shell]"))
    shown = driver.run("return Array.from(document.querySelectorAll('[role=dialog] .local-shells li'), (l) => [l.dataset.shell, !!l.querySelector('.default-shell')]);")
    if shown != [[name, name == "bash"] for name in want]:
        raise Failure(f"the picker offers {shown}, not {want} with bash marked as the default")
    if not driver.run("const d = document.querySelector('[role=dialog]'); return d.querySelector('.local-shells').compareDocumentPosition(d.querySelector('.server-picker p, .server-list')) === Node.DOCUMENT_POSITION_FOLLOWING;"):
        raise Failure("the local shells are not above the servers")
    shot("01-picker")
    driver.run("document.querySelector('[role=dialog]').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    app.wait_gone("[role=dialog]", "the picker to close")

    # ---- Ctrl+Shift+L: the default shell, a login shell in the home folder ----
    press(driver, "L")
    bash = new_pane(set(), "the default local shell")
    if pane_of(bash)["kind"] != "local" or not bash.startswith("local-"):
        raise Failure(f"the local pane is {pane_of(bash)}")
    if title(bash) != "bash · this computer" or app.exists(f".pane[data-session='{bash}'] .badge.production"):
        raise Failure(f"the local pane's bar reads {title(bash)!r}")
    app.type_into(bash, "shopt -q login_shell && echo login-$((6*7))\r")
    app.wait_buffer(bash, r"^login-42$", "login-42 from a login shell")
    app.type_into(bash, "pwd\r")
    app.wait_buffer(bash, rf"^{re.escape(home)}$", "the home folder from pwd")
    shot("02-local-pane")

    # ---- zsh from the picker, and its split: zsh again ----
    driver.click("#terminal-new")
    before = {p["sessionId"] for p in app.panes()}
    driver.click("[role=dialog] .local-shells li[data-shell='zsh'] .open-local")
    zsh = new_pane(before, "the zsh pane")
    app.type_into(zsh, "echo $ZSH_NAME\r")
    app.wait_buffer(zsh, r"^zsh$", "zsh answering $ZSH_NAME")
    if title(zsh) != "zsh · this computer":
        raise Failure(f"the zsh pane's bar reads {title(zsh)!r}")
    before = {p["sessionId"] for p in app.panes()}
    press(driver, "E")
    split = new_pane(before, "the split of the zsh pane")
    app.type_into(split, "echo split-$ZSH_NAME\r")
    app.wait_buffer(split, r"^split-zsh$", "zsh in the split pane")
    if tab_of(split) != tab_of(zsh) or pane_of(split)["kind"] != "local":
        raise Failure("the split is not a local pane of the same tab")

    # ---- the palette: "New local shell" and one per shell; sh from it ----
    listed_titles = palette(driver, app, "local shell")
    if listed_titles != ["New local shell"] + [f"New local shell: {name}" for name in want]:
        raise Failure(f"the palette lists {listed_titles}")
    before = {p["sessionId"] for p in app.panes()}
    driver.click("#action-term-local-sh")
    sh = new_pane(before, "the sh pane from the palette")
    if title(sh) != "sh · this computer":
        raise Failure(f"the sh pane's bar reads {title(sh)!r}")
    app.type_into(sh, "echo sh-$((2+3))\r")
    app.wait_buffer(sh, r"^sh-5$", "sh answering")
    driver.click(f".pane[data-session='{sh}'] .pane-close")
    wait_until("the sh pane to close", lambda: pane_of(sh) is None)

    # ---- the sessions panel lists the local panes as "this computer" ----
    driver.click("#sessions-toggle")
    rows = wait_until("the local panes in the sessions panel", lambda: driver.run(
        "return Array.from(document.querySelectorAll('.sessions-here tr[data-session]'), (r) => [r.dataset.session, r.cells[0].textContent]);"))
    if sorted(rows) != sorted([[bash, "bash · this computer"], [zsh, "zsh · this computer"], [split, "zsh · this computer"]]):
        raise Failure(f"the sessions panel lists {rows}")
    driver.click("#sessions-toggle")

    # ---- a reload takes every local pane over again, the counter running across it ----
    driver.click(f".term-tab[data-tab='{tab_of(bash)}'] .term-tab-title")
    app.type_into(bash, "clear\r")
    app.type_into(bash, COUNTER)
    app.wait_buffer(bash, r"^2\d\d$", "the counter to start before the reload")
    driver.request("POST", driver.s("/refresh"), {})
    wait_until("the page after the reload", lambda: driver.run("return document.body.dataset.ready === 'true';"))
    for sid in (bash, zsh, split):
        wait_until("the local pane to come back", lambda: (pane_of(sid) or {}).get("state") == "open" and pane_of(sid)["kind"] == "local")
    app.wait_buffer(bash, r"^count-done$", "the counter to end after the reload", timeout=180)
    check_numbered(app.buffer(bash), "across the reload")
    if title(zsh) != "zsh · this computer":
        raise Failure(f"after the reload the zsh pane reads {title(zsh)!r}")

    # ---- moved to a detached window, which offers no local shell, and that window closed ----
    main_handle = driver.request("GET", driver.s("/window"))
    app.type_into(bash, "clear\r")
    app.type_into(bash, COUNTER)
    app.wait_buffer(bash, r"^2\d\d$", "the counter to start before the move")
    before = handles()
    driver.click(f".term-tab[data-tab='{tab_of(bash)}'] .term-move")
    detached = wait_until("the detached window", lambda: handles() - before).pop()
    to_window(detached)
    wait_until("the detached window to take the shell over", lambda: (pane_of(bash) or {}).get("state") == "open")
    count = len(app.panes())
    press(driver, "L")
    press(driver, "T")
    wait_until("the detached window's picker", lambda: app.exists("[role=dialog] .server-picker"))
    if app.exists(".local-shells") or len(app.panes()) != count:
        raise Failure("the detached window offers or opened a local shell")
    shot("03-detached-picker")
    if any("local shell" in t for t in palette(driver, app, "local shell", close=True)):
        raise Failure("the detached window's palette offers a local shell")
    driver.run("document.querySelector('[role=dialog]').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    app.wait_gone("[role=dialog]", "the picker to close")
    press(driver, "E")
    driver.wait_toast(LOCAL_ONLY_HERE)
    if len(app.panes()) != count:
        raise Failure("a local split opened in the detached window")
    driver.request("DELETE", driver.s("/window"))
    to_window(main_handle)
    wait_until("the shell back in the main window", lambda: (pane_of(bash) or {}).get("state") == "open", timeout=90)
    if title(bash) != "bash · this computer" or tab_of(bash) is None:
        raise Failure(f"the shell came back as {title(bash)!r}")
    app.wait_buffer(bash, r"^count-done$", "the counter to end in the main window", timeout=180)
    check_numbered(app.buffer(bash), "across the move and the closed window")
    app.type_into(bash, "echo back-$((4+4))\r")
    app.wait_buffer(bash, r"^back-8$", "typing into the shell that came back")
    shot("04-back-in-main")


if __name__ == "__main__":
    sys.exit(main())
