// Files edited outside: the two ways to open the server pane's file (the configured editor or the
// desktop's default application) in its context menu, the refusal of an open with Settings at
// hand when no editor is chosen, the dock's tabs (Transfers and External edits with its count), the watches list with
// Open again, the answers to a conflict or failure and Stop watching, and its question. Every
// path and message is shown as text.
import type { Server, WatchInfo } from "@klv/commands";
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";
import { localTime, utcTime } from "../../../components/dates";
import { focusOnOpen } from "../../../components/dialog_focus";
import { ErrorLine } from "../../../components/error_line";
import { requestSetting } from "../../../components/settings_hub";
import { useShell } from "../../../components/context";
import type { FileEntry } from "../backend";
import { opensAsFolder } from "../listing";
import type { PaneModel } from "../pane";
import { addRemoteMenuItem, type MenuContext } from "../ops/ops";
import { needsEditor, RESOLVES, statusText, STOP_WARNING, watchActions, type WatchStore } from "./watches";

function useStore(store: WatchStore): void {
  const [, setVersion] = useState(0);
  useLayoutEffect(() => store.subscribe(() => setVersion((v) => v + 1)), [store]);
}

// The one file an open acts on: the single selected row, else the row under the cursor.
export function targetFile(pane: PaneModel): FileEntry | null {
  const selected = pane.rows.filter((r) => pane.selection.names.has(r.name));
  const row = selected.length === 1 ? selected[0] : selected.length === 0 ? pane.rows[pane.selection.cursor] : undefined;
  return row && !opensAsFolder(row) ? row : null;
}

// The server pane's context menu opens its file outside: in the configured editor or in the
// desktop's default application.
export function addExternalEditItems(watches: WatchStore): void {
  const enabled = (ctx: MenuContext) => ctx.server !== null && targetFile(ctx.pane) !== null;
  const open = (ctx: MenuContext, withEditor: boolean) => {
    const row = targetFile(ctx.pane);
    const serverId = ctx.server?.id;
    if (!row || !serverId) return;
    void watches.open(serverId, ctx.pane.pathOf(row.name), withEditor).then((w) => w && watches.show(true));
  };
  addRemoteMenuItem({ id: "external-edit", label: "Edit in external editor", enabled, run: (c) => open(c, true) }, "download-to");
  addRemoteMenuItem({ id: "default-app", label: "Open with default app", enabled, run: (c) => open(c, false) }, "download-to");
}

// The refusal of the last open from the menu, with Settings at hand when no editor is chosen.
export function ExternalOpenRefusal({ watches }: { watches: WatchStore }) {
  const shell = useShell();
  useStore(watches);
  const refused = watches.openError;
  if (!refused) return null;
  return (
    <div class="external-open-refusal" id="external-open-refusal">
      <span class="mono">{refused.path}</span>
      <ErrorLine error={refused.error} />
      {needsEditor(refused.error) && (
        <button type="button" id="external-open-settings" onClick={() => (shell.openScreen("settings"), requestSetting("external_editor_path"))}>
          Open Settings
        </button>
      )}
      <button type="button" class="link" onClick={() => watches.dismissOpenError()}>
        Dismiss
      </button>
    </div>
  );
}

// The dock under the panes: Transfers, or the watches list.
export function Dock({ watches, servers, transfers }: { watches: WatchStore; servers: readonly Server[]; transfers: ComponentChildren }) {
  useStore(watches);
  const count = watches.watches.length;
  return (
    <>
      <div class="dock-tabs" role="tablist" aria-label="Dock">
        <button type="button" role="tab" id="dock-tab-transfers" aria-selected={!watches.shown} onClick={() => watches.show(false)}>
          Transfers
        </button>
        <button type="button" role="tab" id="dock-tab-external" aria-selected={watches.shown} onClick={() => watches.show(true)}>
          External edits{" "}
          <span class="badge" id="external-edits-count">
            {count}
          </span>
        </button>
      </div>
      {watches.shown ? <ExternalEditsPanel watches={watches} servers={servers} /> : transfers}
      {watches.stopping && <StopDialog watches={watches} watch={watches.stopping} />}
    </>
  );
}

function WatchRow({ watch, watches, server }: { watch: WatchInfo; watches: WatchStore; server: string }) {
  const shell = useShell();
  const withEditor = Boolean(shell.settings?.external_editor_path?.trim());
  const actions = watchActions(watch);
  return (
    <li class={`watch status-${watch.status.kind}`} data-id={watch.id} data-status={watch.status.kind}>
      <div class="watch-line">
        <span class="watch-server">{server}</span>
        <span class="watch-path mono">{watch.path}</span>
        <span class="watch-status badge">{statusText(watch)}</span>
        <span class="watch-uploaded muted" title={watch.uploaded_at === null ? undefined : utcTime(watch.uploaded_at)}>
          {watch.uploaded_at === null ? "not uploaded yet" : `uploaded ${localTime(watch.uploaded_at)}`}
        </span>
        <span class="watch-actions">
          {actions.includes("open_again") && (
            <button type="button" class="watch-open" onClick={() => void watches.openAgain(watch, withEditor)}>
              Open again
            </button>
          )}
          {actions.includes("stop") && (
            <button type="button" class="watch-stop" onClick={() => watches.askStop(watch)}>
              Stop watching
            </button>
          )}
        </span>
      </div>
      <div class="watch-local mono muted">{watch.local_path}</div>
      {actions.includes("overwrite") && (
        <ul class="watch-answers">
          {RESOLVES.map((r) => (
            <li key={r.action}>
              <button type="button" class={`watch-${r.action}`} onClick={() => void watches.resolve(watch.id, r.action)}>
                {r.label}
              </button>{" "}
              <span class="muted">{r.what}</span>
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

export function ExternalEditsPanel({ watches, servers }: { watches: WatchStore; servers: readonly Server[] }) {
  const names = new Map(servers.map((s) => [s.id, s.name]));
  return (
    <section class="transfer-panel external-edits" id="external-edits-panel" aria-label="External edits">
      <ErrorLine error={watches.error} />
      {watches.watches.length === 0 ? (
        <p class="muted">No file is being edited outside. Use “Edit in external editor” or “Open with default app” in a server file's context menu.</p>
      ) : (
        <ul class="jobs watches" id="external-edits">
          {watches.watches.map((w) => (
            <WatchRow key={w.id} watch={w} watches={watches} server={names.get(w.server_id) ?? w.server_id} />
          ))}
        </ul>
      )}
    </section>
  );
}

function StopDialog({ watches, watch }: { watches: WatchStore; watch: WatchInfo }) {
  return (
    <div class="dialog-backdrop" id="external-stop" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), watches.cancelStop())}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="external-stop-title" aria-describedby="external-stop-text">
        <h3 id="external-stop-title">Stop watching {watch.path}?</h3>
        <p id="external-stop-text">{STOP_WARNING}</p>
        <div class="dialog-actions">
          <button type="button" id="external-stop-cancel" data-safe onClick={() => watches.cancelStop()}>
            Keep watching
          </button>
          <button type="button" id="external-stop-confirm" class="danger" onClick={() => void watches.confirmStop()}>
            Stop watching
          </button>
        </div>
      </div>
    </div>
  );
}
