// A paste with findings, shown before it reaches the terminal: the text read-only with each
// finding's range marked and invisible characters as markers; Cancel is the default.
import { useEffect, useRef } from "preact/hooks";
import { foundKinds, pasteSegments, riskText } from "./paste";
import type { PendingPaste } from "./terminals";

export function PasteReviewDialog({ pending, finish }: { pending: PendingPaste; finish: (accepted: boolean) => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), [pending]);
  const decision = pending.decision;
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      finish(false);
    }
  };
  if (decision.action === "tooLarge")
    return (
      <div class="dialog-backdrop" id="paste-review">
        <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="paste-review-title" onKeyDown={onKey}>
          <h3 id="paste-review-title">Paste without a review?</h3>
          <p class="paste-refusal">{decision.message}</p>
          <div class="dialog-actions">
            <button type="button" id="paste-cancel" ref={cancel} onClick={() => finish(false)}>
              Cancel
            </button>
            <button type="button" id="paste-anyway" class="danger" onClick={() => finish(true)}>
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
        <ul class="paste-findings">
          {foundKinds(decision.findings).map((kind) => (
            <li key={kind} data-kind={kind}>
              <span class="paste-kind mono">{kind}</span> {riskText(kind)}
            </li>
          ))}
        </ul>
        <pre class="paste-text" aria-readonly="true">
          {segments.map((s, i) =>
            s.kinds.length > 0 || s.hidden ? (
              <mark key={i} class={s.hidden ? "hidden-char" : "risk"} data-kinds={s.kinds.join(" ")} title={s.kinds.map(riskText).join(" ")}>
                {s.text}
              </mark>
            ) : (
              <span key={i}>{s.text}</span>
            ),
          )}
        </pre>
        <div class="dialog-actions">
          <button type="button" id="paste-cancel" ref={cancel} onClick={() => finish(false)}>
            Cancel
          </button>
          <button type="button" id="paste-accept" class="danger" onClick={() => finish(true)}>
            Paste
          </button>
        </div>
      </div>
    </div>
  );
}
