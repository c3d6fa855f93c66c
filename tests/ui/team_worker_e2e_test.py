#!/usr/bin/python3
"""Team access and presence from the background sync cycle, end to end.

usage: team_worker_e2e_test.py <kelvantrim> <klv_team_peer> <klv_sshd_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), pointed through the
automation file at klv_team_peer, with klv_sshd_peer --access as the organisation's server. This
account signs in and turns encrypted sync on; every cycle starts from the Sync screen's "Sync now"
(the background worker's path); the Organization screen's own Sync now is never pressed.

- V (the peer's second device, an administrator of Acme) grants web-2 on the namespace server;
  one cycle brings it into Servers, which is open meanwhile and was never reloaded, before the
  Organization screen was ever opened. After V's work the terminal logs in as klv-alice.
- A shared note saved here waits to upload until the next cycle; key material is refused and
  nothing is written.
- An edit saved here while V edits the same note: after a cycle the note says two people changed
  it and shows both versions, V's named; keeping one and saving clears the conflict.
- W reports a terminal on web-2: after a cycle the Servers row shows W's chip and the terminal
  pane "Also here: w@example.com (terminal)"; the upload names this device's terminal on web-2's
  reference and nothing else; the Files screen on web-2 adds a file browser (and says who else
  is there) until its tab closes, and in a detached window until that window closes. With "Show
  my presence to my team" off the upload is empty and W still shows; a document for another
  device, or an unsigned one, takes W's chip away.
- GET /v1/orgs answering 500 shows "Team access: The sync service is unavailable (HTTP 500)."
  on the Sync screen (and "Background team access: …" on Organization) with the log line "team
  access sync failed: …" until a good cycle clears it.
- Replace this device's key… asks about Acme with Cancel focused; Cancel sends nothing.
- Confirming the replacement announces the new key with ssh-keygen -lf's fingerprint of it;
  after V's device installs it web-2 signs in as klv-alice again and the old key is refused.
- Started again with its runtime keys folder emptied, the application restores the member key
  from its sealed copy in its first cycle, and web-2 signs in as klv-alice.
- A grant for web-2 that only the service holds (no sealed grant item) brings no server here,
  and V's pass skips it with grant_details_missing without signing in to the server.
- The organisation revokes web-2 and V's pass locks the account: the next cycle, with no
  Organization screen open, takes web-2 out of Servers and stops its tunnel, and a strict ssh
  with the member key is refused.
- No recorded body holds the note's text, klv-alice or the server's host name.
Screenshots are kept in the artefact folder. Standard library only.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import sync as sync_steps  # noqa: E402
from harness.organization import open_screen, run_team_test, text_of, V_USER, verify_pinned  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.tools import echoes, EchoListener, new_tunnel, tunnel_rows, wait_status  # noqa: E402
from harness.window import Failure, free_port, log_text, start_app, wait_until  # noqa: E402

NOTE = "Disk at 91% on /var"
MINE = "Disk cleaned, 40% on /var"
THEIRS = "Disk at 97% on /var, paged ops"
CONFLICT = "Two people changed this note at the same time. Both versions are below: keep what you want and save."
SECRET_REFUSAL = ("Shared notes are visible to your organization and must not contain a password, private key "
                  "or token. Remove it and save again.")


class World:
    pass


def uploads(w):
    return w.peer.say(f"presence-uploads {w.acme}")["uploads"]


def sync_now(w):
    """Starts a cycle from the Sync screen, as an operator would."""
    w.d.click("#rail-sync")
    w.d.click("#sync-now")


def open_terminal_when_ready(w):
    """Opens web-2's terminal from the access tab once the grant is ready, and returns its pane.

    The tab can still show the status of an account document older than the one the last cycle
    asked for (a cycle a change nudged may have fetched it before V's device reported), so a
    "Ready" there may be followed by "Waiting for access": then another cycle brings the newer
    document, and the terminal is opened again."""
    status = f"#org-access tr[data-grant=\"{w.grant}\"] [data-role=status]"
    def opened():
        open_screen(w, "access")
        wait_until("web-2 ready", lambda: text_of(w, status) == "Ready", timeout=60)
        before = {p["sessionId"] for p in w.app.panes()}
        w.d.click(f"#org-access tr[data-grant=\"{w.grant}\"] [data-action=open-terminal]")
        def outcome():
            new = [p["sessionId"] for p in w.app.panes() if p["sessionId"] not in before]
            if new:
                return new
            # Refused: the tab has read the grant again and shows it being set up.
            waiting = text_of(w, status) != "Ready" and "Waiting for access" in (w.d.text("#org-access") or "")
            return "waiting" if waiting else None
        got = wait_until("the new pane", outcome, timeout=60)
        if got == "waiting":
            sync_now(w)
            return None
        return got[0]
    return wait_until("web-2's terminal opened with the document its cycle brought", opened, timeout=240, every=0.5)


def row(w, css=""):
    return f"#servers-tree [data-server=\"{w.grant}\"]{(' ' + css) if css else ''}"


def chips(w):
    return w.d.run(f"return Array.from(document.querySelectorAll({json.dumps(row(w, '.presence-chip'))}),"
                   " (c) => [c.textContent, c.getAttribute('title')]);")


def dismiss_toasts(w):
    """Closes the notices, which sit over the bottom of the screen where Settings' controls are."""
    w.d.run("document.querySelectorAll('.toast button.close').forEach((b) => b.click());")
    wait_until("no notice shown", lambda: not w.d.run("return !!document.querySelector('.toast');") or None)


def set_up(w):
    w.sync = sync_steps.Sync(w)
    sync_steps.set_up(w)
    w.acme = w.peer.info["orgs"]["acme"]


def announced(w):
    return any(r["method"] == "PUT" and r["path"].endswith("/access/my-key") for r in w.peer.requests()["requests"])


def granted_from_the_cycle(w):
    # V makes Acme's vaults; this device's first cycle announces its member key, so that V's work
    # can provision web-2 (a namespace server) for it as klv-alice before the grant reaches here.
    access = w.sshd["access"]
    saved = w.peer.say(f"v access-server {access['host']} {access['port']} {access['user']} {access['key']} {access['host_key']}")
    me = w.peer.info["user_id"]
    vault = w.peer.say(f"v create access {me}")
    inventory = w.peer.say("v create inventory")
    passed = w.peer.say("v pass")
    if "error" in saved or "error" in vault or "error" in inventory or "error" in passed:
        raise Failure(f"the second device could not make Acme's vaults: {saved} {vault} {inventory} {passed}")
    # V sealed this account's vaults: they open once V's key is verified here.
    sync_now(w)
    verify_pinned(w, V_USER, timeout=150)
    sync_now(w)
    # Sync now, or the regular cycle a minute later when the one Sync now asked for came while
    # the set-up's own cycle still ran.
    wait_until("the member key announced", lambda: announced(w) or None, timeout=150)
    granted = w.peer.say(f"v grant {vault['vault']} {inventory['vault']}")
    w.peer.say("v pass")
    worked = w.peer.say("v work")
    w.grant, w.ref, w.inventory = granted["grant"], granted["ref"], inventory["vault"]
    outcomes = [o for o in worked.get("work", []) if o["grant_id"] == w.grant]
    if "error" in granted or not outcomes or outcomes[0]["outcome"] != "ok":
        raise Failure(f"the second device could not provision web-2: {granted} {worked}")
    w.peer.say("v pass")
    # Servers is open (and stays loaded) while the cycle runs on the Sync screen.
    w.d.click("#rail-servers")
    wait_until("the Servers screen", lambda: w.app.exists("#servers-tree"))
    loads = w.d.run("return performance.getEntriesByType('navigation').length;")
    sync_now(w)
    w.d.click("#rail-servers")
    # The grant becomes a server once both its sealed item and the signed account document hold
    # it; when the document arrives only after the cycle Sync now asked for, the regular cycle a
    # minute later brings it.
    wait_until("web-2 among the servers", lambda: w.app.exists(row(w)), timeout=150)
    if w.d.run("return performance.getEntriesByType('navigation').length;") != loads:
        raise Failure("the page was reloaded")
    w.shot("01-granted-from-the-cycle")
    # The cycle that brought web-2 read the account document again: the grant is ready and the
    # terminal opens as klv-alice.
    w.session = open_terminal_when_ready(w)
    w.app.wait_buffer(w.session, r"\$ ?$|#|klv-alice", "a prompt on web-2")
    w.app.type_into(w.session, "id -un\r")
    w.app.wait_buffer(w.session, r"^klv-alice\s*$", "klv-alice signed in")


def shared_note(w):
    w.d.click("#rail-servers")
    w.d.click(row(w))
    wait_until("the shared note", lambda: w.app.exists("#shared-note-draft"))
    # The palette's entry brings the note into view with the keys in it.
    w.d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
    w.d.type("#palette-input", "Shared note of this server")
    wait_until("the palette's entry", lambda: w.d.run(
        "return Array.from(document.querySelectorAll('#palette-list li .title'), (t) => t.textContent)[0] === 'Shared note of this server' || null;"))
    w.d.keys("\ue007")  # Enter
    wait_until("the keys in the shared note", lambda: w.d.run("return document.activeElement?.id === 'shared-note-draft' || null;"))
    w.d.type("#shared-note-draft", "key: -----BEGIN OPENSSH PRIVATE KEY-----")
    wait_until("the draft held", lambda: "BEGIN OPENSSH" in (w.d.run("return document.querySelector('#shared-note-draft').value;") or ""))
    w.d.click("#shared-note-save")
    w.d.wait_text("#shared-note-error-text", SECRET_REFUSAL)
    if w.app.exists("#shared-note-edited"):
        raise Failure("a refused note was written")
    w.d.type("#shared-note-draft", NOTE)
    wait_until("the draft held", lambda: w.d.run("return document.querySelector('#shared-note-draft').value;") == NOTE)
    w.d.click("#shared-note-save")
    w.d.wait_text("#shared-note-pending", "Waiting to upload")
    w.shot("02-shared-note-waiting")
    sync_now(w)
    w.d.click("#rail-servers")
    wait_until("the note uploaded", lambda: not w.app.exists("#shared-note-pending"), timeout=60)
    w.d.wait_text("#shared-note-edited", "Edited by")
    w.shot("03-shared-note-uploaded")


def draft(w):
    # None while the note reloads (after a cycle the editor is mounted again).
    return w.d.run("return document.querySelector('#shared-note-draft')?.value ?? null;")


def note_conflict(w):
    # This side's edit waits to upload while V, an administrator, edits the same note: the cycle
    # keeps both, and the note shows each version with its editor.
    w.d.click("#rail-servers")
    w.d.click(row(w))
    wait_until("the uploaded note", lambda: draft(w) == NOTE or None)
    w.d.type("#shared-note-draft", MINE)
    wait_until("the draft held", lambda: draft(w) == MINE)
    w.d.click("#shared-note-save")
    w.d.wait_text("#shared-note-pending", "Waiting to upload")
    edited = w.peer.say(f"v note {w.inventory} {w.ref} {THEIRS}")
    if "error" in edited or edited.get("was") != NOTE:
        raise Failure(f"V could not edit the note: {edited}")
    sync_now(w)
    w.d.click("#rail-servers")
    wait_until("the conflict shown", lambda: w.d.text("#shared-note-conflict") == CONFLICT or None, timeout=60)
    versions = lambda: w.d.run("return Array.from(document.querySelectorAll('#shared-note-versions .shared-note-version'),"
                               " (v) => [v.querySelector('p').textContent, v.querySelector('pre').textContent.trim()]);")
    got = wait_until("both versions", lambda: versions() if len(versions()) == 2 else None)
    if sorted(t for _, t in got) != sorted([MINE, THEIRS]) or not any("v@example.com" in e for e, t in got if t == THEIRS):
        raise Failure(f"the versions read {got!r}")
    w.d.run("document.querySelector('#shared-note').scrollIntoView({block: 'start'});")
    w.shot("03b-shared-note-conflict")
    # Keeping one version and saving resolves it.
    keep = [i for i, (_, t) in enumerate(got) if t == MINE][0]
    w.d.run(f"document.querySelectorAll('#shared-note-versions [data-action=keep-version]')[{keep}].click();")
    wait_until("the kept version in the draft", lambda: (draft(w) or "").strip() == MINE or None)
    w.d.click("#shared-note-save")
    wait_until("the conflict resolved", lambda: not w.app.exists("#shared-note-conflict"))
    w.d.wait_text("#shared-note-pending", "Waiting to upload")
    # Uploaded before the next case, whose cycle would otherwise meet this one still running.
    sync_now(w)
    w.d.click("#rail-servers")
    wait_until("the kept version uploaded", lambda: draft(w) is not None and not w.app.exists("#shared-note-pending") or None, timeout=150)
    # The editor is mounted again after the cycle; it then holds the kept text and no conflict.
    wait_until("the kept version kept", lambda: (not w.app.exists("#shared-note-conflict") and (draft(w) or "").strip() == MINE) or None)


def presence(w):
    w.peer.say(f"w presence {w.ref} terminal")
    sync_now(w)
    w.d.click("#rail-servers")
    got = wait_until("W's chip on web-2", lambda: chips(w) or None, timeout=60)
    if len(got) != 1 or got[0][0] != "W" or not got[0][1].startswith("w@example.com — terminal since "):
        raise Failure(f"the chips read {got!r}")
    mine = wait_until("this device's terminal uploaded", lambda: [u["sessions"] for u in uploads(w) if u["sessions"]] or None)
    if [(s["kind"], s["server_ref"]) for s in mine[-1]] != [("terminal", w.ref)] or set(mine[-1][0]) != {"kind", "server_ref", "started_at"}:
        raise Failure(f"the upload reads {mine[-1]!r}")
    w.shot("04-presence-chip")
    w.d.click("#rail-terminals")
    w.d.wait_text(f".pane[data-session=\"{w.session}\"] .also-here", "Also here: w@example.com (terminal)")
    w.shot("05-also-here")

    # A file browser on web-2 joins the terminal in the upload, with W in the Files header; closing
    # the Files tab takes it out again.
    w.d.click("#rail-servers")
    w.d.click(row(w))
    w.d.click("#detail-files")
    w.d.wait_text("#files-title ~ .also-here", "Also here: w@example.com (terminal)")
    w.shot("05b-files-also-here")
    kinds = lambda: [sorted(s["kind"] for s in u["sessions"]) for u in uploads(w)]
    reported = lambda: sorted(s["kind"] for s in w.d.run("return window.__klvTest.presenceReported ?? [];"))
    # The page reports 500 ms after its tabs last changed; the cycle publishes what it holds.
    wait_until("the file browser reported", lambda: reported() == ["files", "terminal"] or None)
    sync_now(w)
    wait_until("the terminal and the file browser uploaded", lambda: ["files", "terminal"] in kinds() or None, timeout=60)
    w.d.click("button.tab-action[aria-label='Close Files']")
    wait_until("the file browser no longer reported", lambda: reported() == ["terminal"] or None)
    count = len(uploads(w))
    sync_now(w)
    wait_until("the file browser left the upload", lambda: len(uploads(w)) > count and kinds()[-1] == ["terminal"] or None, timeout=60)

    # The same from a detached window: its file browser on web-2 joins the upload, reported under
    # that window's label; closing the window takes it out again.
    main = w.d.request("GET", w.d.s("/window"))
    handles = lambda: set(w.d.request("GET", w.d.s("/window/handles")))
    w.d.click("#rail-servers")
    w.d.click(row(w))
    w.d.click("#detail-files")
    w.d.wait_text("#files-title ~ .also-here", "Also here: w@example.com (terminal)")
    before = handles()
    w.d.click("button.tab-action[aria-label='Move Files to a new window']")
    [detached] = wait_until("the detached window", lambda: handles() - before or None)
    w.d.request("POST", w.d.s("/window"), {"handle": detached})
    # The detached window's Files screen starts without a server: web-2 is chosen there.
    wait_until("web-2 in the detached window's picker", lambda: w.d.run(
        "return !!document.querySelector(`#remote-server option[value='${arguments[0]}']`);", w.grant))
    w.d.run("const s = document.querySelector('#remote-server'); s.value = arguments[0];"
            " s.dispatchEvent(new Event('change', { bubbles: true }));", w.grant)
    w.d.wait_text("#files-title ~ .also-here", "Also here: w@example.com (terminal)")
    wait_until("the detached file browser reported", lambda: reported() == ["files"] or None)
    w.shot("05c-files-detached")
    w.d.request("POST", w.d.s("/window"), {"handle": main})
    count = len(uploads(w))
    sync_now(w)
    wait_until("the detached file browser uploaded", lambda: len(uploads(w)) > count and kinds()[-1] == ["files", "terminal"] or None, timeout=60)
    w.d.request("POST", w.d.s("/window"), {"handle": detached})
    w.d.request("DELETE", w.d.s("/window"))
    w.d.request("POST", w.d.s("/window"), {"handle": main})
    wait_until("the detached window closed", lambda: detached not in handles() or None)
    count = len(uploads(w))
    sync_now(w)
    wait_until("the closed window's file browser left the upload", lambda: len(uploads(w)) > count and kinds()[-1] == ["terminal"] or None, timeout=60)

    # Sharing off: the upload is empty and W still shows.
    w.d.click("#rail-settings")
    dismiss_toasts(w)
    box = "#setting-presence_sharing_enabled"
    wait_until("the presence box, as stored", lambda: w.d.run(f"return document.querySelector('{box}')?.checked === true || null;"))
    # Brought to the middle of the screen first: at its bottom edge the click can miss the box; a
    # click that lands while the screen draws its settings again can be lost: click until clear.
    def cleared():
        state = w.d.run(f"const b = document.querySelector('{box}'); if (b) b.scrollIntoView({{block: 'center'}}); return b ? b.checked : null;")
        if state is True:
            w.d.click(box)
        return w.d.run(f"return document.querySelector('{box}')?.checked === false || null;")
    wait_until("the box cleared", cleared, every=0.5)
    w.d.click("#settings-save")
    w.d.wait_toast("Settings saved.")
    # W's laptop uploads again (its entries count for two minutes after each upload).
    w.peer.say(f"w presence {w.ref} terminal")
    count = len(uploads(w))
    sync_now(w)
    wait_until("an empty upload", lambda: len(uploads(w)) > count and uploads(w)[-1]["sessions"] == [] or None, timeout=60)
    w.d.click("#rail-servers")
    wait_until("W's chip with sharing off", lambda: [c[0] for c in chips(w)] == ["W"] or None, timeout=60)

    # A document for another device, then an unsigned one: W's chip goes.
    for verb in ("presence-forge", "presence-unsigned"):
        w.peer.say(f"presence-ok {w.acme}")
        w.peer.say(f"w presence {w.ref} terminal")
        sync_now(w)
        w.d.click("#rail-servers")
        wait_until("W's chip again", lambda: chips(w) or None, timeout=60)
        w.peer.say(f"{verb} {w.acme}")
        sync_now(w)
        w.d.click("#rail-servers")
        wait_until(f"no chip after {verb}", lambda: chips(w) == [] or None, timeout=60)
    w.peer.say(f"presence-ok {w.acme}")


def team_error(w):
    w.peer.say("fail-orgs 500")
    sync_now(w)
    w.d.wait_text("#sync-team-error", "Team access: The sync service is unavailable (HTTP 500).")
    w.shot("06-team-error")
    open_screen(w)
    w.d.wait_text("#organization-team-error", "Background team access: The sync service is unavailable (HTTP 500).")
    w.shot("07-team-error-organization")
    line = "team access sync failed: The sync service is unavailable (HTTP 500)."
    wait_until("the log line", lambda: line in log_text(w.peers.home) or None)
    w.peer.say("ok-orgs")
    sync_now(w)
    wait_until("the error cleared", lambda: not w.app.exists("#sync-team-error"), timeout=60)


def replace_key_confirmation(w):
    # The question names the organisation and Cancel has the keys: pressing it sends nothing.
    open_screen(w, "access")
    before = len(w.peer.requests()["requests"])
    w.d.click("#org-access [data-action=replace-key]")
    w.d.wait_text("#org-replace-key-text", "Make a new member key for <b>Acme</b> & Co?")
    wait_until("Cancel focused", lambda: w.d.run("return document.activeElement?.id === 'org-replace-key-cancel' || null;"))
    w.shot("08-replace-key-confirmation")
    w.d.click("#org-replace-key-cancel")
    wait_until("the dialog closed", lambda: not w.app.exists("#org-replace-key-dialog"))
    sent = [r for r in w.peer.requests()["requests"][before:] if r["path"].endswith("/access/my-key")]
    if sent:
        raise Failure(f"Cancel announced a key: {sent!r}")


def key_puts(w):
    return [r for r in w.peer.requests()["requests"] if r["method"] == "PUT" and r["path"].endswith("/access/my-key")]


def member_key_files(w):
    # The member key of Acme as the runtime keys folder holds it: <item id>/org-<organisation>.
    return glob.glob(os.path.join(w.peers.root, "run", "kelvantrim", "keys", "*", "org-" + w.acme))


def strict_ssh(w, key):
    """`id -un` as klv-alice on the access server with this key alone, the host key pinned and no
    prompt: the server's own verdict on the key, without the application."""
    a = w.sshd["access"]
    folder = tempfile.mkdtemp(prefix="strict-ssh-", dir=w.peers.root)
    known, identity = os.path.join(folder, "known_hosts"), os.path.join(folder, "id")
    with open(a["host_key"]) as f:
        kind, blob = f.read().split()[:2]
    with open(known, "w") as f:
        f.write(f"[{a['host']}]:{a['port']} {kind} {blob}\n")
    shutil.copyfile(key, identity)
    os.chmod(identity, 0o600)
    return subprocess.run(["ssh", "-F", "/dev/null", "-i", identity, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                           "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={known}", "-o", "ConnectTimeout=30",
                           "-p", str(a["port"]), f"klv-alice@{a['host']}", "id -un"],
                          capture_output=True, text=True, timeout=120)


def new_key_logs_in(w):
    # Confirming announces the new member key with ssh-keygen's fingerprint of it; once V's device
    # has installed it, web-2 opens with it and the old key is refused.
    open_screen(w, "access")
    old = member_key_files(w)
    if len(old) != 1 or strict_ssh(w, old[0]).stdout.strip() != "klv-alice":
        raise Failure(f"the member key before its replacement: {old!r}")
    kept = os.path.join(w.peers.root, "old-member-key")
    shutil.copyfile(old[0], kept)
    count = len(key_puts(w))
    w.d.click("#org-access [data-action=replace-key]")
    wait_until("the confirm button", lambda: w.d.run("return document.querySelector('#org-replace-key-confirm')?.disabled === false || null;"))
    w.d.click("#org-replace-key-confirm")
    wait_until("the dialog closed", lambda: not w.app.exists("#org-replace-key-dialog"))
    # The command publishes the key itself, before it answers.
    wait_until("the new key announced", lambda: len(key_puts(w)) > count or None)
    fresh = member_key_files(w)
    if len(fresh) != 1 or fresh == old:
        raise Failure(f"the key files after the replacement: {fresh!r} (before {old!r})")
    listed = subprocess.run(["ssh-keygen", "-lf", fresh[0]], capture_output=True, text=True, check=True).stdout.split()
    sent = json.loads(key_puts(w)[-1]["body"])
    if sent != {"fingerprint": listed[1]}:
        raise Failure(f"announced {sent!r}; ssh-keygen -lf reads {listed!r}")
    w.peer.say("v pass")
    worked = w.peer.say("v work")
    outcomes = [o for o in worked.get("work", []) if o["grant_id"] == w.grant]
    if "error" in worked or not outcomes or outcomes[0]["outcome"] != "ok":
        raise Failure(f"the second device could not install the new key: {worked}")
    w.peer.say("v pass")
    refused = strict_ssh(w, kept)
    if refused.returncode == 0 or "klv-alice" in refused.stdout:
        raise Failure(f"the old key still signs in: {refused.stdout!r} {refused.stderr!r}")
    sync_now(w)
    session = open_terminal_when_ready(w)
    w.app.wait_buffer(session, r"\$ ?$|#|klv-alice", "a prompt on web-2 with the new key")
    w.app.type_into(session, "id -un\r")
    w.app.wait_buffer(session, r"^klv-alice\s*$", "klv-alice signed in with the new key")
    w.shot("09-new-key-signed-in")


def restart_restores_the_key(w):
    # Restarted with its runtime keys folder emptied (as a reboot does), the application has no
    # member key file until its first cycle restores it from the sealed copy; web-2 then signs in.
    # The key's sealed copy is on the service first: a key file lost before that cannot come back.
    [path] = member_key_files(w)
    item = os.path.basename(os.path.dirname(path))
    me = w.peer.info["user_id"]
    uploaded = lambda: any(i["item_id"] == item and not i["deleted"]
                           for v in w.peer.say("sync-state")["sync_state"].get(me, {}).get("vaults", []) for i in v["items"])
    if not uploaded():
        sync_now(w)
    wait_until("the member key's sealed copy uploaded", lambda: uploaded() or None, timeout=150)
    with open(path + ".pub") as f:
        public = f.read().split()[:2]
    # The terminals closed first, so that the window closes without asking about them.
    w.d.click("#rail-terminals")
    wait_until("no terminal open", lambda: w.d.run(
        "const b = document.querySelector('.pane .pane-close'); if (b) b.click(); return !b;") and not w.app.panes() or None)
    w.d.end()
    wait_until("the application gone", lambda: not w.d.instances(w.exe) or None, timeout=120)
    keys = os.path.join(w.peers.root, "run", "kelvantrim", "keys")
    for name in os.listdir(keys):
        entry = os.path.join(keys, name)
        shutil.rmtree(entry) if os.path.isdir(entry) and not os.path.islink(entry) else os.remove(entry)
    start_app(w.d, w.exe, w.peers.home)
    w.app = App(w.d)
    announced_before = len(key_puts(w))
    # The worker's first cycle starts with the application.
    restored = wait_until("the member key restored", lambda: member_key_files(w) or None, timeout=150)
    with open(restored[0] + ".pub") as f:
        again = f.read().split()[:2]
    # The same key from its sealed copy, not a new one.
    if restored != [path] or again != public:
        raise Failure(f"the key after the restart is {restored!r} {again!r}, before {path!r} {public!r}")
    open_screen(w, "access")
    wait_until("web-2 ready", lambda: text_of(w, f"#org-access tr[data-grant=\"{w.grant}\"] [data-role=status]") == "Ready", timeout=60)
    before = {p["sessionId"] for p in w.app.panes()}
    w.d.click(f"#org-access tr[data-grant=\"{w.grant}\"] [data-action=open-terminal]")
    session = wait_until("the new pane", lambda: [p["sessionId"] for p in w.app.panes() if p["sessionId"] not in before])[0]
    w.app.wait_buffer(session, r"\$ ?$|#|klv-alice", "a prompt on web-2 after the restart")
    w.app.type_into(session, "id -un\r")
    w.app.wait_buffer(session, r"^klv-alice\s*$", "klv-alice signed in after the restart")
    if len(key_puts(w)) != announced_before:
        raise Failure("a key was announced after the restart")
    w.shot("09b-restored-key-signed-in")


def service_only_grant(w):
    # A grant only the service vouches for: pending in this account's signed document and in V's
    # grant list, with no sealed grant item anywhere. This device writes no server for it, and V's
    # pass skips it with grant_details_missing without signing in to the server.
    a = w.sshd["access"]
    log = os.path.join(os.path.dirname(a["host_key"]), "sshd.log")

    def logins():
        with open(log, errors="replace") as f:
            return f.read().count(f"Accepted publickey for {a['user']}")

    forged = w.peer.say(f"forge-grant {w.peer.info['user_id']} {w.ref}")["grant"]
    in_document = lambda: any(g["id"] == forged for g in w.app.ok("access_overview")["claim_grants"])
    # This device administers Acme too: its own pass meets the grant, which has it read the signed
    # document again; the cycle after that has the grant in hand.
    count = len(uploads(w))
    sync_now(w)
    wait_until("a cycle after the forged grant", lambda: len(uploads(w)) > count or None, timeout=150)
    wait_until("the forged grant in this device's document", lambda: in_document() or None, timeout=60)
    count = len(uploads(w))
    sync_now(w)
    wait_until("a cycle with the forged grant in the document", lambda: len(uploads(w)) > count or None, timeout=150)
    if any(s["id"] == forged for s in w.app.ok("servers_list")):
        raise Failure("a server was written for a grant no sealed item vouches for")
    before = logins()
    if before == 0:
        raise Failure(f"{log} holds none of V's sign-ins, not even the provisioning's")
    worked = w.peer.say("v work")
    outcomes = [o for o in worked.get("work", []) if o["grant_id"] == forged]
    if not outcomes or (outcomes[0]["outcome"], outcomes[0]["code"]) != ("skipped", "grant_details_missing"):
        raise Failure(f"V's work on the forged grant reads {worked!r}")
    if logins() != before:
        raise Failure("V's pass signed in to the server for the forged grant")


def revoked_in_the_background(w):
    # A tunnel runs through web-2 when the organisation revokes it (lock) and V's pass locks
    # klv-alice: the next cycle, with Servers shown and no Organization screen open, takes web-2
    # away and stops the tunnel, and the member key no longer signs in.
    w.echo = EchoListener()
    w.d.click("#rail-tunnels")
    wait_until("the Tunnels screen", lambda: w.d.run("return !!document.querySelector('#tunnels-new');"))
    w.d.click("#tunnels-new")
    wait_until("web-2 offered to the new tunnel", lambda: w.d.run(
        "return !!document.querySelector(`#tunnel-form select[name=serverId] option[value=\"${arguments[0]}\"]`);", w.grant))
    listen = free_port()
    before = new_tunnel(w.d, w.grant, "local", listen, w.echo.port)
    wait_until("the new tunnel's row", lambda: {r["id"] for r in tunnel_rows(w.d)} - before, timeout=60)
    [tunnel] = [r["id"] for r in tunnel_rows(w.d) if r["id"] not in before]
    wait_status(w.d, tunnel, "active")
    wait_until("an echo through web-2", lambda: echoes(listen), timeout=30)
    w.d.run("document.querySelector(\"button.tab-action[aria-label='Close Organization']\")?.click();")
    wait_until("the Organization screen closed", lambda: not w.app.exists("button.tab-action[aria-label='Close Organization']"))
    key = next(s for s in w.app.ok("servers_list") if s["id"] == w.grant)["private_key_path"]
    if strict_ssh(w, key).stdout.strip() != "klv-alice":
        raise Failure("the member key does not sign in before the revoke")
    w.peer.say(f"revoke {w.grant} lock")
    worked = w.peer.say("v work")
    outcomes = [o for o in worked.get("work", []) if o["grant_id"] == w.grant]
    if not outcomes or outcomes[0]["op"] != "revoke" or outcomes[0]["outcome"] != "ok":
        raise Failure(f"the second device's revoke reads {worked!r}")
    w.peer.say("v pass")
    w.d.click("#rail-servers")
    wait_until("web-2 among the servers", lambda: w.app.exists(row(w)))
    loads = w.d.run("return performance.getEntriesByType('navigation').length;")
    sync_now(w)
    w.d.click("#rail-servers")
    wait_until("web-2 gone from Servers", lambda: not w.app.exists(row(w)), timeout=150)
    if w.d.run("return performance.getEntriesByType('navigation').length;") != loads:
        raise Failure("the page was reloaded")
    if any(s["id"] == w.grant for s in w.app.ok("servers_list")):
        raise Failure("web-2 is still among the servers")
    w.shot("10-revoked-in-the-background")
    # Stopped, not only forgotten: the forward's port is closed and the row gone.
    wait_until("the forward through web-2 closed", lambda: not echoes(listen))
    if any(t["id"] == tunnel for t in w.app.ok("tunnels_list")):
        raise Failure("the tunnel on web-2 is still listed")
    refused = strict_ssh(w, key)
    if refused.returncode == 0 or "klv-alice" in refused.stdout:
        raise Failure(f"the member key still signs in after the revoke: {refused.stdout!r}")


def nothing_readable_on_the_wire(w):
    host = w.sshd["access"]["host"]
    for r in w.peer.requests()["requests"]:
        for secret in (NOTE, "klv-alice", "web-2", "OPENSSH PRIVATE"):
            if secret in r["body"]:
                raise Failure(f"{r['method']} {r['path']} carried {secret!r}")
        if r["path"].endswith("/presence") and host in r["body"]:
            raise Failure("a presence upload named the host")


CASES = [set_up, granted_from_the_cycle, shared_note, note_conflict, presence, team_error, replace_key_confirmation,
         new_key_logs_in, restart_restores_the_key, service_only_grant, revoked_in_the_background,
         nothing_readable_on_the_wire]


def main():
    exe, peer_exe, sshd_exe, artefacts, suppressions = sys.argv[1:6]
    return run_team_test("team worker", CASES, World(), exe, peer_exe, artefacts, suppressions, (sshd_exe, ["--access"]))

if __name__ == "__main__":
    sys.exit(main())
