// An interactive runbook run on one server, held by the page: the backend keeps nothing between
// the calls. Before each step the page asks whether its condition lets it run, asks the person
// to confirm where the step or the server wants it, sends the step with every earlier result,
// and applies the failure rule: a failed step ends the run (unless it continues on error), and
// with `on_failure: rollback` the successful steps are undone last first. The run is kept in
// sessionStorage, so a reload picks it up again (a step that was running then has no known
// result).
import type { OnFailure, RunbookPreview, RunbookPreviewStep, StepResult } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { isProduction } from "../../components/server_filter";
import { featureUsed } from "../../components/telemetry";
import { gateRefusal, readStatus, type StatusView } from "./approvals";

export interface RunServer {
  id: string;
  name: string;
  host: string;
  environment: string;
}

export type RunStatus =
  | "running" // a call is under way
  | "waiting" // step by step: the next step waits for "Next step"
  | "confirm" // a step or rollback waits for the person's confirmation
  | "paused" // a refusal that the person can mend (lock, revision change)
  | "success"
  | "failure"
  | "rolled_back"
  | "rollback_failed"
  | "stopped";

export const FINISHED: readonly RunStatus[] = ["success", "failure", "rolled_back", "rollback_failed", "stopped"];

export interface Confirmation {
  index: number;
  rollback: boolean;
  command: string;
  // A destructive step on a production server also needs the server's name typed.
  typeName: boolean;
}

export interface Pause {
  kind: "locked" | "revision";
  message: string;
}

// A refusal shown beside the run: an approval refusal keeps its plan hash.
export interface Refusal {
  code: string;
  field: string | null;
  message: string;
  planHash: string | null;
  correlationId: string | null;
}

export interface RunRecord {
  runbookId: string;
  runbookName: string;
  server: RunServer;
  // Names secrets (a secret variable's value is the secret's name), never holds them.
  variables: Record<string, string>;
  revision: string;
  steps: RunbookPreviewStep[];
  onFailure: OnFailure | null;
  stepByStep: boolean;
  // One entry per step in step order once it is decided (null until then).
  results: (StepResult | null)[];
  rollbacks: StepResult[];
  phase: "steps" | "rollback" | "after";
  next: number; // the step to run next
  queue: number[]; // rollbacks still to run, in order
  status: RunStatus;
  stopAfter: boolean;
  running: { index: number; rollback: boolean; startedAt: number } | null;
  confirm: Confirmation | null;
  pause: Pause | null;
  refusal: Refusal | null;
  // When the run started (RFC 3339), and its record in the run history: marked "sending" (and so
  // kept in sessionStorage) before the one runbook_record_run, so a reload never records twice.
  startedAt?: string;
  record?: "sending" | "recorded" | "failed";
  recordError?: string;
  // Whether this run's plan was held to the approval gate before a first question was asked.
  gateAsked?: boolean;
}

export const DEFAULT_LIMIT_SECS = 120;
export const RELOADED = "result unknown: the page was reloaded while it ran";
export const NOT_RUN = "not run: an earlier step failed";
export const NOT_ROLLED_BACK = "not rolled back: an earlier rollback step failed";
export const REVISION_CHANGED = "This runbook changed after it was previewed";
const STORAGE_KEY = "klv.runbookRun";

export function skippedByCondition(when: string): string {
  return `skipped: its condition is false (${when})`;
}

// "0:42"
export function clock(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

function notRun(step: RunbookPreviewStep, reason: string, rollbackOf?: number): StepResult {
  const result: StepResult = {
    name: step.name,
    command: rollbackOf === undefined ? step.command : (step.rollback?.command ?? ""),
    stdout: "",
    stderr: reason,
    exit_code: -1,
    status: "skipped",
  };
  if (rollbackOf !== undefined) result.rollback_of = rollbackOf;
  return result;
}

// The steps to undo, most recently completed first: successful results of steps with a rollback.
export function rollbackOrder(steps: readonly RunbookPreviewStep[], results: readonly (StepResult | null)[]): number[] {
  const out: number[] = [];
  for (let i = results.length - 1; i >= 0; i--) {
    const r = results[i];
    if (r && r.status === "success" && r.rollback_of === undefined && steps[i]?.rollback) out.push(i);
  }
  return out;
}

// Whether the step (or its rollback) must be confirmed on this server before it is sent.
export function needsConfirmation(step: RunbookPreviewStep, rollback: boolean, server: RunServer): boolean {
  if (rollback) return (step.rollback?.requires_confirmation ?? false) || isProduction(server.environment);
  return step.requires_confirmation;
}

export interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export class RunModel {
  run: RunRecord | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly client: Client,
    private readonly storage: Storage | null = typeof sessionStorage === "undefined" ? null : sessionStorage,
    private readonly now: () => number = () => Date.now(),
  ) {
    this.restore();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private changed(): void {
    if (this.storage) {
      if (this.run) this.storage.setItem(STORAGE_KEY, JSON.stringify(this.run));
      else this.storage.removeItem(STORAGE_KEY);
    }
    for (const fn of this.listeners) fn();
  }

  // A run kept from before a reload: a step that was running has no known result, and the run
  // waits to go on from the next step or to be stopped.
  private restore(): void {
    const text = this.storage?.getItem(STORAGE_KEY);
    if (!text) return;
    try {
      const run = JSON.parse(text) as RunRecord;
      if (run.running) {
        const { index, rollback } = run.running;
        const step = run.steps[index]!;
        const unknown: StepResult = { name: step.name, command: rollback ? (step.rollback?.command ?? "") : step.command, stdout: "", stderr: RELOADED, exit_code: -1, status: "unknown" };
        if (rollback) {
          unknown.rollback_of = index;
          run.rollbacks.push(unknown);
          run.queue = run.queue.filter((i) => i !== index);
        } else {
          run.results[index] = unknown;
          run.next = index + 1;
        }
        run.running = null;
      }
      if (run.status === "running") run.status = "waiting";
      // The call was made before the reload; whether it arrived is unknown, and twice is worse.
      if (run.record === "sending") run.record = "recorded";
      run.confirm = null;
      this.run = run;
    } catch {
      this.storage?.removeItem(STORAGE_KEY);
    }
  }

  finished(): boolean {
    return this.run !== null && FINISHED.includes(this.run.status);
  }

  // Starts a run of a valid preview of a saved runbook.
  async start(preview: RunbookPreview, runbookId: string, server: RunServer, variables: Record<string, string>, stepByStep: boolean): Promise<void> {
    if (this.run && !this.finished()) return;
    if (!preview.valid || preview.source_revision === null) return;
    this.run = {
      runbookId,
      runbookName: preview.spec.name,
      server,
      variables: { ...variables },
      revision: preview.source_revision,
      steps: preview.steps,
      onFailure: preview.spec.on_failure,
      stepByStep,
      results: preview.steps.map(() => null),
      rollbacks: [],
      phase: "steps",
      next: 0,
      queue: [],
      // Step by step asks before every step, the first included.
      status: stepByStep ? "waiting" : "running",
      stopAfter: false,
      running: null,
      confirm: null,
      pause: null,
      refusal: null,
      startedAt: new Date(this.now()).toISOString().replace(/\.\d{3}Z$/, "Z"),
    };
    featureUsed("runbook");
    this.changed();
    if (!stepByStep) await this.advance();
  }

  // Step by step: runs the next step.
  async nextStep(): Promise<void> {
    const run = this.run;
    if (!run || run.status !== "waiting") return;
    run.status = "running";
    this.changed();
    await this.advance();
  }

  // Ends the run when the running step returns (at once when none runs).
  stopAfterStep(): void {
    const run = this.run;
    if (!run || this.finished()) return;
    if (run.status === "running") {
      run.stopAfter = true;
      this.changed();
      return;
    }
    this.end("stopped");
  }

  // The confirmation dialog's answer: "Run step", or "Stop run" (nothing is sent).
  async answer(confirmed: boolean): Promise<void> {
    const run = this.run;
    if (!run || run.status !== "confirm" || !run.confirm) return;
    const { index, rollback } = run.confirm;
    run.confirm = null;
    if (!confirmed) {
      this.end("stopped");
      return;
    }
    run.status = "running";
    this.changed();
    await this.send(index, rollback, true);
  }

  // After an unlock: sends the paused step again.
  async continueRun(): Promise<void> {
    const run = this.run;
    if (!run || run.status !== "paused" || run.pause?.kind !== "locked") return;
    run.pause = null;
    run.status = "running";
    this.changed();
    await this.advance();
  }

  // Once the approval the run was refused for has come: the refused step is sent again.
  async continueApproved(): Promise<void> {
    const run = this.run;
    if (!run || run.status !== "stopped" || !run.refusal?.planHash) return;
    run.refusal = null;
    run.status = "running";
    this.changed();
    await this.advance();
  }

  // After the runbook changed: the run goes on under the new preview, its results kept.
  async previewAgain(): Promise<void> {
    const run = this.run;
    if (!run || run.status !== "paused" || run.pause?.kind !== "revision") return;
    try {
      const preview = await this.client.call("runbook_preview_saved", { runbookId: run.runbookId, variables: run.variables });
      if (preview.source_revision === null || preview.steps.length < run.next) throw new CommandError("validation.invalid_value", "the runbook no longer has the steps this run has reached");
      run.revision = preview.source_revision;
      run.steps = preview.steps;
      run.onFailure = preview.spec.on_failure;
      while (run.results.length < preview.steps.length) run.results.push(null);
      run.pause = null;
      run.status = "running";
      this.changed();
      await this.advance();
    } catch (e) {
      this.refuse(decodeError(e));
    }
  }

  // "Roll back this step" on a finished run.
  async rollbackOne(index: number): Promise<void> {
    const run = this.run;
    if (!run || !this.finished() || !run.steps[index]?.rollback || run.results[index]?.status !== "success") return;
    run.phase = "after";
    run.queue = [index];
    run.status = "running";
    this.changed();
    await this.advance();
  }

  clear(): void {
    if (this.run && !this.finished()) return;
    this.run = null;
    this.changed();
  }

  private end(status: RunStatus): void {
    const run = this.run!;
    run.status = status;
    run.running = null;
    run.confirm = null;
    this.changed();
    // A later "Roll back this step" ends the run again; it was recorded the first time.
    if (run.record === undefined) void this.recordRun();
  }

  // Records the ended run once; a failure offers Retry (retryRecord).
  private async recordRun(): Promise<void> {
    const run = this.run;
    if (!run || !this.finished() || run.startedAt === undefined) return;
    run.record = "sending";
    run.recordError = undefined;
    this.changed();
    const results = [...run.results.filter((r): r is StepResult => r !== null), ...run.rollbacks];
    try {
      await this.client.call("runbook_record_run", { runbookId: run.runbookId, serverId: run.server.id, startedAt: run.startedAt, status: run.status, results });
      if (this.run === run) run.record = "recorded";
    } catch (e) {
      if (this.run !== run) return;
      run.record = "failed";
      run.recordError = decodeError(e).message;
    }
    this.changed();
  }

  async retryRecord(): Promise<void> {
    if (this.run?.record === "failed") await this.recordRun();
  }

  private earlier(upTo: number): StepResult[] {
    return this.run!.results.slice(0, upTo).filter((r): r is StepResult => r !== null);
  }

  // Goes on until the run needs the person, waits, or ends.
  private async advance(): Promise<void> {
    const run = this.run;
    if (!run) return;
    while (run.status === "running") {
      if (run.phase === "steps") {
        if (run.next >= run.steps.length) {
          const failed = run.results.some((r) => r !== null && r.status === "failure");
          return this.end(failed ? "failure" : "success");
        }
        const index = run.next;
        const step = run.steps[index]!;
        if (step.when !== undefined) {
          let runs: boolean;
          try {
            runs = await this.client.call("runbook_step_condition", {
              runbookId: run.runbookId,
              serverId: run.server.id,
              stepIndex: index,
              variables: run.variables,
              expectedRevision: run.revision,
              earlierResults: this.earlier(index),
            });
          } catch (e) {
            const error = decodeError(e);
            if (this.pauseFor(error)) return;
            // An undecidable condition fails the step, as a failed step does.
            this.record(index, { ...notRun(step, error.message), status: "failure" });
            if (!this.afterStep(index)) return;
            continue;
          }
          if (!runs) {
            this.record(index, notRun(step, skippedByCondition(step.when)));
            run.next = index + 1;
            continue;
          }
        }
        if (needsConfirmation(step, false, run.server)) {
          // A plan the gate refuses is refused before the person is asked to confirm a step.
          if (await this.gateRefuses()) return;
          return this.ask(index, false);
        }
        await this.send(index, false, false);
        return;
      }
      const index = run.queue[0];
      if (index === undefined) {
        if (run.phase === "after") return this.end(run.status === "running" ? this.finalAfterRollbacks() : run.status);
        const failed = run.rollbacks.some((r) => r.status !== "success");
        return this.end(failed ? "rollback_failed" : "rolled_back");
      }
      const step = run.steps[index]!;
      if (needsConfirmation(step, true, run.server)) return this.ask(index, true);
      await this.send(index, true, false);
      return;
    }
  }

  // The status a finished run keeps after a single rollback.
  private finalAfterRollbacks(): RunStatus {
    const run = this.run!;
    const failed = run.results.some((r) => r !== null && r.status === "failure");
    if (run.rollbacks.some((r) => r.status !== "success")) return "rollback_failed";
    return failed ? "failure" : run.rollbacks.length ? "rolled_back" : "success";
  }

  // Once per run, before its first question: the approval this exact plan needs, when policy
  // wants one and it is not there, ends the run with the gate's words. A status that cannot be
  // read leaves the gate to the step's own call.
  private async gateRefuses(): Promise<boolean> {
    const run = this.run!;
    if (run.gateAsked) return false;
    run.gateAsked = true;
    let status: StatusView;
    try {
      status = readStatus(await this.client.call("runbook_approval_status", { runbookId: run.runbookId, serverIds: [run.server.id], variables: run.variables, purpose: null, runbookVersionId: null }));
    } catch {
      return false;
    }
    if (this.run !== run) return true;
    const message = gateRefusal(status);
    if (message === null) return false;
    run.refusal = { code: "policy.denied", field: null, message, planHash: status.hash || null, correlationId: null };
    this.end("stopped");
    return true;
  }

  private ask(index: number, rollback: boolean): void {
    const run = this.run!;
    const step = run.steps[index]!;
    run.confirm = {
      index,
      rollback,
      command: rollback ? (step.rollback?.command ?? "") : step.command,
      typeName: isProduction(run.server.environment) && (rollback ? (step.rollback?.destructive ?? false) : step.destructive),
    };
    run.status = "confirm";
    this.changed();
  }

  private record(index: number, result: StepResult): void {
    this.run!.results[index] = result;
    this.changed();
  }

  // The failure rule after step `index` has a result; false when the run stopped there.
  private afterStep(index: number): boolean {
    const run = this.run!;
    const result = run.results[index]!;
    run.next = index + 1;
    if (result.status === "failure" && !run.steps[index]!.continue_on_error) {
      for (let j = index + 1; j < run.steps.length; j++) run.results[j] = notRun(run.steps[j]!, NOT_RUN);
      run.next = run.steps.length;
      if (run.onFailure === "rollback") {
        run.phase = "rollback";
        run.queue = rollbackOrder(run.steps, run.results);
        this.changed();
        return true;
      }
      this.end("failure");
      return false;
    }
    return true;
  }

  // Pauses on a refusal the person can mend; false for any other.
  private pauseFor(error: CommandError): boolean {
    const run = this.run!;
    if (error.code === "app.locked") {
      run.pause = { kind: "locked", message: error.message };
    } else if (error.context.field === "runbook_revision") {
      run.pause = { kind: "revision", message: REVISION_CHANGED };
    } else if (error.context.policy === "execution.runbook_approval") {
      run.refusal = { code: error.code, field: error.context.field ?? null, message: error.message, planHash: error.context.plan_hash ?? null, correlationId: error.correlationId };
      this.end("stopped");
      return true;
    } else {
      return false;
    }
    run.running = null;
    run.status = "paused";
    this.changed();
    return true;
  }

  private refuse(error: CommandError): void {
    const run = this.run!;
    run.refusal = { code: error.code, field: error.context.field ?? null, message: error.message, planHash: error.context.plan_hash ?? null, correlationId: error.correlationId };
    this.changed();
  }

  private async send(index: number, rollback: boolean, confirmed: boolean): Promise<void> {
    const run = this.run!;
    const step = run.steps[index]!;
    run.running = { index, rollback, startedAt: this.now() };
    this.changed();
    let result: StepResult;
    try {
      result = await this.client.call("runbook_execute_saved_step", {
        runbookId: run.runbookId,
        serverId: run.server.id,
        stepIndex: index,
        variables: run.variables,
        expectedRevision: run.revision,
        confirmed,
        rollback,
        earlierResults: rollback ? this.earlier(run.results.length) : this.earlier(index),
      });
    } catch (e) {
      const error = decodeError(e);
      run.running = null;
      if (this.pauseFor(error)) return;
      this.refuse(error);
      result = { name: step.name, command: rollback ? (step.rollback?.command ?? "") : step.command, stdout: "", stderr: error.message, exit_code: -1, status: "failure" };
      if (rollback) result.rollback_of = index;
    }
    run.running = null;
    if (rollback) {
      run.rollbacks.push(result);
      run.queue.shift();
      if (result.status !== "success") {
        for (const rest of run.queue) run.rollbacks.push(notRun(run.steps[rest]!, NOT_ROLLED_BACK, rest));
        run.queue = [];
      }
    } else {
      run.results[index] = result;
      if (!this.afterStep(index)) return;
    }
    if (run.stopAfter) return this.end("stopped");
    const more = run.phase === "steps" ? run.next < run.steps.length : run.queue.length > 0;
    run.status = run.stepByStep && more && run.phase === "steps" ? "waiting" : "running";
    this.changed();
    await this.advance();
  }

  // What the progress line shows: "Step 3 of 7 on web-1 · 0:42 of 2:00".
  progress(): string | null {
    const run = this.run;
    if (!run?.running) return null;
    const { index, rollback, startedAt } = run.running;
    const limit = rollback ? DEFAULT_LIMIT_SECS : (run.steps[index]!.timeout_seconds ?? DEFAULT_LIMIT_SECS);
    const what = rollback ? `Rollback of step ${index + 1}` : `Step ${index + 1} of ${run.steps.length}`;
    return `${what} on ${run.server.name} · ${clock((this.now() - startedAt) / 1000)} of ${clock(limit)}`;
  }

  // For the window tests.
  snapshot(): unknown {
    return this.run ? JSON.parse(JSON.stringify(this.run)) : null;
  }
}

let model: RunModel | null = null;

export function runModel(client: Client): RunModel {
  if (!model || model.client !== client) model = new RunModel(client);
  return model;
}
