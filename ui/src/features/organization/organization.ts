// The Organization screen's logic: checked readers of the organisation commands' replies, the
// fingerprint comparison the backend makes (so that an administrator never vouches for a key
// nobody compared), the refusal banner, the state of a pinned key and the screen's model.
import type { Server } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { handleSharedLibraryRequests } from "../../components/shared_items";
import { request } from "../../components/inventory_hub";
import { documentProblem } from "../../components/account_document";
import { Notifier } from "../../components/page_model";

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Rec) : {});
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export interface OrgSummary {
  id: string;
  name: string;
  role: string;
  active: boolean;
}

export interface AccountPin {
  user_id: string;
  public_key: string;
  fingerprint: string;
  first_seen_at: string;
  verified_at: string | null;
  changed_public_key: string | null;
  changed_seen_at: string | null;
  changed_fingerprint: string | null;
}

export interface VaultSummary {
  vault_id: string;
  org_id: string;
  purpose: string;
  subject_user_id: string | null;
  role: string;
  key_epoch: number;
  last_sync_at: string | null;
  last_error: string | null;
}

export interface MemberKeySummary {
  org_id: string;
  public_key: string;
  fingerprint: string;
  published: boolean;
}

export interface GrantClaim {
  id: string;
  org_id: string;
  server_ref: string;
  linux_level: string;
  capabilities: string[];
  status: string;
  expires_at: string | null;
}

export interface ManagedServer {
  server_id: string;
  grant_id: string;
  org_id: string;
  grant: GrantClaim | null;
}

export interface AccessOverview {
  user_id: string | null;
  vaults: VaultSummary[];
  pins: AccountPin[];
  key_alerts: AccountPin[];
  member_keys: MemberKeySummary[];
  managed_servers: ManagedServer[];
  claim_grants: GrantClaim[];
  my_fingerprint: string | null;
}

// The administrator's work on one grant, as the pass reports it.
export interface WorkOutcome {
  org_id: string;
  grant_id: string;
  op: string;
  outcome: string;
  code: string | null;
  warnings: string[];
  message: string | null;
}

// What one Sync now brought: the first team sync's counters and texts, the granted servers and
// the administrator's work.
export interface SyncSummary {
  vaults: number;
  pulled: number;
  pushed: number;
  failures: number;
  sealed: number;
  rekeyed: number;
  errors: string[];
  key_alerts: string[];
  // People whose account key this device has not verified: nothing is sealed to them and no
  // vault they sealed is opened until it is.
  unverified: string[];
  managed_servers: number;
  removed_servers: string[];
  work: WorkOutcome[];
}

const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
const texts = (v: unknown): string[] => list(v).flatMap((t) => (typeof t === "string" ? [t] : []));

export function readSyncSummary(raw: unknown): SyncSummary {
  const r = rec(raw);
  return {
    vaults: count(r.vaults),
    pulled: count(r.pulled),
    pushed: count(r.pushed),
    failures: count(r.failures),
    sealed: count(r.sealed),
    rekeyed: count(r.rekeyed),
    errors: texts(r.errors),
    key_alerts: texts(r.key_alerts),
    unverified: texts(r.unverified),
    managed_servers: count(r.managed_servers),
    removed_servers: texts(r.removed_servers),
    work: list(r.work).flatMap((v) => {
      const o = rec(v);
      const grant_id = str(o.grant_id);
      if (!grant_id) return [];
      return [
        {
          org_id: str(o.org_id) ?? "",
          grant_id,
          op: str(o.op) ?? "",
          outcome: str(o.outcome) ?? "",
          code: str(o.code),
          warnings: texts(o.warnings),
          message: str(o.message),
        },
      ];
    }),
  };
}

// Why this device left a grant's work undone, for the codes the pass skips with.
export const SKIP_WORDS: Readonly<Record<string, string>> = {
  no_linked_server: "not done: no server on this device is linked to this inventory entry (link one under Inventory, then run the pending work)",
  grant_details_missing: "not done: the grant's sealed details are not on this device yet",
  leased_elsewhere: "not done: another device is working on it",
  member_key_missing: "not done: the member has no key for this organisation yet",
};

// One line of the administrator's work: the server, provision or revoke, the outcome with its
// code, warnings and message.
export function workLine(w: WorkOutcome, serverOf: (grantId: string) => string | null = () => null): string {
  const server = serverOf(w.grant_id) ?? `grant ${w.grant_id}`;
  const skipped = w.outcome === "skipped" && w.code ? SKIP_WORDS[w.code] : undefined;
  let line = `${server}: ${w.op} ${skipped ?? w.outcome}`;
  if (w.code && !skipped) line += ` (${w.code})`;
  if (w.warnings.length > 0) line += ` · warnings ${w.warnings.join(", ")}`;
  if (w.message) line += ` · ${w.message}`;
  return line;
}

// The summary line, then one line per further fact: items that could not be used, each error as
// given, the changed account keys.
export function syncSummaryLines(s: SyncSummary): string[] {
  const lines = [
    `${s.vaults} vaults · ${s.pulled} received · ${s.pushed} sent · ${s.sealed} keys shared · ${s.rekeyed} keys rotated`,
  ];
  if (s.failures > 0) lines.push(`${s.failures} items could not be used`);
  lines.push(...s.errors);
  if (s.key_alerts.length > 0) lines.push(`${s.key_alerts.length} account keys changed`);
  // Granted servers are named once there are, or were, any.
  if (s.managed_servers > 0 || s.removed_servers.length > 0) lines.push(`${s.managed_servers} granted servers`);
  if (s.removed_servers.length > 0) lines.push(`${s.removed_servers.length} removed`);
  lines.push(...s.work.map((w) => workLine(w)));
  return lines;
}

// The words of a grant's status in the signed account document.
// A waiting grant that carries an expiry was approved for a while: it waits for an
// administrator's device to set it up, and asking again would not hasten that.
export function grantStatusWords(status: string | null, expiresAt: string | null = null): string {
  switch (status) {
    case null:
      return "Access ended";
    case "pending":
      return expiresAt !== null ? "Approved; waiting for an administrator's device to set it up" : "Being set up";
    case "provisioned":
      return "Ready";
    case "revoking":
      return "Being removed";
    case "failed":
      return "Setup failed";
    default:
      return status;
  }
}

export const waitingText = (org: string): string =>
  `Waiting for access: ${org} is still setting up your account on this server.`;

// One granted server as Your access shows it: the local row joined with the signed grant.
export interface GrantedRow {
  server_id: string;
  grant_id: string;
  name: string;
  host: string;
  account: string;
  level: string;
  capabilities: string[];
  status: string;
  expires_at: string | null;
  ended: boolean;
  ready: boolean;
  server: Server | null;
}

export interface OrgAccess {
  org_id: string;
  name: string;
  key: MemberKeySummary | null;
  rows: GrantedRow[];
}

// Per organisation this device has access vaults or granted servers of: its member key and the
// granted servers, joined with the local rows (a row the list no longer has shows its id) and
// the signed grants (one the document no longer names shows "Access ended").
export function yourAccess(overview: AccessOverview, orgs: readonly OrgSummary[] | null, servers: readonly Server[]): OrgAccess[] {
  const ids: string[] = [];
  const add = (id: string) => {
    if (!ids.includes(id)) ids.push(id);
  };
  for (const v of overview.vaults) if (v.purpose === "access" && v.subject_user_id !== null && v.subject_user_id === overview.user_id) add(v.org_id);
  for (const m of overview.managed_servers) add(m.org_id);
  return ids.map((org_id) => ({
    org_id,
    name: orgs?.find((o) => o.id === org_id)?.name ?? org_id,
    key: overview.member_keys.find((k) => k.org_id === org_id) ?? null,
    rows: overview.managed_servers
      .filter((m) => m.org_id === org_id)
      .map((m) => {
        const server = servers.find((s) => s.id === m.server_id) ?? null;
        return {
          server_id: m.server_id,
          grant_id: m.grant_id,
          name: server?.name ?? m.server_id,
          host: server ? `${server.host}:${server.port}` : "",
          account: server?.username ?? "",
          level: m.grant?.linux_level ?? "",
          capabilities: m.grant?.capabilities ?? [],
          status: grantStatusWords(m.grant?.status ?? null, m.grant?.expires_at ?? null),
          expires_at: m.grant?.expires_at ?? null,
          ended: m.grant === null,
          ready: m.grant?.status === "provisioned",
          server,
        };
      }),
  }));
}

export interface InventoryEntry {
  server_ref: string;
  name: string;
  host: string;
  port: number;
  environment: string;
  tags: string[];
  linked_server_id: string | null;
}

export function readInventory(raw: unknown): InventoryEntry[] {
  return list(raw).flatMap((v) => {
    const r = rec(v);
    const server_ref = str(r.server_ref);
    if (!server_ref) return [];
    return [
      {
        server_ref,
        name: str(r.name) ?? "",
        host: str(r.host) ?? "",
        port: num(r.port) ?? 0,
        environment: str(r.environment) ?? "",
        tags: texts(r.tags),
        linked_server_id: str(r.linked_server_id),
      },
    ];
  });
}

export function linkWords(entry: InventoryEntry, servers: readonly Server[]): string {
  if (entry.linked_server_id === null) return "not linked on this computer";
  const local = servers.find((s) => s.id === entry.linked_server_id);
  return `linked to ${local?.name ?? entry.linked_server_id}`;
}

// A vault's purpose in words; `member` names the subject of an access vault.
export function purposeWords(purpose: string, subject: string | null, me: string | null, member: string | null): string {
  if (purpose === "inventory") return "Inventory";
  if (purpose === "shared") return "Shared";
  if (purpose === "access") {
    if (subject !== null && subject === me) return "Your access";
    return `Access for ${member ?? subject ?? "a member"}`;
  }
  return purpose;
}

export interface VaultGroup {
  org_id: string;
  name: string;
  vaults: VaultSummary[];
}

// The vaults under one heading per organisation, in the order the organisations first appear;
// an organisation the memberships no longer name is headed by its id.
export function groupVaultsByOrg(vaults: readonly VaultSummary[], orgs: readonly OrgSummary[] | null): VaultGroup[] {
  const groups = new Map<string, VaultGroup>();
  for (const v of vaults) {
    let g = groups.get(v.org_id);
    if (!g) {
      g = { org_id: v.org_id, name: orgs?.find((o) => o.id === v.org_id)?.name ?? v.org_id, vaults: [] };
      groups.set(v.org_id, g);
    }
    g.vaults.push(v);
  }
  return [...groups.values()];
}

export function readOrgs(raw: unknown): OrgSummary[] {
  return list(raw).flatMap((v) => {
    const r = rec(v);
    const id = str(r.id);
    if (!id) return [];
    return [{ id, name: str(r.name) ?? "", role: str(r.role) ?? "member", active: r.active !== false }];
  });
}

export function readPin(v: unknown): AccountPin | null {
  const r = rec(v);
  const user_id = str(r.user_id);
  const fingerprint = str(r.fingerprint);
  if (!user_id || fingerprint === null) return null;
  return {
    user_id,
    public_key: str(r.public_key) ?? "",
    fingerprint,
    first_seen_at: str(r.first_seen_at) ?? "",
    verified_at: str(r.verified_at),
    changed_public_key: str(r.changed_public_key),
    changed_seen_at: str(r.changed_seen_at),
    changed_fingerprint: str(r.changed_fingerprint),
  };
}

export function readPins(raw: unknown): AccountPin[] {
  return list(raw).flatMap((v) => readPin(v) ?? []);
}

function readGrant(v: unknown): GrantClaim | null {
  const r = rec(v);
  const id = str(r.id);
  if (!id) return null;
  return {
    id,
    org_id: str(r.org_id) ?? "",
    server_ref: str(r.server_ref) ?? "",
    linux_level: str(r.linux_level) ?? "",
    capabilities: list(r.capabilities).flatMap((c) => str(c) ?? []),
    status: str(r.status) ?? "",
    expires_at: str(r.expires_at),
  };
}

export function readOverview(raw: unknown): AccessOverview {
  const r = rec(raw);
  return {
    user_id: str(r.user_id),
    vaults: list(r.vaults).flatMap((v) => {
      const o = rec(v);
      const vault_id = str(o.vault_id);
      if (!vault_id) return [];
      return [
        {
          vault_id,
          org_id: str(o.org_id) ?? "",
          purpose: str(o.purpose) ?? "",
          subject_user_id: str(o.subject_user_id),
          role: str(o.role) ?? "reader",
          key_epoch: num(o.key_epoch) ?? 0,
          last_sync_at: str(o.last_sync_at),
          last_error: str(o.last_error),
        },
      ];
    }),
    pins: readPins(r.pins),
    key_alerts: readPins(r.key_alerts),
    member_keys: list(r.member_keys).flatMap((v) => {
      const o = rec(v);
      const org_id = str(o.org_id);
      if (!org_id) return [];
      return [{ org_id, public_key: str(o.public_key) ?? "", fingerprint: str(o.fingerprint) ?? "", published: o.published === true }];
    }),
    managed_servers: list(r.managed_servers).flatMap((v) => {
      const o = rec(v);
      const server_id = str(o.server_id);
      if (!server_id) return [];
      return [{ server_id, grant_id: str(o.grant_id) ?? "", org_id: str(o.org_id) ?? "", grant: readGrant(o.grant) }];
    }),
    claim_grants: list(r.claim_grants).flatMap((v) => readGrant(v) ?? []),
    my_fingerprint: str(r.my_fingerprint),
  };
}

// The letters and digits of a typed fingerprint, upper-cased, with I and L read as 1 and O as 0
// (the alphabet of fingerprints has none of them): the backend's comparison, letter for letter.
export function fingerprintSymbols(text: string): string {
  let out = "";
  for (const ch of text) {
    let c = ch >= "a" && ch <= "z" ? ch.toUpperCase() : ch;
    if (!((c >= "A" && c <= "Z") || (c >= "0" && c <= "9"))) continue;
    if (c === "I" || c === "L") c = "1";
    else if (c === "O") c = "0";
    out += c;
  }
  return out;
}

export function sameFingerprint(typed: string, fingerprint: string): boolean {
  const a = fingerprintSymbols(typed);
  return a.length > 0 && a === fingerprintSymbols(fingerprint);
}

// An account key's fingerprint in groups of four, for reading out. An SSH key's fingerprint
// ("SHA256:" and base64, where case, "+" and "/" count) stays whole, as ssh-keygen prints it:
// regrouped it would match nothing the other side can read to you.
export function fingerprintGroups(fingerprint: string): string[] {
  if (/^(SHA256|SHA1|MD5):/.test(fingerprint)) return [fingerprint];
  const symbols = fingerprint.replace(/[^0-9A-Za-z]/g, "");
  const groups: string[] = [];
  for (let i = 0; i < symbols.length; i += 4) groups.push(symbols.slice(i, i + 4));
  return groups;
}

export function roleLabel(role: string): string {
  switch (role) {
    case "owner":
      return "Owner";
    case "admin":
      return "Admin";
    case "member":
      return "Member";
    default:
      return role;
  }
}

export const isAdmin = (org: OrgSummary): boolean => org.role === "owner" || org.role === "admin";

// The organisations an administrator may confirm a key to.
export function administeredOrgs(orgs: readonly OrgSummary[]): OrgSummary[] {
  return orgs.filter(isAdmin);
}

export type PinState =
  | { kind: "unverified"; text: string }
  | { kind: "verified"; text: string; at: string }
  | { kind: "changed"; text: string; fingerprint: string; seenAt: string | null };

export const CHANGED_TEXT = "Key changed — not trusted";
// How the sync pass words a vault it stopped using because a member's key changed.
export const KEY_CHANGED_TEXT = "The account key of this person changed.";

// A pending change shows whatever came before it, a verified key included.
export function pinState(pin: AccountPin): PinState {
  if (pin.changed_public_key !== null)
    return { kind: "changed", text: CHANGED_TEXT, fingerprint: pin.changed_fingerprint ?? "", seenAt: pin.changed_seen_at };
  if (pin.verified_at !== null) return { kind: "verified", text: `Verified ${pin.verified_at}`, at: pin.verified_at };
  return { kind: "unverified", text: "Unverified" };
}

// Beside each person the last sync met with a key nobody here verified.
export const WAITING_FOR_VERIFY = "waiting for you to verify their key";

export function keyAlertText(n: number): string {
  return `${n} people's account keys changed and are not trusted`;
}

export interface Banner {
  text: string;
  openAccount: boolean;
}

// What a refusal of the organisation commands shows above the screen; none for failures that
// belong to one part of it.
export function bannerFor(error: CommandError | null): Banner | null {
  if (!error) return null;
  if (error.code === "account.required") return { text: "Sign in to Kelvantrim to continue.", openAccount: true };
  if (error.code === "validation.invalid_value" && error.context.field === "server_access" && !error.context.code)
    return { text: error.message, openAccount: true };
  return null;
}

export type Tab = "memberships" | "device" | "access" | "inventory" | "pins" | "library" | "admin" | "grants" | "members" | "requests";

export interface Dialog {
  kind: "trust" | "verify";
  userId: string;
  typed: string;
  // trust: the organisations to confirm to; verify: the one organisation.
  orgs: string[];
  error: string | null;
  busy: boolean;
  discarding: boolean;
}

export const FOCUS_REFRESH_MS = 2000;

export const replaceKeyQuestion = (org: string): string =>
  `Make a new member key for ${org}? The servers it grants you accept the new key once an administrator's device installs it; until then you may not be able to sign in there.`;

// Replace this device's key…: asked first, Cancel the default.
export interface KeyReplace {
  orgId: string;
  name: string;
  busy: boolean;
  error: CommandError | null;
}

// Told after each Sync now has run, so that lists read from the service (the administrator's
// grants and requests) show what the pass did without another Refresh.
const afterSync = new Set<() => Promise<void> | void>();
export function onTeamSynced(fn: () => Promise<void> | void): () => void {
  afterSync.add(fn);
  return () => void afterSync.delete(fn);
}

// The screen's state, kept across a lock (the lock screen covers the screen, and an open dialog
// with what was typed must still be there after the unlock).
export class OrganizationModel extends Notifier {
  tab: Tab = "memberships";
  orgs: OrgSummary[] | null = null;
  orgsError: CommandError | null = null;
  overview: AccessOverview | null = null;
  overviewError: CommandError | null = null;
  pins: AccountPin[] | null = null;
  pinsError: CommandError | null = null;
  selected: string | null = null;
  dialog: Dialog | null = null;
  syncing = false;
  syncSummary: SyncSummary | null = null;
  syncError: CommandError | null = null;
  teamError: string | null = null;
  documentError: string | null = null;
  servers: Server[] = [];
  inventoryOrg: string | null = null;
  inventory: InventoryEntry[] | null = null;
  inventoryError: CommandError | null = null;
  // Why a granted server did not open, beside its row.
  openNotes: Record<string, string> = {};
  keyReplace: KeyReplace | null = null;
  // User id → e-mail, from the member lists of the organisations administered here.
  people: Record<string, string> = {};
  private peopleRead = new Set<string>();
  // The key access_my_key_replace made, per organisation, until the overview names it.
  replacedKeys: Record<string, MemberKeySummary> = {};
  private syncRun: Promise<void> = Promise.resolve();

  constructor(private readonly client: Client, private readonly toast: (text: string) => void) {
    super();
  }

  get banner(): Banner | null {
    return bannerFor(this.syncError) ?? bannerFor(this.orgsError);
  }

  // One sync at a time: a second press waits for the first and then runs.
  syncNow(): Promise<void> {
    this.syncRun = this.syncRun.then(() => this.runSync());
    return this.syncRun;
  }
  private async runSync(): Promise<void> {
    this.syncing = true;
    this.changed();
    try {
      this.syncSummary = readSyncSummary(await this.client.call("access_sync_now"));
      this.syncError = null;
    } catch (e) {
      this.syncError = decodeError(e);
    }
    this.syncing = false;
    this.changed();
    await Promise.all([this.loadOverview(), this.loadPins(), this.loadServers(), this.loadInventory(), ...[...afterSync].map((fn) => fn())]);
    // Granted access changed: the signed account document is being fetched again in the
    // background, and its grants say what each granted server's status is.
    const s = this.syncSummary;
    if (s && (s.managed_servers > 0 || s.removed_servers.length > 0)) {
      request("inventoryChanged", { reason: "team access" });
      setTimeout(() => void this.loadOverview(), FOCUS_REFRESH_MS);
    }
  }

  async loadServers(): Promise<void> {
    try {
      this.servers = (await this.client.call("servers_list")) as Server[];
    } catch {
      this.servers = [];
    }
    this.changed();
  }

  get access(): OrgAccess[] {
    return this.overview ? yourAccess(this.overview, this.orgs, this.servers) : [];
  }

  // Whether this device holds the organisation's inventory vault.
  holdsInventory(orgId: string): boolean {
    return (this.overview?.vaults ?? []).some((v) => v.org_id === orgId && v.purpose === "inventory");
  }

  chooseInventoryOrg(orgId: string): void {
    this.inventoryOrg = orgId;
    this.inventory = null;
    this.changed();
    void this.loadInventory();
  }

  async loadInventory(): Promise<void> {
    const org = this.inventoryOrg ?? this.orgs?.[0]?.id ?? null;
    if (!org) return;
    this.inventoryOrg = org;
    try {
      this.inventory = readInventory(await this.client.call("access_inventory_list", { orgId: org }));
      this.inventoryError = null;
    } catch (e) {
      this.inventoryError = decodeError(e);
    }
    this.changed();
  }

  // A grant not set up yet says so beside its row, in the connection gate's words.
  noteOpen(row: GrantedRow, orgName: string): void {
    if (!row.ready) this.openNotes = { ...this.openNotes, [row.server_id]: waitingText(orgName) };
    else {
      const { [row.server_id]: _gone, ...rest } = this.openNotes;
      this.openNotes = rest;
    }
    this.changed();
  }
  // The local servers an organisation grants, which cannot be published or linked.
  get managedIds(): string[] {
    return (this.overview?.managed_servers ?? []).map((m) => m.server_id);
  }
  // The signed grant a granted server follows, or null once the document no longer names it.
  claimOf(grantId: string): { status: string; expires_at: string | null } | null {
    const m = this.overview?.managed_servers.find((x) => x.grant_id === grantId);
    return m?.grant ?? this.overview?.claim_grants.find((g) => g.id === grantId) ?? null;
  }
  get administered(): OrgSummary[] {
    return administeredOrgs(this.orgs ?? []);
  }

  setTab(tab: Tab): void {
    this.tab = tab;
    this.changed();
    if (tab === "device") void this.loadOverview();
    if (tab === "pins") void this.loadPins();
    if (tab === "access") void Promise.all([this.loadOverview(), this.loadServers()]);
    if (tab === "inventory") void Promise.all([this.loadOverview(), this.loadServers(), this.loadInventory()]);
    if (tab === "grants") void this.loadPins();
  }

  async refresh(): Promise<void> {
    this.peopleRead.clear();
    await Promise.all([this.loadOrgs(), this.loadOverview(), this.loadPins(), this.loadServers(), this.loadTeamError()]);
  }

  // The background cycle's last team access problem, from the sync status; none when it cannot
  // be read (the screen's own lists say what fails then).
  async loadTeamError(): Promise<void> {
    try {
      const status = await this.client.call("sync_status");
      this.teamError = backgroundTeamError(status);
      this.documentError = documentProblem(status);
    } catch {
      this.teamError = null;
      this.documentError = null;
    }
    this.changed();
  }

  async loadOrgs(): Promise<void> {
    try {
      this.orgs = readOrgs(await this.client.call("access_orgs"));
      this.orgsError = null;
    } catch (e) {
      this.orgsError = decodeError(e);
    }
    this.changed();
  }

  async loadOverview(): Promise<void> {
    try {
      this.overview = readOverview(await this.client.call("access_overview"));
      this.overviewError = null;
    } catch (e) {
      this.overviewError = decodeError(e);
    }
    this.changed();
  }

  async loadPins(): Promise<void> {
    try {
      this.pins = readPins(await this.client.call("access_pins_list"));
      this.pinsError = null;
    } catch (e) {
      this.pinsError = decodeError(e);
    }
    this.changed();
    // In the background: the names come when they come, and nothing waits on the member lists.
    void this.loadPeople();
  }

  // The e-mail of each member of the organisations this account administers, so that a key
  // compared or trusted is named by its person. A member's device is not told the others'
  // addresses; there the id stays.
  async loadPeople(): Promise<void> {
    const found: Record<string, string> = {};
    // Each organisation's list once (Refresh reads them again): trusting or verifying a key tells
    // the service nothing, and reading the pins again afterwards asks it nothing either.
    const todo = this.administered.filter((o) => !this.peopleRead.has(o.id));
    for (const o of todo) this.peopleRead.add(o.id);
    await Promise.all(
      todo.map(async (o) => {
        try {
          const reply = rec(await this.client.call("business_request", { method: "GET", path: `/v1/orgs/${encodeURIComponent(o.id)}/members`, body: null }));
          if (reply.status !== 200) {
            this.peopleRead.delete(o.id);
            return;
          }
          for (const m of list(rec(reply.body).members)) {
            const id = str(rec(m).user_id);
            const email = str(rec(m).email);
            if (id && email) found[id] = email;
          }
        } catch {
          // Names are a help; the ids still say who.
          this.peopleRead.delete(o.id);
        }
      }),
    );
    if (Object.keys(found).length === 0) return;
    this.people = { ...this.people, ...found };
    this.changed();
  }

  // A person as the screens name them: their e-mail where it is known, else their id.
  personName(userId: string): string {
    return this.people[userId] ?? userId;
  }

  select(userId: string): void {
    this.selected = userId;
    this.changed();
  }

  pin(userId: string): AccountPin | null {
    return (this.pins ?? []).find((p) => p.user_id === userId) ?? null;
  }

  // Why Verify… cannot be used on a pin, or null when it can.
  verifyBlocked(pin: AccountPin): string | null {
    if (pin.changed_public_key !== null) return "Their key changed: trust the new key first.";
    return null;
  }

  open(kind: Dialog["kind"], userId: string): void {
    this.selected = userId;
    const first = this.administered[0]?.id;
    this.dialog = { kind, userId, typed: "", orgs: kind === "verify" && first ? [first] : [], error: null, busy: false, discarding: false };
    this.changed();
  }

  // The selected pin's action: trusting a changed key, else verifying it.
  openSelected(): void {
    const pin = this.selected ? this.pin(this.selected) : null;
    if (!pin || this.dialog) return;
    if (pin.changed_public_key !== null) this.open("trust", pin.user_id);
    else this.open("verify", pin.user_id);
  }

  type(text: string): void {
    if (!this.dialog) return;
    this.dialog = { ...this.dialog, typed: text, error: null };
    this.changed();
  }

  toggleOrg(id: string): void {
    if (!this.dialog) return;
    const has = this.dialog.orgs.includes(id);
    // One organisation at most: the service hears of the key once, before it is accepted here.
    const orgs = this.dialog.kind === "verify" ? [id] : has ? [] : [id];
    this.dialog = { ...this.dialog, orgs };
    this.changed();
  }

  // Escape: closes at once when nothing was typed, else asks first.
  escape(): void {
    if (!this.dialog) return;
    if (this.dialog.typed.trim() === "" || this.dialog.discarding) this.dialog = null;
    else this.dialog = { ...this.dialog, discarding: true };
    this.changed();
  }
  keepTyping(): void {
    if (!this.dialog) return;
    this.dialog = { ...this.dialog, discarding: false };
    this.changed();
  }
  close(): void {
    this.dialog = null;
    this.changed();
  }

  askReplaceKey(orgId: string, name: string): void {
    this.keyReplace = { orgId, name, busy: false, error: null };
    this.changed();
  }
  cancelReplaceKey(): void {
    if (this.keyReplace?.busy) return;
    this.keyReplace = null;
    this.changed();
  }
  async replaceKey(): Promise<void> {
    const r = this.keyReplace;
    if (!r || r.busy) return;
    this.keyReplace = { ...r, busy: true, error: null };
    this.changed();
    try {
      const k = await this.client.call("access_my_key_replace", { orgId: r.orgId });
      this.replacedKeys = { ...this.replacedKeys, [r.orgId]: { org_id: r.orgId, public_key: k.public_key, fingerprint: k.fingerprint, published: k.published } };
      this.keyReplace = null;
      this.changed();
      await this.loadOverview();
    } catch (e) {
      this.keyReplace = { ...r, busy: false, error: decodeError(e) };
      this.changed();
    }
  }
  // The member key to show: the overview's, unless a replacement it does not know yet was made.
  memberKey(org: OrgAccess): MemberKeySummary | null {
    const made = this.replacedKeys[org.org_id];
    return made && !this.overviewHas(made) ? made : org.key;
  }
  private overviewHas(key: MemberKeySummary): boolean {
    return (this.overview?.member_keys ?? []).some((k) => k.org_id === key.org_id && k.fingerprint === key.fingerprint);
  }

  async submit(): Promise<void> {
    const d = this.dialog;
    if (!d || d.busy) return;
    const pin = this.pin(d.userId);
    if (d.kind === "verify") {
      // The page compares before anything is sent: a key nobody compared is never vouched for.
      if (!pin || !sameFingerprint(d.typed, pin.fingerprint)) {
        this.dialog = { ...d, error: "That is not this member's fingerprint; compare it with them again." };
        this.changed();
        return;
      }
      // An administrator vouches for the key to one organisation; a member verifies it here only.
      if (this.administered.length > 0 && d.orgs.length !== 1) {
        this.dialog = { ...d, error: "Choose the organization to confirm the key to." };
        this.changed();
        return;
      }
    }
    this.dialog = { ...d, busy: true, error: null };
    this.changed();
    try {
      if (d.kind === "trust") {
        await this.client.call("access_key_trust_new", { userId: d.userId, fingerprint: d.typed, orgId: d.orgs[0] ?? null });
        this.forgetKeyChange(d.userId);
        this.toast("Key trusted");
      } else {
        await this.client.call("access_key_verify", { orgId: d.orgs[0] ?? null, userId: d.userId });
        this.toast("Key verified");
      }
      this.dialog = null;
      this.changed();
      await Promise.all([this.loadPins(), this.loadOverview()]);
    } catch (e) {
      const error = decodeError(e);
      if (this.dialog) this.dialog = { ...this.dialog, busy: false, error: error.message };
      this.changed();
    }
  }

  // A key just trusted no longer stands in the last sync's words: its person leaves the changed
  // keys, and once nobody's key is left changed the pass's key-change texts go too.
  private forgetKeyChange(userId: string): void {
    const s = this.syncSummary;
    if (s) {
      const key_alerts = s.key_alerts.filter((id) => id !== userId);
      const errors = key_alerts.length === 0 ? s.errors.filter((t) => !t.startsWith(KEY_CHANGED_TEXT)) : s.errors;
      this.syncSummary = { ...s, key_alerts, errors };
    }
    const settled = (this.syncSummary?.key_alerts.length ?? 0) === 0;
    if (this.syncError?.context.code === "account_key_changed" && settled) this.syncError = null;
    if (this.teamError?.startsWith(KEY_CHANGED_TEXT) && settled) this.teamError = null;
  }

  // What WebDriver reads.
  snapshot(): Record<string, unknown> {
    return {
      tab: this.tab,
      orgs: this.orgs,
      orgsError: this.orgsError ? { code: this.orgsError.code, message: this.orgsError.message } : null,
      banner: this.banner,
      overview: this.overview,
      pins: this.pins,
      selected: this.selected,
      dialog: this.dialog,
      syncing: this.syncing,
      syncSummary: this.syncSummary,
      syncError: this.syncError ? { code: this.syncError.code, message: this.syncError.message } : null,
      access: this.access.map((a) => ({ ...a, rows: a.rows.map(({ server: _s, ...r }) => r) })),
      inventoryOrg: this.inventoryOrg,
      inventory: this.inventory,
      openNotes: this.openNotes,
      teamError: this.teamError,
      documentError: this.documentError,
    };
  }
}

// The sync status's team error as the page shows it: a non-empty text, else none.
export function backgroundTeamError(status: unknown): string | null {
  if (typeof status !== "object" || status === null) return null;
  const text = (status as { team_error?: unknown }).team_error;
  return typeof text === "string" && text !== "" ? text : null;
}

let shared: OrganizationModel | null = null;
let pendingTab: Tab | null = null;
export function organizationModel(client: Client, toast: (text: string) => void): OrganizationModel {
  if (!shared) shared = new OrganizationModel(client, toast);
  if (pendingTab) {
    shared.setTab(pendingTab);
    pendingTab = null;
  }
  return shared;
}

// The palette's way to a tab: taken by the model now, or when the screen first makes it.
export function requestTab(tab: Tab): void {
  if (shared) shared.setTab(tab);
  else pendingTab = tab;
}

// Other screens open the shared library through the shared hub.
handleSharedLibraryRequests(() => requestTab("library"));
