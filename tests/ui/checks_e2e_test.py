#!/usr/bin/python3
"""The HTTP check of Network tools and the Checks screen's certificate checks, end to end.

usage: checks_e2e_test.py <kelvantrim> <klv_sshd_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py); peers started here on
free loopback ports: `openssl s_server -www` with a leaf of the test's own authority that ends in
20 days, one already expired and a self-signed one (made with Python's `cryptography`), a Python
HTTP server with a 301 and a page holding "ready", a port that accepts and never speaks, and the
key-login server of klv_sshd_peer,
whose sessions trust the test's authority (SSL_CERT_FILE) and run this machine's curl and
openssl. Screenshots are kept in the artefact folder.
"""
import datetime
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.inventory import Inventory  # noqa: E402
from harness.window import Failure, lock_by_keys, Peers, report_failure, sanitizer_env, set_passphrase, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, unlock, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
LOCK_PASSPHRASE = "checks screens lock passphrase"


def certificate(cn, days, issuer=None, ca=False):
    """A key and certificate ending `days` from now; signed by `issuer` (key, cert) or itself."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    builder = (x509.CertificateBuilder().subject_name(name)
               .issuer_name(issuer[1].subject if issuer else name)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=30))
               .not_valid_after(now + datetime.timedelta(days=days, hours=1)))
    if ca:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    else:
        builder = builder.add_extension(x509.SubjectAlternativeName(
            [x509.DNSName("localhost"), x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))]), critical=False)
    cert = builder.sign(issuer[0] if issuer else key, hashes.SHA256())
    return key, cert


def write_pair(folder, name, pair, chain=None):
    key, cert = pair
    with open(os.path.join(folder, name + ".key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    with open(os.path.join(folder, name + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        if chain:
            f.write(chain.public_bytes(serialization.Encoding.PEM))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tls_server(folder, name):
    port = free_port()
    proc = subprocess.Popen(["openssl", "s_server", "-quiet", "-www", "-accept", f"127.0.0.1:{port}",
                             "-cert", os.path.join(folder, name + ".pem"), "-key", os.path.join(folder, name + ".key")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            return False
    wait_until(f"s_server {name}", up)
    return proc, port


class Web(http.server.BaseHTTPRequestHandler):
    paths = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Web.paths.append(self.path)
        if self.path == "/moved":
            self.send_response(301)
            self.send_header("Location", "/target")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"ready"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Screens(Inventory):
    def open(self, screen, css):
        self.click(f"#rail-{screen}")
        wait_until(f"the {screen} screen", lambda: self.exists(css))

    def fill(self, css, value):
        self.d.run("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                   "e.dispatchEvent(new Event('input', { bubbles: true })); return true;", css, value)

    def choose(self, css, value):
        # A list filled after its form shows (the servers) would read a value set before its
        # option exists back as "" and choose nothing.
        wait_until(f"the choice {value} in {css}", lambda: self.d.run(
            "const e = document.querySelector(arguments[0]);"
            "return !!e && [...e.options].some((o) => o.value === arguments[1]);", css, value))
        self.d.run("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                   "e.dispatchEvent(new Event('change', { bubbles: true })); return true;", css, value)

    def tools(self):
        return self.d.run("return window.__klvTest && window.__klvTest.tools ? window.__klvTest.tools.network : null;")

    def checks(self):
        return self.d.run("return window.__klvTest ? window.__klvTest.checks : null;")

    def text(self, css):
        return self.d.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def http_check(w, url, server=""):
    s = w.s
    s.fill("#nt-url", url)
    s.choose("#nt-run-from", server)
    wait_until("the inputs", lambda: s.tools()["inputs"]["url"] == url and s.tools()["inputs"]["runFrom"] == server)
    before = json.dumps(s.tools()["results"].get("http"))
    had_error = "http" in s.tools()["errors"]
    s.click("#nt-run")
    state = wait_until(f"the check of {url}", lambda: (lambda t: t if t["running"] is None and (
        json.dumps(t["results"].get("http")) != before or ("http" in t["errors"] and not had_error)) else None)(s.tools()), timeout=90)
    if "http" in state["errors"]:
        return {"error": state["errors"]["http"]}
    return state["results"]["http"]["result"]


def case_http(w):
    s = w.s
    s.open("network_tools", "#network-tools-title")
    s.click("#nt-tool-http")
    wait_until("the HTTP check tool", lambda: s.exists("#nt-url"))
    r = http_check(w, f"http://127.0.0.1:{w.web_port}")
    if r.get("status") != 200 or r.get("firstByteMs") is None or r.get("tlsVersion") is not None or r.get("trusted") is not None:
        raise Failure(f"plain http gave {r}")
    w.shot("01-http-plain")
    r = http_check(w, f"http://127.0.0.1:{w.web_port}/moved")
    if r.get("status") != 301 or r.get("location") != "/target" or "/target" in Web.paths:
        raise Failure(f"the redirect gave {r}, the server saw {Web.paths}")
    wait_until("the redirect's status line", lambda: "not followed" in (s.text("#nt-http-status") or ""))
    w.shot("02-http-redirect")
    r = http_check(w, f"https://127.0.0.1:{w.self_port}/")
    if r.get("trusted") is not False or r.get("status") != 200 or not (r.get("error") or "").startswith("certificate not trusted: "):
        raise Failure(f"the self-signed site gave {r}")
    wait_until("the card saying not trusted", lambda: "not trusted" in (s.text("#nt-http-trusted") or ""))
    w.shot("03-http-self-signed")
    r = http_check(w, f"https://127.0.0.1:{w.self_port}/", w.server_id)
    if r.get("trusted") is not False or "curl: (60)" not in (r.get("error") or ""):
        raise Failure(f"the self-signed site from the server gave {r}")
    w.shot("04-http-self-signed-from-server")
    r = http_check(w, "ftp://x", "")
    if r.get("error", {}).get("field") != "url":
        raise Failure(f"ftp://x gave {r}")
    wait_until("the refusal beside the URL", lambda: "only http:// and https://" in (s.text("#nt-error-url") or ""))
    w.shot("05-http-refused")


def new_certificate(w, host, port, from_server, sni=""):
    s = w.s
    if not s.exists("#cert-editor"):
        s.click("#cert-new")
        wait_until("the certificate editor", lambda: s.exists("#cert-editor"))
        # Opened, the editor takes the keys in its first field.
        wait_until("the focus in the server field", lambda: w.d.run("return document.activeElement?.id;") == "cert-server")
    s.choose("#cert-server", w.server_id)
    s.fill("#cert-host", host)
    s.fill("#cert-port", str(port))
    s.fill("#cert-sni", sni)
    if bool(s.checks()["form"]["fromServer"]) != from_server:
        s.click("#cert-from-server")
    wait_until("the form", lambda: (lambda f: f["host"] == host and f["port"] == str(port) and f["fromServer"] == from_server)(s.checks()["form"]))
    count = len(s.checks()["checks"])
    s.click("#cert-save")
    return wait_until("the save", lambda: (lambda c: c if c["formError"] or (c["saved"] and len(c["checks"]) > count) else None)(s.checks()))


def check_now(w, check_id):
    s = w.s
    before = next(c for c in s.checks()["checks"] if c["id"] == check_id)["checkedAt"]
    s.d.run("document.querySelector(`tr[data-check='${arguments[0]}'] .check-now`).click(); return true;", check_id)
    return wait_until("the check", lambda: (lambda c: c if c and c["checkedAt"] != before and check_id not in s.checks()["running"] else None)(
        next((c for c in s.checks()["checks"] if c["id"] == check_id), None)), timeout=90)


def case_certificates(w):
    s = w.s
    w.app.ok("alert_rule_save", {"input": {"metric": "tls_certificate", "comparison": "gte", "threshold": 30,
                                           "consecutive_samples": 1, "cooldown_seconds": 60, "enabled": True}})
    s.open("checks", "#checks-title")
    s.click("#checks-tab-certificates")
    wait_until("the certificates tab", lambda: s.exists("#cert-new"))
    # Refusals beside their fields; the form keeps what was typed.
    for host, port, sni, field in [("-bad", 443, "", "host"), ("127.0.0.1", 0, "", "port"), ("127.0.0.1", 443, "1.2.3.4", "sni")]:
        state = new_certificate(w, host, port, False, sni)
        if (state["formError"] or {}).get("field") != field:
            raise Failure(f"{host}:{port} {sni} gave {state['formError']}")
        wait_until(f"the refusal beside {field}", lambda: s.text(f"#cert-error-{field}"))
        if state["form"]["host"] != host:
            raise Failure("the form lost what was typed")
    w.shot("06-certificate-refused")
    state = new_certificate(w, "127.0.0.1", w.leaf_port, True)
    remote = state["saved"]
    wait_until("the editor's Check now", lambda: s.exists("#cert-check-saved"))
    row = check_now(w, remote)
    days = (row["last"]["expiresAtMs"] - __import__("time").time() * 1000) // 86_400_000
    if row["last"]["state"] != "valid" or days != 20 and days != 19:
        raise Failure(f"the 20-day leaf from the server gave {row}")
    alerts = w.app.ok("operator_alerts_list", {"limit": 100})
    expected = f"TLS certificate of 127.0.0.1:{w.leaf_port} "
    if not any(a["message"].startswith(expected) and (": expires in 20 days" in a["message"] or ": expires in 19 days" in a["message"]) for a in alerts):
        raise Failure(f"no alert {expected!r} in {[a['message'] for a in alerts]}")
    local = new_certificate(w, "127.0.0.1", w.leaf_port, False)["saved"]
    row = check_now(w, local)
    if row["last"]["state"] != "invalid":
        raise Failure(f"the private authority's leaf from here gave {row}")
    expired = new_certificate(w, "127.0.0.1", w.expired_port, True)["saved"]
    row = check_now(w, expired)
    if row["last"]["state"] != "invalid" or not (row["last"]["detail"] or "").startswith("expired on "):
        raise Failure(f"the expired leaf from the server gave {row}")
    s.click("#cert-close")
    w.shot("07-certificates")
    # One rule and one server, three certificates: each keeps an alert of its own, none folded.
    s.open("alerts", "#alerts-screen")
    latest = f"TLS certificate of 127.0.0.1:{w.expired_port} "
    wait_until("the alert on the Alerts screen", lambda: latest in (s.text("#alerts-screen") or "") and ": expired on " in s.text("#alerts-screen"))
    if "\u00d7" in s.text("#alerts-screen"):
        raise Failure(f"certificates folded into one alert: {s.text('#alerts-screen')!r}")
    w.shot("08-alerts")


def health_state(w):
    return w.d.run("return window.__klvTest ? window.__klvTest.healthChecks : null;")


def new_health(w, name, kind, fields, checkboxes=()):
    s = w.s
    if not s.exists("#health-editor"):
        s.click("#hc-new")
        wait_until("the health check editor", lambda: s.exists("#health-editor"))
        wait_until("the focus in the server field", lambda: w.d.run("return document.activeElement?.id;") == "hc-server")
    s.choose("#hc-server", w.server_id)
    s.fill("#hc-name", name)
    s.choose("#hc-kind", kind)
    wait_until("the kind's fields", lambda: health_state(w)["form"]["kind"] == kind)
    for css, value in fields.items():
        if css in ("#hc-method", "#hc-record"):
            s.choose(css, value)
        else:
            s.fill(css, value)
    for css in checkboxes:
        if s.exists(css) and not w.d.run("return document.querySelector(arguments[0]).checked;", css):
            s.click(css)
    count = len(health_state(w)["checks"])
    s.click("#hc-save")
    return wait_until("the health save", lambda: (lambda h: h if h["formError"] or len(h["checks"]) > count else None)(health_state(w)))


def run_health(w, check_id):
    s = w.s
    before = len(next(c for c in health_state(w)["checks"] if c["id"] == check_id)["recent"])
    s.d.run("document.querySelector(`tr[data-health-check='${arguments[0]}'] .run-now`).click(); return true;", check_id)
    return wait_until("the run", lambda: (lambda c: c if c and len(c["recent"]) > before and check_id not in health_state(w)["running"] else None)(
        next((c for c in health_state(w)["checks"] if c["id"] == check_id), None)), timeout=90)["recent"][0]


def saved_named(w, name):
    return next(c for c in health_state(w)["checks"] if c["name"] == name)["id"]


def case_health(w):
    s = w.s
    w.app.ok("alert_rule_save", {"input": {"metric": "check_failed", "comparison": "gte", "threshold": 2,
                                           "consecutive_samples": 1, "cooldown_seconds": 60, "enabled": True}})
    # "Checks…" on the server's detail pane opens the Health checks tab with the server chosen.
    s.open_servers()
    s.click("#servers-reload")  # saved through the bridge after the first load
    s.wait_rows("the saved server", lambda rows: "ck-web" in json.dumps(rows))
    s.click_row("ck-web")
    s.click("#detail-checks")
    wait_until("the health tab for the server", lambda: s.exists("#hc-new") and (health_state(w) or {}).get("form", {}).get("serverId") == w.server_id)
    closed = free_port()
    cases = [
        ("ssh port", "tcp", {"#hc-host": "127.0.0.1", "#hc-port": str(w.sshd_port)}, True, f"connected to 127.0.0.1:{w.sshd_port}"),
        (MARKUP, "tcp", {"#hc-host": "127.0.0.1", "#hc-port": str(closed)}, False, "could not connect: Connection refused"),
        ("ready page", "http", {"#hc-url": f"http://127.0.0.1:{w.web_port}/", "#hc-text": "ready"}, True, "HTTP 200, expected text found"),
        ("moved", "http", {"#hc-url": f"http://127.0.0.1:{w.web_port}/moved"}, False, "HTTP 301 (redirects are not followed), expected 200"),
        ("localhost", "dns", {"#hc-dns-name": "localhost", "#hc-expected": "127.0.0.1"}, True, "A 127.0.0.1"),
        ("v6 loopback", "dns", {"#hc-dns-name": "[::1]", "#hc-record": "AAAA", "#hc-expected": "::1"}, True, "AAAA ::1"),
        ("load", "command", {"#hc-command": "cat /proc/loadavg", "#hc-pattern": "^[0-9]"}, True, "exit code 0, output matched"),
    ]
    for name, kind, fields, ok, detail in cases:
        state = new_health(w, name, kind, fields)
        if state["formError"]:
            raise Failure(f"saving {name} was refused: {state['formError']}")
        result = run_health(w, saved_named(w, name))
        if result["ok"] != ok or result["detail"] != detail:
            raise Failure(f"{name} gave {result}")
    # The second failure in a row of the closed port raises the alert.
    markup_id = saved_named(w, MARKUP)
    run_health(w, markup_id)
    alerts = w.app.ok("operator_alerts_list", {"limit": 100})
    if not any(a["message"].startswith(f'Check "{MARKUP}" failed 2 times in a row on ck-web: ') for a in alerts):
        raise Failure(f"no check_failed alert in {[a['message'] for a in alerts]}")
    wait_until("the check's name shown as text", lambda: MARKUP in (s.text(".checks") or ""))
    if s.d.run("return document.querySelectorAll('.checks img').length;") != 0:
        raise Failure("the check's name was rendered as markup")
    w.shot("09-health-checks")

    # A HEAD request has no body to search: the backend refuses it.
    refused = w.app.invoke("health_check_save", {"input": {"server_id": w.server_id, "name": "head", "spec": {
        "kind": "http", "method": "HEAD", "url": "http://127.0.0.1/", "expected_status": 200, "body_contains": "x", "timeout_secs": 5}}})
    if refused.get("error", {}).get("message") != "a HEAD request has no body to search":
        raise Failure(f"HEAD with a text gave {refused}")
    # A command that changes things is refused until confirmed.
    state = new_health(w, "cleanup", "command", {"#hc-command": "rm -rf /srv/klv-x"})
    if (state["formError"] or {}).get("message") != "the command does not pass the read-only check: confirm that it changes nothing":
        raise Failure(f"the destructive command gave {state['formError']}")
    if state["form"]["command"] != "rm -rf /srv/klv-x":
        raise Failure("the editor lost the command")
    wait_until("the confirmation offered", lambda: s.exists("#hc-changes-nothing"))
    w.shot("10-health-editor-refused")
    state = new_health(w, "cleanup", "command", {"#hc-command": "rm -rf /srv/klv-x"}, ["#hc-changes-nothing"])
    if state["formError"]:
        raise Failure(f"the confirmed command was refused: {state['formError']}")


class SilentPort:
    """A TCP listener on a free loopback port that accepts every connection and never speaks, as a
    TLS server that hangs in its handshake does."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def case_silent_port(w):
    """A certificate check of a port that accepts and never answers ends with its reason, each
    reply arriving long after the page went quiet; Check now again, and the window still answers
    a command and its screens."""
    s = w.s
    s.open("checks", "#checks-title")
    s.click("#checks-tab-certificates")
    wait_until("the certificates tab", lambda: s.exists("#cert-new"))
    # From the server twice (each about 20 s), from this computer once (about 12 s).
    for from_server, times in ((True, 2), (False, 1)):
        check_id = new_certificate(w, "127.0.0.1", w.silent.port, from_server)["saved"]
        for attempt in range(times):
            started = time.monotonic()
            row = check_now(w, check_id)
            if row["last"]["state"] == "valid" or not row["last"].get("detail"):
                raise Failure(f"the silent port (from the server: {from_server}, check {attempt + 1}) gave {row}")
            print(f"checks e2e: the silent port from the {'server' if from_server else 'computer'}: "
                  f"{row['last']['state']}: {row['last']['detail']} after {time.monotonic() - started:.1f} s")
    s.click("#cert-close")
    listed = w.app.ok("tls_checks_list")
    if sum(1 for c in listed if c["port"] == w.silent.port) != 2:
        raise Failure(f"after the late replies tls_checks_list gave {listed}")
    s.click("#checks-tab-health")
    wait_until("the health checks tab after the late replies", lambda: s.exists("#hc-new"))
    w.shot("11-silent-port-window-alive")


def case_lock(w):
    s = w.s
    s.open("checks", "#checks-title")
    s.click("#checks-tab-certificates")
    wait_until("the certificates tab", lambda: s.exists("#cert-new"))
    s.click("#cert-new")
    wait_until("the certificate editor", lambda: s.exists("#cert-editor"))
    s.fill("#cert-host", MARKUP)
    s.fill("#cert-port", "8443")
    set_passphrase(w.d, LOCK_PASSPHRASE)
    lock_by_keys(w.d)
    unlock(w.d, LOCK_PASSPHRASE)
    s.open("checks", "#checks-title")
    wait_until("the editor kept", lambda: s.exists("#cert-editor"))
    kept = w.d.run("return [document.querySelector('#cert-host').value, document.querySelector('#cert-port').value];")
    if kept != [MARKUP, "8443"]:
        raise Failure(f"the editor after the unlock holds {kept}")
    w.app.ok("app_lock_disable", {"passphrase": LOCK_PASSPHRASE})


CASES = [case_http, case_certificates, case_health, case_silent_port, case_lock]


class World:
    pass


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-checks-e2e-")
    peers = peer = driver = web = None
    servers_started = []
    w = World()
    shot = lambda name: None
    ok = False
    try:
        certs = os.path.join(root, "certs")
        os.makedirs(certs)
        ca = certificate("Kelvantrim checks CA", 400, ca=True)
        write_pair(certs, "ca", ca)
        write_pair(certs, "leaf", certificate("localhost", 20, ca), chain=ca[1])
        write_pair(certs, "expired", certificate("localhost", -3, ca), chain=ca[1])
        write_pair(certs, "self", certificate("localhost", 90))
        for name in ["leaf", "expired", "self"]:
            proc, port = tls_server(certs, name)
            servers_started.append(proc)
            setattr(w, name + "_port", port)
        w.silent = SilentPort()
        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Web)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        w.web_port = web.server_address[1]

        os.environ["KLV_SSHD_PEER_SESSION_SSL_CERT_FILE"] = os.path.join(certs, "ca.pem")
        peers = Peers(root)
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        s = Screens(driver)
        sshd = servers["key"]
        server_id = s.ok("server_save", {"input": {
            "name": "ck-web", "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
            "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"]}})
        report = s.ok("ssh_host_identity_inspect", {"serverId": server_id})
        s.ok("ssh_host_identity_trust", {"serverId": server_id, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        w.d, w.app, w.s, w.shot, w.server_id = driver, s, s, shot, server_id
        w.sshd_port = sshd["port"]
        for case in CASES:
            case(w)
            print(f"checks e2e: {case.__name__} passed")
        driver.end()
        ok = True
        print(f"checks e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("checks e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps({"tools": w.s.tools(), "checks": w.s.checks()} if hasattr(w, "s") else None))
    finally:
        for proc in servers_started:
            proc.kill()
            proc.wait()
        if web:
            web.shutdown()
        if hasattr(w, "silent"):
            w.silent.close()
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
