import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { paths, readAudit, readInvitations, readOrgName, readTeams, refusalText } from "../src/features/organization/admin";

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
];

function allowed(method: string, full: string): boolean {
  const [path, query = ""] = full.split("?", 2) as [string, string?];
  return ALLOWED.some(([m, pattern, params]) => {
    if (m !== method) return false;
    const re = new RegExp("^" + pattern.replace(/\{[a-z]+\}/g, UUID) + "$");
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
});
