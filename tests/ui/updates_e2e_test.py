#!/usr/bin/env python3
"""The Updates screen end to end in the real window: the install mode shown when it opens, and
Check now in a build without a release key saying so, with the running version and channel.

usage: updates_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402


def text(driver, css):
    return driver.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-updates-e2e-")
    peers = driver = None
    shot = lambda name: None
    ok = False
    try:
        peers = Peers(root)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        driver.click("#rail-updates")
        wait_until("the install mode", lambda: text(driver, "#updates-mode"))
        if "system package" not in text(driver, "#updates-mode"):
            raise Failure(f"the install mode reads {text(driver, '#updates-mode')!r}")
        driver.click("#updates-check")
        wait_until("the check's answer", lambda: text(driver, "#updates-message"))
        if text(driver, "#updates-message") != "Signed updates are not configured in this build.":
            raise Failure(f"the check says {text(driver, '#updates-message')!r}")
        if text(driver, "#updates-channel") != "Channel: stable":
            raise Failure(f"the channel reads {text(driver, '#updates-channel')!r}")
        shot("updates-not-configured")
        driver.end()
        ok = True
        print(f"updates e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("updates e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(text(driver, "#updates-screen")) if driver else None)
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
