// The page's one inventory: every saved server and the identities overview, loaded when the
// Servers screen first opens, and read again after changes the page made in bulk, on window
// focus once the last load is older than 2 s, after an unlock, and on request. No event tells of
// changes made elsewhere (the command line, sync), hence the focus rule.
import type { Server } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { EMPTY_OVERVIEW, readOverview, storedLinks, type Overview } from "./overview";
import { groupKey, indexServers, normalizePath, pathChain, type Grouping, type Indexed } from "./tree";
import { formFromServer, newForm, type EditorForm } from "./forms";
import { handle } from "../../components/inventory_hub";

export const FOCUS_RELOAD_MS = 2000;

export interface LoadMarks {
  // Milliseconds, from performance.now(): the call, its reply, the index, the first render.
  started: number;
  replied: number;
  indexed: number;
  rendered: number | null;
}

export interface InventoryView {
  loaded: boolean;
  loading: boolean;
  servers: readonly Server[];
  items: readonly Indexed[];
  overview: Overview;
  error: CommandError | null;
  // A counter that changes with every load, for memoised work over the items.
  generation: number;
}

export class InventoryStore {
  private view: InventoryView = { loaded: false, loading: false, servers: [], items: [], overview: EMPTY_OVERVIEW, error: null, generation: 0 };
  private readonly listeners = new Set<(v: InventoryView) => void>();
  private lastLoad = 0;
  private inflight: Promise<void> | null = null;
  private again = false;
  marks: LoadMarks | null = null;

  // What outlives the screens: a locked workspace unmounts them, and forms keep their state.
  grouping: Grouping = "folders";
  open = new Set<string>();
  filterText = "";
  selection = new Set<string>();
  // Folders made in the page that no server or defaults use yet.
  pageFolders = new Set<string>();
  editor: EditorForm | null = null;
  // The folder groups the tree has had, open or closed: a folder seen for the first time opens.
  private seenFolders = new Set<string>();

  constructor(
    readonly client: Client,
    private readonly now: () => number = () => (typeof performance !== "undefined" ? performance.now() : Date.now()),
  ) {}

  get current(): InventoryView {
    return this.view;
  }

  subscribe(fn: (v: InventoryView) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // The first load; later calls wait for it.
  ensureLoaded(): Promise<void> {
    if (this.view.loaded || this.inflight) return this.inflight ?? Promise.resolve();
    return this.reload();
  }

  // Reads both again; a reload asked while one runs runs once more after it.
  reload(): Promise<void> {
    if (this.inflight) {
      this.again = true;
      return this.inflight;
    }
    this.inflight = (async () => {
      do {
        this.again = false;
        await this.loadOnce();
      } while (this.again);
      this.inflight = null;
    })();
    return this.inflight;
  }

  // Window focus: a reload when the last load is older than 2 s.
  focused(): Promise<void> {
    if (!this.view.loaded || this.now() - this.lastLoad <= FOCUS_RELOAD_MS) return Promise.resolve();
    return this.reload();
  }

  private async loadOnce(): Promise<void> {
    this.update({ loading: true });
    const started = this.now();
    try {
      const [servers, overview] = await Promise.all([this.client.call("servers_list"), this.client.call("identities_overview")]);
      const replied = this.now();
      const items = indexServers(servers);
      const indexed = this.now();
      this.marks = { started, replied, indexed, rendered: null };
      this.lastLoad = indexed;
      const ids = new Set(servers.map((s) => s.id));
      for (const id of this.selection) if (!ids.has(id)) this.selection.delete(id);
      this.dropUsedFolders(items, readOverview(overview));
      this.openNewFolders(items);
      this.update({ loaded: true, loading: false, servers, items, overview: readOverview(overview), error: null, generation: this.view.generation + 1 });
    } catch (e) {
      this.update({ loading: false, error: decodeError(e) });
    }
  }

  // After a single save: that server read back (the save returns only its id), and the overview,
  // whose links the save may have changed.
  async refreshServer(id: string): Promise<Server | null> {
    try {
      const [server, overview] = await Promise.all([this.client.call("server_get", { id }), this.client.call("identities_overview")]);
      const servers = [...this.view.servers.filter((s) => s.id !== id), server];
      const items = indexServers(servers);
      const read = readOverview(overview);
      this.dropUsedFolders(items, read);
      this.openNewFolders(items);
      this.update({ servers, items, overview: read, generation: this.view.generation + 1 });
      return server;
    } catch (e) {
      this.update({ error: decodeError(e) });
      return null;
    }
  }

  // Servers gone from the inventory (deleted) without a reload.
  forget(ids: readonly string[]): void {
    const gone = new Set(ids);
    const servers = this.view.servers.filter((s) => !gone.has(s.id));
    for (const id of ids) this.selection.delete(id);
    this.update({ servers, items: indexServers(servers), generation: this.view.generation + 1 });
  }

  server(id: string): Server | undefined {
    return this.view.servers.find((s) => s.id === id);
  }

  addPageFolder(path: string): void {
    const p = normalizePath(path);
    if (p !== "") this.pageFolders.add(p);
    this.update({ generation: this.view.generation + 1 });
  }

  private dropUsedFolders(items: readonly Indexed[], overview: Overview): void {
    if (this.pageFolders.size === 0) return;
    const used = new Set([...items.map((i) => i.folder), ...overview.group_defaults.map((d) => normalizePath(d.group_name))]);
    for (const p of this.pageFolders) if ([...used].some((u) => u === p || u.startsWith(`${p}/`))) this.pageFolders.delete(p);
  }

  // The folders holding servers start open (with the folders above them, and "No folder"); one the
  // operator has closed stays closed through later loads.
  private openNewFolders(items: readonly Indexed[]): void {
    for (const item of items) {
      const keys = item.folder === "" ? [groupKey("folders", "", true)] : pathChain(item.folder).map((p) => groupKey("folders", p));
      for (const key of keys) {
        if (this.seenFolders.has(key)) continue;
        this.seenFolders.add(key);
        this.open.add(key);
      }
    }
  }

  changed(): void {
    this.update({});
  }

  // Shows exactly these servers selected in the folder tree, with their folders open and no
  // filter hiding them (an import's "Show imported"), once a load under way has finished.
  async show(ids: readonly string[]): Promise<void> {
    await (this.inflight ?? this.ensureLoaded());
    const wanted = new Set(ids);
    this.grouping = "folders";
    this.filterText = "";
    this.selection = new Set(this.view.servers.filter((s) => wanted.has(s.id)).map((s) => s.id));
    for (const item of this.view.items) {
      if (!wanted.has(item.server.id)) continue;
      if (item.folder === "") this.open.add(groupKey("folders", "", true));
      else for (const path of pathChain(item.folder)) this.open.add(groupKey("folders", path));
    }
    this.changed();
  }

  private update(change: Partial<InventoryView>): void {
    this.view = { ...this.view, ...change };
    for (const fn of this.listeners) fn(this.view);
  }
}

// The store of this page, made with its client on first use.
let store: InventoryStore | null = null;

// After an unlock: an inventory loaded before is read again (the command line or sync may have
// changed it while the workspace was locked).
export function inventoryUnlocked(): void {
  if (store?.current.loaded) void store.reload();
}
// Requests of the other screens that the inventory answers while its own screens may not be
// shown: a draft for the editor (an OpenSSH alias's "Add as server") and servers to show in the
// tree. The frame routes them, so that they open the screen they need.
export function routeInventory(client: Client, openScreen: (id: "servers" | "server_editor") => void): () => void {
  const offs = [
    handle("openEditor", (d) => {
      const s = inventoryStore(client);
      s.editor = newForm(d.input, d.links, d.origin);
      s.changed();
      openScreen("server_editor");
    }),
    handle("editServer", (r) => void editServer(client, r.serverId, openScreen)),
    handle("showServers", (r) => {
      openScreen("servers");
      void inventoryStore(client).show(r.ids);
    }),
  ];
  return () => offs.forEach((off) => off());
}

// Opens the editor tab on a saved server (the palette's Ctrl+E); a server no longer listed opens
// nothing.
export function editServer(client: Client, id: string, openScreen: (id: "server_editor") => void): boolean {
  const s = inventoryStore(client);
  const server = s.server(id);
  if (!server) return false;
  s.editor = formFromServer(server, storedLinks(s.current.overview, id));
  s.changed();
  openScreen("server_editor");
  return true;
}

export function inventoryStore(client: Client): InventoryStore {
  if (store && store.client === client) return store;
  store = new InventoryStore(client);
  const s = store;
  handle("inventoryChanged", () => void s.reload());
  // Another device's changes arrived: read again, keeping the selection and open folders.
  client.on("sync-applied", () => {
    if (s.current.loaded) void s.reload();
  });
  // The background team access pass added or removed granted servers: heard here, not by the
  // Servers screen, which another tab may hide when it comes.
  client.on("team-access-changed", () => {
    if (s.current.loaded) void s.reload();
  });
  if (typeof window !== "undefined") {
    window.addEventListener("focus", () => void s.focused());
  }
  return store;
}
