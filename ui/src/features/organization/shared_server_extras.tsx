// What a shared server's row on the Organization screen adds: the colleagues on it now and a
// "Shared note" link that opens the server's shared note in a dialog.
import { useState } from "preact/hooks";
import type { PresenceMember } from "../../components/presence";
import { PresenceChips } from "../../components/presence_chips";
import { SharedNoteDialog } from "../../components/shared_note_dialog";

export function SharedServerExtras({ serverId, members, name }: { serverId: string | null; members: PresenceMember[] | undefined; name: string }) {
  const [open, setOpen] = useState(false);
  if (!serverId) return null;
  return (
    <span class="shared-server-extras">
      {members && members.length > 0 && <PresenceChips members={members} />}
      <button type="button" class="link small" data-action="shared-note" onClick={() => setOpen(true)}>
        Shared note
      </button>
      {open && <SharedNoteDialog serverId={serverId} name={name} close={() => setOpen(false)} />}
    </span>
  );
}
