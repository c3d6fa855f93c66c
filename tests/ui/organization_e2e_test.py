#!/usr/bin/python3
"""The Organization screen, end to end.

usage: organization_e2e_test.py <kelvantrim> <klv_team_peer> <klv_seed_pins> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py), pointed through the
automation file at klv_team_peer: the fake account service with the device flow, the sync routes
and three organisations of the account. Signed out, the screen shows the sign-in banner; signed in
without encrypted sync, the sync banner; after the set-up through the Sync screen, Memberships
lists Acme (whose name holds markup, shown literally) as Owner, Beta as Member and an inactive
membership, and a scripted 500 shows its message until Try again. This device shows the
fingerprint that Python computes from the account key the fake holds. Pins written by
klv_seed_pins into the running application's database: a changed key is refused for a wrong
fingerprint and accepted typed in lower case with spaces and O for 0, sending nothing; a further
change confirmed to Acme is posted to the service; Verify on an unverified pin posts the pinned
key, a mistyped fingerprint sends nothing; a lock keeps an open dialog with its text; the Audit
log lists the key trust. A second device of the peer (account V, an administrator of Acme) creates
the inventory and shared vaults, writes twenty servers and three snippets and shares the keys:
Sync now receives all 23; after W's removal it rotates the shared key to exactly this account and
V, shows key 2 at once and audits vault.rekey; a key the service swaps for V stops the inventory
vault V sealed with a key alert while the shared one syncs on, and no key goes to V; no request
body holds an item's text or a kind name. A server V grants is provisioned on a namespace sshd,
opened as klv-alice, carries a local forward from the Tunnels screen, and after its revoke is gone
with the forward's port closed; Beta's inventory, once this account administers Beta, lists V's
three servers, none linked. Screenshots are kept in the artefact folder. Standard library only.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import sync as sync_steps  # noqa: E402
from harness.account import audit_lists, palette_titles  # noqa: E402
from harness.organization import fingerprint, model, open_screen, press_sync_now, run_team_test, text_of, V_USER, World  # noqa: E402
from harness.tools import echoes, EchoListener, new_tunnel, tunnel_rows, wait_status  # noqa: E402
from harness.window import Failure, free_port, wait_until  # noqa: E402

LOCK_PASSPHRASE = "organization lock passphrase"
BOB = "2b3c4d5e-6f70-4812-9a3b-4c5d6e7f8091"   # the person whose key changes
CARA = "8c9d0e1f-2a3b-4c5d-8e6f-7a8b9c0d1e2f"  # a member whose key is verified


def new_key(with_zero=False):
    while True:
        key = base64.b64encode(os.urandom(32)).decode()
        if not with_zero or "0" in fingerprint(key):
            return key


def posts(w):
    return [r for r in w.peer.requests()["requests"] if r["method"] == "POST" and r["path"].startswith("/v1/orgs")]


def seed(w, *pairs):
    args = [w.seed_exe, w.data]
    for user, key in pairs:
        args += [user, key]
    done = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise Failure("seeding pins failed: " + done.stdout + done.stderr)
    return json.loads(done.stdout)


def pin_of(w, user):
    pins = (model(w) or {}).get("pins") or []
    return next((p for p in pins if p["user_id"] == user), None)


def refresh_pins(w):
    w.d.click("#organization-refresh")


def banners(w):
    open_screen(w)
    wait_until("the sign-in banner", lambda: text_of(w, "#organization-banner-text") == "Sign in to Kelvantrim to continue.")
    if not w.app.exists("#organization-open-account"):
        raise Failure("the banner has no way to the Account screen")
    # The overview and the pins need no sign-in.
    w.d.click("#organization-tab-device")
    wait_until("this device without sync", lambda: text_of(w, "#org-my-fingerprint-none") == "Encrypted sync is not set up on this device")
    w.shot("00-signed-out")
    sync_steps.sign_in(w)
    open_screen(w, "memberships")
    w.d.click("#organization-refresh")
    wait_until("the sync banner", lambda: text_of(w, "#organization-banner-text") ==
               "Turn on encrypted sync on this device to use team server access.")
    w.shot("01-sync-off")
    for title in ("Organization", "Key pins"):
        if title not in palette_titles(w, title):
            raise Failure(f"the palette does not offer {title}")


def memberships(w):
    w.sync = sync_steps.Sync(w)
    # Signed in already: the set-up of the Sync screen's test from its second step.
    sign_in, sync_steps.sign_in = sync_steps.sign_in, lambda w: None
    try:
        sync_steps.set_up(w)
    finally:
        sync_steps.sign_in = sign_in
    open_screen(w, "memberships")
    w.d.click("#organization-refresh")
    wait_until("three memberships", lambda: w.d.run("return document.querySelectorAll('#org-memberships tr[data-org]').length;") == 3)
    orgs = w.peer.info["orgs"]
    row = lambda org, cls: text_of(w, f"#org-memberships tr[data-org='{org}'] .{cls}")
    if row(orgs["acme"], "org-name") != "<b>Acme</b> & Co" or w.d.run("return !!document.querySelector('#org-memberships b');"):
        raise Failure(f"Acme reads {row(orgs['acme'], 'org-name')!r}")
    if row(orgs["acme"], "org-role") != "Owner" or row(orgs["beta"], "org-role") != "Member":
        raise Failure("the roles are not shown as Owner and Member")
    if row(orgs["gamma"], "org-inactive") != "inactive" or row(orgs["acme"], "org-inactive") != "":
        raise Failure("the inactive membership is not marked")
    w.shot("02-memberships")
    w.peer.say("fail-orgs")
    w.d.click("#organization-refresh")
    wait_until("the failure and Try again", lambda: w.app.exists("#org-memberships-retry"))
    w.shot("03-memberships-failed")
    w.d.click("#org-memberships-retry")
    wait_until("the memberships again", lambda: w.d.run("return document.querySelectorAll('#org-memberships tr[data-org]').length;") == 3)


def this_device(w):
    key = w.peer.say("account-key")["public_key"]
    expected = fingerprint(key)
    open_screen(w, "device")
    shown = wait_until("the fingerprint", lambda: w.d.run(
        "return Array.from(document.querySelectorAll('#org-my-fingerprint .fingerprint-group'), (g) => g.textContent.trim()).join('-') || null;"))
    if shown != expected:
        raise Failure(f"the fingerprint reads {shown!r}, the oracle {expected!r}")
    if text_of(w, "#org-vaults-empty") != "No team vaults on this device yet":
        raise Failure("the empty vault list is not said")
    w.shot("04-this-device")


def sync_now(w):
    w.d.click("#organization-sync-now")
    line = wait_until("the sync summary", lambda: w.d.run(
        "const p = document.querySelector('#organization-sync-summary .sync-summary'); return p ? p.textContent : null;"))
    if line != "0 vaults · 0 received · 0 sent · 0 keys shared · 0 keys rotated":
        raise Failure(f"the sync summary reads {line!r}")
    if not w.d.run("return !document.querySelector('#organization-sync-now').disabled;"):
        raise Failure("Sync now stays disabled after the sync")
    w.shot("04b-sync-now")


def changed_key(w):
    w.old, w.new = new_key(), new_key(with_zero=True)
    outcome = seed(w, (BOB, w.old), (BOB, w.new))
    if [p["outcome"] for p in outcome["pins"]] != ["pinned", "changed"]:
        raise Failure(f"the seeding gave {outcome}")
    open_screen(w, "device")
    refresh_pins(w)
    w.d.wait_text("#org-key-alert", "1 people's account keys changed and are not trusted")
    open_screen(w, "pins")
    wait_until("the changed pin", lambda: w.d.run(f"return document.querySelector(\"#org-pins tr[data-pin='{BOB}']\")?.dataset.state;") == "changed")
    state = text_of(w, f"#org-pins tr[data-pin='{BOB}'] .pin-state") or ""
    if "Key changed — not trusted" not in state:
        raise Failure(f"the pin's state reads {state!r}")
    w.shot("05-pins-changed")
    w.d.click(f"#org-pins tr[data-pin='{BOB}'] .pin-trust")
    wait_until("the trust dialog", lambda: w.app.exists("#org-key-dialog[data-kind=trust]"))
    groups = lambda css: w.d.run(f"return Array.from(document.querySelectorAll('{css} .fingerprint-group'), (g) => g.textContent.trim()).join('-');")
    if groups("#org-dialog-old") != fingerprint(w.old) or groups("#org-dialog-new") != fingerprint(w.new):
        raise Failure("the dialog does not show the old and the offered fingerprint")
    offered = [o["name"] for o in (model(w) or {}).get("orgs") or [] if o["role"] in ("owner", "admin")]
    labels = w.d.run("return Array.from(document.querySelectorAll('#org-dialog-orgs label'), (l) => l.textContent);")
    if "Beta" in labels or "<b>Acme</b> & Co" not in labels or sorted(labels) != sorted(offered):
        raise Failure(f"the dialog offers {labels}")
    fp = fingerprint(w.new)
    wrong = ("B" if fp[0] != "B" else "C") + fp[1:]
    before = len(w.peer.requests()["requests"])
    w.d.type("#org-dialog-fingerprint", wrong)
    w.d.click("#org-dialog-submit")
    w.d.wait_text("#org-dialog-error", "That is not the new key's fingerprint; compare it with them again.")
    if (w.d.run("return document.querySelector('#org-dialog-fingerprint').value;")) != wrong:
        raise Failure("the typed text was not kept")
    w.shot("06-trust-refused")
    typed = fp.lower().replace("-", " ").replace("0", "O")
    w.d.type("#org-dialog-fingerprint", typed)
    w.d.click("#org-dialog-submit")
    w.d.wait_toast("Key trusted")
    w.app.wait_gone("#org-key-dialog", "the dialog to close")
    if len(w.peer.requests()["requests"]) != before:
        raise Failure("trusting without an organisation sent a request")
    p = wait_until("the trusted pin", lambda: (pin_of(w, BOB) or {}).get("verified_at") and pin_of(w, BOB))
    if p["public_key"] != w.new or any(p[k] is not None for k in ("changed_public_key", "changed_seen_at", "changed_fingerprint")):
        raise Failure(f"the pin reads {p}")


def confirmed_to_acme(w):
    third = new_key()
    seed(w, (BOB, third))
    refresh_pins(w)
    wait_until("the new change", lambda: (pin_of(w, BOB) or {}).get("changed_public_key") == third)
    w.d.click(f"#org-pins tr[data-pin='{BOB}'] .pin-trust")
    wait_until("the trust dialog", lambda: w.app.exists("#org-key-dialog[data-kind=trust]"))
    acme = w.peer.info["orgs"]["acme"]
    w.d.click(f"#org-dialog-orgs input[value='{acme}']")
    w.d.type("#org-dialog-fingerprint", fingerprint(third))
    w.d.click("#org-dialog-submit")
    w.app.wait_gone("#org-key-dialog", "the dialog to close")
    wait_until("the trusted pin", lambda: (pin_of(w, BOB) or {}).get("public_key") == third)
    sent = [r for r in posts(w) if r["path"] == f"/v1/orgs/{acme}/access/member-keys/{BOB}/verify"]
    if len(sent) != 1 or json.loads(sent[0]["body"]) != {"public_key": third}:
        raise Failure(f"the confirmation posted {sent}")


def verify_a_member(w):
    cara = new_key()
    seed(w, (CARA, cara))
    refresh_pins(w)
    wait_until("the unverified pin", lambda: pin_of(w, CARA) is not None)
    w.d.click(f"#org-pins tr[data-pin='{CARA}'] .pin-verify")
    wait_until("the verify dialog", lambda: w.app.exists("#org-key-dialog[data-kind=verify]"))
    acme = w.peer.info["orgs"]["acme"]
    w.d.click(f"#org-dialog-orgs input[value='{acme}']")
    before = len(posts(w))
    fp = fingerprint(cara)
    w.d.type("#org-dialog-fingerprint", fp[:-1] + ("A" if fp[-1] != "A" else "B"))
    w.d.click("#org-dialog-submit")
    wait_until("the mistyped fingerprint refused", lambda: w.app.exists("#org-dialog-error"))
    if len(posts(w)) != before:
        raise Failure("a mistyped fingerprint was sent")
    w.d.type("#org-dialog-fingerprint", fp)
    w.shot("07-verify-dialog")
    w.d.click("#org-dialog-submit")
    w.d.wait_toast("Key verified")
    sent = [r for r in posts(w) if r["path"] == f"/v1/orgs/{acme}/access/member-keys/{CARA}/verify"]
    if len(sent) != 1 or json.loads(sent[0]["body"]) != {"public_key": cara}:
        raise Failure(f"the verification posted {sent}")
    wait_until("the verified pin", lambda: (pin_of(w, CARA) or {}).get("verified_at"))
    audit_lists(w, "access.key_verify")
    w.d.wait_text(".main", "trusted a changed key")


def lock_keeps_the_dialog(w):
    # A toast may cover the rail's last entries: the entry is clicked as a keyboard user would.
    w.d.run("document.querySelector('#rail-lock').click();")
    w.d.wait_text("#lock-summary", "No passphrase is set")
    w.d.type("#lock-next", LOCK_PASSPHRASE)
    w.d.type("#lock-confirm", LOCK_PASSPHRASE)
    w.d.click("#lock-set")
    w.d.wait_text("#lock-summary", "A passphrase protects this workspace.")
    fourth = new_key()
    seed(w, (BOB, fourth))
    open_screen(w, "pins")
    refresh_pins(w)
    wait_until("the next change", lambda: (pin_of(w, BOB) or {}).get("changed_public_key") == fourth)
    w.d.click(f"#org-pins tr[data-pin='{BOB}'] .pin-trust")
    wait_until("the trust dialog", lambda: w.app.exists("#org-key-dialog"))
    w.d.type("#org-dialog-fingerprint", "abcd efgh")
    w.d.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true, bubbles: true }));")
    wait_until("the locked screen", lambda: w.app.exists("#unlock-passphrase"))
    w.d.type("#unlock-passphrase", LOCK_PASSPHRASE)
    w.d.click("#unlock")
    w.app.wait_gone("#unlock-passphrase", "the unlock")
    wait_until("the dialog after the unlock", lambda: w.d.run(
        "return document.querySelector('#org-dialog-fingerprint')?.value ?? null;") == "abcd efgh")
    # Escape asks before what was typed is thrown away.
    w.d.run("document.querySelector('#org-key-dialog').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));")
    w.d.wait_text("#org-dialog-discard", "Discard what you typed?")
    w.d.click("#org-dialog-discard-yes")
    w.app.wait_gone("#org-key-dialog", "the dialog to close")
    w.shot("08-after-the-lock")
    w.app.ok("app_lock_disable", {"passphrase": LOCK_PASSPHRASE})


def vault_cell(w, vault, cls):
    return w.d.run(f"return document.querySelector('#org-vaults tr[data-vault=\"{vault}\"] .{cls}')?.textContent ?? null;")


def vaults_from_another_device(w):
    # V, an administrator of Acme on a device of its own, creates both vaults, writes twenty
    # inventory servers and three snippets and shares the keys with this account, which then
    # pulls them.
    shared = w.peer.say("v create shared")
    inventory = w.peer.say("v create inventory")
    for reply in (shared, inventory):
        if "vault" not in reply:
            raise Failure(f"the second device could not create a vault: {reply}")
    w.vaults = {"shared": shared["vault"], "inventory": inventory["vault"]}
    for line in (f"v write {shared['vault']} snippet 3", f"v write {inventory['vault']} org_server 20"):
        written = w.peer.say(line)
        if "error" in written:
            raise Failure(f"the second device could not write: {written}")
    passed = w.peer.say("v pass")
    if "error" in passed or passed.get("errors"):
        raise Failure(f"the second device's pass failed: {passed}")
    open_screen(w, "device")
    # V sealed both vaults, and V's key was never verified here: they stay closed, and V waits
    # beside Verify… for this user to compare V's fingerprint.
    waiting = f"{V_USER}: waiting for you to verify their key"
    lines = press_sync_now(w, "V waiting for verification", lambda ls: any(l.startswith(waiting) for l in ls))
    if not lines[0].startswith("2 vaults · 0 received"):
        raise Failure(f"the sync summary before Verify reads {lines!r}")
    if not all(vault_cell(w, v, "vault-epoch") is None for v in w.vaults.values()):
        raise Failure("a vault sealed by an unverified key is held")
    v = wait_until("V's unverified pin", lambda: pin_of(w, V_USER))
    if v.get("verified_at") is not None:
        raise Failure(f"V's pin reads {v}")
    w.shot("09a-waiting-for-verify")
    w.d.click(f"#organization-sync-summary .sync-unverified[data-user='{V_USER}'] .organization-sync-verify")
    wait_until("the verify dialog", lambda: w.app.exists("#org-key-dialog[data-kind=verify]"))
    w.d.type("#org-dialog-fingerprint", v["fingerprint"])
    w.d.click("#org-dialog-submit")
    w.d.wait_toast("Key verified")
    # The unlock before this step asks the background sync for a pass, which may pull some or all
    # of the 23 items before Sync now does: Sync now's summary counts only what it received, and
    # the vaults held below say that everything arrived.
    held = lambda: all(vault_cell(w, v, "vault-epoch") == "key 1" for v in w.vaults.values())
    lines = press_sync_now(w, "the sync summary with both vaults",
                           lambda ls: ls and ls[0].startswith("2 vaults") and (" 0 received" not in ls[0] or held()))
    if not (lines[0].startswith("2 vaults · 23 received") or held()):
        raise Failure(f"the sync summary reads {lines!r}")
    acme = w.peer.info["orgs"]["acme"]
    rows = wait_until("both vaults under Acme", lambda: w.d.run(
        f"const g = document.querySelector('#org-vaults tbody[data-org=\"{acme}\"]');"
        " if (!g) return null; const r = g.querySelectorAll('tr[data-vault]');"
        " return r.length === 2 ? [g.querySelector('.vault-org').textContent,"
        " ...Array.from(r, (x) => x.querySelector('.vault-epoch').textContent)] : null;"))
    if rows != ["<b>Acme</b> & Co", "key 1", "key 1"]:
        raise Failure(f"This device lists {rows!r}")
    for vault in w.vaults.values():
        if vault_cell(w, vault, "vault-synced") in (None, "never") or vault_cell(w, vault, "vault-error") != "":
            raise Failure(f"vault {vault} reads synced {vault_cell(w, vault, 'vault-synced')!r}, "
                          f"error {vault_cell(w, vault, 'vault-error')!r}")
    if not (pin_of(w, V_USER) or {}).get("verified_at"):
        raise Failure(f"V's pin reads {pin_of(w, V_USER)}")
    w.shot("09-vaults-under-acme")


def rotation_after_removal(w):
    # W leaves: the service asks for a new shared key, which this device makes and shares with
    # exactly the members who keep the vault; This device shows the new epoch at once.
    w.peer.say("remove W")
    # A background pass may make the rotation first; the new epoch and the one rekey below are
    # what the rotation must leave.
    rotated = lambda: vault_cell(w, w.vaults["shared"], "vault-epoch") == "key 2"
    lines = press_sync_now(w, "the rotation", lambda ls: ls and (ls[0].endswith("1 keys rotated") or rotated()))
    epoch = vault_cell(w, w.vaults["shared"], "vault-epoch")
    if epoch != "key 2" or vault_cell(w, w.vaults["inventory"], "vault-epoch") != "key 1":
        raise Failure(f"after {lines!r} the shared vault reads {epoch!r}")
    starts = [json.loads(r["body"]) for r in w.peer.requests()["requests"]
              if r["method"] == "POST" and r["path"].endswith("/rekey/start")]
    if len(starts) != 1 or sorted(m["user_id"] for m in starts[0]["members"]) != sorted([w.peer.info["user_id"], V_USER]):
        raise Failure(f"the rotation shared the key with {starts!r}")
    w.shot("10-after-the-rotation")
    audit_lists(w, "vault.rekey")
    w.d.wait_text(".main", "1 vault(s)")
    w.shot("10b-audit-rekey")


def swapped_key(w):
    # The service publishes another account key for V: the inventory vault V sealed stops with
    # a key alert while the shared one, sealed by this account since the rotation, syncs on.
    before = len(w.peer.requests()["requests"])
    w.peer.say("swap V")
    open_screen(w, "device")
    alert = lambda ls: any(line.startswith("1 account keys changed") for line in ls)
    lines = press_sync_now(w, "the key alert", alert)
    error = vault_cell(w, w.vaults["inventory"], "vault-error") or ""
    if not error.startswith("The account key of this person changed. Kelvantrim stopped using it: "):
        raise Failure(f"the inventory vault's error reads {error!r} after {lines!r}")
    if vault_cell(w, w.vaults["shared"], "vault-error") != "":
        raise Failure(f"the shared vault stopped too: {vault_cell(w, w.vaults['shared'], 'vault-error')!r}")
    w.shot("11-key-alert")
    w.d.click("#organization-sync-pins")
    wait_until("the pins tab", lambda: (model(w) or {}).get("tab") == "pins")
    state = wait_until("V's changed pin", lambda: (text_of(w, f"#org-pins tr[data-pin='{V_USER}'] .pin-state") or "")
                       if "Key changed — not trusted" in (text_of(w, f"#org-pins tr[data-pin='{V_USER}'] .pin-state") or "")
                       else None)
    w.shot("12-pin-changed")
    after = w.peer.requests()["requests"][before:]
    sealed = [r for r in after if r["path"].endswith(f"/members/{V_USER}") or r["path"].endswith("/rekey/start")]
    if sealed:
        raise Failure(f"after the swap a key went out: {sealed!r} ({state!r})")

    # The real key again: the next Sync now clears the error; the pin keeps the change to resolve.
    w.peer.say("unswap V")
    open_screen(w, "device")
    press_sync_now(w, "the sync without the alert", lambda ls: ls and not alert(ls))
    if vault_cell(w, w.vaults["inventory"], "vault-error") != "":
        raise Failure(f"the inventory vault still reads {vault_cell(w, w.vaults['inventory'], 'vault-error')!r}")
    if (pin_of(w, V_USER) or {}).get("changed_public_key") is None:
        raise Failure(f"V's pin lost its pending change: {pin_of(w, V_USER)}")


def beta_inventory(w):
    # In Beta, which this account now administers beside V, V's inventory of three servers shows
    # in the Inventory tab after Sync now, none of them linked here.
    open_screen(w, "inventory")
    beta = w.peer.info["orgs"]["beta"]
    w.d.run(f"const s = document.querySelector('#org-inventory-org'); s.value = '{beta}';"
            " s.dispatchEvent(new Event('change', {bubbles: true}));")
    wait_until("Beta's inventory not held yet", lambda: w.d.run(
        "return !!document.querySelector('#org-inventory-missing');"))
    made = w.peer.say("v beta-inventory 3")
    if "error" in made or made.get("errors"):
        raise Failure(f"the second device could not fill Beta's inventory: {made}")
    w.d.click("#organization-sync-now")
    rows = wait_until("Beta's three servers", lambda: w.d.run(
        "const r = [...document.querySelectorAll('#org-inventory-list tr[data-ref]')];"
        " return r.length ? r.map((x) => [x.children[0].textContent, x.children[1].textContent,"
        " x.querySelector('[data-role=link]').textContent]) : null;"), timeout=60)
    want = [[f"beta-{i}", f"beta-{i}.internal:{2200 + i}", "not linked on this computer"] for i in (1, 2, 3)]
    if sorted(rows) != want:
        raise Failure(f"Beta's inventory lists {rows!r}")
    if w.d.run("return document.querySelector('#org-inventory-org').value;") != beta:
        raise Failure("the organisation picker left Beta")
    w.shot("18-beta-inventory")


def nothing_readable_on_the_wire(w):
    needles = ["srv-1.acme-internal.example", "acme server", "echo shared-", "shared 1", "org_server", "snippet",
               "beta-1.internal", "beta-2"]
    for r in w.peer.requests()["requests"]:
        for needle in needles:
            if needle in r["body"]:
                raise Failure(f"{r['method']} {r['path']} carries {needle!r}")


def inventory_and_access(w):
    # V fills Acme's inventory; this device, an owner of Acme, lists it after Sync now, with no
    # entry linked to a server of its own. Beta's inventory is not held here, and nothing is
    # granted to this account.
    inventory = w.peer.say("v create inventory")
    written = w.peer.say(f"v write {inventory['vault']} server 3")
    passed = w.peer.say("v pass")
    if "error" in written or "error" in passed or passed.get("errors"):
        raise Failure(f"the second device could not fill the inventory: {written} {passed}")
    open_screen(w, "inventory")
    w.d.click("#organization-sync-now")
    # The inventory V filled earlier lists its servers too; these three are told by their names.
    rows = wait_until("three inventory servers", lambda: w.d.run(
        "const r = [...document.querySelectorAll('#org-inventory-list tr[data-ref]')]"
        ".filter((x) => x.children[0].textContent.startsWith('inv-'));"
        " return r.length === 3 ? r.map((x) => [x.children[0].textContent, x.children[1].textContent,"
        " x.querySelector('[data-role=link]').textContent]) : null;"))
    want = [[f"inv-{i}", f"inv-{i}.internal:22", "not linked on this computer"] for i in (1, 2, 3)]
    if sorted(rows) != want:
        raise Failure(f"the Inventory tab lists {rows!r}")
    w.shot("11-inventory")
    beta = w.peer.info["orgs"]["beta"]
    w.d.run(f"const s = document.querySelector('#org-inventory-org'); s.value = '{beta}';"
            " s.dispatchEvent(new Event('change', {bubbles: true}));")
    missing = wait_until("Beta's inventory not held", lambda: w.d.run(
        "const p = document.querySelector('#org-inventory-missing'); return p ? p.textContent : null;"))
    if missing != "This device does not hold Beta's inventory":
        raise Failure(f"the Inventory tab says {missing!r}")
    open_screen(w, "access")
    empty = wait_until("nothing granted", lambda: w.d.run(
        "const p = document.querySelector('#org-access-empty'); return p ? p.textContent : null;"))
    if empty != "No servers are granted to you here":
        raise Failure(f"Your access says {empty!r}")
    w.shot("12-your-access-empty")


def granted_server(w):
    # V gives this account web-1 as klv-alice. Sync now makes and announces this device's member
    # key, and web-1 appears among the servers as granted by Acme and not editable.
    me = w.peer.info["user_id"]
    access = w.peer.say(f"v create access {me}")
    inventory = w.peer.say("v create inventory")
    granted = w.peer.say(f"v grant {access['vault']} {inventory['vault']}")
    passed = w.peer.say("v pass")
    if "error" in granted or "error" in passed or passed.get("errors"):
        raise Failure(f"the second device could not grant web-1: {granted} {passed}")
    open_screen(w, "access")
    w.d.click("#organization-sync-now")
    wait_until("one granted server in the summary", lambda: w.d.run(
        "return Array.from(document.querySelectorAll('#organization-sync-summary p'), (p) => p.textContent)"
        ".includes('1 granted servers') || null;"))
    # The signed grant arrives with the account document fetched again after the pass.
    row = wait_until("web-1 in Your access with its signed grant", lambda: w.d.run(
        f"const r = document.querySelector('#org-access tr[data-grant=\"{granted['grant']}\"]');"
        " const s = r && r.querySelector('[data-role=status]');"
        " return s && s.textContent !== 'Access ended' ? Array.from(r.children, (c) => c.textContent) : null;"))
    if row[:6] != ["web-1", "web-1.internal:22", "klv-alice", "user", "terminal, tunnels", "Being set up"]:
        raise Failure(f"Your access shows {row!r}")
    announced = wait_until("the member key announced", lambda: w.d.run(
        "const a = document.querySelector('#org-access [data-role=announced]'); return a ? a.textContent : null;"))
    if announced != "announced":
        raise Failure(f"the member key is {announced!r}")
    key = (model(w)["overview"]["member_keys"] or [None])[0]
    puts = [json.loads(r["body"]) for r in w.peer.requests()["requests"]
            if r["method"] == "PUT" and r["path"].endswith("/access/my-key")]
    with tempfile.NamedTemporaryFile("w", suffix=".pub") as f:
        f.write(key["public_key"] + "\n")
        f.flush()
        printed = subprocess.run(["ssh-keygen", "-lf", f.name], capture_output=True, text=True, check=True).stdout.split()[1]
    if puts != [{"fingerprint": printed}] or key["fingerprint"] != printed:
        raise Failure(f"announced {puts!r} for a key whose fingerprint is {printed}")
    w.d.click(f"#org-access tr[data-grant=\"{granted['grant']}\"] [data-action=open-terminal]")
    note = wait_until("the waiting note", lambda: w.d.run(
        "const n = document.querySelector('#org-access [data-role=open-note]'); return n ? n.textContent.trim() : null;"))
    if note != "Waiting for access: <b>Acme</b> & Co is still setting up your account on this server.":
        raise Failure(f"Open terminal says {note!r}")
    w.shot("13-your-access-waiting")

    w.d.click("#rail-servers")
    badge = wait_until("the granted badge", lambda: w.d.run(
        f"const r = document.querySelector('#servers-tree [data-server=\"{granted['grant']}\"] .granted-badge');"
        " return r ? r.textContent : null;"))
    if badge != "Granted by <b>Acme</b> & Co · user":
        raise Failure(f"the Servers tree marks web-1 {badge!r}")
    w.d.click(f"#servers-tree [data-server=\"{granted['grant']}\"]")
    managed = wait_until("the managed text", lambda: w.d.run(
        "const p = document.querySelector('#detail-managed'); return p && !document.querySelector('#detail-edit') ? p.textContent : null;"))
    if managed != "Managed by <b>Acme</b> & Co: ask an organization admin to change it.":
        raise Failure(f"the detail pane says {managed!r}")
    w.shot("14-servers-granted-badge")
    # Nothing readable went to the service: no host name, Linux account or public key.
    for r in w.peer.requests()["requests"]:
        for secret in ("web-1.internal", "klv-alice", key["public_key"].split()[1]):
            if secret in r["body"]:
                raise Failure(f"{r['method']} {r['path']} carried {secret!r}")


def provisioned_on_a_real_server(w):
    # V grants web-2, a namespace server whose accounts are its own, and its own pass (SSH as its
    # sudo login) makes klv-alice there with this device's member key; the next Sync now shows the
    # grant ready, and the terminal opens as klv-alice without a host-key review.
    access = w.sshd["access"]
    saved = w.peer.say(f"v access-server {access['host']} {access['port']} {access['user']} {access['key']} {access['host_key']}")
    me = w.peer.info["user_id"]
    vault = w.peer.say(f"v create access {me}")
    inventory = w.peer.say("v create inventory")
    granted = w.peer.say(f"v grant {vault['vault']} {inventory['vault']}")
    passed = w.peer.say("v pass")
    if "error" in saved or "error" in granted or "error" in passed:
        raise Failure(f"the second device could not grant web-2: {saved} {granted} {passed}")
    open_screen(w, "access")
    w.d.click("#organization-sync-now")
    wait_until("web-2 in Your access", lambda: w.d.run(
        f"return !!document.querySelector('#org-access tr[data-grant=\"{granted['grant']}\"]') || null;"))
    w.peer.say("v pass")
    worked = w.peer.say("v work")
    outcomes = [o for o in worked.get("work", []) if o["grant_id"] == granted["grant"]]
    if not outcomes or outcomes[0]["outcome"] != "ok":
        raise Failure(f"the second device's work reads {worked!r}")
    w.d.click("#organization-sync-now")
    wait_until("web-2 ready", lambda: w.d.run(
        f"const r = document.querySelector('#org-access tr[data-grant=\"{granted['grant']}\"] [data-role=status]');"
        " return r && r.textContent === 'Ready' || null;"), timeout=30)
    w.shot("15-your-access-ready")
    before = {p["sessionId"] for p in w.app.panes()}
    w.d.click(f"#org-access tr[data-grant=\"{granted['grant']}\"] [data-action=open-terminal]")
    session = wait_until("the new pane", lambda: [p["sessionId"] for p in w.app.panes() if p["sessionId"] not in before])[0]
    w.app.wait_buffer(session, r"\$ ?$|#|klv-alice", "a prompt on web-2")
    w.app.type_into(session, "id -un\r")
    w.app.wait_buffer(session, r"^klv-alice\s*$", "klv-alice signed in")
    if w.app.exists(".host-review"):
        raise Failure("a host-key review opened for the organisation's shared key")
    w.shot("16-terminal-as-klv-alice")


def tunnel_on_the_granted_server(w):
    # The grant carries tunnels: a local forward through web-2, signed in as klv-alice, reaches a
    # listener of this test's through the server.
    web2 = next(s for s in w.app.ok("servers_list") if s["name"] == "web-2")
    w.echo = EchoListener()
    w.d.click("#rail-tunnels")
    wait_until("the Tunnels screen", lambda: w.d.run("return !!document.querySelector('#tunnels-new');"))
    w.d.click("#tunnels-new")
    wait_until("web-2 offered to the new tunnel", lambda: w.d.run(
        "return !!document.querySelector(`#tunnel-form select[name=serverId] option[value=\"${arguments[0]}\"]`);",
        web2["id"]))
    w.listen = free_port()
    before = new_tunnel(w.d, web2["id"], "local", w.listen, w.echo.port)
    wait_until("the new tunnel's row", lambda: {r["id"] for r in tunnel_rows(w.d)} - before, timeout=60)
    [w.tunnel] = [r["id"] for r in tunnel_rows(w.d) if r["id"] not in before]
    wait_status(w.d, w.tunnel, "active")
    wait_until("an echo through web-2", lambda: echoes(w.listen), timeout=30)
    w.shot("16b-tunnel-on-web-2")


def revoked_on_the_real_server(w):
    # The organisation revokes web-2 (lock): V's pass locks klv-alice and retires the grant's
    # items; this device's next Sync now removes web-2, and the member key no longer logs in.
    listed = w.app.ok("servers_list")
    web2 = next(s for s in listed if s["name"] == "web-2")
    w.peer.say(f"revoke {web2['id']} lock")
    worked = w.peer.say("v work")
    outcomes = [o for o in worked.get("work", []) if o["grant_id"] == web2["id"]]
    if not outcomes or outcomes[0]["op"] != "revoke" or outcomes[0]["outcome"] != "ok":
        raise Failure(f"the second device's revoke reads {worked!r}")
    w.peer.say("v pass")
    open_screen(w, "access")
    w.d.click("#organization-sync-now")
    wait_until("one removed", lambda: w.d.run(
        "return Array.from(document.querySelectorAll('#organization-sync-summary p'), (p) => p.textContent)"
        ".includes('1 removed') || null;"))
    wait_until("web-2 gone from Your access", lambda: w.d.run(
        f"return document.querySelector('#org-access tr[data-grant=\"{web2['id']}\"]') ? null : true;"))
    if any(s["id"] == web2["id"] for s in w.app.ok("servers_list")):
        raise Failure("web-2 is still among the servers")
    w.shot("17-summary-after-the-revoke")
    # Its tunnel was stopped, not only forgotten: the forward's port is closed, and the row is
    # gone from Tunnels.
    wait_until("the forward through web-2 closed", lambda: not echoes(w.listen))
    if any(t["id"] == w.tunnel for t in w.app.ok("tunnels_list")):
        raise Failure("the tunnel on web-2 is still listed")
    w.d.click("#rail-tunnels")
    wait_until("the Tunnels screen without web-2's tunnel", lambda: w.d.run(
        "return !!document.querySelector('#tunnels-new')") and all(r["id"] != w.tunnel for r in tunnel_rows(w.d)))
    w.shot("17b-tunnels-after-the-revoke")
    access = w.sshd["access"]
    login = subprocess.run(["ssh", "-F", "/dev/null", "-o", f"UserKnownHostsFile={access['known_hosts']}",
                            "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                            "-o", "IdentityAgent=none", "-i", web2["private_key_path"], "-p", str(access["port"]),
                            f"klv-alice@{access['host']}", "true"], capture_output=True, text=True, timeout=60)
    if login.returncode == 0:
        raise Failure("the member key still logs in after the revoke")


CASES = [banners, memberships, this_device, sync_now, changed_key, confirmed_to_acme, verify_a_member, lock_keeps_the_dialog,
         vaults_from_another_device, rotation_after_removal, inventory_and_access, granted_server,
         provisioned_on_a_real_server, tunnel_on_the_granted_server, revoked_on_the_real_server, swapped_key,
         beta_inventory, nothing_readable_on_the_wire]


def main():
    exe, peer_exe, seed_exe, artefacts, suppressions = sys.argv[1:6]
    sshd = (os.path.join(os.path.dirname(peer_exe), "klv_sshd_peer"), ["--access"])
    return run_team_test("organization", CASES, World(), exe, peer_exe, artefacts, suppressions, sshd,
                         lambda w: setattr(w, "seed_exe", seed_exe))

if __name__ == "__main__":
    sys.exit(main())
