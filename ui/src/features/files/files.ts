// The Files screen's state, kept by the window so that it outlives the screen and the lock screen:
// the two panes, which one has the keys, the SSH servers the remote pane can show and the chosen
// one, the local operations' questions. Both locations and the server are kept in sessionStorage,
// so a reload shows the same folders.
import type { Server, TransferConflictPolicy, TransferJob } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";
import { handle } from "../../components/inventory_hub";
import type { FileEntry } from "./backend";
import { opensAsFolder, remoteJoin, remoteParent } from "./listing";
import { localSource, PaneModel, remoteSource, type Side } from "./pane";
import { onJobEnded } from "./transfer_watch";

export { watchTransfers } from "./transfer_watch";
import { applyChoice, buildRequests, jobName, jobStore, numberedName, policyChoice, verifyNote, type ConflictChoice, type Conflicts, type Direction } from "./transfers";
import { Notifier } from "../../components/page_model";

export const SERVER_KEY = "klv.files.server";
export const LOCAL_KEY = "klv.files.local";
export const REMOTE_KEY = "klv.files.remote";
const SHOWN_NAMES = 10;

export function deleteQuestion(names: readonly string[]): { text: string; names: string[]; more: string | null } {
  const n = names.length;
  return {
    text: `Delete ${n} items from this computer? Folders go with everything in them; this cannot be undone.`,
    names: names.slice(0, SHOWN_NAMES),
    more: n > SHOWN_NAMES ? `and ${n - SHOWN_NAMES} more` : null,
  };
}

export interface DeleteAsk {
  paths: string[];
  names: string[];
  busy: boolean;
}

// The conflict dialog's question: what exists already, and the names "Keep both" would use.
export interface ConflictAsk {
  direction: Direction;
  folder: string;
  conflicts: Conflicts;
  names: Map<string, string>;
  answer: (choice: ConflictChoice) => void;
}

// A start the backend refused, shown as given for that item.
export interface Refusal {
  name: string;
  error: CommandError;
}

export interface NewFolder {
  name: string;
  busy: boolean;
  error: CommandError | null;
}

function storage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

// Servers the remote pane offers: those with SSH, in name order.
export function sshServers(servers: readonly Server[]): Server[] {
  return servers.filter((s) => s.protocols.includes("ssh")).sort((a, b) => a.name.localeCompare(b.name));
}

export class FilesStore extends Notifier {
  readonly local: PaneModel;
  remote: PaneModel | null = null;
  active: Side = "local";
  servers: Server[] = [];
  serverId: string | null = null;
  serversError: CommandError | null = null;
  // What the last local operation was refused with, shown above the local pane.
  operationError: CommandError | null = null;
  asking: DeleteAsk | null = null;
  creating: NewFolder | null = null;
  conflict: ConflictAsk | null = null;
  refusals: Refusal[] = [];
  verify = false;
  panelOpen = true;
  private started = false;
  private asked: string | null = null;

  constructor(private readonly client: Client) {
    super();
    this.local = new PaneModel(localSource(client));
    this.local.subscribe(() => this.remember());
    this.local.subscribe(() => this.changed());
  }

  private remember(): void {
    const s = storage();
    if (!s) return;
    if (this.local.location) s.setItem(LOCAL_KEY, this.local.location);
    if (this.serverId) s.setItem(SERVER_KEY, this.serverId);
    if (this.remote?.location) s.setItem(REMOTE_KEY, this.remote.location);
  }

  pane(side: Side): PaneModel | null {
    return side === "local" ? this.local : this.remote;
  }
  get server(): Server | null {
    return this.servers.find((s) => s.id === this.serverId) ?? null;
  }

  // The first time the screen opens: the servers, then both panes where they were.
  start(): void {
    // Servers saved since the screen last opened are offered too.
    if (this.started) return void this.loadServers();
    this.started = true;
    const s = storage();
    void this.local.go(s?.getItem(LOCAL_KEY) ?? null);
    void this.loadServers().then(() => {
      const asked = this.asked;
      this.asked = null;
      if (asked) return void this.chooseServer(asked);
      const saved = s?.getItem(SERVER_KEY);
      if (saved && this.servers.some((x) => x.id === saved)) void this.chooseServer(saved, s?.getItem(REMOTE_KEY) ?? null);
    });
  }

  // Shows this server's home folder in the remote pane, now or when the screen first opens.
  browse(serverId: string): void {
    this.setActive("remote");
    if (!this.started) {
      this.asked = serverId;
      return;
    }
    void this.loadServers().then(() => this.chooseServer(serverId));
  }

  async loadServers(): Promise<void> {
    try {
      this.servers = sshServers(await this.client.call("servers_list"));
      this.serversError = null;
    } catch (e) {
      this.serversError = decodeError(e);
    }
    this.changed();
  }

  // Shows `id`'s folders, from `path` or its home folder.
  chooseServer(id: string, path: string | null = null): Promise<boolean> {
    if (id !== this.serverId || !this.remote) {
      this.serverId = id;
      storage()?.removeItem(REMOTE_KEY);
      this.remote = new PaneModel(remoteSource(this.client, id));
      this.remote.subscribe(() => this.remember());
      this.remote.subscribe(() => this.changed());
      this.remember();
    }
    return this.remote.go(path);
  }

  setActive(side: Side): void {
    if (this.active === side) return;
    this.active = side;
    this.changed();
  }
  toggleActive(): void {
    this.setActive(this.active === "local" ? "remote" : "local");
  }

  // After an unlock: both panes list again where they were.
  relist(): void {
    if (!this.started) return;
    void this.local.refresh();
    if (this.remote) void this.remote.refresh();
  }

  // New folder: an inline name in the local pane, then local_create_folder.
  startNewFolder(): void {
    if (this.local.location === null) return;
    this.creating = { name: "", busy: false, error: null };
    this.changed();
  }
  setNewFolderName(name: string): void {
    if (!this.creating) return;
    this.creating = { ...this.creating, name };
    this.changed();
  }
  cancelNewFolder(): void {
    this.creating = null;
    this.changed();
  }
  async createFolder(): Promise<void> {
    const ask = this.creating;
    const folder = this.local.location;
    if (!ask || ask.busy || folder === null) return;
    const name = ask.name.trim();
    if (name === "") return;
    this.creating = { ...ask, busy: true, error: null };
    this.changed();
    try {
      await this.client.call("local_create_folder", { path: remoteJoin(folder, name) });
      this.creating = null;
      await this.local.refresh();
      this.local.cursorTo(name);
    } catch (e) {
      this.creating = { name: ask.name, busy: false, error: decodeError(e) };
    }
    this.changed();
  }

  // Delete: the question over the local pane's selection.
  askDelete(): void {
    const rows = this.local.selected();
    if (rows.length === 0 || this.local.location === null) return;
    this.asking = { paths: rows.map((r) => this.local.pathOf(r.name)), names: rows.map((r) => r.name), busy: false };
    this.changed();
  }
  cancelDelete(): void {
    this.asking = null;
    this.changed();
  }
  // The refusal of a path is shown as the backend gave it; the pane lists again either way, since
  // the paths before the refused one are gone.
  async confirmDelete(): Promise<void> {
    const ask = this.asking;
    if (!ask || ask.busy) return;
    this.asking = { ...ask, busy: true };
    this.changed();
    try {
      await this.client.call("local_delete", { paths: ask.paths });
      this.operationError = null;
    } catch (e) {
      this.operationError = decodeError(e);
    }
    this.asking = null;
    await this.local.refresh();
    this.changed();
  }
  dismissOperationError(): void {
    this.operationError = null;
    this.changed();
  }

  setVerify(on: boolean): void {
    this.verify = on;
    this.changed();
  }
  setPanelOpen(on: boolean): void {
    this.panelOpen = on;
    this.changed();
  }
  dismissRefusals(): void {
    this.refusals = [];
    this.changed();
  }

  // The note beside "Verify with SHA-256" for the active pane's selection, or none.
  verifyNote(side: Side = this.active): string | null {
    return verifyNote(this.pane(side)?.selected() ?? [], this.verify);
  }

  // The items' names that exist at the target: a download asks this computer, an upload reads the
  // server's listing as shown.
  private async existing(direction: Direction, folder: string, names: string[]): Promise<Set<string>> {
    if (names.length === 0) return new Set();
    if (direction === "download") return new Set(await this.client.call("local_download_conflicts", { directory: folder, names }));
    const shown = this.remote && this.remote.location === folder ? this.remote.entries : [];
    const present = new Set(shown.map((e) => e.name));
    return new Set(names.filter((n) => present.has(n)));
  }

  // "Keep both" names for the conflicting files, each checked the way the conflict was.
  private async keepBothNames(direction: Direction, folder: string, files: FileEntry[]): Promise<Map<string, string>> {
    const names = new Map<string, string>();
    const picked = new Set<string>();
    for (const f of files) {
      let upTo = 0;
      // Candidates are checked ten at a time until one is free.
      for (;;) {
        const candidates = Array.from({ length: 10 }, (_, i) => numberedName(f.name, upTo + i + 1, opensAsFolder(f)));
        const taken = await this.existing(direction, folder, candidates);
        const free = candidates.find((c) => !taken.has(c) && !picked.has(c));
        if (free !== undefined) {
          names.set(f.name, free);
          picked.add(free);
          break;
        }
        upTo += 10;
      }
    }
    return names;
  }

  // Starts one transfer per item of the active pane's selection (or `items`) to the other pane's
  // folder (or `folder`), after the conflict policy. Returns the jobs started.
  async transfer(direction: Direction, policy: TransferConflictPolicy, options: { items?: FileEntry[]; folder?: string } = {}): Promise<TransferJob[]> {
    const remote = this.remote;
    const serverId = this.serverId;
    if (!remote || !serverId || remote.location === null || this.local.location === null) return [];
    const fromPane = direction === "upload" ? this.local : remote;
    const from = fromPane.location!;
    const to = options.folder ?? (direction === "upload" ? remote.location : this.local.location);
    const items = options.items ?? fromPane.selected();
    if (items.length === 0) return [];
    this.refusals = [];
    let exists: Set<string>;
    try {
      exists = await this.existing(direction, to, items.map((i) => i.name));
    } catch (e) {
      this.refusals = [{ name: to, error: decodeError(e) }];
      this.changed();
      return [];
    }
    const conflicts: Conflicts = { files: items.filter((i) => exists.has(i.name) && !opensAsFolder(i)), folders: items.filter((i) => exists.has(i.name) && opensAsFolder(i)) };
    let chosen: ConflictChoice = "overwrite";
    let names = new Map<string, string>();
    if (conflicts.files.length + conflicts.folders.length > 0) {
      const automatic = policyChoice(policy);
      if (automatic === "keep_both" || automatic === null) {
        try {
          names = await this.keepBothNames(direction, to, conflicts.files);
        } catch (e) {
          this.refusals = [{ name: to, error: decodeError(e) }];
          this.changed();
          return [];
        }
      }
      chosen = automatic ?? (await new Promise<ConflictChoice>((answer) => {
        this.conflict = { direction, folder: to, conflicts, names, answer };
        this.changed();
      }));
      this.conflict = null;
      this.changed();
    }
    const plan = applyChoice(items, conflicts, chosen, names);
    const requests = buildRequests(direction, serverId, plan.items, from, to, this.verify, plan.renamed);
    const started: TransferJob[] = [];
    const store = jobStore(this.client);
    for (let i = 0; i < requests.length; i++) {
      try {
        const job = await this.client.call("transfer_start", { request: requests[i]! });
        store.added(job);
        started.push(job);
      } catch (e) {
        this.refusals = [...this.refusals, { name: plan.items[i]!.name, error: decodeError(e) }];
        this.changed();
      }
    }
    this.changed();
    return started;
  }
  answerConflict(choice: ConflictChoice): void {
    this.conflict?.answer(choice);
  }

  // A completed job whose folder a pane shows lists that pane again.
  jobEnded(job: TransferJob): void {
    if (job.status !== "completed") return;
    const folderOf = (path: string) => (path.endsWith("/") ? path.replace(/\/+$/, "") || "/" : path);
    const target = folderOf(job.destination);
    const shows = (p: PaneModel | null) => p !== null && p.location !== null && (p.location === target || p.location === remoteParent(target));
    if (job.direction === "upload" && job.server_id === this.serverId && shows(this.remote)) void this.remote!.refresh();
    if (job.direction === "download" && shows(this.local)) void this.local.refresh();
  }

  // What window tests read.
  snapshot(): Record<string, unknown> {
    const pane = (p: PaneModel | null) =>
      p && {
        location: p.location,
        rows: p.rows.map((r) => r.name),
        selection: p.rows.filter((r) => p.selection.names.has(r.name)).map((r) => r.name),
        cursor: p.rows[p.selection.cursor]?.name ?? null,
        badge: p.badge,
        leftOut: p.leftOut,
        error: p.error?.message ?? null,
        loading: p.loading,
        marks: p.marks,
      };
    const jobs = jobStore(this.client).jobs;
    return {
      active: this.active,
      serverId: this.serverId,
      local: pane(this.local),
      remote: pane(this.remote),
      operationError: this.operationError?.message ?? null,
      refusals: this.refusals.map((r) => ({ name: r.name, error: r.error.message })),
      conflict: this.conflict && { folder: this.conflict.folder, files: this.conflict.conflicts.files.map((f) => f.name), folders: this.conflict.conflicts.folders.map((f) => f.name), names: Object.fromEntries(this.conflict.names) },
      jobs,
    };
  }
}

// One Files screen state per window, that is per client.
const stores = new WeakMap<Client, FilesStore>();
export function filesStore(client: Client): FilesStore {
  let store = stores.get(client);
  if (!store) {
    const made = (store = new FilesStore(client));
    stores.set(client, made);
    // A completed job lists the pane that shows its folder again.
    onJobEnded(client, (job) => made.jobEnded(job));
  }
  return store;
}
// Called by the frame after an unlock, once the screen's state exists: both panes are read
// again (the job list and the watched copies are the watch's, transfersUnlocked).
export function filesUnlocked(client: Client): void {
  stores.get(client)?.relist();
}

// "Browse files" from elsewhere (the Servers screen's detail pane): the Files screen on that
// server's home folder. Returns the function that stops routing.
export function routeFiles(client: Client, openScreen: (id: "files") => void): () => void {
  return handle("openFiles", ({ serverId }) => {
    filesStore(client).browse(serverId);
    openScreen("files");
  });
}
