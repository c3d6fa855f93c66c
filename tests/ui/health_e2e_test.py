#!/usr/bin/python3
"""The Health screen, end to end.

usage: health_e2e_test.py <kelvantrim> <klv_sshd_peer> <klv_seed_health> <artefact folder>
                          <LSan suppressions> <forecast oracle>

The real executable under WebKitWebDriver (the harness of e2e_test.py) and klv_sshd_peer's
key-login server (this machine's /proc, df, ps and ss). On the screen: the first Collect reading
twice and storing a sample, a second within 30 s and Live refreshes storing nothing; a cpu rule that fires on a recorded Collect and shows on the Alerts screen; seven seeded
days with a two-hour hole drawn as charts with one break; the forecasts of seeded disks beside the
oracle's own fit, a mount named with markup shown as text; a disk forecast rule that fires; the
lock screen keeping the server, the range and the snapshot. Screenshots are kept in the artefact
folder. Standard library only.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.alerts import Screens  # noqa: E402




from harness.window import DATA, ENTER, Failure, lock_by_keys, Peers, report_failure, sanitizer_env, set_passphrase, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, unlock, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
LOCK_PASSPHRASE = "health screen lock passphrase"


def stamp(t):
    return t.astimezone(timezone.utc).isoformat(timespec="seconds")


class World:
    pass


def state(w):
    return w.d.run("return window.__klvTest ? window.__klvTest.health : null;")


def charts(w):
    return w.d.run("return (window.__klvTest && window.__klvTest.charts) || {};")


def history(w, server_id):
    return w.app.ok("health_history_list", {"serverId": server_id, "limit": 20160})


def choose(w, name):
    w.d.type("#health-server-filter", name)
    w.d.keys(ENTER)
    wait_until(f"the server {name}", lambda: (state(w) or {}).get("serverId") == w.ids[name])


def collect(w):
    before = (state(w) or {}).get("collectedAt")
    w.d.click("#health-collect")
    return wait_until("the collection", lambda: (lambda s: s and not s["collecting"] and (s["collectedAt"] != before or s["error"]) and s)(state(w)), timeout=150)


def seed(w, server_id, samples):
    path = os.path.join(w.root, "samples.json")
    with open(path, "w") as f:
        json.dump(samples, f)
    done = subprocess.run([w.seed_health, w.data, server_id, path], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise Failure("seeding failed: " + done.stdout + done.stderr)


def percent_disk(mount, percent):
    used = round(percent * 10000)
    return {"mount": mount, "used_kb": used, "avail_kb": 1000000 - used}


def case_collect(w):
    choose(w, "local")
    s = collect(w)
    # The first reading of a server has no rates: Collect reads again a second later and stores.
    if s["error"] or not s["ratesAvailable"]:
        raise Failure(f"the first collection: {s}")
    kernel = os.uname().release
    if w.d.text("#health-kernel") != kernel or w.d.text("#health-hostname") != socket.gethostname():
        raise Failure(f"the snapshot shows kernel {w.d.text('#health-kernel')!r} on {w.d.text('#health-hostname')!r}")
    st = os.statvfs("/")
    size_kb = st.f_blocks * st.f_frsize // 1024
    shown = w.d.run("const r = document.querySelector('#health-disks tr[data-mount=\"/\"] td[data-kb]'); return r ? Number(r.dataset.kb) : null;")
    if shown != size_kb:
        raise Failure(f"/ is shown at {shown} KiB, statvfs says {size_kb}")
    if len(history(w, w.ids["local"])) != 1:
        raise Failure(f"the first collection stored {len(history(w, w.ids['local']))} samples")
    if w.app.exists("#health-no-rates"):
        raise Failure("the first snapshot says it has no rates")
    w.shot("00-snapshot")
    collect(w)  # within 30 s of the stored one
    if len(history(w, w.ids["local"])) != 1:
        raise Failure("a collection within 30 s stored a sample")
    w.d.click("#health-live")
    wait_until("five live refreshes", lambda: (state(w) or {}).get("liveRuns", 0) >= 5, timeout=90)
    w.d.wait_text("#health-took", "live, not recorded")
    w.shot("01-live")
    w.d.click("#health-live")
    wait_until("live stopped", lambda: not state(w)["live"])
    if len(history(w, w.ids["local"])) != 1:
        raise Failure("a live refresh stored a sample")


def case_cpu_rule(w):
    w.app.ok("alert_rule_save", {"input": {"metric": "cpu_percent", "comparison": "gte", "threshold": 0,
                                           "consecutive_samples": 1, "cooldown_seconds": 30, "enabled": True}})
    stored = history(w, w.ids["local"])[0]["sampled_at"]
    wait_until("30 s after the stored sample", lambda: datetime.now(timezone.utc) - datetime.fromisoformat(stored) > timedelta(seconds=31), timeout=60)
    s = collect(w)
    if s["error"] or len(history(w, w.ids["local"])) != 2:
        raise Failure(f"the recorded collection: {s}")
    w.app.open("alerts", "#alerts-screen")
    wait_until("the cpu alert", lambda: any(t.startswith("CPU at or above 0 % (now ") for t in w.app.texts("#alerts-screen .alert-message")), timeout=30)
    w.shot("02-cpu-alert")
    w.app.open("health", "#health")


def case_history(w):
    now = datetime.now(timezone.utc)
    samples = []
    hole = (now - timedelta(days=3), now - timedelta(days=3) + timedelta(hours=2))
    t = now - timedelta(days=7) + timedelta(seconds=60)
    while t < now - timedelta(seconds=60):
        if not (hole[0] <= t < hole[1]):
            age_days = (now - t).total_seconds() / 86400
            samples.append({"sampled_at": stamp(t), "cpu": 20 + (t.minute % 10),
                            "disks": [percent_disk("/", 41.0), percent_disk("/data", round(50 + 7 - age_days, 2)),
                                      percent_disk(MARKUP, 10.0)]})
        t += timedelta(seconds=30)
    seed(w, w.ids["seeded"], samples)
    w.samples = samples
    choose(w, "seeded")
    w.d.click("#health-range-7d")
    wait_until("the 7 d history", lambda: (state(w) or {}).get("history") == len(samples), timeout=60)
    cpu = wait_until("the CPU chart", lambda: charts(w).get("health-chart-cpu", {}).get("points") == len(samples) and charts(w)["health-chart-cpu"], timeout=60)
    if cpu["breaks"] != 1:
        raise Failure(f"the 7 d CPU chart: {cpu}")
    w.shot("03-history-7d")
    w.d.click("#health-range-1h")
    hour = [s for s in samples if datetime.fromisoformat(s["sampled_at"]) >= datetime.now(timezone.utc) - timedelta(hours=1)]
    wait_until("the 1 h chart", lambda: abs(charts(w).get("health-chart-cpu", {}).get("points", 0) - len(hour)) <= 2, timeout=60)
    if charts(w)["health-chart-cpu"]["breaks"] != 0:
        raise Failure(f"the 1 h CPU chart: {charts(w)['health-chart-cpu']}")
    w.d.click("#health-range-24h")
    wait_until("the 24 h chart", lambda: charts(w).get("health-chart-cpu", {}).get("points", 0) > len(hour) + 100, timeout=60)
    w.shot("04-history-24h")


def oracle(w):
    req = {"now": time.time(), "samples": [[datetime.fromisoformat(s["sampled_at"]).timestamp(),
                                            {d["mount"]: round(d["used_kb"] / 10000, 2) for d in s["disks"]}] for s in w.samples]}
    done = subprocess.run([sys.executable, w.oracle], input=json.dumps(req), capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise Failure("the oracle failed: " + done.stderr)
    return {f["mount"]: f for f in json.loads(done.stdout)}


def case_forecasts(w):
    want = oracle(w)
    rows = wait_until("the forecasts", lambda: (lambda r: len(r) == 3 and r)(w.d.run(
        "return [...document.querySelectorAll('#health-forecasts tbody tr')].map((r) => ({ mount: r.dataset.mount, status: r.dataset.status,"
        " full: r.querySelector('.full').textContent, confidence: r.querySelector('.confidence').textContent,"
        " cell: r.querySelector('td').textContent }));")), timeout=60)
    by = {r["mount"]: r for r in rows}
    data = by["/data"]
    if data["status"] != "forecast" or data["confidence"] != "high":
        raise Failure(f"/data: {data}")
    days = float(data["full"].split("about ")[1].split(" ")[0])
    if abs(days - want["/data"]["days_to_100"]) > 0.01:
        raise Failure(f"/data is full in {days} days, the oracle says {want['/data']['days_to_100']}")
    if by["/"]["full"] != "not growing" or by["/"]["status"] != "not_growing":
        raise Failure(f"/: {by['/']}")
    if by[MARKUP]["cell"] != MARKUP or w.d.run("return document.querySelectorAll('#health img').length;") != 0:
        raise Failure("the mount with markup is not shown as text")
    w.shot("05-forecasts")


def case_disk_rule(w):
    # A server whose "/" has risen a point a day to this machine's own use: the next recorded
    # collection forecasts it full within the year.
    st = os.statvfs("/")
    used = st.f_blocks - st.f_bfree
    real = used * 100 / (used + st.f_bavail)
    now = datetime.now(timezone.utc)
    samples = [{"sampled_at": stamp(now - timedelta(hours=h, minutes=5)), "disks": [percent_disk("/", round(real - h / 24, 2))]}
               for h in range(7 * 24, 0, -1)]
    seed(w, w.ids["filling"], samples)
    w.app.ok("alert_rule_save", {"input": {"metric": "disk_full_days", "comparison": "within", "threshold": 365,
                                           "consecutive_samples": 1, "cooldown_seconds": 30, "enabled": True}})
    choose(w, "filling")
    collect(w)  # the first reading and, a second later, the one with rates that is stored
    fired = [a for a in w.app.ok("operator_alerts_list", {"limit": 100}) if a["metric"] == "disk_full_days"]
    if not fired or not fired[0]["message"].startswith("Disk / full in about "):
        raise Failure(f"the disk forecast alerts: {fired}")


def case_lock(w):
    choose(w, "seeded")
    w.d.click("#health-range-7d")
    before = state(w)
    set_passphrase(w.d, LOCK_PASSPHRASE)
    lock_by_keys(w.d)
    unlock(w.d, LOCK_PASSPHRASE)
    w.app.open("health", "#health")
    after = wait_until("the screen back", lambda: state(w))
    if (after["serverId"], after["range"], after["collectedAt"]) != (before["serverId"], "7d", before["collectedAt"]):
        raise Failure(f"after the unlock: {after}, before: {before}")
    w.app.ok("app_lock_disable", {"passphrase": LOCK_PASSPHRASE})
    # The palette's "Collect health now" collects the chosen server.
    w.d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
    wait_until("the command palette", lambda: w.app.exists("#palette-input"))
    w.d.type("#palette-input", "Collect health now")
    wait_until("the palette's entry", lambda: "Collect health now" in w.d.run(
        "return Array.from(document.querySelectorAll('#palette-list li .title'), (t) => t.textContent);"))
    w.d.keys(ENTER)
    wait_until("the palette's collection", lambda: (lambda s: s and not s["collecting"] and s["collectedAt"] != after["collectedAt"])(state(w)), timeout=150)


def case_many_servers(w):
    """With more servers than the list draws at a time, the rest come as it is scrolled or its
    last row is clicked, and the arrows reach past the rows drawn."""
    sshd = w.sshd
    for i in range(45):
        w.app.ok("server_save", {"input": {
            "name": f"many-{i:02}", "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
            "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}})
    w.d.click("#rail-servers")
    w.d.click("#servers-reload")
    w.app.open("health", "#health")
    drawn = lambda: w.d.run("return document.querySelectorAll('#health-server-list li[data-server]').length;")
    more = lambda: w.d.run("const m = document.querySelector('#health-server-list .server-choice-more');"
                           "return m ? m.textContent : null;")
    wait_until("the 48 servers, 40 of them drawn", lambda: drawn() == 40 and more() is not None)
    if more() != "8 more servers: scroll, or type to narrow them":
        raise Failure(f"the list's last row: {more()!r}")
    w.shot("07-many-servers")
    w.d.run("const l = document.querySelector('#health-server-list'); l.scrollTop = l.scrollHeight; return true;")
    wait_until("the rest drawn when scrolled to the end", lambda: drawn() == 48 and more() is None)
    # Drawn anew for a new filter; the arrows walk past the rows drawn, and Enter takes the row.
    w.d.type("#health-server-filter", "many")
    wait_until("the filtered rows", lambda: drawn() == 40 and (more() or "").startswith("5 more servers"))
    w.d.keys(*["\ue015"] * 44)
    wait_until("the cursor on the 45th", lambda: w.d.run(
        "const c = document.querySelector('#health-server-list li.cursor'); return c ? c.textContent : null;")
        is not None and drawn() == 45)
    w.d.keys(ENTER)
    wait_until("many-44 chosen", lambda: (state(w) or {}).get("serverId") not in (None, *w.ids.values()))
    chosen = w.d.run("const c = document.querySelector('#health-server-list li.chosen .name'); return c ? c.textContent : null;")
    if chosen != "many-44":
        raise Failure(f"the row chosen by the arrows: {chosen!r}")
    w.d.run("const m = document.querySelector('#health-server-list .server-choice-more'); if (m) m.click(); return true;")
    wait_until("the last row clicked draws the rest", lambda: drawn() == 45 and more() is None)


CASES = [case_collect, case_cpu_rule, case_history, case_forecasts, case_disk_rule, case_lock, case_many_servers]


def main():
    exe, peer_exe, seed_health, artefacts, suppressions, forecast_oracle = sys.argv[1:7]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-health-e2e-")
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
        w.d, w.shot, w.root = driver, shot, root
        w.data, w.seed_health, w.oracle = os.path.join(peers.home, DATA), seed_health, forecast_oracle
        w.app = Screens(driver)
        sshd = w.sshd = servers["key"]
        w.ids = {}
        for name in ("local", "seeded", "filling"):
            w.ids[name] = w.app.ok("server_save", {"input": {
                "name": name, "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
                "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}})
            report = w.app.ok("ssh_host_identity_inspect", {"serverId": w.ids[name]})
            w.app.ok("ssh_host_identity_trust", {"serverId": w.ids[name], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        # Saved through the bridge: the inventory is read again, as the Servers screen's Reload does.
        driver.click("#rail-servers")
        driver.click("#servers-reload")
        wait_until("the saved servers listed", lambda: driver.run(
            "return !!document.querySelector(`.windowed .row[data-server=\"${arguments[0]}\"]`);", w.ids["filling"]))
        w.app.open("health", "#health")
        wait_until("the health screen", lambda: state(w) is not None)
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"health e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"health e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("health e2e", e, peers, lambda: shot("failure"), lambda: json.dumps(state(w) if hasattr(w, "d") else None))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
