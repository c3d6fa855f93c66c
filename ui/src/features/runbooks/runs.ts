// The run history's texts: who started a run and how long it took; the trigger filter; and the
// folding of one scheduled run's rows (one per target, all with the run's start) into one group.
import type { RunbookRun, RunbookSchedule } from "@klv/commands";
import { outcomeWords } from "./schedules";
import { shortTime } from "../../components/dates";

export const FIRST_PAGE = 100;
export const MORE = 500;

export function triggerText(trigger: string): string {
  switch (trigger) {
    case "manual":
      return "by you";
    case "schedule":
      return "schedule";
    case "run_now":
      return "run now";
    case "alert":
      return "alert";
    default:
      return trigger;
  }
}

// "42 s", "3 min 5 s", "1 h 2 min"; "—" while a run has no end.
export function durationText(run: Pick<RunbookRun, "started_at" | "ended_at">): string {
  if (!run.ended_at) return "—";
  const ms = Date.parse(run.ended_at) - Date.parse(run.started_at);
  if (!Number.isFinite(ms) || ms < 0) return "—";
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

export type TriggerFilter = "all" | "manual" | "schedule" | "run_now" | "alert";
export const TRIGGER_FILTERS: readonly TriggerFilter[] = ["all", "manual", "schedule", "run_now", "alert"];

export function filterText(f: TriggerFilter): string {
  return f === "all" ? "all" : triggerText(f);
}

export function byTrigger(runs: readonly RunbookRun[], f: TriggerFilter): RunbookRun[] {
  return f === "all" ? [...runs] : runs.filter((r) => r.trigger === f);
}

export interface RunGroup {
  key: string;
  scheduleId: string;
  trigger: string;
  startedAt: string;
  runs: RunbookRun[];
}
export type RunEntry = { kind: "run"; run: RunbookRun } | { kind: "group"; group: RunGroup };

export function groupKey(scheduleId: string, startedAt: string): string {
  return `${scheduleId}@${startedAt}`;
}

// A schedule's run (by its time or by Run now) becomes one group at the place of its newest row;
// runs by hand and by alerts stay rows of their own.
export function foldRuns(runs: readonly RunbookRun[]): RunEntry[] {
  const entries: RunEntry[] = [];
  const groups = new Map<string, RunGroup>();
  for (const run of runs) {
    if (!run.schedule_id || (run.trigger !== "schedule" && run.trigger !== "run_now")) {
      entries.push({ kind: "run", run });
      continue;
    }
    const key = groupKey(run.schedule_id, run.started_at);
    const known = groups.get(key);
    if (known) {
      known.runs.push(run);
      continue;
    }
    const group: RunGroup = { key, scheduleId: run.schedule_id, trigger: run.trigger, startedAt: run.started_at, runs: [run] };
    groups.set(key, group);
    entries.push({ kind: "group", group });
  }
  return entries;
}

// The group row's counts in a fixed order: "6 success, 1 failure, 1 missed".
const COUNT_ORDER = ["running", "success", "failure", "rolled_back", "rollback_failed", "cancelled", "denied", "missed", "approval_required", "interrupted"];
export function countsText(runs: readonly RunbookRun[]): string {
  const counts = new Map<string, number>();
  for (const r of runs) counts.set(r.status, (counts.get(r.status) ?? 0) + 1);
  const order = [...COUNT_ORDER, ...[...counts.keys()].filter((k) => !COUNT_ORDER.includes(k)).sort()];
  return order
    .filter((k) => counts.has(k))
    .map((k) => `${counts.get(k)} ${outcomeWords(k)}`)
    .join(", ");
}

// The short local form of a run's time.
export function clockText(iso: string): string {
  return shortTime(iso);
}

// "Rotate logs, scheduled, 02:00 — 6 success, 1 failure, 1 missed".
export function groupText(runbookName: string, group: RunGroup): string {
  const how = group.trigger === "run_now" ? "run now" : "scheduled";
  return `${runbookName}, ${how}, ${clockText(group.startedAt)} — ${countsText(group.runs)}`;
}

// The schedule's last detail belongs to this group when its last run is this run.
export function groupDetail(group: RunGroup, schedules: readonly RunbookSchedule[]): string | null {
  const s = schedules.find((x) => x.id === group.scheduleId);
  if (!s || !s.last_run_at || !s.last_detail) return null;
  return Date.parse(s.last_run_at) === Date.parse(group.startedAt) ? s.last_detail : null;
}

// Where a run sits in the folded list: its group's key, or null for a row of its own.
export function groupOf(runId: string, entries: readonly RunEntry[]): string | null {
  for (const e of entries) if (e.kind === "group" && e.group.runs.some((r) => r.id === runId)) return e.group.key;
  return null;
}
