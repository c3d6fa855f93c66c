// The command history of a pane's server over the terminals screen: the lines as text with how
// often and how long ago they were used, a filter, arrows; Enter puts the chosen line at the
// prompt, Ctrl+Enter runs it too, Escape closes. The server's history can be cleared after a
// confirmation.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { useShell } from "../../components/context";
import { timeAgo, utcTime } from "../../components/dates";
import { focusOnOpen } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { requestAiExplain } from "../../components/ai_explain";
import { HistoryPopupState, removedText, usedText, type HistoryAction } from "./history";
import type { Pane, Terminals } from "./terminals";

export function HistoryPopup({ pane, terminals, close }: { pane: Pane; terminals: Terminals; close: () => void }) {
  const shell = useShell();
  const state = useMemo(() => new HistoryPopupState(terminals.backend, pane.spec.serverId), [pane]);
  const [, setVersion] = useState(0);
  const list = useRef<HTMLUListElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const filter = useRef<HTMLInputElement>(null);
  const asked = useRef(false);
  useLayoutEffect(() => state.subscribe(() => setVersion((v) => v + 1)), [state]);
  useEffect(() => void state.load(), [state]);
  // Under automation: the rows the popup shows.
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const hooks = ((window as unknown as { __klvTest?: Record<string, unknown> }).__klvTest ??= {});
    hooks.history = () => ({
      loaded: state.entries !== null,
      serverId: state.serverId,
      selected: state.at,
      rows: state.shown.map((e) => ({ command: e.command, count: e.count, lastUsed: e.last_used })),
    });
    return () => void delete hooks.history;
  }, [state]);
  useLayoutEffect(() => list.current?.querySelector("[aria-selected=true]")?.scrollIntoView({ block: "nearest" }), [state.at, state.query]);
  // The question takes the focus to Cancel; answered, the keys go back to the filter.
  useLayoutEffect(() => {
    if (state.confirming) cancel.current?.focus();
    else if (asked.current) filter.current?.focus();
    asked.current = state.confirming;
  }, [state.confirming]);

  const name = terminals.serverName(pane.spec.serverId);
  const done = () => {
    close();
    terminals.focus(pane.spec.sessionId);
  };
  const act = (action: HistoryAction) => {
    if (action.kind === "close") done();
    else if (action.kind === "insert") {
      done();
      pane.insertCommand(action.command, action.run);
    }
  };
  const onKey = (e: KeyboardEvent) => {
    // Arrows and Enter belong to the filter; a button keeps its own Enter.
    if (e.key !== "Escape" && !(e.target instanceof HTMLInputElement)) return;
    const action = state.key(e);
    if (!action) return;
    e.preventDefault();
    e.stopPropagation();
    act(action);
  };
  const clear = async () => {
    const removed = await state.clear();
    if (removed !== null) shell.toast("success", removedText(removed));
  };
  const shown = state.shown;
  const selected = state.selected;

  return (
    <div class="dialog-backdrop" id="history-popup" onMouseDown={(e) => e.target === e.currentTarget && done()}>
      <div ref={focusOnOpen} class="dialog wide history-dialog" role="dialog" aria-modal="true" aria-labelledby="history-title" onKeyDown={onKey}>
        <h3 id="history-title">Command history of {name}</h3>
        <input
          ref={filter}
          class="history-filter"
          aria-label="Filter the commands"
          placeholder="Filter the commands…"
          autocomplete="off"
          spellcheck={false}
          value={state.query}
          disabled={state.confirming}
          onInput={(e) => state.setQuery(e.currentTarget.value)}
        />
        {state.entries === null ? (
          <p class="muted">Loading the history…</p>
        ) : shown.length === 0 ? (
          <p class="muted history-empty">{state.entries.length === 0 ? "No commands remembered for this server yet." : "No command matches the filter."}</p>
        ) : (
          <ul ref={list} class="history-list" role="listbox" aria-label="Commands">
            {shown.map((entry, i) => (
              <li
                key={entry.command}
                role="option"
                aria-selected={entry === selected}
                class={entry === selected ? "selected" : ""}
                data-index={i}
                onMouseEnter={() => state.select(i)}
                onClick={(e) => act({ kind: "insert", command: entry.command, run: e.ctrlKey })}
              >
                <span class="history-command mono">{entry.command}</span>
                <span class="muted history-used">{usedText(entry.count)}</span>
                <span class="muted history-when" title={utcTime(entry.last_used)}>
                  {timeAgo(entry.last_used)}
                </span>
                {shell.settings?.ai_suggestions_enabled && (
                  <button
                    type="button"
                    class="link history-explain"
                    onClick={(e) => {
                      e.stopPropagation();
                      done();
                      requestAiExplain({ command: entry.command, shell: null, os_family: null });
                    }}
                  >
                    Explain with AI…
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
        <ErrorLine error={state.error} />
        <p class="muted history-keys">Enter puts the command at the prompt · Ctrl+Enter runs it · Escape closes</p>
        {state.confirming ? (
          <div class="history-confirm" role="alertdialog" aria-labelledby="history-confirm-text">
            <p id="history-confirm-text">Clear the command history of {name}? This cannot be undone.</p>
            <div class="dialog-actions">
              <button type="button" ref={cancel} id="history-clear-cancel" data-safe disabled={state.busy} onClick={() => state.askClear(false)}>
                Cancel
              </button>
              <button type="button" id="history-clear-confirm" class="danger" disabled={state.busy} onClick={() => void clear()}>
                Clear the history
              </button>
            </div>
          </div>
        ) : (
          <div class="dialog-actions history-actions">
            <button type="button" id="history-clear" disabled={state.entries === null || state.entries.length === 0} onClick={() => state.askClear(true)}>
              Clear this server's history
            </button>
            <button type="button" id="history-close" data-safe onClick={done}>
              Close
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
