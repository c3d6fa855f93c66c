// The shared note of one server in a dialog, for the screens that do not show it inline, and
// whether a server has one (so that the palette offers "Shared note of this server" only then).
import { useEffect, useState } from "preact/hooks";
import type { Client } from "../bridge/client";
import { SharedNoteEditor } from "./shared_note.tsx";
import { readSharedNote } from "./shared_note.ts";

export const SHARED_NOTE_ACTION = "Shared note of this server";

export function SharedNoteDialog({ serverId, name, close }: { serverId: string; name: string; close: () => void }) {
  return (
    <div class="dialog-backdrop">
      <div
        class="dialog shared-note-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="shared-note-dialog-title"
        id="shared-note-dialog"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            close();
          }
        }}
      >
        <h3 id="shared-note-dialog-title">Shared note of {name}</h3>
        <SharedNoteEditor serverId={serverId} />
        <div class="actions">
          <button type="button" id="shared-note-dialog-close" autoFocus onClick={close}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

// Whether the server is shared through an organisation here (team_note_get gives a note).
export function useHasSharedNote(client: Client, serverId: string | null): boolean {
  const [has, setHas] = useState(false);
  useEffect(() => {
    setHas(false);
    if (!serverId) return;
    let live = true;
    const read = () =>
      void client.call("team_note_get", { serverId }).then(
        (raw) => live && setHas(readSharedNote(raw) !== null),
        () => live && setHas(false),
      );
    read();
    const off = client.on("team-access-changed", read);
    return () => {
      live = false;
      off();
    };
  }, [client, serverId]);
  return has;
}
