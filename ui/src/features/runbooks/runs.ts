// The run history's texts: who started a run and how long it took.
import type { RunbookRun } from "@klv/commands";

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
