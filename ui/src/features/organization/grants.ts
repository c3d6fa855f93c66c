// Server access as owners and administrators manage it on the Organization screen: checked
// readers of the service's grant, member and member-key lists and of the access requests, the
// rules of the New grant form (the backend's checks mirrored for feedback; the backend decides),
// the words of a grant's status and lease, the lines of the administrator's work and the bounds
// of a member's request for access.
import type { AccountMode, LinuxLevel, RevokeChoice, WorkOutcome } from "@klv/commands";
import type { CommandError } from "../../bridge/errors";
import { pinState, readInventory, SKIP_WORDS, type AccountPin, type InventoryEntry, type OrgSummary } from "./organization";
import { Notifier } from "../../components/page_model";

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Rec) : {});
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const texts = (v: unknown): string[] => list(v).flatMap((t) => (typeof t === "string" ? [t] : []));
const enc = (v: string): string => encodeURIComponent(v);

// The capabilities a grant may carry, in the catalogue's order.
export const CAPABILITIES = ["terminal", "files", "tunnels", "runbooks", "commands"] as const;
export const ACCOUNT_MODES: readonly AccountMode[] = ["created", "existing", "root"];
export const GRANT_STATUSES = ["pending", "provisioned", "revoking", "revoked", "failed"] as const;

export const grantPaths = {
  grants: (org: string, f: { user?: string; status?: string } = {}) => {
    const q = new URLSearchParams();
    if (f.user) q.set("user", f.user);
    if (f.status) q.set("status", f.status);
    const query = q.toString();
    return `/v1/orgs/${enc(org)}/access/grants${query ? `?${query}` : ""}`;
  },
  grant: (org: string, grant: string) => `/v1/orgs/${enc(org)}/access/grants/${enc(grant)}`,
  retry: (org: string, grant: string) => `/v1/orgs/${enc(org)}/access/grants/${enc(grant)}/retry`,
  members: (org: string) => `/v1/orgs/${enc(org)}/members`,
  memberKeys: (org: string) => `/v1/orgs/${enc(org)}/access/member-keys`,
};

export interface ServiceGrant {
  id: string;
  user_id: string;
  server_ref: string;
  linux_level: string;
  account_mode: string;
  capabilities: string[];
  status: string;
  error_code: string | null;
  failed_op: string | null;
  version: number;
  jit: boolean;
  expires_at: string | null;
  published_key_fingerprint: string | null;
  lease: { this_device: boolean } | null;
}

export function readGrant(v: unknown): ServiceGrant | null {
  const r = rec(v);
  const id = str(r.id);
  if (!id) return null;
  const lease = r.lease === null || r.lease === undefined ? null : { this_device: rec(r.lease).this_device === true };
  return {
    id,
    user_id: str(r.user_id) ?? "",
    server_ref: str(r.server_ref) ?? "",
    linux_level: str(r.linux_level) ?? "",
    account_mode: str(r.account_mode) ?? "",
    capabilities: texts(r.capabilities),
    status: str(r.status) ?? "",
    error_code: str(r.error_code),
    failed_op: str(r.failed_op),
    version: num(r.version) ?? 0,
    jit: r.jit === true,
    expires_at: str(r.expires_at),
    published_key_fingerprint: str(r.published_key_fingerprint),
    lease,
  };
}

export function readGrants(body: unknown): ServiceGrant[] {
  return list(rec(body).grants).flatMap((v) => readGrant(v) ?? []);
}

export interface OrgMember {
  user_id: string;
  email: string;
  role: string;
  active: boolean;
}

export function readOrgMembers(body: unknown): OrgMember[] {
  return list(rec(body).members).flatMap((x) => {
    const v = rec(x);
    const user_id = str(v.user_id);
    return user_id ? [{ user_id, email: str(v.email) ?? "", role: str(v.role) ?? "", active: v.active !== false }] : [];
  });
}

export interface MemberKey {
  user_id: string;
  email: string;
  fingerprint: string;
  published_at: string | null;
}

export function readMemberKeys(body: unknown): MemberKey[] {
  return list(rec(body).member_keys).flatMap((x) => {
    const v = rec(x);
    const user_id = str(v.user_id);
    const fingerprint = str(v.fingerprint);
    return user_id && fingerprint ? [{ user_id, email: str(v.email) ?? "", fingerprint, published_at: str(v.published_at) }] : [];
  });
}

export interface AccessRequest {
  id: string;
  grant_id: string;
  user_id: string;
  status: string;
  duration_minutes: number;
  requested_at: string | null;
  reason: string | null;
}

export function readRequests(raw: unknown): AccessRequest[] {
  const items = Array.isArray(raw) ? raw : list(rec(raw).requests);
  return items.flatMap((x) => {
    const v = rec(x);
    const id = str(v.id);
    if (!id) return [];
    return [
      {
        id,
        grant_id: str(v.grant_id) ?? "",
        user_id: str(v.user_id) ?? "",
        status: str(v.status) ?? "",
        duration_minutes: num(v.duration_minutes) ?? 0,
        requested_at: str(v.requested_at),
        reason: str(v.reason),
      },
    ];
  });
}

export const NO_REASON = "The reason is not on this device";
export const NOT_IN_INVENTORY = "not in the inventory on this device";

// A grant's status in words.
export function grantStatusText(g: Pick<ServiceGrant, "status" | "error_code">): string {
  switch (g.status) {
    case "pending":
      return "waiting to be set up";
    case "provisioned":
      return "set up";
    case "revoking":
      return "being removed";
    case "revoked":
      return "removed";
    case "failed":
      return `failed: ${g.error_code ?? "unknown"}`;
    default:
      return g.error_code ? `${g.status}: ${g.error_code}` : g.status;
  }
}

export function leaseText(lease: ServiceGrant["lease"]): string {
  if (!lease) return "";
  return lease.this_device ? "this device is working on it" : "another device is working on it";
}

// One grant as the Grants tab lists it, joined with the members, this device's inventory and the
// Linux accounts its items name.
export interface GrantRow {
  grant: ServiceGrant;
  member: string;
  server: string;
  account: string;
  status: string;
  lease: string;
  failed: boolean;
}

export function grantRows(
  grants: readonly ServiceGrant[],
  members: readonly OrgMember[],
  inventory: readonly InventoryEntry[],
  accounts: Readonly<Record<string, string>>,
): GrantRow[] {
  return grants.map((grant) => ({
    grant,
    member: members.find((m) => m.user_id === grant.user_id)?.email || grant.user_id,
    server: inventory.find((e) => e.server_ref === grant.server_ref)?.name ?? NOT_IN_INVENTORY,
    account: accounts[grant.id] ?? "",
    status: grantStatusText(grant),
    lease: leaseText(grant.lease),
    failed: grant.status === "failed" || (grant.error_code !== null && grant.status !== "provisioned"),
  }));
}

// The grant accounts reply: grant id → Linux user name; anything else is left out.
export function readGrantAccounts(raw: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(rec(raw))) if (typeof v === "string") out[k] = v;
  return out;
}

// One line of the administrator's work: "web-1 · provision · ok",
// "web-2 · revoke · failed connection_failed: …", warnings after it.
export function outcomeLine(w: WorkOutcome, serverName: string): string {
  const skipped = w.outcome === "skipped" && w.code ? SKIP_WORDS[w.code] : undefined;
  let line = `${serverName} · ${w.op} · ${skipped ?? w.outcome}`;
  if (w.code && !skipped) line += ` ${w.code}`;
  if (w.message) line += `: ${w.message}`;
  if (w.warnings.length > 0) line += ` · warnings: ${w.warnings.join(", ")}`;
  return line;
}

// The server a work outcome names: its grant's inventory entry, else the grant id.
export function outcomeLines(work: readonly WorkOutcome[], grants: readonly ServiceGrant[], inventory: readonly InventoryEntry[]): string[] {
  return work.map((w) => {
    const ref = grants.find((g) => g.id === w.grant_id)?.server_ref;
    const name = (ref && inventory.find((e) => e.server_ref === ref)?.name) || `grant ${w.grant_id}`;
    return outcomeLine(w, name);
  });
}

// ---- The New grant form ----

export interface GrantForm {
  org_id: string;
  user_id: string;
  server_ref: string;
  account_mode: AccountMode;
  linux_level: LinuxLevel;
  linux_username: string;
  capabilities: string[];
  jit: boolean;
  key_verified: boolean;
}

export function emptyGrantForm(org_id: string): GrantForm {
  return { org_id, user_id: "", server_ref: "", account_mode: "created", linux_level: "user", linux_username: "", capabilities: ["terminal"], jit: false, key_verified: false };
}

// The levels an account mode allows: root mode only root; the others sudo or user.
export function levelsFor(mode: AccountMode): LinuxLevel[] {
  return mode === "root" ? ["root"] : ["sudo", "user"];
}

// A change of the account mode: root fixes level root and user name "root"; leaving root
// clears them; "created" cannot be just in time.
export function withMode(form: GrantForm, mode: AccountMode): GrantForm {
  const next = { ...form, account_mode: mode };
  if (mode === "root") return { ...next, linux_level: "root", linux_username: "root" };
  if (form.account_mode === "root") {
    next.linux_level = "user";
    next.linux_username = "";
  }
  if (mode === "created") next.jit = false;
  return next;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const USERNAME = /^[a-z_][a-z0-9_-]{0,31}$/;

export const USERNAME_RULE = "a Linux username is 1 to 32 characters: lowercase letters, digits, '_' and '-', starting with a letter or '_'";
export const ACCOUNT_MISMATCH = "the Linux level, account and username do not fit together";
export const JIT_NEEDS_EXISTING = "a just-in-time grant uses an existing account or root";
export const CAPABILITIES_INVALID = "capabilities must be distinct names from the catalog";
export const VERIFY_KEY_FIRST = "Verify this member's key fingerprint first: root, sudo and existing accounts need a verified key. A new account at level user does not.";

// The member's account key as the New grant dialog says it, and what can be done about it here:
// a changed key is trusted anew (its old verification no longer counts), an unverified one is
// verified, and one's own key is nothing to verify.
export type MemberKeyState = { words: string; action: "verify" | "trust" | null };
export function memberKeyState(pin: AccountPin | null, self: boolean): MemberKeyState {
  if (self) return { words: "your own key", action: null };
  if (pin === null) return { words: "not pinned on this device yet: Sync now first", action: null };
  const state = pinState(pin);
  if (state.kind === "changed") return { words: "changed since it was pinned, so not trusted", action: "trust" };
  if (state.kind === "verified") return { words: "verified", action: null };
  return { words: "not verified", action: "verify" };
}

// Only a created account of level user goes ahead without a verified member key.
export const needsVerifiedKey = (f: Pick<GrantForm, "linux_level" | "account_mode">): boolean => !(f.linux_level === "user" && f.account_mode === "created");

// The first rule the form breaks, in the backend's order and words; null when it may be sent.
export function grantFormProblem(f: GrantForm): string | null {
  if (!UUID.test(f.org_id)) return "choose an organisation";
  if (!UUID.test(f.user_id)) return "choose the member";
  if (!UUID.test(f.server_ref)) return "choose the server";
  if (!USERNAME.test(f.linux_username)) return USERNAME_RULE;
  const root = f.linux_username === "root";
  const fits = f.account_mode === "root" ? f.linux_level === "root" && root : f.linux_level !== "root" && !root;
  if (!fits) return ACCOUNT_MISMATCH;
  if (f.jit && f.account_mode === "created") return JIT_NEEDS_EXISTING;
  const known = CAPABILITIES as readonly string[];
  if (f.capabilities.some((c, i) => !known.includes(c) || f.capabilities.indexOf(c) !== i)) return CAPABILITIES_INVALID;
  return null;
}

// The key rule, told before Save: a pin verified on this device or the box ticked.
export function keyProblem(f: GrantForm, pinVerified: boolean): string | null {
  return needsVerifiedKey(f) && !pinVerified && !f.key_verified ? VERIFY_KEY_FIRST : null;
}

export interface SavedGrant {
  grant: { status: string; jit: boolean; expires_at: string | null; published_key_fingerprint: string | null };
  work: WorkOutcome | null;
}

export const WAITS_FOR_REQUEST = "The member's access waits for their request";
export const WAITS_FOR_KEY = "Set up after the member's device announces its key";

// What Save says: the saved status, then the outcome, or why nothing was set up yet.
export function savedLines(r: SavedGrant, serverName: string): string[] {
  const lines = [`Grant saved: ${grantStatusText({ status: r.grant.status, error_code: null })}`];
  if (r.work) lines.push(outcomeLine(r.work, serverName));
  else if (r.grant.jit && r.grant.status === "pending" && !r.grant.expires_at) lines.push(WAITS_FOR_REQUEST);
  else if (!r.grant.published_key_fingerprint) lines.push(WAITS_FOR_KEY);
  return lines;
}

// ---- Revocation ----

export interface RevokeForm {
  mode: RevokeChoice;
  archive_home: boolean;
}

// The archive is only made before a deletion.
export const revokeArgs = (f: RevokeForm): { mode: RevokeChoice; archiveHome: boolean } => ({ mode: f.mode, archiveHome: f.mode === "delete" && f.archive_home });

export const removeMemberQuestion = (email: string, org: string): string =>
  `Remove ${email} from ${org}? Their access to every server is revoked and the accounts made for them are locked.`;

// Revoke all… goes ahead only once the organisation's name is typed as it is.
export const revokeAllConfirmed = (typed: string, org: OrgSummary): boolean => typed === org.name;

// ---- A member's request for access ----

// "15 min", "1 h", "1 h 30 min", "24 h".
export function durationText(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return `${m} min`;
  return m === 0 ? `${h} h` : `${h} h ${m} min`;
}

export const DURATIONS: readonly { minutes: number; label: string }[] = [15, 60, 240, 480, 1440].map((minutes) => ({ minutes, label: durationText(minutes) }));
export const MIN_MINUTES = 15;
export const MAX_MINUTES = 1440;

// The organisation's just-in-time window in hours ("access.jit_max_hours" in policy_status),
// or null when the reply does not say.
export function jitMaxHours(policyStatus: unknown): number | null {
  for (const p of list(rec(policyStatus).policies)) {
    const entry = rec(p);
    if (entry.key !== "access.jit_max_hours") continue;
    const hours = Number(entry.value);
    return Number.isInteger(hours) && hours > 0 ? hours : null;
  }
  return null;
}

// The durations a request may ask for under the window, and the one preselected: the window
// itself when it is one of them, else the longest that fits (one hour without a known window).
export function requestDurations(maxHours: number | null): { choices: { minutes: number; label: string }[]; preset: number } {
  if (maxHours === null) return { choices: [...DURATIONS], preset: 60 };
  const limit = Math.min(MAX_MINUTES, maxHours * 60);
  const choices = DURATIONS.filter((d) => d.minutes <= limit);
  if (!choices.some((d) => d.minutes === limit) && limit >= MIN_MINUTES) choices.push({ minutes: limit, label: durationText(limit) });
  return { choices, preset: choices[choices.length - 1]?.minutes ?? MIN_MINUTES };
}

export const approveRequestQuestion = (member: string, server: string, minutes: number): string =>
  `Approve ${member}'s access to ${server} for ${durationText(minutes)}? The grant is set up now and ends by itself then.`;
export const MAX_REASON = 500;

// Characters as a person counts them (code points), of the reason as it is sent (trimmed).
export const reasonLength = (reason: string): number => [...reason.trim()].length;
export const reasonCounter = (reason: string): string => `${reasonLength(reason)}/${MAX_REASON}`;

export function requestProblem(minutes: number, reason: string, maxMinutes: number = MAX_MINUTES): string | null {
  const max = Math.min(MAX_MINUTES, maxMinutes);
  if (!Number.isInteger(minutes) || minutes < MIN_MINUTES || minutes > max) return `The duration is ${durationText(MIN_MINUTES)} to ${durationText(max)}, in whole minutes.`;
  const n = reasonLength(reason);
  if (n < 1) return "Say why you need access.";
  if (n > MAX_REASON) return `The reason is at most ${MAX_REASON} characters.`;
  return null;
}

export const requestSentText = (org: string): string => `Request sent; ${org} decides.`;

// A refusal of the request as given, with the organisation's limit when it carries one.
export function requestRefusalText(e: CommandError): string {
  const hours = e.context.max_hours;
  return hours ? `${e.message} (at most ${hours} h)` : e.message;
}

// Whether a granted server offers Request access…: its signed grant waits for a request, ran out
// or is gone. A waiting grant with an expiry still ahead was approved already and is being set
// up: asking again would only file a second request for the same access.
export function needsRequest(claim: { status: string; expires_at: string | null } | null, now: number = Date.now()): boolean {
  if (claim === null) return true;
  if (claim.expires_at !== null && Date.parse(claim.expires_at) <= now) return true;
  return claim.status === "pending" && claim.expires_at === null;
}

// ---- The model of the Grants, Members and Requests tabs ----

export type GrantDialog =
  | { kind: "new"; form: GrantForm; error: string | null; busy: boolean; picker: AccountPicker | null }
  | { kind: "revoke"; grant: ServiceGrant; form: RevokeForm; busy: boolean }
  | { kind: "caps"; grant: ServiceGrant; capabilities: string[]; busy: boolean }
  | { kind: "revoke-all"; typed: string; busy: boolean }
  | { kind: "remove"; member: OrgMember; mode: RevokeChoice; busy: boolean }
  | { kind: "approve"; request: AccessRequest; busy: boolean };

// "Choose from the server…": the Linux accounts of the entry's linked server.
export interface AccountPicker {
  busy: boolean;
  accounts: { name: string; uid: number }[];
  error: string | null;
}

// What one action brought: its lines (outcomes, the saved status) or its refusal.
export interface Answer {
  lines: string[];
  error: CommandError | null;
}

type Call = (command: string, args?: unknown) => Promise<unknown>;
type Proxy = (method: string, path: string, body?: unknown) => Promise<unknown>;

export class GrantsModel extends Notifier {
  orgId: string | null = null;
  grants: ServiceGrant[] | null = null;
  members: OrgMember[] = [];
  memberKeys: MemberKey[] = [];
  inventory: InventoryEntry[] = [];
  accounts: Record<string, string> = {};
  requests: AccessRequest[] | null = null;
  filterUser = "";
  filterStatus = "";
  selected: string | null = null;
  loadError: string | null = null;
  requestsError: CommandError | null = null;
  banner: CommandError | null = null;
  answer: Answer | null = null;
  dialog: GrantDialog | null = null;
  busy = false;

  constructor(
    private readonly call: Call,
    private readonly proxy: Proxy,
    private readonly decode: (e: unknown) => CommandError,
  ) {
    super();
  }

  // The organisation the tabs work on: the one picked, else the first administered.
  org(orgs: readonly OrgSummary[]): OrgSummary | null {
    return orgs.find((o) => o.id === this.orgId) ?? orgs[0] ?? null;
  }
  chooseOrg(id: string): void {
    this.orgId = id;
    this.grants = null;
    this.requests = null;
    this.answer = null;
    this.selected = null;
    this.changed();
    void this.load();
    void this.loadRequests();
  }
  reopen(): void {
    this.answer = null;
    this.banner = null;
    this.changed();
    void this.load();
    void this.loadRequests();
  }
  setFilter(user: string, status: string): void {
    this.filterUser = user;
    this.filterStatus = status;
    this.changed();
    void this.loadGrants();
  }
  select(id: string | null): void {
    this.selected = id;
    this.changed();
  }

  rows(): GrantRow[] {
    return grantRows(this.grants ?? [], this.members, this.inventory, this.accounts);
  }
  lines(work: readonly WorkOutcome[]): string[] {
    return outcomeLines(work, this.grants ?? [], this.inventory);
  }
  serverName(ref: string): string {
    return this.inventory.find((e) => e.server_ref === ref)?.name ?? NOT_IN_INVENTORY;
  }
  memberName(userId: string): string {
    return this.members.find((m) => m.user_id === userId)?.email || userId;
  }
  keyOf(userId: string): MemberKey | null {
    return this.memberKeys.find((k) => k.user_id === userId) ?? null;
  }

  // Members, member keys, this device's inventory and Linux accounts, then the grants.
  async load(): Promise<void> {
    const org = this.orgId;
    if (!org) return;
    const [members, keys, inventory, accounts] = await Promise.allSettled([
      this.proxy("GET", grantPaths.members(org)),
      this.proxy("GET", grantPaths.memberKeys(org)),
      this.call("access_inventory_list", { orgId: org }),
      this.call("access_grant_accounts", { orgId: org }),
    ]);
    if (org !== this.orgId) return;
    this.members = members.status === "fulfilled" ? readOrgMembers(members.value) : [];
    this.memberKeys = keys.status === "fulfilled" ? readMemberKeys(keys.value) : [];
    // An organisation whose inventory this device does not hold lists none.
    this.inventory = inventory.status === "fulfilled" ? readInventory(inventory.value) : [];
    this.accounts = accounts.status === "fulfilled" ? readGrantAccounts(accounts.value) : {};
    this.loadError = members.status === "rejected" ? textOf(members.reason, this.decode) : null;
    this.changed();
    await this.loadGrants();
  }

  async loadGrants(): Promise<void> {
    const org = this.orgId;
    if (!org) return;
    try {
      const body = await this.proxy("GET", grantPaths.grants(org, { user: this.filterUser, status: this.filterStatus }));
      if (org !== this.orgId) return;
      this.grants = readGrants(body);
      this.loadError = null;
    } catch (e) {
      this.loadError = textOf(e, this.decode);
    }
    this.changed();
  }

  // After a Sync now: the grants and requests as the pass left them; the last answer stays.
  async synced(): Promise<void> {
    if (!this.orgId) return;
    await Promise.all([this.loadGrants(), this.loadRequests()]);
  }

  async loadRequests(): Promise<void> {
    const org = this.orgId;
    if (!org) return;
    try {
      const raw = await this.call("access_requests_list", { orgId: org });
      if (org !== this.orgId) return;
      this.requests = readRequests(raw);
      this.requestsError = null;
    } catch (e) {
      this.requestsError = this.decode(e);
    }
    this.changed();
  }

  // Runs one action; its lines or refusal become the answer, and the lists are read again.
  private async act(run: () => Promise<string[]>, reload = true): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.banner = null;
    this.changed();
    let ok = false;
    try {
      this.answer = { lines: await run(), error: null };
      ok = true;
    } catch (e) {
      const error = this.decode(e);
      this.answer = { lines: [], error };
      if (error.context.field === "server_access") this.banner = error;
    }
    this.busy = false;
    this.changed();
    if (reload) await Promise.all([this.loadGrants(), this.loadRequests()]);
    return ok;
  }

  runWork(grantId: string | null): Promise<boolean> {
    return this.act(async () => {
      const work = (await this.call("access_work_run", { grantId })) as WorkOutcome[];
      return work.length === 0 ? ["No pending work"] : this.lines(work);
    });
  }

  retry(grant: ServiceGrant): Promise<boolean> {
    const org = this.orgId ?? "";
    return this.act(async () => {
      const g = readGrant(rec(await this.proxy("POST", grantPaths.retry(org, grant.id), {})).grant);
      return [`${this.serverName(grant.server_ref)}: ${g ? grantStatusText(g) : "retried"}`];
    });
  }

  decide(request: AccessRequest, approve: boolean): Promise<boolean> {
    const org = this.orgId ?? "";
    return this.act(async () => {
      const r = (await this.call("access_request_decide", { orgId: org, requestId: request.id, approve })) as { work: WorkOutcome[] };
      const head = approve ? "Approved" : "Denied";
      return [head, ...this.lines(r.work ?? [])];
    });
  }

  // ---- dialogs ----
  openNew(userId = ""): void {
    const form = { ...emptyGrantForm(this.orgId ?? ""), user_id: userId };
    this.dialog = { kind: "new", form, error: null, busy: false, picker: null };
    this.changed();
  }
  editForm(change: (f: GrantForm) => GrantForm): void {
    if (this.dialog?.kind !== "new") return;
    this.dialog = { ...this.dialog, form: change(this.dialog.form), error: null };
    this.changed();
  }
  // The server an entry is linked to on this device, whose accounts can be listed.
  linkedServer(ref: string): string | null {
    return this.inventory.find((e) => e.server_ref === ref)?.linked_server_id ?? null;
  }
  async chooseFromServer(): Promise<void> {
    const d = this.dialog;
    if (d?.kind !== "new") return;
    const server = this.linkedServer(d.form.server_ref);
    if (!server) return;
    this.dialog = { ...d, picker: { busy: true, accounts: [], error: null } };
    this.changed();
    let picker: AccountPicker;
    try {
      const listed = (await this.call("access_server_accounts", { serverId: server })) as { name: string; uid: number }[];
      picker = { busy: false, accounts: listed, error: null };
    } catch (e) {
      picker = { busy: false, accounts: [], error: this.decode(e).message };
    }
    if (this.dialog?.kind === "new") this.dialog = { ...this.dialog, picker };
    this.changed();
  }
  pickAccount(name: string): void {
    if (this.dialog?.kind !== "new") return;
    this.dialog = { ...this.dialog, form: { ...this.dialog.form, linux_username: name }, picker: null, error: null };
    this.changed();
  }
  openRevoke(grant: ServiceGrant): void {
    this.dialog = { kind: "revoke", grant, form: { mode: "lock", archive_home: false }, busy: false };
    this.changed();
  }
  setRevoke(form: RevokeForm): void {
    if (this.dialog?.kind !== "revoke") return;
    this.dialog = { ...this.dialog, form };
    this.changed();
  }
  openCaps(grant: ServiceGrant): void {
    this.dialog = { kind: "caps", grant, capabilities: [...grant.capabilities], busy: false };
    this.changed();
  }
  toggleCap(name: string): void {
    if (this.dialog?.kind !== "caps") return;
    const now = this.dialog.capabilities;
    const capabilities = now.includes(name) ? now.filter((c) => c !== name) : CAPABILITIES.filter((c) => c === name || now.includes(c));
    this.dialog = { ...this.dialog, capabilities };
    this.changed();
  }
  openRevokeAll(): void {
    this.dialog = { kind: "revoke-all", typed: "", busy: false };
    this.changed();
  }
  typeRevokeAll(typed: string): void {
    if (this.dialog?.kind !== "revoke-all") return;
    this.dialog = { ...this.dialog, typed };
    this.changed();
  }
  // Approve asks first; Deny goes at once (it grants nothing).
  openApprove(request: AccessRequest): void {
    this.dialog = { kind: "approve", request, busy: false };
    this.changed();
  }
  approveText(request: AccessRequest): string {
    const ref = (this.grants ?? []).find((g) => g.id === request.grant_id)?.server_ref;
    return approveRequestQuestion(this.memberName(request.user_id), ref ? this.serverName(ref) : "the server", request.duration_minutes);
  }
  openRemove(member: OrgMember): void {
    this.dialog = { kind: "remove", member, mode: "lock", busy: false };
    this.changed();
  }
  setRemoveMode(mode: RevokeChoice): void {
    if (this.dialog?.kind !== "remove") return;
    this.dialog = { ...this.dialog, mode };
    this.changed();
  }
  closeDialog(): void {
    if (this.dialog?.busy) return;
    this.dialog = null;
    this.changed();
  }

  // Save: the form's own rules first, then the backend; a refusal on the form stays under it.
  async save(pinVerified: boolean): Promise<void> {
    const d = this.dialog;
    if (d?.kind !== "new" || d.busy) return;
    const problem = grantFormProblem(d.form) ?? keyProblem(d.form, pinVerified);
    if (problem) {
      this.dialog = { ...d, error: problem };
      this.changed();
      return;
    }
    this.dialog = { ...d, busy: true, error: null };
    this.changed();
    const f = d.form;
    const input = {
      org_id: f.org_id,
      user_id: f.user_id,
      server_ref: f.server_ref,
      linux_level: f.linux_level,
      account_mode: f.account_mode,
      linux_username: f.linux_username,
      capabilities: CAPABILITIES.filter((c) => f.capabilities.includes(c)),
      key_verified: f.key_verified,
      jit: f.jit,
    };
    try {
      const r = (await this.call("access_grant_save", { input })) as SavedGrant;
      this.dialog = null;
      this.answer = { lines: savedLines(r, this.serverName(f.server_ref)), error: null };
    } catch (e) {
      const error = this.decode(e);
      if (error.context.field === "grant" || error.context.field === "server_access") {
        if (this.dialog?.kind === "new") this.dialog = { ...this.dialog, busy: false, error: error.message };
      } else {
        this.dialog = null;
        this.answer = { lines: [], error };
      }
    }
    this.changed();
    // A saved grant brings a Linux account of its own: every list is read again.
    await this.load();
  }

  async confirm(orgs: readonly OrgSummary[]): Promise<void> {
    const d = this.dialog;
    const org = this.org(orgs);
    if (!d || d.busy || !org || d.kind === "new") return;
    if (d.kind === "revoke-all" && !revokeAllConfirmed(d.typed, org)) return;
    this.dialog = { ...d, busy: true } as GrantDialog;
    this.changed();
    const run = async (): Promise<string[]> => {
      switch (d.kind) {
        case "revoke": {
          const r = (await this.call("access_grant_revoke", { orgId: org.id, grantId: d.grant.id, version: d.grant.version, ...revokeArgs(d.form) })) as { work: WorkOutcome[] };
          return ["Revocation requested", ...this.lines(r.work ?? [])];
        }
        case "caps": {
          const body = await this.proxy("PATCH", grantPaths.grant(org.id, d.grant.id), { capabilities: d.capabilities });
          const g = readGrant(rec(body).grant);
          return [`Capabilities of ${this.serverName(d.grant.server_ref)}: ${(g?.capabilities ?? d.capabilities).join(", ") || "none"}`];
        }
        case "revoke-all": {
          const r = (await this.call("access_revoke_all", { orgId: org.id })) as { work: WorkOutcome[] };
          return ["Every grant is being revoked", ...this.lines(r.work ?? [])];
        }
        case "approve": {
          const r = (await this.call("access_request_decide", { orgId: org.id, requestId: d.request.id, approve: true })) as { work: WorkOutcome[] };
          return ["Approved", ...this.lines(r.work ?? [])];
        }
        case "remove": {
          const r = (await this.call("access_member_remove", { orgId: org.id, userId: d.member.user_id, revokeMode: d.mode })) as { work: WorkOutcome[] };
          return [`${d.member.email || d.member.user_id} removed`, ...this.lines(r.work ?? [])];
        }
      }
    };
    this.busy = false;
    const ok = await this.act(run, false);
    this.dialog = null;
    this.changed();
    if (ok && d.kind === "remove") void this.load();
    await Promise.all([this.loadGrants(), this.loadRequests()]);
  }

  snapshot(): Record<string, unknown> {
    return {
      orgId: this.orgId,
      grants: this.grants,
      members: this.members,
      memberKeys: this.memberKeys,
      requests: this.requests,
      answer: this.answer ? { lines: this.answer.lines, error: this.answer.error?.message ?? null } : null,
      banner: this.banner?.message ?? null,
      dialog: this.dialog ? { kind: this.dialog.kind, busy: this.dialog.busy, error: this.dialog.kind === "new" ? this.dialog.error : null } : null,
      busy: this.busy,
    };
  }
}

function textOf(e: unknown, decode: (e: unknown) => CommandError): string {
  return e instanceof Error && !("code" in e) ? e.message : decode(e).message;
}


// ---- The inventory's actions ----

export const GRANTED_SERVER = "A server granted to you cannot be shared again.";
export const JUMP_HOST = "Servers reached through a jump host cannot be shared yet.";

// Why one of the user's servers cannot be published, or null when it can.
export function shareRefusal(granted: boolean, throughJumpHost: boolean): string | null {
  if (granted) return GRANTED_SERVER;
  if (throughJumpHost) return JUMP_HOST;
  return null;
}

export const removeEntryQuestion = (name: string, org: string): string =>
  `Remove ${name} from ${org}'s inventory? Members lose their copies at their next sync; links on devices stay.`;

// The answer of the last inventory action, shared by the list's rows and its Add dialog.
class Note {
  value: { ok: boolean; text: string } | null = null;
  private readonly listeners = new Set<() => void>();
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  set(value: { ok: boolean; text: string } | null): void {
    this.value = value;
    for (const fn of this.listeners) fn();
  }
}
export const inventoryNote = new Note();
