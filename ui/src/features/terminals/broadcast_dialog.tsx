// Broadcast input on the terminals screen: the choice of terminals, the confirmation the backend
// may ask for, and what a broadcasting pane shows in its bar.
import { ErrorLine } from "../../components/error_line";
import { focusOnOpen } from "../../components/dialog_focus";
import { kindOf } from "./terminal_backend";
import type { Pane, Terminals } from "./terminals";

export const BROADCAST_SHORTCUT = "Ctrl+Shift+B";

// In a pane's bar: "Broadcasting to {n} terminals" with Stop on a member; on another SSH pane the
// button that opens the choice with this pane checked (with a group joined, it asks again for the
// group with this pane added).
export function BroadcastBar({ pane, terminals }: { pane: Pane; terminals: Terminals }) {
  const group = terminals.broadcast;
  const id = pane.spec.sessionId;
  if (group.joined && group.includes(id))
    return (
      <span class="broadcasting" role="status">
        <span class="broadcasting-text">Broadcasting to {group.members.length} terminals</span>
        <button type="button" class="broadcast-stop" title={`Stop broadcasting (${BROADCAST_SHORTCUT})`} onClick={() => (group.stop(), terminals.focusActive())}>
          Stop
        </button>
      </span>
    );
  if (kindOf(pane.spec) !== "ssh") return null;
  const running = pane.state.state === "open" || pane.state.state === "starting";
  return (
    <button type="button" class="broadcast-open" disabled={!running} title={`Type into several terminals at once (${BROADCAST_SHORTCUT})`} onClick={() => group.open([id])}>
      Broadcast
    </button>
  );
}

export function BroadcastDialogs({ terminals }: { terminals: Terminals }) {
  const group = terminals.broadcast;
  const dialog = group.dialog;
  if (!dialog) return null;
  const close = () => {
    group.cancel();
    terminals.focusActive();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    close();
  };
  if (dialog.step === "confirm") {
    const n = dialog.members.length;
    return (
      <div class="dialog-backdrop" id="broadcast-confirm" onKeyDown={onKey}>
        <div key="confirm" ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="broadcast-confirm-title" aria-describedby="broadcast-confirm-text">
          <h3 id="broadcast-confirm-title">Type into {n} terminals at once?</h3>
          <p id="broadcast-confirm-text" class="broadcast-reason">
            {dialog.production.length > 0
              ? `These are production servers: ${dialog.production.join(", ")}`
              : "Your organization asks you to confirm input to several servers at once."}
          </p>
          <ErrorLine error={dialog.error} />
          <div class="dialog-actions">
            <button type="button" id="broadcast-cancel" data-safe onClick={close}>
              Cancel
            </button>
            <button type="button" id="broadcast-confirmed" class="danger" disabled={dialog.busy} onClick={() => void group.confirm().then(() => !group.dialog && terminals.focusActive())}>
              Broadcast to {n} terminals
            </button>
          </div>
        </div>
      </div>
    );
  }
  const candidates = terminals.broadcastCandidates();
  const chosen = candidates.filter((c) => dialog.checked.has(c.sessionId)).length;
  return (
    <div class="dialog-backdrop" id="broadcast-choose" onMouseDown={(e) => e.target === e.currentTarget && close()} onKeyDown={onKey}>
      <div key="choose" ref={focusOnOpen} class="dialog wide" role="dialog" aria-modal="true" aria-labelledby="broadcast-title">
        <h3 id="broadcast-title">Broadcast input</h3>
        <p class="muted">What you type into one of the chosen terminals goes to all of them.</p>
        {candidates.length === 0 ? (
          <p class="muted">No SSH terminal runs in this window.</p>
        ) : (
          <ul class="broadcast-list" aria-label="Terminals">
            {candidates.map((c) => (
              <li key={c.sessionId} data-session={c.sessionId}>
                <label>
                  <input type="checkbox" checked={dialog.checked.has(c.sessionId)} disabled={dialog.busy} onChange={() => group.toggle(c.sessionId)} />
                  <span class="broadcast-server">{c.title}</span>
                  {c.production && <span class="badge production">production</span>}
                  <span class="muted broadcast-tab">{c.tab}</span>
                </label>
              </li>
            ))}
          </ul>
        )}
        <ErrorLine error={dialog.error} />
        <div class="dialog-actions">
          <button type="button" id="broadcast-cancel" data-safe onClick={close}>
            Cancel
          </button>
          <button
            type="button"
            id="broadcast-start"
            class="primary"
            disabled={dialog.busy || chosen < 2}
            title={chosen < 2 ? "Choose at least two terminals" : undefined}
            onClick={() => void group.start(candidates).then(() => !group.dialog && terminals.focusActive())}
          >
            Start
          </button>
        </div>
      </div>
    </div>
  );
}
