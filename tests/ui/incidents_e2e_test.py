#!/usr/bin/python3
"""The Incidents screen end to end: an incident opened from a fired alert, a note shown as text,
status moves along the graph, the new-incident dialog's refusals, deleting, the empty list of
incidents shared with this device, and collections from servers: on the Server timeline tab from
klv_sshd_peer --incidents (a server 5 s ahead with a real journal, one without journal or docker,
one whose journal hangs, and one where nothing listens), cancelled, refused, and on an incident's
page merged with its timeline.

usage: incidents_e2e_test.py <kelvantrim> <seed servers> <seed alerts> <artefact folder> <LSan suppressions>
                             <klv_sshd_peer> <diagnostics data folder>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with seeded servers and a
firing recorded into the running application's database by klv_seed_alerts ten minutes back, and
the diagnostics server "diag" of klv_sshd_peer --diagnostics (its fakes as the Diagnostics
screen's test writes them), on which a disk_full run opens an incident. Screenshots are kept in
the artefact folder. Standard library only.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.alerts import Screens, seed, World  # noqa: E402
from harness.diagnostics import Screen as DiagnosticsScreen, write_fakes  # noqa: E402




from harness.window import DATA, Failure, free_port, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

MARKUP = "<b>bold</b>"


def local_input(moment):
    """`moment` as a datetime-local field holds it: the field drops the seconds when they are
    zero, so a value typed with ":00" would never read back the same (once a minute)."""
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    return text[:-3] if text.endswith(":00") else text


def detail(w):
    return w.app.d.run("return window.__klvTest.incidents.detail();")


def moves(w):
    return w.app.texts("#incident-graph .incident-move")


def case_from_alert(w):
    app = w.app
    rule = app.ok("alert_rule_save", {"input": {"metric": "cpu_percent", "comparison": "gt", "threshold": 90, "consecutive_samples": 1, "cooldown_seconds": 60, "enabled": True}})
    server = w.web[0]
    fired = (datetime.now(timezone.utc) - timedelta(minutes=10)).replace(microsecond=0)
    alert = seed(w, rule["id"], server["id"], "cpu_percent", 97, "CPU hot " + MARKUP, fired.isoformat())
    app.open("alerts", "#alerts-screen")
    wait_until("the alert", lambda: app.exists(f"[data-alert-id='{alert['id']}']"))
    app.click(f"[data-alert-id='{alert['id']}'] .alert-incident")
    wait_until("the new-incident dialog", lambda: app.exists("#incident-new"))
    title = app.d.run("return document.querySelector('#incident-title').value;")
    if title != "CPU hot " + MARKUP:
        raise Failure(f"the title from the alert: {title!r}")
    if app.exists("#incident-started"):
        raise Failure("an incident from an alert offers a start time")
    w.shot("new-incident-from-alert")
    app.click("input[data-severity='high']")
    app.click(f"#incident-servers-list li[data-server='{w.web[1]['id']}']")
    app.click("#incident-create")
    wait_until("the incident page", lambda: app.exists("#incident-page"))
    d = detail(w)
    i = d["incident"]
    if i["started_at"] != fired.strftime("%Y-%m-%dT%H:%M:%S.000Z") or i["server_ids"] != [server["id"], w.web[1]["id"]] or i["source"] != "alert":
        raise Failure(f"the incident from the alert: {i}")
    ids = [e["id"] for e in d["timeline"]]
    if f"alert:{alert['id']}" not in ids:
        raise Failure(f"the alert is not in the timeline: {ids}")
    if app.exists("#incident-page b"):
        raise Failure("markup in a title was rendered")
    w.incident = i["id"]


def case_note_and_status(w):
    app = w.app
    note = MARKUP + "\nsecond line"
    app.fill("#incident-note", note)
    if app.text("#incident-note-count") != f"{len(note)} / 8000":
        raise Failure(f"the note counter: {app.text('#incident-note-count')!r}")
    app.click("#incident-note-add")
    wait_until("the note in the timeline", lambda: app.exists(".timeline-row[data-kind='note']"))
    app.click(".timeline-row[data-kind='note']")
    wait_until("the note opened", lambda: app.exists("#incident-note-open"))
    shown = app.text("#incident-note-open .note-text")
    if shown != note or app.exists("#incident-page b"):
        raise Failure(f"the note as shown: {shown!r}")

    if moves(w) != ["Start investigating", "Mark mitigated", "Resolve"]:
        raise Failure(f"the moves from open: {moves(w)}")
    app.click("#incident-graph [data-to='investigating']")
    wait_until("investigating", lambda: detail(w)["incident"]["status"] == "investigating" and moves(w) == ["Mark mitigated", "Resolve"])
    app.click("#incident-graph [data-to='resolved']")
    wait_until("resolved", lambda: detail(w)["incident"]["status"] == "resolved" and moves(w) == ["Reopen"])
    resolved = detail(w)["incident"]
    if not resolved["resolved_at"] or not resolved["mitigated_at"]:
        raise Failure(f"the resolved incident's times: {resolved}")
    app.click("#incident-graph [data-to='investigating']")
    wait_until("reopened", lambda: detail(w)["incident"]["status"] == "investigating")
    reopened = detail(w)["incident"]
    if reopened["resolved_at"] is not None or reopened["mitigated_at"] != resolved["mitigated_at"]:
        raise Failure(f"the reopened incident's times: {reopened}")
    current = app.texts("#incident-graph .steps li.current")
    if current != ["investigating"]:
        raise Failure(f"the marked step: {current}")
    w.shot("incident-page")


def case_dialog_refusals(w):
    app = w.app
    app.click("#incident-back")
    wait_until("the list", lambda: app.exists(f".incident-row[data-incident-id='{w.incident}']"))
    w.shot("incidents-list")
    app.click("#incidents-new")
    wait_until("the dialog", lambda: app.exists("#incident-new"))
    app.fill("#incident-title", "by hand")
    app.click("input[data-severity='low']")
    app.click("#incident-create")
    wait_until("the server refusal", lambda: app.text("#incident-error-server_ids") == "pick at least one server")
    app.click(f"#incident-servers-list li[data-server='{w.other['id']}']")
    ahead = local_input(datetime.now() + timedelta(days=2))
    app.fill("#incident-started", ahead)
    app.click("#incident-create")
    wait_until("the start refusal", lambda: app.text("#incident-error-started_at") == "pick a start time in the past year")
    if len(app.ok("incidents_list")) != 1:
        raise Failure("a refused incident was stored")
    app.click("#incident-new-cancel")
    app.wait_gone("#incident-new", "the dialog closed")


def case_delete_and_shared(w):
    app = w.app
    app.click(f".incident-row[data-incident-id='{w.incident}']")
    wait_until("the incident page", lambda: app.exists("#incident-page"))
    app.click("#incident-delete")
    wait_until("the question", lambda: app.text("#incident-delete-confirm p") == "Delete this incident and its timeline?")
    app.click("#incident-delete-yes")
    wait_until("the incident gone", lambda: app.exists("#incidents-list") and not app.exists(f".incident-row[data-incident-id='{w.incident}']"))
    if app.ok("incidents_list"):
        raise Failure("the deleted incident is still listed")
    app.click("#incidents-tab-shared")
    wait_until("the empty shared list", lambda: app.text("#shared-list .empty") == "No incidents are shared with you.")
    w.shot("shared-with-me")


def collection(w, which):
    return w.app.d.run("return window.__klvTest.incidents.collection()[arguments[0]];", which)


def collected(w, which):
    return w.app.d.run("return window.__klvTest.incidents.result()[arguments[0]];", which)


def pick(app, prefix, server_ids):
    names = {s["id"]: s["name"] for s in app.ok("servers_list")}
    for sid in server_ids:
        # The list is windowed: the filter brings the server into view.
        app.fill(f"#{prefix}-servers-filter", names[sid])
        app.click(f"#{prefix}-servers-list li[data-server='{sid}']")
    app.fill(f"#{prefix}-servers-filter", "")


def unpick(app, prefix, server_ids):
    for sid in server_ids:
        app.click(f"#{prefix}-servers-picked button[data-server='{sid}']")


def run_collection(w, prefix, which):
    app = w.app
    app.click(f"#{prefix}-start")
    wait_until("the collection's end", lambda: not collection(w, which)["running"] and collected(w, which) is not None, timeout=120)
    return collected(w, which)


def host_of(view, sid):
    return next(h for h in view["hosts"] if h["server_id"] == sid)


def source_of(view, sid, name):
    return next(s for s in host_of(view, sid)["sources"] if s["source"] == name)


def case_server_timeline(w):
    """Collect from inc_a, inc_b and down: inc_a's clock about 5 s ahead and its entries moved
    back by it, a logged continuation line never a section; inc_b's journalctl speaking for
    itself and its docker missing; down's ssh error."""
    app = w.app
    app.open("incidents", "#incidents-screen")
    app.click("#incidents-tab-timeline")
    wait_until("the Server timeline tab", lambda: app.exists("#server-timeline-start"))
    inc_a, inc_b, down = w.inc["inc_a"], w.inc["inc_b"], w.inc["down"]
    pick(app, "server-timeline", [inc_a, inc_b, down])
    v = run_collection(w, "server-timeline", "timeline")
    if [h["server_id"] for h in v["hosts"]] != [inc_a, inc_b, down]:
        raise Failure(f"the hosts' order: {v['hosts']}")
    a = host_of(v, inc_a)
    if a["error"] is not None or not 4000 <= (a["clock_offset_ms"] or 0) <= 6500:
        raise Failure(f"inc_a's report: {a}")
    journal = [e for e in v["timeline"] if e["server_id"] == inc_a and e["kind"] == "journal"]
    restarts = [e for e in v["timeline"] if e["server_id"] == inc_a and e["kind"] == "restart"]
    if len(journal) != 3 or len(restarts) != 2 or any("forged" in e["summary"] for e in v["timeline"]):
        raise Failure(f"inc_a's entries: {journal} {restarts}")
    # The fixture's first error entry stood 300 s before inc_a's clock at writing (+0.25 s); this
    # computer's clock had it 5 s earlier.
    first = datetime.fromisoformat(journal[0]["at"].replace("Z", "+00:00")).timestamp()
    expected = w.journal_now - 300 + 0.25 - 5
    if abs(first - expected) > 1.5 or "disk write failed" not in journal[0]["summary"]:
        raise Failure(f"inc_a's first journal entry at {journal[0]['at']} ({first - expected:+.2f} s off): {journal[0]}")
    if not all(4000 <= (e["server_clock_offset_ms"] or 0) <= 6500 for e in journal + restarts):
        raise Failure(f"inc_a's entries are not marked with its clock: {journal}")
    b_journal = source_of(v, inc_b, "journal")
    # Its journalctl found no journal files: the source says so, never "ok" with nothing.
    if b_journal["state"] != "failed" or not b_journal["message"]:
        raise Failure(f"inc_b's journal: {b_journal}")
    b_containers = app.text(f"#server-timeline-hosts tr[data-server='{inc_b}'] td[data-source='containers']")
    if b_containers != "containers: not installed: docker: command not found (0)":
        raise Failure(f"inc_b's containers read {b_containers!r}")
    if "Connection refused" not in (host_of(v, down)["error"] or "") or app.text(f"#server-timeline-hosts tr[data-server='{down}'] .host-error") != host_of(v, down)["error"]:
        raise Failure(f"down's report: {host_of(v, down)}")
    if not app.text(f"#server-timeline-hosts tr[data-server='{inc_a}'] td.offset.flagged").startswith("server clock +"):
        raise Failure("inc_a's offset is not flagged")
    if app.exists("#server-timeline b, #server-timeline img"):
        raise Failure("markup from a server was rendered")
    w.shot("collection-host-reports")

    # inc_slow's journal hangs until Cancel; down has failed long before and keeps its report.
    unpick(app, "server-timeline", [inc_a, inc_b])
    pick(app, "server-timeline", [w.inc["inc_slow"]])
    app.click("#server-timeline-start")
    pattern = "^sleep " + w.sleeper.replace(".", "\\.") + "$"
    wait_until("inc_slow's journal hanging", lambda: subprocess.run(["pgrep", "-f", pattern], capture_output=True).returncode == 0, timeout=60)
    wait_until("the elapsed time", lambda: (app.text("#server-timeline-running") or "").startswith("Collecting…"))
    w.shot("collection-running")
    app.click("#server-timeline-cancel")
    wait_until("the cancelled collection", lambda: not collection(w, "timeline")["running"] and collected(w, "timeline")["hosts"][0]["server_id"] == down)
    v = collected(w, "timeline")
    if source_of(v, w.inc["inc_slow"], "journal")["state"] != "stopped" or "Connection refused" not in (host_of(v, down)["error"] or ""):
        raise Failure(f"the cancelled collection: {v['hosts']}")
    wait_until("inc_slow's sleep gone", lambda: subprocess.run(["pgrep", "-f", pattern], capture_output=True).returncode != 0)

    # Refusals beside their fields, and nothing run.
    before = collected(w, "timeline")
    eight_days = local_input(datetime.now() - timedelta(days=8))
    app.fill("#server-timeline-from", eight_days)
    app.click("#server-timeline-start")
    wait_until("the window refusal", lambda: app.text("#server-timeline-error-from") == "the window can be at most 7 days")
    app.fill("#server-timeline-from", local_input(datetime.now() - timedelta(hours=1)))
    chosen = collection(w, "timeline")["serverIds"]
    others = [s["id"] for s in app.ok("servers_list") if s["id"] not in chosen]
    pick(app, "server-timeline", others[: 11 - len(chosen)])
    if len(collection(w, "timeline")["serverIds"]) != 11:
        raise Failure(f"eleven servers could not be picked: {collection(w, 'timeline')}")
    app.click("#server-timeline-start")
    wait_until("the servers refusal", lambda: app.text("#server-timeline-error-serverIds") == "pick 1 to 10 servers")
    if collected(w, "timeline") != before:
        raise Failure("a refused collection replaced the result")
    w.shot("collection-refusals")


def case_incident_collection(w):
    """On the open incident (from the diagnosis on "diag"): a collection from its server, then
    shown with the incident's timeline in the backend's order."""
    app = w.app
    c = collection(w, "incident")
    if c["serverIds"] != [w.diag]:
        raise Failure(f"the incident's collection form: {c}")
    v = run_collection(w, "incident-collect", "incident")
    if [h["server_id"] for h in v["hosts"]] != [w.diag] or host_of(v, w.diag)["error"] is not None:
        raise Failure(f"the incident's collection: {v}")
    own = detail(w)["timeline"]
    app.d.run("document.querySelector('#incident-collect-merge').scrollIntoView(); return true;")
    app.click("#incident-collect-merge")
    ids = {e["id"] for e in own} | {e["id"] for e in v["timeline"]}
    wait_until("the merged timeline", lambda: app.text("#incident-timeline-count") == f"{len(ids)} entries")
    w.shot("merged-timeline")


def case_from_diagnosis(w):
    """disk_full on "diag", then "Open incident…": the run's server first, its evidence and
    diagnosis in the timeline."""
    app = w.app
    diag = DiagnosticsScreen(w.d)
    diag.ids = {"diag": w.diag}
    app.open("diagnostics", "#diag-server-filter")
    diag.choose("diag")
    diag.recipe("disk_full")
    s = diag.run_recipe()
    if not s["recipe"]["result"] or not s["recipe"]["result"]["evidence"]:
        raise Failure(f"the disk_full run: {s['recipe']}")
    app.click("#diag-open-incident")
    wait_until("the dialog from the diagnosis", lambda: app.exists("#incident-new") and app.exists("#incidents-screen"))
    title = app.d.run("return document.querySelector('#incident-title').value;")
    if not title.startswith("disk_full"):
        raise Failure(f"the title from the diagnosis: {title!r}")
    app.click("input[data-severity='critical']")
    app.click("#incident-create")
    wait_until("the incident page", lambda: app.exists("#incident-page"))
    d = detail(w)
    kinds = [e["kind"] for e in d["timeline"]]
    if d["incident"]["server_ids"] != [w.diag] or d["incident"]["source"] != "recipe" or "evidence" not in kinds or "diagnosis" not in kinds:
        raise Failure(f"the incident from the diagnosis: {d}")
    chips = app.texts("#incident-page .incident-servers .chip")
    if chips != ["diag"]:
        raise Failure(f"the incident's servers read {chips}")
    w.shot("incident-from-diagnosis")


CASES = [case_from_alert, case_note_and_status, case_dialog_refusals, case_delete_and_shared, case_server_timeline, case_from_diagnosis, case_incident_collection]


def main():
    exe, seed_servers, seed_alerts, artefacts, suppressions, peer_exe, diagnostics_data = sys.argv[1:8]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-incidents-e2e-")
    os.chmod(root, 0o755)
    peers = peer = None
    shot = lambda name: None
    ok = False
    try:
        fakes = os.path.join(root, "fakes")
        write_fakes(fakes, diagnostics_data)
        peer, sshd = start_sshd_peer(peer_exe, artefacts, ["--diagnostics", fakes, "--incidents", os.path.join(root, "incidents")])
        if "diag" not in sshd:
            raise Failure("the diagnostics server did not start: " + sshd.get("password_skipped", "no reason given"))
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
        d = sshd["diag"]
        w.diag = w.app.ok("server_save", {"input": {"name": "diag", "host": d["host"], "port": d["port"], "username": d["user"],
                                                    "auth_type": "key", "private_key_path": d["key"], "protocols": ["ssh"]}})
        report = w.app.ok("ssh_host_identity_inspect", {"serverId": w.diag})
        w.app.ok("ssh_host_identity_trust", {"serverId": w.diag, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        w.inc = {}
        for name in ["inc_a", "inc_b", "inc_slow"]:
            p = sshd[name]
            sid = w.app.ok("server_save", {"input": {"name": name, "host": p["host"], "port": p["port"], "username": p["user"],
                                                     "auth_type": "key", "private_key_path": p["key"], "protocols": ["ssh"]}})
            keys = w.app.ok("ssh_host_identity_inspect", {"serverId": sid})
            w.app.ok("ssh_host_identity_trust", {"serverId": sid, "fingerprints": [k["fingerprint"] for k in keys["keys"]]})
            w.inc[name] = sid
        w.inc["down"] = w.app.ok("server_save", {"input": {"name": "down", "host": "127.0.0.1", "port": free_port(), "username": "nobody",
                                                           "auth_type": "key", "private_key_path": sshd["inc_a"]["key"], "protocols": ["ssh"]}})
        for n in range(2):  # with them, eleven servers can be picked
            w.app.ok("server_save", {"input": {"name": f"spare-{n}", "host": "127.0.0.1", "port": free_port(), "username": "nobody",
                                               "auth_type": "key", "private_key_path": sshd["inc_a"]["key"], "protocols": ["ssh"]}})
        w.sleeper = sshd["incidents_sleep"]
        w.journal_now = sshd["incidents_journal_now"]
        # The server saved behind the page's back: the inventory is read again, as after a save.
        w.app.open_servers()
        w.app.click("#servers-reload")
        w.app.loaded()
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"incidents e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"incidents e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("incidents e2e", e, peers, lambda: shot("failure"))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
