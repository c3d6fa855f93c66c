#!/usr/bin/env python3
"""Runbooks that alerts start, end to end in the real window: a rule linked in mode Automatic to a
read-only runbook fires on a health collection of a loopback sshd server, the runbook runs there
by itself, and the Alerts row says "Automatic run: success"; the same rule on a server whose
environment is "Production" shows the production refusal instead.

usage: alert_runbooks_e2e_test.py <kelvantrim> <klv_sshd_peer> <artefact folder> <LSan suppressions>
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.inventory import Inventory  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

PRODUCTION_REFUSAL = "Automatic run: denied (production servers are not run automatically unless the organization's policy allows it)"


class Screens(Inventory):
    def open(self, screen, css):
        self.click(f"#rail-{screen}")
        wait_until(f"the {screen} screen", lambda: self.exists(css))

    def text(self, css):
        return self.d.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def run_texts(self):
        return self.d.run("""return Object.fromEntries([...document.querySelectorAll('.alert-row')].map((r) => {
            const run = r.querySelector('.alert-auto-run');
            return [r.dataset.alertId, run ? run.textContent : null]; }));""")


def save_server(s, sshd, name, environment):
    server_id = s.ok("server_save", {"input": {
        "name": name, "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
        "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"], "environment": environment}})
    report = s.ok("ssh_host_identity_inspect", {"serverId": server_id})
    s.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
    return server_id


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-alert-runbooks-e2e-")
    peers = peer = driver = None
    s = None
    shot = lambda name: None
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        s = Screens(driver)
        sshd = servers["key"]
        web = save_server(s, sshd, "ar-web", "staging")
        prod = save_server(s, sshd, "ar-prod", "Production")
        runbook = s.ok("runbook_save", {"id": None, "name": "Uptime", "description": "",
                                        "contentYaml": "name: Uptime\nsteps:\n  - name: uptime\n    command: uptime\n"})
        rule = s.ok("alert_rule_save", {"input": {
            "metric": "mem_percent", "comparison": "gte", "threshold": 0, "consecutive_samples": 1,
            "cooldown_seconds": 30, "enabled": True,
            "runbook": {"runbook_id": runbook, "mode": "auto", "interval_minutes": 60}}})
        # The first collection after a start only takes the baseline; the second records and fires.
        for server in (web, prod):
            for _ in range(2):
                s.ok("operator_health_collect", {"serverId": server})
        s.open("alerts", "#alerts-screen")
        alerts = s.ok("operator_alerts_list", {"limit": 50})
        by_server = {a["server_id"]: a["id"] for a in alerts if a["rule_id"] == rule["id"]}
        if set(by_server) != {web, prod}:
            raise Failure(f"the alerts fired: {alerts}")

        def shown():
            texts = s.run_texts()
            return texts.get(by_server[web]) == "Automatic run: success" and texts.get(by_server[prod]) == PRODUCTION_REFUSAL
        wait_until("the automatic runs on the alerts", shown, timeout=120)
        runs = [r for r in s.ok("runbook_runs_list", {"limit": 50}) if r["trigger"] == "alert"]
        if sorted(r["status"] for r in runs) != ["denied", "success"]:
            raise Failure(f"the alert runs: {runs}")
        shot("alert-automatic-runs")
        # The line opens that run in Runbook runs, its results shown.
        success = next(r for r in runs if r["status"] == "success")
        driver.run("document.querySelector(arguments[0]).click(); return true;", f".alert-row[data-alert-id='{by_server[web]}'] .alert-auto-run")
        wait_until("the run opened in Runbook runs", lambda: driver.run(
            "const e = document.querySelector(arguments[0]); return !!e && e.classList.contains('selected') && !!document.querySelector('#rb-runs .rb-run-results');",
            f"#rb-runs .rb-run-row[data-id='{success['id']}']"))
        shot("alert-run-opened")
        driver.end()
        ok = True
        print(f"alert runbooks e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("alert runbooks e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(s.run_texts()) if s else None)
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
