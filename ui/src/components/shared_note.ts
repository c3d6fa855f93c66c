// The shared note of an organisation server: reading its conflict text into the two versions and
// the editor's state, which remembers the text shown when editing began so that a save tells the
// backend what the user started from.
import { utf8 } from "./bytes";

export const SHARED_NOTE_LIMIT = 65536;

export const READ_ONLY_TEXT = "You can read this note; only members who may change this server can edit it.";
export const CONFLICT_TEXT = "Two people changed this note at the same time. Both versions are below: keep what you want and save.";
export const CHANGED_UNDERNEATH_TEXT = "The shared note changed; Reload or keep editing.";

// The note as team_note_get gives it; anything else reads as no note.
export interface SharedNote {
  org_id: string;
  text: string;
  edited_by: string | null;
  edited_at: string | null;
  pending: boolean;
  conflict: boolean;
  editable: boolean;
}

function textOrNull(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

export function readSharedNote(value: unknown): SharedNote | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.org_id !== "string" || typeof v.text !== "string") return null;
  return {
    org_id: v.org_id,
    text: v.text,
    edited_by: textOrNull(v.edited_by),
    edited_at: textOrNull(v.edited_at),
    pending: v.pending === true,
    conflict: v.conflict === true,
    editable: v.editable === true,
  };
}

export interface NoteVersion {
  editor: string;
  // As the marker line holds it: RFC 3339 UTC, or whatever the other device wrote.
  time: string;
  text: string;
}

export interface ConflictParts {
  before: string;
  first: NoteVersion;
  second: NoteVersion;
  after: string;
}

const OPEN = "<<<<<<< ";
const CLOSE = ">>>>>>> ";

// "name (time)" of a marker line; a line without the parenthesised time is all editor.
function markerOf(line: string, lead: string): { editor: string; time: string } {
  const rest = line.slice(lead.length);
  const m = /^(.*) \(([^()]*)\)$/.exec(rest);
  return m ? { editor: m[1]!, time: m[2]! } : { editor: rest, time: "" };
}

// The two versions between the first "<<<<<<< " line, the "=======" line after it and the next
// ">>>>>>> " line. Lines end at "\n" with a "\r" before it dropped; a marker line is at least eight
// bytes. Null when the text does not hold a whole conflict in that order.
export function conflictParts(text: string): ConflictParts | null {
  const lines = text.split("\n").map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
  const open = lines.findIndex((l) => l.length >= 8 && l.startsWith(OPEN));
  if (open < 0) return null;
  let middle = -1;
  for (let i = open + 1; i < lines.length; i++)
    if (lines[i] === "=======") {
      middle = i;
      break;
    }
  if (middle < 0) return null;
  let close = -1;
  for (let i = middle + 1; i < lines.length; i++)
    if (lines[i]!.length >= 8 && lines[i]!.startsWith(CLOSE)) {
      close = i;
      break;
    }
  if (close < 0) return null;
  const join = (from: number, to: number) => lines.slice(from, to).join("\n");
  return {
    before: join(0, open),
    first: { ...markerOf(lines[open]!, OPEN), text: join(open + 1, middle) },
    second: { ...markerOf(lines[close]!, CLOSE), text: join(middle + 1, close) },
    after: join(close + 1, lines.length),
  };
}

export function noteBytes(text: string): number {
  return utf8(text).length;
}

// The editor of one server's note. `startedFrom` is the note text shown when editing began;
// `latest` a newer note that arrived while the draft held unsaved changes.
export interface NoteEditor {
  note: SharedNote;
  startedFrom: string;
  draft: string;
  latest: SharedNote | null;
  // The user chose to keep editing over a changed note.
  keptEditing: boolean;
}

export function beginEditing(note: SharedNote): NoteEditor {
  return { note, startedFrom: note.text, draft: note.text, latest: null, keptEditing: false };
}

export function isDirty(e: NoteEditor): boolean {
  return e.draft !== e.startedFrom;
}

// A note read again (after a save elsewhere, a sync, a reload): taken at once while nothing is
// unsaved, else kept aside until the user says Reload or keeps editing.
export function noteArrived(e: NoteEditor, note: SharedNote): NoteEditor {
  if (!isDirty(e)) return beginEditing(note);
  if (note.text === e.note.text) return { ...e, note: { ...note } };
  if (e.latest && note.text === e.latest.text) return { ...e, latest: note };
  return { ...e, latest: note, keptEditing: false };
}

export function changedUnderneath(e: NoteEditor): boolean {
  return e.latest !== null && !e.keptEditing;
}

export function reload(e: NoteEditor): NoteEditor {
  return beginEditing(e.latest ?? e.note);
}

export function keepEditing(e: NoteEditor): NoteEditor {
  return { ...e, keptEditing: true };
}

export function edit(e: NoteEditor, draft: string): NoteEditor {
  return { ...e, draft };
}

// The save may go out: the note is editable, something changed, the text fits, and a note that
// changed underneath was answered.
export function canSave(e: NoteEditor): boolean {
  return e.note.editable && isDirty(e) && noteBytes(e.draft) <= SHARED_NOTE_LIMIT && !changedUnderneath(e);
}

// Always with startedFrom, "" for a note nobody wrote yet; over a conflict that is the stored
// conflict text, so the resolved text replaces it.
export function saveArgs(serverId: string, e: NoteEditor): { serverId: string; text: string; startedFrom: string } {
  return { serverId, text: e.draft, startedFrom: e.startedFrom };
}

export function editedLine(note: SharedNote): string | null {
  return note.edited_by ? `Edited by ${note.edited_by}` : null;
}

// The organisation's name from access_orgs' list, the id itself while it is not listed.
export function orgName(orgs: unknown, orgId: string): string {
  if (Array.isArray(orgs))
    for (const o of orgs)
      if (typeof o === "object" && o !== null && (o as Record<string, unknown>).id === orgId) {
        const name = (o as Record<string, unknown>).name;
        if (typeof name === "string" && name.trim() !== "") return name;
      }
  return orgId;
}
