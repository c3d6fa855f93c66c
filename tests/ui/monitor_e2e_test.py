#!/usr/bin/python3
"""The background health monitor and the Dashboard, end to end.

usage: monitor_e2e_test.py <kelvantrim> <klv_sshd_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) and klv_sshd_peer's
key-login server, saved twice ("a" and "b"), beside "c" on a closed loopback port. The window
opens on the Dashboard with three unknown servers and the monitor off; Turn on with a 30 s
interval: "c" is unreachable with ssh's refusal and its alert shows, "a" and "b" get samples at
the second pass and the cpu rule of "a" fires; "c" moved to the sshd's port recovers with an
acknowledged recovery alert; Enter on "a" opens its Health screen; turned off in the settings the
monitor tracks nothing; a server named with markup shows as text. Screenshots are kept in the
artefact folder. Standard library only.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.alerts import Screens  # noqa: E402
from harness.window import ENTER, Failure, free_port, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"


class World:
    pass


def rows(w):
    return w.d.run("return [...document.querySelectorAll('#dashboard-servers .dash-row')].map((r) => ({"
                   "id: r.dataset.server, name: r.querySelector('.dash-name').firstChild.textContent,"
                   "status: r.querySelector('.dash-badge').textContent, host: r.querySelector('.dash-host').textContent,"
                   "title: r.querySelector('.dash-host').title, age: r.querySelector('.dash-age').firstChild.textContent}));") or []


def row(w, name):
    return next((r for r in rows(w) if r["name"] == name), None)


def monitor_text(w):
    return w.app.text("#dashboard-monitor-text") or ""


def status(w):
    return w.app.ok("health_monitor_status", {})


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-monitor-e2e-")
    peers = peer = None
    shot = lambda name: None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        w.d, w.app = driver, Screens(driver)
        sshd = servers["key"]
        ids = {}
        closed = free_port()
        for name, port in (("a", sshd["port"]), ("b", sshd["port"]), ("c", closed)):
            ids[name] = w.app.ok("server_save", {"input": {
                "name": name, "host": sshd["host"], "port": port, "username": sshd["user"],
                "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}})
        for name in ("a", "b"):
            report = w.app.ok("ssh_host_identity_inspect", {"serverId": ids[name]})
            w.app.ok("ssh_host_identity_trust", {"serverId": ids[name], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        settings = w.app.ok("settings_get", {})
        settings["background_health_interval_secs"] = 30
        w.app.ok("settings_save", {"settings": settings})

        # ---- A workspace with servers opens on the Dashboard ----
        driver.run("location.reload(); return true;")
        time.sleep(0.2)
        wait_until("the page to be ready again", lambda: driver.run("return document.body.dataset.ready === 'true';"))
        wait_until("the dashboard", lambda: w.app.exists("#dashboard-servers"))
        wait_until("three unknown servers", lambda: w.app.text("#dashboard-tile-unknown .dash-tile-value") == "3")
        if monitor_text(w) != "Background monitoring is off":
            raise Failure(f"the monitor line: {monitor_text(w)!r}")
        shot("01-dashboard-off")

        # ---- Rules, then Turn on ----
        for rule in ({"metric": "host_unreachable", "comparison": "gte", "threshold": 1, "consecutive_samples": 1,
                      "cooldown_seconds": 3600, "enabled": True},
                     {"server_id": ids["a"], "metric": "cpu_percent", "comparison": "gte", "threshold": 0,
                      "consecutive_samples": 1, "cooldown_seconds": 3600, "enabled": True}):
            w.app.ok("alert_rule_save", {"input": rule})
        # A TCP health check of c's closed port and a certificate check of a local s_server.
        w.app.ok("health_check_save", {"input": {"server_id": ids["c"], "name": "c port",
                                                 "spec": {"kind": "tcp", "host": "127.0.0.1", "port": closed}}})
        tls_port = free_port()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=localhost",
                        "-keyout", os.path.join(root, "key.pem"), "-out", os.path.join(root, "cert.pem")],
                       check=True, capture_output=True, timeout=60)
        s_server = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", str(tls_port), "-cert", os.path.join(root, "cert.pem"),
                                     "-key", os.path.join(root, "key.pem")], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        w.s_server = s_server
        w.app.ok("tls_check_save", {"input": {"serverId": ids["a"], "host": "127.0.0.1", "port": tls_port, "sni": None, "fromServer": False}})
        driver.click("#dashboard-turn-on")
        wait_until("the monitor running", lambda: monitor_text(w).startswith("Checking 3 servers every 30 s"), timeout=60)
        c = wait_until("c unreachable", lambda: (lambda r: r if r and r["host"].startswith("unreachable") else None)(row(w, "c")), timeout=120)
        if "Connection refused" not in c["title"]:
            raise Failure(f"c's last error: {c}")
        wait_until("the unreachable alert on the dashboard", lambda: any(
            "Unreachable after 1 failed check in a row on c: " in t for t in w.app.texts("#dashboard-recent-alerts li")), timeout=30)
        shot("02-dashboard-running-failing")
        # Both checks have results without Run now.
        wait_until("the health check's result", lambda: any(c["recent"] for c in w.app.ok("health_checks_list", {})), timeout=60)
        wait_until("the certificate check's result", lambda: any(c["checkedAt"] for c in w.app.ok("tls_checks_list", {})), timeout=60)
        w.app.open("checks", "section.checks")
        driver.click("#checks-tab-certificates")
        wait_until("the certificate check on the Checks screen", lambda: "127.0.0.1" in (w.app.text("section.checks") or ""))
        w.app.open("dashboard", "#dashboard-servers")
        w.app.open("alerts", "#alerts-screen")
        wait_until("the alert on the Alerts screen", lambda: "Unreachable after 1 failed check in a row on c" in (w.app.text("#alerts-screen") or ""))
        w.app.open("dashboard", "#dashboard-servers")

        # ---- The second pass: samples for a and b, and a's cpu rule ----
        wait_until("a and b sampled", lambda: all((row(w, n) or {}).get("status") not in (None, "unknown") for n in ("a", "b")), timeout=150)
        wait_until("a's cpu alert", lambda: any(al["metric"] == "cpu_percent" and al["server_id"] == ids["a"]
                                                for al in w.app.ok("operator_alerts_list", {"limit": 100})), timeout=60)

        # ---- c moved to the sshd's port recovers ----
        report = None
        w.app.ok("server_save", {"input": {
            "id": ids["c"], "name": "c", "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
            "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}})
        report = w.app.ok("ssh_host_identity_inspect", {"serverId": ids["c"]})
        w.app.ok("ssh_host_identity_trust", {"serverId": ids["c"], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        wait_until("c ok", lambda: (row(w, "c") or {}).get("host", "").startswith("ok"), timeout=180)
        recovered = wait_until("the recovery alert", lambda: next((al for al in w.app.ok("operator_alerts_list", {"limit": 100})
                                                                  if al["metric"] == "host_recovered"), None), timeout=30)
        if not recovered["message"].startswith("Reachable again on c after ") or not recovered["acknowledged_at"]:
            raise Failure(f"the recovery alert: {recovered}")
        shot("03-dashboard-recovered")

        # ---- A server named with markup shows as text ----
        w.app.ok("server_save", {"input": {"name": MARKUP, "host": "127.0.0.1", "port": closed, "username": "root",
                                           "auth_type": "key", "protocols": ["rdp"]}})
        wait_until("the markup row", lambda: row(w, MARKUP) is not None, timeout=60)
        if driver.run("return document.querySelector('#dashboard-servers img') !== null;"):
            raise Failure("a server name became markup")

        # ---- Enter on a opens its Health screen ----
        # A click selects a's row; Enter opens it.
        driver.run("document.querySelector(`.dash-row[data-server=\"${arguments[0]}\"]`).click();"
                   "document.querySelector('#dashboard-screen').focus(); return true;", ids["a"])
        wait_until("a selected", lambda: driver.run(
            "return !!document.querySelector(`.dash-row.selected[data-server=\"${arguments[0]}\"]`);", ids["a"]))
        driver.keys(ENTER)
        wait_until("a's Health screen", lambda: (w.app.text("#health-server-name") or "").startswith("a"), timeout=60)
        wait_until("monitored", lambda: "monitored every 30 s" in (w.app.text("#health-monitored") or ""), timeout=30)
        time.sleep(1)
        shot("04-health-from-dashboard")

        # ---- Off again ----
        settings = w.app.ok("settings_get", {})
        settings["background_health_enabled"] = False
        w.app.ok("settings_save", {"settings": settings})
        wait_until("the monitor off", lambda: (lambda s: s["state"] == "off" and not s["hosts"])(status(w)), timeout=60)
        driver.end()
        ok = True
        print(f"monitor e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("monitor e2e", e, peers, lambda: shot("failure"), lambda: json.dumps(rows(w) if hasattr(w, "d") else None))
    finally:
        if getattr(w, "s_server", None):
            w.s_server.kill()
            w.s_server.wait()
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
