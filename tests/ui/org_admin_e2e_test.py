#!/usr/bin/python3
"""The Organization screen's Administration tab, end to end.

usage: org_admin_e2e_test.py <kelvantrim> <klv_team_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), signed in against
klv_team_peer, whose fake account service answers the administration routes from memory. The
owner renames Acme (the memberships follow), makes W an admin and a member again (the owner's
own role is not offered), invites an address, sees the service's 409 for a
second invitation of it as given, and revokes it; creates a team, renames and deletes it; pages
the audit trail (50, then Older) and filters it by actor; accepts an invitation into Delta by its
id; uses Acme on this device; and leaves Beta. Every request the service received went to a path
the allow-list takes, and the changing ones appear on the Audit log screen. Screenshots are kept
in the artefact folder. Standard library only.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import sync as sync_steps  # noqa: E402
from harness.account import audit_lists  # noqa: E402
from harness.organization import model, run_team_test, V_USER, verify_pinned, World  # noqa: E402
from harness.window import Failure, wait_until  # noqa: E402

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
# The routes of the allow-list this tab uses (src/policy/business/business_api.cpp).
ALLOWED = [(m, re.compile("^" + p.replace("{}", UUID) + "$")) for m, p in [
    ("GET", "/v1/orgs/{}"), ("PATCH", "/v1/orgs/{}"), ("GET", "/v1/orgs/{}/members"), ("PATCH", "/v1/orgs/{}/members/{}"), ("POST", "/v1/orgs/{}/leave"), ("PUT", "/v1/session/context"),
    ("GET", "/v1/orgs/{}/invitations"), ("POST", "/v1/orgs/{}/invitations"), ("DELETE", "/v1/orgs/{}/invitations/{}"),
    ("POST", "/v1/invitations/{}/accept"), ("POST", "/v1/invitations/{}/decline"),
    ("GET", "/v1/orgs/{}/teams"), ("POST", "/v1/orgs/{}/teams"), ("PATCH", "/v1/orgs/{}/teams/{}"),
    ("DELETE", "/v1/orgs/{}/teams/{}"), ("GET", "/v1/orgs/{}/audit"),
    ("GET", "/v1/orgs/{}/teams/{}/members"), ("PUT", "/v1/orgs/{}/teams/{}/members/{}"), ("DELETE", "/v1/orgs/{}/teams/{}/members/{}"),
    ("GET", "/v1/orgs/{}/policies"), ("PUT", "/v1/orgs/{}/policies/presence\\.opt_out"),
    ("GET", "/v1/orgs/{}/teams/{}/policies"), ("PUT", "/v1/orgs/{}/teams/{}/policies/recordings\\.retention_days"),
    ("DELETE", "/v1/orgs/{}/teams/{}/policies/recordings\\.retention_days"), ("GET", "/v1/orgs/{}/effective-policy"),
    ("POST", "/v1/orgs/{}/vaults/{}/reset")]]


def json_str(s):
    return json.dumps(s)


def text_of(w, css):
    return w.d.run(f"return document.querySelector({json_str(css)})?.textContent ?? null;")


def choose(w, css, value):
    wait_until(css, lambda: w.d.run("const s = document.querySelector(arguments[0]); return !!s && Array.from(s.options).some((o) => o.value === arguments[1]);", css, value))
    w.d.run("""const s = document.querySelector(arguments[0]); s.value = arguments[1];
               s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", css, value)


def answer(w, needle):
    w.d.wait_text("#org-admin-answer", needle)


def count(w, css):
    return w.d.run(f"return document.querySelectorAll({json_str(css)}).length;")


def set_up(w):
    # The memberships come through the organisation commands, which need encrypted sync.
    w.sync = sync_steps.Sync(w)
    sync_steps.set_up(w)
    w.d.click("#rail-organization")
    wait_until("the Organization screen", lambda: model(w) is not None)
    w.d.click("#organization-refresh")
    wait_until("the memberships", lambda: len((model(w) or {}).get("orgs") or []) == 3)
    w.d.click("#organization-tab-admin")
    wait_until("the Administration tab", lambda: w.app.exists("#org-admin-organization"))
    choose(w, "#org-admin-org", w.peer.info["orgs"]["acme"])
    # The peer's second device makes V an admin and W a member of Acme.
    if "error" in w.peer.say("v pass"):
        raise Failure("the second device could not start")


def rename(w):
    w.d.wait_text("#org-admin-name", "<b>Acme</b> & Co")
    w.d.type("#org-admin-rename", "Acme <i>Renamed</i>")
    w.d.click("#org-admin-rename-save")
    answer(w, "Renamed.")
    w.d.wait_text("#org-admin-name", "Acme <i>Renamed</i>")
    wait_until("the memberships renamed", lambda: any(o["name"] == "Acme <i>Renamed</i>" for o in (model(w) or {}).get("orgs") or []))
    if w.d.run("return !!document.querySelector('#org-admin i');"):
        raise Failure("the new name was rendered as markup")


W_USER = "6e5d4c3b-2a1f-4e0d-8c9b-8a7f6e5d4c3b"


def member_roles(w):
    role = f".org-member[data-user='{W_USER}'] .org-member-role"
    wait_until("W among the members", lambda: w.app.exists(role))
    for to in ("admin", "member"):
        choose(w, role, to)
        answer(w, f"w@example.com is now {to}.")
        wait_until(f"W as {to}", lambda: w.d.run(f"return document.querySelector({json_str(role)})?.value;") == to)
    if w.app.exists(f".org-member[data-user='{w.peer.info['user_id']}'] .org-member-role"):
        raise Failure("the owner's role is offered for change")


def invitations(w):
    w.d.type("#org-admin-invite-email", "new@example.com")
    w.d.click("#org-admin-invite")
    answer(w, "new@example.com is invited.")
    wait_until("the invitation", lambda: count(w, ".org-invitation") == 1)
    w.d.click("#org-admin-invite")
    answer(w, "The account service answered 409: That address is invited already.")
    w.shot("01-invitation-refused")
    w.d.click(".org-invitation-revoke")
    answer(w, "Invitation revoked.")
    wait_until("no invitation", lambda: count(w, ".org-invitation") == 0)


def typed(w, css, text):
    # The buttons send the name the page holds: on a busy machine the last keys can still be on
    # their way when the next command clicks.
    w.d.type(css, text)
    wait_until(f"{text!r} in {css}", lambda: w.d.run(f"return document.querySelector({json_str(css)})?.value;") == text)


def open_admin(w, org):
    w.d.click("#rail-organization")
    wait_until("the Organization screen", lambda: model(w) is not None)
    w.d.click("#organization-tab-admin")
    wait_until("the Administration tab", lambda: w.app.exists("#org-admin-organization"))
    choose(w, "#org-admin-org", org)


def click_centred(w, css):
    # The sections below the fold sit under the toasts at the bottom: bring the button to the
    # middle of the window first.
    wait_until(f"{css} shown", lambda: w.d.run(
        "const e = document.querySelector(arguments[0]); if (!e) return false;"
        " e.scrollIntoView({ block: 'center' }); return true;", css))
    w.d.click(css)


def policy_cell(w, table, key, cls):
    return text_of(w, f"#{table} .org-policy[data-key='{key}'] .{cls}")


def org_policies(w):
    # "presence.opt_out" off for Acme: the document this device holds says so at once, and the
    # Policy screen shows the organisation's rule.
    choose(w, "#org-admin-policy-key", "presence.opt_out")
    choose(w, "#org-admin-policy-value", "false")
    click_centred(w, "#org-admin-policy-set")
    answer(w, "Hiding presence on team servers is set.")
    wait_until("the organisation's value", lambda: policy_cell(w, "org-admin-policies-org", "presence.opt_out", "value") == "Not allowed")
    w.shot("05-policies")
    w.d.click("#rail-policy")
    row = "tr[data-policy='presence.opt_out']"
    wait_until("the rule from the organisation", lambda: w.d.run(
        f"const r = document.querySelector({json_str(row)}); return r ? Array.from(r.cells, (c) => c.textContent) : null;")
        == ["Hiding presence on team servers", "Not allowed", "Organization"])
    open_admin(w, w.peer.info["orgs"]["acme"])


def team_members_and_policy(w):
    team = w.d.run("return document.querySelector('.org-team').dataset.id;")
    click_centred(w, ".org-team-members-open")
    choose(w, ".org-team-member-choice", W_USER)
    click_centred(w, ".org-team-member-add")
    answer(w, "w@example.com joined Ops.")
    wait_until("W in the team", lambda: w.app.exists(f".org-team-member[data-user='{W_USER}']"))
    # A team's own value, the effective policy of the team, and the value removed again.
    choose(w, "#org-admin-policy-team", team)
    choose(w, "#org-admin-policy-key", "recordings.retention_days")
    typed(w, "#org-admin-policy-value", "2")
    click_centred(w, "#org-admin-policy-set")
    answer(w, "Session recording retention is set.")
    wait_until("the team's value", lambda: policy_cell(w, "org-admin-policies-team", "recordings.retention_days", "value") == "2 days")
    click_centred(w, "#org-admin-effective")
    wait_until("the team's effective policy", lambda: [
        (policy_cell(w, "org-admin-effective-list", k, "value"), policy_cell(w, "org-admin-effective-list", k, "source"))
        for k in ("presence.opt_out", "recordings.retention_days")] == [("Not allowed", "Organization"), ("2 days", "Team")])
    w.shot("06-team-policy")
    click_centred(w, "#org-admin-policies-team .org-policy-remove")
    answer(w, "Session recording retention is removed from the team.")
    wait_until("no team value", lambda: w.app.exists("#org-admin-policies-team-none"))
    click_centred(w, f".org-team-member[data-user='{W_USER}'] .org-team-member-remove")
    answer(w, "w@example.com left Ops.")
    wait_until("W out of the team", lambda: not w.app.exists(f".org-team-member[data-user='{W_USER}']"))
    choose(w, "#org-admin-policy-team", "")


def teams(w):
    typed(w, "#org-admin-team-name", "Ops")
    w.d.click("#org-admin-team-new")
    wait_until("the team", lambda: text_of(w, ".org-team .name") == "Ops")
    team_members_and_policy(w)
    typed(w, "#org-admin-team-name", "Ops East")
    w.d.click(".org-team-rename")
    wait_until("the renamed team", lambda: text_of(w, ".org-team .name") == "Ops East")
    w.shot("02-teams")
    w.d.click(".org-team-delete")
    wait_until("no team", lambda: count(w, ".org-team") == 0)


def vault_epoch(w, vault):
    return w.d.run(f"return document.querySelector('#org-vaults tr[data-vault=\"{vault}\"] .vault-epoch')?.textContent ?? null;")


def sync_now(w):
    w.d.click("#organization-tab-device")
    wait_until("This device", lambda: w.app.exists("#organization-sync-now"))
    wait_until("Sync now enabled", lambda: not w.d.run("return document.querySelector('#organization-sync-now').disabled;"))
    # What the pass did is waited on by the caller, on This device's vault rows.
    w.d.click("#organization-sync-now")


def vaults_and_keys(w):
    # V makes Acme's inventory vault with two servers; this device pulls it at key 1.
    acme = w.peer.info["orgs"]["acme"]
    made = w.peer.say("v create inventory")
    if "vault" not in made:
        raise Failure(f"the second device could not create the vault: {made}")
    vault = made["vault"]
    for line in (f"v write {vault} server 2", "v pass"):
        if "error" in w.peer.say(line):
            raise Failure(f"the second device failed at {line!r}")
    # V sealed the vault: it opens once V's key is verified here.
    sync_now(w)
    verify_pinned(w, V_USER)
    sync_now(w)
    wait_until("the inventory vault at key 1", lambda: vault_epoch(w, vault) == "key 1")
    open_admin(w, acme)
    row = f".org-vault[data-id='{vault}']"
    wait_until("the vault in the administrators' view", lambda: text_of(w, f"{row} .epoch") == "key 1")
    # The holders are named once the members' list has come.
    wait_until("the vault's holders by e-mail", lambda: (lambda t: "v@example.com" in t and "ops@example.com" in t)(
        text_of(w, f"{row} .members") or ""))
    # Account keys: each member's fingerprint, as the Key pins tab computes it.
    wait_until("the account keys", lambda: w.app.exists(f".org-key[data-user='{W_USER}']"))
    printed = text_of(w, f".org-key[data-user='{W_USER}'] .fingerprint")
    if not re.fullmatch(r"([0-9A-HJKMNP-TV-Z]{4}-){7}[0-9A-HJKMNP-TV-Z]{4}", printed or ""):
        raise Failure(f"W's fingerprint reads {printed!r}")
    if not text_of(w, f".org-key[data-user='{W_USER}'] .state"):
        raise Failure("W's key shows no pin state")
    click_centred(w, f"{row} .org-vault-reset")
    confirm = f".org-vault-confirm[data-id='{vault}']"
    w.d.wait_text(confirm, "Every item in this vault is deleted for everybody and a new key is made.")
    if not w.d.run(f"return document.querySelector({json_str(confirm + ' .org-vault-reset-yes')}).disabled;"):
        raise Failure("Reset is offered before RESET is typed")
    typed(w, f"{confirm} .org-vault-reset-word", "RESET")
    w.shot("07-vault-reset")
    click_centred(w, f"{confirm} .org-vault-reset-yes")
    answer(w, "The vault is reset.")
    # The service asks for a new key: the next pass makes it.
    w.d.click("#rail-organization")
    sync_now(w)
    wait_until("the inventory vault at key 2", lambda: vault_epoch(w, vault) == "key 2")
    w.shot("08-vault-at-key-2")
    open_admin(w, acme)


def audit_trail(w):
    wait_until("the first page", lambda: count(w, ".org-audit-event") == 50)
    w.d.click("#org-admin-audit-older")
    wait_until("the older events", lambda: count(w, ".org-audit-event") == 60)
    if w.app.exists("#org-admin-audit-older"):
        raise Failure("Older stays after the last page")
    w.d.type("#org-admin-audit-actor", "w@example.com")
    w.d.click("#org-admin-audit-filter")
    wait_until("the actor's events", lambda: count(w, ".org-audit-event") == 30)
    actors = set(w.d.run("return Array.from(document.querySelectorAll('.org-audit-event .actor'), (a) => a.textContent);"))
    if actors != {"w@example.com"}:
        raise Failure(f"the filter shows {actors}")
    w.shot("03-audit-trail")


def accept_and_leave(w):
    invitation = w.peer.say("invite-me")["invitation"]
    w.d.type("#org-admin-accept-id", invitation)
    w.d.click("#org-admin-accept-yes")
    answer(w, "Invitation accepted.")
    wait_until("Delta among the memberships", lambda: any(o["id"] == w.peer.info["orgs"]["delta"] for o in (model(w) or {}).get("orgs") or []))
    w.d.click("#org-admin-context")
    answer(w, "is used on this device.")
    beta = w.peer.info["orgs"]["beta"]
    choose(w, "#org-admin-org", beta)
    w.d.wait_text("#org-admin-name", "Beta")
    if w.app.exists("#org-admin-invitations") or w.app.exists("#org-admin-audit"):
        raise Failure("a member is offered the administrators' sections")
    w.d.click("#org-admin-leave")
    w.d.wait_text("#org-admin-leave-confirm", "Leave Beta?")
    w.d.click("#org-admin-leave-yes")
    answer(w, "You left Beta.")
    wait_until("Beta gone", lambda: all(o["id"] != beta for o in (model(w) or {}).get("orgs") or []))
    w.shot("04-after-leaving")


def requests_allowed(w):
    seen = 0
    for r in w.peer.requests()["requests"]:
        path = r["path"]
        if not (path.startswith("/v1/orgs/") or path.startswith("/v1/invitations/") or path == "/v1/session/context"):
            continue
        # The team sync's own routes (vault creation, sealed keys, rotations) are not the tab's.
        if path.endswith("/vaults") or "/access/" in path or path.endswith("/account-keys") or (
                "/vaults/" in path and not path.endswith("/reset")):
            continue
        seen += 1
        if not any(m == r["method"] and p.match(path) for m, p in ALLOWED):
            raise Failure(f"{r['method']} {path} is not an allowed route")
    if seen < 15:
        raise Failure(f"only {seen} administration requests were recorded")
    audit_lists(w, "organization.request")


CASES = [set_up, rename, member_roles, invitations, org_policies, teams, vaults_and_keys, audit_trail, accept_and_leave, requests_allowed]


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    return run_team_test("org admin", CASES, World(), exe, peer_exe, artefacts, suppressions)

if __name__ == "__main__":
    sys.exit(main())
