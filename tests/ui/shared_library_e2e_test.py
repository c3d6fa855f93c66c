#!/usr/bin/python3
"""The organisation's shared library, end to end.

usage: shared_library_e2e_test.py <kelvantrim> <klv_team_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), pointed through the
automation file at klv_team_peer, whose second device V (an administrator of Acme) shares the
vault with this account. After the sign-in and the set-up of encrypted sync, the Shared library
tab of the Organization screen says that nothing is shared yet and that the first publish creates
the library; publishing a local runbook creates the shared vault with version 1, a changed copy
becomes version 2 and restoring version 1 records version 3 naming it. V's device lists the
runbook at version 3 with the restored text. The Runbooks screen lists it under "Shared by your
organization" with what the account may do, runs nothing it should not and copies it into the
own library. Removing it from the library empties it here and, after V's next pass, there. An
incident shared with Acme (not offered for Beta, where the account is a member) reaches V's
device and leaves it when sharing stops. No request the service received holds the runbook's
name or YAML or the incident's title. Screenshots are kept in the
artefact folder. Standard library only.
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402
from terminals_e2e_test import App, install_browser  # noqa: E402
from organization_e2e_test import TeamPeer, World, model  # noqa: E402
from runbooks_e2e_test import DATA  # noqa: E402
import sync_e2e_test  # noqa: E402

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
    w.sync = sync_e2e_test.Sync(w)
    sync_e2e_test.set_up(w)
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
    if lib(w)["library"]["vault_id"] is None:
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


def seen_on_another_device(w):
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
    copies = [r for r in w.app.ok("runbooks_list") if r["id"] not in (w.local,) and r["name"] == NAME]
    if len(copies) != 1 or copies[0]["content_yaml"] != FIRST:
        raise Failure(f"the copy reads {copies}")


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


def nothing_readable_sent(w):
    for r in w.peer.requests()["requests"]:
        for needle in (NAME, "logrotate", INCIDENT):
            if needle in (r.get("body") or ""):
                raise Failure(f"{r['method']} {r['path']} carried {needle!r}")


CASES = [set_up, publish_versions_and_restore, seen_on_another_device, on_the_runbooks_screen, removal, incident_sharing,
         nothing_readable_sent]


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-shared-library-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        os.makedirs(os.path.join(peers.home, DATA), exist_ok=True)
        automation = os.path.join(root, "account-service.json")
        install_browser(peers.home, root)
        peer = TeamPeer(peer_exe, artefacts, automation)
        driver = start_webdriver(peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        w.d, w.app, w.shot, w.peers, w.exe, w.peer = driver, App(driver), shot, peers, exe, peer
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"shared library e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"shared library e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("shared library e2e", e, peers, lambda: shot("failure") if shot else None, lambda: "")
    finally:
        if peer:
            peer.stop()
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
