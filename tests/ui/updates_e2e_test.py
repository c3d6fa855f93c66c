#!/usr/bin/env python3
"""The Updates screen end to end in the real window against klv_update_peer (the update site on
loopback TLS): the install mode of an AppImage copy shown when it opens, Check now announcing
0.8.1, Install replacing the AppImage file with the signed build, and Restart now starting that
file (a script that records its arguments and starts the real program again) with the original
arguments, so that the window comes back.

usage: updates_e2e_test.py <kelvantrim> <klv_update_peer> <artefact folder> <LSan suppressions>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App  # noqa: E402
from harness.window import Failure, log_text, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, WebDriver, x_screenshot  # noqa: E402


def text(driver, css):
    return driver.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-updates-e2e-")
    peers = driver = peer = None
    shot = lambda name: None
    ok = False
    try:
        peers = Peers(root)
        # The running copy and the build that replaces it: a script that records how it was
        # started, padded so that the download takes several pieces.
        appdir = os.path.join(root, "app")
        os.makedirs(appdir)
        appimage = os.path.join(appdir, "Kelvantrim.AppImage")
        with open(appimage, "w") as f:
            f.write("old build\n")
        restarted = os.path.join(root, "restarted")
        inspector = os.path.join(root, "inspector")
        build = os.path.join(root, "new.AppImage")
        # The driver reaches the program through the inspector server it named in the program's
        # environment; the restarted program opens it again, where a second session finds it.
        with open(build, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s' \"$WEBKIT_INSPECTOR_SERVER\" > '{inspector}'\n"
                    f"printf '%s\\n' \"$@\" > '{restarted}'\nexec '{exe}' \"$@\"\n" + "# padding\n" * 60000)
        site = os.path.join(root, "update-site.json")
        peer = subprocess.Popen([peer_exe, site, "0.8.1", build], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, stderr=open(os.path.join(artefacts, "update-peer.log"), "w"))
        json.loads(peer.stdout.readline())
        driver = start_webdriver(peers, {"KLV_AUTOMATION_UPDATE_SITE": site, "APPIMAGE": appimage,
                                         **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        driver.click("#rail-updates")
        wait_until("the install mode", lambda: text(driver, "#updates-mode"))
        if "AppImage" not in text(driver, "#updates-mode"):
            raise Failure(f"the install mode reads {text(driver, '#updates-mode')!r}")
        driver.click("#updates-check")
        wait_until("the check's answer", lambda: text(driver, "#updates-message"))
        if text(driver, "#updates-message") != "A signed Kelvantrim update is available.":
            raise Failure(f"the check says {text(driver, '#updates-message')!r}")
        if "0.8.1" not in text(driver, "#updates-offered"):
            raise Failure(f"the offered version reads {text(driver, '#updates-offered')!r}")
        if text(driver, "#updates-notes") != "Faster <b>terminals</b>.":
            raise Failure(f"the notes read {text(driver, '#updates-notes')!r}")
        shot("updates-available")
        # The first download stalls after its head: the bar shows 0 of the announced size and
        # Cancel stops it, leaving the AppImage as it was.
        driver.click("#updates-install")
        wait_until("the progress bar", lambda: driver.run("return !!document.querySelector('#updates-progress');"))
        if "of 0.6 MiB" not in text(driver, "#updates-phase"):
            raise Failure(f"the progress reads {text(driver, '#updates-phase')!r}")
        shot("updates-downloading")
        driver.click("#updates-cancel")
        wait_until("the cancel", lambda: text(driver, "#updates-refusal"))
        if text(driver, "#updates-refusal") != "Download cancelled":
            raise Failure(f"the cancel reads {text(driver, '#updates-refusal')!r}")
        # One message: the download's own answer, when it comes, adds no second line.
        wait_until("the download's end", lambda: not driver.run("return !!document.querySelector('#updates-cancel');"))
        wait_until("the Install button back", lambda: driver.run(
            "const b = document.querySelector('#updates-install'); return !!b && !b.disabled;"))
        errors = driver.run("return [...document.querySelectorAll('#updates-screen .error-line')].map(e => e.textContent);")
        if errors or text(driver, "#updates-refusal") != "Download cancelled":
            raise Failure(f"the cancel says more than once: {errors!r}")
        with open(appimage) as f:
            if f.read() != "old build\n":
                raise Failure("a cancelled install changed the AppImage file")
        shot("updates-cancelled")
        peer.stdin.write("release\n")
        peer.stdin.flush()
        json.loads(peer.stdout.readline())
        driver.click("#updates-install")
        wait_until("the installed update", lambda: text(driver, "#updates-installed"))
        if "Verified AppImage installed." not in text(driver, "#updates-installed"):
            raise Failure(f"the install says {text(driver, '#updates-installed')!r}")
        with open(appimage) as f, open(build) as g:
            if f.read() != g.read():
                raise Failure("the AppImage file was not replaced by the signed build")
        if not os.access(appimage, os.X_OK):
            raise Failure("the replaced AppImage is not executable")
        if [n for n in os.listdir(appdir) if n != "Kelvantrim.AppImage"]:
            raise Failure(f"left behind: {os.listdir(appdir)}")
        shot("updates-installed")
        # Each attempt is audited with both versions: the cancelled one and the one that installed.
        page = App(driver).ok("audit_log_list", {"query": {"action": "app_update.install", "limit": 50}})
        entries = page.get("entries", page) if isinstance(page, dict) else page
        if sorted(e.get("outcome") for e in entries) != ["failed", "ok"] or \
                any(not (e.get("detail") or "").startswith("from 0.8.0 to 0.8.1") for e in entries):
            raise Failure(f"the install audit rows read {entries!r}")
        exits = log_text(peers.home).count("application exit")
        driver.click("#updates-restart")
        wait_until("the restart into the new file", lambda: os.path.exists(restarted) and open(restarted).read())
        with open(restarted) as f:
            if "--automation" not in f.read().split("\n"):
                raise Failure("the new file was not started with the original arguments")
        if log_text(peers.home).count("application exit") <= exits:
            raise Failure("the old process did not end cleanly before the restart")
        # The window comes back: a second session attaches to the restarted program, which opens
        # on its workspace again and still shows the installed build.
        with open(inspector) as f:
            address = f.read()
        if not address:
            raise Failure("the restarted program was given no inspector address")
        # The driver holds one session at a time: the old program's goes first.
        try:
            driver.end()
        except Failure:  # already dropped with the connection to the old program
            pass
        again = WebDriver(driver.base.rsplit(":", 1)[1])
        wait_until("a session with the restarted program", lambda: again.attach(address) or True, every=0.5)
        driver = again
        wait_until("the page of the restarted program", lambda: driver.run("return document.body.dataset.ready === 'true';"))
        driver.click("#rail-updates")
        wait_until("the install mode after the restart", lambda: text(driver, "#updates-mode"))
        shot("updates-restarted")
        driver.end()
        ok = True
        print(f"updates e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("updates e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(text(driver, "#updates-screen")) if driver else None)
    finally:
        if peer:
            peer.stdin.close()
            peer.wait(30)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
