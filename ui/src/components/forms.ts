// Form logic the screens share, kept apart from the components so that it can be tested
// without a page: what a form refuses before it calls the backend, and how a refusal maps back
// onto the form.
import type { AppSettings, AuditQueryIn } from "@klv/commands";
import type { CommandError } from "../bridge/errors";

// The field a refusal names (a DomainError's context "field"), if any.
export function errorField(error: CommandError | null): string | null {
  return error?.context["field"] ?? null;
}

export interface PassphraseDraft {
  current: string;
  next: string;
  confirm: string;
}

// What the page checks itself before it sends a new passphrase: the rules of length and
// strength are the backend's, whose message is shown as it comes.
export function passphraseProblem(draft: PassphraseDraft, needsCurrent: boolean): string | null {
  if (needsCurrent && draft.current === "") return "Enter the current passphrase.";
  if (draft.next === "") return "Enter the new passphrase.";
  if (draft.next !== draft.confirm) return "The two new passphrases differ.";
  return null;
}

export const RESET_WORD = "RESET";
export function resetConfirmed(typed: string): boolean {
  return typed === RESET_WORD;
}

// Seconds until a throttled unlock may be tried again, from the refusal's context.
export function retryAfterSecs(error: CommandError | null): number | null {
  if (!error || error.code !== "app_lock.throttled") return null;
  const secs = Number.parseInt(error.context["retry_secs"] ?? "", 10);
  return Number.isFinite(secs) && secs > 0 ? secs : null;
}

// ---- settings ----

export type SettingKey = keyof AppSettings;

// The members that differ between the stored settings and the draft.
export function changedSettings(saved: AppSettings, draft: AppSettings): SettingKey[] {
  return (Object.keys(draft) as SettingKey[]).filter((key) => JSON.stringify(saved[key]) !== JSON.stringify(draft[key]));
}

// A whole number typed into a field, or a message. Ranges are the backend's to judge; this only
// keeps text that is no number from reaching it.
export function parseWhole(text: string, max = Number.MAX_SAFE_INTEGER): { value: number } | { problem: string } {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return { problem: "Enter a whole number." };
  const value = Number(trimmed);
  if (!Number.isSafeInteger(value) || value > max) return { problem: `Enter a number up to ${max}.` };
  return { value };
}

// An optional path: empty text is no path.
export function optionalText(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

// ---- audit log ----

export interface AuditFilter {
  from: string; // a date (yyyy-mm-dd) or a full RFC 3339 time, or empty
  to: string;
  action: string;
  outcome: string;
  serverId: string;
  text: string;
}
export const EMPTY_FILTER: AuditFilter = { from: "", to: "", action: "", outcome: "", serverId: "", text: "" };
export const PAGE_SIZE = 50;

// A date alone means the start of that day for "from" and its end for "to", in UTC.
function timeBound(text: string, end: boolean): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  if (/^\d{4}-\d{2}-\d{2}$/.test(trimmed)) return `${trimmed}T${end ? "23:59:59.999" : "00:00:00.000"}Z`;
  return trimmed;
}

// The query the backend takes: empty filters are left out.
export function auditQuery(filter: AuditFilter, offset: number, limit = PAGE_SIZE): AuditQueryIn {
  const query: AuditQueryIn = { offset, limit };
  const from = timeBound(filter.from, false);
  const to = timeBound(filter.to, true);
  if (from) query.from = from;
  if (to) query.to = to;
  for (const [key, value] of [
    ["action", filter.action],
    ["outcome", filter.outcome],
    ["server_id", filter.serverId],
    ["text", filter.text],
  ] as const) {
    const trimmed = value.trim();
    if (trimmed !== "") query[key] = trimmed;
  }
  return query;
}

export interface PageInfo {
  first: number; // 1-based index of the first entry shown; 0 when there is none
  last: number;
  total: number;
  previous: number | null; // offset of the previous page
  next: number | null;
}

export function pageInfo(offset: number, shown: number, total: number, limit: number): PageInfo {
  return {
    first: shown === 0 ? 0 : offset + 1,
    last: offset + shown,
    total,
    previous: offset > 0 ? Math.max(0, offset - limit) : null,
    next: offset + shown < total ? offset + limit : null,
  };
}

// The file name the export dialog proposes.
export function exportFileName(format: "csv" | "json", now: Date): string {
  const day = now.toISOString().slice(0, 10);
  return `kelvantrim-audit-${day}.${format}`;
}
