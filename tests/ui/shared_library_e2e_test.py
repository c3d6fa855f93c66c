#!/usr/bin/python3
"""The organisation's shared library, end to end.

usage: shared_library_e2e_test.py <kelvantrim> <klv_team_peer> <klv_sshd_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), pointed through the
automation file at klv_team_peer, whose second device V (an administrator of Acme) shares the
vault with this account. After the sign-in and the set-up of encrypted sync, the Shared library
tab of the Organization screen says that nothing is shared yet and that the first publish creates
the library; publishing a local runbook creates the shared vault with version 1, a changed copy
becomes version 2 and restoring version 1 records version 3 naming it. V's device lists the
runbook at version 3 with the restored text. The Runbooks screen lists it under "Shared by your
organization" with what the account may do, runs nothing it should not and copies it into the
own library; the local runbook's Share with Acme… offers the update of the shared one, version 4. Removing it from the library empties it here and, after V's next pass, there. In Beta, where
the account is a member, a runbook V publishes is listed without Run after Sync now once V narrows
the account's level to view, and with Run after the next once V gives use back. An
incident shared with Acme (not offered for Beta, where the account is a member) reaches V's
device and leaves it when sharing stops. A production recording is shared from the Recordings
screen, listed on its Shared with my organization tab as the account's own, played here and on
V's device (the stored password masked in both), and removed
with the local file kept. A snippet V shares is listed on the Snippets screen after Sync now, run
on web-1 (a loopback sshd) with its output streamed into the window, and copied into the own snippets, whose Share with Acme… offers to update it or share it anew. No request the service received holds the runbook's name or YAML, the
incident's title or the recording's text. Screenshots are kept in the
artefact folder. Standard library only.
"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import sync as sync_steps  # noqa: E402
from harness.organization import model, press_sync_now, run_team_test, V_USER, verify_pinned, World  # noqa: E402




from harness.window import DATA, Failure, wait_until  # noqa: E402

NAME = "Rotate the web logs"
FIRST = f"name: {NAME}\nsteps: [{{name: rotate, command: 'logrotate -f /etc/logrotate-web.conf'}}]\n"
SECOND = f"name: {NAME}\nsteps: [{{name: rotate, command: 'logrotate -v /etc/logrotate-web.conf'}}]\n"


def lib(w):
    return w.d.run("return window.__klvTest && window.__klvTest.sharedLibrary ? window.__klvTest.sharedLibrary : null;") or {}


def items(w):
    return lib(w).get("items") or []


def choose(w, css, value):
    wait_until(css, lambda: w.d.run("const s = document.querySelector(arguments[0]); return !!s && Array.from(s.options).some((o) => o.value === arguments[1]);", css, value))
    w.d.run("""const s = document.querySelector(arguments[0]); s.value = arguments[1];
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", css, value)


def versions_of(w):
    listed = items(w)
    return [v["number"] for v in listed[0]["versions"]] if listed else []


def open_library(w):
    w.d.click("#rail-organization")
    wait_until("the Organization screen", lambda: model(w) is not None)
    w.d.click("#organization-tab-library")
    wait_until("the shared library", lambda: lib(w).get("library") is not None)


def set_up(w):
    w.sync = sync_steps.Sync(w)
    sync_steps.set_up(w)
    # V's device exists before the vault does, so that the first publish shares its key with V.
    reply = w.peer.say("v pass")
    if "error" in reply:
        raise Failure(f"the second device could not start: {reply}")
    w.local = w.app.ok("runbook_save", {"id": None, "name": NAME, "description": "", "contentYaml": FIRST})


def publish_versions_and_restore(w):
    open_library(w)
    acme = w.peer.info["orgs"]["acme"]
    choose(w, "#shared-org", acme)
    wait_until("the Acme library", lambda: lib(w).get("org") == acme and lib(w).get("library") is not None)
    w.d.wait_text("#shared-empty", "Publishing the first item creates the shared library.")
    w.d.click("#shared-publish-runbook")
    choose(w, "#shared-publish-local", w.local)
    w.d.click(".shared-publish-go[data-item='']")
    wait_until("the first version", lambda: versions_of(w) == [1])
    w.d.wait_text("#shared-notice", f"{NAME} is shared.")
    w.vault = lib(w)["library"]["vault_id"]
    if w.vault is None:
        raise Failure("publishing did not create the shared vault")
    first = items(w)[0]
    if first["name"] != NAME or first["versions"][0]["author"] != "ops@example.com":
        raise Failure(f"the shared item reads {first}")
    w.d.wait_text(".shared-item-permissions", "view, run or copy, change, approve, manage")

    w.app.ok("runbook_save", {"id": w.local, "name": NAME, "description": "", "contentYaml": SECOND})
    w.d.click(".shared-item-publish")
    choose(w, "#shared-publish-local", w.local)
    w.d.click(f".shared-publish-go[data-item='{first['item_id']}']")
    wait_until("version 2", lambda: versions_of(w) == [2, 1])
    if items(w)[0]["content"] != SECOND:
        raise Failure("the new version does not carry the changed YAML")

    w.d.click(".shared-item-versions")
    w.d.click(".shared-version[data-number='1'] .shared-version-restore")
    w.d.wait_text(".confirm", "Make version 1 current again? It is recorded as version 3.")
    w.d.click(".shared-version-restore-yes")
    wait_until("version 3", lambda: versions_of(w) == [3, 2, 1])
    current = items(w)[0]
    if current["versions"][0]["restored_from"] != 1 or current["content"] != FIRST:
        raise Failure(f"the restore recorded {current['versions'][0]}")
    w.d.click(".shared-item-versions")
    w.d.click(".shared-item-versions")
    w.d.wait_text(".shared-version[data-number='3']", "restored from version 1")
    w.shot("01-library-with-versions")
    w.item = current["item_id"]


def key_sent_to_v(w):
    """The times this device sent the library's key, sealed, to V."""
    path = f"/vaults/{w.vault}/members/{V_USER}"
    return sum(1 for r in w.peer.requests()["requests"] if r["method"] == "PUT" and r["path"].endswith(path))


def seen_on_another_device(w):
    # The publish met V waiting for the library's key; it goes to V once V's key is verified here,
    # and not before.
    if key_sent_to_v(w):
        raise Failure("the key went to V before V's key was verified")
    verify_pinned(w, V_USER)
    # The first pass after the verification seals it: Sync now's, or a background pass that an
    # earlier change asked for and that runs before or beside it (Sync now then finds V no longer
    # waiting, or the service refuses its seal as one it holds). Either way the service got it.
    passed = w.app.ok("access_sync_now")
    if V_USER in passed.get("unverified", []) or passed.get("sealed") not in (0, 1) or not key_sent_to_v(w):
        raise Failure(f"the key did not go to V: {passed}")
    reply = w.peer.say("v list-shared")
    if reply.get("runbooks") != [{"name": NAME, "content_yaml": FIRST, "latest": 3}]:
        raise Failure(f"V's device lists {reply}")


def on_the_runbooks_screen(w):
    w.d.click("#rail-runbooks")
    wait_until("the shared runbook", lambda: w.app.exists(f"#rb-shared-list li[data-id='{w.item}']"))
    w.d.wait_text(f"#rb-shared-list li[data-id='{w.item}']", "view, run or copy, change")
    w.d.click(f"#rb-shared-list li[data-id='{w.item}']")
    w.d.wait_text("#rb-shared-note", "Shared by your organization")
    if not w.app.exists("#rb-run-button") or w.app.exists("#rb-tab-edit"):
        raise Failure("a shared runbook the account may use shows no Run, or offers its editor")
    w.shot("02-shared-runbook")
    before = len(w.app.ok("runbooks_list"))
    w.d.click("#rb-shared-copy")
    w.d.wait_toast(f"{NAME} was copied into your library.")
    wait_until("the copy", lambda: len(w.app.ok("runbooks_list")) == before + 1)
    # The copy is named apart from the local runbook of the same name, on the screen too.
    listed = w.app.ok("runbooks_list")
    copies = [r for r in listed if r["id"] != w.local and r["name"].startswith(NAME)]
    if [r["name"] for r in copies] != [f"{NAME} (copy)"] or copies[0]["content_yaml"] != FIRST:
        raise Failure(f"the copy reads {copies}")
    w.d.wait_text(f"#rb-list li[data-id='{copies[0]['id']}']", f"{NAME} (copy)")
    w.shot("02b-copied-runbook")

    # The local runbook's own Share offers the update of the shared one of its name.
    acme = w.peer.info["orgs"]["acme"]
    w.d.click(f"#rb-list li[data-id='{w.local}']")
    w.d.click(f".rb-share-open[data-org='{acme}']")
    w.d.wait_text("#rb-share-choices", f"Update {NAME}")
    w.d.click(f".rb-share-go[data-item='{w.item}']")
    w.d.wait_toast(f"{NAME} is shared with")
    latest = [i for i in w.app.ok("access_shared_list", {"orgId": acme}) if i["item_id"] == w.item]
    if not latest or latest[0]["versions"][0]["number"] != 4 or latest[0]["content"] != SECOND:
        raise Failure(f"the update from the Runbooks screen gave {latest}")


REFUSED_RUN = "Your organization does not let you run or copy it. Ask an organization admin, or whoever manages it, for access."


def set_own_levels(w, levels):
    """Permissions… of the shared runbook: this account's own row set to `levels`, saved."""
    open_library(w)
    wait_until("the item", lambda: len(items(w)) == 1)
    w.d.click(".shared-item-permissions-open")
    me = f".shared-permissions .permission-row[data-kind='user'][data-id='{w.peer.info['user_id']}']"
    wait_until("this account's row", lambda: w.app.exists(me))
    for level in ("view", "use", "edit", "approve", "manage"):
        box = f"{me} .permission-{level}"
        if w.d.run(f"return document.querySelector({json.dumps(box)}).checked;") != (level in levels):
            w.d.click(box)
            wait_until(f"{level} {'checked' if level in levels else 'cleared'}",
                       lambda: w.d.run(f"return document.querySelector({json.dumps(box)}).checked;") == (level in levels))
    w.d.click(".shared-permissions-save")
    w.d.wait_text(".shared-permissions-answer", "Saved. Members see the change after their account document is refreshed.")
    w.d.click(".shared-permissions-close")
    w.app.wait_gone(".shared-permissions", "the Permissions dialog to close")


def shared_row(w):
    return f"#rb-shared-list li[data-id='{w.item}']"


def permission_limited_run(w):
    # The owner narrows its own level on the runbook to "view": the saved permissions reach this
    # device's signed document at once, so the Runbooks screen offers no Run and a preview is
    # refused; "use" gives Run back.
    set_own_levels(w, {"view"})
    w.d.click("#rail-runbooks")
    wait_until("the runbook at view", lambda: w.d.run(
        f"return document.querySelector({json.dumps(shared_row(w))})?.textContent ?? '';").endswith("view"))
    w.d.click(shared_row(w))
    w.d.wait_text("#rb-shared-note", "Shared by your organization")
    if w.app.exists("#rb-run-button"):
        raise Failure("a runbook the account may only view offers Run")
    w.shot("02b-permission-limited-runbook")
    refused = w.app.invoke("runbook_preview_saved", {"runbookId": w.item})
    if "error" not in refused or refused["error"].get("message") != REFUSED_RUN:
        raise Failure(f"the preview of a view-only runbook answered {refused}")
    set_own_levels(w, {"view", "use"})
    w.d.click("#rail-runbooks")
    wait_until("the runbook at use", lambda: "run or copy" in (w.d.run(
        f"return document.querySelector({json.dumps(shared_row(w))})?.textContent ?? '';") or ""))
    w.d.click(shared_row(w))
    wait_until("Run again", lambda: w.app.exists("#rb-run-button"))
    if "error" in w.app.invoke("runbook_preview_saved", {"runbookId": w.item}):
        raise Failure("the preview is still refused with use")
    # Everything again, so that the removal below may change it.
    set_own_levels(w, {"view", "use", "edit", "approve", "manage"})


BETA_NAME = "beta-check"
BETA_YAML = f"name: {BETA_NAME}\nsteps: [{{name: hello, command: 'echo beta-check'}}]\n"


def member_sees_a_permission_change(w):
    # In Beta, where this account is a member, V publishes a runbook and narrows this account's
    # level on it to "view" on the service: the next Sync now reads the account document first,
    # so the runbook is listed without Run at once; "use" set by V gives Run back after the next.
    folder = tempfile.mkdtemp(prefix="klv-beta-runbook-", dir=w.peers.home)
    path = os.path.join(folder, BETA_NAME + ".yaml")
    with open(path, "w") as f:
        f.write(BETA_YAML)
    published = w.peer.say(f"v publish beta runbook {path}")
    if "error" in published:
        raise Failure(f"V could not publish in Beta: {published}")
    item = published["item"]
    row = f"#rb-shared-list li[data-id='{item}']"
    row_text = lambda: w.d.run(f"return document.querySelector({json.dumps(row)})?.textContent ?? '';") or ""

    def levels_after_sync_now(levels, what, done):
        said = w.peer.say(f"v permissions beta runbook {item} U {levels}")
        if "error" in said:
            raise Failure(f"V could not set the levels: {said}")
        w.d.click("#rail-organization")
        press_sync_now(w, f"Sync now ({levels})", lambda lines: True)
        wait_until(what, lambda: done(next((r for r in w.app.ok("runbooks_shared_list") if r["id"] == item), None)),
                   timeout=120)
        w.d.click("#rail-runbooks")
        wait_until("the Beta runbook's row", lambda: w.app.exists(row))
        w.d.click(row)
        w.d.wait_text("#rb-shared-note", "Shared by your organization")

    levels_after_sync_now("view", "the runbook at view", lambda r: r is not None and r["permissions"] == ["view"])
    if not row_text().endswith("view") or w.app.exists("#rb-run-button"):
        raise Failure(f"a runbook this member may only view reads {row_text()!r} or offers Run")
    w.shot("02c-member-view-only")
    refused = w.app.invoke("runbook_preview_saved", {"runbookId": item})
    if "error" not in refused or refused["error"].get("message") != REFUSED_RUN:
        raise Failure(f"the member's preview of a view-only runbook answered {refused}")
    levels_after_sync_now("view,use", "the runbook at use", lambda r: r is not None and "use" in r["permissions"])
    wait_until("Run for the member", lambda: w.app.exists("#rb-run-button"))
    if "run or copy" not in row_text():
        raise Failure(f"the runbook at use reads {row_text()!r}")


def removal(w):
    open_library(w)
    wait_until("the item", lambda: len(items(w)) == 1)
    w.d.click(".shared-item-remove")
    w.d.wait_text(".confirm", f"Remove {NAME} from ")
    w.d.wait_text(".confirm", "Every member loses it at their next sync.")
    w.d.click(".shared-item-remove-yes")
    wait_until("the empty library", lambda: lib(w).get("items") == [] and not lib(w).get("busy"))
    w.shot("03-after-removal")
    reply = w.peer.say("v list-shared")
    if reply.get("runbooks") != []:
        raise Failure(f"V's device still lists {reply}")


INCIDENT = "Mail relay disk full"


def incident_sharing(w):
    server = w.app.ok("server_save", {"input": {
        "name": "mail-1", "host": "127.0.0.1", "port": 22, "username": "ops", "auth_type": "password", "protocols": ["ssh"]}})
    created = w.app.ok("incident_create", {"input": {"title": INCIDENT, "severity": "high", "server_ids": [server]}})
    incident = created.get("incident", created)
    w.d.click("#rail-incidents")
    w.d.click(f".incident-row[data-incident-id='{incident['id']}']")
    wait_until("the incident page", lambda: w.app.exists("#incident-page"))
    acme = w.peer.info["orgs"]["acme"]
    beta = w.peer.info["orgs"]["beta"]
    wait_until("the share button", lambda: w.app.exists(f".incident-share[data-org='{acme}']"))
    if w.app.exists(f".incident-share[data-org='{beta}']"):
        raise Failure("a member is offered to share into Beta")
    w.d.click(f".incident-share[data-org='{acme}']")
    w.d.wait_text("#incident-share-confirm", "see its title, servers, notes and timeline.")
    w.d.click("#incident-share-yes")
    w.d.wait_text("#incident-shared-with", "Shared with")
    w.shot("04-incident-shared")
    if w.peer.say("v incidents").get("titles") != [INCIDENT]:
        raise Failure("V's device did not receive the incident's copy")
    w.d.click("#incident-unshare")
    wait_until("the share button again", lambda: w.app.exists(f".incident-share[data-org='{acme}']"))
    if w.peer.say("v incidents").get("titles") != []:
        raise Failure("V's device still holds the incident's copy")


def shared_snippet(w):
    # V writes a snippet into Acme's shared vault; this device pulls it with Sync now.
    vault = w.app.ok("access_shared_library", {"orgId": w.peer.info["orgs"]["acme"]})["vault_id"]
    written = w.peer.say(f"v write {vault} snippet 1")
    passed = w.peer.say("v pass")
    if "error" in written or "error" in passed:
        raise Failure(f"V could not share a snippet: {written} {passed}")
    w.d.click("#rail-organization")
    w.d.click("#organization-sync-now")
    # The summary of an earlier pass may be shown already: wait for what this one brings.
    wait_until("the pass", lambda: "echo shared-1" in json.dumps(w.app.ok("snippets_shared_list")), timeout=120)
    w.d.click("#rail-snippets")
    row = "#snippets-shared-list tr .snippet-label"
    wait_until("the shared snippet", lambda: w.d.run(f"return document.querySelector({json.dumps(row)})?.textContent;") == "shared 1")
    w.d.wait_text("#snippets-shared-list", "echo shared-1")
    # Run on web-1: the shared command's output comes back through the stream.
    own = w.sshd
    web = w.web = w.app.ok("server_save", {"input": {
        "name": "web-1", "host": own["host"], "port": own["port"], "username": own["user"],
        "auth_type": "key", "private_key_path": own["key"], "protocols": ["ssh"], "environment": "staging"}})
    report = w.app.ok("ssh_host_identity_inspect", {"serverId": web})
    w.app.ok("ssh_host_identity_trust", {"serverId": web, "fingerprints": [k["fingerprint"] for k in report["keys"]]})
    w.d.click("#snippets-shared-list .snippet-shared-run")
    w.d.click(f"#snippet-run-server-list li[data-server='{web}']")
    # Run waits for the backend's judgement of the command; a harmless one on staging asks nothing.
    wait_until("the run can start", lambda: w.d.run("return document.querySelector('#snippet-run-go')?.disabled === false;"))
    if w.d.run("return document.querySelector('#snippet-run-production-box, #snippet-run-destructive-box') !== null;"):
        raise Failure("a harmless command on staging asked for a confirmation")
    w.d.click("#snippet-run-go")
    w.d.wait_text("#snippet-run-end", "Finished · exit code 0")
    if w.d.text("#snippet-run-output").strip() != "shared-1":
        raise Failure(f"the run on web-1 printed {w.d.text('#snippet-run-output')!r}")
    w.shot("07-shared-snippet-run")
    w.d.click("#snippet-run-close")
    wait_until("the run panel closed", lambda: not w.app.exists("#snippet-shared-run"))
    w.d.click(".snippet-shared-copy")
    w.d.wait_toast("shared 1 was copied into your snippets.")
    wait_until("the copy", lambda: any(s["label"] == "shared 1" and s["command"] == "echo shared-1"
                                       for s in w.app.ok("command_snippets_list")))
    w.shot("06-shared-snippet")
    # The copy is shared back from the Snippets screen: the update of the one of its name is offered.
    acme = w.peer.info["orgs"]["acme"]
    local = next(s["id"] for s in w.app.ok("command_snippets_list") if s["label"] == "shared 1")
    # Toasts may cover the lower rows: these are clicked as a keyboard user would.
    press = lambda css: wait_until(css, lambda: w.d.run("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;", css))
    press(f"#snippets-list tr[data-snippet='{local}']")
    press(f".snippet-share-open[data-org='{acme}']")
    w.d.wait_text("#snippet-share-choices", "Update shared 1")
    press(".snippet-share-go[data-item='']")
    w.d.wait_toast("shared 1 is shared with")
    snippets = [i for i in w.app.ok("access_shared_list", {"orgId": acme}) if i["kind"] == "snippet"]
    if [i["name"] for i in snippets] != ["shared 1", "shared 1"]:
        raise Failure(f"Acme shares the snippets {snippets}")


RECORDING = "a7000000-0000-4000-8000-000000000001"
# A password the workspace stores, printed inside the recording: masked in what leaves the folder.
WEB_PASSWORD = "web-pass-8231x"
MASK = "\u2022" * 6


def recording_sharing(w):
    folder = os.path.join(w.peers.home, DATA, "recordings")
    os.makedirs(folder, exist_ok=True)
    header = {"version": 2, "width": 80, "height": 24, "timestamp": int(time.time()) - 60, "title": "web-1",
              "x_kelvantrim": {"session_id": "t", "kind": "ssh", "server_id": "s1", "server_name": "web-1",
                               "environment": "Production", "part": 1}}
    with open(os.path.join(folder, RECORDING + ".cast"), "w") as f:
        f.write(json.dumps(header) + "\n" + json.dumps([0.5, "o", "tail -n 3 /var/log/syslog-web\r\n"]) + "\n"
                + json.dumps([0.7, "o", f"echo {WEB_PASSWORD}\r\n{WEB_PASSWORD}\r\n"]) + "\n")
    w.app.ok("server_save", {"input": {
        "name": "web-password", "host": "127.0.0.1", "port": 22, "username": "u", "auth_type": "password",
        "secret": WEB_PASSWORD, "protocols": ["ssh"]}})
    wait_until("the password known to the masking", lambda: MASK in w.app.ok("session_recording_read", {"recordingId": RECORDING}))
    w.d.click("#rail-recordings")
    w.d.click("#recordings-refresh")
    share = f"#recordings-list tr[data-id='{RECORDING}'] .recording-share"
    wait_until("the share button", lambda: w.app.exists(share))
    w.d.wait_text(share, "Share with <b>Acme</b> & Co")
    w.d.click(share)
    w.d.wait_toast("is shared with")
    w.d.wait_text(f"#recordings-list tr[data-id='{RECORDING}']", "shared")
    w.d.click("#recordings-tab-shared")
    row = wait_until("the shared row", lambda: w.app.exists(".shared-recording-row") and w.d.text(".shared-recording-row"))
    if "yours" not in row or "Production" not in row or "ops@example.com" not in row:
        raise Failure(f"the shared row reads {row!r}")
    w.shot("05-shared-recordings")
    shared = [r for r in w.app.ok("session_recordings_shared") if r["mine"]]
    played = w.app.ok("session_recording_shared_read", {"itemId": shared[0]["item_id"]})
    if WEB_PASSWORD in played or MASK not in played or "syslog-web" not in played:
        raise Failure(f"the shared copy plays {played!r}")
    # V, who holds this account's access vault, plays the copy its device pulled: masked too.
    item = shared[0]["item_id"]
    heard = wait_until("V's device to hold the shared copy",
                       lambda: (lambda r: r if "cast" in r else None)(w.peer.say(f"v play {item}")), timeout=120, every=0.5)
    if WEB_PASSWORD in heard["cast"] or MASK not in heard["cast"] or "syslog-web" not in heard["cast"]:
        raise Failure(f"V's device plays {heard!r}")
    w.d.click(".shared-recording-play")
    wait_until("the player", lambda: w.app.exists(".player-title"))
    w.d.click("#rail-recordings")
    w.d.click("#recordings-tab-shared")
    w.d.click(".shared-recording-remove")
    w.d.click(".shared-recording-remove-yes")
    w.d.wait_text("#recordings-shared", "Nothing is shared with your organization yet.")
    if not os.path.exists(os.path.join(folder, RECORDING + ".cast")):
        raise Failure("removing the shared copy touched the local recording")


REQUIRED = "b7000000-0000-4000-8000-000000000002"
SHARE_REQUIRED = ("Your organization requires recordings of production servers to be shared with it and kept. "
                  "Contact your organization admin.")


def background_share(w):
    # With "recordings.share_required" set for Acme (through the proxy, in force here at once), the
    # next sync pass shares a finished production recording without a click, and it cannot be
    # taken back.
    acme = w.peer.info["orgs"]["acme"]
    put = w.app.ok("business_request", {"method": "PUT", "path": f"/v1/orgs/{acme}/policies/recordings.share_required",
                                        "body": {"value": True}})
    if put["status"] != 200:
        raise Failure(f"the policy was not set: {put}")
    folder = os.path.join(w.peers.home, DATA, "recordings")
    header = {"version": 2, "width": 80, "height": 24, "timestamp": int(time.time()) - 120, "title": "web-2 nightly",
              "x_kelvantrim": {"session_id": "t2", "kind": "ssh", "server_id": "s2", "server_name": "web-2",
                               "environment": "production", "part": 1}}
    with open(os.path.join(folder, REQUIRED + ".cast"), "w") as f:
        f.write(json.dumps(header) + "\n" + json.dumps([0.2, "o", "uptime\r\n"]) + "\n")
    w.d.click("#rail-sync")
    w.d.click("#sync-now")
    row = wait_until("the recording shared by the pass", lambda: next(
        (r for r in w.app.ok("session_recordings_shared") if r["title"] == "web-2 nightly" and r["mine"]), None), timeout=120)
    refused = w.app.invoke("session_recording_unshare", {"itemId": row["item_id"]})
    if "error" not in refused or refused["error"].get("message") != SHARE_REQUIRED:
        raise Failure(f"unsharing a required recording answered {refused}")
    w.d.click("#rail-recordings")
    w.d.click("#recordings-tab-shared")
    wait_until("the row on the tab", lambda: "web-2 nightly" in (w.d.text("#recordings-shared") or ""))
    w.shot("05b-shared-by-the-pass")
    # Back to optional, so that what follows is not bound by it.
    w.app.ok("business_request", {"method": "PUT", "path": f"/v1/orgs/{acme}/policies/recordings.share_required",
                                  "body": {"value": False}})


def tombstoned(w, vault, item):
    for r in w.peer.requests()["requests"]:
        if r["method"] == "POST" and r["path"] == f"/v1/sync/vaults/{vault}/items/batch":
            for i in json.loads(r["body"]).get("items", []):
                if i.get("item_id") == item and i.get("deleted") is True:
                    return True
    return False


def retention_expiry(w):
    # V writes into this account's access vault a recording that started three days ago; with
    # Acme's retention at two days, this device's next cycle deletes it for everybody.
    acme = w.peer.info["orgs"]["acme"]
    user = w.peer.info["user_id"]
    started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3 * 86400))
    # This device's team pass gives V the access vault's key first.
    w.d.click("#rail-organization")
    w.d.click("#organization-sync-now")
    written = wait_until("V holding the access vault", lambda: (lambda r: "error" not in r and r)(
        w.peer.say(f"v recording {user} {started}")), every=0.5)
    put = w.app.ok("business_request", {"method": "PUT", "path": f"/v1/orgs/{acme}/policies/recordings.retention_days",
                                        "body": {"value": 2}})
    if put["status"] != 200:
        raise Failure(f"the retention was not set: {put}")
    # Passes until the deletion is uploaded: the first pulls the item and deletes it here, the
    # next one (or the same, when the worker runs again) sends the deletion.
    wait_until("the old recording deleted for everybody",
               lambda: tombstoned(w, written["vault"], written["item"]) or w.app.ok("sync_now") is None, timeout=120, every=1.0)
    if any(r["title"] == "old web-1 session" for r in w.app.ok("session_recordings_shared")):
        raise Failure("the expired recording is still listed")
    w.app.ok("business_request", {"method": "PUT", "path": f"/v1/orgs/{acme}/policies/recordings.retention_days",
                                  "body": {"value": None}})


MARKER = "Print the shared marker"
MARKER_YAML = f"name: {MARKER}\nsteps: [{{name: print, command: 'echo shared-runbook-1'}}]\n"


def shared_runbook_run(w):
    # A runbook shared with Acme runs on web-1 from the Runbooks screen's shared entry, its
    # output streamed back from the loopback server.
    local = w.app.ok("runbook_save", {"id": None, "name": MARKER, "description": "", "contentYaml": MARKER_YAML})
    open_library(w)
    w.d.click("#shared-publish-runbook")
    choose(w, "#shared-publish-local", local)
    w.d.click(".shared-publish-go[data-item='']")
    w.d.wait_text("#shared-notice", f"{MARKER} is shared.")
    item = wait_until("the shared marker", lambda: next((i["item_id"] for i in items(w) if i["name"] == MARKER), None))
    w.d.click("#rail-runbooks")
    row = f"#rb-shared-list li[data-id='{item}']"
    wait_until("the shared entry", lambda: w.app.exists(row))
    w.d.click(row)
    wait_until("the preview", lambda: (lambda st: st and st.get("preview") and not st.get("pending")
                                       and st["preview"]["spec"]["name"] == MARKER)(runbooks_state(w)))
    w.d.run("""const s = document.querySelector('#rb-server'); s.value = arguments[0];
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", w.web)
    wait_until("web-1 chosen", lambda: w.d.run("return document.querySelector('#rb-server').value;") == w.web)
    if w.d.run("return document.querySelector('#rb-step-by-step')?.checked ?? false;"):
        w.d.click("#rb-step-by-step")
    w.d.click("#rb-run-button")
    run = wait_until("the shared run to end", lambda: (lambda r: r and r["status"] in ("success", "failure") and r)(
        (runbooks_state(w) or {}).get("run")), timeout=120)
    if run["status"] != "success" or run["results"][0]["stdout"].strip() != "shared-runbook-1":
        raise Failure(f"the shared run on web-1 ended {run['status']} with {run['results']}")
    w.shot("08-shared-runbook-run")


def runbooks_state(w):
    return w.d.run("return window.__klvTest ? window.__klvTest.runbooks || null : null;")


def nothing_readable_sent(w):
    for r in w.peer.requests()["requests"]:
        for needle in (NAME, "logrotate", INCIDENT, "syslog-web", "shared-1", MARKER, "shared-runbook-1", WEB_PASSWORD,
                       "echo beta-check"):
            if needle in (r.get("body") or ""):
                raise Failure(f"{r['method']} {r['path']} carried {needle!r}")


CASES = [set_up, publish_versions_and_restore, seen_on_another_device, on_the_runbooks_screen, permission_limited_run, removal, member_sees_a_permission_change, incident_sharing,
         recording_sharing, background_share, retention_expiry, shared_snippet, shared_runbook_run, nothing_readable_sent]


def main():
    exe, peer_exe, sshd_exe, artefacts, suppressions = sys.argv[1:6]
    return run_team_test("shared library", CASES, World(), exe, peer_exe, artefacts, suppressions, (sshd_exe, []),
                         lambda w: setattr(w, "sshd", w.sshd["own_home"]))

if __name__ == "__main__":
    sys.exit(main())
