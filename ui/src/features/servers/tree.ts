// The server tree: the search index built once per load, the filter, and the rows of the three
// groupings (folders, tags, environments) as one flat list that the windowed list shows.
import type { Server } from "@klv/commands";
import { asciiLower, filterActive, indexServers, isProduction, matches, normalizePath, parseFilter, type Filter, type Indexed } from "../../components/server_filter";

export { asciiLower, filterActive, indexServers, isProduction, matches, normalizePath, parseFilter, type Filter, type Indexed };

// Names in ASCII case-insensitive order, ties by code point (the bytes' order in UTF-8).
export function compareNames(a: string, b: string): number {
  const la = asciiLower(a);
  const lb = asciiLower(b);
  if (la !== lb) return byCodePoint(la, lb);
  return byCodePoint(a, b);
}

function byCodePoint(a: string, b: string): number {
  if (a === b) return 0;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.codePointAt(i)!;
    const y = b.codePointAt(i)!;
    if (x !== y) return x - y;
    if (x > 0xffff) i++;
  }
  return a.length - b.length;
}

// "a/b/c" -> ["a", "a/b", "a/b/c"]
export function pathChain(path: string): string[] {
  const parts = path.split("/");
  return parts.map((_, i) => parts.slice(0, i + 1).join("/"));
}

// ---- filter ----

// ---- rows ----

export type Grouping = "folders" | "tags" | "environments";

export const NO_FOLDER = "No folder";
export const NO_TAGS = "No tags";
export const NO_ENVIRONMENT = "No environment";

export interface GroupRow {
  kind: "group";
  key: string; // unique among the rows: grouping, then the node's path
  label: string;
  // The folder path for folder nodes ("" for "No folder"); the tag or environment text otherwise.
  path: string;
  depth: number;
  count: number; // servers in and below it that pass the filter
  open: boolean;
  defaultsOnly: boolean; // a folder known only from its defaults (or made in the page)
  hasDefaults: boolean;
  none: boolean; // the "No folder" / "No tags" / "No environment" node
}
export interface ServerRow {
  kind: "server";
  key: string;
  item: Indexed;
  depth: number;
}
export type Row = GroupRow | ServerRow;

interface Node {
  label: string;
  path: string;
  children: Map<string, Node>;
  servers: Indexed[];
  count: number;
  hasDefaults: boolean;
  none: boolean;
}

function node(label: string, path: string, none = false): Node {
  return { label, path, children: new Map(), servers: [], count: 0, hasDefaults: false, none };
}

export interface TreeInput {
  items: readonly Indexed[];
  grouping: Grouping;
  filter: Filter;
  // Folder paths that have defaults, and folders made in the page that nothing uses yet.
  defaultFolders?: readonly string[];
  pageFolders?: readonly string[];
  // Group keys the user opened; with an active filter every group with matches is open.
  open: ReadonlySet<string>;
}

export interface Tree {
  rows: Row[];
  // Every server that passes the filter, in row order of first appearance.
  matching: Indexed[];
}

export function groupKey(grouping: Grouping, path: string, none = false): string {
  return `${grouping}:${none ? "\u0000" : path}`;
}

export function buildTree(input: TreeInput): Tree {
  const active = filterActive(input.filter);
  const matching = active ? input.items.filter((i) => matches(i, input.filter)) : [...input.items];
  const roots = new Map<string, Node>();
  let none: Node | null = null;
  const { grouping } = input;

  if (grouping === "folders") {
    const made = new Map<string, Node>();
    const folderNode = (path: string): Node => {
      const known = made.get(path);
      if (known) return known;
      let map = roots;
      let at: Node | undefined;
      for (const prefix of pathChain(path)) {
        const label = prefix.slice(prefix.lastIndexOf("/") + 1);
        at = map.get(label);
        if (!at) map.set(label, (at = node(label, prefix)));
        map = at.children;
      }
      made.set(path, at!);
      return at!;
    };
    for (const path of input.defaultFolders ?? []) {
      const p = normalizePath(path);
      // With a filter, only folders with matches are shown; they are marked below.
      if (p !== "" && !active) folderNode(p).hasDefaults = true;
    }
    for (const path of input.pageFolders ?? []) {
      const p = normalizePath(path);
      if (p !== "" && !active) folderNode(p);
    }
    for (const item of matching) {
      if (item.folder === "") (none ??= node(NO_FOLDER, "", true)).servers.push(item);
      else folderNode(item.folder).servers.push(item);
    }
    if (active && input.defaultFolders) {
      const marked = new Set(input.defaultFolders.map(normalizePath));
      const mark = (m: Map<string, Node>) => {
        for (const n of m.values()) {
          if (marked.has(n.path)) n.hasDefaults = true;
          mark(n.children);
        }
      };
      mark(roots);
    }
  } else if (grouping === "tags") {
    for (const item of matching) {
      if (item.server.tags.length === 0) (none ??= node(NO_TAGS, "", true)).servers.push(item);
      for (const tag of new Set(item.server.tags)) {
        let n = roots.get(tag);
        if (!n) roots.set(tag, (n = node(tag, tag)));
        n.servers.push(item);
      }
    }
  } else {
    for (const item of matching) {
      const env = item.server.environment.trim();
      if (env === "") {
        (none ??= node(NO_ENVIRONMENT, "", true)).servers.push(item);
        continue;
      }
      let n = roots.get(env);
      if (!n) roots.set(env, (n = node(env, env)));
      n.servers.push(item);
    }
  }

  const count = (n: Node): number => {
    let c = n.servers.length;
    for (const child of n.children.values()) c += count(child);
    n.count = c;
    return c;
  };
  const order = (nodes: Iterable<Node>): Node[] => {
    const list = [...nodes];
    if (grouping === "environments")
      return list.sort((a, b) => Number(isProduction(b.path)) - Number(isProduction(a.path)) || compareNames(a.label, b.label));
    return list.sort((a, b) => compareNames(a.label, b.label));
  };
  const byName = (a: Indexed, b: Indexed) =>
    a.sortKey < b.sortKey ? -1 : a.sortKey > b.sortKey ? 1 : byCodePoint(a.server.name, b.server.name) || (a.server.id < b.server.id ? -1 : a.server.id > b.server.id ? 1 : 0);
  // Each node's children and servers in order, sorted once for the rows and the match order.
  const sorted = new Map<Node, { children: Node[]; servers: Indexed[] }>();
  const inOrder = (n: Node) => {
    let s = sorted.get(n);
    if (!s) sorted.set(n, (s = { children: order(n.children.values()), servers: [...n.servers].sort(byName) }));
    return s;
  };

  const rows: Row[] = [];
  const emit = (n: Node, depth: number) => {
    if (active && n.count === 0) return;
    const key = groupKey(grouping, n.path, n.none);
    const open = active || input.open.has(key);
    rows.push({ kind: "group", key, label: n.label, path: n.path, depth, count: n.count, open, defaultsOnly: n.count === 0 && !n.none, hasDefaults: n.hasDefaults, none: n.none });
    if (!open) return;
    const { children, servers } = inOrder(n);
    for (const child of children) emit(child, depth + 1);
    for (const item of servers) rows.push({ kind: "server", key: `${key}/${item.server.id}`, item, depth: depth + 1 });
  };
  const top = order(roots.values());
  for (const n of top) count(n);
  if (none) count(none);
  for (const n of top) emit(n, 0);
  if (none) emit(none, 0);

  // Matching servers in the order the tree lists them (a server under several tags once).
  const seen = new Set<string>();
  const ordered: Indexed[] = [];
  const collect = (n: Node) => {
    const { children, servers } = inOrder(n);
    for (const child of children) collect(child);
    for (const item of servers) {
      // Only tags list a server more than once.
      if (grouping === "tags") {
        if (seen.has(item.server.id)) continue;
        seen.add(item.server.id);
      }
      ordered.push(item);
    }
  };
  for (const n of top) collect(n);
  if (none) collect(none);
  return { rows, matching: ordered };
}

// The servers in a folder and its subfolders.
export function serversInFolder(items: readonly Indexed[], path: string): Indexed[] {
  const p = normalizePath(path);
  if (p === "") return items.filter((i) => i.folder === "");
  return items.filter((i) => i.folder === p || i.folder.startsWith(`${p}/`));
}

// Every folder path in use, each prefix included, sorted.
export function folderPaths(items: readonly Indexed[], extra: readonly string[] = []): string[] {
  const set = new Set<string>();
  for (const path of [...items.map((i) => i.folder), ...extra.map(normalizePath)]) if (path !== "") for (const p of pathChain(path)) set.add(p);
  return [...set].sort(compareNames);
}

// ---- the windowed list ----

// The rows to put in the DOM for this scroll position: those in view plus `overscan` on each side.
export { rowRange } from "../../components/windowed";
