// The shared note of one organisation server, read and edited together by the organisation's
// members. Every text in it comes from other people and is rendered as text.
import { useEffect, useState } from "preact/hooks";
import type { CommandError } from "../bridge/errors";
import { decodeError } from "../bridge/errors";
import { useShell } from "./context";
import { ErrorLine } from "./error_line";
import { FieldError } from "./field_error";
import {
  CHANGED_UNDERNEATH_TEXT,
  CONFLICT_TEXT,
  READ_ONLY_TEXT,
  SHARED_NOTE_LIMIT,
  beginEditing,
  canSave,
  changedUnderneath,
  conflictParts,
  edit,
  editedLine,
  keepEditing,
  noteArrived,
  noteBytes,
  orgName,
  readSharedNote,
  reload,
  saveArgs,
  type NoteEditor,
  type NoteVersion,
} from "./shared_note.ts";
import { Time } from "./time";

function Version({ version, which, onKeep }: { version: NoteVersion; which: string; onKeep: () => void }) {
  return (
    <div class="shared-note-version" data-version={which}>
      <p class="muted">
        {version.editor} {version.time ? <Time value={version.time} /> : null}
      </p>
      <pre class="shared-note-text">{version.text}</pre>
      <button type="button" class="small" data-action="keep-version" onClick={onKeep}>
        Keep this version
      </button>
    </div>
  );
}

export function SharedNoteEditor({ serverId }: { serverId: string }) {
  const shell = useShell();
  const [editor, setEditor] = useState<NoteEditor | null>(null);
  const [orgs, setOrgs] = useState<unknown>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);

  const load = async (fresh: boolean) => {
    try {
      const note = readSharedNote(await shell.client.call("team_note_get", { serverId }));
      setEditor((e) => (note === null ? null : e && !fresh ? noteArrived(e, note) : beginEditing(note)));
    } catch (e) {
      setError(decodeError(e));
    }
  };
  useEffect(() => {
    setEditor(null);
    void load(true);
    shell.client.call("access_orgs").then(setOrgs, () => setOrgs(null));
    const offs = [shell.client.on("team-access-changed", () => void load(false)), shell.client.on("sync-applied", () => void load(false))];
    return () => offs.forEach((off) => off());
  }, [serverId]);

  if (!editor) return error ? <ErrorLine error={error} /> : null;
  const note = editor.note;
  const parts = note.conflict ? conflictParts(note.text) : null;
  const bytes = noteBytes(editor.draft);
  const edited = editedLine(note);

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const stored = readSharedNote(await shell.client.call("team_note_save", saveArgs(serverId, editor)));
      if (stored) setEditor(beginEditing(stored));
    } catch (e) {
      setError(decodeError(e));
    }
    setBusy(false);
  };

  return (
    <section class="detail-section shared-note" id="shared-note" data-org={note.org_id}>
      <h4>Shared note — {orgName(orgs, note.org_id)}</h4>
      {edited && (
        <p class="muted" id="shared-note-edited">
          {edited} <Time value={note.edited_at} />
        </p>
      )}
      {note.pending && (
        <p class="muted" id="shared-note-pending">
          Waiting to upload
        </p>
      )}
      {!note.editable ? (
        <>
          <p class="muted" id="shared-note-read-only">
            {READ_ONLY_TEXT}
          </p>
          <pre class="shared-note-text" id="shared-note-text">
            {note.text}
          </pre>
        </>
      ) : (
        <>
          {note.conflict && (
            <p class="warning" id="shared-note-conflict">
              {CONFLICT_TEXT}
            </p>
          )}
          {parts && (
            <div class="shared-note-versions" id="shared-note-versions">
              <Version version={parts.first} which="first" onKeep={() => setEditor(edit(editor, parts.first.text))} />
              <Version version={parts.second} which="second" onKeep={() => setEditor(edit(editor, parts.second.text))} />
            </div>
          )}
          {changedUnderneath(editor) && (
            <p class="warning" id="shared-note-changed">
              {CHANGED_UNDERNEATH_TEXT}{" "}
              <button type="button" class="small" id="shared-note-reload" onClick={() => setEditor(reload(editor))}>
                Reload
              </button>{" "}
              <button type="button" class="small" id="shared-note-keep" onClick={() => setEditor(keepEditing(editor))}>
                Keep editing
              </button>
            </p>
          )}
          <textarea id="shared-note-draft" rows={6} value={editor.draft} onInput={(e) => setEditor(edit(editor, e.currentTarget.value))} />
          <FieldError error={error} field="text" prefix="shared-note-error-" />
          <FieldError error={error} field="server_id" prefix="shared-note-error-" />
          <div class="notes-foot">
            <span class={bytes > SHARED_NOTE_LIMIT ? "problem" : "muted"} id="shared-note-bytes">
              {bytes} of {SHARED_NOTE_LIMIT} bytes
            </span>
            <button type="button" id="shared-note-save" disabled={busy || !canSave(editor)} onClick={() => void save()}>
              Save
            </button>
          </div>
        </>
      )}
      {error && error.context.field !== "text" && error.context.field !== "server_id" && <ErrorLine error={error} />}
    </section>
  );
}
