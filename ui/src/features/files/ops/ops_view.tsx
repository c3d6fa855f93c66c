// The SFTP pane's operation screens: the toolbar, the context menu, the inline name row with its
// Replace question, the delete dialog and the Permissions dialog. Every name, path and message
// is shown as text.
import { useEffect, useRef } from "preact/hooks";
import { focusOnOpen } from "../../../components/dialog_focus";
import { ErrorLine } from "../../../components/error_line";
import type { PaneModel } from "../pane";
import { deleteAllowed } from "./names";
import { BOXES, countLabel, PRODUCTION_CONFIRMATION, refusalPlace } from "./permissions";
import { remoteMenuItems, type RemoteOps } from "./ops";

// The keys of the SFTP pane's operations; true when the key was one.
export function remoteOpsKey(ops: RemoteOps, e: { key: string; ctrl: boolean; shift: boolean; alt: boolean }): boolean {
  const k = e.key;
  if (k === "F7" && !e.shift) ops.startInline("folder");
  else if (k === "F4" && e.shift) ops.startInline("file");
  else if (k === "F2") ops.startInline("rename");
  else if (e.ctrl && k.toLowerCase() === "d") ops.startInline("duplicate");
  else if (k === "Delete") ops.askDelete();
  else if (e.alt && k === "Enter") void ops.openPermissions();
  else return false;
  return true;
}

export function RemoteToolbar({ ops, pane }: { ops: RemoteOps; pane: PaneModel }) {
  const none = pane.selection.names.size === 0;
  const notOne = pane.selection.names.size !== 1;
  return (
    <>
      <button type="button" id="remote-new-folder" title="New folder (F7)" onClick={() => ops.startInline("folder")}>
        New folder
      </button>
      <button type="button" id="remote-new-file" title="New file (Shift+F4)" onClick={() => ops.startInline("file")}>
        New file
      </button>
      <button type="button" id="remote-rename" title="Rename (F2)" disabled={notOne} onClick={() => ops.startInline("rename")}>
        Rename
      </button>
      <button type="button" id="remote-duplicate" title="Duplicate (Ctrl+D)" disabled={notOne} onClick={() => ops.startInline("duplicate")}>
        Duplicate
      </button>
      <button type="button" id="remote-permissions" title="Permissions (Alt+Enter)" disabled={notOne} onClick={() => void ops.openPermissions()}>
        Permissions…
      </button>
      <button type="button" id="remote-delete" class="danger" title="Delete" disabled={none} onClick={() => ops.askDelete()}>
        Delete
      </button>
    </>
  );
}

export function RemoteContextMenu({ ops, focusPane }: { ops: RemoteOps; focusPane: () => void }) {
  const ctx = ops.menuContext();
  const at = ops.menu;
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), [at?.x, at?.y]);
  if (!at || !ctx) return null;
  const close = () => {
    ops.closeMenu();
    focusPane();
  };
  return (
    <div class="context-backdrop" onMouseDown={close} onContextMenu={(e) => (e.preventDefault(), close())}>
      <div
        class="context-menu"
        id="remote-context-menu"
        role="menu"
        style={{ left: `${at.x}px`, top: `${at.y}px` }}
        onMouseDown={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
          e.stopPropagation();
        }}
      >
        {remoteMenuItems().map((item, i) => (
          <button
            type="button"
            role="menuitem"
            key={item.id}
            ref={i === 0 ? first : undefined}
            data-item={item.id}
            disabled={!item.enabled(ctx)}
            onClick={() => {
              ops.closeMenu();
              item.run(ctx);
            }}
          >
            <span class="menu-label">{item.label}</span>
            {item.shortcut && <span class="menu-shortcut muted">{item.shortcut}</span>}
          </button>
        ))}
      </div>
    </div>
  );
}

const INLINE_PLACEHOLDER = { folder: "New folder name", file: "New file name", rename: "New name", duplicate: "Name of the copy" } as const;

export function RemoteInlineRow({ ops, focusPane }: { ops: RemoteOps; focusPane: () => void }) {
  const ask = ops.inline;
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const el = input.current;
    if (!el || !ask) return;
    el.focus();
    el.setSelectionRange(ask.selection[0], ask.selection[1]);
  }, [ask?.kind, ask?.source?.name]);
  if (!ask) return null;
  return (
    <div class={`inline-name ${ask.kind}`} id="remote-inline">
      <input
        ref={input}
        id="remote-inline-name"
        class="mono"
        placeholder={INLINE_PLACEHOLDER[ask.kind]}
        aria-label={INLINE_PLACEHOLDER[ask.kind]}
        value={ask.name}
        disabled={ask.busy}
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => ops.setInlineName(e.currentTarget.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") {
            e.preventDefault();
            void ops.submitInline().then((done) => done && focusPane());
          } else if (e.key === "Escape") {
            e.preventDefault();
            ops.cancelInline();
            focusPane();
          }
        }}
      />
      {ask.busy && ask.kind === "duplicate" && <span class="muted">Duplicating…</span>}
      <ErrorLine error={ask.error} />
      {ask.replace && (
        <div class="replace-question" id="remote-replace">
          <span>{ask.replace.question}</span>{" "}
          <button type="button" id="remote-replace-confirm" class="danger" disabled={ask.busy} onClick={() => void ops.confirmReplace().then((done) => done && focusPane())}>
            Replace
          </button>
        </div>
      )}
    </div>
  );
}

export function RemoteDeleteDialog({ ops, focusPane }: { ops: RemoteOps; focusPane: () => void }) {
  const ask = ops.deleting;
  if (!ask) return null;
  const q = ask.question;
  const cancel = () => {
    ops.cancelDelete();
    focusPane();
  };
  return (
    <div class="dialog-backdrop" id="remote-delete-dialog" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), cancel())}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="remote-delete-title" aria-describedby="remote-delete-text">
        <h3 id="remote-delete-title">Delete from the server</h3>
        <p id="remote-delete-text">{q.text}</p>
        <ul class="delete-names mono">
          {q.names.map((n, i) => (
            <li key={`${i}-${n}`}>{n}</li>
          ))}
          {q.more && <li class="muted">{q.more}</li>}
        </ul>
        {q.word && (
          <label class="production-word">
            {q.wordPrompt}{" "}
            <input id="remote-delete-word" class="mono" autocomplete="off" spellcheck={false} value={ask.typed} onInput={(e) => ops.setDeleteWord(e.currentTarget.value)} />
          </label>
        )}
        <ErrorLine error={ask.error} />
        <div class="dialog-actions">
          <button type="button" id="remote-delete-cancel" data-safe onClick={cancel}>
            {ask.error ? "Close" : "Cancel"}
          </button>
          <button
            type="button"
            id="remote-delete-confirm"
            class="danger"
            disabled={ask.busy || !deleteAllowed(q, ask.typed)}
            onClick={() => void ops.confirmDelete().then((done) => done && focusPane())}
          >
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}

export function PermissionsDialog({ ops, focusPane }: { ops: RemoteOps; focusPane: () => void }) {
  const ask = ops.permissions;
  if (!ask) return null;
  const m = ask.model;
  const close = () => {
    ops.closePermissions();
    focusPane();
  };
  const place = ask.error ? refusalPlace(ask.error) : null;
  const errorAt = (p: string) => (place === p ? <ErrorLine error={ask.error} /> : null);
  return (
    <div class="dialog-backdrop" id="remote-permissions-dialog" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), close())}>
      <div ref={focusOnOpen} class="dialog permissions" role="dialog" aria-modal="true" aria-labelledby="permissions-title">
        <h3 id="permissions-title">Permissions</h3>
        {ask.loading && <p class="muted">Reading the permissions…</p>}
        {!m && !ask.loading && <ErrorLine error={ask.error} />}
        {m && (
          <>
            <p class="mono permissions-path">{m.path}</p>
            <p class="mono" id="permissions-string">
              {m.stat.permissions}
            </p>
            <table class="permission-boxes">
              <tbody>
                {(["owner", "group", "others"] as const).map((who) => (
                  <tr key={who}>
                    <th scope="row">{who}</th>
                    {BOXES.filter((b) => b.who === who).map((b) => (
                      <td key={b.bit}>
                        <label>
                          <input type="checkbox" data-bit={b.bit.toString(8)} checked={m.has(b.bit)} onChange={() => ops.editPermissions((x) => x.toggle(b.bit))} /> {b.what}
                        </label>
                      </td>
                    ))}
                  </tr>
                ))}
                <tr>
                  <th scope="row">special</th>
                  {BOXES.filter((b) => b.who === "special").map((b) => (
                    <td key={b.bit}>
                      <label>
                        <input type="checkbox" data-bit={b.bit.toString(8)} checked={m.has(b.bit)} onChange={() => ops.editPermissions((x) => x.toggle(b.bit))} /> {b.what}
                      </label>
                    </td>
                  ))}
                </tr>
              </tbody>
            </table>
            <label>
              Octal{" "}
              <input id="permissions-octal" class="mono" size={5} value={m.octal} aria-invalid={m.octal !== "" && !m.octalValid} onInput={(e) => ops.editPermissions((x) => x.setOctal(e.currentTarget.value))} />
            </label>
            {errorAt("mode")}
            <div class="permission-owner">
              <label>
                Owner <input id="permissions-owner" value={m.owner} disabled={!m.ownerEnabled} onInput={(e) => ops.editPermissions((x) => (x.owner = e.currentTarget.value))} />
              </label>
              <label>
                Group <input id="permissions-group" value={m.group} disabled={!m.ownerEnabled} onInput={(e) => ops.editPermissions((x) => (x.group = e.currentTarget.value))} />
              </label>
              {m.ownerNote && (
                <p class="muted" id="permissions-owner-note">
                  {m.ownerNote}
                </p>
              )}
              {errorAt("owner")}
            </div>
            {m.recursionOffered && (
              <div class="permission-recursive">
                <label>
                  <input type="checkbox" id="permissions-recursive" checked={m.recursive} onChange={(e) => void ops.setRecursive(e.currentTarget.checked)} /> Apply to everything inside
                </label>{" "}
                <span id="permissions-count" class="muted">
                  {m.count.state === "counting" && "Counting…"}
                  {m.count.state === "done" && countLabel(m.count.n)}
                </span>
                {m.count.state === "failed" && <ErrorLine error={m.count.error} />}
              </div>
            )}
            {m.needsConfirmation && (
              <label class="production-confirm">
                <input type="checkbox" id="permissions-confirm" checked={m.confirmed} onChange={(e) => ops.editPermissions((x) => (x.confirmed = e.currentTarget.checked))} /> {PRODUCTION_CONFIRMATION}
              </label>
            )}
            {errorAt("confirmation")}
            {errorAt("general")}
            {ask.asking && m.question && (
              <p class="question" id="permissions-question" role="alert">
                {m.question}
              </p>
            )}
          </>
        )}
        <div class="dialog-actions">
          <button type="button" id="permissions-cancel" data-safe onClick={close}>
            Cancel
          </button>
          {m && (
            <button type="button" id="permissions-apply" class="primary" disabled={ask.busy || !m.canApply} onClick={() => void ops.applyPermissions().then((done) => done && focusPane())}>
              {ask.asking ? `Yes, ${m.applyLabel.charAt(0).toLowerCase()}${m.applyLabel.slice(1)}` : m.applyLabel}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
