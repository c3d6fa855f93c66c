// One pane of the Files screen: where it is, its rows in their order, the selection and the state
// of its last listing. The local pane lists this computer; the remote pane one server's folders.
// Only the answer to the latest listing is shown; a failed one keeps the last good rows under
// the backend's text, with Retry.
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";
import { featureUsed } from "../../components/telemetry";
import type { FileEntry } from "./backend";
import {
  click,
  expandRemoteHome,
  keepSelection,
  NAME_SORT,
  needsHome,
  NO_SELECTION,
  opensAsFolder,
  remoteAncestors,
  remoteJoin,
  remoteParent,
  selectionKey,
  sortEntries,
  toggleSort,
  TypeAhead,
  type Selection,
  type Sort,
  type SortKey,
} from "./listing";
import { Notifier } from "../../components/page_model";

export type Side = "local" | "remote";

export interface Badge {
  text: string;
  reason: string | null;
}

export interface Listed {
  path: string;
  ancestors: string[];
  entries: FileEntry[];
  badge?: Badge | null;
  // How many names the listing left out (names no path can hold).
  leftOut?: number;
}

export interface PaneSource {
  readonly side: Side;
  // Lists `path`, or the home folder for null.
  list(path: string | null): Promise<Listed>;
}

// ssh's own words when it cannot check a host key, and the refusal of a host not trusted yet.
export function isHostKeyRefusal(error: CommandError): boolean {
  return error.context.field === "host_identity" || /Host key verification failed|REMOTE HOST IDENTIFICATION HAS CHANGED|host key is known for/.test(error.message);
}

export class PaneModel extends Notifier {
  location: string | null = null;
  ancestors: string[] = [];
  entries: FileEntry[] = [];
  rows: FileEntry[] = [];
  sort: Sort = NAME_SORT;
  showHidden = false;
  selection: Selection = NO_SELECTION;
  error: CommandError | null = null;
  // The path whose listing failed, which Retry asks again.
  failed: string | null = null;
  loading = false;
  badge: Badge | null = null;
  leftOut = 0;
  listedOnce = false;
  // The last listing's times (performance.now()): asked, answered, and its first frame on screen,
  // which the screen sets; read by the window benchmark.
  marks: { asked: number; replied: number | null; shown: number | null } = { asked: 0, replied: null, shown: null };
  private generation = 0;
  private readonly typeAhead: TypeAhead;

  constructor(
    public source: PaneSource,
    now?: () => number,
  ) {
    super();
    this.typeAhead = new TypeAhead(now);
    // The remote side shows every name; the local side hides dot files until Ctrl+H.
    this.showHidden = source.side === "remote";
  }

  get hostKeyRefused(): boolean {
    return this.error !== null && isHostKeyRefusal(this.error);
  }

  // Lists `path` (null: the home folder) and shows it if no later listing was asked meanwhile.
  async go(path: string | null): Promise<boolean> {
    const mine = ++this.generation;
    this.typeAhead.reset();
    this.loading = true;
    const marks = { asked: now(), replied: null as number | null, shown: null as number | null };
    this.changed();
    try {
      const listed = await this.source.list(path);
      if (mine !== this.generation) return false;
      marks.replied = now();
      this.marks = marks;
      const before = this.rows;
      const same = listed.path === this.location;
      this.location = listed.path;
      this.ancestors = listed.ancestors;
      this.entries = listed.entries;
      this.rows = sortEntries(listed.entries, this.sort, this.showHidden);
      this.selection = same ? keepSelection(this.selection, before, this.rows) : this.rows.length > 0 ? { names: new Set(), cursor: 0, anchor: 0 } : NO_SELECTION;
      if (listed.badge !== undefined) this.badge = listed.badge;
      this.leftOut = listed.leftOut ?? 0;
      this.error = null;
      this.failed = null;
      this.listedOnce = true;
      return true;
    } catch (e) {
      if (mine !== this.generation) return false;
      this.error = decodeError(e);
      this.failed = path;
      return false;
    } finally {
      if (mine === this.generation) {
        this.loading = false;
        this.changed();
      }
    }
  }

  refresh(): Promise<boolean> {
    return this.go(this.location);
  }
  retry(): Promise<boolean> {
    return this.go(this.error ? this.failed : this.location);
  }
  up(): Promise<boolean> {
    if (this.location === null) return Promise.resolve(false);
    const parent = this.source.side === "local" ? (this.ancestors[this.ancestors.length - 2] ?? this.location) : remoteParent(this.location);
    if (parent === this.location) return Promise.resolve(false);
    const from = this.location;
    return this.go(parent).then((ok) => {
      // Back in the parent, the folder just left is the cursor's row.
      if (ok) this.cursorTo(from.slice(from.lastIndexOf("/") + 1));
      return ok;
    });
  }
  home(): Promise<boolean> {
    return this.go(null);
  }
  pathOf(name: string): string {
    return remoteJoin(this.location ?? "/", name);
  }
  // Enter on a row: a folder, or a link to one, opens.
  open(index: number = this.selection.cursor): Promise<boolean> {
    const row = this.rows[index];
    if (!row || !opensAsFolder(row) || this.location === null) return Promise.resolve(false);
    return this.go(this.pathOf(row.name));
  }

  private reorder(): void {
    const cursorName = this.rows[this.selection.cursor]?.name;
    this.rows = sortEntries(this.entries, this.sort, this.showHidden);
    const names = new Set([...this.selection.names].filter((n) => this.rows.some((r) => r.name === n)));
    const cursor = cursorName === undefined ? -1 : this.rows.findIndex((r) => r.name === cursorName);
    this.selection = { names, cursor: cursor >= 0 ? cursor : this.rows.length > 0 ? 0 : -1, anchor: cursor };
    this.changed();
  }
  sortBy(key: SortKey): void {
    this.sort = toggleSort(this.sort, key);
    this.reorder();
  }
  toggleHidden(): void {
    this.showHidden = !this.showHidden;
    this.reorder();
  }

  click(index: number, mods: { ctrl?: boolean; shift?: boolean }): void {
    this.selection = click(this.selection, this.rows, index, mods);
    this.changed();
  }
  // A selection key or a type-ahead letter; true when the pane used it.
  key(e: { key: string; ctrl?: boolean; shift?: boolean; alt?: boolean }, page: number): boolean {
    if (e.key.length !== 1 || e.key === " " || e.ctrl || e.alt) this.typeAhead.reset();
    const next = selectionKey(this.selection, this.rows, e, page);
    if (next) {
      this.selection = next;
      this.changed();
      return true;
    }
    if (e.key.length === 1 && e.key !== " " && !e.ctrl && !e.alt) {
      const at = this.typeAhead.find(this.rows, this.selection.cursor, e.key);
      if (at !== null) this.click(at, {});
      return true;
    }
    return false;
  }
  endTypeAhead(): void {
    this.typeAhead.reset();
  }
  cursorTo(name: string): void {
    const at = this.rows.findIndex((r) => r.name === name);
    if (at >= 0) this.click(at, {});
  }

  // The selected rows in the shown order; the cursor's row when nothing is selected.
  selected(): FileEntry[] {
    const chosen = this.rows.filter((r) => this.selection.names.has(r.name));
    if (chosen.length > 0) return chosen;
    const cursor = this.rows[this.selection.cursor];
    return cursor ? [cursor] : [];
  }
}

function now(): number {
  return typeof performance === "undefined" ? Date.now() : performance.now();
}

export function localSource(client: Client): PaneSource {
  return {
    side: "local",
    async list(path) {
      const listing = await client.call("local_list", path === null ? {} : { path });
      return { path: listing.path, ancestors: listing.ancestors, entries: listing.entries };
    },
  };
}

export function transportBadge(note: { transport: string | null; reason: string | null }): Badge | null {
  if (note.transport === "sftp") return { text: "SFTP", reason: null };
  if (note.transport === "shell") return { text: "Shell commands", reason: note.reason };
  return null;
}

// A server's folders: the home folder through sftp_home, "~" and "~/…" resolved against it, and
// the transport note read after each listing for the badge.
export function remoteSource(client: Client, serverId: string): PaneSource {
  let home: string | null = null;
  const homeFolder = async () => (home ??= await client.call("sftp_home", { serverId }));
  return {
    side: "remote",
    async list(path) {
      const target = path === null ? await homeFolder() : needsHome(path) ? expandRemoteHome(path, await homeFolder()) : path;
      const listing = await client.call("sftp_list", { serverId, path: target });
      featureUsed("sftp");
      let badge: Badge | null = null;
      try {
        badge = transportBadge(await client.call("sftp_transport", { serverId }));
      } catch {
        // The badge is a hint: a listing is shown without it.
      }
      return { path: target, ancestors: remoteAncestors(target), entries: listing.entries, badge, leftOut: listing.left_out };
    },
  };
}
