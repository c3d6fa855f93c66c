// Checked readers of the access commands whose replies the backend writes as free JSON, and the
// texts the screen builds from them.
import type { Identity, RewriteReport } from "@klv/commands";

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Rec) : {});
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export interface Sharing {
  syncEnabled: boolean;
  shared: boolean;
  waitingFor: string[];
  checkedAt: string | null;
}

export interface Overview {
  identities: Identity[];
  sharing: Sharing;
}

export function readIdentity(v: unknown): Identity | null {
  const r = rec(v);
  const id = str(r.id);
  const name = str(r.name);
  if (!id || name === null) return null;
  return {
    id,
    name,
    username: str(r.username) ?? "",
    auth_type: str(r.auth_type) ?? "key",
    private_key_path: str(r.private_key_path),
    created_at: str(r.created_at) ?? "",
    updated_at: str(r.updated_at) ?? "",
    server_count: num(r.server_count) ?? 0,
  };
}

export function readOverview(raw: unknown): Overview {
  const r = rec(raw);
  const s = rec(r.sharing);
  return {
    identities: list(r.identities).flatMap((v) => readIdentity(v) ?? []),
    sharing: {
      syncEnabled: s.sync_enabled === true,
      shared: s.shared === true,
      waitingFor: list(s.waiting_for).flatMap((w) => str(w) ?? []),
      checkedAt: str(s.checked_at),
    },
  };
}

export function sharingText(s: Sharing): string {
  if (!s.syncEnabled) return "Sync is off: identities stay on this computer.";
  if (s.shared) return "Identities are shared through sync.";
  const waiting = s.waitingFor.length > 0 ? ` Waiting for: ${s.waitingFor.join(", ")}.` : "";
  return `Sync is on, but identities are not shared yet.${waiting}`;
}

// "{n} servers updated", and ", {f} not updated" when some failed.
export function rewriteSummary(report: RewriteReport): string {
  const failed = report.failed.length;
  return `${report.updated.length} servers updated${failed > 0 ? `, ${failed} not updated` : ""}`;
}

export interface LocalKey {
  path: string;
  type: string | null;
  bits: number | null;
  fingerprint: string | null;
  comment: string | null;
  hasPublicKey: boolean;
}

export function readKeys(raw: unknown): LocalKey[] {
  return list(raw).flatMap((v) => {
    const r = rec(v);
    const path = str(r.path);
    if (!path) return [];
    return [{ path, type: str(r.type), bits: num(r.bits), fingerprint: str(r.fingerprint), comment: str(r.comment), hasPublicKey: r.has_public_key === true }];
  });
}

export interface AgentKey {
  type: string;
  bits: number | null;
  fingerprint: string;
  comment: string;
}

export interface KeySources {
  agentAvailable: boolean;
  agentKeys: AgentKey[];
  pkcs11: string[];
}

export function readKeySources(raw: unknown): KeySources {
  const r = rec(raw);
  const agent = rec(r.agent);
  return {
    agentAvailable: agent.available === true,
    agentKeys: list(agent.keys).flatMap((v) => {
      const k = rec(v);
      const fingerprint = str(k.fingerprint);
      return fingerprint ? [{ type: str(k.type) ?? "", bits: num(k.bits), fingerprint, comment: str(k.comment) ?? "" }] : [];
    }),
    pkcs11: list(r.pkcs11_libraries).flatMap((v) => str(v) ?? []),
  };
}

export interface ManagersStatus {
  vault: { configured: boolean; address: string | null };
  bitwarden: { installed: boolean; sessionStored: boolean };
  onepassword: { installed: boolean };
}

export function readManagers(raw: unknown): ManagersStatus {
  const r = rec(raw);
  const vault = rec(r.vault);
  const bw = rec(r.bitwarden);
  const op = rec(r.onepassword);
  return {
    vault: { configured: vault.configured === true, address: str(vault.address) },
    bitwarden: { installed: bw.installed === true, sessionStored: bw.session_stored === true },
    onepassword: { installed: op.installed === true },
  };
}

export interface SecurityKey {
  path: string;
  publicKey: string;
  fingerprint: string;
}

export function readSecurityKey(raw: unknown): SecurityKey {
  const r = rec(raw);
  return { path: str(r.path) ?? "", publicKey: str(r.public_key) ?? "", fingerprint: str(r.fingerprint) ?? "" };
}
