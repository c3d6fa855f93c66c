#!/usr/bin/python3
"""The Alert delivery screen end to end.

usage: alert_delivery_e2e_test.py <kelvantrim> <notification peer> <account peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with klv_notification_peer
owning org.freedesktop.Notifications on the harness's private bus, and klv_account_peer (the fake
account service on loopback TLS, whose CA the automation file makes trusted) as the HTTPS receiver
of a Slack test and the account service of the phone. A fresh workspace shows its
cards; the desktop Test reaches the notification server, and with notifications off says so and
reaches nothing; webhook addresses are refused beside their field or saved write-only and never
shown; the e-mail form is refused beside its fields, comes back canonical, and a Test of a server
that does not answer says why; the phone is off and a short token is refused; a half-typed form
outlives the lock screen; markup stays text; the Alerts screen says where alerts go.
Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.account import AccountPeer  # noqa: E402
from harness.alerts import Screens  # noqa: E402
from harness.notices import NotificationPeer  # noqa: E402
from harness.window import Failure, lock_by_keys, Peers, report_failure, sanitizer_env, set_passphrase, start_app, start_webdriver, unlock, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
LOCK_PASSPHRASE = "alert delivery lock passphrase"
HOOK_PATH = "/services/T0SECRET/B1SECRET/xyzzy"


class World:
    pass


class DeliveryScreen(Screens):
    def click(self, css):
        # The cards are taller than the window: bring the control to the middle first.
        self.d.run("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); return true;", css)
        super().click(css)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def states(app):
    return {c: app.text(f"#ad-state-{c}") for c in ("desktop", "webhook", "slack", "teams", "discord", "email", "phone")}


def result(app, channel):
    return app.texts(f"#ad-result-{channel} li")


def test_channel(w, channel, needle):
    before = result(w.app, channel)
    w.app.click(f"#ad-test-{channel}")
    return wait_until(f"the {channel} test's result", lambda: (lines := result(w.app, channel)) != before and any(needle in l for l in lines) and lines)


def case_fresh(w):
    app = w.app
    app.open("alert_delivery", "#ad-card-desktop")
    want = {"desktop": "On", "webhook": "Not set up", "slack": "Not set up", "teams": "Not set up", "discord": "Not set up",
            "email": "Not set up", "phone": "Off"}
    wait_until("the fresh cards", lambda: states(app) == want)
    w.shot("01-cards")


def case_desktop(w):
    test_channel(w, "desktop", "Sent at ")
    notice = w.notifier.wait_count(1, "the test notice")[0]
    if notice["summary"] != "Kelvantrim · Test delivery" or notice["body"] != "Kelvantrim alert delivery test":
        raise Failure(f"the test notice is {notice}")
    w.app.click("#ad-desktop-on")
    wait_until("desktop off", lambda: w.app.text("#ad-state-desktop") == "Off")
    test_channel(w, "desktop", "desktop notifications are off")
    time.sleep(0.5)  # a stray notice would have arrived by now; the count is checked below
    if len(w.notifier.seen()) != 1:
        raise Failure(f"with notifications off the server got {w.notifier.seen()}")
    w.app.click("#ad-desktop-on")
    wait_until("desktop on", lambda: w.app.text("#ad-state-desktop") == "On")
    w.shot("02-desktop-result")


def case_webhooks(w):
    app = w.app
    app.fill("#ad-hook-slack", "http://hooks.example.com/x")
    app.click("#ad-save-slack")
    wait_until("the refusal beside the address", lambda: app.text("#ad-slack-err-webhook_url") ==
               "webhook URL must use HTTPS, include a host, and contain no credentials or fragment")
    w.shot("03-webhook-refusal")
    app.fill("#ad-hook-slack", "  https://Hooks.Example.com" + HOOK_PATH + "  ")
    app.click("#ad-save-slack")
    wait_until("Slack configured", lambda: app.text("#ad-state-slack") == "Configured")
    if w.d.run("return document.querySelector('#ad-hook-slack').value;") != "":
        raise Failure("the address field was filled back")
    page = w.d.run("return document.documentElement.outerHTML + JSON.stringify(window.__klvTest.alertDelivery.status);")
    if "T0SECRET" in page:
        raise Failure("the stored address shows on the page")
    # A Test reaches the receiver over TLS with Slack's document; the receiver has no such route.
    hook = w.account.info["origin"] + "/hook/slack"
    app.fill("#ad-hook-slack", hook)
    app.click("#ad-save-slack")
    wait_until("Slack configured again", lambda: app.text("#ad-state-slack") == "Configured")
    test_channel(w, "slack", "Slack webhook delivery returned HTTP 404")
    posts = [r for r in w.account.requests()["requests"] if r["path"] == "/hook/slack"]
    if len(posts) != 1 or json.loads(posts[0]["body"]) != {"text": "*Kelvantrim · Test delivery*\n• Kelvantrim alert delivery test"}:
        raise Failure(f"the receiver got {posts}")
    if "/hook/slack" in w.d.run("return document.documentElement.outerHTML;"):
        raise Failure("the address shows on the page")
    w.shot("03b-slack-result")
    w.d.run("window.confirm = () => true;")
    app.click("#ad-clear-slack")
    wait_until("Slack cleared", lambda: app.text("#ad-state-slack") == "Not set up")


def case_email(w):
    app = w.app
    port = closed_port()
    app.fill("#ad-email-host", "127.0.0.1")
    app.fill("#ad-email-port", str(port))
    app.fill("#ad-email-username", "alerts")
    app.fill("#ad-email-from", f"\"{MARKUP}\" <ops@example.com>")
    app.fill("#ad-email-to", f"a@example.com\n b@example.com \na@example.com")
    app.click("#ad-save-email")
    wait_until("the password refusal", lambda: app.text("#ad-email-err-password") == "enter the SMTP password (at most 1024 characters)")
    if w.d.run("return document.querySelector('#ad-email-host').value;") != "127.0.0.1":
        raise Failure("a refusal lost the typed values")
    w.shot("04-email-refusal")
    app.fill("#ad-email-password", "pw " + MARKUP)
    app.click("#ad-save-email")
    wait_until("e-mail configured", lambda: app.text("#ad-state-email") == "Configured")
    kept = w.d.run("return ['#ad-email-from', '#ad-email-to', '#ad-email-password', '#ad-email-port']"
                   ".map((s) => document.querySelector(s).value);")
    if kept != [f"\"{MARKUP}\" <ops@example.com>", "a@example.com\nb@example.com", "", str(port)]:
        raise Failure(f"the saved e-mail form reads {kept}")
    w.shot("05-email-form")
    lines = test_channel(w, "email", "email delivery failed: ")
    if any(MARKUP in l or "pw " in l for l in lines):
        raise Failure(f"the result shows the password or markup as markup: {lines}")
    if w.d.run("return document.querySelectorAll('img').length;") != 0:
        raise Failure("markup became an element")
    w.shot("06-email-result")


def case_phone(w):
    app = w.app
    test_channel(w, "phone", "phone alerts are off")
    app.click("#ad-phone-on")
    wait_until("phone on", lambda: app.text("#ad-state-phone") == "On")
    test_channel(w, "phone", "phone delivery failed: Sign in to Kelvantrim to use phone notifications.")
    app.click("#ad-phone-on")
    wait_until("phone off", lambda: app.text("#ad-state-phone") == "Off")
    app.fill("#ad-phone-token", "a" * 31)
    app.click("#ad-phone-register")
    wait_until("the token refusal", lambda: app.text("#ad-phone-err-token") == "not a push registration token")
    app.fill("#ad-notice-id", "not-an-id")
    app.click("#ad-notice-open")
    wait_until("the id refusal", lambda: app.text("#ad-phone-err-notice_id") == "invalid notice id")
    w.shot("07-phone")


def case_lock(w):
    app = w.app
    app.fill("#ad-email-host", "half.typed.example")
    set_passphrase(w.d, LOCK_PASSPHRASE)
    lock_by_keys(w.d)
    unlock(w.d, LOCK_PASSPHRASE)
    app.open("alert_delivery", "#ad-card-email")
    wait_until("the form kept", lambda: w.d.run("return document.querySelector('#ad-email-host').value;") == "half.typed.example")
    app.ok("app_lock_disable", {"passphrase": LOCK_PASSPHRASE})


def case_alerts_line(w):
    app = w.app
    app.open("alerts", "#alerts-screen")
    wait_until("the delivery line", lambda: app.text("#alerts-delivery") == "Alerts go to: Desktop, Email")
    w.shot("08-alerts-line")


CASES = [case_fresh, case_desktop, case_webhooks, case_email, case_phone, case_lock, case_alerts_line]


def main():
    exe, notifier_exe, account_exe, artefacts, suppressions = sys.argv[1:6]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-alert-delivery-e2e-")
    peers = notifier = account = None
    shot = lambda name: None
    ok = False
    try:
        peers = Peers(root)
        notifier = NotificationPeer(notifier_exe, peers.env(), artefacts)
        automation = os.path.join(root, "account-service.json")
        account = AccountPeer(account_exe, artefacts, automation)
        driver = start_webdriver(peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        w = World()
        w.d, w.shot, w.notifier, w.account = driver, shot, notifier, account
        w.app = DeliveryScreen(driver)
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"alert delivery e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"alert delivery e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("alert delivery e2e", e, peers, lambda: shot("failure"))
    finally:
        if notifier:
            notifier.stop()
        if account:
            account.stop()
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
