// The servers' production rule and the filter of the Servers tree ("web tag:db env:prod in:eu"),
// shared by every screen that lets the operator pick saved servers.
import type { Server } from "@klv/commands";

// Unicode white space, the set the backend trims (JavaScript's own trim() also takes U+FEFF and
// leaves U+0085, so it is not used for the rule below).
const SPACE = "\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const EDGE_SPACE = new RegExp(`^[${SPACE}]+|[${SPACE}]+$`, "g");

export function trimWhiteSpace(text: string): string {
  return text.replace(EDGE_SPACE, "");
}

// The backend's production rule, the one every gate uses: trimmed of Unicode white space, ASCII
// case ignored, equal to "production" (tests/models/production_cases.json holds both to one table).
export function isProduction(environment: string | null | undefined): boolean {
  return asciiLower(trimWhiteSpace(environment ?? "")) === "production";
}

export function isProductionServer(server: Server | null | undefined): boolean {
  return !!server && isProduction(server.environment);
}

export function asciiLower(text: string): string {
  return text.replace(/[A-Z]+/g, (s) => s.toLowerCase());
}

// A folder path as the backend keeps it: pieces split at "/", trimmed, empty ones dropped.
export function normalizePath(path: string | null | undefined): string {
  if (!path) return "";
  return path
    .split("/")
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .join("/");
}

export interface Indexed {
  server: Server;
  sortKey: string; // the name ASCII lower-cased, for the tree's order
  folder: string; // normal form, "" for none
  search: string; // lower-cased name, host, username, tags, folder, environment
  production: boolean;
}

export function indexServers(servers: readonly Server[]): Indexed[] {
  return servers.map((server) => {
    const folder = normalizePath(server.group_name);
    const search = [server.name, server.host, server.username, ...server.tags, folder, server.environment].join("\n").toLowerCase();
    return { server, sortKey: asciiLower(server.name), folder, search, production: isProduction(server.environment) };
  });
}

export interface Filter {
  words: string[];
  tags: string[];
  envs: string[];
  folders: string[];
}

export function parseFilter(text: string): Filter {
  const f: Filter = { words: [], tags: [], envs: [], folders: [] };
  for (const token of text.split(/\s+/)) {
    if (token === "") continue;
    const lower = token.toLowerCase();
    const qualifier = /^(tag|env|in):(.+)$/.exec(lower);
    if (!qualifier) f.words.push(lower);
    else if (qualifier[1] === "tag") f.tags.push(qualifier[2]!);
    else if (qualifier[1] === "env") f.envs.push(qualifier[2]!.trim());
    else f.folders.push(normalizePath(qualifier[2]!));
  }
  return f;
}

export function filterActive(f: Filter): boolean {
  return f.words.length + f.tags.length + f.envs.length + f.folders.length > 0;
}

export function matches(item: Indexed, f: Filter): boolean {
  for (const w of f.words) if (!item.search.includes(w)) return false;
  for (const t of f.tags) if (!item.server.tags.some((x) => x.toLowerCase() === t)) return false;
  for (const e of f.envs) if (item.server.environment.trim().toLowerCase() !== e) return false;
  if (f.folders.length > 0) {
    const folder = item.folder.toLowerCase();
    for (const p of f.folders) if (!(folder === p || folder.startsWith(`${p}/`))) return false;
  }
  return true;
}

// The SSH servers the filter matches, in the order given: the choice of the multi-server screens.
export function shownServers(servers: readonly Server[], filter: string): Server[] {
  const f = parseFilter(filter);
  return indexServers(servers.filter((s) => s.protocols.includes("ssh")))
    .filter((item) => matches(item, f))
    .map((item) => item.server);
}
