// The sign-in prompt of background work, over every screen of every window: the oldest waiting
// prompt with the asking server's name, answered, allowed, denied or acknowledged here.
import { useEffect, useRef, useState } from "preact/hooks";
import { focusOnOpen } from "../../components/dialog_focus";
import { askerName, type PromptCenter, type PromptsView } from "./prompts";

export function usePrompts(center: PromptCenter): PromptsView {
  const [view, setView] = useState(center.current);
  useEffect(() => center.subscribe(setView), [center]);
  return view;
}

export function PromptDialog({ center }: { center: PromptCenter }) {
  const view = usePrompts(center);
  const prompt = view.prompts[0];
  const field = useRef<HTMLInputElement>(null);
  // The answer lives only in the field: it is read when sent and cleared at once.
  const takeAnswer = (): string => {
    const input = field.current;
    const answer = input?.value ?? "";
    if (input) input.value = "";
    return answer;
  };
  useEffect(() => {
    if (field.current) field.current.value = "";
    field.current?.focus();
  }, [prompt?.id]);

  if (!prompt && view.notes.length === 0) return null;
  const note = view.notes[0];
  return (
    <div class="dialog-backdrop" id="auth-prompt">
      <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="auth-prompt-title">
        {prompt ? (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (prompt.kind === "secret") void center.answer(prompt.id, takeAnswer());
              else if (prompt.kind === "confirm") void center.answer(prompt.id, "");
              else center.acknowledge(prompt.id);
            }}
          >
            <h3 id="auth-prompt-title">
              Sign-in for <span class="auth-prompt-server">{askerName(prompt)}</span>
            </h3>
            <p class="auth-prompt-text mono">{prompt.prompt}</p>
            {prompt.kind === "secret" && (
              <input
                ref={field}
                id="auth-prompt-answer"
                type="password"
                autocomplete="off"
                spellcheck={false}
                autocapitalize="off"
                aria-label="Answer"
                disabled={view.busy}
              />
            )}
            {view.error && <p class="problem auth-prompt-error">{view.error.message}</p>}
            <div class="dialog-actions">
              {prompt.kind === "secret" && (
                <>
                  <button type="button" id="auth-prompt-cancel" disabled={view.busy} onClick={() => (takeAnswer(), void center.dismiss(prompt.id))}>
                    Cancel
                  </button>
                  <button type="submit" class="primary" id="auth-prompt-submit" disabled={view.busy}>
                    Submit
                  </button>
                </>
              )}
              {prompt.kind === "confirm" && (
                <>
                  <button type="button" id="auth-prompt-deny" disabled={view.busy} onClick={() => void center.dismiss(prompt.id)}>
                    Deny
                  </button>
                  <button type="submit" class="primary" id="auth-prompt-allow" disabled={view.busy}>
                    Allow
                  </button>
                </>
              )}
              {prompt.kind === "notice" && (
                <button type="submit" class="primary" id="auth-prompt-ok">
                  OK
                </button>
              )}
            </div>
            {view.prompts.length > 1 && <p class="muted">{view.prompts.length - 1} more waiting</p>}
          </form>
        ) : (
          note && (
            <>
              <p class="auth-prompt-note">{note.text}</p>
              <div class="dialog-actions">
                <button type="button" class="primary" onClick={() => center.dropNote(note.id)}>
                  OK
                </button>
              </div>
            </>
          )
        )}
      </div>
    </div>
  );
}
