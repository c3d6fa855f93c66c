// Runbook approvals as the page shows them: the service's approval objects read into the rows of
// "Waiting for you" and "Your requests", an opened plan read into its review, and the texts of the
// questions asked before a decision. Everything here is text from the service or a plan: the
// screen renders it as text only.

import { isProduction } from "../../components/server_filter";
import { localTime as pageTime } from "../../components/dates";

type Json = Record<string, unknown>;
const record = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export type ApprovalState = "pending" | "approved" | "denied" | "expired" | string;

export interface ApprovalRow {
  id: string;
  runbook: string;
  // The requester for "Waiting for you", the decider (or the requester) for "Your requests".
  person: string;
  status: ApprovalState;
  expiresAt: string | null;
  expiry: string;
  hash12: string;
}

export interface ApprovalLists {
  waiting: ApprovalRow[];
  mine: ApprovalRow[];
}

// The e-mail when the service sends one, else the user id.
export function personText(who: unknown): string {
  const w = record(who);
  return text(w.email) ?? text(w.user_id) ?? "";
}

// In local time, as the operator reads a clock.
export function localTime(iso: string | null): string {
  return iso ? pageTime(iso) : "";
}

// "expired" once the expiry has passed while the request still waited or stood approved.
export function statusOf(item: Json, now: number): ApprovalState {
  const status = text(item.status) ?? "pending";
  const expires = text(item.expires_at);
  if (expires && (status === "pending" || status === "approved")) {
    const t = Date.parse(expires);
    if (!Number.isNaN(t) && t <= now) return "expired";
  }
  return status;
}

export function readApprovals(list: unknown, userId: string, now: number): ApprovalLists {
  const out: ApprovalLists = { waiting: [], mine: [] };
  for (const raw of Array.isArray(list) ? list : []) {
    const item = record(raw);
    const id = text(item.id);
    if (!id) continue;
    const requester = record(item.requester);
    const own = text(requester.user_id) === userId;
    const status = statusOf(item, now);
    const decided = item.decided_by !== null && item.decided_by !== undefined;
    const row: ApprovalRow = {
      id,
      runbook: text(item.runbook_name) ?? "",
      person: own ? (decided ? personText(item.decided_by) : personText(item.approver) || "") : personText(requester),
      status,
      expiresAt: text(item.expires_at),
      expiry: localTime(text(item.expires_at)),
      hash12: (text(item.plan_hash) ?? "").slice(0, 12),
    };
    if (own) out.mine.push(row);
    else if (status === "pending") out.waiting.push(row);
  }
  return out;
}

export interface ReviewTarget {
  name: string;
  address: string;
  environment: string;
  production: boolean;
  tags: string[];
}
export interface ReviewStep {
  number: number;
  name: string;
  command: string;
  confirms: boolean;
  rollback: string | null;
  timeout: number | null;
  id: string | null;
  when: string | null;
  continues: boolean;
}
export interface PlanReview {
  runbook: string;
  version: number | null;
  purpose: string;
  onFailure: string;
  targets: ReviewTarget[];
  steps: ReviewStep[];
  values: [string, string][];
  hash: string;
  hash12: string;
  production: boolean;
  // Only a pending request can still be decided.
  status: ApprovalState;
}

const yesNo = (b: unknown) => (b === true ? "yes" : "no");

export function purposeText(purpose: unknown): string {
  const p = record(purpose);
  if (p.kind === "schedule")
    return `schedule ${text(p.cron) ?? ""}, steps that ask may run unattended: ${yesNo(p.allow_unattended_confirmations)}, production allowed: ${yesNo(p.allow_production)}`;
  return "a run started by a person";
}

export function readReview(opened: unknown, now = Date.now()): PlanReview {
  const o = record(opened);
  const plan = record(o.plan);
  const approval = record(o.approval);
  const hash = text(approval.plan_hash) ?? "";
  const targets = (Array.isArray(plan.targets) ? plan.targets : []).map((raw): ReviewTarget => {
    const t = record(raw);
    const environment = text(t.environment) ?? "";
    return {
      name: text(t.name) ?? "",
      address: `${text(t.username) ?? ""}@${text(t.host) ?? ""}:${typeof t.port === "number" ? t.port : ""}`,
      environment,
      production: isProduction(environment),
      tags: Array.isArray(t.tags) ? t.tags.filter((x): x is string => typeof x === "string") : [],
    };
  });
  const steps = (Array.isArray(plan.steps) ? plan.steps : []).map((raw, i): ReviewStep => {
    const s = record(raw);
    return {
      number: i + 1,
      name: text(s.name) ?? "",
      command: text(s.command) ?? "",
      confirms: s.requires_confirmation === true,
      rollback: text(s.rollback),
      timeout: typeof s.timeout_seconds === "number" ? s.timeout_seconds : null,
      id: text(s.id),
      when: text(s.when),
      continues: s.continue_on_error === true,
    };
  });
  const values = Object.entries(record(plan.condition_values)).map(([k, v]): [string, string] => [k, String(v)]);
  const onFailure = text(plan.on_failure);
  return {
    runbook: text(plan.runbook_name) ?? "",
    version: typeof plan.runbook_version === "number" ? plan.runbook_version : null,
    purpose: purposeText(plan.purpose),
    onFailure: onFailure === "rollback" ? "roll back the steps that ran" : onFailure === "stop" ? "stop at the failed step" : "the runbook's default",
    targets,
    steps,
    values,
    hash,
    hash12: hash.slice(0, 12),
    production: targets.some((t) => t.production),
    status: statusOf(approval, now),
  };
}

export function approveQuestion(review: PlanReview): string {
  const n = review.targets.length;
  return `Approve this exact plan for ${n} target${n === 1 ? "" : "s"}?`;
}
export const DENY_QUESTION = "Deny this request?";

// A production target asks for the runbook's name typed exactly.
export function approveReady(review: PlanReview, typed: string): boolean {
  return !review.production || typed === review.runbook;
}

// Why approvals cannot work on this device, from the account state and the error of a list call.
export function blockedReason(signedIn: boolean, error: { code: string; message: string } | null): string | null {
  if (!signedIn) return "Sign in to use runbook approvals";
  if (!error) return null;
  if (error.code === "account.required") return "Sign in to use runbook approvals";
  return error.message;
}

export interface Approver {
  userId: string;
  label: string;
}

// The approvers of a business_request reply ({status, body: {approvers}}), each by e-mail when
// the service gives one.
export function readApprovers(reply: unknown): Approver[] {
  const body = record(record(reply).body);
  const out: Approver[] = [];
  for (const raw of Array.isArray(body.approvers) ? body.approvers : []) {
    const a = record(raw);
    const id = text(a.user_id);
    if (id && !out.some((o) => o.userId === id)) out.push({ userId: id, label: text(a.email) ?? id });
  }
  return out;
}

export function approversPath(org: string, team: string | null, runbookRef: string | null): string {
  const query: string[] = [];
  if (team) query.push(`team=${encodeURIComponent(team)}`);
  if (runbookRef) query.push(`runbook=${encodeURIComponent(runbookRef)}`);
  return `/v1/orgs/${encodeURIComponent(org)}/runbook-approvals/approvers${query.length ? `?${query.join("&")}` : ""}`;
}

export interface StatusView {
  required: boolean;
  hash: string;
  hash12: string;
  // The state of this plan's current request, or null without one.
  state: ApprovalState | null;
  runbookRef: string | null;
}

// A request's state in words. "unverified" is an approval this device cannot prove came from
// the approver chosen (no valid signature, or decided by someone else): it never lets a run go.
export function stateWords(state: ApprovalState): string {
  switch (state) {
    case "pending":
      return "waiting for the approver";
    case "approved":
      return "approved";
    case "denied":
      return "denied";
    case "expired":
      return "expired";
    case "used":
      return "used for a run already";
    case "unverified":
      return "not accepted: the approval does not carry a valid signature from the approver you chose, so this device will not run it; ask for a new one";
    default:
      return state;
  }
}

// The head line of the request dialog: whether this exact plan needs an approval, and where its
// request stands.
export function statusHeadline(status: StatusView): string {
  if (!status.required) return "No approval is required for this plan";
  switch (status.state) {
    case null:
      return "This plan needs an approval";
    case "approved":
      return "This plan is approved";
    case "pending":
      return "This plan waits for its approver";
    default:
      return `This plan's request: ${stateWords(status.state)}`;
  }
}

// What the approval gate will answer for a plan whose request stands so, said before anything
// is asked or sent; null when the gate lets it go (or no approval is needed).
export function gateRefusal(status: StatusView): string | null {
  if (!status.required || status.state === "approved") return null;
  const reasons: Record<string, string> = {
    pending: "the approval request for this exact plan is still pending",
    denied: "the approval request for this exact plan was denied",
    expired: "the approval for this exact plan has expired; request a new one",
    used: "the approval for this exact plan was used for a run already; request a new one",
    unverified: "the approval for this exact plan does not carry a valid signature from the approver; ask for a new one",
  };
  const reason = (status.state && reasons[status.state]) || "this run needs a second person's approval of this exact plan; request one first";
  return `Blocked by your organization's policy: ${reason}`;
}

export function readStatus(raw: unknown, now = Date.now()): StatusView {
  const s = record(raw);
  const hash = text(s.plan_hash) ?? "";
  const approval = s.approval === null || s.approval === undefined ? null : record(s.approval);
  return {
    required: s.required === true,
    hash,
    hash12: hash.slice(0, 12),
    state: approval ? statusOf(approval, now) : null,
    runbookRef: text(s.runbook_ref),
  };
}

// Why an approval a notice names cannot be opened on this device, or null when it can be tried:
// the notice's organisation must be the one this device is signed in to (ids compared in any
// letter case).
export function noticeProblem(noticeOrg: string, deviceOrg: string | null): string | null {
  if (!deviceOrg) return "This approval cannot be opened here: this device is not signed in to an organization account.";
  if (noticeOrg.toLowerCase() !== deviceOrg.toLowerCase()) return "This approval belongs to another organization than the one this device is signed in to.";
  return null;
}
