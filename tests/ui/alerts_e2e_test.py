#!/usr/bin/python3
"""The alerting screens end to end: alert rules with their refusals and runbook links, maintenance
windows read in Europe/Berlin, and fired alerts with folding, grouping, the covering window,
retention and acknowledgement.

usage: alerts_e2e_test.py <kelvantrim> <seed servers> <seed alerts> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with TZ=Europe/Berlin,
five seeded servers (two in "Prod/web"), and firings recorded into the running application's
database by klv_seed_alerts, as a health check would. Python's zoneinfo computes Berlin's wall
clock. Screenshots are kept in the artefact folder. Standard library only.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.alerts import Screens, seed, World  # noqa: E402




from harness.window import DATA, Failure, free_port, lock_by_keys, Peers, report_failure, sanitizer_env, set_passphrase, start_app, start_webdriver, unlock, wait_until, x_screenshot  # noqa: E402

BERLIN = ZoneInfo("Europe/Berlin")
MARKUP = "<img src=x onerror=alert(1)>"


def rule_rows(w):
    return w.app.ok("alert_rules_list")


def case_rules(w):
    app = w.app
    # A runbook that may not run by itself: its one step is not read-only.
    wipe = app.ok("runbook_save", {"id": None, "name": "Wipe", "description": "",
                                   "contentYaml": "name: Wipe\nsteps:\n  - name: Wipe\n    command: rm -rf /var/tmp/klv-e2e-none\n"})
    # The alerting screens look like the others: the frame's heading, no padding of their own.
    for screen, css in (("alerts", "#alerts-screen"), ("maintenance", "#maintenance-screen"), ("alert_rules", "#alert-rules-screen")):
        app.open(screen, css)
        look = w.d.run("""const s = document.querySelector(arguments[0]); const h = s.querySelector('.screen-head h2');
            return { heading: !!h && getComputedStyle(h).fontSize, padding: getComputedStyle(s).paddingLeft,
                     labelled: !!h && s.getAttribute('aria-labelledby') === h.id };""", css)
        if look != {"heading": "18.9px", "padding": "0px", "labelled": True}:
            raise Failure(f"the {screen} screen's look is {look}")
    app.open("alert_rules", "#alert-rules-screen")
    # The screen says when rules are checked before a rule is written, and no longer that the
    # background monitor is missing: it runs and delivers.
    hint = app.text("#rules-when-checked") if app.exists("#rules-when-checked") else ""
    if "by the background monitor" not in hint or "not in this version" in app.text("#alert-rules-screen"):
        raise Failure(f"the Alert rules screen says {hint!r} of when rules are checked")
    w.shot("rules-when-checked")
    app.click("#rule-new")
    wait_until("the rule editor", lambda: app.exists("#rule-editor"))
    # "New" puts the keyboard into the form.
    wait_until("the keyboard in the rule editor", lambda: w.d.run("return !!document.activeElement && !!document.activeElement.closest('#rule-editor');"))
    app.choose("#rule-metric", "cpu_percent")
    app.choose("#rule-comparison", "gt")
    app.fill("#rule-threshold", "90")
    app.fill("#rule-samples", "3")
    app.fill("#rule-cooldown", "10")
    app.choose("#rule-server", w.web[0]["id"])
    w.shot("rule-editor-value")
    before = rule_rows(w)
    app.click("#rule-save")
    wait_until("the cooldown refusal beside its field", lambda: app.text("#rule-error-cooldown_seconds") == "the cooldown must be between 30 seconds and 24 hours")
    if rule_rows(w) != before:
        raise Failure("a refused rule changed the list")
    if app.d.run("return document.querySelector('#rule-threshold').value;") != "90":
        raise Failure("the form lost what was typed")
    app.fill("#rule-cooldown", "300")
    app.click("#rule-save")
    wait_until("the saved rule listed", lambda: app.exists("#rules-list tr[data-rule-id]") and not app.exists("#rule-editor"))
    rules = rule_rows(w)
    if len(rules) != 1 or rules[0]["metric"] != "cpu_percent" or rules[0]["threshold"] != 90 or rules[0]["consecutive_samples"] != 3 \
            or rules[0]["cooldown_seconds"] != 300 or rules[0]["server_id"] != w.web[0]["id"]:
        raise Failure(f"the saved rule: {rules}")
    row = app.texts("#rules-list tr")[0]
    if "CPU (%) above 90% over 3 samples" not in row or w.web[0]["name"] not in row:
        raise Failure(f"the rule's row: {row!r}")

    # A TLS rule offers only 30, 14 and 7 days; a built-in runbook linked as Suggest shows by
    # name, Automatic is refused beside the runbook choice.
    app.click("#rule-new")
    app.choose("#rule-metric", "tls_certificate")
    wait_until("the TLS days", lambda: app.exists("#rule-tls-days"))
    if app.options("#rule-tls-days") != ["30", "14", "7"] or app.exists("#rule-threshold"):
        raise Failure(f"the TLS rule's inputs: {app.options('#rule-tls-days')}")
    app.choose("#rule-tls-days", "14")
    runbooks = app.ok("runbooks_list")
    builtin = next((r for r in runbooks if r["builtin"]), None)
    if not builtin:
        raise Failure(f"no built-in runbook: {runbooks}")
    app.choose("#rule-runbook", wipe)
    wait_until("the link modes", lambda: app.exists("#rule-mode-auto"))
    w.shot("rule-editor-tls")
    app.click("#rule-mode-auto")
    line = ("Runs by itself on the alert's server at most once per 1 h; never in a maintenance window; "
            "production servers only when your organization allows it.")
    wait_until("the automatic line", lambda: app.exists("#rule-auto-line") and app.text("#rule-auto-line") == line)
    app.click("#rule-save")
    refusal = ("This runbook cannot run automatically: step \"Wipe\" does not pass the read-only check; "
               "a runbook marked `auto_safe: true` may run it automatically.")
    wait_until("the automatic-link refusal", lambda: app.text("#rule-error-runbook") == refusal)
    w.shot("rule-link-refusal")
    app.choose("#rule-runbook", builtin["id"])
    wait_until("the link modes", lambda: app.exists("#rule-mode-suggest"))
    app.click("#rule-mode-suggest")
    app.click("#rule-save")
    wait_until("the linked rule listed", lambda: not app.exists("#rule-editor") and len(rule_rows(w)) == 2)
    linked = next(r for r in app.ok("alert_rules_list") if r["metric"] == "tls_certificate")
    wait_until("the runbook by name", lambda: any(f"{builtin['name']} (suggested)" in t for t in app.texts(".rule-runbook")))

    # Off, then delete (Cancel first, the default).
    app.click(f"tr[data-rule-id='{linked['id']}'] .rule-enabled")
    wait_until("the rule off", lambda: not next(r for r in rule_rows(w) if r["id"] == linked["id"])["enabled"])
    app.click(f"tr[data-rule-id='{linked['id']}'] .rule-delete")
    app.click(f"tr[data-rule-id='{linked['id']}'] .rule-delete-cancel")
    app.click(f"tr[data-rule-id='{linked['id']}'] .rule-delete")
    app.click(f"tr[data-rule-id='{linked['id']}'] .rule-delete-confirm")
    wait_until("the rule deleted", lambda: len(rule_rows(w)) == 1)
    w.cpu_rule = rules[0]["id"]


def berlin_input(dt):
    return dt.astimezone(BERLIN).strftime("%Y-%m-%dT%H:%M")


def case_windows(w):
    app = w.app
    app.open("maintenance", "#maintenance-screen")
    header = app.text("#maintenance-zone")
    if "Europe/Berlin" not in header:
        raise Failure(f"the zone header: {header!r}")
    now = datetime.now(timezone.utc)

    # A weekly window on Prod that began 30 minutes ago on Berlin's wall clock.
    began = (now - timedelta(minutes=30)).astimezone(BERLIN)
    app.click("#window-new")
    app.fill("#window-name", "Prod patch " + MARKUP)
    app.click("#window-scope-folder")
    app.fill("#window-folder", "Prod")
    app.click("#window-kind-weekly")
    wait_until("the weekly inputs", lambda: app.exists("#window-time"))
    app.click(f".window-day[data-day='{began.isoweekday()}']")
    app.fill("#window-time", began.strftime("%H:%M"))
    app.fill("#window-hours", "2")
    app.fill("#window-minutes", "0")
    w.shot("window-editor-weekly")
    app.click("#window-save")
    wait_until("the weekly window listed", lambda: len(app.texts(".window-name")) == 1)

    # A server window that starts in two hours.
    later = (now + timedelta(hours=2)).astimezone(BERLIN)
    app.click("#window-new")
    app.fill("#window-name", "Later")
    app.choose("#window-server", w.web[1]["id"])
    app.click("#window-kind-weekly")
    app.click(f".window-day[data-day='{later.isoweekday()}']")
    app.fill("#window-time", later.strftime("%H:%M"))
    app.fill("#window-hours", "1")
    app.click("#window-save")
    wait_until("the server window listed", lambda: len(app.texts(".window-name")) == 2)

    # A once window typed in local time, from an hour ago to an hour ahead; then one that ended.
    start, end = now - timedelta(hours=1), now + timedelta(hours=1)
    app.click("#window-new")
    app.fill("#window-name", "Once")
    app.choose("#window-server", w.other["id"])
    app.fill("#window-start", berlin_input(start))
    app.fill("#window-end", berlin_input(end))
    w.shot("window-editor-once")
    app.click("#window-save")
    wait_until("the once window listed", lambda: len(app.texts(".window-name")) == 3)
    app.click("#window-new")
    app.fill("#window-name", "Ended")
    app.choose("#window-server", w.other["id"])
    app.fill("#window-start", berlin_input(now - timedelta(hours=3)))
    app.fill("#window-end", berlin_input(now - timedelta(hours=2)))
    app.click("#window-save")
    wait_until("the ended refusal", lambda: "the window has already ended" in (app.text("#window-editor .error-line") or app.text("#window-editor") or ""))
    app.click("#window-cancel")

    listed = {x["name"]: x for x in app.ok("maintenance_windows_list")}
    minute = lambda dt: dt.replace(second=0, microsecond=0)
    once = listed["Once"]["schedule"]
    want = (minute(start.astimezone(BERLIN)).astimezone(timezone.utc), minute(end.astimezone(BERLIN)).astimezone(timezone.utc))
    got = (datetime.fromisoformat(once["starts_at"]), datetime.fromisoformat(once["ends_at"]))
    if got != want:
        raise Failure(f"the once window's instants: {got} != {want}")
    actives = {n: x["active"] for n, x in listed.items()}
    if actives != {"Prod patch " + MARKUP: True, "Later": False, "Once": True}:
        raise Failure(f"active windows: {actives}")
    wait_until("the list read again", lambda: sum(1 for t in app.texts(".window-active") if t == "Active now") == 2)
    names = app.texts(".window-name")
    if "Prod patch " + MARKUP not in names or app.exists("#windows-list img"):
        raise Failure(f"the markup name is not shown as text: {names}")
    if "folder Prod and its subfolders" not in app.texts(".window-scope"):
        raise Failure(f"the folder scope: {app.texts('.window-scope')}")
    w.shot("windows-list")
    w.prod_window = listed["Prod patch " + MARKUP]["id"]


def alert_rows(w):
    return w.app.d.run("""return [...document.querySelectorAll('.alert-group')].map((g) => ({
        head: g.dataset.headId,
        members: [...g.querySelectorAll('.alert-members .alert-row')].map((r) => r.dataset.alertId),
        text: g.textContent }));""")


def case_alerts(w):
    app = w.app
    mem = app.ok("alert_rule_save", {"input": {"metric": "mem_percent", "comparison": "gt", "threshold": 80, "consecutive_samples": 1, "cooldown_seconds": 60, "enabled": True}})
    swap = app.ok("alert_rule_save", {"input": {"metric": "swap_percent", "comparison": "gt", "threshold": 50, "consecutive_samples": 1, "cooldown_seconds": 60, "enabled": True}})
    server = w.web[0]["id"]
    first = seed(w, w.cpu_rule, server, "cpu_percent", 95, "CPU hot " + MARKUP)
    if first["maintenance_window_id"] != w.prod_window:
        raise Failure(f"the firing is not in the Prod window: {first}")
    old = seed(w, w.cpu_rule, w.other["id"], "cpu_percent", 99, "long ago",
               (datetime.now(timezone.utc) - timedelta(days=100)).isoformat())
    app.open("alerts", "#alerts-screen")
    wait_until("the first alert", lambda: app.exists(f"[data-alert-id='{first['id']}']"))
    listed = app.ok("operator_alerts_list", {"limit": 1000})
    if any(a["id"] == old["id"] for a in listed):
        raise Failure("an alert of 100 days ago survived the list")
    text = app.text(f"[data-alert-id='{first['id']}']")
    if f"In maintenance: Prod patch {MARKUP}" not in text or "CPU hot " + MARKUP not in text or "production" in text and w.web[0]["environment"] != "production":
        raise Failure(f"the alert's row: {text!r}")
    if app.exists("#alerts-list img"):
        raise Failure("markup in a message was rendered")

    second = seed(w, w.cpu_rule, server, "cpu_percent", 97, "CPU hotter")
    if second["id"] != first["id"] or second["count"] != 2:
        raise Failure(f"the repeat did not fold: {second}")
    other = seed(w, mem["id"], server, "mem_percent", 90, "memory")
    third = seed(w, swap["id"], server, "swap_percent", 60, "swap")
    app.click("#alerts-reload")
    wait_until("the folded and grouped rows", lambda: any(g["head"] == first["id"] and sorted(g["members"]) == sorted([other["id"], third["id"]])
                                                          and "×2" in g["text"] for g in alert_rows(w)))
    count = app.text("#alerts-count")
    if count != "3 open alerts in 1 group":
        raise Failure(f"the count: {count!r}")
    w.shot("alerts-grouped")

    # One alert, then the rest of its group.
    app.click(f"[data-alert-id='{other['id']}'] .alert-ack")
    wait_until("one acknowledged", lambda: app.text("#alerts-count") == "2 open alerts in 1 group")
    app.click(f"[data-head-id='{first['id']}'] .alert-ack-group")
    wait_until("the group acknowledged", lambda: app.text("#alerts-count") == "0 open alerts in 0 groups" and app.exists(".alerts-screen .empty"))
    app.choose("#alerts-shown", "all")
    wait_until("acknowledged alerts under All", lambda: app.d.run("return document.querySelectorAll('.alert-row.acknowledged').length;") == 3)
    # A new firing of an acknowledged rule is a new row.
    fresh = seed(w, w.cpu_rule, server, "cpu_percent", 96, "again")
    if fresh["id"] == first["id"] or fresh["count"] != 1:
        raise Failure(f"a firing after acknowledgement folded: {fresh}")
    app.click("#alerts-reload")
    wait_until("the new row", lambda: app.exists(f"[data-alert-id='{fresh['id']}']"))
    app.choose("#alerts-shown", "open")
    wait_until("open only", lambda: app.d.run("return document.querySelectorAll('.alert-row.acknowledged').length;") == 0
               and app.text("#alerts-count") == "1 open alert in 1 group")
    # Under its acknowledged head the new alert stands alone, with the note.
    if "grouped with an earlier alert" not in app.text(f"[data-alert-id='{fresh['id']}']"):
        raise Failure("the new alert under an acknowledged head has no note")
    w.shot("alerts-open-only")


def case_old_alerts_and_later_servers(w):
    """An alert stored in the old codes reads in words, a server saved after the screen loaded is
    named, and an expired certificate's figures say how long ago it expired."""
    app = w.app
    app.open("alerts", "#alerts-screen")
    wait_until("the list", lambda: app.exists(".alert-row") or app.exists(".alerts-screen .empty"))
    # Saved behind the screen's back: the inventory it read has no such server.
    later = app.ok("server_save", {"input": {"name": "klv-later", "host": "127.0.0.1", "port": 9, "username": "nobody",
                                             "protocols": ["ssh"], "auth_type": "password", "environment": "dev"}})
    coded = seed(w, w.cpu_rule, later, "cpu_percent", 99.62, "cpu_percent gt 90 (current 99.62)")
    expired = seed(w, w.cpu_rule, w.other["id"], "tls_certificate", -3,
                   "TLS certificate of example.org:443 is not valid: expired")
    app.choose("#alerts-shown", "all")
    app.click("#alerts-reload")
    row = f"[data-alert-id='{coded['id']}']"
    wait_until("the later server by name", lambda: app.text(f"{row} .alert-server") == "klv-later")
    if app.text(f"{row} .alert-message") != "CPU above 90 % (now 99.6 %) on klv-later":
        raise Failure(f"the coded alert reads {app.text(row)!r}")
    cert = f"[data-alert-id='{expired['id']}']"
    figures = app.text(f"{cert} .alert-metric")
    if not figures.startswith("TLS certificate expired 3 days ago") or "-3" in figures:
        raise Failure(f"the expired certificate's figures read {figures!r}")
    if app.text(f"{cert} .alert-message") != f"TLS certificate of example.org:443 on {w.other['name']}: expired":
        raise Failure(f"the certificate alert reads {app.text(cert)!r}")
    w.shot("alerts-old-words-later-server")


def case_words_and_deliveries(w):
    """A health check's alert in words, and its delivery failure beside it and on its channel's card.

    The private session bus has no notification server, so the desktop notice fails, and says why.
    """
    app = w.app
    # Alerts in a maintenance window are never delivered: the earlier cases' windows go first.
    for window in app.ok("maintenance_windows_list", {}):
        app.ok("maintenance_window_delete", {"id": window["id"]})
    app.open("alert_delivery", "#ad-card-desktop")
    wait_until("the desktop card's state", lambda: app.text("#ad-state-desktop") in ("On", "Off"))
    if app.text("#ad-state-desktop") == "Off":
        app.click("#ad-desktop-on")
        wait_until("desktop notifications on", lambda: app.text("#ad-state-desktop") == "On")
    app.ok("alert_rule_save", {"input": {"metric": "check_failed", "comparison": "gte", "threshold": 1,
                                         "consecutive_samples": 1, "cooldown_seconds": 60, "enabled": True}})
    server = w.other
    check = app.ok("health_check_save", {"input": {"server_id": server["id"], "name": "api port " + MARKUP,
                                                   "spec": {"kind": "tcp", "host": "127.0.0.1", "port": free_port()}}})
    result = app.ok("health_check_run", {"id": check["id"]})
    if result["ok"]:
        raise Failure(f"the closed port answered: {result}")
    words = f"Check \"api port {MARKUP}\" failed 1 time in a row on {server['name']}: "
    try:
        fired = wait_until("the check's alert, delivered or not", lambda: next(
            (a for a in app.ok("operator_alerts_list", {"limit": 100}) if a["metric"] == "check_failed"
         and any(d["alertId"] == a["id"] for d in app.ok("alert_deliveries_list", {"limit": 100}))), None), timeout=60)
    except Failure as e:
        raise Failure(f"{e}: alerts {app.ok('operator_alerts_list', {'limit': 100})}, deliveries "
                      f"{app.ok('alert_deliveries_list', {'limit': 100})}, status {app.ok('alert_delivery_status', {})}") from e
    if not fired["message"].startswith(words):
        raise Failure(f"the alert's words: {fired['message']!r}")
    app.open("alerts", "#alerts-screen")
    app.click("#alerts-reload")
    row = f"[data-alert-id='{fired['id']}']"
    wait_until("the alert's row with its delivery", lambda: app.exists(row + " .alert-delivery-failed"))
    text = app.text(row)
    if words not in text or "Desktop failed: desktop notification failed: " not in text:
        raise Failure(f"the alert's row: {text!r}")
    if "check_failed" in text or "Delivered to Desktop" in text:
        raise Failure(f"the row speaks in codes or calls the failed notice delivered: {text!r}")
    if app.exists("#alerts-list img"):
        raise Failure("markup in a check's name was rendered")
    w.shot("alert-words-and-failed-delivery")
    app.open("alert_delivery", "#ad-card-desktop")
    wait_until("the desktop card's last failure", lambda: (app.text("#ad-failure-desktop") or "").startswith("Last failure "))
    if "desktop notification failed: " not in app.text("#ad-failure-desktop"):
        raise Failure(f"the card's failure: {app.text('#ad-failure-desktop')!r}")
    w.shot("delivery-card-last-failure")


LOCK_PASSPHRASE = "alerting screens lock passphrase"


def case_lock(w):
    """A half-filled rule editor outlives the lock screen."""
    app = w.app
    app.open("alert_rules", "#alert-rules-screen")
    app.click("#rule-new")
    wait_until("the rule editor", lambda: app.exists("#rule-editor"))
    app.fill("#rule-threshold", "77.5")
    app.fill("#rule-cooldown", "1234")
    set_passphrase(w.d, LOCK_PASSPHRASE)
    lock_by_keys(w.d)
    unlock(w.d, LOCK_PASSPHRASE)
    app.open("alert_rules", "#alert-rules-screen")
    wait_until("the editor kept", lambda: app.exists("#rule-editor"))
    kept = w.d.run("return [document.querySelector('#rule-threshold').value, document.querySelector('#rule-cooldown').value];")
    if kept != ["77.5", "1234"]:
        raise Failure(f"the editor after the unlock holds {kept}")
    app.ok("app_lock_disable", {"passphrase": LOCK_PASSPHRASE})


CASES = [case_rules, case_windows, case_alerts, case_old_alerts_and_later_servers, case_words_and_deliveries, case_lock]


def main():
    exe, seed_servers, seed_alerts, artefacts, suppressions = sys.argv[1:6]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-alerts-e2e-")
    peers = None
    shot = lambda name: None
    ok = False
    try:
        peers = Peers(root)
        data = os.path.join(peers.home, DATA)
        seeded = subprocess.run([seed_servers, data, "3", "Prod/web", "2", "0"], capture_output=True, text=True, timeout=120)
        if seeded.returncode != 0:
            raise Failure("seeding failed: " + seeded.stdout + seeded.stderr)
        driver = start_webdriver(peers, {"TZ": "Europe/Berlin", "KLV_AUTOMATION_SAVE_DIR": peers.saved, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        w = World()
        w.d, w.shot, w.data, w.seed_alerts = driver, shot, data, seed_alerts
        w.app = Screens(driver)
        servers = w.app.ok("servers_list")
        w.web = sorted((s for s in servers if s["group_name"] == "Prod/web"), key=lambda s: s["name"])
        w.other = next(s for s in servers if s["group_name"] != "Prod/web")
        if len(servers) != 5 or len(w.web) != 2:
            raise Failure(f"the seeded servers: {servers}")
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"alerts e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"alerts e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("alerts e2e", e, peers, lambda: shot("failure"))
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
