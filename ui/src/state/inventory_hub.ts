// How the inventory's screens reach each other without importing each other: the server tree and
// editor on one side, import, export and the SSH config aliases on the other. Each side
// subscribes to what it handles; a request with no subscriber yet is kept until one comes, so a
// request made while a screen is still loading is not lost.
import type { ServerInput, ServerLinksInput } from "@klv/commands";

export interface EditorDraft {
  // Fields to start the editor with; a new server when `id` is absent.
  input: Partial<ServerInput>;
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
}

type Handler<K extends keyof HubRequests> = (request: HubRequests[K]) => void;

const handlers: { [K in keyof HubRequests]?: Set<Handler<K>> } = {};
const pending: { [K in keyof HubRequests]?: HubRequests[K][] } = {};

export function request<K extends keyof HubRequests>(kind: K, value: HubRequests[K]): void {
  const set = handlers[kind] as Set<Handler<K>> | undefined;
  if (!set || set.size === 0) {
    ((pending[kind] ??= []) as HubRequests[K][]).push(value);
    return;
  }
  for (const h of set) h(value);
}

// Returns the function that unsubscribes.
export function handle<K extends keyof HubRequests>(kind: K, handler: Handler<K>): () => void {
  const set = (handlers[kind] ??= new Set() as never) as Set<Handler<K>>;
  set.add(handler);
  const waiting = pending[kind] as HubRequests[K][] | undefined;
  if (waiting?.length) {
    pending[kind] = [];
    for (const v of waiting) handler(v);
  }
  return () => set.delete(handler);
}
