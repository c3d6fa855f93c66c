// The Snippets screen's logic: the filter over label, command and tags, the form as the save
// command's input, a refusal placed beside the field it is about, and conflict copies paired
// with the snippet they were copied beside.
import type { CommandSnippet, CommandSnippetInputIn } from "@klv/commands";
import { isConflictCopy, originalOf } from "../../components/conflict_copy";

export const DELETE_QUESTION = "Delete this snippet?";

export interface SnippetForm {
  id: string | null;
  label: string;
  command: string;
  tags: string;
}

export type SnippetField = "label" | "command" | "tags";

export function newForm(): SnippetForm {
  return { id: null, label: "", command: "", tags: "" };
}

export function formOf(s: CommandSnippet): SnippetForm {
  return { id: s.id, label: s.label, command: s.command, tags: s.tags.join(", ") };
}

export function inputOf(form: SnippetForm): CommandSnippetInputIn {
  const tags = form.tags
    .split(",")
    .map((t) => t.trim())
    .filter((t) => t.length > 0);
  return { id: form.id, label: form.label, command: form.command, tags };
}

// Case-insensitive; every word of the filter must be found in the label, command or a tag.
export function matches(s: CommandSnippet, filter: string): boolean {
  const words = filter.toLowerCase().split(/\s+/).filter((w) => w.length > 0);
  if (words.length === 0) return true;
  const hay = [s.label, s.command, ...s.tags].join("\n").toLowerCase();
  return words.every((w) => hay.includes(w));
}

export function visible(list: readonly CommandSnippet[], filter: string): CommandSnippet[] {
  return list.filter((s) => matches(s, filter));
}

// Which field a refusal of the save is about; null for one that belongs to the whole form.
export function refusedField(message: string): SnippetField | null {
  const m = message.toLowerCase();
  if (m.startsWith("snippet label") || m.includes("label")) return "label";
  if (m.startsWith("snippet command") || m.includes("command")) return "command";
  if (m.includes("tag")) return "tags";
  return null;
}

export function isCopy(s: CommandSnippet): boolean {
  return isConflictCopy(s.label);
}

export function otherVersion(s: CommandSnippet, list: readonly CommandSnippet[]): CommandSnippet | null {
  return originalOf(s, list, (x) => x.label);
}

// The selection after the list was read again: the same snippet when it is still there, else
// the one now at its place, else none.
export function keepSelection(before: string | null, oldList: readonly CommandSnippet[], newList: readonly CommandSnippet[]): string | null {
  if (before === null) return null;
  if (newList.some((s) => s.id === before)) return before;
  const at = oldList.findIndex((s) => s.id === before);
  if (at < 0 || newList.length === 0) return null;
  return newList[Math.min(at, newList.length - 1)]?.id ?? null;
}

// Whether the record an open editor started from changed underneath it.
export function changedUnderneath(form: SnippetForm, base: CommandSnippet | null, now: readonly CommandSnippet[]): boolean {
  if (form.id === null || base === null) return false;
  const current = now.find((s) => s.id === form.id);
  if (!current) return true;
  return current.updated_at !== base.updated_at;
}
