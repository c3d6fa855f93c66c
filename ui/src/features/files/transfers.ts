// Transfers without the page: the requests a selection makes, the conflict policy and the names
// "Keep both" picks, and the window's job list, which every "transfer-jobs" event replaces, with
// the speed and time left worked out from successive events and the status line's text.
import type { TransferConflictPolicy, TransferJob, TransferRequest } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";
import type { FileEntry } from "./backend";
import { opensAsFolder, remoteJoin } from "./listing";
import { Notifier } from "../../components/page_model";

export type Direction = "upload" | "download";

// What the check does with folders, said while it is on and a folder is chosen: the queue checks
// single files only, so folders go without it.
export const VERIFY_FOLDERS_TEXT = "Folders are copied without the SHA-256 check; the files chosen with them are checked.";

// The note beside "Verify with SHA-256" for these items, or none.
export function verifyNote(items: readonly FileEntry[], verify: boolean): string | null {
  return verify && items.some(opensAsFolder) ? VERIFY_FOLDERS_TEXT : null;
}

// One request per item: folders recursive, files not. Uploads go into the server's folder (a
// trailing "/" keeps each item's own name), downloads into the local folder; a renamed item (Keep
// both) names its target in full.
export function buildRequests(
  direction: Direction,
  serverId: string,
  items: readonly FileEntry[],
  from: string,
  to: string,
  verify: boolean,
  renamed: ReadonlyMap<string, string> = new Map(),
): TransferRequest[] {
  return items.map((item) => {
    const folder = opensAsFolder(item);
    const rename = renamed.get(item.name);
    const destination = rename !== undefined ? remoteJoin(to, rename) : direction === "upload" ? (to.endsWith("/") ? to : `${to}/`) : to;
    return { server_id: serverId, direction, source: remoteJoin(from, item.name), destination, recursive: folder, verify: verify && !folder };
  });
}

// "name (1).ext", "name (2).ext", … for a file; a folder or a name without an extension (a dot
// file included) gets the number at its end.
export function numberedName(name: string, n: number, folder: boolean): string {
  const dot = name.lastIndexOf(".");
  if (folder || dot <= 0) return `${name} (${n})`;
  return `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
}

// The first numbered name that `taken` does not hold (nor any name picked before it).
export function keepBothName(name: string, folder: boolean, taken: (candidate: string) => boolean): string {
  for (let n = 1; ; n++) {
    const candidate = numberedName(name, n, folder);
    if (!taken(candidate)) return candidate;
  }
}

export interface Conflicts {
  // Items whose name exists at the target: files to overwrite, skip or keep beside.
  files: FileEntry[];
  // Folders that exist at the target, which are merged.
  folders: FileEntry[];
}

// What the dialog says: "{n} items already exist in {folder}", and that folders are merged.
export function conflictTitle(conflicts: Conflicts, folder: string): string {
  return `${conflicts.files.length + conflicts.folders.length} items already exist in ${folder}`;
}
export const MERGE_TEXT = "Folders that exist already are merged: what they hold stays, and files of the same name are handled as you choose.";

export type ConflictChoice = "overwrite" | "skip" | "keep_both" | "cancel";

// The choice the policy makes without asking, or null for "ask".
export function policyChoice(policy: TransferConflictPolicy): ConflictChoice | null {
  switch (policy) {
    case "overwrite":
      return "overwrite";
    case "skip":
      return "skip";
    case "rename":
      return "keep_both";
    case "ask":
      return null;
  }
}

// The items to start after a choice, and the new names of those kept beside.
export function applyChoice(items: readonly FileEntry[], conflicts: Conflicts, choice: ConflictChoice, names: ReadonlyMap<string, string>): { items: FileEntry[]; renamed: Map<string, string> } {
  if (choice === "cancel") return { items: [], renamed: new Map() };
  const clashing = new Set(conflicts.files.map((f) => f.name));
  if (choice === "skip") return { items: items.filter((i) => !clashing.has(i.name)), renamed: new Map() };
  if (choice === "overwrite") return { items: [...items], renamed: new Map() };
  const renamed = new Map([...names].filter(([n]) => clashing.has(n)));
  return { items: [...items], renamed };
}

// ---- the job list ----

export const ACTIVE = new Set(["queued", "running"]);
export const RETRYABLE = new Set(["failed", "cancelled"]);

export function statusLine(jobs: readonly TransferJob[]): string | null {
  const running = jobs.filter((j) => j.status === "running").length;
  const queued = jobs.filter((j) => j.status === "queued").length;
  if (running === 0 && queued === 0) return null;
  return `${running} transferring · ${queued} queued`;
}

export function jobName(job: TransferJob): string {
  const path = job.source.replace(/\/+$/, "");
  return path.slice(path.lastIndexOf("/") + 1) || path;
}

export interface Rate {
  // Bytes per second, smoothed over successive events; null until two samples differ in time.
  speed: number | null;
  // Seconds left at that speed; null without a total or a speed.
  left: number | null;
}

interface Sample {
  at: number;
  bytes: number;
  speed: number | null;
}

const SMOOTHING = 0.3;

// Speed from the bytes of successive events of one job: the newest pace weighed into the last.
export class Rates {
  private readonly samples = new Map<string, Sample>();

  take(jobs: readonly TransferJob[], at: number): void {
    const seen = new Set<string>();
    for (const job of jobs) {
      seen.add(job.id);
      if (job.status !== "running" || job.transferred_bytes === null) {
        this.samples.delete(job.id);
        continue;
      }
      const last = this.samples.get(job.id);
      if (!last || job.transferred_bytes < last.bytes) {
        this.samples.set(job.id, { at, bytes: job.transferred_bytes, speed: null });
        continue;
      }
      const seconds = (at - last.at) / 1000;
      if (seconds <= 0) continue;
      const now = (job.transferred_bytes - last.bytes) / seconds;
      const speed = last.speed === null ? now : last.speed + SMOOTHING * (now - last.speed);
      this.samples.set(job.id, { at, bytes: job.transferred_bytes, speed });
    }
    for (const id of [...this.samples.keys()]) if (!seen.has(id)) this.samples.delete(id);
  }

  of(job: TransferJob): Rate {
    const speed = this.samples.get(job.id)?.speed ?? null;
    if (speed === null || job.status !== "running") return { speed: null, left: null };
    const left = job.total_bytes !== null && job.transferred_bytes !== null && speed > 0 ? Math.max(0, job.total_bytes - job.transferred_bytes) / speed : null;
    return { speed, left };
  }
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];
export function bytesText(n: number): string {
  let v = n;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return unit === 0 ? `${v} B` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${UNITS[unit]}`;
}
export function speedText(rate: Rate): string {
  return rate.speed === null ? "" : `${bytesText(Math.round(rate.speed))}/s`;
}
export function leftText(rate: Rate): string {
  if (rate.left === null) return "";
  const s = Math.ceil(rate.left);
  if (s < 60) return `${s} s left`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s left`;
  return `${Math.floor(m / 60)} h ${m % 60} min left`;
}
export function progressText(job: TransferJob): string {
  const done = job.transferred_bytes ?? 0;
  if (job.total_bytes === null) return job.transferred_bytes === null ? "" : bytesText(done);
  const percent = job.progress_percent ?? (job.total_bytes > 0 ? (100 * done) / job.total_bytes : 100);
  return `${Math.floor(percent)}% · ${bytesText(done)} of ${bytesText(job.total_bytes)}`;
}

// The window's transfer jobs: read at load and after an unlock, replaced by every event. A retry's
// new job takes the old one's row until the next event orders the list again.
export class JobStore extends Notifier {
  jobs: TransferJob[] = [];
  error: CommandError | null = null;
  hideFinished = false;
  multiplexing: boolean | null = null;
  readonly rates = new Rates();
  private started = false;
  private readonly endListeners = new Set<(job: TransferJob, before: string) => void>();
  private statuses = new Map<string, string>();

  constructor(
    private readonly client: Client,
    private readonly now: () => number = () => Date.now(),
  ) {
    super();
  }

  // Called once per job that leaves "queued" or "running".
  onEnd(fn: (job: TransferJob, before: string) => void): () => void {
    this.endListeners.add(fn);
    return () => this.endListeners.delete(fn);
  }

  start(): () => void {
    const off = this.client.on("transfer-jobs", (jobs) => Array.isArray(jobs) && this.replace(jobs));
    if (!this.started) {
      this.started = true;
      void this.load();
      void this.client.call("transfer_multiplexing").then(
        (on) => {
          this.multiplexing = on;
          this.changed();
        },
        () => undefined,
      );
    }
    return off;
  }

  async load(): Promise<void> {
    try {
      this.replace(await this.client.call("transfer_jobs_list"));
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
    }
  }

  replace(jobs: TransferJob[]): void {
    this.rates.take(jobs, this.now());
    const next = new Map<string, string>();
    for (const job of jobs) {
      next.set(job.id, job.status);
      const before = this.statuses.get(job.id);
      if (before !== undefined && ACTIVE.has(before) && !ACTIVE.has(job.status)) for (const fn of this.endListeners) fn(job, before);
    }
    this.statuses = next;
    this.jobs = jobs;
    this.changed();
  }

  get shown(): TransferJob[] {
    return this.hideFinished ? this.jobs.filter((j) => ACTIVE.has(j.status)) : this.jobs;
  }
  setHideFinished(on: boolean): void {
    this.hideFinished = on;
    this.changed();
  }

  // Adds a job a start answered with, before the event that lists it comes.
  added(job: TransferJob): void {
    if (this.jobs.some((j) => j.id === job.id)) return;
    this.statuses.set(job.id, job.status);
    this.jobs = [job, ...this.jobs];
    this.changed();
  }

  async cancel(id: string): Promise<void> {
    try {
      await this.client.call("transfer_cancel", { id });
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
    }
  }
  async cancelAll(): Promise<void> {
    for (const job of this.jobs.filter((j) => ACTIVE.has(j.status))) await this.cancel(job.id);
  }
  async retry(id: string): Promise<TransferJob | null> {
    try {
      const job = await this.client.call("transfer_retry", { id });
      const at = this.jobs.findIndex((j) => j.id === id);
      this.statuses.delete(id);
      this.statuses.set(job.id, job.status);
      this.jobs = at >= 0 ? [...this.jobs.slice(0, at), job, ...this.jobs.slice(at + 1)] : [job, ...this.jobs];
      this.error = null;
      this.changed();
      return job;
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
      return null;
    }
  }

  // The list as JSON, written where the operator chooses.
  async saveList(): Promise<string | null> {
    const path = await this.client.saveFile({ title: "Save the transfer list", suggestedName: "transfers.json", filters: [{ name: "JSON", patterns: ["*.json"] }] });
    if (path === null) return null;
    try {
      await this.client.call("save_text_file", { path, content: JSON.stringify(this.jobs, null, 2) });
      this.error = null;
      this.changed();
      return path;
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
      return null;
    }
  }

  counts(): string | null {
    return statusLine(this.jobs);
  }
}

// One list per window, that is per client.
const stores = new WeakMap<Client, JobStore>();
export function jobStore(client: Client): JobStore {
  let store = stores.get(client);
  if (!store) stores.set(client, (store = new JobStore(client)));
  return store;
}
