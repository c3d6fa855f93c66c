// Folder compare and sync on the page: which rows can be chosen, what a direction preselects,
// the plan built from the chosen rows, the production confirmation, and the result summary; and
// the store of the compare view that calls sftp_sync_compare, sftp_sync_run and sftp_sync_cancel.
import type {
  CompareRequest,
  Comparison,
  Server,
  SyncAction,
  SyncDirection,
  SyncEntry,
  SyncItem,
  SyncRunOutcome,
  SyncRunRequest,
  SyncStatus,
} from "@klv/commands";
import type { Client } from "../../../bridge/client";
import { CommandError, decodeError } from "../../../bridge/errors";
import { isProduction } from "../../../components/server_filter";
import { Notifier } from "../../../components/page_model";

export const MAX_ROWS = 100_000;
export const LISTED = 50;

// The statuses in the backend's order, for the filter chips.
export const STATUSES: readonly SyncStatus[] = [
  "only_local",
  "only_remote",
  "newer_local",
  "newer_remote",
  "same",
  "differ",
  "type_clash",
  "link",
  "case_clash",
  "bad_name",
];

// Rows that explain themselves and are never part of a plan.
const NEVER: ReadonlySet<SyncStatus> = new Set(["type_clash", "link", "case_clash", "bad_name"]);

export function selectable(entry: SyncEntry): boolean {
  return !NEVER.has(entry.status) && entry.status !== "same";
}

// Why a row that cannot be chosen is shown.
export function explanation(status: SyncStatus): string | null {
  switch (status) {
    case "type_clash":
      return "A file on one side and a folder on the other: rename one of them first.";
    case "link":
      return "A link or special file: folder sync does not follow or copy it.";
    case "bad_name":
      return "This name cannot be a file name on this computer.";
    case "case_clash":
      return "Names that differ only in letter case.";
    default:
      return null;
  }
}

export function statusCounts(entries: readonly SyncEntry[]): Map<SyncStatus, number> {
  const counts = new Map<SyncStatus, number>();
  for (const e of entries) counts.set(e.status, (counts.get(e.status) ?? 0) + 1);
  return counts;
}

// The action a chosen row gets in a plan, or null when the row can have none. In two-way, a
// "differ" row takes the operator's choice (`differAction`), upload unless told otherwise.
export function actionFor(
  entry: SyncEntry,
  direction: SyncDirection,
  mirror: boolean,
  differAction: "upload" | "download" = "upload",
): SyncAction | null {
  if (!selectable(entry)) return null;
  const mirrorOn = mirror && direction !== "both";
  switch (direction) {
    case "upload":
      if (entry.status === "only_remote") return mirrorOn ? "delete_remote" : null;
      return entry.local ? "upload" : null;
    case "download":
      if (entry.status === "only_local") return mirrorOn ? "delete_local" : null;
      return entry.remote ? "download" : null;
    case "both":
      if (entry.status === "only_local" || entry.status === "newer_local") return "upload";
      if (entry.status === "only_remote" || entry.status === "newer_remote") return "download";
      return differAction;
  }
}

// What a direction chooses by itself: upload the local news, download the server's, both in
// two-way (leaving "differ" to the operator); Mirror adds the deletions of its direction.
export function preselected(entries: readonly SyncEntry[], direction: SyncDirection, mirror: boolean): Set<string> {
  const up: ReadonlySet<SyncStatus> = new Set(["only_local", "newer_local"]);
  const down: ReadonlySet<SyncStatus> = new Set(["only_remote", "newer_remote"]);
  const mirrorOn = mirror && direction !== "both";
  const out = new Set<string>();
  for (const e of entries) {
    const take =
      (direction !== "download" && up.has(e.status)) ||
      (direction !== "upload" && down.has(e.status)) ||
      (mirrorOn && direction === "upload" && e.status === "only_remote") ||
      (mirrorOn && direction === "download" && e.status === "only_local");
    if (take) out.add(e.path);
  }
  return out;
}

// One item: a folder is a folder item; a download carries the server's time.
export function planItem(entry: SyncEntry, action: SyncAction): SyncItem {
  const side = action === "upload" || action === "delete_local" ? entry.local : entry.remote;
  return {
    path: entry.path,
    is_dir: side?.kind === "dir",
    action,
    mtime: action === "download" ? (entry.remote?.mtime ?? null) : null,
  };
}

// The plan of the chosen rows, in the comparison's order (folders before what is below them).
export function buildPlan(
  comparison: Comparison,
  direction: SyncDirection,
  mirror: boolean,
  chosen: ReadonlySet<string>,
  differActions: ReadonlyMap<string, "upload" | "download"> = new Map(),
): SyncRunRequest {
  const items: SyncItem[] = [];
  for (const e of comparison.entries) {
    if (!chosen.has(e.path)) continue;
    const action = actionFor(e, direction, mirror, differActions.get(e.path));
    if (action) items.push(planItem(e, action));
  }
  return {
    local: comparison.local,
    remote: comparison.remote,
    direction,
    mirror: mirror && direction !== "both",
    items,
    production_confirmed: false,
  };
}

export interface PlanReview {
  upload: number;
  download: number;
  deleteLocal: number;
  deleteRemote: number;
  first: string[];
}

export function review(plan: SyncRunRequest, first = 10): PlanReview {
  const count = (a: SyncAction) => plan.items.filter((i) => i.action === a).length;
  return {
    upload: count("upload"),
    download: count("download"),
    deleteLocal: count("delete_local"),
    deleteRemote: count("delete_remote"),
    first: plan.items.slice(0, first).map((i) => i.path),
  };
}

export function deletes(plan: SyncRunRequest): boolean {
  return plan.items.some((i) => i.action === "delete_local" || i.action === "delete_remote");
}

// A production server's deletions need its name typed; local deletions never do.
export function needsTypedName(plan: SyncRunRequest, server: Pick<Server, "environment">): boolean {
  return isProduction(server.environment) && plan.items.some((i) => i.action === "delete_remote");
}

export function nameConfirmed(typed: string, server: Pick<Server, "name">): boolean {
  return typed.trim() === server.name;
}

export interface SummaryLine {
  text: string;
  tone: "ok" | "warn" | "error";
  items?: string[];
}

// What a run did, in lines for the result view.
export function summary(out: SyncRunOutcome): SummaryLine[] {
  const lines: SummaryLine[] = [{ text: `${out.copied} copied`, tone: "ok" }];
  if (out.failed_count > 0) {
    const more = out.failed_count > out.failed.length ? ` (first ${out.failed.length} shown)` : "";
    lines.push({ text: `${out.failed_count} failed${more}`, tone: "error", items: out.failed.slice(0, LISTED) });
  }
  if (out.not_started > 0) lines.push({ text: `${out.not_started} not started`, tone: "warn" });
  if (out.cancelled) lines.push({ text: "Cancelled", tone: "warn" });
  if (out.deleted > 0) lines.push({ text: `${out.deleted} deleted`, tone: "ok" });
  if (out.kept_count > 0) {
    const more = out.kept_count > out.kept.length ? ` (first ${out.kept.length} shown)` : "";
    lines.push({ text: `${out.kept_count} kept${more}`, tone: "warn", items: out.kept.slice(0, LISTED) });
  }
  if (out.deletion_error) lines.push({ text: `Deletion error: ${out.deletion_error}`, tone: "error" });
  if (out.deletions_skipped) lines.push({ text: "deletions skipped", tone: "warn" });
  if (out.times_not_kept > 0) lines.push({ text: `${out.times_not_kept} times not kept`, tone: "warn" });
  return lines;
}

export function elapsedText(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export type Phase = "form" | "comparing" | "compared" | "running" | "done";

// The compare view's state: one comparison or run at a time, each under a fresh run id.
export class FolderSyncStore extends Notifier {
  phase: Phase = "form";
  comparison: Comparison | null = null;
  outcome: SyncRunOutcome | null = null;
  error: CommandError | null = null;
  runId: string | null = null;
  startedAt = 0;
  lastRequest: CompareRequest | null = null;

  constructor(
    private readonly client: Client,
    readonly serverId: string,
    private readonly now: () => number = () => Date.now(),
  ) {
    super();
  }

  async compare(request: CompareRequest): Promise<void> {
    this.lastRequest = request;
    this.phase = "comparing";
    this.error = null;
    this.outcome = null;
    this.runId = `cmp-${crypto.randomUUID()}`;
    this.startedAt = this.now();
    this.changed();
    try {
      const result = await this.client.call("sftp_sync_compare", { serverId: this.serverId, runId: this.runId, request });
      this.comparison = result;
      this.phase = "compared";
    } catch (e) {
      this.error = e instanceof CommandError ? e : decodeError(e);
      // An older result under a failed comparison would offer Mirror and Review of folders that
      // may have changed since, or of other folders altogether: only the failure stays.
      this.comparison = null;
      this.phase = "form";
    } finally {
      this.runId = null;
      this.changed();
    }
  }

  async compareAgain(): Promise<void> {
    if (this.lastRequest) await this.compare(this.lastRequest);
  }

  async run(plan: SyncRunRequest): Promise<void> {
    this.phase = "running";
    this.error = null;
    this.runId = `sync-${crypto.randomUUID()}`;
    this.startedAt = this.now();
    this.changed();
    try {
      this.outcome = await this.client.call("sftp_sync_run", { serverId: this.serverId, runId: this.runId, request: plan });
      this.phase = "done";
    } catch (e) {
      this.error = e instanceof CommandError ? e : decodeError(e);
      this.phase = "compared";
    } finally {
      this.runId = null;
      this.changed();
    }
  }

  async cancel(): Promise<void> {
    if (this.runId) await this.client.call("sftp_sync_cancel", { runId: this.runId });
  }
}
