// AI suggestions over a pane: what would be sent is shown first (unless the operator chose not to
// see it again in this window), then up to three complete lines, each with the paste review's
// findings in words. Arrows and Enter choose; the rest of the line is typed through the session's
// input queue and Enter is never pressed. An answer for a line that changed meanwhile is dropped.
import { useEffect, useLayoutEffect, useMemo, useState } from "preact/hooks";
import { CommandError, decodeError } from "../../bridge/errors";
import { bodyText, readPreview, type AiPreview } from "../../components/ai_action";
import { useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { requestSetting } from "../../components/settings_hub";
import { LINE_CHANGED, remainder, rowParts, SKIP_PREVIEW_KEY, suggestContext, SuggestTurns, type AiContext } from "./ai_suggest";
import { riskWords } from "./paste";
import type { Pane, Terminals } from "./terminals";

interface Row {
  line: string;
  risks: string[];
}

function skipPreview(): boolean {
  try {
    return sessionStorage.getItem(SKIP_PREVIEW_KEY) === "1";
  } catch {
    return false;
  }
}

export function AiSuggestPopup({ pane, terminals, close }: { pane: Pane; terminals: Terminals; close: () => void }) {
  const shell = useShell();
  const turns = useMemo(() => new SuggestTurns(), [pane]);
  const asked = useMemo(
    () => suggestContext({ kind: pane.spec.kind ?? "ssh", program: pane.spec.shell ?? null, typed: pane.aiLine.current, submitted: pane.aiSubmitted }),
    [pane],
  );
  const [preview, setPreview] = useState<AiPreview | null>(null);
  const [nothing, setNothing] = useState(false);
  const [sending, setSending] = useState(false);
  const [rows, setRows] = useState<Row[] | null>(null);
  const [at, setAt] = useState(0);
  const [skip, setSkip] = useState(skipPreview());
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const record = (key: string, value: unknown) => {
    const w = window as unknown as { __klvTest?: { ai?: Record<string, unknown> } };
    if (w.__klvTest) (w.__klvTest.ai ??= {})[key] = value;
  };

  const send = async (context: AiContext) => {
    setSending(true);
    setError(null);
    const still = turns.ask(context.line);
    try {
      const lines = await shell.client.call("ai_suggest_complete", { context });
      const verdict = still(pane.aiLine.current);
      if (verdict === "stale") return;
      if (verdict === "changed") {
        setNote(LINE_CHANGED);
        return;
      }
      const reviewed = await Promise.all(
        lines.map(async (line) => ({
          line,
          risks: await terminals.backend.pasteReview(line).then(
            (found) => found.map((r) => riskWords(r.kind).says),
            () => [],
          ),
        })),
      );
      record("suggestions", reviewed.map((r) => r.line));
      setRows(reviewed);
      setAt(0);
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setSending(false);
    }
  };

  useEffect(() => {
    if (!("context" in asked)) return;
    const s = shell.settings;
    if (skip || !s) {
      void send(asked.context);
      return;
    }
    shell.client
      .call("ai_suggest_preview", {
        provider: s.ai_suggestions_provider,
        model: s.ai_suggestions_model,
        endpoint: s.ai_suggestions_endpoint,
        history: s.ai_suggestions_history,
        context: asked.context,
      })
      .then(
        (raw) => {
          record("preview", raw);
          if (raw === null) setNothing(true);
          else setPreview(readPreview(raw));
        },
        (e) => setError(decodeError(e)),
      );
  }, [asked]);

  const choose = (row: Row) => {
    if (!("context" in asked)) return;
    const rest = remainder(pane.aiLine.current ?? "", row.line);
    if (rest === null) {
      setNote(LINE_CHANGED);
      return;
    }
    pane.typeText(rest);
    close();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    } else if (rows && rows.length > 0 && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      setAt((a) => (a + (e.key === "ArrowDown" ? 1 : rows.length - 1)) % rows.length);
    } else if (e.key === "Enter" && !(e.target instanceof HTMLButtonElement)) {
      e.preventDefault();
      if (rows && rows[at]) choose(rows[at]!);
      else if (preview && !sending && "context" in asked) void send(asked.context);
    }
  };
  useLayoutEffect(() => {
    document.querySelector<HTMLElement>("#ai-suggest [aria-selected=true]")?.scrollIntoView({ block: "nearest" });
  }, [at, rows]);
  // The keys belong to the popup itself, whose Enter sends and chooses: never to Cancel (Enter
  // there would cancel), and never to nothing once a clicked Send has gone from the popup.
  const [dialog, setDialog] = useState<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (dialog && !dialog.contains(document.activeElement)) dialog.focus();
  }, [dialog, rows, preview, sending, error, note, nothing]);

  const keyMissing = error?.context.field === "ai_suggestions_key";
  return (
    <div class="dialog-backdrop" id="ai-suggest-backdrop">
      <div ref={setDialog} class="dialog wide ai-suggest" id="ai-suggest" role="dialog" aria-modal="true" aria-labelledby="ai-suggest-title" tabIndex={-1} onKeyDown={onKey}>
        <h3 id="ai-suggest-title">AI suggestions</h3>
        {"refused" in asked && (
          <p class="problem" id="ai-suggest-refused">
            {asked.refused}
          </p>
        )}
        {nothing && (
          <p class="muted" id="ai-suggest-nothing">
            Nothing would be sent for this line (blank, too long, or holding a password, key or token).
          </p>
        )}
        {preview && !rows && (
          <>
            <p class="hint">This is exactly what will be sent:</p>
            <p class="mono">
              {preview.method} {preview.url}
            </p>
            <pre class="ai-request-body" id="ai-suggest-body">
              {bodyText(preview)}
            </pre>
            <label class="flag">
              <input
                type="checkbox"
                id="ai-suggest-skip"
                checked={skip}
                onChange={(e) => {
                  setSkip(e.currentTarget.checked);
                  try {
                    if (e.currentTarget.checked) sessionStorage.setItem(SKIP_PREVIEW_KEY, "1");
                    else sessionStorage.removeItem(SKIP_PREVIEW_KEY);
                  } catch {
                    // Without storage the preview shows every time.
                  }
                }}
              />
              Send without showing the request again in this window
            </label>
          </>
        )}
        {sending && <p class="muted">Waiting for suggestions…</p>}
        {note && (
          <p class="warning" id="ai-suggest-note">
            {note}
          </p>
        )}
        {error && !keyMissing && <ErrorLine error={error} />}
        {keyMissing && (
          <p class="problem" id="ai-suggest-key">
            {error.message}{" "}
            <button type="button" class="link" onClick={() => (close(), shell.openScreen("settings"), requestSetting("ai_suggestions_provider"))}>
              Open Settings
            </button>
          </p>
        )}
        {rows && rows.length === 0 && <p class="muted">No suggestions for this line.</p>}
        {rows && rows.length > 0 && (
          <ul class="ai-suggest-rows" id="ai-suggest-rows" role="listbox">
            {rows.map((row, i) => {
              const parts = rowParts(pane.aiLine.current ?? "", row.line);
              return (
                <li key={row.line} role="option" aria-selected={i === at} class={i === at ? "selected" : ""} onClick={() => choose(row)}>
                  <span class="mono">
                    <span class="muted">{parts.typed}</span>
                    {parts.added}
                  </span>
                  {row.risks.length > 0 && <span class="warning ai-suggest-risk">This line {row.risks.join(", ")}</span>}
                </li>
              );
            })}
          </ul>
        )}
        <div class="dialog-actions">
          <button type="button" id="ai-suggest-cancel" data-safe onClick={close}>
            Cancel
          </button>
          {preview && !rows && (
            <button type="button" id="ai-suggest-send" class="primary" disabled={sending} onClick={() => "context" in asked && void send(asked.context)}>
              Send
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
