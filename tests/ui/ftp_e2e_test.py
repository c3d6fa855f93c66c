#!/usr/bin/python3
"""The FTP pane of the Files screen, end to end.

usage: ftp_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) against two real FTP
servers on 127.0.0.1: vsftpd with explicit TLS forced (anonymous, its certificate from a CA made
here and trusted through CURL_CA_BUNDLE) and pyftpdlib without TLS (tests/ui/ftp_peer.py). Servers
are saved with server_save (password login, the password in the Secret Service).

On vsftpd: the pane lists, makes a folder, renames a file onto an existing name through Replace,
gives a download back with equal bytes, shows a name made of markup as text, and deletes after
the question. On pyftpdlib: the unencrypted question; Cancel leaves the refusal in the pane,
Continue lists and shows the badge, the mode is changed with the boxes and digits in step, the
local pane's files are uploaded, and a file is duplicated from the rows' menu. On a server of the
tests' own that misbehaves (tests/files/access/hostile_ftp_peer.py): the note of the names left out
of a listing, and Cancel of a download that trickles. Screenshots of the pane and the question are kept.
Standard library only.
"""
import filecmp
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App  # noqa: E402
from harness.window import CTRL_DOWN, CTRL_UP, ENTER, Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
DELETE_KEY = "\ue017"
PEER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ftp_peer.py")
HOSTILE_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "files", "access", "hostile_ftp_peer.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    def accepts():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False
    wait_until(f"a server on port {port}", accepts)


def make_ca(folder):
    """A CA and a leaf for 127.0.0.1 (EC P-256) with the openssl tool; the CA file's path."""
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True, cwd=folder)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "2", "-subj", "/CN=klv ftp test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem",
        "-out", "leaf.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "cert.pem", "-days", "2", "-extfile", "ext")
    return os.path.join(folder, "ca.pem")


def start_vsftpd(peers, folder):
    """vsftpd with TLS forced for anonymous logins; (port, the writable folder, the CA file)."""
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    root = os.path.join(folder, "root")
    os.makedirs(os.path.join(root, "pub"))
    os.makedirs(os.path.join(folder, "empty"))
    os.chmod(root, 0o755)
    ftp = pwd.getpwnam("ftp")
    os.chown(os.path.join(root, "pub"), ftp.pw_uid, ftp.pw_gid)
    ca = make_ca(folder)
    port = free_port()
    conf = os.path.join(folder, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(f"""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
no_anon_password=YES
anon_root={root}
secure_chroot_dir={folder}/empty
pasv_enable=YES
seccomp_sandbox=NO
xferlog_enable=NO
dirmessage_enable=NO
connect_from_port_20=NO
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file={folder}/cert.pem
rsa_private_key_file={folder}/key.pem
""")
    os.chmod(conf, 0o600)
    peers.spawn(["/usr/sbin/vsftpd", conf], env=dict(os.environ))
    wait_port(port)
    return port, os.path.join(root, "pub"), ca


def start_pyftpd(peers, folder, user, password):
    """pyftpdlib without TLS; (port, its root)."""
    root = os.path.join(folder, "root")
    os.makedirs(root)
    port_file = os.path.join(folder, "port")
    peers.spawn(["/usr/bin/python3", PEER_SCRIPT, "--root", root, "--port-file", port_file,
                 "--log", os.path.join(folder, "commands.log"), "--user", user, "--password", password], env=dict(os.environ))
    wait_until("pyftpdlib's port", lambda: os.path.exists(port_file))
    with open(port_file) as f:
        return int(f.read()), root


def start_hostile(peers, folder):
    """The tests' misbehaving FTP server: names that cannot be shown, files sent 2 bytes a second."""
    os.makedirs(folder)
    port_file = os.path.join(folder, "port")
    peers.spawn(["/usr/bin/python3", HOSTILE_SCRIPT, "--port-file", port_file, "--mode", "slow,badnames"], env=dict(os.environ))
    wait_until("the hostile peer's port", lambda: os.path.exists(port_file))
    with open(port_file) as f:
        return int(f.read())


class World:
    def __init__(self, driver, app, peers, shot):
        self.driver = driver
        self.app = app
        self.peers = peers
        self.shot = shot
        self.facts = {}

    def save_ftp_server(self, name, port, user, password):
        return self.app.ok("server_save", {"input": {
            "name": name, "host": "127.0.0.1", "port": 22, "ftp_port": port, "username": user,
            "auth_type": "password", "secret": password, "protocols": ["ftp"]}})

    def ftp(self):
        return self.driver.run("return window.__klvTest && window.__klvTest.ftp ? window.__klvTest.ftp : null;") or {}

    def files(self):
        return self.driver.run("return window.__klvTest && window.__klvTest.files ? window.__klvTest.files : null;") or {}

    def wait_ftp(self, what, check):
        return wait_until(what, lambda: (lambda f: f if f and not f.get("loading") and check(f) else None)(self.ftp()))

    def choose(self, server_id):
        value = f"ftp:{server_id}"
        wait_until("the FTP server in the picker", lambda: self.driver.run(
            "return !!document.querySelector(`#remote-server option[value='${arguments[0]}']`);", value))
        self.driver.run("""const s = document.querySelector('#remote-server'); s.value = arguments[0];
            s.dispatchEvent(new Event('change', { bubbles: true }));""", value)
        wait_until("the FTP pane", lambda: self.ftp().get("serverId") == server_id)

    def select(self, side, names):
        pane = "#ftp-pane" if side == "ftp" else f"#{side}-pane"
        for i, name in enumerate(names):
            self.driver.run("""const row = document.querySelector(`${arguments[0]} .file-row[data-name="${CSS.escape(arguments[1])}"]`);
                row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, ctrlKey: arguments[2] }));""", pane, name, i > 0)

    def type_into(self, css, text):
        self.driver.run("""const e = document.querySelector(arguments[0]); e.focus(); e.value = arguments[1];
            e.dispatchEvent(new Event('input', { bubbles: true }));""", css, text)

    def local_go(self, path):
        self.driver.run("document.querySelector('#local-pane .windowed').focus();")
        self.driver.keys(CTRL_DOWN, "l", CTRL_UP)
        wait_until("the local path box", lambda: self.app.exists("#local-path"))
        self.type_into("#local-path", path)
        self.driver.keys(ENTER)
        wait_until(f"the local pane at {path}", lambda: (self.files().get("local") or {}).get("location") == path)

    def rows(self):
        return self.ftp().get("rows", [])


def vsftpd_pane(w):
    port, pub, ca = w.facts["vsftpd"]
    server = w.save_ftp_server("ftp-tls", port, "anonymous", "guest-passphrase-7")
    # The servers are saved before the screen first lists them.
    w.facts["plain_server"] = w.save_ftp_server("ftp-plain", w.facts["pyftpd"][0], "klv", "pl4in-pass")
    w.facts["hostile_server"] = w.save_ftp_server("ftp-hostile", w.facts["hostile"], "tester", "h0stile-pass-9")
    local = os.path.realpath(os.path.join(w.peers.home, "outbox"))
    os.makedirs(local)
    with open(os.path.join(local, "report.txt"), "wb") as f:
        f.write(os.urandom(200000))
    with open(os.path.join(local, "other.txt"), "w") as f:
        f.write("replace me\n")
    with open(os.path.join(local, MARKUP), "w") as f:
        f.write("markup\n")
    w.driver.click("#rail-files")
    wait_until("the local pane", lambda: (w.files().get("local") or {}).get("location"))
    w.local_go(local)
    w.choose(server)
    w.wait_ftp("the FTP root", lambda f: f["location"] == "/" and f["rows"] == ["pub"])
    w.select("ftp", ["pub"])
    w.driver.run("document.querySelector('#ftp-pane .windowed').focus();")
    w.driver.keys(ENTER)
    w.wait_ftp("pub opened", lambda f: f["location"] == "/pub" and f["rows"] == [])

    # New folder.
    w.driver.click("#ftp-new-folder")
    wait_until("the name box", lambda: w.app.exists("#ftp-create-name"))
    w.type_into("#ftp-create-name", "box")
    w.driver.keys(ENTER)
    w.wait_ftp("the new folder", lambda f: f["rows"] == ["box"])
    if not os.path.isdir(os.path.join(pub, "box")):
        raise Failure("the folder was not made on the server")

    # The files arrive the way vsftpd would have written them. (Uploads run on pyftpdlib below:
    # vsftpd 3.0.3 under OpenSSL 3 now and then answers a TLS upload with 426 when curl closes the
    # data connection without a close_notify.)
    ftp = pwd.getpwnam("ftp")
    for name in ("report.txt", "other.txt", MARKUP):
        shutil.copyfile(os.path.join(local, name), os.path.join(pub, name))
        os.chown(os.path.join(pub, name), ftp.pw_uid, ftp.pw_gid)
    w.driver.click("#ftp-refresh")
    w.wait_ftp("the files", lambda f: sorted(f["rows"]) == sorted(["box", "report.txt", "other.txt", MARKUP]))
    shown = w.driver.run("return Array.from(document.querySelectorAll('#ftp-pane .file-row .name-text'), (e) => e.textContent);")
    if MARKUP not in shown or w.driver.run("return document.querySelectorAll('#ftp-pane img').length;") != 0:
        raise Failure(f"the markup name is not shown as text: {shown}")

    # Rename onto an existing name: the question offers Replace.
    w.select("ftp", ["report.txt"])
    w.driver.run("document.querySelector('#ftp-pane .windowed').focus();")
    w.driver.keys("\ue032")  # F2
    wait_until("the rename box", lambda: w.app.exists("#ftp-rename-name"))
    w.type_into("#ftp-rename-name", "other.txt")
    w.driver.keys(ENTER)
    wait_until("Replace offered", lambda: w.app.exists("#ftp-rename-replace"))
    text = w.driver.text("#ftp-rename-exists")
    if "/pub/other.txt already exists" not in text:
        raise Failure(f"the rename refusal reads {text!r}")
    w.shot("01-ftp-rename-replace")
    w.driver.click("#ftp-rename-replace")
    w.wait_ftp("the replaced file", lambda f: "report.txt" not in f["rows"] and "other.txt" in f["rows"] and not f["renaming"])
    if not filecmp.cmp(os.path.join(local, "report.txt"), os.path.join(pub, "other.txt"), shallow=False):
        raise Failure("Replace did not put the renamed file in place")

    # Download back into the local pane's folder with the screen's own "← Download", which acts
    # on the FTP pane as shown (the pane has no toolbar of its own for it), after its question.
    w.select("ftp", ["other.txt"])
    if w.app.exists("#ftp-download") or w.app.exists("#ftp-upload"):
        raise Failure("the FTP pane has a second Download or Upload beside the screen's")
    w.driver.click("#files-download")
    wait_until("the replace question", lambda: w.app.exists("#ftp-replace"))
    w.driver.click("#ftp-replace-confirm")
    wait_until("the download", lambda: filecmp.cmp(os.path.join(local, "report.txt"), os.path.join(local, "other.txt"), shallow=False))
    if [n for n in os.listdir(local) if ".klv-part-" in n]:
        raise Failure("a part file was left on this computer")
    w.shot("02-ftp-pane")

    # Delete after the question that names the entries.
    w.select("ftp", ["box", MARKUP])
    w.driver.run("document.querySelector('#ftp-pane .windowed').focus();")
    w.driver.keys(DELETE_KEY)
    wait_until("the delete question", lambda: w.app.exists("#ftp-delete"))
    names = w.driver.run("return Array.from(document.querySelectorAll('#ftp-delete li'), (e) => e.textContent);")
    if sorted(names) != sorted(["box", MARKUP]):
        raise Failure(f"the delete question names {names}")
    w.driver.click("#ftp-delete-confirm")
    w.wait_ftp("the deleted rows", lambda f: f["rows"] == ["other.txt"])
    if os.path.exists(os.path.join(pub, "box")) or os.path.exists(os.path.join(pub, MARKUP)):
        raise Failure("the deleted entries are still on the server")


def ftp_only_address(w):
    """A server reached only over FTP is named by its FTP port in the tree and the terminal picker,
    never by the SSH port its record also holds."""
    port, _ = w.facts["pyftpd"]
    w.driver.click("#rail-servers")
    # The servers were saved through the bridge, behind the tree's back.
    w.driver.click("#servers-reload")
    want = f"klv@127.0.0.1:{port}"
    def tree_target():
        return w.driver.run("""const li = [...document.querySelectorAll('.server-name')].find((n) => n.textContent === 'ftp-plain');
            return li ? li.parentElement.querySelector('.server-target')?.textContent : null;""")
    wait_until("the FTP server in the tree", lambda: tree_target() is not None)
    if tree_target() != want:
        raise Failure(f"the tree names the FTP-only server {tree_target()!r}, not {want!r}")
    w.shot("03a-ftp-only-in-the-tree")

    # The editor with only FTP ticked: no SSH port, key, encoding or SSH options, and it saves
    # with what FTP needs.
    w.driver.click("#server-new")
    wait_until("the editor", lambda: w.app.exists("#server-editor"))
    w.driver.click("#protocol-ssh")
    w.driver.click("#protocol-ftp")
    wait_until("the FTP port field", lambda: w.app.exists("#editor-ftp-port"))
    for gone in ("#editor-port", "#editor-key", "#editor-encoding", "#editor-forward-agent", "#editor-auth option[value='key']"):
        if w.app.exists(gone):
            raise Failure(f"with only FTP ticked the editor shows {gone}")
    w.type_into("#editor-name", "ftp-editor")
    w.type_into("#editor-host", "127.0.0.1")
    w.type_into("#editor-username", "klv")
    w.type_into("#editor-ftp-port", str(port))
    w.type_into("#editor-password", "pl4in-pass")
    w.shot("03b-ftp-only-editor")
    w.driver.click("#editor-save")
    saved = wait_until("the FTP-only server saved", lambda: next((s for s in w.app.ok("servers_list") if s["name"] == "ftp-editor"), None))
    if saved["protocols"] != ["ftp"] or saved["ftp_port"] != port or saved["auth_type"] != "password":
        raise Failure(f"the editor saved {saved}")
    w.driver.click("#rail-terminals")
    # The screen loads the first time it opens: look for its picker only once it is there.
    wait_until("the terminals screen", lambda: w.app.exists(".term-tabs"))
    if not w.app.exists(".term-empty"):
        w.driver.click("#terminal-new")
    wait_until("the picker", lambda: w.app.exists(".server-list"))
    shown = w.driver.run("""return [...document.querySelectorAll('.server-list li')].filter((li) => li.querySelector('.server-name').textContent === 'ftp-plain')
        .map((li) => li.querySelector('.mono').textContent);""")
    if shown and shown != [want]:
        raise Failure(f"the terminal picker names the FTP-only server {shown}")
    if w.app.exists(".dialog"):
        w.driver.run("document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));")
        wait_until("the picker closed", lambda: not w.app.exists(".dialog"))
    w.driver.click("#rail-files")


def pyftpd_pane(w):
    port, root = w.facts["pyftpd"]
    with open(os.path.join(root, "a.txt"), "w") as f:
        f.write("A\n")
    os.chmod(os.path.join(root, "a.txt"), 0o644)
    server = w.facts["plain_server"]
    w.choose(server)
    wait_until("the unencrypted question", lambda: w.app.exists("#ftp-plain"))
    text = w.driver.text("#ftp-plain-text")
    want = f"ftp-plain (127.0.0.1:{port}) does not offer encrypted FTP. If you continue, your FTP user name, password and files cross the network unencrypted."
    if text != want:
        raise Failure(f"the question reads {text!r}")
    if w.driver.run("return document.activeElement && document.activeElement.id;") != "ftp-plain-cancel":
        raise Failure("Cancel is not the default of the question")
    w.shot("03-ftp-unencrypted-question")
    w.driver.click("#ftp-plain-cancel")
    f = w.wait_ftp("the refusal in the pane", lambda f: f["listError"])
    if "does not offer encrypted FTP (AUTH TLS)" not in f["listError"] or f["unencrypted"]:
        raise Failure(f"after Cancel the pane shows {f}")
    w.driver.click("#ftp-pane .pane-retry")
    wait_until("the question again", lambda: w.app.exists("#ftp-plain"))
    w.driver.click("#ftp-plain-continue")
    w.wait_ftp("the plain listing", lambda f: f["rows"] == ["a.txt"] and f["unencrypted"])
    if not w.app.exists("#ftp-unencrypted") or not w.app.exists("#ftp-require-encryption"):
        raise Failure("the Unencrypted badge or Require encryption again is missing")

    # Change mode: the digits and the boxes in step.
    w.select("ftp", ["a.txt"])
    w.driver.click("#ftp-chmod")
    wait_until("the mode dialog", lambda: w.app.exists("#ftp-mode"))
    # pyftpdlib's MLSD sends no unix.mode: the listing shows no mode (not one that grants
    # nothing), and the dialog starts from the usual 644.
    shown = w.driver.run("return document.querySelector('#ftp-pane .file-row[data-name=\"a.txt\"] .file-permissions')?.textContent;")
    if shown != "":
        raise Failure(f"the listing shows the mode pyftpdlib did not send as {shown!r}")
    if w.driver.run("return document.querySelector('#ftp-mode-octal').value;") != "644":
        raise Failure("the mode dialog does not start from 644 for a mode the server did not tell")
    w.type_into("#ftp-mode-octal", "640")
    boxes = w.driver.run("return Array.from({length: 9}, (_, i) => document.querySelector('#ftp-mode-' + i).checked);")
    if boxes != [True, True, False, True, False, False, False, False, False]:
        raise Failure(f"the boxes for 640 are {boxes}")
    w.driver.click("#ftp-mode-2")
    if w.driver.run("return document.querySelector('#ftp-mode-octal').value;") != "740":
        raise Failure("a box did not change the digits")
    w.shot("04-ftp-mode")
    w.driver.click("#ftp-mode-apply")
    wait_until("the mode on the server", lambda: os.stat(os.path.join(root, "a.txt")).st_mode & 0o777 == 0o740)
    w.app.wait_gone("#ftp-mode", "the mode dialog to close")

    # Upload from the local pane: three files, one at a time, each through a part file.
    local = os.path.realpath(os.path.join(w.peers.home, "outbox"))
    w.select("local", ["report.txt", "other.txt", MARKUP])
    w.driver.click("#files-upload")
    w.wait_ftp("the uploads", lambda f: sorted(f["rows"]) == sorted(["a.txt", "report.txt", "other.txt", MARKUP]) and not f["status"])
    for name in ("report.txt", "other.txt", MARKUP):
        if not filecmp.cmp(os.path.join(local, name), os.path.join(root, name), shallow=False):
            raise Failure(f"the uploaded {name} differs")
    if [n for n in os.listdir(root) if ".klv-part-" in n]:
        raise Failure("a part file was left on the server")

    # Duplicate from the rows' menu.
    w.driver.run("""const row = document.querySelector('#ftp-pane .file-row[data-name="other.txt"]');
        row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 900, clientY: 300 }));""")
    wait_until("the rows' menu", lambda: w.app.exists("#ftp-menu-duplicate"))
    if not w.app.exists("#ftp-menu-require-encryption"):
        raise Failure("the menu lacks Require encryption again")
    w.shot("05-ftp-menu")
    w.driver.click("#ftp-menu-duplicate")
    w.wait_ftp("the duplicate", lambda f: "other (copy).txt" in f["rows"])
    if not filecmp.cmp(os.path.join(root, "other.txt"), os.path.join(root, "other (copy).txt"), shallow=False):
        raise Failure("the duplicate differs from its source")


def hostile_pane(w):
    """A server listing names no path can be made of and trickling its files: the pane says how
    many names it left out, and Cancel ends the running download with nothing left behind."""
    server = w.facts["hostile_server"]
    w.choose(server)
    wait_until("the unencrypted question", lambda: w.app.exists("#ftp-plain"))
    w.driver.click("#ftp-plain-continue")
    w.wait_ftp("the listing", lambda f: f["rows"] == ["good.txt"])
    note = w.driver.text("#ftp-left-out")
    if note != '3 entries are not shown: their names hold "/" or are "." or "..", which no path on this computer can name':
        raise Failure(f"the left-out note reads {note!r}")
    w.shot("06-ftp-left-out")

    local = os.path.realpath(os.path.join(w.peers.home, "outbox"))
    w.select("ftp", ["good.txt"])
    w.driver.click("#files-download")
    wait_until("the running copy's Cancel", lambda: w.app.exists("#ftp-cancel-copy"))
    wait_until("the download's part file", lambda: [n for n in os.listdir(local) if ".klv-part-" in n])
    w.shot("07-ftp-copy-running")
    w.driver.click("#ftp-cancel-copy")
    w.wait_ftp("the cancelled copy", lambda f: f["error"] == "the FTP copy was cancelled" and not f["status"])
    if w.app.exists("#ftp-cancel-copy"):
        raise Failure("Cancel is still offered after the copy ended")
    left = [n for n in os.listdir(local) if "good.txt" in n]
    if left:
        raise Failure(f"the cancelled download left {left}")
    w.shot("08-ftp-copy-cancelled")


CASES = [vsftpd_pane, ftp_only_address, pyftpd_pane, hostile_pane]


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-ftp-e2e-")
    os.chmod(root, 0o755)
    peers = driver = world = None
    shot = None
    ok = False
    try:
        peers = Peers(root)
        vsftpd = start_vsftpd(peers, os.path.join(root, "vsftpd"))
        pyftpd = start_pyftpd(peers, os.path.join(root, "pyftpd"), "klv", "pl4in-pass")
        hostile = start_hostile(peers, os.path.join(root, "hostile"))
        driver = start_webdriver(peers, {"CURL_CA_BUNDLE": vsftpd[2], **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        world = World(driver, App(driver), peers, shot)
        world.facts["vsftpd"] = vsftpd
        world.facts["pyftpd"] = pyftpd
        world.facts["hostile"] = hostile
        for case in CASES:
            case(world)
            print(f"ftp e2e: {case.__name__} passed")
        driver.end()
        ok = True
        print(f"ftp e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("ftp e2e", e, peers, lambda: shot("failure"), lambda: json.dumps(world.ftp() if world else None))
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
