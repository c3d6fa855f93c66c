// The one consent dialog of the AI actions: what will be sent, byte for byte as the backend
// built it (the key only as its placeholder), then Send or Cancel, then the answer. The runbook
// and troubleshooting answers go back to the screen that asked; the explain and incident answers
// are shown here. Every text a model wrote is shown as text.
import { useEffect, useMemo, useState } from "preact/hooks";
import { ErrorLine } from "./error_line";
import { focusOnOpen } from "./dialog_focus";
import type { CommandError } from "../bridge/errors";
import { AiActionModel, bodyText, refusedRequest, riskLines, type AiAction, type AiAnswer, type AiCaller, type AiPhase, type AiPreview } from "./ai_action";

// The last preview and answer, for the window tests.
function recordForTests(phase: AiPhase): void {
  const w = window as unknown as { __klvTest?: { ai?: Record<string, unknown> } };
  if (!w.__klvTest) return;
  const ai = (w.__klvTest.ai ??= {});
  if (phase.step === "preview") ai.preview = phase.raw;
  if (phase.step === "answer") ai.answer = phase.answer;
}

function Request({ preview }: { preview: AiPreview }) {
  return (
    <div class="ai-request">
      <p class="mono ai-request-line">
        {preview.method} {preview.url}
      </p>
      <table class="ai-request-headers">
        <tbody>
          {Object.entries(preview.headers).map(([name, value]) => (
            <tr key={name}>
              <td class="mono">{name}</td>
              <td class="mono">{value}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <pre class="ai-request-body">{bodyText(preview)}</pre>
    </div>
  );
}

function Shown({ answer }: { answer: AiAnswer }) {
  if (answer.kind === "explain") {
    const [overall, origin] = riskLines(answer);
    return (
      <div class="ai-answer" id="ai-answer">
        <p class="ai-summary">{answer.summary}</p>
        {answer.privileges !== "" && <p class="ai-privileges">Privileges: {answer.privileges}</p>}
        <p class={`ai-risk risk-${answer.risk}`} id="ai-risk">
          <strong>{overall}</strong>
        </p>
        <p class="muted" id="ai-risk-origin">
          {origin}
        </p>
      </div>
    );
  }
  if (answer.kind === "incident")
    return (
      <div class="ai-answer" id="ai-answer">
        <pre class="ai-summary">{answer.summary}</pre>
        <button type="button" id="ai-copy" onClick={() => void navigator.clipboard?.writeText(answer.summary)}>
          Copy
        </button>
      </div>
    );
  return null;
}

export function AiActionDialog({
  caller,
  action,
  title,
  onAnswer,
  onRefused,
  onClose,
  children,
}: {
  caller: AiCaller;
  action: AiAction;
  title: string;
  // Told of every answer; a screen that uses the answer itself (runbook, troubleshooting)
  // closes the dialog from here.
  onAnswer?: (answer: AiAnswer) => void;
  // Told when the request is refused before it could be shown: a screen that took its text from
  // a field goes back to that field, with the text and the refusal, rather than offering to
  // preview the same refused text again.
  onRefused?: (error: CommandError) => void;
  onClose: () => void;
  children?: preact.ComponentChildren;
}) {
  const [phase, setPhase] = useState<AiPhase>({ step: "previewing" });
  const [confirmed, setConfirmed] = useState(false);
  const model = useMemo(
    () =>
      new AiActionModel(caller, action, (p) => {
        recordForTests(p);
        // Every new preview is judged afresh: a tick given to the last one does not carry over.
        if (p.step === "previewing") setConfirmed(false);
        setPhase(p);
        const refused = refusedRequest(p);
        if (refused && onRefused) onRefused(refused);
      }),
    // The same action asked again by a re-render keeps its model (and its preview).
    [caller, JSON.stringify(action)],
  );
  useEffect(() => {
    void model.preview();
    return () => model.close();
  }, [model]);
  const send = async () => {
    const answer = await model.send(confirmed);
    if (answer) onAnswer?.(answer);
  };
  const preview = phase.step === "preview" || phase.step === "sending" ? phase.preview : phase.step === "failed" ? phase.preview : null;
  return (
    <div class="dialog-backdrop" id="ai-action">
      <div ref={focusOnOpen} class="dialog wide ai-action" role="dialog" aria-modal="true" aria-labelledby="ai-action-title" onKeyDown={(e) => e.key === "Escape" && onClose()}>
        <h3 id="ai-action-title">{title}</h3>
        {children}
        {phase.step === "previewing" && <p class="muted">Preparing the request…</p>}
        {phase.step === "preview" && phase.notice && (
          <p class="warning" id="ai-notice">
            {phase.notice}
          </p>
        )}
        {preview && phase.step !== "answer" && (
          <>
            <p class="hint">This is exactly what will be sent to your language model:</p>
            <Request preview={preview} />
          </>
        )}
        {preview?.secretWarning && phase.step !== "answer" && (
          <div class="warning" id="ai-secret-warning">
            <p>{preview.secretWarning}</p>
            <label>
              <input type="checkbox" id="ai-secret-confirm" checked={confirmed} disabled={phase.step === "sending"} onChange={(e) => setConfirmed((e.target as HTMLInputElement).checked)} />{" "}
              Send it as it is
            </label>
          </div>
        )}
        {phase.step === "sending" && (
          <p class="muted" id="ai-waiting">
            Waiting for the model (up to 90 s)…
          </p>
        )}
        {phase.step === "failed" && <ErrorLine error={phase.error} />}
        {phase.step === "answer" && <Shown answer={phase.answer} />}
        <div class="dialog-actions">
          <button type="button" id="ai-cancel" data-safe onClick={onClose}>
            {phase.step === "answer" ? "Close" : "Cancel"}
          </button>
          {phase.step === "failed" && (
            <button type="button" id="ai-again" onClick={() => void model.preview()}>
              Preview again
            </button>
          )}
          {(phase.step === "preview" || phase.step === "sending") && (
            <button
              type="button"
              id="ai-send"
              class="primary"
              disabled={phase.step === "sending" || (phase.preview.secretWarning !== null && !confirmed)}
              onClick={() => void send()}
            >
              Send
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
