#!/usr/bin/env python3
"""Usage statistics end to end in the real window against klv_account_peer, whose recorded
requests show what the application posted, with the sender's waits shortened: off by default,
nothing is sent for two cycles while the page reports features; turned on in Settings, the next
cycles post the page's events and, after a restart, "app_started", with no Authorization header
and a UUID install_id; turned off, nothing more is sent and the queue is empty; on again, the next
batch carries a new install_id.

usage: telemetry_e2e_test.py <kelvantrim> <klv_account_peer> <artefact folder> <LSan suppressions>
"""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.window import Failure, log_text, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

DATA = ".local/share/app.kelvantrim.desktop"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
# First work one second after the start, then a cycle every two seconds.
DELAYS = "1,2"
CYCLE_LINE = "telemetry cycle ended"


class Account:
    """klv_account_peer: its recorded telemetry posts."""

    def __init__(self, exe, automation, log):
        self.proc = subprocess.Popen([exe, automation], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     stderr=log, start_new_session=True)
        json.loads(self.proc.stdout.readline())

    def posts(self):
        self.proc.stdin.write("requests\n")
        self.proc.stdin.flush()
        seen = json.loads(self.proc.stdout.readline())["requests"]
        return [r for r in seen if r["method"] == "POST" and r["path"] == "/v1/telemetry"]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-telemetry-e2e-")
    peers = driver = account = None
    shot = lambda name: None
    ok = False
    try:
        peers = Peers(root)
        automation = os.path.join(root, "account-service.json")
        account = Account(peer_exe, automation, open(os.path.join(artefacts, "account-peer.log"), "w"))
        driver = start_webdriver(peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation,
                                         "KLV_AUTOMATION_TELEMETRY_DELAYS": DELAYS,
                                         **sanitizer_env(suppressions)}, artefacts)
        database = os.path.join(peers.home, DATA, "kelvantrim.db")

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        def query(sql):
            with sqlite3.connect(database, timeout=30) as db:
                return db.execute(sql).fetchall()

        def queued():
            return query("SELECT name, properties_json FROM telemetry_queue ORDER BY id")

        def install_id():
            rows = query("SELECT value FROM app_meta WHERE key = 'telemetry.install_id'")
            return rows[0][0] if rows else None

        def cycles():
            return log_text(peers.home).count(CYCLE_LINE)

        def two_cycles_pass():
            start = cycles()
            wait_until("two cycles of the sender", lambda: cycles() >= start + 2)

        def open_screen(title):
            driver.click(f"#rail-{title.lower()}")
            wait_until(f"the {title} tab", lambda: driver.run(
                "const t = document.querySelector('[role=tab][aria-selected=true]'); return t && t.textContent;") == title)

        def switch(on):
            driver.click("#rail-settings")
            box = "#setting-telemetry_enabled"
            wait_until("the usage statistics setting", lambda: driver.run("return !!document.querySelector(arguments[0]);", box))
            if driver.run("return document.querySelector(arguments[0]).checked;", box) == on:
                raise Failure(f"Send usage statistics was already {'on' if on else 'off'}")
            driver.click(box)
            driver.click("#settings-save")
            driver.wait_toast("Settings saved.")

        def events(posts):
            return [(e["name"], e["properties"]) for p in posts for e in json.loads(p["body"])["events"]]

        def check_posts(posts):
            for p in posts:
                body = json.loads(p["body"])
                if p["authorization"]:
                    raise Failure(f"a telemetry post carried an Authorization header: {p['authorization']!r}")
                if list(body) != ["app_version", "events", "install_id", "os"] or body["os"] != "linux":
                    raise Failure(f"a telemetry body reads {body}")
                if not UUID4.match(body["install_id"]):
                    raise Failure(f"the install_id {body['install_id']!r} is not a random UUID")
            return {json.loads(p["body"])["install_id"] for p in posts}

        start_app(driver, exe, peers.home)
        # Off by default: the page's screens report nothing, the queue stays empty and no post
        # is made for two cycles.
        driver.click("#rail-settings")
        box = wait_until("the usage statistics setting", lambda: driver.run(
            "const e = document.querySelector('#setting-telemetry_enabled'); return e ? { checked: e.checked } : null;"))
        if box["checked"]:
            raise Failure("Send usage statistics is on in a new workspace")
        driver.run("const w = document.querySelector('#telemetry-what'); w.open = true; w.scrollIntoView(); return true;")
        shot("telemetry-off-what-is-sent")
        open_screen("Tunnels")
        open_screen("Dashboard")
        two_cycles_pass()
        if account.posts():
            raise Failure(f"posted while off: {account.posts()}")
        if queued() or install_id():
            raise Failure(f"while off the queue holds {queued()} and the install id is {install_id()!r}")

        # On: the next cycle posts the page's events.
        switch(True)
        shot("telemetry-on")
        open_screen("Tunnels")
        first = wait_until("the tunnels report posted", lambda: (lambda p: p if ("feature_used", {"feature": "tunnels"}) in events(p) else None)(account.posts()))
        ids = check_posts(first)
        if len(ids) != 1:
            raise Failure(f"one run's posts carry the install ids {ids}")
        if ("feature_used", {"feature": "dashboard"}) in events(first):
            raise Failure("a report made while off was sent after turning on")
        wait_until("the queue emptied by the sender", lambda: queued() == [])
        # A restart: the sender records this start and the page reports its first screens again.
        exits = log_text(peers.home).count("application exit")
        driver.end()
        wait_until("the application to exit", lambda: log_text(peers.home).count("application exit") > exits)
        start_app(driver, exe, peers.home)
        open_screen("Dashboard")
        after = wait_until("app_started and the dashboard report posted", lambda: (lambda p: p if (
            ("app_started", {}) in events(p) and ("feature_used", {"feature": "dashboard"}) in events(p)) else None)(account.posts()))
        if check_posts(after) != ids:
            raise Failure(f"the install id changed while telemetry stayed on: {check_posts(after)} after {ids}")
        if events(after).count(("app_started", {})) != 1:
            raise Failure(f"app_started was sent {events(after).count(('app_started', {}))} times: {events(after)}")
        sent = len(after)

        # Off: the save empties the queue and forgets the install id; nothing more is sent.
        switch(False)
        if queued() or install_id():
            raise Failure(f"after turning off the queue holds {queued()} and the install id is {install_id()!r}")
        open_screen("Containers")
        two_cycles_pass()
        if len(account.posts()) != sent:
            raise Failure(f"posted after turning off: {account.posts()[sent:]}")
        if queued():
            raise Failure(f"the queue holds {queued()} while off")
        shot("telemetry-off-again")

        # On again: a new install id.
        switch(True)
        open_screen("Containers")
        again = wait_until("the containers report posted", lambda: (lambda p: p[sent:] if ("feature_used", {"feature": "containers"}) in events(p[sent:]) else None)(account.posts()))
        new_ids = check_posts(again)
        if len(new_ids) != 1 or new_ids & ids:
            raise Failure(f"on again the install id is {new_ids}, before {ids}")
        shot("telemetry-on-again")
        driver.end()
        ok = True
        print(f"telemetry e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("telemetry e2e", e, peers, lambda: shot("failure"))
    finally:
        if account:
            account.stop()
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
