// The Schedules screen's logic: the editor's form and the ScheduleInput it sends, the review that
// holds only for the form it was made of, and the texts of the list.
import type { CatchUp, RunbookRun, RunbookSchedule, ScheduleInputIn, ScheduleReview } from "@klv/commands";

export const MAX_TARGETS = 50;
export const CHANGED_BADGE = "Runbook changed — review again";
export const CHANGED_SWITCH = "the runbook changed since this schedule was reviewed; open it and save it again";
export const GONE = "runbook no longer here";

export const CRON_PRESETS: readonly { label: string; cron: string }[] = [
  { label: "Every hour", cron: "0 * * * *" },
  { label: "Every day at 02:00", cron: "0 2 * * *" },
  { label: "Weekdays at 09:00", cron: "0 9 * * 1-5" },
  { label: "Sundays at 03:00", cron: "0 3 * * 0" },
  { label: "First of the month at 04:00", cron: "0 4 1 * *" },
];

export interface RollingForm {
  on: boolean;
  size: string; // a number of targets, or of percent
  unit: "count" | "percent";
  pause: string; // seconds
  maxFailures: string; // "" for none
  maxFailurePercent: string;
}

export interface ScheduleForm {
  id: string | null;
  runbookId: string;
  // null: the version current at save.
  versionId: string | null;
  serverIds: string[];
  cron: string;
  variables: Record<string, string>;
  catchUp: CatchUp;
  rolling: RollingForm;
  allowUnattended: boolean;
  allowProduction: boolean;
  enabled: boolean;
}

export function emptyForm(runbookId = ""): ScheduleForm {
  return {
    id: null,
    runbookId,
    versionId: null,
    serverIds: [],
    cron: "0 2 * * *",
    variables: {},
    catchUp: "skip",
    rolling: { on: false, size: "1", unit: "count", pause: "0", maxFailures: "", maxFailurePercent: "" },
    allowUnattended: false,
    allowProduction: false,
    enabled: true,
  };
}

export function formOf(s: RunbookSchedule): ScheduleForm {
  const r = s.rolling;
  return {
    id: s.id,
    runbookId: s.runbook_id,
    versionId: s.runbook_version_id,
    serverIds: [...s.server_ids],
    cron: s.cron,
    variables: { ...s.variables },
    catchUp: s.catch_up,
    rolling: r
      ? {
          on: true,
          size: String("count" in r.batch ? r.batch.count : r.batch.percent),
          unit: "count" in r.batch ? "count" : "percent",
          pause: String(r.pause_seconds),
          maxFailures: r.max_failures === null ? "" : String(r.max_failures),
          maxFailurePercent: r.max_failure_percent === null ? "" : String(r.max_failure_percent),
        }
      : emptyForm().rolling,
    allowUnattended: s.allow_unattended_confirmations,
    allowProduction: s.allow_production,
    enabled: true,
  };
}

// A number field as typed: a whole number, or NaN for the backend to refuse on its field.
function whole(text: string): number {
  const t = text.trim();
  return /^-?\d+$/.test(t) ? Number(t) : Number.NaN;
}
function optional(text: string): number | null {
  return text.trim() === "" ? null : whole(text);
}

export function addTarget(form: ScheduleForm, id: string): ScheduleForm {
  if (form.serverIds.includes(id) || form.serverIds.length >= MAX_TARGETS) return form;
  return { ...form, serverIds: [...form.serverIds, id] };
}
export function removeTarget(form: ScheduleForm, id: string): ScheduleForm {
  return { ...form, serverIds: form.serverIds.filter((s) => s !== id) };
}

// What the backend reads; the cron text is sent trimmed.
export function toInput(form: ScheduleForm): ScheduleInputIn {
  const r = form.rolling;
  const size = whole(r.size);
  return {
    id: form.id,
    runbook_id: form.runbookId,
    runbook_version_id: form.versionId,
    server_ids: [...form.serverIds],
    cron: form.cron.trim(),
    variables: { ...form.variables },
    enabled: form.enabled,
    allow_unattended_confirmations: form.allowUnattended,
    allow_production: form.allowProduction,
    catch_up: form.catchUp,
    rolling: r.on
      ? {
          batch: r.unit === "count" ? { count: size } : { percent: size },
          pause_seconds: r.pause.trim() === "" ? 0 : whole(r.pause),
          max_failures: optional(r.maxFailures),
          max_failure_percent: optional(r.maxFailurePercent),
        }
      : null,
  };
}

// The review made of one form: it holds while the form sends the same input.
export interface HeldReview {
  key: string;
  review: ScheduleReview;
}
export function reviewKey(form: ScheduleForm): string {
  // The switch itself is not part of the plan the review shows.
  return JSON.stringify({ ...toInput(form), enabled: undefined });
}
export function currentReview(held: HeldReview | null, form: ScheduleForm): ScheduleReview | null {
  return held && held.key === reviewKey(form) ? held.review : null;
}

export function versionText(s: RunbookSchedule): string | null {
  if (s.runbook_version === null) return null;
  if (s.latest_version !== null && s.runbook_version < s.latest_version) return `version ${s.runbook_version} of ${s.latest_version}`;
  return `version ${s.runbook_version}`;
}

export function rollingText(r: RunbookSchedule["rolling"]): string {
  if (!r) return "all at once";
  const batch = "count" in r.batch ? `batches of ${r.batch.count}` : `batches of ${r.batch.percent}%`;
  const parts = [batch];
  if (r.pause_seconds > 0) parts.push(`${r.pause_seconds} s apart`);
  if (r.max_failures !== null) parts.push(`stop after ${r.max_failures} failed`);
  if (r.max_failure_percent !== null) parts.push(`stop after ${r.max_failure_percent}% failed`);
  return parts.join(", ");
}

export function catchUpText(c: CatchUp): string {
  return c === "run_once" ? "runs once after a missed time" : "skips missed times";
}

export function failureRuleText(onFailure: ScheduleReview["on_failure"]): string {
  return onFailure === "rollback" ? "a failed step rolls back the steps before it" : "a failed step stops the run";
}

// A run's outcome in the operator's words; an unknown status is shown as it is stored.
const OUTCOME_WORDS: Record<string, string> = {
  success: "success",
  failure: "failure",
  rolled_back: "rolled back",
  rollback_failed: "rollback failed",
  cancelled: "cancelled",
  denied: "denied",
  missed: "missed",
  approval_required: "needs approval",
  running: "running",
  interrupted: "interrupted",
};
export function outcomeWords(status: string): string {
  return OUTCOME_WORDS[status] ?? status.replace(/_/g, " ");
}

// How many targets of a schedule run now: its rows still "running".
export function runningCount(scheduleId: string, runs: readonly RunbookRun[]): number {
  return runs.filter((r) => r.schedule_id === scheduleId && r.status === "running").length;
}

// Every schedule's running count, for the list and the page's tests.
export function runningCounts(schedules: readonly RunbookSchedule[], runs: readonly RunbookRun[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const s of schedules) counts[s.id] = runningCount(s.id, runs);
  return counts;
}

// "Running on 3 of 8 targets"; null while nothing of the schedule runs.
export function runningText(s: Pick<RunbookSchedule, "id" | "server_ids">, runs: readonly RunbookRun[]): string | null {
  const n = runningCount(s.id, runs);
  if (n === 0) return null;
  const of = Math.max(n, s.server_ids.length);
  return `Running on ${n} of ${of} target${of === 1 ? "" : "s"}`;
}

// How often the list reads the runs again while any of its schedules runs.
export const RUNNING_POLL_MS = 5000;
