// The Administration tab's logic: the paths of the organisation API proxy it uses (only shapes
// the backend's allow-list accepts), checked readers of the service's replies (unknown keys
// ignored, a missing list empty) and the text of a refusal.
import type { Client } from "../../bridge/client";

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Rec) : {});
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

const id = (v: string): string => encodeURIComponent(v);

export const paths = {
  org: (org: string) => `/v1/orgs/${id(org)}`,
  members: (org: string) => `/v1/orgs/${id(org)}/members`,
  member: (org: string, user: string) => `/v1/orgs/${id(org)}/members/${id(user)}`,
  invitations: (org: string) => `/v1/orgs/${id(org)}/invitations`,
  invitation: (org: string, inv: string) => `/v1/orgs/${id(org)}/invitations/${id(inv)}`,
  accept: (inv: string) => `/v1/invitations/${id(inv)}/accept`,
  decline: (inv: string) => `/v1/invitations/${id(inv)}/decline`,
  teams: (org: string) => `/v1/orgs/${id(org)}/teams`,
  team: (org: string, team: string) => `/v1/orgs/${id(org)}/teams/${id(team)}`,
  leave: (org: string) => `/v1/orgs/${id(org)}/leave`,
  context: () => "/v1/session/context",
  audit: (org: string, f: { action?: string; actor?: string; team?: string; before?: string | null; limit?: number }) => {
    const q = new URLSearchParams();
    if (f.action) q.set("action", f.action);
    if (f.actor) q.set("actor", f.actor);
    if (f.team) q.set("team", f.team);
    if (f.before) q.set("before", f.before);
    q.set("limit", String(f.limit ?? AUDIT_PAGE));
    return `/v1/orgs/${id(org)}/audit?${q.toString()}`;
  },
};

export const AUDIT_PAGE = 50;

export interface Invitation {
  id: string;
  email: string;
  role: string;
  expires_at: string;
}
export interface Member {
  user_id: string;
  email: string;
  role: string;
}
export function readMembers(body: unknown): Member[] {
  return list(rec(body).members).flatMap((x) => {
    const v = rec(x);
    const u = str(v.user_id);
    return u ? [{ user_id: u, email: str(v.email) ?? "", role: str(v.role) ?? "" }] : [];
  });
}
export interface Team {
  id: string;
  name: string;
}
export interface AuditEvent {
  at: string;
  action: string;
  actor: string;
  target: string;
  detail: string;
  outcome: string;
}

export function readOrgName(body: unknown): string | null {
  return str(rec(rec(body).org).name);
}
export function readInvitations(body: unknown): Invitation[] {
  return list(rec(body).invitations).flatMap((x) => {
    const v = rec(x);
    const i = str(v.id);
    return i ? [{ id: i, email: str(v.email) ?? "", role: str(v.role) ?? "", expires_at: str(v.expires_at) ?? "" }] : [];
  });
}
export function readTeams(body: unknown): Team[] {
  return list(rec(body).teams).flatMap((x) => {
    const v = rec(x);
    const i = str(v.id);
    return i ? [{ id: i, name: str(v.name) ?? "" }] : [];
  });
}
export function readAudit(body: unknown): { events: AuditEvent[]; next: string | null } {
  const b = rec(body);
  const events = list(b.events).map((x) => {
    const v = rec(x);
    return { at: str(v.at) ?? "", action: str(v.action) ?? "", actor: str(v.actor) ?? "", target: str(v.target) ?? "", detail: str(v.detail) ?? "", outcome: str(v.outcome) ?? "" };
  });
  return { events, next: str(b.next_before) };
}

// "The account service answered {status}: {text}", the text being error.message, else the code.
export function refusalText(status: number, body: unknown): string {
  const e = rec(rec(body).error);
  const text = str(e.message) ?? str(e.code) ?? "";
  return `The account service answered ${status}: ${text}`;
}

export class ServiceRefusal extends Error {}

// One proxied request; a non-2xx answer is thrown as its refusal text.
export async function request(client: Client, method: string, path: string, body: unknown = null): Promise<unknown> {
  const reply = rec(await client.call("business_request", { method, path, body }));
  const status = typeof reply.status === "number" ? reply.status : 0;
  if (status < 200 || status > 299) throw new ServiceRefusal(refusalText(status, reply.body));
  return reply.body;
}
