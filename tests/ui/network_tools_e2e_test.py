#!/usr/bin/python3
"""The Network tools screen, end to end.

usage: network_tools_e2e_test.py <kelvantrim> <klv_sshd_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), a saved server on the
loopback sshd of klv_sshd_peer, and listeners of the test on 127.0.0.1. From the Servers screen's
"Network tools…" with the host filled in: ping 127.0.0.1 (2 sent, 2 received), a count-10 ping
cancelled with Escape (its first reply kept, marked Cancelled), a count-3 ping here and from the
server whose first reply shows while it runs, traceroute, DNS lookup, the TCP
probe, the same open ports scanned from here and from the server, and a host "-x" refused beside
its field. Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.inventory import Inventory  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

ESCAPE = "\ue00c"


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def closed_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Screen:
    def __init__(self, driver, app):
        self.d = driver
        self.app = app

    def state(self):
        return self.d.run("return window.__klvTest && window.__klvTest.tools ? window.__klvTest.tools.network : null;")

    def tool(self, name):
        self.d.click(f"#nt-tool-{name}")
        wait_until(f"the {name} tab", lambda: (self.state() or {}).get("inputs", {}).get("tool") == name)

    def set(self, css, value):
        self.d.type(css, value)

    def run_from(self, server_id):
        self.d.run("""const s = document.querySelector('#nt-run-from'); s.value = arguments[0];
                      s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", server_id)
        wait_until("the run-from choice", lambda: self.state()["inputs"]["runFrom"] == server_id)

    def run(self, tool):
        before = json.dumps((self.state() or {}).get("results", {}).get(tool))
        self.d.click("#nt-run")
        return wait_until(f"the {tool} result", lambda: (lambda s: s["running"] is None and (
            json.dumps(s["results"].get(tool)) != before or tool in s["errors"]) and s)(self.state()), timeout=150)

    def result(self, tool):
        return self.state()["results"][tool]["result"]


def ping_and_cancel(w):
    w.screen.tool("ping")
    w.screen.set("#nt-count", "2")
    w.screen.set("#nt-wait", "1")
    w.screen.run("ping")
    r = w.screen.result("ping")
    if (r["transmitted"], r["received"], r["stopped"]) != (2, 2, None):
        raise Failure(f"ping of 127.0.0.1 gave {r}")
    if w.d.text("#nt-ping-sent") != "2" or w.d.text("#nt-ping-received") != "2":
        raise Failure(f"the numbers shown: {w.d.text('#nt-ping-numbers')}")
    if "icmp_seq=2" not in w.d.text("#nt-output"):
        raise Failure(f"the output shown: {w.d.text('#nt-output')!r}")
    w.shot("01-ping")

    w.screen.set("#nt-count", "10")
    w.d.click("#nt-run")
    wait_until("the running ping", lambda: w.app.exists("#nt-cancel") and "of at most 40 s" in (w.d.text("#nt-elapsed") or ""))
    # Past its first reply (it comes at once on loopback), before its second.
    wait_until("a second of running", lambda: "running: 1 s" in (w.d.text("#nt-elapsed") or ""))
    w.shot("02-ping-running")
    w.d.keys(ESCAPE)
    wait_until("the cancelled ping", lambda: w.screen.state()["running"] is None, timeout=30)
    r = w.screen.result("ping")
    if r["stopped"] != "cancelled" or "icmp_seq=1 " not in r["output"]:
        raise Failure(f"the cancelled ping gave {r}")
    if "Cancelled" not in (w.d.text("#nt-stopped") or ""):
        raise Failure(f"the stopped run reads {w.d.text('#nt-stopped')!r}")
    w.shot("03-ping-cancelled")


def ping_replies_as_they_come(w):
    # Three replies a second apart: the first shows while the run goes on, from here and from
    # the server, and the result replaces it at the end.
    w.screen.tool("ping")
    w.screen.set("#nt-host", "127.0.0.1")
    w.screen.set("#nt-count", "3")
    w.screen.set("#nt-wait", "1")
    for server in ["", w.server_id]:
        w.screen.run_from(server)
        w.d.click("#nt-run")
        seen = wait_until("the first reply while the ping runs", lambda: w.d.run("""
            const live = document.querySelector('#nt-live-output');
            const s = window.__klvTest.tools.network;
            return live && live.textContent.includes('icmp_seq=1 ') ? { text: live.textContent, running: s.running !== null } : null;"""),
            timeout=30)
        if not seen["running"]:
            raise Failure(f"the first reply showed only after the run ended: {seen}")
        w.shot("02b-ping-live-" + ("server" if server else "here"))
        wait_until("the streamed ping's end", lambda: w.screen.state()["running"] is None, timeout=60)
        r = w.screen.result("ping")
        if (r["transmitted"], r["received"], r["stopped"]) != (3, 3, None):
            raise Failure(f"the streamed ping from {server or 'here'} gave {r}")
        if w.app.exists("#nt-live-output") or "icmp_seq=3 " not in w.d.text("#nt-output"):
            raise Failure(f"after the run the output reads {w.d.text('#nt-output')!r}")
    w.screen.run_from("")


def traceroute_lookup_probe(w):
    w.screen.tool("traceroute")
    w.screen.run("traceroute")
    hops = w.screen.result("traceroute")["hops"]
    if not hops or hops[0]["hop"] != 1 or hops[0]["address"] != "127.0.0.1":
        raise Failure(f"traceroute of 127.0.0.1 found {hops}")
    if "127.0.0.1" not in w.d.text("#nt-hops tbody"):
        raise Failure(f"the hop table reads {w.d.text('#nt-hops')!r}")
    w.shot("04-traceroute")

    w.screen.tool("dns")
    w.screen.set("#nt-host", "localhost")
    w.screen.run("dns")
    if "127.0.0.1" not in w.screen.result("dns")["addresses"] or "127.0.0.1" not in w.d.text("#nt-addresses"):
        raise Failure(f"the lookup of localhost gave {w.screen.result('dns')}")
    # The record type: AAAA keeps only IPv6 answers.
    types = w.d.run("return [...document.querySelectorAll('#nt-record-type option')].map((o) => o.textContent);")
    if types != ["A and AAAA", "A (IPv4)", "AAAA (IPv6)"]:
        raise Failure(f"the record types offered are {types}")
    w.d.run("const s = document.querySelector('#nt-record-type'); s.value = 'AAAA'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;")
    w.screen.run("dns")
    aaaa = w.screen.result("dns")["addresses"]
    if any(":" not in a for a in aaaa):
        raise Failure(f"the AAAA lookup of localhost gave {aaaa}")
    w.shot("04b-dns-record-type")

    w.screen.tool("probe")
    w.screen.set("#nt-host", "127.0.0.1")
    w.screen.set("#nt-port", str(w.open_ports[0]))
    w.screen.run("probe")
    want = f"Reachable at 127.0.0.1:{w.open_ports[0]}"
    if want not in (w.d.text("#nt-probe") or ""):
        raise Failure(f"the probe reads {w.d.text('#nt-probe')!r}")
    w.screen.set("#nt-port", str(w.closed[0]))
    w.screen.run("probe")
    if "Not reachable" not in w.d.text("#nt-probe") or "Connection refused" not in w.d.text("#nt-probe"):
        raise Failure(f"the closed port reads {w.d.text('#nt-probe')!r}")
    w.shot("05-probe")


def scans_here_and_there(w):
    w.screen.tool("scan")
    ports = ", ".join(str(p) for p in w.open_ports + w.closed) + f", {w.open_ports[0]}"
    w.screen.set("#nt-ports", ports)
    for server in ["", w.server_id]:
        w.screen.run_from(server)
        w.screen.run("scan")
        r = w.screen.result("scan")
        if r["open"] != sorted(w.open_ports) or r["requested"] != len(w.open_ports) + len(w.closed):
            raise Failure(f"the scan from {server or 'here'} gave {r}")
        shown = w.d.run("return [...document.querySelectorAll('#nt-open-ports li')].map((e) => Number(e.textContent));")
        if shown != sorted(w.open_ports):
            raise Failure(f"the open ports shown: {shown}")
        summary = w.d.text("#nt-scan-summary")
        if f"{len(w.open_ports)} of {r['requested']} ports open" not in summary or \
                ("scanned from nt-web" if server else "scanned from this computer") not in summary:
            raise Failure(f"the scan's summary reads {summary!r}")
        w.shot("06-scan-" + ("server" if server else "here"))
    if "recorded in the audit log" not in w.d.text(".network-tools .note"):
        raise Failure("the scan's audit note is missing")


def dash_host_refused(w):
    w.screen.tool("ping")
    w.screen.run_from("")
    w.screen.set("#nt-count", "1")
    w.screen.set("#nt-host", "-x")
    w.d.click("#nt-run")
    shown = w.d.wait_text("#nt-error-host", "host must not start with '-'")
    if shown != "host must not start with '-'":
        raise Failure(f"beside the host: {shown!r}")
    w.shot("07-dash-refused")


CASES = [ping_and_cancel, ping_replies_as_they_come, traceroute_lookup_probe, scans_here_and_there, dash_host_refused]


class World:
    pass


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-nettools-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    sockets = []
    ok = False
    try:
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        sshd = servers["own_home"]
        server_id = app.ok("server_save", {"input": {
            "name": "nt-web", "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
            "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}})
        report = app.ok("ssh_host_identity_inspect", {"serverId": server_id})
        app.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        sockets = [listener() for _ in range(3)]
        w.d, w.app, w.shot, w.server_id = driver, app, shot, server_id
        w.open_ports = sorted(s.getsockname()[1] for s in sockets)
        w.closed = [closed_port() for _ in range(5)]
        w.screen = Screen(driver, app)

        # "Network tools…" on the server's detail pane opens the screen with its host.
        inventory = Inventory(driver)
        inventory.open_servers()
        driver.click("#servers-reload")  # saved through the bridge after the first load
        inventory.wait_rows("the saved server", lambda rows: "nt-web" in json.dumps(rows))
        inventory.click_row("nt-web")
        driver.click("#detail-network-tools")
        wait_until("the network tools with the host", lambda: (w.screen.state() or {}).get("inputs", {}).get("host") == sshd["host"])
        if driver.run("return document.querySelector('#nt-host').value;") != sshd["host"]:
            raise Failure("the host field is not filled in")
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"network tools e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"network tools e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("network tools e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(w.screen.state() if hasattr(w, "screen") else None))
    finally:
        for s in sockets:
            s.close()
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
