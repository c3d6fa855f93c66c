// The FTP pane's state, one per window: the servers with FTP turned on, the chosen one and its
// pane, the operator's consent to plain FTP per server (kept while the window is open), and the
// operations: new folder or file, rename or move (with Replace onto an existing file), duplicate,
// delete after a question, change mode, and copies to and from the local pane one at a time with
// "FTP: 3 of 10: {name}" in the status line. FTP copies are no transfer jobs: they have no
// progress, but the running one has a Cancel that ends it (and the rest of the run). A listing
// says how many names it left out.
import type { FtpListing, Server } from "@klv/commands";
import type { Client } from "../../../bridge/client";
import { decodeError, type CommandError } from "../../../bridge/errors";
import { featureUsed } from "../../../components/telemetry";
import type { FileEntry } from "../backend";
import { remoteAncestors, remoteJoin } from "../listing";
import { PaneModel, type PaneSource } from "../pane";
import { Notifier } from "../../../components/page_model";

export const NOT_ENABLED_PREFIX = "FTP is not enabled for this server profile;";
export const PLAIN_FIELD = "allowPlain";

// Servers whose protocols include "ftp", in name order.
export function ftpServers(servers: readonly Server[]): Server[] {
  return servers.filter((s) => s.protocols.includes("ftp")).sort((a, b) => a.name.localeCompare(b.name));
}

export function ftpEndpoint(server: Pick<Server, "host" | "ftp_port">): string {
  return `${server.host}:${server.ftp_port ?? 21}`;
}

export function plainQuestion(server: Pick<Server, "name" | "host" | "ftp_port">): string {
  return `${server.name} (${ftpEndpoint(server)}) does not offer encrypted FTP. If you continue, your FTP user name, password and files cross the network unencrypted.`;
}

export function isPlainRefusal(error: CommandError): boolean {
  return error.code === "validation.invalid_value" && error.context.field === PLAIN_FIELD;
}
export function isNotEnabled(error: CommandError): boolean {
  return error.message.startsWith(NOT_ENABLED_PREFIX);
}
// An upload that could neither finish nor undo its replace: the message names both files.
export function isStranded(error: CommandError): boolean {
  return / now: the original is kept at .+ and the new file is at /.test(error.message) && error.message.includes("; nothing is at ");
}
// The line under a listing that left names out, or null.
export function leftOutText(count: number): string | null {
  if (count <= 0) return null;
  const what = count === 1 ? "1 entry is" : `${count} entries are`;
  return `${what} not shown: their names hold "/" or are "." or "..", which no path on this computer can name`;
}
export function isAlreadyExists(error: CommandError, path: string): boolean {
  return error.message === `${path} already exists`;
}

// Mode digits and the nine rwx boxes, kept in step.
export type RwxBoxes = boolean[];
export function boxesOf(mode: string): RwxBoxes | null {
  if (!/^[0-7]{3,4}$/.test(mode)) return null;
  const bits = parseInt(mode, 8) & 0o777;
  return Array.from({ length: 9 }, (_, i) => (bits & (1 << (8 - i))) !== 0);
}
export function modeOf(boxes: RwxBoxes, special = 0): string {
  let bits = 0;
  boxes.forEach((on, i) => on && (bits |= 1 << (8 - i)));
  const digits = bits.toString(8).padStart(3, "0");
  return special ? `${special}${digits}` : digits;
}
// The octal mode a listing's permissions text shows, when it shows one (a server that does not
// tell the mode gives the type letter alone).
export function modeFromPermissions(permissions: string): string | null {
  if (permissions.length !== 10) return null;
  const boxes = [...permissions.slice(1)].map((c, i) => c === "rwxrwxrwx"[i] || ((i % 3) === 2 && (c === "s" || c === "t")));
  let special = 0;
  if (/[sS]/.test(permissions[3]!)) special |= 4;
  if (/[sS]/.test(permissions[6]!)) special |= 2;
  if (/[tT]/.test(permissions[9]!)) special |= 1;
  return modeOf(boxes, special);
}

// "name (copy).ext" for a duplicate.
export function copyName(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? `${name.slice(0, dot)} (copy)${name.slice(dot)}` : `${name} (copy)`;
}

export interface PlainAsk {
  server: Server;
  answer: (go: boolean) => void;
}
export interface RenameAsk {
  from: string;
  to: string;
  exists: boolean;
  busy: boolean;
  error: CommandError | null;
}
export interface DeleteAsk {
  names: string[];
  busy: boolean;
}
export interface ModeAsk {
  name: string;
  mode: string;
  busy: boolean;
  error: CommandError | null;
}
export interface CreateAsk {
  folder: boolean;
  name: string;
  busy: boolean;
  error: CommandError | null;
}

export class FtpStore extends Notifier {
  servers: Server[] = [];
  serverId: string | null = null;
  pane: PaneModel | null = null;
  plain: PlainAsk | null = null;
  renaming: RenameAsk | null = null;
  deleting: DeleteAsk | null = null;
  moding: ModeAsk | null = null;
  creating: CreateAsk | null = null;
  // The local names a download would replace, asked before it starts.
  replacing: { names: string[]; answer: (go: boolean) => void } | null = null;
  // The last refusal of an operation, shown in the pane (a stranded replace stays until dismissed).
  error: CommandError | null = null;
  status: string | null = null;
  // The names the shown listing left out.
  leftOut = 0;
  // The run id of the copy running now, which Cancel stops.
  copyRun: string | null = null;
  private cancelled = false;
  // Shows a copy in the window's status line while it runs (the frame's track), when set.
  track: (<T>(label: string, work: Promise<T>) => Promise<T>) | null = null;
  private readonly consent = new Set<string>();

  constructor(
    private readonly client: Client,
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {
    super();
  }

  get server(): Server | null {
    return this.servers.find((s) => s.id === this.serverId) ?? null;
  }
  // Whether this window runs the server's FTP unencrypted with the operator's consent.
  unencrypted(id: string | null = this.serverId): boolean {
    return id !== null && this.consent.has(id);
  }
  requireEncryption(): void {
    if (this.serverId === null) return;
    this.consent.delete(this.serverId);
    this.changed();
    void this.pane?.refresh();
  }

  async loadServers(): Promise<void> {
    try {
      this.servers = ftpServers(await this.client.call("servers_list"));
    } catch {
      // The SFTP side shows the failure of the same list.
    }
    this.changed();
  }

  // One FTP command with the consent of this window; a plain-FTP refusal asks the operator and,
  // on "Continue unencrypted", keeps the consent for the server and runs the command again.
  async call(command: FtpCommand, args: Record<string, unknown>): Promise<unknown> {
    const id = String(args.serverId);
    const run = () => (this.client.call as (n: string, a: unknown) => Promise<unknown>)(command, { ...args, ...(this.consent.has(id) ? { allowPlain: true } : {}) });
    try {
      return await run();
    } catch (e) {
      const error = decodeError(e);
      const server = this.servers.find((s) => s.id === id);
      if (!isPlainRefusal(error) || this.consent.has(id) || !server) throw e;
      const go = await new Promise<boolean>((answer) => {
        this.plain = { server, answer };
        this.changed();
      });
      this.plain = null;
      this.changed();
      if (!go) throw e;
      this.consent.add(id);
      this.changed();
      return run();
    }
  }
  answerPlain(go: boolean): void {
    this.plain?.answer(go);
  }

  private source(id: string): PaneSource {
    return {
      side: "remote",
      list: async (path) => {
        const target = path ?? "/";
        const listing = (await this.call("ftp_list", { serverId: id, path: target })) as FtpListing;
        featureUsed("ftp");
        this.leftOut = listing.left_out;
        return { path: target, ancestors: remoteAncestors(target), entries: listing.entries as FileEntry[], badge: this.unencrypted(id) ? { text: "Unencrypted", reason: null } : null };
      },
    };
  }

  choose(id: string, path: string | null = null): Promise<boolean> {
    if (id !== this.serverId || !this.pane) {
      this.serverId = id;
      this.error = null;
      this.pane = new PaneModel(this.source(id));
      this.pane.subscribe(() => this.changed());
    }
    return this.pane.go(path);
  }
  leave(): void {
    this.serverId = null;
    this.pane = null;
    this.changed();
  }

  private get folder(): string | null {
    return this.pane?.location ?? null;
  }
  private async act(work: () => Promise<unknown>): Promise<boolean> {
    try {
      await work();
      this.error = null;
      return true;
    } catch (e) {
      this.error = decodeError(e);
      return false;
    } finally {
      this.changed();
    }
  }
  dismissError(): void {
    this.error = null;
    this.changed();
  }

  // New folder or new file: a name in the pane, then ftp_create.
  startCreate(folder: boolean): void {
    if (this.folder === null) return;
    this.creating = { folder, name: "", busy: false, error: null };
    this.changed();
  }
  setCreateName(name: string): void {
    if (this.creating) this.creating = { ...this.creating, name };
    this.changed();
  }
  cancelCreate(): void {
    this.creating = null;
    this.changed();
  }
  async create(): Promise<void> {
    const ask = this.creating;
    const folder = this.folder;
    if (!ask || ask.busy || folder === null || this.serverId === null || ask.name.trim() === "") return;
    this.creating = { ...ask, busy: true, error: null };
    this.changed();
    try {
      await this.call("ftp_create", { serverId: this.serverId, path: remoteJoin(folder, ask.name.trim()), folder: ask.folder });
      this.creating = null;
      await this.pane!.refresh();
      this.pane!.cursorTo(ask.name.trim());
    } catch (e) {
      this.creating = { ...ask, busy: false, error: decodeError(e) };
    }
    this.changed();
  }

  // Rename or move (F2): the new name or path; onto an existing file the question offers Replace.
  startRename(): void {
    const row = this.pane?.selected()[0];
    if (!row || this.folder === null) return;
    this.renaming = { from: this.pane!.pathOf(row.name), to: row.name, exists: false, busy: false, error: null };
    this.changed();
  }
  setRenameTo(to: string): void {
    if (this.renaming) this.renaming = { ...this.renaming, to, exists: false, error: null };
    this.changed();
  }
  cancelRename(): void {
    this.renaming = null;
    this.changed();
  }
  // The target: a path as typed, or a name in the pane's folder.
  private target(to: string): string {
    return to.startsWith("/") ? to : remoteJoin(this.folder ?? "/", to);
  }
  async rename(overwrite = false): Promise<boolean> {
    const ask = this.renaming;
    if (!ask || ask.busy || this.serverId === null || ask.to.trim() === "") return false;
    const to = this.target(ask.to.trim());
    this.renaming = { ...ask, busy: true, error: null };
    this.changed();
    try {
      await this.call("ftp_rename", { serverId: this.serverId, from: ask.from, to, ...(overwrite ? { overwrite: true } : {}) });
      this.renaming = null;
      await this.pane!.refresh();
      this.changed();
      return true;
    } catch (e) {
      const error = decodeError(e);
      this.renaming = { ...ask, busy: false, exists: !overwrite && isAlreadyExists(error, to), error };
      this.changed();
      return false;
    }
  }

  async duplicate(): Promise<boolean> {
    const row = this.pane?.selected()[0];
    if (!row || this.serverId === null || this.folder === null) return false;
    const from = this.pane!.pathOf(row.name);
    const to = this.pane!.pathOf(copyName(row.name));
    const ok = await this.act(() => this.call("ftp_duplicate", { serverId: this.serverId, from, to }));
    if (ok) await this.pane!.refresh();
    return ok;
  }

  askDelete(): void {
    const rows = this.pane?.selected() ?? [];
    if (rows.length === 0) return;
    this.deleting = { names: rows.map((r) => r.name), busy: false };
    this.changed();
  }
  cancelDelete(): void {
    this.deleting = null;
    this.changed();
  }
  async confirmDelete(): Promise<void> {
    const ask = this.deleting;
    if (!ask || ask.busy || this.serverId === null) return;
    this.deleting = { ...ask, busy: true };
    this.changed();
    const paths = ask.names.map((n) => this.pane!.pathOf(n));
    await this.act(async () => {
      for (const remotePath of paths) await this.call("ftp_delete", { serverId: this.serverId, remotePath });
    });
    this.deleting = null;
    await this.pane!.refresh();
    this.changed();
  }

  startMode(): void {
    const row = this.pane?.selected()[0];
    if (!row) return;
    this.moding = { name: row.name, mode: modeFromPermissions(row.permissions) ?? "644", busy: false, error: null };
    this.changed();
  }
  setMode(mode: string): void {
    if (this.moding) this.moding = { ...this.moding, mode, error: null };
    this.changed();
  }
  setBox(index: number, on: boolean): void {
    if (!this.moding) return;
    const boxes = boxesOf(this.moding.mode) ?? Array(9).fill(false);
    boxes[index] = on;
    const special = this.moding.mode.length === 4 ? Number(this.moding.mode[0]) : 0;
    this.setMode(modeOf(boxes, special));
  }
  cancelMode(): void {
    this.moding = null;
    this.changed();
  }
  async applyMode(): Promise<void> {
    const ask = this.moding;
    if (!ask || ask.busy || this.serverId === null) return;
    this.moding = { ...ask, busy: true };
    this.changed();
    try {
      await this.call("ftp_chmod", { serverId: this.serverId, remotePath: this.pane!.pathOf(ask.name), mode: ask.mode });
      this.moding = null;
      await this.pane!.refresh();
    } catch (e) {
      this.moding = { ...ask, busy: false, error: decodeError(e) };
    }
    this.changed();
  }

  // Copies one at a time, the status line naming each, each under a run id of its own; a
  // refusal or a Cancel stops the run and is shown.
  private async copies(items: string[], one: (name: string, runId: string) => Promise<unknown>): Promise<number> {
    let done = 0;
    this.cancelled = false;
    try {
      for (let i = 0; i < items.length && !this.cancelled; i++) {
        const label = `FTP: ${i + 1} of ${items.length}: ${items[i]}`;
        this.status = label;
        this.copyRun = this.newId();
        this.changed();
        const work = one(items[i]!, this.copyRun);
        await (this.track ? this.track(label, work) : work);
        done++;
      }
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    } finally {
      this.status = null;
      this.copyRun = null;
      this.changed();
    }
    return done;
  }

  // Ends the running copy (its curl and its part file) and the copies after it.
  async cancelCopy(): Promise<void> {
    const runId = this.copyRun;
    if (runId === null) return;
    this.cancelled = true;
    try {
      await this.client.call("ftp_cancel", { runId });
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
    }
  }

  // Uploads the local files into the pane's folder (or `folder`).
  async upload(localFolder: string, names: string[], folder: string | null = this.folder): Promise<number> {
    if (this.serverId === null || folder === null || names.length === 0) return 0;
    const id = this.serverId;
    const done = await this.copies(names, (name, runId) => this.call("ftp_upload", { serverId: id, localPath: remoteJoin(localFolder, name), remoteDir: folder, runId }));
    await this.pane?.refresh();
    return done;
  }

  askReplace(names: string[]): Promise<boolean> {
    return new Promise<boolean>((answer) => {
      this.replacing = {
        names,
        answer: (go) => {
          this.replacing = null;
          this.changed();
          answer(go);
        },
      };
      this.changed();
    });
  }
  answerReplace(go: boolean): void {
    this.replacing?.answer(go);
  }

  // Downloads the selected files into the local folder; the names that exist there are asked
  // about first (no leaves them out).
  async download(localFolder: string, replace: (existing: string[]) => Promise<boolean> = (n) => this.askReplace(n)): Promise<number> {
    const rows = (this.pane?.selected() ?? []).filter((r) => !r.is_dir);
    if (this.serverId === null || rows.length === 0) return 0;
    const id = this.serverId;
    let names = rows.map((r) => r.name);
    try {
      const existing = (await this.client.call("local_download_conflicts", { directory: localFolder, names })) as string[];
      if (existing.length > 0 && !(await replace(existing))) names = names.filter((n) => !existing.includes(n));
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
      return 0;
    }
    return this.copies(names, (name, runId) => this.call("ftp_download", { serverId: id, remotePath: this.pane!.pathOf(name), localPath: remoteJoin(localFolder, name), runId }));
  }

  snapshot(): Record<string, unknown> {
    const p = this.pane;
    return {
      serverId: this.serverId,
      location: p?.location ?? null,
      rows: p?.rows.map((r) => r.name) ?? [],
      permissions: Object.fromEntries(p?.rows.map((r) => [r.name, r.permissions]) ?? []),
      loading: p?.loading ?? false,
      listError: p?.error?.message ?? null,
      error: this.error?.message ?? null,
      status: this.status,
      copyRun: this.copyRun,
      leftOut: leftOutText(this.leftOut),
      unencrypted: this.unencrypted(),
      plain: this.plain && plainQuestion(this.plain.server),
      renaming: this.renaming && { to: this.renaming.to, exists: this.renaming.exists, error: this.renaming.error?.message ?? null },
      deleting: this.deleting?.names ?? null,
      replacing: this.replacing?.names ?? null,
    };
  }
}

export type FtpCommand = "ftp_cancel" | "ftp_list" | "ftp_create" | "ftp_upload" | "ftp_download" | "ftp_duplicate" | "ftp_rename" | "ftp_delete" | "ftp_chmod";

const stores = new WeakMap<Client, FtpStore>();
export function ftpStore(client: Client): FtpStore {
  let store = stores.get(client);
  if (!store) stores.set(client, (store = new FtpStore(client)));
  return store;
}
