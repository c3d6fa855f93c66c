// "Draft with AI…" of the runbook editor: a description of at most 2000 characters, the request
// previewed, and the drafted YAML (validated by the backend, never auto_safe) put into the
// editor, after a question when the editor holds text. Nothing is saved.
import { useState } from "preact/hooks";
import type { CommandError } from "../bridge/errors";
import { AiActionDialog } from "./ai_action_dialog";
import { ErrorLine } from "./error_line";
import type { AiAction, AiCaller } from "./ai_action";
import { useShell } from "./context";
import { focusOnOpen } from "./dialog_focus";

export const DESCRIPTION_LIMIT = 2000;

export function AiDraftButton({ current, onDraft }: { current: () => string; onDraft: (yaml: string) => void }) {
  const shell = useShell();
  const [step, setStep] = useState<"closed" | "describe" | "send">("closed");
  const [description, setDescription] = useState("");
  const [pending, setPending] = useState<string | null>(null);
  const [action, setAction] = useState<AiAction | null>(null);
  // A refused description comes back to its field, to be changed and previewed again.
  const [refusal, setRefusal] = useState<CommandError | null>(null);
  const close = () => {
    setStep("closed");
    setAction(null);
  };
  const take = (yaml: string) => {
    close();
    if (current().trim() === "") onDraft(yaml);
    else setPending(yaml);
  };
  const length = [...description].length;
  return (
    <>
      <button type="button" id="rb-ai-draft" onClick={() => (setStep("describe"), setDescription(""), setRefusal(null))}>
        Draft with AI…
      </button>
      {step === "describe" && (
        <div class="dialog-backdrop" id="ai-draft-ask">
          <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="ai-draft-title" onKeyDown={(e) => e.key === "Escape" && close()}>
            <h3 id="ai-draft-title">Draft a runbook with AI</h3>
            <label>
              What should the runbook do?
              <textarea id="ai-draft-description" rows={5} value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
            </label>
            <p class={length > DESCRIPTION_LIMIT ? "problem" : "hint"}>
              {length} of {DESCRIPTION_LIMIT} characters
            </p>
            {refusal && <ErrorLine error={refusal} />}
            <div class="dialog-actions">
              <button type="button" id="ai-draft-cancel" data-safe onClick={close}>
                Cancel
              </button>
              <button
                type="button"
                id="ai-draft-next"
                class="primary"
                disabled={description.trim() === "" || length > DESCRIPTION_LIMIT}
                onClick={() => (setRefusal(null), setAction({ kind: "runbook", description }), setStep("send"))}
              >
                Preview the request
              </button>
            </div>
          </div>
        </div>
      )}
      {step === "send" && action && (
        <AiActionDialog
          caller={shell.client as unknown as AiCaller}
          action={action}
          title="Draft a runbook with AI"
          onAnswer={(answer) => answer.kind === "runbook" && take(answer.yaml)}
          onRefused={(error) => (setAction(null), setRefusal(error), setStep("describe"))}
          onClose={close}
        />
      )}
      {pending !== null && (
        <div class="dialog-backdrop" id="ai-draft-replace">
          <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="ai-draft-replace-text">
            <p id="ai-draft-replace-text">Replace the editor's text with the drafted runbook?</p>
            <div class="dialog-actions">
              <button type="button" id="ai-draft-keep" data-safe onClick={() => setPending(null)}>
                Keep my text
              </button>
              <button type="button" id="ai-draft-replace-yes" class="primary" onClick={() => (onDraft(pending), setPending(null))}>
                Replace
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
