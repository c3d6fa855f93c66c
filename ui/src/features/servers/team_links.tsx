// What the Servers screen says of an own server an organisation's inventory links to ("In
// {organisation}'s inventory", and in the editor that saving updates the shared entry), and the
// detail pane's Linux accounts… of an own server without a jump host. Every text from a server or
// an organisation is rendered as text.
import { useEffect, useState } from "preact/hooks";
import type { Client } from "../../bridge/client";
import { decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";

export const SHARED_ENTRY_NOTE = "Changes saved here update the shared entry.";
export const inventoryBadge = (org: string): string => `In ${org}'s inventory`;

// The organisations whose inventory on this device links to the server, by name.
async function linkedOrgs(client: Client, serverId: string): Promise<string[]> {
  let orgs: { id: string; name: string }[];
  try {
    orgs = await client.call("access_orgs");
  } catch {
    return [];
  }
  const names = await Promise.all(
    orgs.map(async (o) => {
      try {
        const entries = await client.call("access_inventory_list", { orgId: o.id });
        return entries.some((e) => e.linked_server_id === serverId) ? [o.name] : [];
      } catch {
        // An organisation whose inventory this device does not hold links nothing.
        return [];
      }
    }),
  );
  return names.flat();
}

function useLinkedOrgs(serverId: string | null | undefined): string[] {
  const shell = useShell();
  const [orgs, setOrgs] = useState<string[]>([]);
  useEffect(() => {
    setOrgs([]);
    if (!serverId) return;
    let live = true;
    void linkedOrgs(shell.client, serverId).then((names) => live && setOrgs(names));
    return () => {
      live = false;
    };
  }, [shell.client, serverId]);
  return orgs;
}

export function InventoryBadges({ serverId }: { serverId: string }) {
  const orgs = useLinkedOrgs(serverId);
  return (
    <>
      {orgs.map((o) => (
        <span key={o} class="badge inventory-badge" data-role="inventory-badge">
          {inventoryBadge(o)}
        </span>
      ))}
    </>
  );
}

export function SharedEntryNote({ serverId }: { serverId: string | null | undefined }) {
  const orgs = useLinkedOrgs(serverId);
  if (orgs.length === 0) return null;
  return (
    <p class="notice" id="editor-shared-entry">
      {orgs.map(inventoryBadge).join(" · ")}. {SHARED_ENTRY_NOTE}
    </p>
  );
}

// Linux accounts…: the server's accounts with their uid, or the listing's refusal as given.
export function LinuxAccounts({ serverId }: { serverId: string }) {
  const shell = useShell();
  const [routed, setRouted] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [accounts, setAccounts] = useState<{ name: string; uid: number }[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setAccounts(null);
    setError(null);
    void shell.client.call("server_route_get", { serverId }).then(
      (r) => live && setRouted(r.hops.length > 0 || r.legacy),
      () => live && setRouted(false),
    );
    return () => {
      live = false;
    };
  }, [shell.client, serverId]);
  if (routed !== false) return null;
  const list = async () => {
    setBusy(true);
    setError(null);
    try {
      setAccounts(await shell.client.call("access_server_accounts", { serverId }));
    } catch (e) {
      setAccounts(null);
      setError(decodeError(e).message);
    }
    setBusy(false);
  };
  return (
    <div id="detail-linux-accounts">
      <button type="button" id="detail-linux-accounts-list" disabled={busy} onClick={() => void list()}>
        {busy ? "Listing…" : "Linux accounts…"}
      </button>
      {error && (
        <p class="error-text" id="detail-linux-accounts-error">
          {error}
        </p>
      )}
      {accounts && (
        <table class="entries" id="detail-linux-accounts-table">
          <thead>
            <tr>
              <th>Name</th>
              <th>uid</th>
            </tr>
          </thead>
          <tbody>
            {accounts.map((a) => (
              <tr key={a.name} data-account={a.name}>
                <td class="mono">{a.name}</td>
                <td>{a.uid}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
