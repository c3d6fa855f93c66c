// How the inventory's screens reach each other without importing each other: the server tree and
// editor on one side, import, export and the SSH config aliases on the other. Each side
// subscribes to what it handles; a request with no subscriber yet is kept until one comes, so a
// request made while a screen is still loading is not lost.
import type { ServerInputIn, ServerLinksInput } from "@klv/commands";

export interface EditorDraft {
  // Fields to start the editor with; a new server when `id` is absent.
  input: Partial<ServerInputIn>;
  links?: ServerLinksInput;
  // Where the draft came from, shown above the form ("From OpenSSH config alias web").
  origin?: string;
}

export interface HubRequests {
  // Opens the server editor on a new server filled from the draft.
  openEditor: EditorDraft;
  // The inventory changed outside the tree (an import, an undo): reload servers and identities.
  inventoryChanged: { reason: string };
  // Opens the import wizard; with a path, on that file.
  openImport: { path?: string };
  // Opens the export dialog for these servers.
  openExport: { ids: string[]; label: string };
  // Shows these servers in the tree (an import's "Show imported").
  showServers: { ids: string[]; label: string };
  // Opens the Files screen on this server's home folder.
  openFiles: { serverId: string };
  // Opens the Network tools screen with the host filled in (and the server to run from).
  openNetworkTools: { host?: string; serverId?: string };
  // Opens the Tunnels screen, with a server: filtered to its tunnels.
  openTunnels: { serverId?: string };
  // Opens Server inspection on this server, on one of its tabs ("processes", "services", "disk",
  // "network", "vpn").
  openServerTools: { serverId: string; tab?: string };
  // Opens the Containers screen on this server.
  openContainers: { serverId: string };
  // Opens the Checks screen, with a server: chosen for a new check; with an editor: that tab
  // with its editor open.
  openChecks: { serverId?: string; editor?: "health" | "certificate" };
  // Opens the server editor on a saved server (the FTP pane's "Edit server").
  editServer: { serverId: string };
  // Opens the Runbooks screen with this SSH server chosen as the target.
  runRunbook: { serverId: string };
  // Opens Multi-host runs with these servers as the targets.
  runOnServers: { ids: string[] };
  // Opens Compare hosts on these servers.
  compareServers: { ids: string[] };
}

type Handler<K extends keyof HubRequests> = (request: HubRequests[K]) => void;
type AnyHandler = (request: never) => void;

const handlers = new Map<keyof HubRequests, Set<AnyHandler>>();
const pending = new Map<keyof HubRequests, unknown[]>();

export function request<K extends keyof HubRequests>(kind: K, value: HubRequests[K]): void {
  const set = handlers.get(kind);
  if (!set || set.size === 0) {
    pending.set(kind, [...(pending.get(kind) ?? []), value]);
    return;
  }
  for (const h of set) (h as Handler<K>)(value);
}

// Returns the function that unsubscribes.
export function handle<K extends keyof HubRequests>(kind: K, handler: Handler<K>): () => void {
  let set = handlers.get(kind);
  if (!set) handlers.set(kind, (set = new Set()));
  set.add(handler as AnyHandler);
  const waiting = pending.get(kind) as HubRequests[K][] | undefined;
  if (waiting?.length) {
    pending.delete(kind);
    for (const v of waiting) handler(v);
  }
  return () => {
    set.delete(handler as AnyHandler);
  };
}
