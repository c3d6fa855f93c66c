// The Edit tab's logic, without the page: the text kept per runbook in sessionStorage (a reload
// or the lock screen loses nothing), the name and description that follow the document's own
// until the person changes them, the issue marks (each issue's line, else the line of its path),
// the rule that a save over a runbook changed since it was opened asks first, and a checker that
// asks 300 ms after the last keystroke and drops replies older than the newest request.
import type { Runbook, RunbookIssue } from "@klv/commands";
import { type CommandError, decodeError } from "../../bridge/errors";
import type { Storage } from "./runbook_run";
import { Notifier } from "../../components/page_model";

export const CHECK_DELAY_MS = 300;
export const CHANGED_QUESTION = "This runbook changed since you opened it. Save over it? The other text stays in Versions.";
export const DISCARD_QUESTION = "Discard changes?";
export const BUILTIN_REFUSAL = "Built-in runbooks are updated with Kelvantrim; duplicate one to edit it.";
export const NEW_KEY = "new";
const PREFIX = "klv.runbookDraft.";

// What an editor holds: `id` null for a runbook not saved yet; `openedAt` the `updated_at` read
// when it was opened (null for a new one).
export interface Draft {
  id: string | null;
  name: string;
  description: string;
  text: string;
  nameTouched: boolean;
  descriptionTouched: boolean;
  openedAt: string | null;
  // The text as opened or last saved: the draft is unsaved while `text` differs.
  savedText: string;
  savedName: string;
  savedDescription: string;
}

export function draftOf(runbook: Runbook): Draft {
  return {
    id: runbook.id,
    name: runbook.name,
    description: runbook.description,
    text: runbook.content_yaml,
    nameTouched: false,
    descriptionTouched: false,
    openedAt: runbook.updated_at,
    savedText: runbook.content_yaml,
    savedName: runbook.name,
    savedDescription: runbook.description,
  };
}

export function newDraft(text = ""): Draft {
  return { id: null, name: "", description: "", text, nameTouched: false, descriptionTouched: false, openedAt: null, savedText: "", savedName: "", savedDescription: "" };
}

// A copy of a runbook to edit: saved without an id.
export function duplicateOf(runbook: Runbook, text = runbook.content_yaml): Draft {
  return { ...newDraft(text), name: `Copy of ${runbook.name}`, description: runbook.description, nameTouched: true, descriptionTouched: true };
}

export function unsaved(d: Draft): boolean {
  return d.text !== d.savedText || d.name !== d.savedName || d.description !== d.savedDescription;
}

// The document's own name and description, read loosely from its top level (the validator
// reads it properly; this only lets the fields follow what is typed).
export function documentHeader(text: string): { name: string | null; description: string | null } {
  const field = (key: string) => {
    const m = new RegExp(`^${key}:[ \\t]*(.*?)[ \\t]*$`, "m").exec(text);
    if (!m) return null;
    let v = m[1]!;
    const quoted = /^(["'])(.*)\1(?:\s+#.*)?$/.exec(v);
    if (quoted) return quoted[2]!;
    // A comment after a plain value is not part of it.
    v = v.replace(/\s+#.*$/, "");
    return v;
  };
  return { name: field("name"), description: field("description") };
}

// A new text: the fields the person has not changed follow the document's.
export function withText(d: Draft, text: string): Draft {
  const header = documentHeader(text);
  return {
    ...d,
    text,
    name: d.nameTouched || header.name === null ? d.name : header.name,
    description: d.descriptionTouched || header.description === null ? d.description : header.description,
  };
}

export function withName(d: Draft, name: string): Draft {
  return { ...d, name, nameTouched: true };
}
export function withDescription(d: Draft, description: string): Draft {
  return { ...d, description, descriptionTouched: true };
}

// After a save: what was sent is the new base; `updatedAt` is the row's new time. Text typed while
// the save was under way (`d` newer than `sent`) stays unsaved.
export function savedAs(d: Draft, id: string, updatedAt: string | null, sent: Draft = d): Draft {
  return { ...d, id, openedAt: updatedAt, savedText: sent.text, savedName: sent.name, savedDescription: sent.description };
}

// A save asks first when the stored row moved since the editor opened it (or it is gone).
export function changedSinceOpened(d: Draft, current: Runbook | null): boolean {
  if (d.id === null) return false;
  if (current === null) return true;
  return current.updated_at !== d.openedAt;
}

// Where an issue is, and what it is, in the editor's words: "steps[0].command" as "step 1,
// command", the reader's "missing field `command` at line 3 column 5" as "needs a `command`
// key". The line is shown beside it already, so the reader's position is dropped.
export function issuePathWords(path: string): string {
  // The parts as the path writes them: keys, [index] and ["quoted.key"].
  const parts: (string | number)[] = [];
  for (const m of path.matchAll(/([^.[\]]+)|\[(\d+)\]|\["((?:[^"\\]|\\.)*)"\]/g))
    parts.push(m[2] !== undefined ? Number(m[2]) : m[1] ?? m[3]!.replace(/\\(.)/g, "$1"));
  const words: string[] = [];
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i]!;
    const next = parts[i + 1];
    if (part === "steps" && typeof next === "number") {
      words.push(`step ${next + 1}`);
      i++;
    } else if (part === "variables" && next !== undefined) {
      words.push(`variable ${next}`);
      i++;
    } else {
      words.push(typeof part === "number" ? `item ${part + 1}` : part.replace(/_/g, " "));
    }
  }
  return words.join(", ");
}
export function issueWords(message: string): string {
  return message
    .replace(/ at line \d+ column \d+$/, "")
    .replace(/^missing field `([^`]+)`$/, "needs a `$1` key")
    .replace(/^duplicate field `([^`]+)`$/, "has `$1` twice")
    .replace(/^invalid type: (.+), expected (.+)$/, "holds $1 where $2 belongs");
}

// The line each issue is marked on: its own line, else the line of its path's key.
export interface IssueMark {
  line: number;
  message: string;
}
export function issueMarks(issues: readonly RunbookIssue[], lineOfPath: (path: string) => number): IssueMark[] {
  return issues.map((i) => ({ line: i.line ?? lineOfPath(i.path), message: issueWords(i.message) }));
}

// Unsaved drafts, one per runbook ("new" for a runbook not saved yet). With a pause, a draft is
// written once typing has stopped for that long rather than at each key (a draft holds the text
// twice, so a key in a large runbook would write megabytes); `get` and `drop` see the one
// waiting, and `flush` writes it at once (the editor closes, the page hides or is reloaded).
export const DRAFT_PAUSE_MS = 400;
export class DraftStore {
  private waiting: { key: string | null; draft: Draft } | null = null;
  private timer: unknown = null;

  constructor(
    private readonly storage: Storage | null = typeof sessionStorage === "undefined" ? null : sessionStorage,
    private readonly pause = 0,
    private readonly schedule: (fn: () => void, ms: number) => unknown = (fn, ms) => setTimeout(fn, ms),
    private readonly cancel: (t: unknown) => void = (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  ) {}
  private key(id: string | null): string {
    return PREFIX + (id ?? NEW_KEY);
  }
  get(id: string | null): Draft | null {
    if (this.waiting && this.waiting.key === id) return unsaved(this.waiting.draft) ? this.waiting.draft : null;
    const text = this.storage?.getItem(this.key(id));
    if (!text) return null;
    try {
      return JSON.parse(text) as Draft;
    } catch {
      this.storage?.removeItem(this.key(id));
      return null;
    }
  }
  // Keeps an unsaved draft; one that matches what was saved is forgotten.
  put(key: string | null, d: Draft): void {
    if (!this.storage) return;
    if (this.waiting && this.waiting.key !== key) this.flush();
    this.waiting = { key, draft: d };
    if (this.pause <= 0) return this.flush();
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = this.schedule(() => {
      this.timer = null;
      this.flush();
    }, this.pause);
  }
  // Writes the draft waiting for the pause, if any.
  flush(): void {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    const w = this.waiting;
    this.waiting = null;
    if (!w || !this.storage) return;
    if (unsaved(w.draft)) this.storage.setItem(this.key(w.key), JSON.stringify(w.draft));
    else this.storage.removeItem(this.key(w.key));
  }
  drop(key: string | null): void {
    if (this.waiting && this.waiting.key === key) {
      if (this.timer !== null) this.cancel(this.timer);
      this.timer = null;
      this.waiting = null;
    }
    this.storage?.removeItem(this.key(key));
  }
}

type Ask<T> = () => Promise<T>;

// Asks once the changes have stopped for CHECK_DELAY_MS; a reply older than the newest request is
// dropped.
export class Debounced<T> extends Notifier {
  value: T | null = null;
  error: CommandError | null = null;
  pending = false;
  private seq = 0;
  private timer: unknown = null;

  constructor(
    private readonly delay = CHECK_DELAY_MS,
    private readonly schedule: (fn: () => void, ms: number) => unknown = (fn, ms) => setTimeout(fn, ms),
    private readonly cancel: (t: unknown) => void = (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  ) {
    super();
  }

  request(ask: Ask<T>): void {
    if (this.timer !== null) this.cancel(this.timer);
    const seq = ++this.seq;
    this.pending = true;
    this.changed();
    this.timer = this.schedule(() => {
      this.timer = null;
      void this.fetch(seq, ask);
    }, this.delay);
  }
  private async fetch(seq: number, ask: Ask<T>): Promise<void> {
    try {
      const value = await ask();
      if (seq !== this.seq) return;
      this.value = value;
      this.error = null;
    } catch (e) {
      if (seq !== this.seq) return;
      this.error = decodeError(e);
    }
    this.pending = false;
    this.changed();
  }
  reset(): void {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    this.seq++;
    this.value = null;
    this.error = null;
    this.pending = false;
    this.changed();
  }
}
