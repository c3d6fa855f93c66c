// The editor screen: one inner tab per open server file, CodeMirror for the text (loaded on first
// use), the status line, the conflict dialog and the panes of files it cannot edit. Every path,
// message and the file's content are shown as text.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { useScreenActions, useShell, type Shell } from "../../components/context";
import { localTime } from "../../components/dates";
import { focusOnOpen } from "../../components/dialog_focus";
import { handleEdits } from "../../components/editor_hub";
import { ErrorLine } from "../../components/error_line";
import { requestSetting } from "../../components/settings_hub";
import { loadCodeMirror, type EditorHandle } from "../../components/codemirror/codemirror_loader";
import { CONFLICT_TEXT, editorModel, RELOAD_WARNING, separatorName, sizeLabel, tooLargeText, type EditorModel, type EditorTab } from "./editor_model";

// The views of the open tabs, which keep their undo history while the screen shows another tab.
const views = new Map<string, { handle: EditorHandle; host: HTMLElement }>();

// Started by the frame in every window: the Files screen's requests open a tab here.
export function routeEdits(shell: Pick<Shell, "client" | "openScreen">): () => void {
  const model = editorModel(shell.client);
  return handleEdits((r) => {
    shell.openScreen("editor");
    // The library loads while the file comes, not after it.
    void loadCodeMirror().catch(() => undefined);
    void model.open(r.serverId, r.serverName, r.path);
  });
}

function useModel(model: EditorModel): void {
  const [, setVersion] = useState(0);
  useLayoutEffect(() => model.subscribe(() => setVersion((v) => v + 1)), [model]);
}

function TextView({ model, tab, onCursor, onEdit }: { model: EditorModel; tab: EditorTab; onCursor: (at: { line: number; column: number }) => void; onEdit: () => void }) {
  const shell = useShell();
  const host = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    const place = host.current;
    if (!place) return;
    const known = views.get(tab.key);
    if (known && known.handle && (known.host as HTMLElement & { generation?: number }).generation === tab.generation) {
      place.appendChild(known.handle.element);
      known.handle.focus();
      onCursor(known.handle.cursor());
      return;
    }
    void loadCodeMirror()
      .then((library) => {
        if (gone) return;
        const old = views.get(tab.key);
        if (old) old.handle.destroy();
        const handle = library.createEditor(place, {
          text: tab.text,
          separator: tab.separator,
          mode: tab.mode,
          onChange: () => {
            model.edited(tab.key);
            onEdit();
          },
          onCursor,
          onSave: () => void save(shell, model, tab.key),
        });
        (place as HTMLElement & { generation?: number }).generation = tab.generation;
        views.set(tab.key, { handle, host: place });
        model.attach(tab.key, handle);
        handle.focus();
        onCursor(handle.cursor());
        requestAnimationFrame(() => (tab.marks.shown ??= performance.now()));
      })
      .catch((e: Error) => !gone && setFailed(e.message));
    return () => {
      gone = true;
    };
  }, [tab.key, tab.generation]);
  return (
    <div class="editor-text" ref={host} data-key={tab.key}>
      {failed && <p class="error">{failed}</p>}
    </div>
  );
}

async function save(shell: Shell, model: EditorModel, key: string, overwrite = false): Promise<void> {
  const outcome = await model.save(key, overwrite);
  if (outcome === "saved") shell.toast("success", `Saved ${model.tab(key)?.path ?? ""}`);
  else if (outcome === "unchanged") shell.toast("info", "No changes");
}

function CannotEdit({ tab }: { tab: EditorTab }) {
  const shell = useShell();
  const text =
    tab.state === "too_large"
      ? tooLargeText(tab.size ?? 0, tab.limit ?? 0)
      : tab.state === "binary"
        ? "This file holds binary data, so the editor does not open it."
        : "This file is not UTF-8 text, so the editor does not open it.";
  const download = async () => {
    const name = tab.path.slice(tab.path.lastIndexOf("/") + 1);
    const local = await shell.client.saveFile({ title: "Download to…", suggestedName: name });
    if (!local) return;
    // Built with the pane's file operations; called by its name.
    await shell.client.call("sftp_download" as never, { serverId: tab.serverId, remotePath: tab.path, localPath: local } as never);
    shell.toast("success", `Downloaded ${name}`);
  };
  return (
    <div class="editor-cannot" id="editor-cannot" role="status">
      <p class="editor-cannot-text">{text}</p>
      <div class="row-buttons">
        {/* External editing is its own feature's; called by its command name. */}
        <button type="button" id="editor-external" onClick={() => void shell.client.call("sftp_external_open" as never, { serverId: tab.serverId, path: tab.path, withEditor: true } as never).catch(shell.fail)}>
          Edit in external editor
        </button>
        <button type="button" id="editor-download" onClick={() => void download().catch(shell.fail)}>
          Download to…
        </button>
        {tab.state === "too_large" && (
          <button type="button" id="editor-open-settings" onClick={() => (shell.openScreen("settings"), requestSetting("editor_max_file_mib"))}>
            Open Settings
          </button>
        )}
      </div>
    </div>
  );
}

function ConflictDialog({ model, tab }: { model: EditorModel; tab: EditorTab }) {
  const shell = useShell();
  const [reloading, setReloading] = useState(false);
  return (
    <div class="dialog-backdrop" id="editor-conflict" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), void model.resolve(tab.key, "keep"))}>
      <div class="dialog" role="alertdialog" aria-labelledby="editor-conflict-title" ref={focusOnOpen}>
        <h3 id="editor-conflict-title">{CONFLICT_TEXT}</h3>
        <p class="mono">{tab.path}</p>
        {reloading ? (
          <>
            <p>{RELOAD_WARNING}</p>
            <div class="dialog-actions">
              <button type="button" data-safe onClick={() => setReloading(false)}>
                Cancel
              </button>
              <button type="button" id="editor-conflict-reload-confirm" class="danger" onClick={() => void model.resolve(tab.key, "reload")}>
                Reload
              </button>
            </div>
          </>
        ) : (
          <div class="dialog-actions">
            <button type="button" id="editor-conflict-keep" data-safe onClick={() => void model.resolve(tab.key, "keep")}>
              Keep editing
            </button>
            <button type="button" id="editor-conflict-copy" onClick={() => void model.resolve(tab.key, "copy").then(() => shell.toast("info", "Your text is on the clipboard."), shell.fail)}>
              Copy my text
            </button>
            <button type="button" id="editor-conflict-reload" onClick={() => setReloading(true)}>
              Reload
            </button>
            <button type="button" id="editor-conflict-overwrite" class="danger" onClick={() => void model.resolve(tab.key, "overwrite")}>
              Overwrite
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

function CloseDialog({ model, tab }: { model: EditorModel; tab: EditorTab }) {
  return (
    <div class="dialog-backdrop" id="editor-close" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), model.cancelClose())}>
      <div class="dialog" role="alertdialog" aria-labelledby="editor-close-title" ref={focusOnOpen}>
        <h3 id="editor-close-title">Close without saving?</h3>
        <p>
          <span class="mono">{tab.path}</span> has changes that are not saved; they are lost.
        </p>
        <div class="dialog-actions">
          <button type="button" data-safe onClick={() => model.cancelClose()}>
            Cancel
          </button>
          <button type="button" id="editor-close-confirm" class="danger" onClick={() => model.close(tab.key, true)}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

export function EditorScreen() {
  const shell = useShell();
  const model = useMemo(() => editorModel(shell.client), []);
  useModel(model);
  const [cursor, setCursor] = useState({ line: 1, column: 1 });
  const tab = model.activeTab();
  // The size in the status line follows the edits, counted a moment after the typing pauses so
  // that a large file's keystrokes do not each count its bytes.
  const [, setEdits] = useState(0);
  const sizeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onEdit = () => {
    if (sizeTimer.current !== null) clearTimeout(sizeTimer.current);
    sizeTimer.current = setTimeout(() => {
      sizeTimer.current = null;
      setEdits((n) => n + 1);
    }, 150);
  };
  useEffect(() => () => void (sizeTimer.current !== null && clearTimeout(sizeTimer.current)), []);
  const shownSize = (t: EditorTab) => (t.dirty ? new TextEncoder().encode(model.text(t.key)).length : (t.size ?? 0));
  // Leaving the screen (the lock screen, another screen): the views' texts stay in the model.
  useEffect(
    () => () => {
      for (const [key, view] of views) {
        const t = model.tab(key);
        if (t) t.text = view.handle.text();
        model.attach(key, null);
        view.handle.destroy();
      }
      views.clear();
    },
    [],
  );
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "editor", { configurable: true, enumerable: true, get: () => model.snapshot() });
    // For the window benchmark: each of `count` keystrokes typed into the shown tab, timed from
    // the keystroke to the next painted frame, and the editor's own update alone, in milliseconds.
    hooks.editorEcho = async (count: number) => {
      const view = model.active ? views.get(model.active) : undefined;
      if (!view) return null;
      const times: number[] = [];
      const work: number[] = [];
      for (let i = 0; i < count; i++) {
        const start = performance.now();
        view.handle.type("x");
        work.push(performance.now() - start);
        await new Promise((done) => requestAnimationFrame(done));
        times.push(performance.now() - start);
      }
      return { times, work };
    };
  }, [model]);
  useScreenActions(tab ? [{ id: "editor-save", title: "Save the file", group: "Editor", shortcut: "Ctrl+S", run: () => void save(shell, model, tab.key) }] : []);
  return (
    <section class="screen editor" aria-labelledby="editor-title">
      <header class="screen-head">
        <h2 id="editor-title">Editor</h2>
        {tab?.state === "text" && (
          <div class="actions">
            <button type="button" id="file-editor-save" class="primary" title="Save (Ctrl+S)" disabled={tab.saving} onClick={() => void save(shell, model, tab.key)}>
              {tab.saving ? "Saving…" : "Save"}
            </button>
          </div>
        )}
      </header>
      <div class="editor-tabs" role="tablist">
        {model.tabs.map((t) => (
          <div key={t.key} class={`editor-tab${t.key === model.active ? " active" : ""}`} role="tab" aria-selected={t.key === model.active} data-path={t.path} onClick={() => model.select(t.key)}>
            <span class="editor-tab-name" title={t.path}>
              {t.path.slice(t.path.lastIndexOf("/") + 1)}
            </span>
            {t.dirty && (
              <span class="dirty-dot" title="Unsaved changes" aria-label="unsaved">
                ●
              </span>
            )}
            <button type="button" class="editor-tab-close" title="Close" onClick={(e) => (e.stopPropagation(), model.close(t.key))}>
              ×
            </button>
          </div>
        ))}
      </div>
      {!tab && <p class="muted">Open a server file with Enter, F4 or Edit in its context menu in the Files screen's server pane.</p>}
      {tab && (
        <div class="editor-body">
          {tab.state === "loading" && <p class="muted">Opening {tab.path}…</p>}
          {tab.state === "failed" && <ErrorLine error={tab.error} />}
          {(tab.state === "too_large" || tab.state === "binary" || tab.state === "not_utf8") && <CannotEdit tab={tab} />}
          {tab.state === "text" && (
            <>
              {tab.error && (
                <div class="editor-error" id="editor-save-error">
                  <ErrorLine error={tab.error} />
                </div>
              )}
              <TextView key={tab.key} model={model} tab={tab} onCursor={setCursor} onEdit={onEdit} />
              <footer class="editor-status" id="editor-status">
                <span>{tab.serverName}</span>
                <span class="mono">{tab.path}</span>
                <span id="editor-size">{sizeLabel(shownSize(tab))}</span>
                <span>
                  Ln {cursor.line}, Col {cursor.column}
                </span>
                <span>{separatorName(tab.separator)}</span>
                <span>{tab.saving ? "Saving…" : tab.lastSaved ? `Saved ${localTime(tab.lastSaved)}` : "Not saved yet"}</span>
              </footer>
            </>
          )}
          {tab.conflict && <ConflictDialog model={model} tab={tab} />}
        </div>
      )}
      {model.closing && model.tab(model.closing) && <CloseDialog model={model} tab={model.tab(model.closing)!} />}
    </section>
  );
}
