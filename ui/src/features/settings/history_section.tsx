// The settings' "Terminal history": every server's remembered command lines removed at once,
// after a confirmation whose focus is on Cancel.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { CommandError } from "../../bridge/errors";
import { decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";

export function TerminalHistorySection() {
  const shell = useShell();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (confirming) cancel.current?.focus();
  }, [confirming]);

  const clear = async () => {
    setBusy(true);
    setError(null);
    try {
      const removed = await shell.client.call("terminal_history_clear", {});
      shell.toast("success", `${removed} commands removed`);
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
      setConfirming(false);
    }
  };

  return (
    <fieldset class="group" id="group-terminal-history" onKeyDown={(e) => confirming && e.key === "Escape" && (e.preventDefault(), setConfirming(false))}>
      <legend>Terminal history</legend>
      <p class="hint">The commands typed in the terminals of your servers, which the history popup (Ctrl+Shift+H) offers again.</p>
      {confirming ? (
        <div class="history-confirm" role="alertdialog" aria-labelledby="history-clear-all-text">
          <p id="history-clear-all-text">Clear the command history of every server? This cannot be undone.</p>
          <div class="dialog-actions start">
            <button type="button" ref={cancel} id="history-clear-all-cancel" data-safe disabled={busy} onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" id="history-clear-all-confirm" class="danger" disabled={busy} onClick={() => void clear()}>
              Clear every server's history
            </button>
          </div>
        </div>
      ) : (
        <button type="button" id="history-clear-all" onClick={() => setConfirming(true)}>
          Clear the history of every server
        </button>
      )}
      <ErrorLine error={error} />
    </fieldset>
  );
}
