import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import type { WorkOutcome } from "@klv/commands";
import { CommandError } from "../src/bridge/errors";
import {
  ACCOUNT_MISMATCH,
  CAPABILITIES,
  CAPABILITIES_INVALID,
  GrantsModel,
  JIT_NEEDS_EXISTING,
  NOT_IN_INVENTORY,
  USERNAME_RULE,
  VERIFY_KEY_FIRST,
  WAITS_FOR_KEY,
  WAITS_FOR_REQUEST,
  grantFormProblem,
  grantPaths,
  grantRows,
  grantStatusText,
  keyProblem,
  leaseText,
  needsRequest,
  memberKeyState,
  durationText,
  jitMaxHours,
  requestDurations,
  outcomeLine,
  outcomeLines,
  readGrants,
  readRequests,
  reasonCounter,
  requestProblem,
  requestRefusalText,
  revokeArgs,
  savedLines,
  withMode,
  type GrantForm,
} from "../src/features/organization/grants";
import { onTeamSynced, OrganizationModel, type AccountPin, type InventoryEntry } from "../src/features/organization/organization";
import { Client } from "../src/bridge/client";
import { FakeBridge } from "./fake_bridge";

const ORG = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
const USER = "6e5d4c3b-2a1f-4e0d-8c9b-8a7f6e5d4c3b";
const REF = "11111111-2222-4333-8444-555555555555";

const form = (extra: Partial<GrantForm> = {}): GrantForm => ({
  org_id: ORG,
  user_id: USER,
  server_ref: REF,
  account_mode: "created",
  linux_level: "user",
  linux_username: "klv-w",
  capabilities: ["terminal", "files"],
  jit: false,
  key_verified: false,
  ...extra,
});

const work = (extra: Partial<WorkOutcome> = {}): WorkOutcome => ({
  org_id: ORG,
  grant_id: "g1",
  op: "provision",
  outcome: "ok",
  code: null,
  warnings: [],
  message: null,
  ...extra,
});

const entry = (server_ref: string, name: string): InventoryEntry => ({ server_ref, name, host: `${name}.internal`, port: 22, environment: "", tags: [], linked_server_id: null });

describe("the New grant form", () => {
  test("breaks the first rule in the backend's order and words", () => {
    const cases: [string, Partial<GrantForm>, string | null][] = [
      ["a created user account", {}, null],
      ["no member chosen", { user_id: "" }, "choose the member"],
      ["no server chosen", { server_ref: "web-1" }, "choose the server"],
      ["an upper-case user name", { linux_username: "Deploy" }, USERNAME_RULE],
      ["an empty user name", { linux_username: "" }, USERNAME_RULE],
      ["33 characters", { linux_username: "a".repeat(33) }, USERNAME_RULE],
      ["the user name rule before the mode rule", { linux_username: "Root", account_mode: "root", linux_level: "user" }, USERNAME_RULE],
      ["root named outside root mode", { linux_username: "root" }, ACCOUNT_MISMATCH],
      ["root mode at level sudo", { account_mode: "root", linux_level: "sudo", linux_username: "root" }, ACCOUNT_MISMATCH],
      ["root mode for another name", { account_mode: "root", linux_level: "root", linux_username: "deploy" }, ACCOUNT_MISMATCH],
      ["level root for an existing account", { account_mode: "existing", linux_level: "root" }, ACCOUNT_MISMATCH],
      ["root mode as it must be", { account_mode: "root", linux_level: "root", linux_username: "root" }, null],
      ["a created account just in time", { jit: true }, JIT_NEEDS_EXISTING],
      ["an existing account just in time", { account_mode: "existing", jit: true }, null],
      ["a capability twice", { capabilities: ["terminal", "terminal"] }, CAPABILITIES_INVALID],
      ["a capability not in the catalogue", { capabilities: ["shell"] }, CAPABILITIES_INVALID],
      ["no capability at all", { capabilities: [] }, null],
    ];
    for (const [name, change, expected] of cases) assert.equal(grantFormProblem(form(change)), expected, name);
  });

  test("asks for a verified key except for a created account of level user", () => {
    const cases: [Partial<GrantForm>, boolean, string | null][] = [
      [{}, false, null],
      [{ linux_level: "sudo" }, false, VERIFY_KEY_FIRST],
      [{ account_mode: "existing" }, false, VERIFY_KEY_FIRST],
      [{ account_mode: "root", linux_level: "root", linux_username: "root" }, false, VERIFY_KEY_FIRST],
      [{ account_mode: "existing" }, true, null],
      [{ account_mode: "existing", key_verified: true }, false, null],
    ];
    for (const [change, pinVerified, expected] of cases) assert.equal(keyProblem(form(change), pinVerified), expected, JSON.stringify(change));
  });

  test("root mode fixes level and name, leaving it clears them, created drops just in time", () => {
    const root = withMode(form({ linux_level: "sudo" }), "root");
    assert.deepEqual([root.linux_level, root.linux_username], ["root", "root"]);
    assert.equal(grantFormProblem(root), null);
    const back = withMode(root, "existing");
    assert.deepEqual([back.linux_level, back.linux_username], ["user", ""]);
    assert.equal(withMode(form({ account_mode: "existing", jit: true }), "created").jit, false);
    assert.equal(withMode(form({ account_mode: "existing", linux_username: "deploy" }), "created").linux_username, "deploy");
  });

  test("offers exactly the capabilities of the embedded catalogue, in its order", () => {
    const source = process.env.KLV_UI_SRC;
    assert.ok(source, "KLV_UI_SRC names the page's sources");
    const text = readFileSync(join(source, "..", "..", "src", "team", "server_access", "server_access.cpp"), "utf8");
    const json = /R"json\(([\s\S]*?)\)json"/.exec(text);
    assert.ok(json, "the catalogue is embedded as a raw JSON literal");
    assert.deepEqual([...CAPABILITIES], (JSON.parse(json[1]!) as { capabilities: string[] }).capabilities);
  });
});

describe("grants as listed", () => {
  test("status and lease words", () => {
    const cases: [string, string | null, string][] = [
      ["pending", null, "waiting to be set up"],
      ["provisioned", null, "set up"],
      ["revoking", null, "being removed"],
      ["revoked", null, "removed"],
      ["failed", "connection_failed", "failed: connection_failed"],
    ];
    for (const [status, error_code, words] of cases) assert.equal(grantStatusText({ status, error_code }), words);
    assert.equal(leaseText({ this_device: true }), "this device is working on it");
    assert.equal(leaseText({ this_device: false }), "another device is working on it");
    assert.equal(leaseText(null), "");
  });

  test("join the members, this device's inventory and the Linux accounts", () => {
    const grants = readGrants({
      grants: [
        { id: "g1", user_id: USER, server_ref: REF, status: "pending", capabilities: ["terminal"], version: 1, lease: { this_device: true, expires_at: "x" } },
        { id: "g2", user_id: "someone-gone", server_ref: "elsewhere", status: "failed", error_code: "timeout", version: 3, lease: null },
        { server_ref: "no id, dropped" },
      ],
      extra: true,
    });
    const rows = grantRows(grants, [{ user_id: USER, email: "w@example.com", role: "member", active: true }], [entry(REF, "web-1")], { g1: "klv-w" });
    assert.deepEqual(
      rows.map((r) => [r.member, r.server, r.account, r.status, r.lease, r.failed]),
      [
        ["w@example.com", "web-1", "klv-w", "waiting to be set up", "this device is working on it", false],
        ["someone-gone", NOT_IN_INVENTORY, "", "failed: timeout", "", true],
      ],
    );
    assert.equal(grants[1]!.version, 3);
    assert.deepEqual(readGrants({}), []);
  });

  test("the filters go into the query only when set", () => {
    assert.equal(grantPaths.grants(ORG), `/v1/orgs/${ORG}/access/grants`);
    assert.equal(grantPaths.grants(ORG, { user: USER, status: "failed" }), `/v1/orgs/${ORG}/access/grants?user=${USER}&status=failed`);
  });
});

describe("work outcome lines", () => {
  test("server, operation and outcome with code, message and warnings", () => {
    const cases: [Partial<WorkOutcome>, string][] = [
      [{}, "web-1 · provision · ok"],
      [{ op: "revoke", outcome: "failed", code: "connection_failed", message: "ssh: connect refused" }, "web-1 · revoke · failed connection_failed: ssh: connect refused"],
      [{ outcome: "skipped", code: "grant_details_missing" }, "web-1 · provision · not done: the grant's sealed details are not on this device yet"],
      [{ outcome: "skipped", code: "no_linked_server" }, "web-1 · provision · not done: no server on this device is linked to this inventory entry (link one under Inventory, then run the pending work)"],
      [{ outcome: "skipped", code: "grant_new_reason" }, "web-1 · provision · skipped grant_new_reason"],
      [{ warnings: ["home_kept", "key_only"] }, "web-1 · provision · ok · warnings: home_kept, key_only"],
    ];
    for (const [change, line] of cases) assert.equal(outcomeLine(work(change), "web-1"), line);
  });

  test("name the grant's server from the inventory, else the grant", () => {
    const grants = readGrants({ grants: [{ id: "g1", server_ref: REF }, { id: "g2", server_ref: "gone" }] });
    const lines = outcomeLines([work(), work({ grant_id: "g2" }), work({ grant_id: "g3" })], grants, [entry(REF, "web-1")]);
    assert.deepEqual(lines, ["web-1 · provision · ok", "grant g2 · provision · ok", "grant g3 · provision · ok"]);
  });

  test("a saved grant says what happens next", () => {
    const grant = { status: "pending", jit: false, expires_at: null, published_key_fingerprint: "SHA256:x" };
    assert.deepEqual(savedLines({ grant: { ...grant, status: "provisioned" }, work: work() }, "web-1"), ["Grant saved: set up", "web-1 · provision · ok"]);
    assert.deepEqual(savedLines({ grant: { ...grant, jit: true }, work: null }, "web-1"), ["Grant saved: waiting to be set up", WAITS_FOR_REQUEST]);
    assert.deepEqual(savedLines({ grant: { ...grant, published_key_fingerprint: null }, work: null }, "web-1"), ["Grant saved: waiting to be set up", WAITS_FOR_KEY]);
  });

  test("the home folder is archived only before a deletion", () => {
    assert.deepEqual(revokeArgs({ mode: "lock", archive_home: true }), { mode: "lock", archiveHome: false });
    assert.deepEqual(revokeArgs({ mode: "delete", archive_home: true }), { mode: "delete", archiveHome: true });
  });
});

describe("a request for access", () => {
  test("duration and reason bounds", () => {
    const cyrillic = "д";
    const cases: [number, string, boolean][] = [
      [14, "why", false],
      [15, "why", true],
      [1440, "why", true],
      [1441, "why", false],
      [30.5, "why", false],
      [30, "   ", false],
      [30, `  ${cyrillic.repeat(500)}  `, true],
      [30, cyrillic.repeat(501), false],
      [30, "🔧".repeat(500), true],
    ];
    for (const [minutes, reason, ok] of cases) assert.equal(requestProblem(minutes, reason) === null, ok, `${minutes} ${reason.length}`);
    assert.equal(reasonCounter(" 🔧🔧 "), "2/500");
  });

  test("durations in hours, and the organisation's window offered and preselected", () => {
    assert.deepEqual([15, 60, 90, 480, 1440].map(durationText), ["15 min", "1 h", "1 h 30 min", "8 h", "24 h"]);
    const policy = (value: unknown) => ({ policies: [{ key: "protocols.ssh", value: true }, { key: "access.jit_max_hours", value, default: "8" }] });
    const cases: [unknown, number[], number][] = [
      [policy("8"), [15, 60, 240, 480], 480],
      [policy("12"), [15, 60, 240, 480, 720], 720],
      [policy("1"), [15, 60], 60],
      [policy("24"), [15, 60, 240, 480, 1440], 1440],
      [policy("soon"), [15, 60, 240, 480, 1440], 60],
      [{ policies: [] }, [15, 60, 240, 480, 1440], 60],
    ];
    for (const [raw, minutes, preset] of cases) {
      const d = requestDurations(jitMaxHours(raw));
      assert.deepEqual(d.choices.map((c) => c.minutes), minutes, JSON.stringify(raw));
      assert.equal(d.preset, preset, JSON.stringify(raw));
    }
    assert.equal(requestProblem(600, "why", 480), "The duration is 15 min to 8 h, in whole minutes.");
    assert.equal(requestProblem(480, "why", 480), null);
  });

  test("Approve asks first, naming who, where and for how long", async () => {
    const calls: string[] = [];
    const model = new GrantsModel(
      async (command) => {
        calls.push(command);
        return command === "access_request_decide" ? { work: [] } : [];
      },
      async (_m, path) => {
        if (path.endsWith("/members")) return { members: [{ user_id: USER, email: "w@example.com", role: "member" }] };
        if (path.includes("/access/grants")) return { grants: [{ id: "g1", user_id: USER, server_ref: REF, status: "pending", version: 1 }] };
        return {};
      },
      (e) => (e instanceof CommandError ? e : new CommandError("internal.unexpected", String(e))),
    );
    model.orgId = ORG;
    await model.load();
    model.inventory = [entry(REF, "web-1")];
    const request = { id: "r1", grant_id: "g1", user_id: USER, status: "pending", duration_minutes: 1440, requested_at: null, reason: "deploy" };
    model.openApprove(request);
    assert.equal(model.approveText(request), "Approve w@example.com's access to web-1 for 24 h? The grant is set up now and ends by itself then.");
    assert.ok(!calls.includes("access_request_decide"), "nothing is decided while it asks");
    model.closeDialog();
    assert.ok(!calls.includes("access_request_decide"), "Cancel decides nothing");
    model.openApprove(request);
    await model.confirm([{ id: ORG, name: "Acme", role: "owner", active: true }]);
    assert.equal(calls.filter((c) => c === "access_request_decide").length, 1);
    assert.deepEqual(model.answer?.lines, ["Approved"]);
  });

  test("a refusal names the organisation's limit when it carries one", () => {
    const refused = (context: Record<string, string>) => new CommandError("validation.invalid_value", `The account service refused the request (${context.code}).`, null, false, context);
    assert.equal(requestRefusalText(refused({ code: "request_limit", max_hours: "4" })), "The account service refused the request (request_limit). (at most 4 h)");
    assert.equal(requestRefusalText(refused({ code: "rate_limited" })), "The account service refused the request (rate_limited).");
  });

  test("is offered for a grant that waits, ran out or is gone", () => {
    const now = Date.parse("2026-06-01T12:00:00Z");
    assert.equal(needsRequest(null, now), true);
    assert.equal(needsRequest({ status: "pending", expires_at: null }, now), true);
    assert.equal(needsRequest({ status: "provisioned", expires_at: "2026-06-01T11:59:59Z" }, now), true);
    assert.equal(needsRequest({ status: "provisioned", expires_at: "2026-06-01T12:30:00Z" }, now), false);
    assert.equal(needsRequest({ status: "provisioned", expires_at: null }, now), false);
    assert.equal(needsRequest({ status: "pending", expires_at: "2026-06-01T20:00:00Z" }, now), false, "approved and being set up: no second request");
    assert.equal(needsRequest({ status: "pending", expires_at: "2026-06-01T11:00:00Z" }, now), true, "the approval ran out before it was set up");
  });

  test("the list reads the reason or its absence", () => {
    const listed = readRequests([
      { id: "r1", grant_id: "g1", user_id: USER, status: "pending", duration_minutes: 30, requested_at: "t", reason: "deploy hotfix" },
      { id: "r2", grant_id: "g1", user_id: USER, status: "approved", duration_minutes: 60, reason: null },
      { grant_id: "no id" },
    ]);
    assert.deepEqual(
      listed.map((r) => [r.id, r.reason]),
      [
        ["r1", "deploy hotfix"],
        ["r2", null],
      ],
    );
  });
});

describe("the grants model", () => {
  const fake = () => {
    const calls: [string, unknown][] = [];
    const answers: Record<string, unknown> = {};
    const model = new GrantsModel(
      async (command, args) => {
        calls.push([command, args]);
        const a = answers[command];
        if (a instanceof Error) throw a;
        return a ?? [];
      },
      async (method, path) => {
        calls.push([`${method} ${path}`, null]);
        if (path.endsWith("/members")) return { members: [{ user_id: USER, email: "w@example.com", role: "member" }] };
        if (path.includes("/access/grants")) return { grants: [{ id: "g1", user_id: USER, server_ref: REF, status: "pending", version: 4 }] };
        return {};
      },
      (e) => (e instanceof CommandError ? e : new CommandError("internal.unexpected", String(e))),
    );
    return { model, calls, answers };
  };

  test("Sync now's pass shows in the grant rows without a Refresh", async () => {
    let status = "pending";
    const model = new GrantsModel(
      async () => [],
      async (_method, path) => (path.includes("/access/grants") ? { grants: [{ id: "g1", user_id: USER, server_ref: REF, status, version: 4 }] } : {}),
      (e) => (e instanceof CommandError ? e : new CommandError("internal.unexpected", String(e))),
    );
    model.orgId = ORG;
    await model.load();
    assert.deepEqual(model.rows().map((r) => r.status), ["waiting to be set up"]);
    const bridge = new FakeBridge();
    bridge.handle("access_sync_now", () => {
      status = "provisioned";
      return { vaults: 1, work: [{ org_id: ORG, grant_id: "g1", op: "provision", outcome: "ok", code: null, warnings: [], message: null }] };
    });
    const organization = new OrganizationModel(new Client(bridge), () => {});
    const stop = onTeamSynced(() => model.synced());
    try {
      await organization.syncNow();
    } finally {
      stop();
    }
    assert.deepEqual(model.rows().map((r) => r.status), ["set up"]);
  });

  test("the member's key in the New grant dialog: its state in words and the one step that mends it", () => {
    const pin = { user_id: USER, public_key: "AAAA", fingerprint: "ABCD-EFGH", first_seen_at: "2026-01-01T00:00:00Z", verified_at: null, changed_public_key: null, changed_fingerprint: null, changed_seen_at: null };
    const cases: [string, AccountPin | null, boolean, string, string | null][] = [
      ["never verified", pin, false, "not verified", "verify"],
      ["verified", { ...pin, verified_at: "2026-01-02T00:00:00Z" }, false, "verified", null],
      ["verified, then changed", { ...pin, verified_at: "2026-01-02T00:00:00Z", changed_public_key: "BBBB", changed_fingerprint: "WXYZ", changed_seen_at: "2026-01-03T00:00:00Z" }, false, "changed since it was pinned, so not trusted", "trust"],
      ["not pinned yet", null, false, "not pinned on this device yet: Sync now first", null],
      ["one's own key", null, true, "your own key", null],
    ];
    for (const [what, p, self, words, action] of cases) assert.deepEqual(memberKeyState(p, self), { words, action }, what);
    assert.doesNotMatch(VERIFY_KEY_FIRST, /without verifying/, "the refusal never suggests the choices it refuses");
  });

  test("a form refusal stays under the form and sends nothing", async () => {
    const { model, calls } = fake();
    model.orgId = ORG;
    model.openNew(USER);
    model.editForm((f) => ({ ...f, server_ref: REF, account_mode: "existing", linux_username: "deploy" }));
    await model.save(false);
    assert.equal(model.dialog?.kind === "new" ? model.dialog.error : null, VERIFY_KEY_FIRST);
    assert.deepEqual(calls, []);
  });

  test("a backend refusal of the grant stays in the dialog; a saved one closes it with its lines", async () => {
    const { model, calls, answers } = fake();
    model.orgId = ORG;
    await model.load();
    model.openNew(USER);
    model.editForm((f) => ({ ...f, server_ref: REF, linux_username: "klv-w" }));
    answers.access_grant_save = new CommandError("validation.invalid_value", "server_ref is not in the inventory", null, false, { field: "grant" });
    await model.save(false);
    assert.equal(model.dialog?.kind === "new" ? model.dialog.error : null, "server_ref is not in the inventory");
    answers.access_grant_save = { grant: { status: "pending", jit: false, expires_at: null, published_key_fingerprint: null }, work: null };
    await model.save(false);
    assert.equal(model.dialog, null);
    assert.deepEqual(model.answer?.lines, ["Grant saved: waiting to be set up", WAITS_FOR_KEY]);
    const sent = calls.filter(([c]) => c === "access_grant_save").map(([, a]) => a);
    assert.deepEqual(sent[1], {
      input: { org_id: ORG, user_id: USER, server_ref: REF, linux_level: "user", account_mode: "created", linux_username: "klv-w", capabilities: ["terminal"], key_verified: false, jit: false },
    });
  });

  test("revoking sends the version as listed and shows the outcome lines", async () => {
    const { model, calls, answers } = fake();
    model.orgId = ORG;
    await model.load();
    const grant = model.grants![0]!;
    model.openRevoke(grant);
    model.setRevoke({ mode: "delete", archive_home: true });
    answers.access_grant_revoke = { response: {}, work: [work({ grant_id: "g1", op: "revoke" })] };
    await model.confirm([{ id: ORG, name: "Acme", role: "owner", active: true }]);
    assert.deepEqual(calls.find(([c]) => c === "access_grant_revoke")?.[1], { orgId: ORG, grantId: "g1", version: 4, mode: "delete", archiveHome: true });
    assert.deepEqual(model.answer?.lines, ["Revocation requested", "grant g1 · revoke · ok"]);
    assert.equal(model.dialog, null);
  });

  test("a server_access refusal goes to the banner", async () => {
    const { model, answers } = fake();
    model.orgId = ORG;
    answers.access_work_run = new CommandError("validation.invalid_value", "Only owners and administrators can do that.", null, false, { field: "server_access" });
    await model.runWork(null);
    assert.equal(model.banner?.message, "Only owners and administrators can do that.");
  });

  test("Revoke all goes ahead only with the name typed as it is", async () => {
    const { model, calls, answers } = fake();
    model.orgId = ORG;
    const acme = { id: ORG, name: "<b>Acme</b> & Co", role: "owner", active: true };
    answers.access_revoke_all = { response: {}, work: [] };
    model.openRevokeAll();
    model.typeRevokeAll("Acme");
    await model.confirm([acme]);
    assert.equal(calls.some(([c]) => c === "access_revoke_all"), false);
    model.typeRevokeAll(acme.name);
    await model.confirm([acme]);
    assert.equal(calls.some(([c]) => c === "access_revoke_all"), true);
  });
});
