// The identities overview as the page reads it, and where each of a server's five inheritable
// values comes from: its own value, its identity, or the deepest folder on its path that gives
// one. Worked out in the page for display only; the backend applies the same rule on save.
import type { GroupDefaults, Identity, ServerLinksInput } from "@klv/commands";
import { normalizePath, pathChain } from "./tree";

export interface Sharing {
  sync_enabled: boolean;
  shared: boolean;
  waiting_for: string | null;
  checked_at: string | null;
}

export interface Overview {
  identities: Identity[];
  group_defaults: GroupDefaults[];
  server_links: Record<string, ServerLinksInput>;
  sharing: Sharing | null;
}

export const EMPTY_OVERVIEW: Overview = { identities: [], group_defaults: [], server_links: {}, sharing: null };

function record(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function readOverview(value: unknown): Overview {
  const r = record(value);
  const links: Record<string, ServerLinksInput> = {};
  for (const [id, raw] of Object.entries(record(r.server_links))) {
    const l = record(raw);
    links[id] = {
      identity_id: typeof l.identity_id === "string" ? l.identity_id : null,
      overrides: Array.isArray(l.overrides) ? l.overrides.filter((o): o is string => typeof o === "string") : [],
    };
  }
  const s = record(r.sharing);
  return {
    identities: Array.isArray(r.identities) ? (r.identities as Identity[]) : [],
    group_defaults: Array.isArray(r.group_defaults) ? (r.group_defaults as GroupDefaults[]) : [],
    server_links: links,
    sharing:
      r.sharing === undefined
        ? null
        : { sync_enabled: s.sync_enabled === true, shared: s.shared === true, waiting_for: typeof s.waiting_for === "string" ? s.waiting_for : null, checked_at: typeof s.checked_at === "string" ? s.checked_at : null },
  };
}

// A server missing from the overview's links has no identity and no own values.
export function storedLinks(overview: Overview, serverId: string | null): ServerLinksInput {
  const l = serverId ? overview.server_links[serverId] : undefined;
  return { identity_id: l?.identity_id ?? null, overrides: [...(l?.overrides ?? [])].sort() };
}

export const INHERITED = ["username", "port", "identity", "environment", "ssh_options"] as const;
export type Inherited = (typeof INHERITED)[number];

export type HintSource = { kind: "own" } | { kind: "folder"; folder: string } | { kind: "identity"; name: string };

export function hintText(source: HintSource): string {
  if (source.kind === "folder") return `from folder ${source.folder}`;
  if (source.kind === "identity") return `from identity ${source.name}`;
  return "own value";
}

const DEFINES: Record<Inherited, (d: GroupDefaults) => boolean> = {
  username: (d) => d.username !== null && d.username !== undefined,
  port: (d) => d.port !== null && d.port !== undefined,
  identity: (d) => typeof d.identity_id === "string" && d.identity_id !== "",
  environment: (d) => d.environment !== null && d.environment !== undefined,
  ssh_options: (d) => d.ssh_options !== null && d.ssh_options !== undefined,
};

// For each field, the deepest folder on `folder`'s path whose defaults give it.
export function folderSources(defaults: readonly GroupDefaults[], folder: string | null): Partial<Record<Inherited, GroupDefaults>> {
  const path = normalizePath(folder);
  const out: Partial<Record<Inherited, GroupDefaults>> = {};
  if (path === "") return out;
  const byPath = new Map(defaults.map((d) => [normalizePath(d.group_name), d]));
  for (const prefix of pathChain(path)) {
    const d = byPath.get(prefix);
    if (!d) continue;
    for (const f of INHERITED) if (DEFINES[f](d)) out[f] = d;
  }
  return out;
}

export interface Hints {
  sources: Record<Inherited, HintSource>;
  // The identity the server would use: its own link, or its folder's.
  identityId: string | null;
}

export function effectiveHints(overview: Overview, folder: string | null, links: ServerLinksInput): Hints {
  const from = folderSources(overview.group_defaults, folder);
  const own = (f: Inherited) => links.overrides.includes(f);
  const folderOf = (f: Inherited): HintSource => {
    const d = from[f];
    return !own(f) && d ? { kind: "folder", folder: normalizePath(d.group_name) } : { kind: "own" };
  };
  const identitySource = folderOf("identity");
  const identityId = identitySource.kind === "folder" ? from.identity!.identity_id : links.identity_id;
  const identity = identityId ? overview.identities.find((i) => i.id === identityId) : undefined;
  const username: HintSource = own("username") ? { kind: "own" } : identity ? { kind: "identity", name: identity.name } : folderOf("username");
  return {
    sources: { username, port: folderOf("port"), identity: identitySource, environment: folderOf("environment"), ssh_options: folderOf("ssh_options") },
    identityId: identityId ?? null,
  };
}
