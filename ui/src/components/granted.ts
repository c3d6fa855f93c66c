// Which local servers an organisation granted, read from the access overview, for screens that
// show such rows differently (the Servers tree marks them and leaves them out of edits). A
// device without an account has none.
import type { Client } from "../bridge/client";

export interface Granted {
  org_id: string;
  grant_id: string;
  level: string | null;
}

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Rec) : {});
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function readGranted(overview: unknown): Map<string, Granted> {
  const out = new Map<string, Granted>();
  const list = rec(overview).managed_servers;
  if (!Array.isArray(list)) return out;
  for (const v of list) {
    const o = rec(v);
    const id = str(o.server_id);
    if (!id) continue;
    out.set(id, { org_id: str(o.org_id) ?? "", grant_id: str(o.grant_id) ?? "", level: str(rec(o.grant).linux_level) });
  }
  return out;
}

// The badge of a granted row; the row's folder is the organisation's name.
export function grantedBadge(group: string | null | undefined, granted: Granted): string {
  const text = `Granted by ${group ?? "an organization"}`;
  return granted.level ? `${text} · ${granted.level}` : text;
}

// The backend's refusal of an edit of such a row, shown before anyone tries.
export function managedText(group: string | null | undefined): string {
  return `Managed by ${group ?? "an organization"}: ask an organization admin to change it.`;
}

export async function loadGranted(client: Client): Promise<Map<string, Granted>> {
  try {
    return readGranted(await client.call("access_overview"));
  } catch {
    return new Map();
  }
}
