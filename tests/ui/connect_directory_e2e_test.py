#!/usr/bin/python3
"""The Connect screen, end to end, in a build without the account service.

usage: connect_directory_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with no account service:
the screen says that Connect needs it and shows every mark off; "Accept calls" turns on, since
this X desktop can share its screen, and "Answer calls from my own devices" is stored, both still
on after a restart; a lookup and a profile save give the
service's absence in words, and a bad username is refused beside its field before anything is
sent. Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

NO_SERVICE = "Connect needs the Kelvantrim account service, which this build does not use."


def state(d):
    return d.run("return window.__klvTest && window.__klvTest.connect ? window.__klvTest.connect : null;")


def text_of(d, selector):
    return d.run(f"return document.querySelector({json.dumps(selector)})?.textContent ?? null;")


def checked(d, selector):
    return d.run(f"return !!document.querySelector({json.dumps(selector)})?.checked;")


def open_screen(d):
    d.click("#rail-connect")
    wait_until("the Connect screen", lambda: state(d) is not None and text_of(d, "#connect-notice") == NO_SERVICE)


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-connect-e2e-")
    peers = driver = None
    ok = False
    d = None
    try:
        peers = Peers(root)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)
        d = driver

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        started = time.monotonic()
        open_screen(d)
        marks = state(d)["status"]["marks"]
        if marks != {"available": False, "signedIn": False, "online": False}:
            raise Failure(f"without a service the marks are {marks}")
        if d.run("return !!document.querySelector('#connect-open-account');"):
            raise Failure("the screen offers to sign in without an account service")
        shot("00-no-service")

        d.click("#connect-accept-incoming")
        wait_until("Accept calls on", lambda: checked(d, "#connect-accept-incoming"))
        if text_of(d, "#connect-setting-refusal"):
            raise Failure(f"Accept calls was refused: {text_of(d, '#connect-setting-refusal')}")
        shot("01-accept-on")

        d.click("#connect-auto-accept-own")
        wait_until("Answer my own devices on", lambda: checked(d, "#connect-auto-accept-own"))

        d.type("#connect-handle", "-anna")
        d.click("#connect-save-profile")
        wait_until("the username refusal", lambda: (text_of(d, "#connect-handle-error") or "").startswith("A username is 3-32"))
        if d.run("return document.querySelector('#connect-handle').value;") != "-anna":
            raise Failure("the form lost what was typed")
        shot("02-profile-refused")

        d.type("#connect-lookup-user", "ops.anna")
        d.click("#connect-lookup-go")
        wait_until("the lookup's refusal", lambda: text_of(d, "#connect-lookup-error") == "Connect is not available in this build.")
        shot("03-lookup-refused")
        print(f"connect e2e: screen passed ({time.monotonic() - started:.1f} s)")

        driver.end()
        start_app(driver, exe, peers.home)
        open_screen(d)
        wait_until("Answer my own devices still on after a restart", lambda: checked(d, "#connect-auto-accept-own"))
        if not checked(d, "#connect-accept-incoming"):
            raise Failure("Accept calls is off after a restart")
        shot("04-after-restart")
        driver.end()
        ok = True
        print(f"connect e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("connect e2e", e, peers, lambda: x_screenshot(driver, peers.display, os.path.join(artefacts, "failure.png")),
                       lambda: json.dumps(state(d) if d else None))
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
