// A pane's rows without the page: their order, the hidden entries, the selection keys, type-ahead
// and the paths of the two sides.
import type { FileEntry } from "./backend";

export type SortKey = "name" | "size" | "modified" | "permissions";
export interface Sort {
  key: SortKey;
  descending: boolean;
}
export const NAME_SORT: Sort = { key: "name", descending: false };

// A folder, or a link that leads to one: both open on Enter and sort with the folders.
export function opensAsFolder(entry: FileEntry): boolean {
  return entry.is_dir || entry.link_target_dir === true;
}

export function isHidden(entry: FileEntry): boolean {
  return entry.hidden ?? entry.name.startsWith(".");
}

function byName(a: FileEntry, b: FileEntry): number {
  const la = a.name.toLowerCase();
  const lb = b.name.toLowerCase();
  if (la !== lb) return la < lb ? -1 : 1;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

function byKey(key: SortKey, a: FileEntry, b: FileEntry): number {
  switch (key) {
    case "size":
      return a.size - b.size;
    case "modified":
      // An unknown time sorts before every known one.
      return (a.modified ?? -Infinity) - (b.modified ?? -Infinity) || 0;
    case "permissions":
      return a.permissions < b.permissions ? -1 : a.permissions > b.permissions ? 1 : 0;
    case "name":
      return 0;
  }
}

// Folders first whatever the column; inside each group the column, then the lower-cased name
// (the exact name last, so the order never depends on the listing's).
export function sortEntries(entries: readonly FileEntry[], sort: Sort, showHidden = true): FileEntry[] {
  const sign = sort.descending ? -1 : 1;
  const shown = showHidden ? entries.slice() : entries.filter((e) => !isHidden(e));
  return shown.sort((a, b) => {
    const fa = opensAsFolder(a);
    const fb = opensAsFolder(b);
    if (fa !== fb) return fa ? -1 : 1;
    return sign * (byKey(sort.key, a, b) || byName(a, b));
  });
}

// A click on a column header: the same column turns its order round, another starts ascending.
export function toggleSort(sort: Sort, key: SortKey): Sort {
  return sort.key === key ? { key, descending: !sort.descending } : { key, descending: false };
}

export interface Selection {
  // Selected names (names are unique in a folder, and survive a new listing).
  names: ReadonlySet<string>;
  // The row the keys move from, and the one a Shift range starts at.
  cursor: number;
  anchor: number;
}
export const NO_SELECTION: Selection = { names: new Set(), cursor: -1, anchor: -1 };

function range(rows: readonly FileEntry[], a: number, b: number): Set<string> {
  const [lo, hi] = a < b ? [a, b] : [b, a];
  return new Set(rows.slice(Math.max(lo, 0), hi + 1).map((r) => r.name));
}

export function click(sel: Selection, rows: readonly FileEntry[], index: number, mods: { ctrl?: boolean; shift?: boolean }): Selection {
  const name = rows[index]?.name;
  if (name === undefined) return sel;
  if (mods.shift) {
    const anchor = sel.anchor >= 0 ? sel.anchor : index;
    const names = range(rows, anchor, index);
    if (mods.ctrl) for (const n of sel.names) names.add(n);
    return { names, cursor: index, anchor };
  }
  if (mods.ctrl) {
    const names = new Set(sel.names);
    if (names.has(name)) names.delete(name);
    else names.add(name);
    return { names, cursor: index, anchor: index };
  }
  return { names: new Set([name]), cursor: index, anchor: index };
}

// The selection after a key, or null when the key is not a selection key. `page` is the number of
// rows in view.
export function selectionKey(sel: Selection, rows: readonly FileEntry[], key: { key: string; ctrl?: boolean; shift?: boolean }, page: number): Selection | null {
  if (rows.length === 0) return null;
  if (key.ctrl && !key.shift && key.key.toLowerCase() === "a") return { names: new Set(rows.map((r) => r.name)), cursor: Math.max(sel.cursor, 0), anchor: Math.max(sel.anchor, 0) };
  if (key.key === " ") {
    const at = sel.cursor >= 0 ? sel.cursor : 0;
    return click(sel, rows, at, { ctrl: true });
  }
  const last = rows.length - 1;
  const from = sel.cursor;
  let to: number;
  switch (key.key) {
    case "ArrowDown":
      to = from < 0 ? 0 : Math.min(from + 1, last);
      break;
    case "ArrowUp":
      to = from < 0 ? 0 : Math.max(from - 1, 0);
      break;
    case "Home":
      to = 0;
      break;
    case "End":
      to = last;
      break;
    case "PageDown":
      to = Math.min(Math.max(from, 0) + Math.max(page - 1, 1), last);
      break;
    case "PageUp":
      to = Math.max(Math.max(from, 0) - Math.max(page - 1, 1), 0);
      break;
    default:
      return null;
  }
  // Ctrl moves the cursor alone, so Space can add rows here and there.
  if (key.ctrl && !key.shift) return { names: sel.names, cursor: to, anchor: sel.anchor };
  return click(sel, rows, to, { shift: key.shift });
}

// The selection kept over a new listing: the names still there, the cursor on the same name.
export function keepSelection(sel: Selection, before: readonly FileEntry[], after: readonly FileEntry[]): Selection {
  const present = new Set(after.map((r) => r.name));
  const names = new Set([...sel.names].filter((n) => present.has(n)));
  const cursorName = before[sel.cursor]?.name;
  const cursor = cursorName === undefined ? -1 : after.findIndex((r) => r.name === cursorName);
  return { names, cursor: cursor >= 0 ? cursor : Math.min(sel.cursor, after.length - 1), anchor: cursor >= 0 ? cursor : -1 };
}

export const TYPE_AHEAD_MS = 1000;

// Letters typed in quick succession find the first row whose name starts with them; the same letter
// again moves on to the next such row.
export class TypeAhead {
  private typed = "";
  private at = -Infinity;

  constructor(private readonly now: () => number = () => Date.now()) {}

  // Any other key, and a new listing, starts the next search afresh.
  reset(): void {
    this.typed = "";
    this.at = -Infinity;
  }

  // The row to move to, or null when none matches.
  find(rows: readonly FileEntry[], cursor: number, letter: string): number | null {
    const t = this.now();
    this.typed = t - this.at > TYPE_AHEAD_MS ? letter : this.typed + letter;
    this.at = t;
    const typed = this.typed.toLowerCase();
    const repeat = [...typed].every((c) => c === typed[0]);
    // A new search looks from the cursor's row on; a repeated letter from the one after it.
    const start = repeat ? cursor + 1 : Math.max(cursor, 0);
    const probe = repeat && typed.length > 1 ? typed[0]! : typed;
    for (let i = 0; i < rows.length; i++) {
      const at = (start + i + rows.length) % rows.length;
      if (rows[at]!.name.toLowerCase().startsWith(probe)) return at;
    }
    return null;
  }
}

// Paths on the server: "/" joined plainly, the parent of the root is the root.
export function remoteJoin(folder: string, name: string): string {
  return folder.endsWith("/") ? `${folder}${name}` : `${folder}/${name}`;
}
export function remoteParent(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  const at = trimmed.lastIndexOf("/");
  if (at <= 0) return trimmed.startsWith("/") ? "/" : trimmed;
  return trimmed.slice(0, at);
}
// Root first, down to the path itself.
export function remoteAncestors(path: string): string[] {
  if (!path.startsWith("/")) return [path];
  const parts = path.split("/").filter((p) => p !== "");
  const out = ["/"];
  let at = "";
  for (const p of parts) {
    at += `/${p}`;
    out.push(at);
  }
  return out;
}
export function crumbName(path: string): string {
  if (path === "/") return "/";
  const parts = path.split("/").filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
}

// "~" and "~/…" typed in the remote path box, resolved against the server's home folder.
export function expandRemoteHome(typed: string, home: string): string {
  if (typed === "~") return home;
  if (typed.startsWith("~/")) return remoteJoin(home, typed.slice(2).replace(/^\/+/, "")).replace(/\/+$/, "") || "/";
  return typed;
}
export function needsHome(typed: string): boolean {
  return typed === "~" || typed.startsWith("~/");
}

// The folder the path box asks completions for and the part typed after its last "/".
export function completionQuery(typed: string): { folder: string; prefix: string } | null {
  if (!typed.startsWith("/")) return null;
  const at = typed.lastIndexOf("/");
  return { folder: at === 0 ? "/" : typed.slice(0, at), prefix: typed.slice(at + 1) };
}
// Folder names (those ending in "/") that start with the typed part, as whole paths.
export function completions(typed: string, names: readonly string[]): string[] {
  const q = completionQuery(typed);
  if (!q) return [];
  return names.filter((n) => n.endsWith("/") && n.startsWith(q.prefix)).map((n) => remoteJoin(q.folder, n));
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];
export function sizeText(entry: FileEntry): string {
  if (opensAsFolder(entry) || (entry.permissions.startsWith("l") && entry.size === 0)) return "";
  let n = entry.size;
  let unit = 0;
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024;
    unit++;
  }
  return unit === 0 ? `${n} B` : `${n < 10 ? n.toFixed(1) : Math.round(n)} ${UNITS[unit]}`;
}
