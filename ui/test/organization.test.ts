import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { CommandError } from "../src/bridge/errors";
import { FakeBridge } from "./fake_bridge";
import {
  administeredOrgs,
  bannerFor,
  OrganizationModel,
  fingerprintGroups,
  fingerprintSymbols,
  groupVaultsByOrg,
  keyAlertText,
  pinState,
  purposeWords,
  readOrgs,
  readSyncSummary,
  syncSummaryLines,
  grantStatusWords,
  linkWords,
  readInventory,
  workLine,
  yourAccess,
  readOverview,
  readPins,
  roleLabel,
  sameFingerprint,
  type AccountPin,
  type VaultSummary,
} from "../src/features/organization/organization";

const pin = (extra: Partial<AccountPin> = {}): AccountPin => ({
  user_id: "u1",
  public_key: "AAAA",
  fingerprint: "ABCD-EFGH-JKMN-PQRS",
  first_seen_at: "2026-01-01T00:00:00+00:00",
  verified_at: null,
  changed_public_key: null,
  changed_seen_at: null,
  changed_fingerprint: null,
  ...extra,
});

describe("organization fingerprints", () => {
  test("fold typed text as the backend does, on the table both share", () => {
    const source = process.env.KLV_UI_SRC;
    assert.ok(source, "KLV_UI_SRC names the page's sources");
    const cases = JSON.parse(readFileSync(join(source, "..", "..", "tests", "team", "store", "fingerprint_cases.json"), "utf8")) as {
      typed: string;
      symbols: string;
    }[];
    assert.ok(cases.length > 3);
    for (const c of cases) assert.equal(fingerprintSymbols(c.typed), c.symbols, c.typed);
  });
  test("a comparison needs every symbol and never matches an empty text", () => {
    assert.ok(sameFingerprint("abcd efgh jkmn pqrs", "ABCD-EFGH-JKMN-PQRS"));
    assert.ok(sameFingerprint("ABCD-EFGH-JKMN-PQR5".replace("5", "S"), "ABCD-EFGH-JKMN-PQRS"));
    assert.ok(!sameFingerprint("ABCD-EFGH-JKMN-PQR", "ABCD-EFGH-JKMN-PQRS"));
    assert.ok(!sameFingerprint("ABCD-EFGH-JKMN-PQRT", "ABCD-EFGH-JKMN-PQRS"));
    assert.ok(!sameFingerprint("", ""));
    assert.deepEqual(fingerprintGroups("ABCD-EFGH-JK"), ["ABCD", "EFGH", "JK"]);
    const ssh = "SHA256:RtC92b+x/Qk0aZ7hLmN3pQ8sTuVwXyZ1bC4dE5fG6hI";
    assert.deepEqual(fingerprintGroups(ssh), [ssh], "an SSH key's fingerprint as ssh-keygen prints it");
  });
});

describe("organization banner", () => {
  const cases: [string, CommandError, string | null][] = [
    ["signed out", new CommandError("account.required", "Sign in to Kelvantrim to continue."), "Sign in to Kelvantrim to continue."],
    [
      "sync off",
      new CommandError("validation.invalid_value", "Turn on encrypted sync on this device to use team server access.", null, false, { field: "server_access" }),
      "Turn on encrypted sync on this device to use team server access.",
    ],
    [
      "a refusal by the service is not a banner",
      new CommandError("validation.invalid_value", "The account service refused the request (forbidden).", null, false, { field: "server_access", code: "forbidden", status: "403" }),
      null,
    ],
    ["a remote failure", new CommandError("remote.operation_failed", "the service is unavailable", null, true), null],
    ["another field", new CommandError("validation.invalid_value", "x must be a UUID", null, false, { field: "org_id" }), null],
  ];
  for (const [what, error, text] of cases)
    test(what, () => {
      const banner = bannerFor(error);
      assert.equal(banner?.text ?? null, text);
      if (banner) assert.equal(banner.openAccount, true);
    });
});

describe("organization pins", () => {
  test("one state per field combination, a pending change first", () => {
    assert.deepEqual(pinState(pin()), { kind: "unverified", text: "Unverified" });
    assert.equal(pinState(pin({ verified_at: "T1" })).text, "Verified T1");
    const changed = pinState(pin({ verified_at: "T1", changed_public_key: "BBBB", changed_fingerprint: "WXYZ", changed_seen_at: "T2" }));
    assert.deepEqual(changed, { kind: "changed", text: "Key changed — not trusted", fingerprint: "WXYZ", seenAt: "T2" });
    const undecodable = pinState(pin({ changed_public_key: "not a key" }));
    assert.equal(undecodable.kind, "changed");
  });
  test("readers keep what they can use", () => {
    const pins = readPins([pin(), { user_id: 5 }, "x", { ...pin({ user_id: "u2" }), fingerprint: null }]);
    assert.deepEqual(pins.map((p) => p.user_id), ["u1"]);
    const o = readOverview({ user_id: null, vaults: [{ vault_id: "v", org_id: "o", purpose: "shared", key_epoch: 1 }], key_alerts: [pin()], claim_grants: [{ id: "g", capabilities: ["terminal", 3] }] });
    assert.equal(o.vaults[0]!.role, "reader");
    assert.equal(o.key_alerts.length, 1);
    assert.deepEqual(o.claim_grants[0]!.capabilities, ["terminal"]);
    assert.equal(o.claim_grants[0]!.expires_at, null);
    assert.equal(o.my_fingerprint, null);
    assert.equal(keyAlertText(2), "2 people's account keys changed and are not trusted");
  });
});

describe("organization memberships", () => {
  test("roles, and the organisations an administrator may confirm to", () => {
    const orgs = readOrgs([
      { id: "a", name: "<b>Acme</b>", role: "owner", active: true },
      { id: "b", name: "Beta", role: "member" },
      { id: "c", name: "Gamma", role: "admin", active: false },
      { id: "d", name: "Delta", role: "billing" },
      { name: "no id" },
    ]);
    assert.deepEqual(orgs.map((o) => roleLabel(o.role)), ["Owner", "Member", "Admin", "billing"]);
    assert.equal(orgs[0]!.name, "<b>Acme</b>");
    assert.equal(orgs[2]!.active, false);
    assert.deepEqual(administeredOrgs(orgs).map((o) => o.id), ["a", "c"]);
  });
});

describe("sync now", () => {
  test("the summary line, failures, errors as given and changed keys", () => {
    assert.deepEqual(syncSummaryLines(readSyncSummary({})), ["0 vaults · 0 received · 0 sent · 0 keys shared · 0 keys rotated"]);
    const s = readSyncSummary({
      vaults: 2,
      pulled: 23,
      pushed: 1,
      failures: 3,
      sealed: 2,
      rekeyed: 1,
      errors: ["<b>Team sync stopped</b>", 7],
      key_alerts: ["u-v"],
      work: [],
    });
    assert.deepEqual(syncSummaryLines(s), [
      "2 vaults · 23 received · 1 sent · 2 keys shared · 1 keys rotated",
      "3 items could not be used",
      "<b>Team sync stopped</b>",
      "1 account keys changed",
    ]);
    assert.equal(readSyncSummary({ pulled: -4, vaults: "9" }).pulled, 0);
  });
  test("purposes in words", () => {
    assert.equal(purposeWords("inventory", null, "me", null), "Inventory");
    assert.equal(purposeWords("shared", null, "me", null), "Shared");
    assert.equal(purposeWords("access", "me", "me", "Me"), "Your access");
    assert.equal(purposeWords("access", "u2", "me", "bea@example.com"), "Access for bea@example.com");
    assert.equal(purposeWords("access", "u2", "me", null), "Access for u2");
  });
  test("vaults grouped by organisation in first-seen order, unknown ones by id", () => {
    const vault = (vault_id: string, org_id: string): VaultSummary => ({
      vault_id,
      org_id,
      purpose: "shared",
      subject_user_id: null,
      role: "reader",
      key_epoch: 1,
      last_sync_at: null,
      last_error: null,
    });
    const groups = groupVaultsByOrg(
      [vault("v1", "beta"), vault("v2", "acme"), vault("v3", "beta"), vault("v4", "gone")],
      [
        { id: "acme", name: "Acme", role: "owner", active: true },
        { id: "beta", name: "<i>Beta</i>", role: "member", active: true },
      ],
    );
    assert.deepEqual(
      groups.map((g) => [g.name, g.vaults.map((v) => v.vault_id)]),
      [
        ["<i>Beta</i>", ["v1", "v3"]],
        ["Acme", ["v2"]],
        ["gone", ["v4"]],
      ],
    );
    assert.deepEqual(groupVaultsByOrg([], null), []);
    assert.equal(groupVaultsByOrg([vault("v1", "acme")], null)[0]?.name, "acme");
  });
});

describe("granted access", () => {
  const overview = readOverview({
    user_id: "me",
    vaults: [
      { vault_id: "v1", org_id: "acme", purpose: "access", subject_user_id: "me", role: "writer", key_epoch: 1 },
      { vault_id: "v2", org_id: "beta", purpose: "inventory", subject_user_id: null, role: "writer", key_epoch: 1 },
      { vault_id: "v3", org_id: "beta", purpose: "access", subject_user_id: "someone", role: "writer", key_epoch: 1 },
    ],
    member_keys: [{ org_id: "acme", public_key: "ssh-ed25519 AAAA", fingerprint: "SHA256:abc", published: false }],
    managed_servers: [
      {
        server_id: "g1",
        grant_id: "g1",
        org_id: "acme",
        grant: { id: "g1", org_id: "acme", server_ref: "r1", linux_level: "user", capabilities: ["terminal", "tunnels"], status: "provisioned", expires_at: null },
      },
      // The signed document no longer names this grant, and the list has no row for it.
      { server_id: "g2", grant_id: "g2", org_id: "acme", grant: null },
    ],
  });
  const servers = [{ id: "g1", name: "web-1", host: "127.0.0.1", port: 2222, username: "klv-alice" }] as never[];

  test("joins grants with the local rows, per organisation with access", () => {
    const access = yourAccess(overview, [{ id: "acme", name: "Acme", role: "member", active: true }], servers);
    assert.equal(access.length, 1);
    const acme = access[0]!;
    assert.equal(acme.name, "Acme");
    assert.equal(acme.key?.published, false);
    assert.deepEqual(
      acme.rows.map(({ server: _s, ...r }) => r),
      [
        { server_id: "g1", grant_id: "g1", name: "web-1", host: "127.0.0.1:2222", account: "klv-alice", level: "user", capabilities: ["terminal", "tunnels"], status: "Ready", expires_at: null, ended: false, ready: true },
        { server_id: "g2", grant_id: "g2", name: "g2", host: "", account: "", level: "", capabilities: [], status: "Access ended", expires_at: null, ended: true, ready: false },
      ],
    );
    // An organisation known only by id is headed by it.
    assert.equal(yourAccess(overview, null, servers)[0]?.name, "acme");
  });

  test("status words", () => {
    const cases: [string | null, string][] = [
      [null, "Access ended"],
      ["pending", "Being set up"],
      ["provisioned", "Ready"],
      ["revoking", "Being removed"],
      ["something-new", "something-new"],
    ];
    for (const [status, words] of cases) assert.equal(grantStatusWords(status), words);
    // An approved request's grant, not set up yet: said so, where "Being set up" suggested work under way.
    assert.equal(grantStatusWords("pending", "2026-06-01T20:00:00Z"), "Approved; waiting for an administrator's device to set it up");
    assert.equal(grantStatusWords("provisioned", "2026-06-01T20:00:00Z"), "Ready");
  });

  test("the summary's granted servers and work outcomes", () => {
    const s = readSyncSummary({
      managed_servers: 0,
      removed_servers: ["g1"],
      work: [
        { org_id: "acme", grant_id: "g1", op: "revoke", outcome: "ok", code: null, warnings: ["already_removed"], message: null },
        { org_id: "acme", grant_id: "g2", op: "provision", outcome: "failed", code: "user_exists", warnings: [], message: "<b>x</b>" },
        { op: "provision" },
      ],
    });
    assert.deepEqual(syncSummaryLines(s).slice(1), [
      "0 granted servers",
      "1 removed",
      "grant g1: revoke ok · warnings already_removed",
      "grant g2: provision failed (user_exists) · <b>x</b>",
    ]);
    assert.equal(workLine(s.work[0]!, (id) => (id === "g1" ? "web-1" : null)), "web-1: revoke ok · warnings already_removed");
  });

  test("inventory entries and their links", () => {
    const entries = readInventory([
      { server_ref: "r1", name: "web-1", host: "web.internal", port: 22, environment: "prod", tags: ["a"], linked_server_id: "g1" },
      { server_ref: "r2", name: "db-1", host: "db.internal", port: 5432, environment: "prod", tags: [], linked_server_id: null },
      { name: "no ref" },
    ]);
    assert.equal(entries.length, 2);
    const [linked, unlinked] = [entries[0]!, entries[1]!];
    assert.equal(linkWords(linked, servers), "linked to web-1");
    assert.equal(linkWords(unlinked, servers), "not linked on this computer");
    assert.equal(linkWords({ ...linked, linked_server_id: "gone" }, servers), "linked to gone");
  });
});

describe("granted rows in the Servers tree", () => {
  test("the reader, the badge and the refusal text", async () => {
    const { readGranted, grantedBadge, managedText } = await import("../src/components/granted");
    const map = readGranted({
      managed_servers: [
        { server_id: "g1", grant_id: "g1", org_id: "acme", grant: { linux_level: "sudo" } },
        { server_id: "g2", grant_id: "g2", org_id: "acme", grant: null },
        { grant_id: "no id" },
      ],
    });
    assert.deepEqual([...map.keys()], ["g1", "g2"]);
    assert.equal(grantedBadge("Acme", map.get("g1")!), "Granted by Acme · sudo");
    assert.equal(grantedBadge(null, map.get("g2")!), "Granted by an organization");
    assert.equal(managedText("Acme"), "Managed by Acme: ask an organization admin to change it.");
    assert.equal(readGranted(null).size, 0);
  });
});

describe("trusting a changed key", () => {
  test("the last sync's key-change words go once the key is trusted", async () => {
    const changedText = "The account key of this person changed. Kelvantrim stopped using it: verify their key fingerprint with them before anything is shared.";
    const changed = { user_id: "u-x", public_key: "AAAA", fingerprint: "ABCD-EFGH", first_seen_at: "2026-01-01T00:00:00+00:00", verified_at: "2026-01-01T00:00:00+00:00", changed_public_key: "BBBB", changed_fingerprint: "WXYZ-STUV", changed_seen_at: "2026-01-02T00:00:00+00:00" };
    const bridge = new FakeBridge();
    let pins: Record<string, unknown>[] = [changed];
    bridge.handle("access_sync_now", () => ({ vaults: 2, key_alerts: ["u-x"], errors: [changedText, "the vault v-2 could not be read"] }));
    bridge.handle("access_pins_list", () => pins);
    bridge.handle("access_key_trust_new", () => {
      pins = [{ ...changed, public_key: "BBBB", fingerprint: "WXYZ-STUV", changed_public_key: null, changed_fingerprint: null, changed_seen_at: null }];
      return pins[0];
    });
    const model = new OrganizationModel(new Client(bridge), () => {});
    await model.syncNow();
    assert.ok(syncSummaryLines(model.syncSummary!).includes(changedText));
    model.open("trust", "u-x");
    model.type("WXYZ-STUV");
    await model.submit();
    assert.equal(model.dialog, null);
    const lines = syncSummaryLines(model.syncSummary!);
    assert.ok(!lines.some((l) => l.includes("changed")), lines.join(" | "));
    assert.ok(lines.includes("the vault v-2 could not be read"), "other failures of the pass stay");
  });
});

describe("people named by e-mail", () => {
  test("an administrator's device names the people whose keys it compares; a member's keeps the ids", async () => {
    const bridge = new FakeBridge();
    let orgs = [{ id: "acme", name: "Acme", role: "owner", active: true }];
    bridge.handle("access_orgs", () => orgs);
    bridge.handle("access_pins_list", () => []);
    bridge.handle("business_request", (a) =>
      a.path === "/v1/orgs/acme/members" ? { status: 200, body: { members: [{ user_id: "u-1", email: "ana@example.com", role: "member" }, { user_id: "u-2", role: "member" }] } } : { status: 404, body: {} },
    );
    // The member lists are read in the background of the pins.
    const settle = async () => {
      for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
    };
    const model = new OrganizationModel(new Client(bridge), () => {});
    await model.loadOrgs();
    await model.loadPins();
    await settle();
    assert.equal(model.personName("u-1"), "ana@example.com");
    assert.equal(model.personName("u-2"), "u-2", "no e-mail: the id");
    assert.equal(model.personName("u-3"), "u-3");

    const asked = bridge.calls.filter((c) => c.name === "business_request").length;
    const member = new OrganizationModel(new Client(bridge), () => {});
    orgs = [{ id: "acme", name: "Acme", role: "member", active: true }];
    await member.loadOrgs();
    await member.loadPins();
    await settle();
    assert.equal(member.personName("u-1"), "u-1");
    assert.equal(bridge.calls.filter((c) => c.name === "business_request").length, asked, "a member asks for no member list");
  });
});

describe("verifying a key nobody here verified", () => {
  const waiting = { user_id: "u-new", public_key: "AAAA", fingerprint: "ABCD-EFGH-JKMN-PQRS", first_seen_at: "2026-01-01T00:00:00+00:00", verified_at: null, changed_public_key: null, changed_seen_at: null };
  const setup = (orgs: { id: string; name: string; role: string; active: boolean }[]) => {
    const bridge = new FakeBridge();
    bridge.handle("access_sync_now", () => ({ vaults: 1, unverified: ["u-new", 7] }));
    bridge.handle("access_pins_list", () => [waiting]);
    bridge.handle("access_orgs", () => orgs);
    bridge.handle("access_key_verify", (args) => ({ ...waiting, verified_at: "2026-01-02T00:00:00+00:00", orgId: args.orgId }));
    return { bridge, model: new OrganizationModel(new Client(bridge), () => {}) };
  };
  const verifyCalls = (bridge: FakeBridge) => bridge.calls.filter((c) => c.name === "access_key_verify").map((c) => c.args);

  test("the summary names who waits, and a member verifies on this device only", async () => {
    const { bridge, model } = setup([{ id: "acme", name: "Acme", role: "member", active: true }]);
    await model.loadOrgs();
    await model.syncNow();
    assert.deepEqual(model.syncSummary?.unverified, ["u-new"]);
    model.open("verify", "u-new");
    model.type("abcd efgh jkmn pqrt");
    await model.submit();
    assert.deepEqual(verifyCalls(bridge), [], "a fingerprint that differs is never sent");
    model.type("abcd-efgh-jkmn-pqrs");
    await model.submit();
    assert.deepEqual(verifyCalls(bridge), [{ orgId: null, userId: "u-new" }]);
    assert.equal(model.dialog, null);
  });
  test("an administrator vouches for the key to the organisation chosen", async () => {
    const { bridge, model } = setup([{ id: "acme", name: "Acme", role: "owner", active: true }]);
    await model.loadOrgs();
    await model.loadPins();
    model.open("verify", "u-new");
    model.type("ABCD-EFGH-JKMN-PQRS");
    await model.submit();
    assert.deepEqual(verifyCalls(bridge), [{ orgId: "acme", userId: "u-new" }]);
  });
});
