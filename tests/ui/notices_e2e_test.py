#!/usr/bin/python3
"""Command notices from terminal panes, end to end.

usage: notices_e2e_test.py <kelvantrim> <sshd peer> <notification peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with two terminals on a
loopback OpenSSH server (tests/ui/sshd_peer.cpp), and klv_notification_peer
(tests/ui/notification_peer.cpp) owning org.freedesktop.Notifications on the harness's private
bus, which prints every Notify call it gets as a JSON line. A bell, an OSC 777 notice and, with
"Notify when quiet", the end of a pane's output each give one notice titled with the pane's own
title while the pane is not in view; with desktop notifications off in the settings, nothing
reaches the desktop or the window. Without the notification server, the focused window shows the notice as a toast. The pane bar
with the toggle and the toast are kept as screenshots.
Standard library only.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.notices import NotificationPeer, set_notifications  # noqa: E402
from harness.terminals import App, open_terminal  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402


def main():
    exe, peer_exe, notifier_exe, artefacts, suppressions = sys.argv[1:6]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-notices-e2e-")
    peers = peer = notifier = driver = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        notifier = NotificationPeer(notifier_exe, peers.env(), artefacts)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        sanitizers = sanitizer_env(suppressions)
        driver = start_webdriver(peers, sanitizers, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        sshd = servers["key"]
        r = subprocess.run([exe, "add", "--name", "web-1", "--host", sshd["host"], "--port", str(sshd["port"]),
                            "--user", sshd["user"], "--key", sshd["key"]],
                           env=peers.env(sanitizers), capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise Failure(f"kelvantrim add: {r.stdout} {r.stderr}")
        server = [s for s in app.ok("servers_list") if s["name"] == "web-1"][0]["id"]
        report = app.ok("ssh_host_identity_inspect", {"serverId": server})
        app.ok("ssh_host_identity_trust", {"serverId": server, "fingerprints": [k["fingerprint"] for k in report["keys"]]})

        # Two tabs on the same server: "web-1" in the background, "web-1 (2)" shown.
        back = open_terminal(driver, app, "web-1")
        app.wait_buffer(back, r"[$#] ?$", "a prompt in the first terminal")
        front = open_terminal(driver, app, "web-1")
        app.wait_buffer(front, r"[$#] ?$", "a prompt in the second terminal")
        if driver.text(f".pane[data-session='{front}'] .pane-title") != "web-1 (2)":
            raise Failure("the second terminal is not titled web-1 (2)")

        # ---- a bell in the background tab: one notice, titled with the pane's title ----
        # (The notice's title is the pane's, whatever title the remote has set.)
        app.type_into(back, "sleep 1; printf '\\a'\r")
        first = notifier.wait_count(1, "the bell's notice")[0]
        if first["summary"] != "web-1" or "sleep 1" not in first["body"] or first["app"] != "Kelvantrim":
            raise Failure(f"the bell gave {first}, not a notice titled web-1 with the command line")
        # An OSC 777 notice after the five seconds: the second and only other one so far. Its text
        # is the server's, so its markup arrives escaped and the desktop shows it as typed.
        app.type_into(back, "sleep 5; printf '\\033]777;notify;%s;%s\\007' '<b>Build</b>' 'done'\r")
        notices = notifier.wait_count(2, "the OSC 777 notice")
        if [n["summary"] for n in notices] != ["web-1", "web-1"] or notices[1]["body"] != "&lt;b&gt;Build&lt;/b&gt;: done":
            raise Failure(f"the notices are {notices}")

        # ---- notify when quiet: the shown pane's toggle, then its output and 10 s of quiet ----
        driver.click(f".pane[data-session='{front}'] .quiet-toggle")
        wait_until("the toggle on", lambda: driver.run(
            "return document.querySelector(arguments[0]).getAttribute('aria-pressed') === 'true';",
            f".pane[data-session='{front}'] .quiet-toggle"))
        shot("01-pane-bar-notify-when-quiet")
        driver.run("document.querySelector(\"[data-tab] .term-tab-title\").click();")  # the first tab
        wait_until("the first tab shown", lambda: app.exists(f".term-grid.shown .pane[data-session='{back}']"))
        app.type_into(front, "echo quiet-$((6*7))\r")
        notices = notifier.wait_count(3, "the quiet pane's notice")
        if len(notices) != 3 or notices[2]["summary"] != "web-1 (2)":
            raise Failure(f"the notices are {notices}")
        # The toggle is kept with the pane over a reload; the other pane's stays off.
        driver.request("POST", driver.s("/refresh"), {})
        wait_until("the page after the reload", lambda: driver.run("return document.body.dataset.ready === 'true';"))
        wait_until("both terminals back", lambda: {p["sessionId"]: p["state"] for p in app.panes()} == {front: "open", back: "open"})
        quiet = {p["sessionId"]: p["notifyQuiet"] for p in app.panes()}
        if quiet != {front: True, back: False}:
            raise Failure(f"after the reload Notify when quiet reads {quiet}")

        # ---- desktop notifications off: a bell reaches neither the desktop nor the window ----
        set_notifications(driver, False)
        driver.click("#rail-settings")  # the terminals out of view
        app.type_into(back, "printf '\\a'; echo rang-$((6*7))\r")
        app.wait_buffer(back, r"^rang-42$", "the bell rung with notices off")
        set_notifications(driver, True)
        driver.click("#rail-settings")
        # A call the page made while off would have reached the peer before this one.
        app.type_into(back, "sleep 1; printf '\\033]9;%s\\007' 'back on'\r")
        notices = notifier.wait_count(4, "the notice after notifications came back on")
        if len(notices) != 4 or notices[3]["summary"] != "web-1" or notices[3]["body"] != "back on":
            raise Failure(f"with notifications off something was shown, or the last notice is wrong: {notices}")
        if [t for t in driver.toasts() if "web-1" in t]:
            raise Failure(f"a notice toast showed: {driver.toasts()}")

        # ---- the desktop shows nothing (no notification server): the focused window tells ----
        notifier.stop()
        # (The harness's one window has the focus of the X server.)
        if not driver.run("return document.hasFocus();"):
            raise Failure("the window does not have the focus")
        app.type_into(back, "sleep 5; printf '\\a'\r")
        toast = driver.wait_toast("web-1: ")[0]
        if "sleep 5" not in toast:
            raise Failure(f"the toast of the notice not shown reads {toast!r}")
        shot("02-notice-as-toast")

        driver.end()
        ok = True
        print(f"notices e2e: passed; notices {json.dumps(notices)}; screenshots in {artefacts}")
    except Failure as e:
        report_failure("notices e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps({"panes": App(driver).panes(), "notices": notifier.seen() if notifier else None}))
    finally:
        stop_sshd_peer(peer)
        if notifier:
            notifier.stop()
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
