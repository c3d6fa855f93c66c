// The Administration tab's logic: the paths of the organisation API proxy it uses (only shapes
// the backend's allow-list accepts), checked readers of the service's replies (unknown keys
// ignored, a missing list empty) and the text of a refusal.
import type { Client } from "../../bridge/client";
import { valueText } from "../../components/policy_labels";
import { pinState, type AccountPin } from "./organization";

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
  teamMembers: (org: string, team: string) => `/v1/orgs/${id(org)}/teams/${id(team)}/members`,
  teamMember: (org: string, team: string, user: string) => `/v1/orgs/${id(org)}/teams/${id(team)}/members/${id(user)}`,
  policies: (org: string) => `/v1/orgs/${id(org)}/policies`,
  policy: (org: string, key: string) => `/v1/orgs/${id(org)}/policies/${id(key)}`,
  teamPolicies: (org: string, team: string) => `/v1/orgs/${id(org)}/teams/${id(team)}/policies`,
  teamPolicy: (org: string, team: string, key: string) => `/v1/orgs/${id(org)}/teams/${id(team)}/policies/${id(key)}`,
  effective: (org: string, team: string | null) => `/v1/orgs/${id(org)}/effective-policy` + (team ? `?team=${id(team)}` : ""),
  vaults: (org: string) => `/v1/orgs/${id(org)}/vaults`,
  vaultReset: (org: string, vault: string) => `/v1/orgs/${id(org)}/vaults/${id(vault)}/reset`,
  accountKeys: (org: string) => `/v1/orgs/${id(org)}/account-keys`,
  permissions: (org: string, rtype: "vault" | "runbook", resource: string) => `/v1/orgs/${id(org)}/resource-permissions/${rtype}/${id(resource)}`,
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

// Why an invitation cannot go to what was typed, or null when it reads as one e-mail address:
// a name, one "@" and a domain with a dot, nothing blank inside.
export function inviteProblem(email: string): string | null {
  const e = email.trim();
  if (e === "") return "Type the e-mail address to invite.";
  if (!/^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(e)) return `${e} is not an e-mail address.`;
  return null;
}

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

export interface PolicyValue {
  key: string;
  value: unknown;
  source: string;
}
export function readPolicies(body: unknown): PolicyValue[] {
  return list(rec(body).policies).flatMap((x) => {
    const v = rec(x);
    const key = str(v.key);
    return key && "value" in v ? [{ key, value: v.value, source: str(v.source) ?? "" }] : [];
  });
}

export interface VaultRow {
  id: string;
  purpose: string;
  subject: string | null;
  key_epoch: number | null;
  members: string[];
  pending: string[];
}
// The administrators' vault view: who holds each vault's key and who waits for one.
export function readVaults(body: unknown): VaultRow[] {
  return list(rec(body).vaults).flatMap((x) => {
    const v = rec(x);
    const i = str(v.id);
    if (!i) return [];
    const ids = (l: unknown) => list(l).flatMap((m) => (typeof m === "string" ? [m] : str(rec(m).user_id) ?? []));
    return [
      {
        id: i,
        purpose: str(v.purpose) ?? "",
        subject: str(v.subject_user_id),
        key_epoch: typeof v.key_epoch === "number" ? v.key_epoch : null,
        members: ids(v.members),
        pending: ids(v.pending_members),
      },
    ];
  });
}

export interface AccountKey {
  user_id: string;
  email: string;
  public_key: string | null;
}
export function readAccountKeys(body: unknown): AccountKey[] {
  return list(rec(body).account_keys).flatMap((x) => {
    const v = rec(x);
    const u = str(v.user_id);
    return u ? [{ user_id: u, email: str(v.email) ?? "", public_key: str(v.public_key) }] : [];
  });
}

// A resource's permissions: the levels everybody gets and those of teams and members.
export interface Permissions {
  default: string[];
  teams: Record<string, string[]>;
  users: Record<string, string[]>;
}
export const LEVELS = ["view", "use", "edit", "approve", "manage"] as const;
const levels = (v: unknown): string[] => list(v).flatMap((l) => (typeof l === "string" && (LEVELS as readonly string[]).includes(l) ? [l] : []));
const levelMap = (v: unknown): Record<string, string[]> => Object.fromEntries(Object.entries(rec(v)).map(([k, l]) => [k, levels(l)]));
export function readPermissions(body: unknown): Permissions {
  const b = rec(body);
  return { default: levels(b.default), teams: levelMap(b.teams), users: levelMap(b.users) };
}
// The body a save sends: entries without levels left out, so that they fall back to the default.
export function permissionsBody(p: Permissions): Permissions {
  const kept = (m: Record<string, string[]>) => Object.fromEntries(Object.entries(m).filter(([, l]) => l.length > 0));
  return { default: p.default, teams: kept(p.teams), users: kept(p.users) };
}

// How a policy's value is entered: the Policy screen's value kinds.
export type PolicyInput =
  | { kind: "boolean" }
  | { kind: "choice"; options: string[] }
  | { kind: "days" }
  | { kind: "list" };
const CHOICES: Readonly<Record<string, string[]>> = {
  "access.jit_max_hours": ["24", "12", "8", "4", "2", "1"],
  "execution.runbook_approval": ["off", "production", "all"],
  "execution.alert_runbooks": ["all_servers", "except_production"],
  "history.session_recording": ["optional", "forbidden", "required"],
};
export function policyInput(key: string, type: string): PolicyInput {
  if (type === "boolean") return { kind: "boolean" };
  if (type === "retention_days") return { kind: "days" };
  if (type === "environment_list") return { kind: "list" };
  return { kind: "choice", options: CHOICES[key] ?? [] };
}
// The typed text as the value to send; a refusal's words when it is not one.
export function parsePolicyValue(input: PolicyInput, text: string): { value: unknown } | { error: string } {
  const t = text.trim();
  switch (input.kind) {
    case "boolean":
      return t === "true" || t === "false" ? { value: t === "true" } : { error: "Choose on or off." };
    case "days": {
      if (t === "") return { value: null };
      if (!/^[0-9]+$/.test(t) || Number(t) < 1 || Number(t) > 3650) return { error: "Give a number of days from 1 to 3650, or nothing for no limit." };
      return { value: Number(t) };
    }
    case "list":
      return { value: t === "" ? [] : t.split(",").map((e) => e.trim()).filter((e) => e !== "") };
    case "choice":
      return input.options.includes(t) ? { value: t } : { error: "Choose one of the values offered." };
  }
}

const FINGERPRINT_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// An account key's fingerprint as the Key pins tab shows it: the first 20 bytes of the SHA-256
// of the key, in base32, eight groups of four joined by "-"; null for a key that is not 32 bytes
// of standard Base64.
export async function keyFingerprint(base64: string): Promise<string | null> {
  let raw: string;
  try {
    raw = atob(base64);
  } catch {
    return null;
  }
  if (raw.length !== 32) return null;
  const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0));
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)).slice(0, 20);
  let text = "";
  let buffer = 0;
  let bits = 0;
  for (const b of digest) {
    buffer = ((buffer << 8) | b) & 0xffff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += FINGERPRINT_ALPHABET[(buffer >> bits) & 0x1f];
    }
  }
  return text.match(/.{1,4}/g)!.join("-");
}

// A value in the Policy screen's words.
export function shownValue(entry: { type: string; restrictive: boolean } | null, p: PolicyValue): string {
  const type = entry?.type ?? "";
  if (type === "boolean" && typeof p.value === "boolean") return valueText({ key: p.key, type, [entry!.restrictive ? "protected" : "allowed"]: p.value });
  return valueText({ key: p.key, type, value: p.value });
}

// How a member's listed key stands against this device's pin of it.
export function keyState(key: AccountKey, pin: AccountPin | null): string {
  if (!key.public_key) return "No account key yet";
  if (!pin) return "Not pinned on this device";
  if (pin.public_key !== key.public_key && pin.changed_public_key !== key.public_key) return "Differs from the pinned key";
  return pinState(pin).text;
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
