// Organization › Inventory's actions: for owners and administrators Add a server… (one of the
// user's own servers, those granted by an organisation or reached through a jump host listed
// disabled with the reason) and Remove… per entry; for everyone Link… (one of the user's own
// servers) and Unlink. Refusals are shown as the backend gives them.
import { useEffect, useState } from "preact/hooks";
import type { Server } from "@klv/commands";
import { decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { useSubscription } from "../../components/subscription";
import { inventoryNote, removeEntryQuestion, shareRefusal } from "./grants";
import type { InventoryEntry } from "./organization";
import { focusOnOpen } from "../../components/dialog_focus";

const failure = (e: unknown): string => decodeError(e).message;

// The answer of the last inventory action, above the list.
export function InventoryAnswer() {
  useSubscription(inventoryNote);
  const n = inventoryNote.value;
  if (!n) return null;
  return (
    <p class={n.ok ? "note" : "error"} id="org-inventory-answer" role="status">
      {n.text}
    </p>
  );
}

export function InventoryAdd({ orgId, orgName, servers, managed, onChanged }: { orgId: string; orgName: string; servers: Server[]; managed: string[]; onChanged: () => void }) {
  const shell = useShell();
  const [open, setOpen] = useState(false);
  const [routed, setRouted] = useState<Record<string, boolean>>({});
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!open) return;
    let live = true;
    // Whether each server is reached through a jump host, for the reason beside it.
    void Promise.all(
      servers.map(async (s) => {
        try {
          const r = await shell.client.call("server_route_get", { serverId: s.id });
          return [s.id, r.hops.length > 0 || r.legacy] as const;
        } catch {
          return [s.id, false] as const;
        }
      }),
    ).then((pairs) => live && setRouted(Object.fromEntries(pairs)));
    return () => {
      live = false;
    };
  }, [open, servers]);
  const add = async (s: Server) => {
    setBusy(true);
    try {
      await shell.client.call("access_inventory_add", { orgId, serverId: s.id });
      inventoryNote.set({ ok: true, text: `${s.name} was added to ${orgName}'s inventory.` });
      setOpen(false);
      onChanged();
    } catch (e) {
      inventoryNote.set({ ok: false, text: failure(e) });
    }
    setBusy(false);
  };
  return (
    <>
      <button type="button" id="org-inventory-add" onClick={() => setOpen(true)}>
        Add a server…
      </button>
      {open && (
        <div class="dialog-backdrop">
          <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="org-inventory-add-title" id="org-inventory-add-dialog">
            <h3 id="org-inventory-add-title">Add a server to {orgName}'s inventory</h3>
            <InventoryAnswer />
            <table class="entries">
              <tbody>
                {servers.map((s) => {
                  const why = shareRefusal(managed.includes(s.id), routed[s.id] === true);
                  return (
                    <tr key={s.id} data-server={s.id}>
                      <td>{s.name}</td>
                      <td class="mono">
                        {s.host}:{s.port}
                      </td>
                      <td>
                        <button type="button" class="small" data-action="add" disabled={busy || why !== null} onClick={() => void add(s)}>
                          Add
                        </button>
                        {why && <span class="hint" data-role="why"> {why}</span>}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
            <div class="actions">
              <button type="button" id="org-inventory-add-cancel" disabled={busy} onClick={() => setOpen(false)}>
                Close
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}

export function InventoryRowActions({
  orgId,
  orgName,
  entry,
  admin,
  servers,
  managed,
  onChanged,
}: {
  orgId: string;
  orgName: string;
  entry: InventoryEntry;
  admin: boolean;
  servers: Server[];
  managed: string[];
  onChanged: () => void;
}) {
  const shell = useShell();
  const [linking, setLinking] = useState(false);
  const [choice, setChoice] = useState("");
  const [removing, setRemoving] = useState(false);
  const [busy, setBusy] = useState(false);
  const own = servers.filter((s) => !managed.includes(s.id));
  const run = async (what: () => Promise<unknown>, done: string) => {
    setBusy(true);
    try {
      await what();
      inventoryNote.set({ ok: true, text: done });
      setLinking(false);
      setRemoving(false);
      onChanged();
    } catch (e) {
      inventoryNote.set({ ok: false, text: failure(e) });
    }
    setBusy(false);
  };
  return (
    <span class="row-actions">
      {entry.linked_server_id === null ? (
        <button type="button" class="small" data-action="link" onClick={() => setLinking(!linking)}>
          Link…
        </button>
      ) : (
        <button type="button" class="small" data-action="unlink" disabled={busy} onClick={() => void run(() => shell.client.call("access_inventory_unlink", { orgId, serverRef: entry.server_ref }), `${entry.name} is no longer linked on this computer.`)}>
          Unlink
        </button>
      )}
      {admin && (
        <button type="button" class="small danger" data-action="remove" onClick={() => setRemoving(true)}>
          Remove…
        </button>
      )}
      {linking && (
        <span data-role="link-form">
          {" "}
          <select data-role="link-server" value={choice} onChange={(e) => setChoice(e.currentTarget.value)}>
            <option value="">Choose your server…</option>
            {own.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name} ({s.host}:{s.port})
              </option>
            ))}
          </select>{" "}
          <button
            type="button"
            class="small"
            data-action="link-confirm"
            disabled={busy || choice === ""}
            onClick={() => void run(() => shell.client.call("access_inventory_link", { orgId, serverRef: entry.server_ref, serverId: choice }), `${entry.name} is linked on this computer.`)}
          >
            Link
          </button>
        </span>
      )}
      {removing && (
        <span class="confirm" role="alertdialog" data-role="remove-confirm">
          {" "}
          <span data-role="remove-text">{removeEntryQuestion(entry.name, orgName)}</span>{" "}
          <button type="button" class="small danger" data-action="remove-yes" disabled={busy} onClick={() => void run(() => shell.client.call("access_inventory_remove", { orgId, serverRef: entry.server_ref }), `${entry.name} was removed from ${orgName}'s inventory.`)}>
            Remove
          </button>{" "}
          <button type="button" class="small" onClick={() => setRemoving(false)}>
            Cancel
          </button>
        </span>
      )}
    </span>
  );
}
