#!/usr/bin/python3
"""Server access grants on the Organization screen, end to end.

usage: org_grants_e2e_test.py <kelvantrim> <klv_team_peer> <artefact folder> <LSan suppressions>
(klv_sshd_peer is taken from klv_team_peer's folder.)

The real executable under WebKitWebDriver (the harness of e2e_test.py) as U, the owner of Acme
with encrypted sync on, against klv_team_peer with its grant lifecycle routes. A second device V
(an administrator) fills Acme's inventory with inv-1 and inv-2; W is a member without a member
key. On Grants, a created/user grant of klv-w for W is saved with the line that it is set up
once W's device announces its key; an existing account for W without a verified key is refused
under the form before anything is sent; W's account key is verified from the dialog through the
Key pins tab's Verify dialog; a grant item W's own device writes into its access vault, with a
matching pending grant at the service, is skipped by Run pending work with grant_details_missing;
the row lists W's e-mail, inv-1 and the status words;
Edit capabilities patches the grant; Run pending work shows its answer. U grants itself the
existing account deploy just in time: the waiting line; after Sync now Your access offers
Request access…, whose request with a reason the Requests tab lists with that reason; a second
request the service refuses with 409 and max_hours 4 shows "at most 4 h" and the first request
and its reason stay; Approve shows the work line of inv-1. Revoke with Delete and the archive
sends the grant's listed version; Revoke all needs the organisation's name typed; Members lists
W and Remove… with Lock takes W out. Inventory: U publishes its own web-1, listed linked to it; a
server behind a jump host is offered disabled with the reason; a profile at web-1's host with
another port is refused the link with both addresses, one with the same port links; Remove…
takes the entry away. Choose from the server… lists the accounts of a real namespace server
(klv_sshd_peer --access) published from U's device: root, the uid-1000 account and the login,
not those of uid 999 or 65534. W granted klv-w there before it has a member key waits for it;
W's own pass makes and announces the key (Members lists its fingerprint), Sync now sets the
account up and W logs in with that key as klv-w and as the server's existing deploy; revoking
klv-w with Delete and the archive refuses W's login and leaves the archive; renaming admin-box
reaches W's copy; a sudo grant item W forges for itself there is skipped with
grant_details_missing and the server's sshd accepts no login for it, and neither forged item
brings W a copy of its server; removing W with Lock
refuses its login as deploy. U's grant
of klv-u there is set up by Save ("admin-box · provision · ok", the account on the server) and
revoked with Delete and the archive (the account gone, its home archived). Linux accounts… says
connection_failed for a server nobody answers and host_key_untrusted once the namespace server
has a new host key; trusting that key here, the shared entry (holding the old one) is refused
the link. No recorded path or body holds a host name, a Linux user
name or the reason. Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import sync as sync_steps  # noqa: E402
from harness.account import palette_titles  # noqa: E402
from harness.organization import fingerprint, model, open_screen, run_team_test, text_of, V_USER, verify_pinned  # noqa: E402
from harness.terminals import known_hosts  # noqa: E402
from harness.window import Failure, wait_until  # noqa: E402

W = "6e5d4c3b-2a1f-4e0d-8c9b-8a7f6e5d4c3b"
REASON = "deploy hotfix"


class World:
    pass


def grants(w):
    return w.d.run("return window.__klvTest && window.__klvTest.grants ? window.__klvTest.grants : null;")


def choose(w, css, value):
    """Picks an option of a select once it offers it, as a person would."""
    wait_until(f"{value} offered by {css}", lambda: w.d.run(
        "const s = document.querySelector(arguments[0]);"
        " return !!s && !s.disabled && [...s.options].some((o) => o.value === arguments[1]);", css, value))
    w.d.run("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
            " s.dispatchEvent(new Event('change', { bubbles: true }));", css, value)
    wait_until(f"{css} holding {value}", lambda: w.d.run("return document.querySelector(arguments[0]).value;", css) == value)


def type_held(w, css, text):
    w.d.type(css, text)
    wait_until(f"{css} holding {text!r}", lambda: w.d.run("return document.querySelector(arguments[0]).value;", css) == text)


def tick(w, css, on=True):
    if w.d.run("return document.querySelector(arguments[0]).checked;", css) != on:
        w.d.click(css)
    wait_until(f"{css} {'ticked' if on else 'clear'}", lambda: w.d.run("return document.querySelector(arguments[0]).checked;", css) == on)


def answer_lines(w):
    return w.d.run("return Array.from(document.querySelectorAll('#org-grants-answer .work-line'), (p) => p.textContent);")


def wait_answer(w, what, accept):
    return wait_until(what, lambda: (lambda lines: lines if lines and accept(lines) else None)(answer_lines(w)), timeout=90)


def grant_row(w, grant_id):
    return w.d.run("const r = document.querySelector(`#org-grants-list tr[data-grant=\"${arguments[0]}\"]`);"
                   " return r ? Object.fromEntries([...r.querySelectorAll('[data-role]')].map((c) => [c.dataset.role, c.textContent])) : null;",
                   grant_id)


def service_grants(w):
    """The grants the service registered, as its recorded POST replies name them."""
    return [g for g in (grants(w) or {}).get("grants") or []]


def set_up(w):
    w.sync = sync_steps.Sync(w)
    sync_steps.set_up(w)
    inventory = w.peer.say("v create inventory")
    written = w.peer.say(f"v write {inventory.get('vault')} server 2")
    passed = w.peer.say("v pass")
    if "error" in inventory or "error" in written or "error" in passed:
        raise Failure(f"the second device could not fill the inventory: {inventory} {written} {passed}")
    w.peer.say("grants-on")
    open_screen(w, "inventory")
    # V sealed the inventory: it opens once V's key is verified here.
    w.d.click("#organization-sync-now")
    verify_pinned(w, V_USER)
    wait_until("Sync now enabled", lambda: not w.d.run("return document.querySelector('#organization-sync-now').disabled;"))
    w.d.click("#organization-sync-now")
    wait_until("inv-1 in the inventory", lambda: w.d.run(
        "return [...document.querySelectorAll('#org-inventory-list tr[data-ref] td:first-child')].some((c) => c.textContent === 'inv-1') || null;"),
        timeout=60)
    w.refs = {e["name"]: e["server_ref"] for e in model(w)["inventory"]}
    w.acme = w.peer.info["orgs"]["acme"]
    w.me = w.peer.info["user_id"]


def new_grant(w, member, server, mode, username, verified=False, jit=False, level=None):
    w.d.click("#org-grants-new")
    wait_until("the grant dialog", lambda: w.app.exists("#org-grant-dialog"))
    choose(w, "#org-grant-member", member)
    choose(w, "#org-grant-server", w.refs[server])
    choose(w, "#org-grant-mode", mode)
    if level:
        choose(w, "#org-grant-level", level)
    if mode != "root":
        type_held(w, "#org-grant-username", username)
    tick(w, "#org-grant-caps input[data-cap=files]")
    if jit:
        tick(w, "#org-grant-jit")
    if verified:
        tick(w, "#org-grant-compared")


def grant_for_w(w):
    open_screen(w, "grants")
    wait_until("the grants list", lambda: (grants(w) or {}).get("grants") is not None)
    if text_of(w, "#org-grants-none") != "No grants":
        raise Failure("Acme starts with grants")
    # An existing account without a verified key is refused under the form, nothing sent.
    before = len(w.peer.requests()["requests"])
    new_grant(w, W, "inv-1", "existing", "deploy")
    key = text_of(w, "#org-grant-key .muted")
    if key != "This member's device has not announced a key yet" or text_of(w, "#org-grant-key [data-role=pin-state]") != "not pinned on this device yet: Sync now first":
        raise Failure(f"the dialog says of W's keys {text_of(w, '#org-grant-key')!r}")
    w.d.click("#org-grant-save")
    said = w.d.wait_text("#org-grant-error", "Verify this member's key fingerprint first")
    if "without verifying" in said or "A new account at level user does not." not in said:
        raise Failure(f"the refusal suggests the choice it refuses: {said!r}")
    w.shot("grants-1-grant-dialog-key-state")
    if any(r["method"] == "POST" and r["path"].endswith("/access/grants") for r in w.peer.requests()["requests"][before:]):
        raise Failure("the refused grant was sent")
    w.d.click("#org-grant-cancel")
    w.app.wait_gone("#org-grant-dialog", "the dialog closed")
    # A created user account goes ahead without a verified key and waits for W's key.
    new_grant(w, W, "inv-1", "created", "klv-w")
    w.d.click("#org-grant-save")
    lines = wait_answer(w, "the saved grant", lambda l: l[0].startswith("Grant saved"))
    if lines != ["Grant saved: waiting to be set up", "Set up after the member's device announces its key"]:
        raise Failure(f"Save says {lines!r}")
    listed = wait_until("the grant listed", lambda: service_grants(w) or None)
    w.klv_w = listed[0]
    row = wait_until("the grant's row", lambda: grant_row(w, w.klv_w["id"]))
    if (row["member"], row["server"], row["status"]) != ("w@example.com", "inv-1", "waiting to be set up"):
        raise Failure(f"the grant's row reads {row}")
    w.shot("grants-2-saved-grant")
    # W's access vault was made and the grant registered without its Linux user name.
    bodies = [r for r in w.peer.requests()["requests"] if r["method"] == "POST" and r["path"].endswith("/access/grants")]
    sent = json.loads(bodies[-1]["body"])
    if sent.get("capabilities") != ["terminal", "files"] or "klv-w" in bodies[-1]["body"] or "jit" in sent:
        raise Failure(f"the registration carried {bodies[-1]['body']}")


def verify_from_the_dialog(w):
    # W's account key, pinned when its access vault was made, is verified from the New grant
    # dialog through the Key pins tab's Verify dialog; the grant dialog then says so.
    w.d.click("#org-grants-new")
    wait_until("the grant dialog", lambda: w.app.exists("#org-grant-dialog"))
    choose(w, "#org-grant-member", W)
    w.d.click("#org-grant-verify")
    wait_until("the verify dialog", lambda: w.app.exists("#org-key-dialog[data-kind=verify]"))
    pin = next(p for p in model(w)["pins"] if p["user_id"] == W)
    w.d.click(f"#org-dialog-orgs input[value='{w.acme}']")
    type_held(w, "#org-dialog-fingerprint", fingerprint(pin["public_key"]))
    w.d.click("#org-dialog-submit")
    w.d.wait_toast("Key verified")
    w.d.wait_text("#org-grant-key [data-role=pin-state]", "verified")
    if text_of(w, "#org-grant-key [data-role=pin-state]") != "verified":
        raise Failure(f"the grant dialog says {text_of(w, '#org-grant-key')!r}")
    w.shot("grants-2b-verified-in-the-dialog")
    w.d.click("#org-grant-cancel")
    w.app.wait_gone("#org-grant-dialog", "the dialog closed")


def palette(w):
    # The palette reaches the grant screens; New grant… opens its dialog on the Grants tab.
    for title in ("New grant…", "Access requests", "Request access…", "Add server to organization inventory…", "Revoke all grants…"):
        if title not in palette_titles(w, title):
            raise Failure(f"the palette does not offer {title}")
    open_screen(w, "memberships")
    w.d.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
    wait_until("the command palette", lambda: w.app.exists("#palette-input"))
    type_held(w, "#palette-input", "New grant…")
    wait_until("New grant… first", lambda: text_of(w, "#palette-list li .title") == "New grant…")
    w.d.keys("\ue007")  # Enter
    wait_until("the grant dialog from the palette", lambda: w.app.exists("#org-grant-dialog") and (model(w) or {}).get("tab") == "grants")
    w.d.click("#org-grant-cancel")
    w.app.wait_gone("#org-grant-dialog", "the dialog closed")


def forged_grant_details(w):
    # A grant only the member and the service vouch for: W's own device writes a grant item of
    # level sudo for itself into its access vault and the service lists a matching pending grant.
    # This device receives the item, and Run pending work still takes the account's details only
    # from the inventory: skipped with grant_details_missing, nothing run on any server.
    target = w.app.ok("server_save", {"input": {"name": "forge-target", "host": "forge.example.test", "port": 22, "username": "ops",
                                                "protocols": ["ssh"], "auth_type": "password"}})
    entry = w.app.ok("access_inventory_add", {"orgId": w.acme, "serverId": target})
    forged = w.peer.say(f"w grant-item {entry['server_ref']} sudo")
    if "error" in forged:
        raise Failure(f"W could not write its grant item: {forged}")
    open_screen(w, "grants")
    # Sync now receives W's item and runs this device's pending work, which skips the grant.
    w.d.click("#organization-sync-now")
    wait_until("the pass skipping the forged grant", lambda: f"grant {forged['grant']}: provision not done: the grant's sealed details are not on this device yet" in
               (w.d.run("return Array.from(document.querySelectorAll('#organization-sync-summary p'), (p) => p.textContent);") or []),
               timeout=60)
    w.d.click("#organization-refresh")
    wait_until("the forged grant listed", lambda: grant_row(w, forged["grant"]))
    before = answer_lines(w)
    w.d.click("#org-grants-run")
    lines = wait_answer(w, "the work over the forged grant", lambda l: l != before)
    if "forge-target · provision · not done: the grant's sealed details are not on this device yet" not in lines:
        raise Failure(f"Run pending work says {lines!r}")
    w.shot("grants-2c-forged-grant-skipped")


def capabilities_and_work(w):
    w.d.click(f"#org-grants-list tr[data-grant=\"{w.klv_w['id']}\"] [data-action=caps]")
    wait_until("the capabilities dialog", lambda: w.app.exists("#org-caps-dialog"))
    tick(w, "#org-caps-dialog input[data-cap=files]", False)
    w.d.click("#org-caps-confirm")
    wait_answer(w, "the patched capabilities", lambda l: l == ["Capabilities of inv-1: terminal"])
    patches = [json.loads(r["body"]) for r in w.peer.requests()["requests"] if r["method"] == "PATCH"]
    if patches != [{"capabilities": ["terminal"]}]:
        raise Failure(f"the PATCH bodies are {patches}")
    w.d.click("#org-grants-run")
    # W announced no key: nothing can be set up yet, and the answer says what was done.
    lines = wait_answer(w, "the work's answer", lambda l: l != ["Capabilities of inv-1: terminal"])
    if any("provision · ok" in line for line in lines):
        raise Failure(f"a grant without a member key was set up: {lines}")


def just_in_time(w):
    # U grants itself deploy just in time (the key compared): saved, it waits for a request.
    before = answer_lines(w)
    new_grant(w, w.me, "inv-2", "existing", "deploy", verified=True, jit=True)
    w.d.click("#org-grant-save")
    lines = wait_answer(w, "the just-in-time grant", lambda l: l != before and l[0].startswith("Grant saved"))
    if lines != ["Grant saved: waiting to be set up", "The member's access waits for their request"]:
        raise Failure(f"the just-in-time save says {lines!r}")
    # The answer comes before the list is read again.
    w.deploy = wait_until("the just-in-time grant listed", lambda: next(
        (g for g in service_grants(w) if g["server_ref"] == w.refs["inv-2"]), None))
    # Sync now brings the grant to Your access, which offers Request access….
    open_screen(w, "access")
    w.d.click("#organization-sync-now")
    button = f"#org-access tr[data-grant=\"{w.deploy['id']}\"] [data-action=request-access]"
    wait_until("Request access… offered", lambda: w.app.exists(button), timeout=60)
    w.d.click(button)
    wait_until("the request dialog", lambda: w.app.exists("#org-request-dialog"))
    # The dialog names the server, and preselects the organisation's window (8 h by default),
    # offering nothing longer.
    title = w.d.wait_text("#org-request-title", "Request access to ")
    # The keys go into the dialog at once, to its first field.
    wait_until("the focus in the request dialog", lambda: w.d.run(
        "const a = document.activeElement; return !!a && a.matches('input, textarea, select') && !!a.closest('#org-request-dialog');"))
    if title.strip() == "Request access to":
        raise Failure(f"the request dialog names no server: {title!r}")
    offered = wait_until("the window preselected", lambda: (lambda o: o if o and o["checked"] == "480" else None)(w.d.run(
        "const r = [...document.querySelectorAll('#org-request-dialog input[data-minutes]')];"
        "return r.length ? {checked: r.find((x) => x.checked)?.dataset.minutes ?? null, all: r.map((x) => x.dataset.minutes)} : null;")))
    if offered["all"] != ["15", "60", "240", "480"]:
        raise Failure(f"the request offers {offered!r}")
    w.d.click("#org-request-custom-choice")
    type_held(w, "#org-request-minutes", "30")
    type_held(w, "#org-request-reason", REASON)
    w.d.wait_text("#org-request-counter", f"{len(REASON)}/500")
    w.shot("grants-3-request-dialog")
    w.d.click("#org-request-send")
    note = w.d.wait_text("[data-role=request-note]", "decides.")
    if note.strip() != "Request sent; <b>Acme</b> & Co decides.":
        raise Failure(f"the request says {note!r}")


def requests_with_reason(w):
    open_screen(w, "requests")
    w.d.click("#organization-refresh")
    reason = wait_until("the request with its reason", lambda: w.d.run(
        "const r = document.querySelector('#org-requests-list [data-role=reason]'); return r ? r.textContent : null;"), timeout=60)
    if reason != REASON:
        raise Failure(f"the request's reason reads {reason!r}")
    w.shot("grants-4-requests-with-reason")
    # A second request the service refuses: the organisation's limit shown, the first request and
    # its reason kept.
    w.peer.say("refuse-next-request 409 request_limit 4")
    open_screen(w, "access")
    button = f"#org-access tr[data-grant=\"{w.deploy['id']}\"] [data-action=request-access]"
    w.d.click(button)
    wait_until("the request dialog", lambda: w.app.exists("#org-request-dialog"))
    type_held(w, "#org-request-reason", "a second reason")
    w.d.click("#org-request-send")
    note = w.d.wait_text("[data-role=request-note]", "at most 4 h")
    if "request_limit" not in note:
        raise Failure(f"the refusal reads {note!r}")
    if w.app.exists("#org-request-dialog"):
        w.d.click("#org-request-cancel")
    open_screen(w, "requests")
    w.d.click("#organization-refresh")
    wait_until("the first request still listed with its reason", lambda: w.d.run(
        "return [...document.querySelectorAll('#org-requests-list [data-role=reason]')].map((c) => c.textContent);") == [REASON], timeout=60)
    before = answer_lines(w)
    w.d.click("#org-requests-list [data-action=approve]")
    # Approve asks first, naming who, where and how long; nothing is decided until it is confirmed.
    question = w.d.wait_text("#org-approve-text", "Approve ")
    if "inv-2" not in question or "30 min" not in question:
        raise Failure(f"the approval asks {question!r}")
    if not w.d.run("return !!document.activeElement?.closest('#org-approve-dialog') && document.activeElement.id === 'org-approve-cancel';"):
        raise Failure("the approval's question does not hold the focus on Cancel")
    w.shot("grants-5a-approve-asks")
    if answer_lines(w) != before:
        raise Failure("the request was decided before the approval was confirmed")
    w.d.click("#org-approve-confirm")
    lines = wait_answer(w, "the approval", lambda l: l[0] == "Approved" and len(l) > 1)
    if not lines[1].startswith("inv-2 · provision · "):
        raise Failure(f"the approval says {lines!r}")
    w.shot("grants-5-approved")


def revoke_and_remove(w):
    open_screen(w, "grants")
    listed = wait_until("the klv-w grant at version 2", lambda: next(
        (g for g in service_grants(w) if g["id"] == w.klv_w["id"] and g["version"] == 2), None))
    w.d.click(f"#org-grants-list tr[data-grant=\"{w.klv_w['id']}\"] [data-action=revoke]")
    wait_until("the revoke dialog", lambda: w.app.exists("#org-revoke-dialog"))
    if not w.d.run("return document.querySelector('#org-revoke-lock').checked;"):
        raise Failure("Lock is not the default")
    w.d.click("#org-revoke-delete")
    wait_until("the archive choice", lambda: w.app.exists("#org-revoke-archive"))
    tick(w, "#org-revoke-archive")
    w.shot("grants-6-revoke-dialog")
    w.d.click("#org-revoke-confirm")
    # The answer of the revocation before holds the same first line: the request is waited on.
    revokes = wait_until("the revocation sent", lambda: [json.loads(r["body"]) for r in w.peer.requests()["requests"]
                                                         if r["path"].endswith(f"/{w.klv_w['id']}/revoke")] or None)
    wait_answer(w, "the revocation", lambda l: l[0] == "Revocation requested")
    if revokes != [{"mode": "delete", "version": listed["version"]}]:
        raise Failure(f"the revoke bodies are {revokes}")
    wait_until("the grant being removed", lambda: (grant_row(w, w.klv_w["id"]) or {}).get("status") in ("being removed", "removed"))
    # Members: W listed, then removed with Lock.
    open_screen(w, "members")
    row = f"#org-members-list tr[data-member=\"{W}\"]"
    wait_until("W among the members", lambda: w.app.exists(row))
    w.d.click(f"{row} [data-action=remove]")
    w.d.wait_text("#org-remove-text", "Remove w@example.com from <b>Acme</b> & Co? Their access to every server is revoked and the accounts made for them are locked.")
    w.shot("grants-7-remove-member")
    w.d.click("#org-remove-confirm")
    wait_until("W gone from the members", lambda: not w.app.exists(row), timeout=60)
    if not any(r["method"] == "DELETE" and r["path"] == f"/v1/orgs/{w.acme}/members/{W}" for r in w.peer.requests()["requests"]):
        raise Failure("no member removal was sent")
    w.shot("grants-8-members-after-removal")
    # Lock keeps the existing account and takes W's key off it: W's login is refused.
    login = w_login(w, w.existing)
    if login.returncode == 0:
        raise Failure(f"W still logs in as {w.existing} after its removal: {login.stdout!r}")
    open_screen(w, "grants")
    # Revoke all goes ahead only with the name typed as it is.
    w.d.click("#org-grants-revoke-all")
    wait_until("the revoke-all dialog", lambda: w.app.exists("#org-revoke-all-dialog"))
    type_held(w, "#org-revoke-all-name", "Acme")
    if not w.d.run("return document.querySelector('#org-revoke-all-confirm').disabled;"):
        raise Failure("Revoke all goes ahead without the exact name")
    type_held(w, "#org-revoke-all-name", "<b>Acme</b> & Co")
    w.d.click("#org-revoke-all-confirm")
    wait_answer(w, "the revoke-all answer", lambda l: l[0] == "Every grant is being revoked")
    if not any(r["path"].endswith("/access/grants/revoke-all") for r in w.peer.requests()["requests"]):
        raise Failure("no revoke-all request was sent")


def inventory_entry(w, name):
    return w.d.run("return [...document.querySelectorAll('#org-inventory-list tr[data-ref]')]"
                   ".filter((r) => r.children[0].textContent === arguments[0])"
                   ".map((r) => ({ ref: r.dataset.ref, link: r.querySelector('[data-role=link]').textContent }))[0] ?? null;", name)


def inventory(w):
    # U's own web-1 is published and listed linked to it; a server behind a jump host is offered
    # disabled with the reason; a second profile at web-1's host with another port is refused the
    # link with both addresses, one with the same port links; Unlink, then Remove.
    base = {"host": "web-1.example.test", "port": 22, "username": "ops", "protocols": ["ssh"], "auth_type": "password"}
    web1 = w.app.ok("server_save", {"input": {**base, "name": "web-1"}})
    behind = w.app.ok("server_save", {"input": {**base, "name": "behind", "host": "10.0.0.7"}})
    w.app.ok("server_route_save", {"serverId": behind, "hops": [web1]})
    other_port = w.app.ok("server_save", {"input": {**base, "name": "web-1-alt", "port": 2222}})
    same = w.app.ok("server_save", {"input": {**base, "name": "web-1-copy"}})
    open_screen(w, "inventory")
    w.d.click("#organization-refresh")
    w.d.click("#org-inventory-add")
    wait_until("the add dialog", lambda: w.app.exists("#org-inventory-add-dialog"))
    why = wait_until("the jump host reason", lambda: text_of(w, f"#org-inventory-add-dialog tr[data-server=\"{behind}\"] [data-role=why]"))
    if why.strip() != "Servers reached through a jump host cannot be shared yet.":
        raise Failure(f"the server behind a jump host says {why!r}")
    if not w.d.run(f"return document.querySelector('#org-inventory-add-dialog tr[data-server=\"{behind}\"] [data-action=add]').disabled;"):
        raise Failure("the server behind a jump host can be added")
    w.d.click(f"#org-inventory-add-dialog tr[data-server=\"{web1}\"] [data-action=add]")
    w.app.wait_gone("#org-inventory-add-dialog", "the add dialog closed")
    w.d.wait_text("#org-inventory-answer", "web-1 was added to <b>Acme</b> & Co's inventory.")
    entry = wait_until("web-1 listed", lambda: inventory_entry(w, "web-1"))
    if entry["link"] != "linked to web-1":
        raise Failure(f"web-1 is listed {entry['link']!r}")
    # Linking needs the entry unlinked here first.
    row = f"#org-inventory-list tr[data-ref=\"{entry['ref']}\"]"
    w.d.click(f"{row} [data-action=unlink]")
    wait_until("web-1 unlinked", lambda: (inventory_entry(w, "web-1") or {}).get("link") == "not linked on this computer")
    w.d.click(f"{row} [data-action=link]")
    choose(w, f"{row} [data-role=link-server]", other_port)
    w.d.click(f"{row} [data-action=link-confirm]")
    w.d.wait_text("#org-inventory-answer", "Link your server at web-1.example.test:22: this one is web-1.example.test:2222.")
    choose(w, f"{row} [data-role=link-server]", same)
    w.d.click(f"{row} [data-action=link-confirm]")
    wait_until("web-1 linked to the copy", lambda: (inventory_entry(w, "web-1") or {}).get("link") == "linked to web-1-copy")
    w.shot("grants-9-inventory-links")
    w.d.click(f"{row} [data-action=remove]")
    w.d.wait_text(f"{row} [data-role=remove-text]", "Remove web-1 from <b>Acme</b> & Co's inventory? Members lose their copies at their next sync; links on devices stay.")
    w.d.click(f"{row} [data-action=remove-yes]")
    wait_until("web-1 gone from the inventory", lambda: inventory_entry(w, "web-1") is None, timeout=60)
    for r in w.peer.requests()["requests"]:
        if "web-1.example.test" in r["path"] or "web-1.example.test" in r["body"]:
            raise Failure(f"{r['method']} {r['path']} carries the host name")


def accounts_from_the_server(w):
    # U's own server on the namespace machine, its host key trusted on this device, is published;
    # in the New grant dialog an existing account is chosen from its accounts: root and the
    # administrator's login are listed, nobody and the system accounts are not.
    access = w.sshd["access"]
    with open(access["host_key"]) as f:
        kind, blob = f.read().split()[:2]
    store = known_hosts(w.peers.home)
    with open(store, "a") as f:
        f.write(f"[{access['host']}]:{access['port']} {kind} {blob}\n")
    w.box_input = {"name": "admin-box", "host": access["host"], "port": access["port"], "username": access["user"],
                   "protocols": ["ssh"], "auth_type": "key", "private_key_path": access["key"]}
    box = w.box = w.app.ok("server_save", {"input": w.box_input})
    w.box_name = "admin-box"
    open_screen(w, "inventory")
    w.d.click("#org-inventory-add")
    w.d.click(f"#org-inventory-add-dialog tr[data-server=\"{box}\"] [data-action=add]")
    entry = wait_until("admin-box listed", lambda: inventory_entry(w, "admin-box"))
    if entry["link"] != "linked to admin-box":
        raise Failure(f"admin-box is listed {entry['link']!r}")
    w.refs["admin-box"] = entry["ref"]
    open_screen(w, "grants")
    new_grant(w, w.me, "admin-box", "existing", "placeholder")
    w.d.click("#org-grant-choose")
    names = wait_until("the server's accounts", lambda: w.d.run(
        "return document.querySelector('#org-grant-accounts') ? [...document.querySelectorAll('#org-grant-accounts tr[data-account]')]"
        ".map((r) => r.dataset.account) : null;"), timeout=90)
    # The server's own account file says who has uid 1000, 999 and 65534.
    by_uid = {int(line.split(":")[2]): line.split(":")[0] for line in on_the_server(w, "getent passwd 0 999 1000 65534").stdout.splitlines()}
    if set(by_uid) != {0, 999, 1000, 65534}:
        raise Failure(f"the server's accounts are {by_uid}")
    if "root" not in names or by_uid[1000] not in names or access["user"] not in names or by_uid[999] in names or by_uid[65534] in names:
        raise Failure(f"the server's accounts are listed as {names} ({by_uid})")
    w.shot("grants-10-account-list")
    w.d.click(f"#org-grant-accounts tr[data-account=\"{access['user']}\"] [data-action=pick]")
    wait_until("the account chosen", lambda: w.d.run("return document.querySelector('#org-grant-username').value;") == access["user"])
    w.d.click("#org-grant-cancel")
    w.app.wait_gone("#org-grant-dialog", "the dialog closed")
    # On the Servers screen admin-box says which inventory holds it and lists its accounts too.
    w.d.click("#rail-servers")
    w.d.click(f"#servers-tree [data-server=\"{box}\"]")
    badge = wait_until("the inventory badge", lambda: text_of(w, "#server-detail [data-role=inventory-badge]"))
    if badge != "In <b>Acme</b> & Co's inventory":
        raise Failure(f"admin-box's detail says {badge!r}")
    w.d.click("#detail-linux-accounts-list")
    listed = wait_until("the detail's accounts", lambda: w.d.run(
        "return document.querySelector('#detail-linux-accounts-table') ? [...document.querySelectorAll('#detail-linux-accounts-table tr[data-account]')]"
        ".map((r) => r.dataset.account) : null;"), timeout=90)
    if listed != names:
        raise Failure(f"the detail lists {listed}, the grant dialog {names}")
    w.shot("grants-11-server-accounts")


def work_settled(w, lines, op, grant_id, status):
    """The command's own work line for the server says ok; when this device's background pass
    took that work first (passes run one at a time), the command finds none to do. Either way
    the grant's row ends in `status`."""
    mine = [line for line in lines[1:] if line.startswith(f"{w.box_name} · {op} · ")]
    if any(line != f"{w.box_name} · {op} · ok" for line in mine):
        raise Failure(f"the {op} says {lines!r}")
    w.d.click("#organization-refresh")
    wait_until(f"the grant {status}", lambda: (grant_row(w, grant_id) or {}).get("status") == status, timeout=60)


def w_login(w, user):
    """W logs in with its member key as one of its granted accounts on the namespace server."""
    access = w.sshd["access"]
    return subprocess.run(["ssh", "-F", "/dev/null", "-o", f"UserKnownHostsFile={access['known_hosts']}",
                           "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                           "-o", "IdentityAgent=none", "-i", w.w_key["path"], "-p", str(access["port"]),
                           f"{user}@{access['host']}", "id -un"], capture_output=True, text=True, timeout=60)


def w_pass(w):
    passed = w.peer.say("w pass")
    if "error" in passed:
        raise Failure(f"W's pass failed: {passed}")
    return passed


def w_logs_in(w):
    # W, without a member key yet, is granted klv-w on admin-box: Save says it waits for W's key.
    # W's pass makes and announces the key, Members lists its fingerprint, Run pending work sets
    # the account up, W's next pass writes admin-box as its granted server and W logs in with
    # the key; so also as the server's existing deploy, granted with W's key verified.
    open_screen(w, "grants")
    before = answer_lines(w)
    new_grant(w, W, "admin-box", "created", "klv-w")
    w.d.click("#org-grant-save")
    lines = wait_answer(w, "W's grant on admin-box", lambda l: l != before and l[0].startswith("Grant saved"))
    if lines != ["Grant saved: waiting to be set up", "Set up after the member's device announces its key"]:
        raise Failure(f"Save of W's grant on admin-box says {lines!r}")
    w.w_key = w_pass(w).get("key")
    if not w.w_key or not w.w_key.get("fingerprint"):
        raise Failure("W's pass announced no member key")
    open_screen(w, "members")
    w.d.click("#organization-refresh")
    cell = f"#org-members-list tr[data-member=\"{W}\"] [data-role=fingerprint]"
    wait_until("W's key fingerprint among the members", lambda: text_of(w, cell) == w.w_key["fingerprint"], timeout=60)
    w.shot("grants-2d-member-key-announced")
    # Run pending work works from what this device holds; Sync now brings W's key item first and
    # its pass sets the account up (or the background pass, which also pulls, got there first).
    grant = next(g for g in service_grants(w) if g["user_id"] == W and g["server_ref"] == w.refs["admin-box"])
    open_screen(w, "grants")
    w.d.click("#organization-sync-now")
    result = f"/access/grants/{grant['id']}/result"
    reported = wait_until("the set-up of W's account reported", lambda: [
        json.loads(r["body"]) for r in w.peer.requests()["requests"] if r["path"].endswith(result)] or None, timeout=90)
    if [r.get("outcome") for r in reported] != ["ok"]:
        raise Failure(f"the set-up of klv-w was reported as {reported}")
    if on_the_server(w, "id -u klv-w").returncode != 0:
        raise Failure("klv-w was not made on the server")
    # The server's own deploy account, with a home folder and no password (a locked password
    # would refuse key logins too); W's account key was verified from
    # the dialog, so granting that existing account needs nothing more.
    made = on_the_server(w, "sudo -n useradd -m -s /bin/sh -p '*' deploy")
    if made.returncode != 0:
        raise Failure(f"deploy could not be made on the server: {made.stderr!r}")
    w.existing = "deploy"
    before = answer_lines(w)
    new_grant(w, W, "admin-box", "existing", w.existing)
    w.d.wait_text("#org-grant-key [data-role=pin-state]", "verified")
    w.d.click("#org-grant-save")
    lines = wait_answer(w, "W's existing account", lambda l: l != before and l[0].startswith("Grant saved"))
    if lines[0] != "Grant saved: waiting to be set up":
        raise Failure(f"Save of W's existing account says {lines!r}")
    existing = wait_until("W's existing account listed", lambda: next(
        (g for g in service_grants(w) if g["user_id"] == W and g["server_ref"] == w.refs["admin-box"] and g["account_mode"] == "existing"), None))
    work_settled(w, lines, "provision", existing["id"], "set up")
    servers = w_pass(w)["servers"]
    access = w.sshd["access"]
    if not any(s["host"] == access["host"] and s["port"] == access["port"] for s in servers):
        raise Failure(f"W's granted servers are {servers}")
    for user in ("klv-w", w.existing):
        login = w_login(w, user)
        if login.returncode != 0 or login.stdout.strip() != user:
            raise Failure(f"W cannot log in as {user}: {login.stdout!r} {login.stderr!r}")


def w_refused_after_revoke(w):
    # Revoking klv-w with Delete and the archive: the account goes, W's login as it is refused
    # and the home folder's archive is left in the server's backups folder.
    grant = next(g for g in service_grants(w) if g["user_id"] == W and g["server_ref"] == w.refs["admin-box"] and g["account_mode"] == "created")
    open_screen(w, "grants")
    w.d.click(f"#org-grants-list tr[data-grant=\"{grant['id']}\"] [data-action=revoke]")
    wait_until("the revoke dialog", lambda: w.app.exists("#org-revoke-dialog"))
    w.d.click("#org-revoke-delete")
    tick(w, "#org-revoke-archive")
    w.d.click("#org-revoke-confirm")
    lines = wait_answer(w, "the revocation of klv-w", lambda l: l[0] == "Revocation requested")
    work_settled(w, lines, "revoke", grant["id"], "removed")
    login = w_login(w, "klv-w")
    if login.returncode == 0:
        raise Failure(f"W still logs in as klv-w: {login.stdout!r}")
    archives = on_the_server(w, "sudo -n ls /var/backups/kelvantrim")
    if archives.returncode != 0 or "klv-w" not in archives.stdout:
        raise Failure(f"no home archive of klv-w: {archives.stdout!r} {archives.stderr!r}")


def rename_reaches_w(w):
    # Renaming the linked admin-box on this device updates the shared entry; after this device's
    # pass and W's, W's granted server (its deploy grant's copy) carries the new name.
    w.app.ok("server_save", {"input": {**w.box_input, "id": w.box, "name": "web-one"}})
    w.box_name = "web-one"
    open_screen(w, "inventory")
    w.d.click("#organization-sync-now")
    wait_until("the shared entry renamed", lambda: inventory_entry(w, "web-one"), timeout=60)
    access = w.sshd["access"]
    granted = wait_until("W's copy renamed", lambda: (lambda servers: servers if any(
        s["name"] == "web-one" and s["host"] == access["host"] and s["username"] == "deploy" for s in servers) else None)(
        w_pass(w)["servers"]), timeout=60)
    if any(s["name"] == "admin-box" for s in granted):
        raise Failure(f"W still holds the old name: {granted}")


def server_logins(w):
    """The logins the namespace server's sshd accepted so far, from its own log."""
    with open(os.path.join(os.path.dirname(w.sshd["access"]["host_key"]), "sshd.log"), errors="replace") as f:
        return [line for line in f if "Accepted " in line]


def forged_on_the_server(w):
    # W forges a sudo grant item for itself on the real server: the pass and Run pending work
    # both skip it with grant_details_missing, and the server's sshd accepts no login for it.
    before = server_logins(w)
    forged = w.peer.say(f"w grant-item {w.refs['admin-box']} sudo")
    if "error" in forged:
        raise Failure(f"W could not write its grant item: {forged}")
    open_screen(w, "grants")
    w.d.click("#organization-sync-now")
    wait_until("the pass skipping the forged grant on the server", lambda: f"grant {forged['grant']}: provision not done: the grant's sealed details are not on this device yet" in
               (w.d.run("return Array.from(document.querySelectorAll('#organization-sync-summary p'), (p) => p.textContent);") or []),
               timeout=60)
    w.d.click("#organization-refresh")
    wait_until("the forged grant listed", lambda: grant_row(w, forged["grant"]))
    previous = answer_lines(w)
    # Only this grant's work: the row chosen, the button says so.
    cell = f"#org-grants-list tr[data-grant=\"{forged['grant']}\"] [data-role=member]"
    w.d.click(cell)
    w.d.wait_text("#org-grants-run", "Run pending work for this grant")
    w.d.click("#org-grants-run")
    lines = wait_answer(w, "the work over the forged grant on the server", lambda l: l != previous)
    w.d.click(cell)
    wait_until("no grant chosen", lambda: text_of(w, "#org-grants-run") == "Run pending work")
    if lines != [f"{w.box_name} · provision · not done: the grant's sealed details are not on this device yet"]:
        raise Failure(f"Run pending work over the forged grant says {lines!r}")
    after = server_logins(w)
    if after != before:
        raise Failure(f"the server accepted logins for the forged grant: {after[len(before):]}")
    # Nor do the forged items bring W a copy of a server it was never given: the passes of this
    # device since the first forgery wrote none, so W's pass materialises none.
    leaked = [s for s in w_pass(w)["servers"] if s["host"] == "forge.example.test" or s["name"] == "forge-target"]
    if leaked:
        raise Failure(f"W's servers list the forged target: {leaked}")


def on_the_server(w, command):
    """Runs a command on the namespace server as its administrator's login."""
    access = w.sshd["access"]
    return subprocess.run(["ssh", "-F", "/dev/null", "-o", f"UserKnownHostsFile={access['known_hosts']}",
                           "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                           "-o", "IdentityAgent=none", "-i", access["key"], "-p", str(access["port"]),
                           f"{access['user']}@{access['host']}", command], capture_output=True, text=True, timeout=60)


def provisioned_and_revoked(w):
    # U, whose member key is announced, grants itself klv-u on admin-box: Save sets it up over SSH
    # at once; revoking it with Delete and the archive takes the account away and leaves the home
    # folder's archive in the server's backups folder.
    open_screen(w, "grants")
    before = answer_lines(w)
    new_grant(w, w.me, "admin-box", "created", "klv-u")
    w.d.click("#org-grant-save")
    lines = wait_answer(w, "the provisioned grant", lambda l: l != before and l[0].startswith("Grant saved"))
    # The service registers the grant pending; the work that follows sets it up.
    if lines[0] != "Grant saved: waiting to be set up":
        raise Failure(f"Save on admin-box says {lines!r}")
    grant = wait_until("the klv-u grant listed", lambda: next(
        (g for g in service_grants(w) if g["server_ref"] == w.refs["admin-box"] and g["user_id"] == w.me and g["account_mode"] == "created"), None))
    work_settled(w, lines, "provision", grant["id"], "set up")
    if on_the_server(w, "id -u klv-u").returncode != 0:
        raise Failure("klv-u was not made on the server")
    wait_until("klv-u in the Linux account column", lambda: (grant_row(w, grant["id"]) or {}).get("account") == "klv-u")
    w.shot("grants-12-provisioned")
    w.d.click(f"#org-grants-list tr[data-grant=\"{grant['id']}\"] [data-action=revoke]")
    w.d.click("#org-revoke-delete")
    tick(w, "#org-revoke-archive")
    w.d.click("#org-revoke-confirm")
    lines = wait_answer(w, "the revocation on admin-box", lambda l: l[0] == "Revocation requested")
    work_settled(w, lines, "revoke", grant["id"], "removed")
    if on_the_server(w, "id -u klv-u").returncode == 0:
        raise Failure("klv-u is still on the server")
    archives = on_the_server(w, "sudo -n ls /var/backups/kelvantrim")
    if archives.returncode != 0 or "klv-u" not in archives.stdout:
        raise Failure(f"no home archive of klv-u: {archives.stdout!r} {archives.stderr!r}")


def linux_accounts_error(w, server_id, code):
    """Linux accounts… on the server's detail pane, waiting for its refusal."""
    w.d.click("#rail-servers")
    w.d.click(f"#servers-tree [data-server=\"{server_id}\"]")
    wait_until("the Linux accounts button", lambda: w.d.run(
        "const b = document.querySelector('#detail-linux-accounts-list'); return !!b && !b.disabled;"))
    w.d.click("#detail-linux-accounts-list")
    return w.d.wait_text("#detail-linux-accounts-error", f"Listing accounts failed ({code}).")


def refusals_of_the_server(w):
    # The account listing of a server whose sshd is gone says connection_failed; once the
    # namespace server answers with another host key, host_key_untrusted; and with this device
    # trusting that new key, the shared entry (which holds the old one) cannot be linked to it.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    gone = w.app.ok("server_save", {"input": {**w.box_input, "name": "gone-box", "port": port}})
    linux_accounts_error(w, gone, "connection_failed")
    w.shot("grants-13-listing-connection-failed")
    w.sshd_peer.stdin.write("restart access\n")
    w.sshd_peer.stdin.flush()
    restarted = json.loads(w.sshd_peer.stdout.readline())["access"]
    linux_accounts_error(w, w.box, "host_key_untrusted")
    w.shot("grants-14-listing-host-key-untrusted")
    with open(restarted["host_key"]) as f:
        kind, blob = f.read().split()[:2]
    store = known_hosts(w.peers.home)
    address = f"[{restarted['host']}]:{restarted['port']} "
    with open(store) as f:
        kept = [line for line in f if not line.startswith(address)]
    with open(store, "w") as f:
        f.writelines(kept + [f"{address}{kind} {blob}\n"])
    open_screen(w, "inventory")
    w.d.click("#organization-refresh")
    entry = wait_until("web-one listed", lambda: inventory_entry(w, w.box_name))
    row = f"#org-inventory-list tr[data-ref=\"{entry['ref']}\"]"
    w.d.click(f"{row} [data-action=unlink]")
    wait_until("web-one unlinked", lambda: (inventory_entry(w, w.box_name) or {}).get("link") == "not linked on this computer")
    w.d.click(f"{row} [data-action=link]")
    choose(w, f"{row} [data-role=link-server]", w.box)
    w.d.click(f"{row} [data-action=link-confirm]")
    w.d.wait_text("#org-inventory-answer", "This device does not trust the shared server's host key at that address. Connect to it once "
                  "and check its fingerprint, then link it.")
    if (inventory_entry(w, w.box_name) or {}).get("link") != "not linked on this computer":
        raise Failure(f"the refused link is listed {inventory_entry(w, w.box_name)}")
    w.shot("grants-15-link-host-key-refused")


def nothing_readable_on_the_wire(w):
    for r in w.peer.requests()["requests"]:
        for needle in ("inv-1.internal", "inv-2.internal", "forge.example.test", "klv-w", "klv-u", "klv-forged", "deploy", REASON, "a second reason"):
            if needle in r["path"] or needle in r["body"]:
                raise Failure(f"{r['method']} {r['path']} carries {needle!r}")


CASES = [set_up, grant_for_w, verify_from_the_dialog, palette, forged_grant_details, capabilities_and_work, just_in_time, requests_with_reason, accounts_from_the_server,
         w_logs_in, w_refused_after_revoke, rename_reaches_w, forged_on_the_server, revoke_and_remove, inventory, provisioned_and_revoked, refusals_of_the_server, nothing_readable_on_the_wire]


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    sshd = (os.path.join(os.path.dirname(peer_exe), "klv_sshd_peer"), ["--access"])
    return run_team_test("org grants", CASES, World(), exe, peer_exe, artefacts, suppressions, sshd)

if __name__ == "__main__":
    sys.exit(main())
