// The Servers screen: the inventory as a tree (by folder, tag or environment) with a filter, the
// selection and its actions, the folder menu, and the detail pane of the selected server.
import type { RouteView, Server } from "@klv/commands";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { grantedBadge, loadGranted, managedText, type Granted } from "../../components/granted";
import { InventoryBadges, LinuxAccounts } from "./team_links";
import { SharedNoteEditor } from "../../components/shared_note.tsx";
import { PRESENCE_REFRESH_MS, readPresence, type PresenceMember } from "../../components/presence";
import { PresenceChips } from "../../components/presence_chips";
import { SHARED_NOTE_ACTION, useHasSharedNote } from "../../components/shared_note_dialog";

import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { CONFLICT_BADGE, conflictNote, isConflictCopy, originalOf } from "../../components/conflict_copy";
import { HostReviewDialog } from "../../components/host_review_dialog";
import { useScreenActions, useShell, type Shell } from "../../components/context";
import { defaultConsole, enabledConsoles } from "../../components/consoles";
import { IconSprite, ServerIcon } from "./appearance";
import { BulkDialog, DefaultsDialog, DeleteDialog, InstallKeyDialog, MoveDialog, moveServers, readLocalKeys, RenameDialog, SubfolderDialog } from "./dialogs";
import { formFromServer, newForm, NOTES_LIMIT } from "./forms";
import { storedLinks } from "./overview";
import { buildTree, folderPaths, normalizePath, parseFilter, serversInFolder, type GroupRow, type Grouping, type Row } from "./tree";
import { ROW_HEIGHT, WindowedList } from "../../components/windowed";
import { readReport, type HostIdentityReport } from "../../components/host_review";
import { inventoryStore, type InventoryStore, type InventoryView } from "./inventory";
import { openHealth } from "../../components/health_hub";
import { request } from "../../components/inventory_hub";
import { utf8 } from "../../components/bytes";
import { LaunchMenu } from "./launch_menu";
import { serverAddress } from "../../components/server_address";

const GROUPINGS: { id: Grouping; label: string }[] = [
  { id: "folders", label: "Folders" },
  { id: "tags", label: "Tags" },
  { id: "environments", label: "Environments" },
];

interface Marks {
  filterKey: number | null;
  filter: number[]; // keydown to frame, per handled filter change
  render: number | null;
}
const marks: Marks = { filterKey: null, filter: [], render: null };

export function useInventory(shell: Shell): [InventoryStore, InventoryView] {
  const store = useMemo(() => inventoryStore(shell.client), [shell.client]);
  const [view, setView] = useState(store.current);
  useEffect(() => {
    const off = store.subscribe(setView);
    setView(store.current);
    return off;
  }, [store]);
  return [store, view];
}

function canOpenTerminal(server: Server): boolean {
  return server.protocols.includes("ssh");
}

// A terminal on the server, in the terminals screen.
function openTerminal(shell: Shell, server: Server): void {
  shell.terminals.open(server);
  shell.openScreen("terminals");
}

// A server's telnet or serial console, in the terminals screen.
function openConsole(shell: Shell, server: Server, kind: "telnet" | "serial"): void {
  shell.terminals.openConsole(server, kind);
  shell.openScreen("terminals");
}

// A server's default action (Enter, a double-click): a terminal on an SSH server, the telnet
// console of one without SSH, else its serial console; the editor on any other.
function openDefault(shell: Shell, store: InventoryStore, server: Server): void {
  const kind = defaultConsole(server);
  if (kind === "ssh") openTerminal(shell, server);
  else if (kind) openConsole(shell, server, kind);
  else openEditor(shell, store, server);
}

// The servers with live terminals in this window; the tree renders again only when that changes,
// not on every terminal's output.
function useOpenTerminals(shell: Shell): ReadonlyMap<string, number> {
  const [counts, setCounts] = useState(() => shell.terminals.openCounts());
  useEffect(() => {
    const key = (m: ReadonlyMap<string, number>) => [...m].map(([id, n]) => `${id}:${n}`).sort().join(",");
    let last = "";
    const read = () => {
      const next = shell.terminals.openCounts();
      const k = key(next);
      if (k === last) return;
      last = k;
      setCounts(next);
    };
    read();
    return shell.terminals.subscribe(read);
  }, [shell.terminals]);
  return counts;
}

export function openTerminalsLabel(count: number): string {
  return count === 1 ? "1 open terminal" : `${count} open terminals`;
}

// Opens the editor tab on a server (its stored links and route are read there) or a new one.
export function openEditor(shell: Shell, store: InventoryStore, server: Server | null, draft?: Partial<Server>) {
  store.editor = server
    ? formFromServer(server, storedLinks(store.current.overview, server.id))
    : newForm(draft ? { ...draft, id: null } : {});
  store.changed();
  shell.openScreen("server_editor");
}

export function ServerLine({ server, production }: { server: Server; production: boolean }) {
  return (
    <>
      <ServerIcon icon={server.appearance.icon} colour={server.appearance.color} />
      <span class="server-name" title={server.name}>
        {server.name}
      </span>
      {isConflictCopy(server.name) && <span class="badge conflict-copy-badge">{CONFLICT_BADGE}</span>}
      <span class="server-target mono">
        {serverAddress(server)}
      </span>
      {server.tags.map((t) => (
        <span class="chip" key={t}>
          {t}
        </span>
      ))}
      <span class={`badge env${production ? " production" : ""}`}>{production ? "production" : server.environment}</span>
    </>
  );
}

type DialogState =
  | { kind: "move"; ids: string[] }
  | { kind: "rename"; path: string }
  | { kind: "subfolder"; parent: string }
  | { kind: "defaults"; path: string }
  | { kind: "bulk"; ids: string[] }
  | { kind: "delete"; ids: string[] }
  | { kind: "install"; server: Server; keys: ReturnType<typeof readLocalKeys> }
  | { kind: "review"; server: Server };

export function ServersScreen() {
  const shell = useShell();
  const [store, view] = useInventory(shell);
  const openTerminals = useOpenTerminals(shell);
  const [grouping, setGroupingState] = useState<Grouping>(store.grouping);
  const [filterText, setFilterText] = useState(store.filterText);
  const [applied, setApplied] = useState(store.filterText);
  const [, setTick] = useState(0);
  const [cursor, setCursor] = useState<number>(-1);
  const [anchor, setAnchor] = useState<string | null>(null);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  // Counts closed host-key reviews, so the detail pane reads its keys again after one.
  const [reviews, setReviews] = useState(0);
  const [menu, setMenu] = useState<{ row: GroupRow; x: number; y: number } | null>(null);
  const [granted, setGranted] = useState<Map<string, Granted>>(new Map());
  const [present, setPresent] = useState<Map<string, PresenceMember[]>>(new Map());
  const frame = useRef<number | null>(null);
  const pending = useRef(store.filterText);
  const rerender = () => setTick((t) => t + 1);

  useEffect(() => {
    void store.ensureLoaded();
  }, [store]);
  // Granted rows come and go with the team access pass.
  useEffect(() => {
    const read = () => void loadGranted(shell.client).then(setGranted);
    read();
    // The store reloads the rows itself on the same event.
    const off = shell.client.on("team-access-changed", read);
    return off;
  }, [store, view.items]);
  // Colleagues on shared servers: read while the screen is open, on each change and every 30 s.
  useEffect(() => {
    const read = () =>
      void shell.client.call("team_presence_list").then(
        (r) => setPresent(readPresence(r)),
        () => setPresent(new Map()),
      );
    read();
    const every = setInterval(read, PRESENCE_REFRESH_MS);
    const off = shell.client.on("team-presence-changed", read);
    return () => {
      clearInterval(every);
      off();
    };
  }, []);
  // The store may set the grouping and filter for another screen's request ("Show imported").
  useEffect(() => {
    if (store.grouping !== grouping) setGroupingState(store.grouping);
    if (frame.current === null && store.filterText !== pending.current) {
      pending.current = store.filterText;
      setFilterText(store.filterText);
      setApplied(store.filterText);
    }
  }, [view]);

  const filter = useMemo(() => parseFilter(applied), [applied]);
  const defaultFolders = useMemo(() => view.overview.group_defaults.map((d) => d.group_name), [view.overview]);
  const tree = useMemo(
    () => buildTree({ items: view.items, grouping, filter, defaultFolders, pageFolders: [...store.pageFolders], open: store.open }),
    [view.items, view.generation, grouping, filter, defaultFolders, store.open.size, store.pageFolders.size, store.open],
  );
  const rows = tree.rows;
  const selection = store.selection;
  const folders = useMemo(() => folderPaths(view.items, [...store.pageFolders, ...defaultFolders]), [view.items, defaultFolders, store.pageFolders.size]);

  // The frame showing a load's rows, and a filter's result.
  useLayoutEffect(() => {
    if (!view.loaded) return;
    const id = requestAnimationFrame(() => {
      const now = performance.now();
      if (store.marks && store.marks.rendered === null) store.marks.rendered = now;
      if (marks.filterKey !== null) {
        marks.filter.push(now - marks.filterKey);
        if (marks.filter.length > 200) marks.filter.shift();
        marks.filterKey = null;
      }
      marks.render = now;
    });
    return () => cancelAnimationFrame(id);
  }, [tree, view.loaded]);

  // Keystrokes within one animation frame are handled together.
  const onFilterInput = (text: string) => {
    setFilterText(text);
    pending.current = text;
    if (marks.filterKey === null) marks.filterKey = performance.now();
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      store.filterText = pending.current;
      setApplied(pending.current);
    });
  };
  const setGrouping = (g: Grouping) => {
    store.grouping = g;
    setGroupingState(g);
    setCursor(-1);
  };
  const toggle = (row: GroupRow) => {
    if (store.open.has(row.key)) store.open.delete(row.key);
    else store.open.add(row.key);
    store.open = new Set(store.open);
    rerender();
  };

  const serverAt = (i: number) => {
    const r = rows[i];
    return r && r.kind === "server" ? r.item.server : null;
  };
  const selectOnly = (ids: string[]) => {
    selection.clear();
    for (const id of ids) selection.add(id);
    rerender();
  };
  const clickRow = (i: number, e: MouseEvent) => {
    const row = rows[i];
    if (!row) return;
    setCursor(i);
    if (row.kind === "group") {
      if (!e.ctrlKey && !e.shiftKey) toggle(row);
      return;
    }
    const id = row.item.server.id;
    if (e.shiftKey && anchor) {
      const at = rows.findIndex((r) => r.kind === "server" && r.item.server.id === anchor);
      const [a, b] = at < 0 ? [i, i] : at < i ? [at, i] : [i, at];
      if (!e.ctrlKey) selection.clear();
      for (let k = a; k <= b; k++) {
        const s = serverAt(k);
        if (s) selection.add(s.id);
      }
      rerender();
    } else if (e.ctrlKey || e.metaKey) {
      if (selection.has(id)) selection.delete(id);
      else selection.add(id);
      setAnchor(id);
      rerender();
    } else {
      selectOnly([id]);
      setAnchor(id);
    }
  };
  const selectAll = () => selectOnly(tree.matching.map((i) => i.server.id));
  // What the selection's actions act on: the selected servers that the filter shows.
  // Rows an organisation granted are never edited, moved or deleted here.
  const acting =
    selection.size === 0 ? [] : tree.matching.filter((i) => selection.has(i.server.id) && !granted.has(i.server.id)).map((i) => i.server.id);
  const hiddenCount = selection.size - acting.length;
  const current = selection.size === 1 ? view.servers.find((s) => selection.has(s.id)) ?? null : null;
  const currentShared = useHasSharedNote(shell.client, current?.id ?? null);

  const moveCursor = (to: number) => {
    if (rows.length === 0) return;
    const i = Math.max(0, Math.min(rows.length - 1, to));
    setCursor(i);
    const s = serverAt(i);
    if (s) {
      selectOnly([s.id]);
      setAnchor(s.id);
    }
  };
  const page = Math.max(1, Math.floor(((document.querySelector(".windowed") as HTMLElement | null)?.clientHeight ?? 600) / ROW_HEIGHT) - 1);
  const onKey = (e: KeyboardEvent) => {
    const ctrl = e.ctrlKey || e.metaKey;
    if (e.key === "ArrowDown") moveCursor(cursor + 1);
    else if (e.key === "ArrowUp") moveCursor(cursor - 1);
    else if (e.key === "Home") moveCursor(0);
    else if (e.key === "End") moveCursor(rows.length - 1);
    else if (e.key === "PageDown") moveCursor(cursor + page);
    else if (e.key === "PageUp") moveCursor(cursor - page);
    else if (ctrl && e.key.toLowerCase() === "a") selectAll();
    else if (e.key === "Escape") selectOnly([]);
    else if (ctrl && e.key.toLowerCase() === "e") {
      if (current && !granted.has(current.id)) openEditor(shell, store, current);
    } else if (e.key === "Enter") {
      // The default action: a folder opens or closes, a server its first terminal (SSH, else
      // telnet, else serial), any other server opens in the editor.
      const row = rows[cursor];
      if (row?.kind === "group") toggle(row);
      else if (current) openDefault(shell, store, current);
    } else if (e.key === "Delete") {
      if (acting.length > 0) setDialog({ kind: "delete", ids: acting });
    } else if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      const row = rows[cursor];
      if (row?.kind === "group" && row.open === (e.key === "ArrowLeft")) toggle(row);
    } else return;
    e.preventDefault();
  };

  const reloaded = () => void store.reload();
  const exportIds = (ids: string[], label: string) => request("openExport", { ids, label });
  const shortcut = async (s: Server) => {
    try {
      const path = await shell.client.call("server_desktop_shortcut_create", { id: s.id });
      shell.toast("success", `Shortcut created: ${path}`);
    } catch (e) {
      shell.fail(e);
    }
  };
  const installKey = async (s: Server) => {
    try {
      setDialog({ kind: "install", server: s, keys: readLocalKeys(await shell.client.call("ssh_keys_list")) });
    } catch (e) {
      shell.fail(e);
    }
  };
  const drop = async (folder: string, e: DragEvent) => {
    e.preventDefault();
    const id = e.dataTransfer?.getData("text/x-klv-server");
    if (!id) return;
    const ids = selection.has(id) ? acting : [id];
    try {
      shell.toast("success", await moveServers(shell, ids, folder));
      await store.reload();
    } catch (err) {
      shell.fail(err);
    }
  };

  useScreenActions([
    { id: "inventory-reload", title: "Reload inventory", group: "Servers", run: reloaded },
    { id: "server-new", title: "New server", group: "Servers", run: () => openEditor(shell, store, null) },
    { id: "servers-import", title: "Import servers…", group: "Servers", run: () => request("openImport", {}) },
    { id: "servers-select-all", title: "Select all servers that match", group: "Servers", shortcut: "Ctrl+A", run: selectAll },
    // The details show the shared note below the personal notes: the palette brings it into view.
    ...(current && currentShared
      ? [
          {
            id: "server-shared-note",
            title: SHARED_NOTE_ACTION,
            group: "Servers",
            run: () => {
              const at = document.querySelector<HTMLElement>("#shared-note");
              at?.scrollIntoView({ block: "center" });
              at?.querySelector<HTMLElement>("textarea")?.focus();
            },
          },
        ]
      : []),
    ...(acting.length > 0
      ? [
          { id: "servers-bulk", title: "Bulk edit the selection", group: "Servers", run: () => setDialog({ kind: "bulk", ids: acting }) },
          { id: "servers-move", title: "Move to folder…", group: "Servers", run: () => setDialog({ kind: "move", ids: acting }) },
          { id: "servers-export", title: "Export to file…", group: "Servers", run: () => exportIds(acting, `${acting.length} selected`) },
        ]
      : []),
  ]);

  const renderRow = (row: Row, i: number) => {
    const cls = `row${i === cursor ? " cursor" : ""}`;
    const pad = `padding-left:${0.4 + row.depth * 1.1}rem`;
    if (row.kind === "group") {
      const folder = grouping === "folders";
      return (
        <div
          key={row.key}
          class={`${cls} group${row.defaultsOnly ? " defaults-only" : ""}`}
          role="treeitem"
          aria-expanded={row.open}
          data-path={row.path}
          data-group={row.none ? "" : row.path}
          style={pad}
          onClick={(e) => clickRow(i, e)}
          onDragOver={folder ? (e) => e.preventDefault() : undefined}
          onDrop={folder ? (e) => void drop(row.path, e) : undefined}
        >
          <span class="caret" aria-hidden="true">
            {row.open ? "▾" : "▸"}
          </span>
          <span class="group-label" title={row.label}>
            {row.label}
          </span>
          <span class="count">{row.count}</span>
          {row.hasDefaults && <span class="badge defaults">defaults</span>}
          {folder && (
            <button
              type="button"
              class="row-menu"
              aria-label={`Folder menu of ${row.label}`}
              data-menu={row.path}
              onClick={(e) => {
                e.stopPropagation();
                const r = e.currentTarget.getBoundingClientRect();
                setMenu(menu?.row.key === row.key ? null : { row, x: r.right, y: r.bottom });
              }}
            >
              ⋯
            </button>
          )}
        </div>
      );
    }
    const s = row.item.server;
    const live = openTerminals.get(s.id) ?? 0;
    return (
      <div
        key={row.key}
        class={`${cls} server${selection.has(s.id) ? " selected" : ""}`}
        role="treeitem"
        aria-selected={selection.has(s.id)}
        data-server={s.id}
        style={pad}
        draggable
        onDragStart={(e) => e.dataTransfer?.setData("text/x-klv-server", s.id)}
        onClick={(e) => clickRow(i, e)}
        onDblClick={() => openDefault(shell, store, s)}
      >
        <ServerLine server={s} production={row.item.production} />
        {granted.has(s.id) && <span class="badge granted-badge">{grantedBadge(s.group_name, granted.get(s.id)!)}</span>}
        {present.has(s.id) && <PresenceChips members={present.get(s.id)!} />}
        {live > 0 && <span class="open-terminals" role="img" aria-label={openTerminalsLabel(live)} title={openTerminalsLabel(live)} data-count={live > 1 ? String(live) : ""} />}
      </div>
    );
  };

  const FolderMenu = ({ row, close }: { row: GroupRow; close: () => void }) => {
    const path = row.none ? "" : row.path;
    const item = (id: string, label: string, run: () => void) => (
      <button
        type="button"
        role="menuitem"
        id={`folder-${id}`}
        onClick={(e) => {
          e.stopPropagation();
          close();
          run();
        }}
      >
        {label}
      </button>
    );
    const inFolder = () => serversInFolder(view.items, path).map((i) => i.server.id);
    return (
      <div class="menu folder-menu" role="menu" style={`left:${menu ? menu.x : 0}px;top:${menu ? menu.y : 0}px`} onClick={(e) => e.stopPropagation()}>
        {item("new-server", "New server here", () => openEditor(shell, store, null, { group_name: path === "" ? null : path }))}
        {!row.none && item("new-subfolder", "New subfolder", () => setDialog({ kind: "subfolder", parent: path }))}
        {!row.none && item("rename", "Rename…", () => setDialog({ kind: "rename", path }))}
        {!row.none && item("defaults", "Defaults…", () => setDialog({ kind: "defaults", path }))}
        {item("select-all", "Select all in folder", () => selectOnly(inFolder()))}
        {item("export", "Export", () => exportIds(inFolder(), row.none ? "No folder" : path))}
      </div>
    );
  };

  const closeDialog = () => setDialog(null);
  // Test hooks (automation only).
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    hooks.inventory = {
      // A folder as "label count", a server as its row's text.
      rows: () =>
        [...document.querySelectorAll(".windowed .row")].map((r) =>
          r.classList.contains("group") ? `${r.querySelector(".group-label")?.textContent ?? ""} ${r.querySelector(".count")?.textContent ?? ""}` : (r.textContent ?? ""),
        ),
      rowElements: () => document.querySelectorAll(".windowed .row").length,
      selection: () => [...store.selection],
      counts: () => ({ servers: store.current.servers.length, rows: rows.length, matching: tree.matching.length }),
      marks: () => ({ load: store.marks, filter: [...marks.filter], render: marks.render }),
      loaded: () => store.current.loaded && !store.current.loading,
      // The filter text the shown rows answer.
      applied: () => (marks.filterKey === null ? store.filterText : null),
      generation: () => store.current.generation,
      // Opens every group of the current grouping.
      openAll: () => {
        const all = buildTree({ items: store.current.items, grouping: store.grouping, filter: parseFilter(""), defaultFolders, pageFolders: [...store.pageFolders], open: new Set() });
        const keys = new Set<string>();
        const folders = new Set(store.current.items.map((i) => i.folder));
        for (const f of folders) if (f !== "") for (const p of f.split("/").map((_, i, parts) => parts.slice(0, i + 1).join("/"))) keys.add(`folders:${p}`);
        for (const r of all.rows) if (r.kind === "group") keys.add(r.key);
        store.open = keys;
        rerender();
        return keys.size;
      },
    };
  });

  return (
    <section class="screen servers" aria-labelledby="servers-title">
      <IconSprite />
      <header class="screen-head">
        <h2 id="servers-title">Servers</h2>
        <div class="grouping" role="radiogroup" aria-label="Group by">
          {GROUPINGS.map((g) => (
            <button type="button" key={g.id} id={`group-${g.id}`} role="radio" aria-checked={grouping === g.id} class={grouping === g.id ? "active" : ""} onClick={() => setGrouping(g.id)}>
              {g.label}
            </button>
          ))}
        </div>
        <div class="actions">
          <button type="button" id="server-new" class="primary" onClick={() => openEditor(shell, store, null)}>
            New server
          </button>
          <button type="button" id="servers-import" onClick={() => request("openImport", {})}>
            Import…
          </button>
          <button type="button" id="servers-reload" onClick={reloaded}>
            Reload
          </button>
        </div>
      </header>
      <div class="servers-toolbar">
        <input
          id="servers-filter"
          type="search"
          placeholder="Filter: words, tag:x, env:x, in:folder"
          value={filterText}
          autocomplete="off"
          spellcheck={false}
          onInput={(e) => onFilterInput(e.currentTarget.value)}
          onKeyDown={(e) => {
            // The filter's timing starts at the key, not at the input it becomes.
            if (marks.filterKey === null && (e.key.length === 1 || e.key === "Backspace" || e.key === "Delete")) marks.filterKey = performance.now();
            if (e.key === "ArrowDown") {
              e.preventDefault();
              (document.querySelector(".windowed") as HTMLElement | null)?.focus();
              moveCursor(0);
            }
          }}
        />
        <span class="muted" id="servers-count">
          {tree.matching.length} of {view.servers.length} servers
          {selection.size > 0 ? ` · ${selectionText(selection.size, hiddenCount)}` : ""}
        </span>
        {acting.length > 0 && (
          <span class="selection-actions">
            <button type="button" id="selection-bulk" onClick={() => setDialog({ kind: "bulk", ids: acting })}>
              Bulk edit
            </button>
            <button type="button" id="selection-move" onClick={() => setDialog({ kind: "move", ids: acting })}>
              Move to folder…
            </button>
            <button type="button" id="selection-export" onClick={() => exportIds(acting, `${acting.length} selected`)}>
              Export to file…
            </button>
            <button type="button" id="selection-run" onClick={() => request("runOnServers", { ids: acting })}>
              Run a command on {acting.length} server{acting.length === 1 ? "" : "s"}…
            </button>
            {acting.length >= 2 && acting.length <= 5 && (
              <button type="button" id="selection-compare" onClick={() => request("compareServers", { ids: acting })}>
                Compare {acting.length} servers…
              </button>
            )}
            <button type="button" id="selection-delete" class="danger" onClick={() => setDialog({ kind: "delete", ids: acting })}>
              Delete
            </button>
          </span>
        )}
      </div>
      <ErrorLine error={view.error} />
      <div class="servers-body">
        <div
          class="tree-pane"
          onDragOver={(e) => e.preventDefault()}
        >
          {view.loaded && view.servers.length > 0 && tree.matching.length === 0 && (
            <p class="muted" id="servers-no-match">
              No server matches
            </p>
          )}
          {view.loaded && view.servers.length === 0 && (
            <div class="servers-empty" id="servers-empty">
              <h3>No servers yet</h3>
              <p class="muted">Add a server by hand, or import the servers of your OpenSSH config, another SSH tool or a servers file.</p>
              <div class="detail-actions">
                <button type="button" id="servers-empty-new" class="primary" onClick={() => openEditor(shell, store, null)}>
                  New server
                </button>
                <button type="button" id="servers-empty-import" onClick={() => request("openImport", {})}>
                  Import…
                </button>
              </div>
            </div>
          )}
          {view.loaded ? (
            <WindowedList id="servers-tree" rows={rows} render={renderRow} scrollTo={cursor} label="Servers" onKeyDown={onKey} />
          ) : (
            <p class="muted">{view.loading ? "Loading the inventory…" : ""}</p>
          )}
          {view.loaded && (
            <div class="drop-none" onDragOver={(e) => e.preventDefault()} onDrop={(e) => void drop("", e)} id="drop-no-folder">
              Drop here for “No folder”
            </div>
          )}
        </div>
        <aside class="detail-pane" aria-label="Server details">
          {current ? (
            <Detail
              key={current.id}
              server={current}
              onEdit={() => openEditor(shell, store, current)}
              onTerminal={() => openTerminal(shell, current)}
              onDelete={() => setDialog({ kind: "delete", ids: [current.id] })}
              onShortcut={() => void shortcut(current)}
              onInstallKey={() => void installKey(current)}
              onExport={() => exportIds([current.id], current.name)}
              onReview={() => setDialog({ kind: "review", server: current })}
              reviews={reviews}
              store={store}
              granted={granted.get(current.id) ?? null}
            />
          ) : (
            <p class="muted">{selection.size > 1 ? `${selection.size} servers selected.` : "Select a server to see its details."}</p>
          )}
        </aside>
      </div>
      {dialog?.kind === "move" && <MoveDialog ids={dialog.ids} onClose={closeDialog} onDone={() => (closeDialog(), reloaded())} />}
      {dialog?.kind === "rename" && <RenameDialog path={dialog.path} onClose={closeDialog} onDone={reloaded} />}
      {dialog?.kind === "subfolder" && (
        <SubfolderDialog
          parent={dialog.parent}
          onClose={closeDialog}
          onDone={(p) => {
            store.addPageFolder(p);
            for (const prefix of p.split("/").map((_, i, all) => all.slice(0, i + 1).join("/"))) store.open.add(`folders:${prefix}`);
            closeDialog();
          }}
        />
      )}
      {dialog?.kind === "defaults" && (
        <DefaultsDialog
          path={dialog.path}
          stored={view.overview.group_defaults.find((d) => normalizePath(d.group_name) === dialog.path)}
          identities={view.overview.identities}
          onClose={closeDialog}
          onDone={reloaded}
        />
      )}
      {dialog?.kind === "bulk" && (
        <BulkDialog
          ids={dialog.ids}
          identities={view.overview.identities}
          servers={view.servers}
          onClose={closeDialog}
          onDone={reloaded}
        />
      )}
      {dialog?.kind === "delete" && (
        <DeleteDialog
          servers={((ids) => view.servers.filter((s) => ids.has(s.id)))(new Set(dialog.ids))}
          onClose={closeDialog}
          onDone={(deleted) => {
            store.forget(deleted);
            rerender();
          }}
        />
      )}
      {dialog?.kind === "install" && <InstallKeyDialog server={dialog.server} keys={dialog.keys} onClose={closeDialog} />}
      {dialog?.kind === "review" && (
        <HostReviewDialog
          client={shell.client}
          serverId={dialog.server.id}
          serverName={dialog.server.name}
          onDone={() => {
            closeDialog();
            setReviews((n) => n + 1);
            store.changed();
          }}
        />
      )}
      {menu && (
        <div class="menu-backdrop" onClick={() => setMenu(null)}>
          <FolderMenu row={menu.row} close={() => setMenu(null)} />
        </div>
      )}
      <datalist id="folder-choices">
        {folders.map((f) => (
          <option key={f} value={f} />
        ))}
      </datalist>
    </section>
  );
}

// "2 selected", "1 selected, hidden by the filter", "3 selected, 1 hidden by the filter".
export function selectionText(selected: number, hidden: number): string {
  if (hidden === 0) return `${selected} selected`;
  if (hidden === selected) return `${selected} selected, hidden by the filter`;
  return `${selected} selected, ${hidden} hidden by the filter`;
}

const LINKS: { key: "grafana" | "prometheus" | "zabbix" | "uptime_kuma"; label: string }[] = [
  { key: "grafana", label: "Grafana" },
  { key: "prometheus", label: "Prometheus" },
  { key: "zabbix", label: "Zabbix" },
  { key: "uptime_kuma", label: "Uptime Kuma" },
];

interface KeyTarget {
  name: string;
  hop: number | null;
  report: HostIdentityReport | null;
  error: CommandError | null;
  waiting?: boolean;
}

function Detail({
  server,
  store,
  onEdit,
  onTerminal,
  onDelete,
  onShortcut,
  onInstallKey,
  onExport,
  onReview,
  reviews,
  granted,
}: {
  server: Server;
  store: InventoryStore;
  granted: Granted | null;
  onEdit: () => void;
  onTerminal: () => void;
  onDelete: () => void;
  onShortcut: () => void;
  onInstallKey: () => void;
  onExport: () => void;
  onReview: () => void;
  reviews: number;
}) {
  const shell = useShell();
  const [notes, setNotes] = useState(server.notes ?? "");
  const [notesError, setNotesError] = useState<CommandError | null>(null);
  const [route, setRoute] = useState<RouteView | null>(null);
  const [routeError, setRouteError] = useState<CommandError | null>(null);
  const [keys, setKeys] = useState<KeyTarget[] | null>(null);
  const [inspecting, setInspecting] = useState(false);
  const [removing, setRemoving] = useState<number | null | undefined>(undefined);
  useEffect(() => {
    shell.client
      .call("server_route_get", { serverId: server.id })
      .then(setRoute)
      .catch((e) => setRouteError(decodeError(e)));
  }, [server.id]);
  const bytes = utf8(notes).length;
  const saveNotes = async () => {
    setNotesError(null);
    try {
      await shell.client.call("server_notes_save", { serverId: server.id, notes });
      await store.refreshServer(server.id);
      shell.toast("success", "Notes saved.");
    } catch (e) {
      setNotesError(decodeError(e));
    }
  };
  const inspect = async () => {
    setInspecting(true);
    try {
      const r = route ?? (await shell.client.call("server_route_get", { serverId: server.id }));
      const targets: KeyTarget[] = [...r.hops.map((h, i) => ({ name: h.name, hop: i as number | null })), { name: server.name, hop: null }].map((t) => ({ ...t, report: null, error: null }));
      let blocked = false;
      for (const t of targets) {
        // What lies behind an untrusted bastion cannot be reached until it is trusted.
        if (blocked) {
          t.waiting = true;
          continue;
        }
        try {
          t.report = readReport(
            t.hop === null
              ? await shell.client.call("ssh_host_identity_inspect", { serverId: server.id })
              : await shell.client.call("ssh_route_hop_identity_inspect", { serverId: server.id, hop: t.hop }),
          );
        } catch (e) {
          t.error = decodeError(e);
        }
        blocked = t.hop !== null && t.report?.status !== "trusted";
        setKeys([...targets]);
      }
      setKeys([...targets]);
    } catch (e) {
      setRouteError(decodeError(e));
    } finally {
      setInspecting(false);
    }
  };
  // What the review just trusted (or refused) shows at once, not after another Inspect.
  useEffect(() => {
    if (reviews > 0 && keys !== null && !inspecting) void inspect();
  }, [reviews]);
  const remove = async (hop: number | null) => {
    setRemoving(undefined);
    try {
      if (hop === null) await shell.client.call("ssh_host_identity_remove", { serverId: server.id });
      else await shell.client.call("ssh_route_hop_identity_remove", { serverId: server.id, hop });
      await inspect();
    } catch (e) {
      shell.fail(e);
    }
  };
  const links = LINKS.filter((l) => server.monitoring_links[l.key]);
  const copy = isConflictCopy(server.name);
  const other = copy
    ? originalOf(server, store.current.servers, (x) => x.name, (x) => x.host === server.host && x.port === server.port && x.username === server.username)
    : null;
  return (
    <div class="detail" id="server-detail" data-server={server.id}>
      <h3 class="detail-title">
        <ServerIcon icon={server.appearance.icon} colour={server.appearance.color} /> <span id="detail-name">{server.name}</span>
        {copy && <span class="badge conflict-copy-badge">{CONFLICT_BADGE}</span>}
        {granted && (
          <span class="badge granted-badge" id="detail-granted">
            {grantedBadge(server.group_name, granted)}
          </span>
        )}
        {!granted && <InventoryBadges serverId={server.id} />}
      </h3>
      {copy && (
        <div class="notice conflict-copy-note" id="detail-conflict-note">
          <p>{conflictNote("server", other !== null)}</p>
          {other && (
            <button type="button" id="detail-show-other" onClick={() => void store.show([other.id])}>
              Show the other version
            </button>
          )}
          <button type="button" id="detail-delete-copy" onClick={onDelete}>
            Delete this copy
          </button>
        </div>
      )}
      <dl class="summary">
        <dt>Address</dt>
        <dd class="mono" id="detail-target">
          {serverAddress(server)}
        </dd>
        <dt>Protocols</dt>
        <dd>{server.protocols.join(", ")}</dd>
        <dt>Folder</dt>
        <dd>{server.group_name ?? "No folder"}</dd>
        <dt>Environment</dt>
        <dd>{server.environment}</dd>
        <dt>Tags</dt>
        <dd>{server.tags.join(", ")}</dd>
        <dt>Sign-in</dt>
        <dd>
          {server.auth_type}
          {server.private_key_path ? ` · ${server.private_key_path}` : ""}
        </dd>
      </dl>
      {links.length > 0 && (
        <p class="monitoring">
          {links.map((l) => (
            <a key={l.key} href={server.monitoring_links[l.key]} target="_blank" rel="noopener noreferrer">
              {l.label}
            </a>
          ))}
        </p>
      )}
      <div class="detail-actions">
        {canOpenTerminal(server) && (
          <button type="button" id="detail-terminal" class="primary" onClick={onTerminal}>
            Open terminal
          </button>
        )}
        {server.protocols.includes("ssh") && (
          <button type="button" id="detail-files" onClick={() => request("openFiles", { serverId: server.id })}>
            Browse files
          </button>
        )}
        <button type="button" id="detail-network-tools" onClick={() => request("openNetworkTools", { host: server.host })}>
          Network tools…
        </button>
        {server.protocols.includes("ssh") && (
          <button type="button" id="detail-tunnels" onClick={() => request("openTunnels", { serverId: server.id })}>
            Tunnels…
          </button>
        )}
        {server.protocols.includes("ssh") && (
          <button type="button" id="detail-run-runbook" onClick={() => request("runRunbook", { serverId: server.id })}>
            Run runbook…
          </button>
        )}
        {server.protocols.includes("ssh") && (
          <button type="button" id="detail-inspect" onClick={() => request("openServerTools", { serverId: server.id })}>
            Inspect…
          </button>
        )}
        <button type="button" id="detail-checks" onClick={() => request("openChecks", { serverId: server.id })}>
          Checks…
        </button>
        {server.protocols.includes("ssh") && (
          <button type="button" id="detail-health" onClick={() => openHealth({ serverId: server.id })}>
            Health…
          </button>
        )}
        {server.protocols.includes("ssh") && (
          <button type="button" id="detail-containers" onClick={() => request("openContainers", { serverId: server.id })}>
            Containers
          </button>
        )}
        {enabledConsoles(server).includes("telnet") && (
          <button type="button" id="detail-telnet" class={defaultConsole(server) === "telnet" ? "primary" : ""} onClick={() => openConsole(shell, server, "telnet")}>
            Open telnet
          </button>
        )}
        {enabledConsoles(server).includes("serial") && (
          <button type="button" id="detail-serial" class={defaultConsole(server) === "serial" ? "primary" : ""} onClick={() => openConsole(shell, server, "serial")}>
            Open serial console
          </button>
        )}
        {granted ? (
          <p class="muted" id="detail-managed">
            {managedText(server.group_name)}
          </p>
        ) : (
          <>
            <button type="button" id="detail-edit" class={defaultConsole(server) ? "" : "primary"} onClick={onEdit}>
              Edit
            </button>
            <button type="button" id="detail-delete" class="danger" onClick={onDelete}>
              Delete
            </button>
          </>
        )}
        <button type="button" id="detail-shortcut" onClick={onShortcut}>
          Desktop shortcut
        </button>
        <button type="button" id="detail-install-key" onClick={onInstallKey}>
          Install SSH key
        </button>
        <button type="button" id="detail-export" onClick={onExport}>
          Export
        </button>
      </div>
      {!granted && <LinuxAccounts key={`accounts-${server.id}`} serverId={server.id} />}
      <LaunchMenu key={server.id} server={server} />
      <section class="detail-section">
        <h4>Notes</h4>
        <textarea id="detail-notes" rows={5} value={notes} onInput={(e) => setNotes(e.currentTarget.value)} />
        <div class="notes-foot">
          <span class={bytes > NOTES_LIMIT ? "problem" : "muted"} id="notes-bytes">
            {bytes} of {NOTES_LIMIT} bytes
          </span>
          <button type="button" id="notes-save" disabled={notes === (server.notes ?? "")} onClick={saveNotes}>
            Save notes
          </button>
        </div>
        <ErrorLine error={notesError} />
      </section>
      <SharedNoteEditor key={server.id} serverId={server.id} />
      <section class="detail-section">
        <h4>Route</h4>
        {route && route.hops.length === 0 && <p class="muted">Direct connection.</p>}
        {route && route.hops.length > 0 && (
          <ol class="route-hops" id="detail-route">
            {route.hops.map((h, i) => (
              <li key={i}>
                <span>{h.name}</span>{" "}
                <span class="mono">
                  {h.username}@{h.host}:{h.port}
                </span>
              </li>
            ))}
          </ol>
        )}
        {route?.legacy && <p class="warning">A legacy jump host; edit the server to replace it with a saved bastion.</p>}
        {route?.problem && <p class="problem">{route.problem}</p>}
        <ErrorLine error={routeError} />
      </section>
      <section class="detail-section" id="detail-host-keys">
        <h4>Host keys</h4>
        <div class="detail-actions">
          <button type="button" id="host-keys-inspect" disabled={inspecting} onClick={inspect}>
            {inspecting ? "Inspecting…" : "Inspect"}
          </button>
          {keys?.some((k) => k.report && k.report.status !== "trusted") && (
            <button type="button" id="host-keys-review" class="primary" onClick={onReview}>
              Review and trust…
            </button>
          )}
        </div>
        {keys?.map((k) => (
          <div class="host-key-target" key={`${k.hop}`} data-hop={k.hop === null ? "server" : String(k.hop)} data-status={k.waiting ? "waiting" : (k.report?.status ?? "error")}>
            <p>
              <strong>{k.name}</strong> <span class="muted">{k.hop === null ? "the server" : `bastion ${k.hop + 1}`}</span>:{" "}
              <span class="host-key-status">{k.report?.status ?? ""}</span>
            </p>
            {k.waiting && <p class="muted">Reached once the bastions before it are trusted.</p>}
            {k.error && <p class="problem">{k.error.message}</p>}
            {k.report && (
              <table class="review-keys">
                <tbody>
                  {k.report.keys.map((key) => (
                    <tr key={key.fingerprint}>
                      <td class="mono">{key.type}</td>
                      <td class="mono fingerprint">{key.fingerprint}</td>
                      <td class="mono">{key.trusted ? "trusted" : "not trusted"}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            {k.report && k.report.status !== "unknown" && k.report.status !== "removed" && (
              <button type="button" class="link" onClick={() => setRemoving(k.hop)}>
                Remove
              </button>
            )}
            {removing === k.hop && (
              <p class="confirm">
                Remove the trusted key of {k.name}?{" "}
                <button type="button" class="danger" id="host-key-remove-confirm" onClick={() => void remove(k.hop)}>
                  Remove
                </button>{" "}
                <button type="button" onClick={() => setRemoving(undefined)}>
                  Keep
                </button>
              </p>
            )}
          </div>
        ))}
      </section>
    </div>
  );
}
