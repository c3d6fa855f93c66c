// The FTP pane: one FTP server's folder beside the local pane, with its path bar, Up, Refresh
// (F5), a filter and the operations on buttons and keys (F2 rename, Delete, Enter or a double
// click opens a folder, Backspace or Alt+Up goes up). Every name, path and message is text.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { localTime, utcTime } from "../../../components/dates";
import { focusOnOpen } from "../../../components/dialog_focus";
import { ErrorLine } from "../../../components/error_line";
import { request } from "../../../components/inventory_hub";
import { useShell } from "../../../components/context";
import { ROW_HEIGHT, WindowedList } from "../../../components/windowed";
import type { FileEntry } from "../backend";
import { crumbName, opensAsFolder, sizeText } from "../listing";
import { boxesOf, ftpStore, isNotEnabled, isStranded, leftOutText, plainQuestion, type FtpStore } from "./ftp";

const DRAG_TYPE = "application/x-kelvantrim-files";

function useVersion(subscribe: (fn: () => void) => () => void): void {
  const [, setVersion] = useState(0);
  useLayoutEffect(() => subscribe(() => setVersion((v) => v + 1)), [subscribe]);
}

export function useFtpStore(): FtpStore {
  const shell = useShell();
  const store = useMemo(() => ftpStore(shell.client), []);
  useVersion(useMemo(() => (fn: () => void) => store.subscribe(fn), [store]));
  useEffect(() => {
    store.track = (label, work) => shell.track(label, work);
    void store.loadServers();
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    Object.defineProperty((w.__klvTest ??= {}), "ftp", { configurable: true, enumerable: true, get: () => store.snapshot() });
  }, [store]);
  return store;
}

function focusFtp(): void {
  (document.querySelector("#ftp-pane .windowed") as HTMLElement | null)?.focus();
}

// The local side the pane copies to and from: its folder, its selection, its conflict question
// and a relisting after a download.
export interface LocalSide {
  folder: string | null;
  selected: () => FileEntry[];
  refresh: () => void;
}

function NameRow({ id, label, value, busy, error, onInput, onEnter, onCancel }: { id: string; label: string; value: string; busy: boolean; error: import("../../../bridge/errors").CommandError | null; onInput: (v: string) => void; onEnter: () => void; onCancel: () => void }) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <div class="new-folder" id={id}>
      <input
        ref={input}
        id={`${id}-name`}
        placeholder={label}
        aria-label={label}
        value={value}
        disabled={busy}
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => onInput(e.currentTarget.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") {
            e.preventDefault();
            onEnter();
          } else if (e.key === "Escape") {
            e.preventDefault();
            onCancel();
            focusFtp();
          }
        }}
      />
      <ErrorLine error={error} />
    </div>
  );
}

function RenameRow({ store }: { store: FtpStore }) {
  const ask = store.renaming!;
  return (
    <div id="ftp-rename-box">
      <NameRow id="ftp-rename" label="New name or path" value={ask.to} busy={ask.busy} error={ask.exists ? null : ask.error} onInput={(v) => store.setRenameTo(v)} onEnter={() => void store.rename()} onCancel={() => store.cancelRename()} />
      {ask.exists && (
        <div class="pane-error" id="ftp-rename-exists" role="alert">
          <span>{ask.error?.message}</span>
          <button type="button" id="ftp-rename-replace" class="danger" disabled={ask.busy} onClick={() => void store.rename(true).then(focusFtp)}>
            Replace
          </button>
          <button type="button" id="ftp-rename-cancel" data-safe onClick={() => store.cancelRename()}>
            Cancel
          </button>
        </div>
      )}
    </div>
  );
}

function ModeDialog({ store }: { store: FtpStore }) {
  const ask = store.moding!;
  const boxes = boxesOf(ask.mode);
  const who = ["Owner", "Group", "Others"];
  const what = ["read", "write", "execute"];
  return (
    <div class="dialog-backdrop" id="ftp-mode" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), store.cancelMode())}>
      <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="ftp-mode-title">
        <h3 id="ftp-mode-title">Change mode</h3>
        <p class="mono">{ask.name}</p>
        <label>
          Mode <input id="ftp-mode-octal" class="mono" value={ask.mode} maxLength={4} size={5} onInput={(e) => store.setMode(e.currentTarget.value)} />
        </label>
        <table class="mode-boxes">
          <tbody>
            {who.map((w, r) => (
              <tr key={w}>
                <th>{w}</th>
                {what.map((x, c) => (
                  <td key={x}>
                    <label>
                      <input type="checkbox" id={`ftp-mode-${r * 3 + c}`} checked={boxes?.[r * 3 + c] ?? false} disabled={!boxes} onChange={(e) => store.setBox(r * 3 + c, e.currentTarget.checked)} /> {x}
                    </label>
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
        <ErrorLine error={ask.error} />
        <div class="dialog-actions">
          <button type="button" id="ftp-mode-cancel" data-safe onClick={() => store.cancelMode()}>
            Cancel
          </button>
          <button type="button" id="ftp-mode-apply" class="primary" disabled={ask.busy || !boxes} onClick={() => void store.applyMode().then(focusFtp)}>
            Apply
          </button>
        </div>
      </div>
    </div>
  );
}

function DeleteDialog({ store }: { store: FtpStore }) {
  const ask = store.deleting!;
  const server = store.server;
  const cancel = () => {
    store.cancelDelete();
    focusFtp();
  };
  return (
    <div class="dialog-backdrop" id="ftp-delete" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), cancel())}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="ftp-delete-title">
        <h3 id="ftp-delete-title">Delete from {server?.name ?? "the server"}</h3>
        <p>{`Delete ${ask.names.length} item${ask.names.length === 1 ? "" : "s"} over FTP? This cannot be undone.`}</p>
        <ul class="delete-names mono">
          {ask.names.map((n, i) => (
            <li key={`${i}-${n}`}>{n}</li>
          ))}
        </ul>
        <div class="dialog-actions">
          <button type="button" id="ftp-delete-cancel" data-safe onClick={cancel}>
            Cancel
          </button>
          <button type="button" id="ftp-delete-confirm" class="danger" disabled={ask.busy} onClick={() => void store.confirmDelete().then(focusFtp)}>
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}

function ReplaceDialog({ store }: { store: FtpStore }) {
  const ask = store.replacing!;
  return (
    <div class="dialog-backdrop" id="ftp-replace" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), store.answerReplace(false))}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="ftp-replace-title">
        <h3 id="ftp-replace-title">Replace files on this computer?</h3>
        <p>These files exist already in the local folder:</p>
        <ul class="delete-names mono">
          {ask.names.map((n, i) => (
            <li key={`${i}-${n}`}>{n}</li>
          ))}
        </ul>
        <div class="dialog-actions">
          <button type="button" id="ftp-replace-skip" data-safe onClick={() => store.answerReplace(false)}>
            Skip them
          </button>
          <button type="button" id="ftp-replace-confirm" class="danger" onClick={() => store.answerReplace(true)}>
            Replace
          </button>
        </div>
      </div>
    </div>
  );
}

interface MenuItem {
  id: string;
  label: string;
  disabled?: boolean;
  run: () => void;
}

// The rows' menu at the pointer: arrows move, Enter runs an entry, Escape or a click outside
// closes it.
function RowMenu({ at, items, close }: { at: { x: number; y: number }; items: MenuItem[]; close: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => box.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus(), []);
  const onKey = (e: KeyboardEvent) => {
    const buttons = Array.from(box.current?.querySelectorAll<HTMLButtonElement>("button:not([disabled])") ?? []);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") close();
    else if (e.key === "ArrowDown") buttons[(at + 1) % buttons.length]?.focus();
    else if (e.key === "ArrowUp") buttons[(at - 1 + buttons.length) % buttons.length]?.focus();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div class="menu-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()} onContextMenu={(e) => (e.preventDefault(), close())}>
      <div ref={box} class="menu" id="ftp-menu" role="menu" aria-label="FTP entry" style={{ position: "fixed", left: `${at.x}px`, top: `${at.y}px` }} onKeyDown={onKey}>
        {items.map((item) => (
          <button
            type="button"
            key={item.id}
            id={`ftp-menu-${item.id}`}
            role="menuitem"
            disabled={item.disabled}
            onClick={() => {
              close();
              item.run();
            }}
          >
            {item.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function PlainDialog({ store }: { store: FtpStore }) {
  const ask = store.plain;
  if (!ask) return null;
  return (
    <div class="dialog-backdrop" id="ftp-plain" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), store.answerPlain(false))}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="ftp-plain-title" aria-describedby="ftp-plain-text">
        <h3 id="ftp-plain-title">Unencrypted FTP</h3>
        <p id="ftp-plain-text">{plainQuestion(ask.server)}</p>
        <div class="dialog-actions">
          <button type="button" id="ftp-plain-cancel" data-safe onClick={() => store.answerPlain(false)}>
            Cancel
          </button>
          <button type="button" id="ftp-plain-continue" class="danger" onClick={() => store.answerPlain(true)}>
            Continue unencrypted
          </button>
        </div>
      </div>
    </div>
  );
}

function Row({ row, index, store, onOpen, onMenu }: { row: FileEntry; index: number; store: FtpStore; onOpen: (i: number) => void; onMenu: (e: MouseEvent) => void }) {
  const pane = store.pane!;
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
      onContextMenu={(e) => {
        e.preventDefault();
        // A row outside the selection is the menu's row.
        if (!pane.selection.names.has(row.name)) pane.click(index, {});
        onMenu(e);
      }}
      draggable
      onDragStart={(e) => {
        if (!pane.selection.names.has(row.name)) pane.click(index, {});
        e.dataTransfer?.setData(DRAG_TYPE, "ftp");
        e.dataTransfer?.setData("text/plain", row.name);
      }}
    >
      <span class="file-name" role="gridcell">
        <span class="kind" aria-hidden="true">
          {row.is_dir ? "▸" : row.permissions.startsWith("l") ? "↪" : "·"}
        </span>
        <span class="name-text">{row.name}</span>
      </span>
      <span class="file-size" role="gridcell">
        {sizeText(row)}
      </span>
      <span class="file-modified" role="gridcell" title={row.modified === null ? undefined : utcTime(row.modified * 1000)}>
        {row.modified === null ? "" : localTime(row.modified * 1000)}
      </span>
      {/* A server that does not tell the mode gives the type letter alone: nothing to show. */}
      <span class="file-permissions mono" role="gridcell" title={row.permissions.length > 1 ? undefined : "The server does not tell this entry's mode"}>
        {row.permissions.length > 1 ? row.permissions : ""}
      </span>
    </div>
  );
}

export function FtpPane({ store, local, serverPicker }: { store: FtpStore; local: LocalSide; serverPicker: preact.ComponentChildren }) {
  const pane = store.pane;
  useVersion(useMemo(() => (pane ? (fn: () => void) => pane.subscribe(fn) : () => () => undefined), [pane]));
  const [filter, setFilter] = useState("");
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [typing, setTyping] = useState(false);
  const [typed, setTyped] = useState("");
  const server = store.server;
  const shown = (pane?.rows ?? []).map((row, index) => ({ row, index })).filter(({ row }) => filter === "" || row.name.toLowerCase().includes(filter.toLowerCase()));
  const page = () => Math.max(1, Math.floor(((document.querySelector("#ftp-pane .windowed") as HTMLElement | null)?.clientHeight ?? 600) / ROW_HEIGHT));
  const upload = (folder?: string) => {
    if (!local.folder) return;
    const names = local.selected().filter((r) => !r.is_dir).map((r) => r.name);
    void store.upload(local.folder, names, folder ?? store.pane?.location ?? null);
  };
  const download = () => {
    if (!local.folder) return;
    void store.download(local.folder).then((n) => n > 0 && local.refresh());
  };
  const onKey = (e: KeyboardEvent) => {
    if (!pane) return;
    const ctrl = e.ctrlKey || e.metaKey;
    let used = true;
    if (e.key === "Enter") void pane.open();
    else if (e.key === "Backspace" || (e.altKey && e.key === "ArrowUp")) void pane.up();
    else if (e.key === "F5") void pane.refresh();
    else if (e.key === "F2") store.startRename();
    else if (e.key === "Delete") store.askDelete();
    else if (e.key === "F7") store.startCreate(true);
    else used = pane.key({ key: e.key, ctrl, shift: e.shiftKey, alt: e.altKey }, page());
    if (used) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  const notEnabled = pane?.error && isNotEnabled(pane.error);
  const stranded = store.error && isStranded(store.error);
  return (
    <section class="file-pane active" id="ftp-pane" aria-label="FTP server">
      <header class="pane-head">
        <h3>FTP</h3>
        {serverPicker}
        {store.unencrypted() && (
          <span class="badge transport shell" id="ftp-unencrypted" title="This window sends this server's FTP without encryption">
            Unencrypted
          </span>
        )}
        {pane?.loading && <span class="muted loading">Listing…</span>}
        {store.status && (
          <span class="muted" id="ftp-status" role="status">
            {store.status}
          </span>
        )}
        {store.copyRun && (
          <button type="button" id="ftp-cancel-copy" onClick={() => void store.cancelCopy()}>
            Cancel
          </button>
        )}
      </header>
      {pane && (
        <>
          <div class="pane-tools">
            <button type="button" id="ftp-up" title="Up (Backspace, Alt+Up)" disabled={pane.location === null} onClick={() => void pane.up()}>
              Up
            </button>
            <button type="button" id="ftp-refresh" title="Refresh (F5)" onClick={() => void pane.refresh()}>
              Refresh
            </button>
            <button type="button" id="ftp-new-folder" title="New folder (F7)" onClick={() => store.startCreate(true)}>
              New folder
            </button>
            <button type="button" id="ftp-new-file" onClick={() => store.startCreate(false)}>
              New file
            </button>
            <button type="button" id="ftp-rename-button" title="Rename or move (F2)" disabled={pane.rows.length === 0} onClick={() => store.startRename()}>
              Rename
            </button>
            <button type="button" id="ftp-duplicate" disabled={pane.rows.length === 0} onClick={() => void store.duplicate()}>
              Duplicate
            </button>
            <button type="button" id="ftp-chmod" disabled={pane.rows.length === 0} onClick={() => store.startMode()}>
              Change mode
            </button>
            <button type="button" id="ftp-delete-button" class="danger" title="Delete" disabled={pane.rows.length === 0} onClick={() => store.askDelete()}>
              Delete
            </button>
            {store.unencrypted() && (
              <button type="button" id="ftp-require-encryption" class="link" onClick={() => store.requireEncryption()}>
                Require encryption again
              </button>
            )}
          </div>
          {typing ? (
            <div class="path-box">
              <input
                id="ftp-path"
                class="mono"
                value={typed}
                aria-label="Path"
                autocomplete="off"
                spellcheck={false}
                ref={(el) => el?.focus()}
                onInput={(e) => setTyped(e.currentTarget.value)}
                onKeyDown={(e) => {
                  e.stopPropagation();
                  if (e.key === "Enter") {
                    e.preventDefault();
                    setTyping(false);
                    if (typed.trim() !== "") void pane.go(typed.trim());
                  } else if (e.key === "Escape") setTyping(false);
                }}
                onBlur={() => setTyping(false)}
              />
            </div>
          ) : (
            <nav class="breadcrumb" aria-label="FTP location" onDblClick={() => (setTyped(pane.location ?? "/"), setTyping(true))}>
              {pane.ancestors.map((p, i) => (
                <span key={p} class="crumb-part">
                  {i > 1 && <span class="crumb-sep">/</span>}
                  <button type="button" class="link crumb" title={p} onClick={() => void pane.go(p)}>
                    {crumbName(p)}
                  </button>
                </span>
              ))}
              <button type="button" class="link crumb-edit" id="ftp-path-edit" title="Type a path" onClick={() => (setTyped(pane.location ?? "/"), setTyping(true))}>
                ✎
              </button>
            </nav>
          )}
          <input id="ftp-filter" type="search" placeholder="Filter" aria-label="Filter" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
          {pane.error && (
            <div class="pane-error" id="ftp-list-error">
              <ErrorLine error={pane.error} />
              <button type="button" class="pane-retry" onClick={() => void pane.retry()}>
                Retry
              </button>
              {notEnabled && server && (
                <button type="button" id="ftp-edit-server" onClick={() => request("editServer", { serverId: server.id })}>
                  Edit server
                </button>
              )}
            </div>
          )}
          {!pane.error && leftOutText(store.leftOut) && (
            <p class="muted" id="ftp-left-out" role="note">
              {leftOutText(store.leftOut)}
            </p>
          )}
          {store.error && (
            <div class={`pane-error${stranded ? " stranded" : ""}`} id="ftp-error">
              <ErrorLine error={store.error} />
              {isNotEnabled(store.error) && server && (
                <button type="button" onClick={() => request("editServer", { serverId: server.id })}>
                  Edit server
                </button>
              )}
              <button type="button" class="link" id="ftp-error-dismiss" onClick={() => store.dismissError()}>
                Dismiss
              </button>
            </div>
          )}
          {store.creating && (
            <NameRow
              id="ftp-create"
              label={store.creating.folder ? "New folder name" : "New file name"}
              value={store.creating.name}
              busy={store.creating.busy}
              error={store.creating.error}
              onInput={(v) => store.setCreateName(v)}
              onEnter={() => void store.create().then(focusFtp)}
              onCancel={() => store.cancelCreate()}
            />
          )}
          {store.renaming && <RenameRow store={store} />}
          <div class="file-columns" role="row">
            {["Name", "Size", "Modified", "Permissions"].map((c) => (
              <span key={c} class={`column file-${c.toLowerCase()}`}>
                {c}
              </span>
            ))}
          </div>
          <WindowedList
            rows={shown}
            role="grid"
            label="FTP files"
            scrollTo={shown.findIndex((s) => s.index === pane.selection.cursor)}
            onKeyDown={onKey}
            onDragOver={(e) => e.dataTransfer?.types.includes(DRAG_TYPE) && e.preventDefault()}
            onDrop={(e) => {
              const from = e.dataTransfer?.getData(DRAG_TYPE);
              if (from !== "local") return;
              e.preventDefault();
              upload();
            }}
            render={({ row, index }) => <Row key={row.name} row={row} index={index} store={store} onOpen={(at) => void pane.open(at)} onMenu={(e) => setMenu({ x: e.clientX, y: e.clientY })} />}
          />
          {pane.listedOnce && pane.rows.length === 0 && !pane.error && <p class="muted empty-folder">This folder is empty.</p>}
        </>
      )}
      {menu && pane && (
        <RowMenu
          at={menu}
          close={() => {
            setMenu(null);
            focusFtp();
          }}
          items={[
            { id: "open", label: "Open", disabled: !pane.selected()[0] || !opensAsFolder(pane.selected()[0]!), run: () => void pane.open() },
            { id: "download", label: "Download", disabled: !local.folder, run: download },
            { id: "rename", label: "Rename or move… (F2)", run: () => store.startRename() },
            { id: "duplicate", label: "Duplicate", run: () => void store.duplicate() },
            { id: "chmod", label: "Change mode…", run: () => store.startMode() },
            { id: "delete", label: "Delete… (Delete)", run: () => store.askDelete() },
            { id: "new-folder", label: "New folder (F7)", run: () => store.startCreate(true) },
            { id: "new-file", label: "New file", run: () => store.startCreate(false) },
            { id: "refresh", label: "Refresh (F5)", run: () => void pane.refresh() },
            ...(store.unencrypted() ? [{ id: "require-encryption", label: "Require encryption again", run: () => store.requireEncryption() }] : []),
          ]}
        />
      )}
      {store.deleting && <DeleteDialog store={store} />}
      {store.moding && <ModeDialog store={store} />}
      {store.replacing && <ReplaceDialog store={store} />}
      <PlainDialog store={store} />
    </section>
  );
}

// The entries of the server pane's source picker for the FTP servers, and what choosing one does.
export function FtpOptions({ store }: { store: FtpStore }) {
  return (
    <>
      {store.servers.map((s) => (
        <option key={`ftp:${s.id}`} value={`ftp:${s.id}`}>
          {`FTP: ${s.name}`}
        </option>
      ))}
    </>
  );
}
// A picked value: "ftp:{id}" shows that server's FTP side (its root folder); anything else leaves
// the FTP pane and is the SFTP server's id.
export function pickFtp(store: FtpStore, value: string): string | null {
  if (value.startsWith("ftp:")) {
    void store.choose(value.slice(4)).then(focusFtp);
    return null;
  }
  store.leave();
  return value;
}
