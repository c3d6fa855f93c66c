// The Files screen: this computer on the left, a server on the right, each pane with its own
// location, order and selection; Tab moves the keys between them. Every name, path and message is
// shown as text.
import type { TransferJob } from "@klv/commands";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { localTime, utcTime } from "../../components/dates";
import { focusOnOpen } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { HostReviewDialog } from "../../components/host_review_dialog";
import { useScreenActions, useShell } from "../../components/context";
import { ROW_HEIGHT, WindowedList } from "../../components/windowed";
import { filesStore, deleteQuestion, type FilesStore } from "./files";
import type { FileEntry } from "./backend";
import { completionQuery, completions, crumbName, opensAsFolder, sizeText, type SortKey } from "./listing";
import type { PaneModel, Side } from "./pane";
import { ConflictDialog, TransferPanel } from "./transfer_panel";
import { Dock, ExternalOpenRefusal } from "./external/external_edits_panel";
import { watchStore } from "./external/watches";
import { CompareView } from "./compare/compare_view";
import { FtpOptions, FtpPane, pickFtp, useFtpStore } from "./ftp/ftp_pane";
import { leftOutText, type FtpStore } from "./ftp/ftp";
import { jobStore, type Direction } from "./transfers";
import { RemoteOps } from "./ops/ops";
import { addFileMenuItems } from "./menu_items";
import { PermissionsDialog, RemoteContextMenu, RemoteDeleteDialog, RemoteInlineRow, RemoteToolbar, remoteOpsKey } from "./ops/ops_view";
import { requestEdit } from "../../components/editor_hub";
import { searchModel } from "./search/search";
import { SearchBar, SearchResults, useSearch } from "./search/search_view";
import { alsoHere } from "../../components/presence";
import { presenceReporter, usePresence } from "../../components/presence_live";

// What a dragged row carries: the side it came from (the names are the pane's selection).
const DRAG_TYPE = "application/x-kelvantrim-files";

const COLUMNS: readonly { key: SortKey; label: string }[] = [
  { key: "name", label: "Name" },
  { key: "size", label: "Size" },
  { key: "modified", label: "Modified" },
  { key: "permissions", label: "Permissions" },
];

function useVersion(subscribe: (fn: () => void) => () => void): void {
  const [, setVersion] = useState(0);
  useLayoutEffect(() => subscribe(() => setVersion((v) => v + 1)), [subscribe]);
}

function kindMark(row: FileEntry): string {
  if (row.is_dir) return "▸";
  if (row.permissions.startsWith("l")) return row.link_target_dir ? "↪▸" : "↪";
  return "·";
}

function Row({ row, index, pane, side, onOpen, onDropOn }: { row: FileEntry; index: number; pane: PaneModel; side: Side; onOpen: (i: number) => void; onDropOn: (e: DragEvent, folder: string | null) => void }) {
  const selected = pane.selection.names.has(row.name);
  const cursor = pane.selection.cursor === index;
  return (
    <div
      class={`row file-row${selected ? " selected" : ""}${cursor ? " cursor" : ""}${opensAsFolder(row) ? " folder" : ""}`}
      role="row"
      aria-selected={selected}
      data-name={row.name}
      onMouseDown={(e) => pane.click(index, { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey })}
      onDblClick={() => onOpen(index)}
      draggable
      onDragStart={(e) => {
        // A row dragged outside the selection carries itself.
        if (!pane.selection.names.has(row.name)) pane.click(index, {});
        e.dataTransfer?.setData(DRAG_TYPE, side);
        e.dataTransfer?.setData("text/plain", row.name);
      }}
      onDragOver={(e) => opensAsFolder(row) && e.dataTransfer?.types.includes(DRAG_TYPE) && e.preventDefault()}
      onDrop={(e) => {
        if (!opensAsFolder(row)) return;
        e.stopPropagation();
        onDropOn(e, pane.pathOf(row.name));
      }}
    >
      <span class="file-name" role="gridcell">
        <span class="kind" aria-hidden="true">
          {kindMark(row)}
        </span>
        <span class="name-text">{row.name}</span>
      </span>
      <span class="file-size" role="gridcell" title={opensAsFolder(row) ? undefined : `${row.size} bytes`}>
        {sizeText(row)}
      </span>
      <span class="file-modified" role="gridcell" title={row.modified === null ? undefined : utcTime(row.modified * 1000)}>
        {row.modified === null ? "" : localTime(row.modified * 1000)}
      </span>
      <span class="file-permissions mono" role="gridcell">
        {row.permissions}
      </span>
    </div>
  );
}

// The path box: the breadcrumb until Ctrl+L or a click; Enter goes, Escape restores.
function PathBox({ pane, side, store, editing, setEditing }: { pane: PaneModel; side: Side; store: FilesStore; editing: boolean; setEditing: (on: boolean) => void }) {
  const shell = useShell();
  const [typed, setTyped] = useState(pane.location ?? "");
  const [offered, setOffered] = useState<string[]>([]);
  const input = useRef<HTMLInputElement>(null);
  const asked = useRef(0);
  useEffect(() => {
    if (editing) {
      setTyped(pane.location ?? "");
      input.current?.focus();
      input.current?.select();
    }
  }, [editing]);
  const complete = (text: string) => {
    const serverId = store.serverId;
    const q = completionQuery(text);
    if (side !== "remote" || !serverId || !q) return setOffered([]);
    const mine = ++asked.current;
    shell.client.call("terminal_path_entries", { serverId, path: q.folder, includeHidden: q.prefix.startsWith(".") })
      .then((found) => mine === asked.current && setOffered(completions(text, found.names)))
      .catch(() => mine === asked.current && setOffered([]));
  };
  const listId = `${side}-path-completions`;
  if (!editing)
    return (
      <nav class="breadcrumb" aria-label={`${side === "local" ? "This computer" : "Server"} location`} onDblClick={() => setEditing(true)}>
        {pane.ancestors.map((p, i) => (
          <span key={p} class="crumb-part">
            {i > 1 && <span class="crumb-sep">/</span>}
            <button type="button" class="link crumb" title={p} onClick={() => void pane.go(p)}>
              {crumbName(p)}
            </button>
          </span>
        ))}
        <button type="button" class="link crumb-edit" title="Type a path (Ctrl+L)" onClick={() => setEditing(true)}>
          ✎
        </button>
      </nav>
    );
  return (
    <div class="path-box">
      <input
        ref={input}
        id={`${side}-path`}
        class="mono"
        value={typed}
        list={listId}
        autocomplete="off"
        spellcheck={false}
        aria-label="Path"
        onInput={(e) => {
          setTyped(e.currentTarget.value);
          complete(e.currentTarget.value);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            const to = typed.trim();
            setEditing(false);
            if (to !== "") void pane.go(to);
          } else if (e.key === "Escape") {
            e.preventDefault();
            setTyped(pane.location ?? "");
            setEditing(false);
          }
          e.stopPropagation();
        }}
        onBlur={() => setEditing(false)}
      />
      <datalist id={listId}>
        {offered.map((p) => (
          <option key={p} value={p} />
        ))}
      </datalist>
    </div>
  );
}

function NewFolderRow({ store }: { store: FilesStore }) {
  const ask = store.creating!;
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <div class="new-folder" id="local-new-folder">
      <input
        ref={input}
        id="local-new-folder-name"
        placeholder="New folder name"
        value={ask.name}
        disabled={ask.busy}
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => store.setNewFolderName(e.currentTarget.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") {
            e.preventDefault();
            void store.createFolder();
          } else if (e.key === "Escape") {
            e.preventDefault();
            store.cancelNewFolder();
            focusPane("local");
          }
        }}
      />
      <ErrorLine error={ask.error} />
    </div>
  );
}

function isFile(row: FileEntry | undefined): boolean {
  return row !== undefined && !opensAsFolder(row);
}

function focusPane(side: Side): void {
  (document.querySelector(`#${side}-pane .windowed`) as HTMLElement | null)?.focus();
}

// The server pane's source: an SSH server's files over SFTP, or an FTP server's.
function ServerPicker({ store, ftp }: { store: FilesStore; ftp: FtpStore }) {
  return (
    <select
      id="remote-server"
      aria-label="Server"
      value={ftp.serverId ? `ftp:${ftp.serverId}` : (store.serverId ?? "")}
      onChange={(e) => {
        const id = pickFtp(ftp, e.currentTarget.value);
        if (id) void store.chooseServer(id);
      }}
    >
      <option value="" disabled>
        {store.servers.length === 0 ? "No SSH servers" : "Choose a server…"}
      </option>
      {store.servers.map((s) => (
        <option key={s.id} value={s.id}>
          {s.name}
        </option>
      ))}
      <FtpOptions store={ftp} />
    </select>
  );
}

function Pane({ side, store, pane, transfer, ops, ftp }: { side: Side; store: FilesStore; pane: PaneModel | null; transfer: (direction: Direction, folder?: string) => void; ops?: RemoteOps; ftp: FtpStore }) {
  const shell = useShell();
  const [editing, setEditing] = useState(false);
  const [reviewing, setReviewing] = useState(false);
  useVersion(useMemo(() => (pane ? (fn: () => void) => pane.subscribe(fn) : () => () => undefined), [pane]));
  const server = store.server;
  const search = searchModel(shell.client);
  useSearch(search);
  const searching = side === "remote" && search.showing;
  const active = store.active === side;
  const page = () => Math.max(1, Math.floor(((document.querySelector(`#${side}-pane .windowed`) as HTMLElement | null)?.clientHeight ?? 600) / ROW_HEIGHT));
  // A double-click opens a folder, and a server's file in the editor, as Enter does.
  const openRow = (at: number) => {
    if (!pane) return;
    const row = pane.rows[at];
    if (side === "remote" && server && isFile(row)) requestEdit({ serverId: server.id, serverName: server.name, path: pane.pathOf(row!.name) });
    else void pane.open(at);
  };
  const onKey = (e: KeyboardEvent) => {
    if (!pane) return;
    const ctrl = e.ctrlKey || e.metaKey;
    const key = e.key;
    let used = true;
    // Any key but a letter ends a type-ahead search.
    if (key.length > 1 || ctrl || e.altKey) pane.endTypeAhead();
    if (key === "Tab" && !ctrl && !e.altKey) {
      store.toggleActive();
      focusPane(store.active);
    } else if (side === "remote" && ctrl && key.toLowerCase() === "f") search.openBar();
    else if (side === "remote" && server && !(ops && e.altKey) && (key === "Enter" || key === "F4") && isFile(pane.rows[pane.selection.cursor])) {
      // A file opens in the editor.
      requestEdit({ serverId: server.id, serverName: server.name, path: pane.pathOf(pane.rows[pane.selection.cursor]!.name) });
    } else if (key === "Enter" && !(ops && e.altKey)) void pane.open();
    else if (key === "Backspace" || (e.altKey && key === "ArrowUp")) void pane.up();
    else if (ctrl && key.toLowerCase() === "r") void pane.refresh();
    else if (ctrl && key.toLowerCase() === "l") setEditing(true);
    else if (ctrl && key.toLowerCase() === "h" && side === "local") pane.toggleHidden();
    else if (key === "F7" && side === "local") store.startNewFolder();
    else if (key === "Delete" && side === "local") store.askDelete();
    else if (key === "F5") transfer(side === "local" ? "upload" : "download");
    else if (ops && remoteOpsKey(ops, { key, ctrl, shift: e.shiftKey, alt: e.altKey })) used = true;
    else used = pane.key({ key, ctrl, shift: e.shiftKey, alt: e.altKey }, page());
    // A key the pane used is not also the window's (Ctrl+L goes to the path box, not the lock).
    if (used) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  const title = side === "local" ? "This computer" : "Server";
  // The first frame that shows a new listing.
  useLayoutEffect(() => {
    const marks = pane?.marks;
    if (marks && marks.replied !== null && marks.shown === null) requestAnimationFrame(() => (marks.shown ??= performance.now()));
  });
  // Rows of the other pane dropped here, or on one of this pane's folders.
  const onDropOn = (e: DragEvent, folder: string | null) => {
    const from = e.dataTransfer?.getData(DRAG_TYPE);
    // Rows dropped on a folder of their own pane move into it.
    if (from === side && ops && folder) {
      e.preventDefault();
      void ops.move(pane?.selected().map((r) => r.name) ?? [], folder);
      return;
    }
    if (!from || from === side) return;
    e.preventDefault();
    // Rows of the FTP pane are FTP downloads, not transfer jobs.
    if (from === "ftp") return void (store.local.location && ftp.download(folder ?? store.local.location).then((n) => n > 0 && void store.local.refresh()));
    transfer(from === "local" ? "upload" : "download", folder ?? undefined);
  };
  return (
    <section
      class={`file-pane${active ? " active" : ""}`}
      id={`${side}-pane`}
      aria-label={title}
      onFocusCapture={() => store.setActive(side)}
      onMouseDownCapture={() => store.setActive(side)}
      onContextMenu={ops && pane ? (e) => (e.preventDefault(), ops.openMenu(e.clientX, e.clientY)) : undefined}
    >
      <header class="pane-head">
        <h3>{title}</h3>
        {side === "remote" && <ServerPicker store={store} ftp={ftp} />}
        {side === "remote" && pane?.badge && (
          <span class={`badge transport ${pane.badge.text === "SFTP" ? "sftp" : "shell"}`} id="remote-transport" title={pane.badge.reason ?? undefined}>
            {pane.badge.text}
            {pane.badge.reason && <span class="badge-reason">{` · ${pane.badge.reason}`}</span>}
          </span>
        )}
        {pane?.loading && <span class="muted loading">Listing…</span>}
      </header>
      {side === "remote" && <ErrorLine error={store.serversError} />}
      {pane && (
        <>
          <div class="pane-tools">
            <button type="button" class="pane-up" title="Up (Backspace, Alt+Up)" disabled={pane.location === null} onClick={() => void pane.up()}>
              Up
            </button>
            <button type="button" class="pane-home" title="Home" onClick={() => void pane.home()}>
              Home
            </button>
            <button type="button" class="pane-refresh" title="Refresh (Ctrl+R)" onClick={() => void pane.refresh()}>
              Refresh
            </button>
            {side === "remote" && (
              <button type="button" id="remote-search-button" title="Search this folder (Ctrl+F)" onClick={() => search.openBar(!search.barOpen)}>
                Search
              </button>
            )}
            {side === "local" && (
              <>
                <button type="button" id="local-new-folder-button" title="New folder (F7)" onClick={() => store.startNewFolder()}>
                  New folder
                </button>
                <button type="button" id="local-delete-button" class="danger" title="Delete" disabled={pane.rows.length === 0} onClick={() => store.askDelete()}>
                  Delete
                </button>
              </>
            )}
            {ops && <RemoteToolbar ops={ops} pane={pane} />}
            {side === "remote" && <ExternalOpenRefusal watches={watchStore(shell.client)} />}
          </div>
          <PathBox
            pane={pane}
            side={side}
            store={store}
            editing={editing}
            setEditing={(on) => {
              setEditing(on);
              if (!on) focusPane(side);
            }}
          />
          {side === "remote" && server && <SearchBar search={search} serverId={server.id} pane={pane} />}
          {pane.error && (
            <div class="pane-error" id={`${side}-error`}>
              <ErrorLine error={pane.error} />
              <button type="button" class="pane-retry" onClick={() => void pane.retry()}>
                Retry
              </button>
              {pane.hostKeyRefused && server && (
                <button type="button" class="pane-review" id="remote-review" onClick={() => setReviewing(true)}>
                  Review host keys
                </button>
              )}
            </div>
          )}
          {!pane.error && leftOutText(pane.leftOut) && (
            <p class="muted" id={`${side}-left-out`} role="note">
              {leftOutText(pane.leftOut)}
            </p>
          )}
          {side === "local" && store.operationError && (
            <div class="pane-error" id="local-operation-error">
              <ErrorLine error={store.operationError} />
              <button type="button" class="link" onClick={() => store.dismissOperationError()}>
                Dismiss
              </button>
            </div>
          )}
          {side === "local" && store.creating && <NewFolderRow store={store} />}
          {searching && server && <SearchResults search={search} pane={pane} serverId={server.id} serverName={server.name} />}
          {!searching && (<>
          {ops?.inline && <RemoteInlineRow ops={ops} focusPane={() => focusPane("remote")} />}
          <div class="file-columns" role="row">
            {COLUMNS.map((c) => (
              <button
                type="button"
                key={c.key}
                class={`column file-${c.key}${pane.sort.key === c.key ? " sorted" : ""}`}
                aria-sort={pane.sort.key === c.key ? (pane.sort.descending ? "descending" : "ascending") : "none"}
                onClick={() => pane.sortBy(c.key)}
              >
                {c.label}
                {pane.sort.key === c.key ? (pane.sort.descending ? " ▾" : " ▴") : ""}
              </button>
            ))}
          </div>
          <WindowedList
            onDragOver={(e) => e.dataTransfer?.types.includes(DRAG_TYPE) && e.preventDefault()}
            onDrop={(e) => onDropOn(e, null)}
            rows={pane.rows}
            role="grid"
            label={`${title} files`}
            scrollTo={pane.selection.cursor}
            onKeyDown={onKey}
            render={(row, i) => <Row key={row.name} row={row} index={i} pane={pane} side={side} onOpen={openRow} onDropOn={onDropOn} />}
          />
          {pane.listedOnce && pane.rows.length === 0 && !pane.error && <p class="muted empty-folder">This folder is empty.</p>}
          </>)}
        </>
      )}
      {!pane && side === "remote" && <p class="muted">Choose a server to browse its files.</p>}
      {reviewing && server && (
        <HostReviewDialog
          client={shell.client}
          serverId={server.id}
          serverName={server.name}
          onDone={(trusted) => {
            setReviewing(false);
            if (trusted) void pane?.retry();
          }}
        />
      )}
    </section>
  );
}

function DeleteDialog({ store }: { store: FilesStore }) {
  const ask = store.asking!;
  const q = deleteQuestion(ask.names);
  const cancel = () => {
    store.cancelDelete();
    focusPane("local");
  };
  return (
    <div class="dialog-backdrop" id="local-delete" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), cancel())}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="local-delete-title" aria-describedby="local-delete-text">
        <h3 id="local-delete-title">Delete from this computer</h3>
        <p id="local-delete-text">{q.text}</p>
        <ul class="delete-names mono">
          {q.names.map((n, i) => (
            <li key={`${i}-${n}`}>{n}</li>
          ))}
          {q.more && <li class="muted">{q.more}</li>}
        </ul>
        <div class="dialog-actions">
          <button type="button" id="local-delete-cancel" data-safe onClick={cancel}>
            Cancel
          </button>
          <button
            type="button"
            id="local-delete-confirm"
            class="danger"
            disabled={ask.busy}
            onClick={() => void store.confirmDelete().then(() => focusPane("local"))}
          >
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}

export function FilesScreen() {
  const shell = useShell();
  const store = useMemo(() => filesStore(shell.client), []);
  useVersion(useMemo(() => (fn: () => void) => store.subscribe(fn), [store]));
  const ftp = useFtpStore();
  useEffect(() => store.start(), [store]);
  const jobs = useMemo(() => jobStore(shell.client), []);
  const ops = useMemo(() => new RemoteOps(shell.client, shell, () => store.remote, () => store.server), [store]);
  useMemo(() => addFileMenuItems(shell.client), []);
  useVersion(useMemo(() => (fn: () => void) => ops.subscribe(fn), [ops]));
  // Test hooks (automation only).
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "files", { configurable: true, enumerable: true, get: () => ({ ...store.snapshot(), watches: watchStore(shell.client).snapshot(), search: searchModel(shell.client).snapshot() }) });
    // For the window benchmark: the listings' times without the rows, and a job list handed to
    // the panel as an event would.
    Object.defineProperty(hooks, "filesMarks", {
      configurable: true,
      enumerable: true,
      get: () => ({ local: store.local.marks, remote: store.remote?.marks ?? null, remoteLocation: store.remote?.location ?? null, remoteRows: store.remote?.rows.length ?? 0 }),
    });
    hooks.filesJobsEvent = (list: TransferJob[]) => jobs.replace(list);
    Object.defineProperty(hooks, "fileOps", { configurable: true, enumerable: true, get: () => ops.snapshot() });
  }, [store]);
  useEffect(() => {
    if (!document.activeElement || document.activeElement === document.body) focusPane(store.active);
  }, []);
  // The toolbar, F5 and the palette act on the server pane as it is shown: the FTP pane when an
  // FTP server is chosen, never the SFTP pane it replaced.
  const ftpPane = ftp.serverId ? ftp.pane : null;
  useVersion(useMemo(() => (ftpPane ? (fn: () => void) => ftpPane.subscribe(fn) : () => () => undefined), [ftpPane]));
  const transfer = (direction: Direction, folder?: string) => {
    if (ftp.serverId) {
      const localFolder = store.local.location;
      if (!localFolder) return;
      if (direction === "upload") {
        const names = store.local.selected().filter((r) => !r.is_dir).map((r) => r.name);
        void ftp.upload(localFolder, names, folder ?? ftp.pane?.location ?? null);
      } else {
        void ftp.download(localFolder).then((n) => n > 0 && store.local.refresh());
      }
      return;
    }
    const policy = shell.settings?.transfer_conflict_policy ?? "ask";
    void store.transfer(direction, policy, folder === undefined ? {} : { folder });
  };
  const ready = store.local.location !== null && (ftp.serverId ? ftpPane?.location != null : store.remote?.location != null);
  const [tab, setTab] = useState<"browse" | "compare">("browse");
  const verifyNote = store.verifyNote();
  // The server the SFTP pane shows is a file browser open on it: reported, and its colleagues
  // shown in the header.
  const present = usePresence(shell.client);
  const browsed = ftp.serverId ? null : store.serverId;
  // Kept while the Files tab is open but not in view; the frame clears it when the tab closes.
  useEffect(() => presenceReporter(shell.client).set("files", browsed ? [{ serverId: browsed, kind: "files" }] : []), [browsed]);
  const others = browsed ? alsoHere(present.get(browsed) ?? []) : null;
  useScreenActions([
    { id: "files-upload", title: "Upload the selection", group: "Files", run: () => transfer("upload") },
    { id: "files-download", title: "Download the selection", group: "Files", run: () => transfer("download") },
    { id: "files-refresh", title: "Refresh both panes", group: "Files", run: () => store.relist() },
    { id: "files-new-folder", title: "New folder on this computer", group: "Files", shortcut: "F7", run: () => store.startNewFolder() },
    { id: "files-compare", title: "Compare folders", group: "Files", run: () => ready && setTab("compare") },
  ]);
  return (
    <section class="screen files" aria-labelledby="files-title">
      <header class="screen-head">
        <h2 id="files-title">Files</h2>
        {others && (
          <span class="also-here" data-role="also-here">
            {others}
          </span>
        )}
      </header>
      <div class="transfer-tools">
        <button type="button" id="files-upload" class="primary" disabled={!ready} title={ftp.serverId ? "Upload the local selection into the FTP folder (F5 in the local pane)" : "Upload the local selection (F5 in the local pane)"} onClick={() => transfer("upload")}>
          Upload →
        </button>
        <button type="button" id="files-download" class="primary" disabled={!ready} title={ftp.serverId ? "Download the FTP selection into the local folder" : "Download the server selection (F5 in the server pane)"} onClick={() => transfer("download")}>
          ← Download
        </button>
        <label>
          <input type="checkbox" id="files-verify" checked={store.verify} onChange={(e) => store.setVerify(e.currentTarget.checked)} /> Verify with SHA-256
        </label>
        {verifyNote && (
          <span class="muted" id="files-verify-note">
            {verifyNote}
          </span>
        )}
      </div>
      {store.refusals.length > 0 && (
        <div class="transfer-refusals" id="transfer-refusals" role="alert">
          {store.refusals.map((r, i) => (
            <div class="refusal" key={`${i}-${r.name}`}>
              <span class="mono refusal-name">{r.name}</span>
              <ErrorLine error={r.error} />
            </div>
          ))}
          <button type="button" class="link" onClick={() => store.dismissRefusals()}>
            Dismiss
          </button>
        </div>
      )}
      <div class="browser-tabs" role="tablist">
        <button type="button" role="tab" id="files-tab-browse" aria-selected={tab === "browse"} onClick={() => setTab("browse")}>
          Browse
        </button>
        <button type="button" role="tab" id="files-tab-compare" aria-selected={tab === "compare"} disabled={!ready || !!ftp.serverId} onClick={() => setTab("compare")}>
          Compare folders
        </button>
      </div>
      {tab === "compare" && ready && store.server && !ftp.serverId ? (
        <CompareView client={shell.client} server={store.server} local={store.local.location!} remote={store.remote!.location!} />
      ) : (
        <div class="file-panes">
          <Pane side="local" store={store} pane={store.local} transfer={transfer} ftp={ftp} />
          {ftp.serverId ? (
            <FtpPane store={ftp} local={{ folder: store.local.location, selected: () => store.local.selected(), refresh: () => void store.local.refresh() }} serverPicker={<ServerPicker store={store} ftp={ftp} />} />
          ) : (
            <Pane side="remote" store={store} pane={store.remote} transfer={transfer} ops={ops} ftp={ftp} />
          )}
        </div>
      )}
      <Dock watches={watchStore(shell.client)} servers={store.servers} transfers={<TransferPanel jobs={jobs} store={store} servers={store.servers} />} />
      {store.asking && <DeleteDialog store={store} />}
      {store.conflict && <ConflictDialog store={store} />}
      <RemoteContextMenu ops={ops} focusPane={() => focusPane("remote")} />
      <RemoteDeleteDialog ops={ops} focusPane={() => focusPane("remote")} />
      <PermissionsDialog ops={ops} focusPane={() => focusPane("remote")} />
    </section>
  );
}
