// The Multi-host runs screen's logic: the form and the request it makes, the confirmations the
// targets and the command need, the live runs followed through "multi-host-progress" by run id,
// the pause with its countdown, resume and cancel, and the history. It outlives the screen, so a
// lock screen in between loses nothing.
import type { MultiHostRequestIn, MultiHostResult, MultiHostReview, MultiHostRun, Server } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { handle } from "../../components/inventory_hub";
import { isProduction, shownServers } from "../../components/server_filter";
import { Notifier } from "../../components/page_model";

export const MAX_TARGETS = 50;
export const MAX_COMMAND_BYTES = 16384;
export const DECISION_LIMIT_SECS = 1800;
export const REVIEW_DELAY_MS = 300;
export const TARGET_LIMIT_MESSAGE = "multi-host operations are limited to 50 targets";
export const CANCEL_QUESTION = "Cancel this run? Running hosts are stopped and the others are not started.";

export type RollingMode = "off" | "count" | "percent";
export type LimitMode = "none" | "hosts" | "percent";

export interface Form {
  filter: string;
  // Chosen server ids; the run's targets in the inventory's order.
  selected: string[];
  command: string;
  concurrency: number;
  rolling: RollingMode;
  batch: string;
  pause: string;
  limitMode: LimitMode;
  limit: string;
  healthCheck: string;
  productionConfirmed: boolean;
  destructiveConfirmed: boolean;
}

export const EMPTY_FORM: Form = {
  filter: "",
  selected: [],
  command: "",
  concurrency: 4,
  rolling: "off",
  batch: "2",
  pause: "0",
  limitMode: "none",
  limit: "1",
  healthCheck: "",
  productionConfirmed: false,
  destructiveConfirmed: false,
};

export function byteLength(text: string): number {
  return new TextEncoder().encode(text).length;
}

// The SSH servers the filter shows, in the inventory's order.
export function selectionText(selected: number, total: number): string {
  return `${selected} of ${total} selected`;
}

// A refusal of the page itself, worded as the backend words its own.
function refusal(field: string, message: string): CommandError {
  return new CommandError("validation.invalid_value", message, null, false, { field });
}

function whole(text: string, field: string, min: number, max: number, message: string): number | CommandError {
  const t = text.trim();
  if (!/^\d{1,9}$/.test(t)) return refusal(field, message);
  const n = Number(t);
  return n < min || n > max ? refusal(field, message) : n;
}

// The request the form makes for run `runId`, or the page's refusal. Limits the backend checks
// again are checked here only where the form needs a number.
export function buildRequest(form: Form, runId: string): MultiHostRequestIn | CommandError {
  if (form.selected.length > MAX_TARGETS) return refusal("server_ids", TARGET_LIMIT_MESSAGE);
  const request: MultiHostRequestIn = {
    run_id: runId,
    server_ids: [...form.selected],
    command: form.command,
    concurrency: form.concurrency,
    production_confirmed: form.productionConfirmed,
    destructive_confirmed: form.destructiveConfirmed,
    rolling: null,
    health_check: null,
  };
  if (form.rolling === "off") {
    if (form.healthCheck.trim() !== "") request.health_check = form.healthCheck;
    return request;
  }
  const batch =
    form.rolling === "count"
      ? whole(form.batch, "rolling", 1, 50, "a batch holds 1 to 50 hosts")
      : whole(form.batch, "rolling", 1, 100, "a batch is 1 to 100% of the targets");
  if (batch instanceof CommandError) return batch;
  const pause = whole(form.pause, "rolling", 0, 3600, "the pause between batches is at most 3600 seconds");
  if (pause instanceof CommandError) return pause;
  let maxFailures: number | null = null;
  let maxPercent: number | null = null;
  if (form.limitMode === "hosts") {
    const n = whole(form.limit, "rolling", 1, 50, "the failure limit is 1 to 50 hosts");
    if (n instanceof CommandError) return n;
    maxFailures = n;
  } else if (form.limitMode === "percent") {
    const n = whole(form.limit, "rolling", 1, 100, "the failure limit is 1 to 100% of the targets");
    if (n instanceof CommandError) return n;
    maxPercent = n;
  }
  request.rolling = {
    batch: form.rolling === "count" ? { count: batch } : { percent: batch },
    pause_seconds: pause,
    max_failures: maxFailures,
    max_failure_percent: maxPercent,
  };
  if (form.healthCheck.trim() !== "") request.health_check = form.healthCheck;
  return request;
}

export interface Confirmations {
  // The production servers among the targets (by the badge's rule), by name.
  production: string[];
  productionNeeded: boolean;
  destructiveNeeded: boolean;
  // Every needed box is ticked.
  ready: boolean;
}

// Which boxes the form shows: the production box for production targets, the destructive box for
// a command that looks destructive; both, always, under the organisation's confirm-all.
export function confirmations(targets: readonly Server[], review: MultiHostReview | null, form: Form): Confirmations {
  const production = targets.filter((s) => isProduction(s.environment)).map((s) => s.name);
  const all = review?.confirm_all ?? false;
  const productionNeeded = all || production.length > 0;
  const destructiveNeeded = all || (review?.destructive ?? false);
  const ready = (!productionNeeded || form.productionConfirmed) && (!destructiveNeeded || form.destructiveConfirmed);
  return { production, productionNeeded, destructiveNeeded, ready };
}

export function productionBoxText(names: readonly string[]): string {
  const n = names.length;
  return `Run on the ${n} production server${n === 1 ? "" : "s"}: ${names.join(", ")}`;
}

export const DESTRUCTIVE_BOX_TEXT = "This command looks destructive: run it anyway";

export function startLabel(count: number): string {
  return `Run on ${count} server${count === 1 ? "" : "s"}`;
}

export type HostState = "queued" | "running" | "succeeded" | "failed" | "not run";

export function hostState(result: MultiHostResult): HostState {
  if (result.pending === "queued") return "queued";
  if (result.pending === "running") return "running";
  const out = result.output;
  if (out.exit_code === -1 && out.stdout === "" && out.stderr.startsWith("not run")) return "not run";
  if (out.success && (!result.health || result.health.success)) return "succeeded";
  return "failed";
}

export function healthState(result: MultiHostResult): string {
  if (!result.health) return "";
  return result.health.success ? "healthy" : "unhealthy";
}

export function counts(run: MultiHostRun): { succeeded: number; failed: number; total: number } {
  let succeeded = 0;
  let failed = 0;
  for (const r of run.results) {
    const s = hostState(r);
    if (s === "succeeded") succeeded++;
    else if (s === "failed" || s === "not run") failed++;
  }
  return { succeeded, failed, total: run.results.length };
}

// "batch k of n" of a rolling run (the batch under way or last finished), or null without batches.
export function batchProgress(run: MultiHostRun): { current: number; total: number } | null {
  let total = 0;
  let current = 0;
  for (const r of run.results) {
    if (r.batch === undefined) return null;
    total = Math.max(total, r.batch);
    if (r.pending !== "queued" && hostState(r) !== "not run") current = Math.max(current, r.batch);
  }
  return total === 0 ? null : { current: Math.max(current, 1), total };
}

// The paused banner: the last finished batch and its failed hosts.
export function pausedText(run: MultiHostRun): string {
  const progress = batchProgress(run);
  const batch = progress?.current ?? 1;
  const failed = run.results.filter((r) => r.batch === batch && hostState(r) === "failed").length;
  return `Batch ${batch} had ${failed} failed host${failed === 1 ? "" : "s"}. Go on with the next batch or cancel the run.`;
}

export function isActive(status: string): boolean {
  return status === "running" || status === "paused";
}

// "12:05" of the seconds left.
export function clockText(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function firstLine(command: string): string {
  return command.split("\n", 1)[0] ?? "";
}

// Seconds between two stored times.
export function durationSecs(run: MultiHostRun): number {
  const a = Date.parse(run.started_at);
  const b = Date.parse(run.ended_at);
  return Number.isFinite(a) && Number.isFinite(b) ? Math.max(0, Math.round((b - a) / 1000)) : 0;
}

// One live or stored run as the page holds it.
export interface Tracked {
  run: MultiHostRun;
  // The command's reply came: nothing later changes the run.
  final: boolean;
  // When the page first saw the run paused (its clock), for the countdown.
  pausedSince: number | null;
  // Opened from the history without a live view: read-only.
  stored: boolean;
}

export class MultiHostModel extends Notifier {
  form: Form = { ...EMPTY_FORM, selected: [] };
  servers: Server[] = [];
  review: MultiHostReview | null = null;
  reviewError: CommandError | null = null;
  error: CommandError | null = null;
  runs = new Map<string, Tracked>();
  // The run the screen shows, by id.
  shown: string | null = null;
  history: MultiHostRun[] = [];
  historyLimit = 50;
  historyError: CommandError | null = null;
  // The cancel question is open for the shown run.
  cancelAsked = false;
  private reviewTimer: ReturnType<typeof setTimeout> | null = null;
  private reviewed = "";
  private stopEvents: (() => void) | null = null;

  constructor(
    readonly client: Client,
    private readonly now: () => number = () => Date.now(),
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {
    super();
    this.stopEvents = client.on("multi-host-progress", (run) => this.progress(run));
  }

  dispose(): void {
    this.stopEvents?.();
    if (this.reviewTimer) clearTimeout(this.reviewTimer);
  }

  setServers(servers: Server[]): void {
    this.servers = servers;
    this.changed();
  }

  set(change: Partial<Form>): void {
    this.form = { ...this.form, ...change };
    if (change.command !== undefined) this.scheduleReview();
    this.changed();
  }

  // The chosen servers in the inventory's order.
  targets(): Server[] {
    const chosen = new Set(this.form.selected);
    return this.servers.filter((s) => chosen.has(s.id));
  }

  toggle(id: string, on: boolean): void {
    const chosen = new Set(this.form.selected);
    if (on) chosen.add(id);
    else chosen.delete(id);
    this.set({ selected: this.servers.filter((s) => chosen.has(s.id)).map((s) => s.id) });
  }

  selectShown(): void {
    const chosen = new Set(this.form.selected);
    for (const s of shownServers(this.servers, this.form.filter)) chosen.add(s.id);
    this.set({ selected: this.servers.filter((s) => chosen.has(s.id)).map((s) => s.id) });
  }

  confirmations(): Confirmations {
    return confirmations(this.targets(), this.review, this.form);
  }

  // Asks the backend whether the command looks destructive, 300 ms after it last changed.
  private scheduleReview(): void {
    if (this.reviewTimer) clearTimeout(this.reviewTimer);
    this.reviewTimer = setTimeout(() => void this.reviewNow(), REVIEW_DELAY_MS);
  }

  async reviewNow(): Promise<void> {
    this.reviewTimer = null;
    const command = this.form.command;
    this.reviewed = command;
    try {
      const review = await this.client.call("multi_host_review", { command });
      if (this.reviewed !== command) return; // a later review is under way
      this.review = review;
      this.reviewError = null;
    } catch (e) {
      this.reviewError = decodeError(e);
    }
    this.changed();
  }

  // One progress event: the newest state of a run the page follows, never over its final reply.
  progress(run: MultiHostRun): void {
    const known = this.runs.get(run.id);
    if (known?.final) return;
    if (known && known.run.ended_at > run.ended_at) return;
    const pausedSince = run.status === "paused" ? (known?.run.status === "paused" ? known.pausedSince : this.now()) : null;
    this.runs.set(run.id, { run, final: false, pausedSince, stored: false });
    this.changed();
  }

  // Starts the form's run; the reply is the final state.
  async start(): Promise<void> {
    this.error = null;
    const id = this.newId();
    const request = buildRequest(this.form, id);
    if (request instanceof CommandError) {
      this.error = request;
      this.changed();
      return;
    }
    this.shown = id;
    this.changed();
    try {
      const run = await this.client.call("multi_host_run", { request });
      this.runs.set(run.id, { run, final: true, pausedSince: null, stored: false });
    } catch (e) {
      this.error = decodeError(e);
      const known = this.runs.get(id);
      if (!known) this.shown = null;
    }
    this.changed();
    void this.loadHistory();
  }

  shownRun(): Tracked | null {
    return this.shown ? (this.runs.get(this.shown) ?? null) : null;
  }

  secondsLeft(tracked: Tracked): number {
    if (tracked.pausedSince === null) return DECISION_LIMIT_SECS;
    return DECISION_LIMIT_SECS - (this.now() - tracked.pausedSince) / 1000;
  }

  async resume(id: string): Promise<void> {
    try {
      await this.client.call("multi_host_resume", { runId: id });
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
    }
  }

  askCancel(on: boolean): void {
    this.cancelAsked = on;
    this.changed();
  }

  async cancel(id: string): Promise<void> {
    this.cancelAsked = false;
    this.changed();
    try {
      await this.client.call("multi_host_cancel", { runId: id });
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
    }
  }

  async loadHistory(limit: number = this.historyLimit): Promise<void> {
    this.historyLimit = Math.min(200, limit);
    try {
      this.history = await this.client.call("multi_host_runs_list", { limit: this.historyLimit });
      this.historyError = null;
      // Runs still going (another window, a reload) become live views.
      for (const run of this.history) {
        if (!isActive(run.status)) continue;
        const known = this.runs.get(run.id);
        if (!known || (!known.final && known.run.ended_at < run.ended_at)) this.progress(run);
      }
    } catch (e) {
      this.historyError = decodeError(e);
    }
    this.changed();
  }

  showMore(): Promise<void> {
    return this.loadHistory(this.historyLimit + 50);
  }

  // Opens a stored run: live when it is still going, read-only otherwise.
  open(run: MultiHostRun): void {
    const known = this.runs.get(run.id);
    if (!known) this.runs.set(run.id, { run, final: !isActive(run.status), pausedSince: run.status === "paused" ? this.now() : null, stored: !isActive(run.status) });
    this.shown = run.id;
    this.changed();
  }

  // "Run again": the command and the targets, never the confirmations.
  runAgain(run: MultiHostRun): void {
    const known = new Set(this.servers.map((s) => s.id));
    this.form = {
      ...this.form,
      command: run.command,
      selected: run.results.map((r) => r.server_id).filter((id) => known.has(id)),
      productionConfirmed: false,
      destructiveConfirmed: false,
    };
    this.shown = null;
    this.scheduleReview();
    this.changed();
  }

  newRun(): void {
    this.shown = null;
    this.changed();
  }

  // For the window tests: the live runs' states.
  snapshot(): unknown {
    return [...this.runs.values()].map((t) => ({
      id: t.run.id,
      status: t.run.status,
      final: t.final,
      hosts: t.run.results.map((r) => hostState(r)),
    }));
  }
}

let model: MultiHostModel | null = null;

export function multiHostModel(client: Client): MultiHostModel {
  if (!model || model.client !== client) {
    model?.dispose();
    model = new MultiHostModel(client);
  }
  return model;
}

// "Run a command on 12 servers…" from the Servers screen. Returns the function that stops routing.
export function routeMultiHost(client: Client, openScreen: (id: "multi_host") => void): () => void {
  return handle("runOnServers", ({ ids }) => {
    const m = multiHostModel(client);
    m.set({ selected: ids, productionConfirmed: false, destructiveConfirmed: false });
    m.newRun();
    openScreen("multi_host");
  });
}
