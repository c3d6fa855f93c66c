import assert from "node:assert/strict";
import { actionWords } from "../src/features/organization/action_words";
import { describe, test } from "node:test";
import {
  inviteProblem,
  keyFingerprint,
  keyState,
  parsePolicyValue,
  paths,
  permissionsBody,
  policyInput,
  readAccountKeys,
  readAudit,
  readInvitations,
  readOrgName,
  readPermissions,
  readPolicies,
  readTeams,
  readVaults,
  refusalText,
  shownValue,
} from "../src/features/organization/admin";

// The backend's allow-list (src/policy/business/business_api.cpp), the routes this tab uses:
// method, path pattern with UUID placeholders, the query parameters each takes.
const UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
const ALLOWED: [string, string, string[]][] = [
  ["PUT", "/v1/session/context", []],
  ["GET", "/v1/orgs/{org}", []],
  ["PATCH", "/v1/orgs/{org}", []],
  ["POST", "/v1/orgs/{org}/leave", []],
  ["GET", "/v1/orgs/{org}/members", []],
  ["PATCH", "/v1/orgs/{org}/members/{user}", []],
  ["GET", "/v1/orgs/{org}/invitations", []],
  ["POST", "/v1/orgs/{org}/invitations", []],
  ["DELETE", "/v1/orgs/{org}/invitations/{id}", []],
  ["POST", "/v1/invitations/{id}/accept", []],
  ["POST", "/v1/invitations/{id}/decline", []],
  ["GET", "/v1/orgs/{org}/teams", []],
  ["POST", "/v1/orgs/{org}/teams", []],
  ["PATCH", "/v1/orgs/{org}/teams/{team}", []],
  ["DELETE", "/v1/orgs/{org}/teams/{team}", []],
  ["GET", "/v1/orgs/{org}/audit", ["action", "actor", "team", "before", "limit"]],
  ["GET", "/v1/orgs/{org}/teams/{team}/members", []],
  ["PUT", "/v1/orgs/{org}/teams/{team}/members/{user}", []],
  ["DELETE", "/v1/orgs/{org}/teams/{team}/members/{user}", []],
  ["GET", "/v1/orgs/{org}/policies", []],
  ["PUT", "/v1/orgs/{org}/policies/{key}", []],
  ["GET", "/v1/orgs/{org}/teams/{team}/policies", []],
  ["PUT", "/v1/orgs/{org}/teams/{team}/policies/{key}", []],
  ["DELETE", "/v1/orgs/{org}/teams/{team}/policies/{key}", []],
  ["GET", "/v1/orgs/{org}/effective-policy", ["team"]],
  ["GET", "/v1/orgs/{org}/account-keys", []],
  ["GET", "/v1/orgs/{org}/vaults", []],
  ["POST", "/v1/orgs/{org}/vaults/{vault}/reset", []],
  ["GET", "/v1/orgs/{org}/resource-permissions/{rtype}/{resource}", []],
  ["PUT", "/v1/orgs/{org}/resource-permissions/{rtype}/{resource}", []],
];
// A few of the catalogue's keys, as the allow-list spells {key} out of it.
const KEYS = ["presence.opt_out", "recordings.retention_days", "access.environments", "execution.runbook_approval"];

function allowed(method: string, full: string): boolean {
  const [path, query = ""] = full.split("?", 2) as [string, string?];
  return ALLOWED.some(([m, pattern, params]) => {
    if (m !== method) return false;
    const re = new RegExp(
      "^" +
        pattern
          .replace("{key}", `(?:${KEYS.map((k) => k.replace(/\./g, "\\.")).join("|")})`)
          .replace("{rtype}", "(?:vault|runbook)")
          .replace(/\{[a-z]+\}/g, UUID) +
        "$",
    );
    if (!re.test(path)) return false;
    const keys = [...new URLSearchParams(query).keys()];
    return keys.every((k) => params.includes(k)) && new Set(keys).size === keys.length;
  });
}

const ORG = "3c0b8e55-6d1a-4f2b-9e7c-1a2b3c4d5e6f";
const OTHER = "5e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b";

describe("organization administration", () => {
  test("every path the tab builds is one the allow-list accepts", () => {
    const built: [string, string][] = [
      ["GET", paths.org(ORG)],
      ["PATCH", paths.org(ORG)],
      ["POST", paths.leave(ORG)],
      ["GET", paths.members(ORG)],
      ["PATCH", paths.member(ORG, OTHER)],
      ["PUT", paths.context()],
      ["GET", paths.invitations(ORG)],
      ["POST", paths.invitations(ORG)],
      ["DELETE", paths.invitation(ORG, OTHER)],
      ["POST", paths.accept(OTHER)],
      ["POST", paths.decline(OTHER)],
      ["GET", paths.teams(ORG)],
      ["POST", paths.teams(ORG)],
      ["PATCH", paths.team(ORG, OTHER)],
      ["DELETE", paths.team(ORG, OTHER)],
      ["GET", paths.audit(ORG, {})],
      ["GET", paths.audit(ORG, { actor: "w@example.com", action: "member.update", team: OTHER, before: "c010", limit: 50 })],
      ["GET", paths.teamMembers(ORG, OTHER)],
      ["PUT", paths.teamMember(ORG, OTHER, ORG)],
      ["DELETE", paths.teamMember(ORG, OTHER, ORG)],
      ["GET", paths.policies(ORG)],
      ["PUT", paths.policy(ORG, "presence.opt_out")],
      ["GET", paths.teamPolicies(ORG, OTHER)],
      ["PUT", paths.teamPolicy(ORG, OTHER, "recordings.retention_days")],
      ["DELETE", paths.teamPolicy(ORG, OTHER, "access.environments")],
      ["GET", paths.effective(ORG, OTHER)],
      ["GET", paths.effective(ORG, null)],
      ["GET", paths.accountKeys(ORG)],
      ["GET", paths.vaults(ORG)],
      ["POST", paths.vaultReset(ORG, OTHER)],
      ["GET", paths.permissions(ORG, "vault", OTHER)],
      ["PUT", paths.permissions(ORG, "runbook", OTHER)],
    ];
    for (const [m, p] of built) assert.ok(allowed(m, p), `${m} ${p}`);
    // What a typed id could do to a path stays inside its segment, and is refused there.
    assert.ok(!allowed("DELETE", paths.team(ORG, "../../x")));
    assert.equal(paths.accept("a/b?c"), "/v1/invitations/a%2Fb%3Fc/accept");
  });

  test("the readers take missing lists as empty and ignore unknown keys", () => {
    assert.equal(readOrgName({ org: { id: ORG, name: "<b>Acme</b>", extra: 1 } }), "<b>Acme</b>");
    assert.equal(readOrgName({}), null);
    assert.deepEqual(readInvitations({}), []);
    assert.deepEqual(readInvitations({ invitations: [{ id: "i", email: "a@b", role: "member", x: 1 }, { email: "no id" }] }), [
      { id: "i", email: "a@b", role: "member", expires_at: "" },
    ]);
    assert.deepEqual(readTeams({ teams: [{ id: "t", name: "Ops" }, 3] }), [{ id: "t", name: "Ops" }]);
    assert.deepEqual(readAudit({ next_before: null }), { events: [], next: null });
    assert.equal(readAudit({ events: [{ actor: "w" }], next_before: "c1" }).events[0]!.actor, "w");
  });

  test("a refusal shows the service's message, else its code", () => {
    assert.equal(refusalText(409, { error: { code: "invitation_exists", message: "That address is invited already." } }), "The account service answered 409: That address is invited already.");
    assert.equal(refusalText(403, { error: { code: "forbidden" } }), "The account service answered 403: forbidden");
    assert.equal(refusalText(500, "oops"), "The account service answered 500: ");
  });

  test("the policy, vault, key and permission readers keep what they can use", () => {
    assert.deepEqual(readPolicies({ policies: [{ key: "presence.opt_out", value: false, source: "team", x: 1 }, { key: "no.value" }, { value: 1 }] }), [
      { key: "presence.opt_out", value: false, source: "team" },
    ]);
    assert.deepEqual(readPolicies({}), []);
    assert.deepEqual(
      readVaults({ vaults: [{ id: "v", purpose: "inventory", key_epoch: 2, members: [{ user_id: "a" }], pending_members: [{ user_id: "b", has_account_key: true }] }, { purpose: "no id" }] }),
      [{ id: "v", purpose: "inventory", subject: null, key_epoch: 2, members: ["a"], pending: ["b"] }],
    );
    assert.deepEqual(readAccountKeys({ account_keys: [{ user_id: "u", email: "u@x", public_key: null }, {}] }), [{ user_id: "u", email: "u@x", public_key: null }]);
    // Unknown levels and malformed maps are dropped; a save leaves out the entries without levels.
    const p = readPermissions({ default: ["use", "owner", 3], teams: { t: ["view"], u: "edit" }, users: { a: [], b: ["manage"] } });
    assert.deepEqual(p, { default: ["use"], teams: { t: ["view"], u: [] }, users: { a: [], b: ["manage"] } });
    assert.deepEqual(permissionsBody(p), { default: ["use"], teams: { t: ["view"] }, users: { b: ["manage"] } });
    assert.deepEqual(readPermissions(null), { default: [], teams: {}, users: {} });
  });

  test("a policy's value is read by its kind", () => {
    const cases: [string, string, string, unknown][] = [
      ["presence.opt_out", "boolean", "false", { value: false }],
      ["presence.opt_out", "boolean", "no", { error: "Choose on or off." }],
      ["recordings.retention_days", "retention_days", " 2 ", { value: 2 }],
      ["recordings.retention_days", "retention_days", "", { value: null }],
      ["recordings.retention_days", "retention_days", "0", { error: "Give a number of days from 1 to 3650, or nothing for no limit." }],
      ["recordings.retention_days", "retention_days", "3651", { error: "Give a number of days from 1 to 3650, or nothing for no limit." }],
      ["access.environments", "environment_list", "production, staging,", { value: ["production", "staging"] }],
      ["execution.runbook_approval", "choice", "all", { value: "all" }],
      ["execution.runbook_approval", "choice", "sometimes", { error: "Choose one of the values offered." }],
      ["access.jit_max_hours", "choice", "4", { value: "4" }],
    ];
    for (const [key, type, text, want] of cases) assert.deepEqual(parsePolicyValue(policyInput(key, type), text), want, `${key} ${JSON.stringify(text)}`);
    assert.equal(shownValue({ type: "boolean", restrictive: false }, { key: "presence.opt_out", value: false, source: "" }), "Not allowed");
    assert.equal(shownValue({ type: "boolean", restrictive: true }, { key: "recordings.share_required", value: true, source: "" }), "On");
    assert.equal(shownValue({ type: "retention_days", restrictive: false }, { key: "recordings.retention_days", value: 2, source: "" }), "2 days");
  });

  test("an account key's fingerprint and how it stands against the pin", async () => {
    const key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    assert.equal(await keyFingerprint(key), "NRGP-RBQN-4HX3-F0P1-6QQT-4YD3-WK6W-C44M");
    assert.equal(await keyFingerprint("AQID"), null);
    assert.equal(await keyFingerprint("not base64!"), null);
    const pin = { user_id: "u", public_key: key, fingerprint: "", first_seen_at: "", verified_at: null, changed_public_key: null, changed_seen_at: null, changed_fingerprint: null };
    const listed = { user_id: "u", email: "u@x", public_key: key };
    assert.equal(keyState(listed, null), "Not pinned on this device");
    assert.equal(keyState(listed, pin), "Unverified");
    assert.equal(keyState(listed, { ...pin, verified_at: "2026-12-01" }), "Verified 2026-12-01");
    assert.equal(keyState({ ...listed, public_key: "other" }, pin), "Differs from the pinned key");
    assert.equal(keyState({ ...listed, public_key: null }, pin), "No account key yet");
  });

  test("an invitation goes only to what reads as an e-mail address", () => {
    const cases: [string, string | null][] = [
      ["ana@example.com", null],
      ["  ana.b+ops@mail.example.co.uk ", null],
      ["", "Type the e-mail address to invite."],
      ["   ", "Type the e-mail address to invite."],
      ["not-an-email", "not-an-email is not an e-mail address."],
      ["ana@localhost", "ana@localhost is not an e-mail address."],
      ["ana@@example.com", "ana@@example.com is not an e-mail address."],
      ["ana @example.com", "ana @example.com is not an e-mail address."],
      ["@example.com", "@example.com is not an e-mail address."],
      ["ana@example.", "ana@example. is not an e-mail address."],
    ];
    for (const [typed, problem] of cases) assert.equal(inviteProblem(typed), problem, typed);
  });

  test("the organisation's audit actions read as sentences", () => {
    const cases: [string, string][] = [
      ["member.update", "Member updated"],
      ["invitation.create", "Invitation created"],
      ["runbook_approval.approve", "Runbook approval approved"],
      ["terminal.open", "Terminal opened"],
      ["ssh_key.install", "SSH key installed"],
      ["ai_control.approval", "AI control: approval"],
      ["license.sign_out", "License signed out"],
      ["member.frobnicate", "Member: frobnicate"],
      ["not an action", "not an action"],
      ["<b>x</b>", "<b>x</b>"],
    ];
    for (const [action, words] of cases) assert.equal(actionWords(action), words, action);
  });
});
