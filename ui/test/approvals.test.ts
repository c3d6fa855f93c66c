import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  approveQuestion,
  approveReady,
  approversPath,
  blockedReason,
  localTime,
  noticeProblem,
  purposeText,
  readApprovals,
  readApprovers,
  readReview,
  readStatus,
} from "../src/features/runbooks/approvals";
import { handleApprovals, openApproval } from "../src/components/approvals_hub";
import { localTime as pageTime } from "../src/components/dates";

const ME = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
const NOW = Date.parse("2026-06-01T12:00:00Z");
const hash = "ab".repeat(32);

function approval(id: string, requester: string, status: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    status,
    plan_hash: hash,
    runbook_name: "Patch <b>now</b>",
    expires_at: "2026-06-02T12:00:00Z",
    requester: { user_id: requester, email: requester === ME ? "me@example.com" : "ann@example.com" },
    decided_by: null,
    ...extra,
  };
}

describe("approvals lists", () => {
  test("others' pending requests wait for you; your own show their state and who decided", () => {
    const lists = readApprovals(
      [
        approval("a1", "other", "pending"),
        approval("a2", "other", "approved"),
        approval("a3", ME, "approved", { decided_by: { user_id: "bea-id", email: "bea@example.com" } }),
        approval("a4", ME, "denied", { decided_by: { user_id: "bea-id" } }),
        approval("a5", ME, "pending", { expires_at: "2026-06-01T11:59:59Z" }),
        approval("a6", "other", "pending", { expires_at: "2026-06-01T11:00:00Z" }),
        { status: "pending" },
        "junk",
      ],
      ME,
      NOW,
    );
    assert.deepEqual(
      lists.waiting.map((r) => [r.id, r.person, r.status]),
      [["a1", "ann@example.com", "pending"]],
    );
    assert.deepEqual(
      lists.mine.map((r) => [r.id, r.person, r.status]),
      [
        ["a3", "bea@example.com", "approved"],
        ["a4", "bea-id", "denied"],
        ["a5", "", "expired"],
      ],
    );
    // Markup stays text; the hash shows 12 digits.
    assert.equal(lists.waiting[0]?.runbook, "Patch <b>now</b>");
    assert.equal(lists.waiting[0]?.hash12, hash.slice(0, 12));
    assert.equal(readApprovals(null, ME, NOW).mine.length, 0);
  });

  test("expiry in local time", () => {
    const t = new Date(2026, 5, 2, 9, 5);
    // The page's one long form, not a form of its own.
    assert.equal(localTime(t.toISOString()), pageTime(t));
    assert.equal(localTime(null), "");
  });

  test("why approvals cannot work here", () => {
    assert.equal(blockedReason(false, null), "Sign in to use runbook approvals");
    assert.equal(blockedReason(true, { code: "account.required", message: "x" }), "Sign in to use runbook approvals");
    const sync = "Turn on encrypted sync on this device to send or open runbook approvals.";
    assert.equal(blockedReason(true, { code: "validation.invalid_value", message: sync }), sync);
    assert.equal(blockedReason(true, null), null);
  });
});

describe("plan review", () => {
  const opened = {
    approval: { id: "a1", plan_hash: hash },
    plan: {
      version: 1,
      runbook_id: "r1",
      runbook_name: "Patch",
      runbook_version: 3,
      on_failure: "rollback",
      targets: [
        { id: "s1", name: "one", host: "h1", port: 22, username: "ops", environment: "Production", tags: ["web"] },
        { id: "s2", name: "two", host: "h2", port: 2222, username: "ops", environment: "staging" },
      ],
      steps: [
        { name: "update", command: "apt-get -y upgrade", requires_confirmation: true, rollback: "apt-get -y install old", timeout_seconds: 60, id: "u", when: "env == 'x'", continue_on_error: true },
        { name: "check", command: "true", requires_confirmation: false, rollback: null },
      ],
      condition_values: { env: "x" },
      purpose: { kind: "schedule", cron: "0 2 * * *", allow_unattended_confirmations: false, allow_production: true },
    },
  };

  test("the state that says whether the request can still be decided", () => {
    assert.equal(readReview(opened, NOW).status, "pending");
    assert.equal(readReview({ ...opened, approval: { ...opened.approval, status: "approved" } }, NOW).status, "approved");
    assert.equal(readReview({ ...opened, approval: { ...opened.approval, status: "pending", expires_at: "2026-06-01T11:59:59Z" } }, NOW).status, "expired");
  });

  test("reads every part of the plan the approver must see", () => {
    const r = readReview(opened);
    assert.equal(r.runbook, "Patch");
    assert.equal(r.version, 3);
    assert.equal(r.purpose, "schedule 0 2 * * *, steps that ask may run unattended: no, production allowed: yes");
    assert.deepEqual(
      r.targets.map((t) => [t.address, t.production, t.tags]),
      [
        ["ops@h1:22", true, ["web"]],
        ["ops@h2:2222", false, []],
      ],
    );
    assert.deepEqual(r.steps[0], {
      number: 1,
      name: "update",
      command: "apt-get -y upgrade",
      confirms: true,
      rollback: "apt-get -y install old",
      timeout: 60,
      id: "u",
      when: "env == 'x'",
      continues: true,
    });
    assert.equal(r.steps[1]?.rollback, null);
    assert.deepEqual(r.values, [["env", "x"]]);
    assert.equal(r.hash12, hash.slice(0, 12));
    assert.equal(approveQuestion(r), "Approve this exact plan for 2 targets?");
    // A production target asks for the runbook's name typed exactly.
    assert.equal(approveReady(r, "patch"), false);
    assert.equal(approveReady(r, "Patch"), true);
    assert.equal(purposeText({ kind: "interactive" }), "a run started by a person");
  });
});

describe("request approval", () => {
  test("approvers by e-mail when given, each once, from the proxy's reply", () => {
    const reply = {
      status: 200,
      body: { approvers: [{ user_id: "u1", email: "<b>bea</b>@example.com" }, { user_id: "u2" }, { user_id: "u1", email: "x" }, { email: "no id" }] },
    };
    assert.deepEqual(readApprovers(reply), [
      { userId: "u1", label: "<b>bea</b>@example.com" },
      { userId: "u2", label: "u2" },
    ]);
    assert.deepEqual(readApprovers({ status: 403, body: { error: {} } }), []);
  });

  test("the approvers route with the team and the shared runbook when there are any", () => {
    assert.equal(approversPath("o", null, null), "/v1/orgs/o/runbook-approvals/approvers");
    assert.equal(approversPath("o", "t", "r"), "/v1/orgs/o/runbook-approvals/approvers?team=t&runbook=r");
  });

  test("the status of this plan's request", () => {
    const now = Date.parse("2026-06-01T12:00:00Z");
    assert.deepEqual(readStatus({ required: true, plan_hash: hash, approval: null, runbook_ref: null }, now), {
      required: true,
      hash,
      hash12: hash.slice(0, 12),
      state: null,
      runbookRef: null,
    });
    assert.equal(readStatus({ required: true, plan_hash: hash, approval: approval("a", ME, "approved") }, now).state, "approved");
    assert.equal(readStatus({ required: true, plan_hash: hash, approval: approval("a", ME, "approved", { expires_at: "2026-06-01T00:00:00Z" }) }, now).state, "expired");
  });
});

describe("an approval named by a notice", () => {
  test("opens only in the organization this device is signed in to", () => {
    const org = "3c0b8e55-6d1a-4f2b-9e7c-1a2b3c4d5e6f";
    assert.equal(noticeProblem(org, org.toUpperCase()), null);
    assert.equal(noticeProblem(org, "7d1c9f66-2e3b-4a5c-8d9e-0f1a2b3c4d5e"), "This approval belongs to another organization than the one this device is signed in to.");
    assert.equal(noticeProblem(org, null), "This approval cannot be opened here: this device is not signed in to an organization account.");
  });
  test("a reference sent before the Approvals screen handles it is kept for it, once", () => {
    openApproval("org-1", "a-1");
    const seen: string[] = [];
    const stop = handleApprovals((r) => seen.push(`${r.orgId}/${r.approvalId}`));
    openApproval("org-1", "a-2");
    stop();
    openApproval("org-1", "a-3");
    const later: string[] = [];
    const stopLater = handleApprovals((r) => later.push(r.approvalId));
    stopLater();
    assert.deepEqual(seen, ["org-1/a-1", "org-1/a-2"]);
    assert.deepEqual(later, ["a-3"]);
  });
});
