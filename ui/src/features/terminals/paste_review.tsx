// A paste with findings, shown before it reaches the terminal: the text read-only with each
// finding's range marked and invisible characters as markers, what each finding does in words;
// Cancel is the default, and a text of several lines can go in on one line, so that nothing runs
// before Enter.
import { useEffect, useRef } from "preact/hooks";
import { requestAiExplain } from "../../components/ai_explain";
import { useShell } from "../../components/context";
import { foundKinds, hasLineBreak, pasteSegments, riskWords } from "./paste";
import type { PasteChoice, PendingPaste } from "./terminals";

export function PasteReviewDialog({ pending, finish }: { pending: PendingPaste; finish: (choice: PasteChoice) => void }) {
  const shell = useShell();
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), [pending]);
  const decision = pending.decision;
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      finish("cancel");
    }
  };
  if (decision.action === "tooLarge")
    return (
      <div class="dialog-backdrop" id="paste-review">
        <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="paste-review-title" onKeyDown={onKey}>
          <h3 id="paste-review-title">Paste without a review?</h3>
          <p class="paste-refusal">{decision.message}</p>
          <div class="dialog-actions">
            <button type="button" id="paste-cancel" ref={cancel} onClick={() => finish("cancel")}>
              Cancel
            </button>
            <button type="button" id="paste-anyway" class="danger" onClick={() => finish("paste")}>
              Paste anyway
            </button>
          </div>
        </div>
      </div>
    );
  if (decision.action !== "review") return null;
  const segments = pasteSegments(pending.text, decision.findings);
  return (
    <div class="dialog-backdrop" id="paste-review">
      <div class="dialog wide" role="dialog" aria-modal="true" aria-labelledby="paste-review-title" onKeyDown={onKey}>
        <h3 id="paste-review-title">Review this paste</h3>
        <p class="paste-lead">This paste:</p>
        <ul class="paste-findings">
          {foundKinds(decision.findings).map((kind) => {
            const words = riskWords(kind);
            return (
              <li key={kind} data-kind={kind}>
                <strong class="paste-kind">{words.says}</strong> <span class="muted">{words.explains}</span>
              </li>
            );
          })}
        </ul>
        <pre class="paste-text" aria-readonly="true">
          {segments.map((s, i) =>
            s.kinds.length > 0 || s.hidden ? (
              <mark key={i} class={s.hidden ? "hidden-char" : "risk"} data-kinds={s.kinds.join(" ")} title={s.kinds.map((k) => riskWords(k).says).join(", ")}>
                {s.text}
              </mark>
            ) : (
              <span key={i}>{s.text}</span>
            ),
          )}
        </pre>
        <div class="dialog-actions">
          <button type="button" id="paste-cancel" ref={cancel} onClick={() => finish("cancel")}>
            Cancel
          </button>
          {hasLineBreak(pending.text) && (
            <button type="button" id="paste-one-line" title="Line breaks removed: nothing runs before you press Enter" onClick={() => finish("oneLine")}>
              Paste as one line
            </button>
          )}
          {shell.settings?.ai_suggestions_enabled && (
            <button
              type="button"
              id="paste-explain"
              title="The paste is not made; it stays on the clipboard"
              onClick={() => (finish("cancel"), requestAiExplain({ command: pending.text, shell: null, os_family: null }))}
            >
              Explain with AI…
            </button>
          )}
          <button type="button" id="paste-accept" class="danger" onClick={() => finish("paste")}>
            Paste
          </button>
        </div>
      </div>
    </div>
  );
}
