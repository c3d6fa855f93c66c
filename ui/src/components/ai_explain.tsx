// "Explain with AI…": any screen asks with a command (the pane menu's selection or typed line, a
// history row, the paste review, or nothing from the palette, which then asks for one); the
// frame's one dialog previews the request and shows the explanation with the risk, never below
// Kelvantrim's own check.
import { useEffect, useState } from "preact/hooks";
import type { CommandError } from "../bridge/errors";
import { AiActionDialog } from "./ai_action_dialog";
import { ErrorLine } from "./error_line";
import type { AiAction, AiCaller } from "./ai_action";
import { useShell } from "./context";
import { focusOnOpen } from "./dialog_focus";

export interface ExplainRequest {
  command: string | null;
  shell: string | null;
  os_family: string | null;
}

const listeners = new Set<(r: ExplainRequest) => void>();

export function requestAiExplain(request: ExplainRequest): void {
  for (const fn of listeners) fn(request);
}

// Mounted once in the frame.
export function AiExplainHost() {
  const shell = useShell();
  const [request, setRequest] = useState<ExplainRequest | null>(null);
  const [action, setAction] = useState<AiAction | null>(null);
  const [typed, setTyped] = useState("");
  const [refusal, setRefusal] = useState<CommandError | null>(null);
  useEffect(() => {
    const fn = (r: ExplainRequest) => {
      setRequest(r);
      setRefusal(null);
      setTyped(r.command ?? "");
      setAction(r.command === null ? null : { kind: "explain", command: r.command, shell: r.shell, os_family: r.os_family });
    };
    listeners.add(fn);
    return () => void listeners.delete(fn);
  }, []);
  if (!request) return null;
  const close = () => {
    setRequest(null);
    setAction(null);
  };
  // A refused command comes back to the field, to be changed and previewed again.
  const refused = (error: CommandError) => {
    setAction(null);
    setRefusal(error);
  };
  if (action)
    return <AiActionDialog caller={shell.client as unknown as AiCaller} action={action} title="Explain a command with AI" onRefused={refused} onClose={close} />;
  return (
    <div class="dialog-backdrop" id="ai-explain-ask">
      <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="ai-explain-title" onKeyDown={(e) => e.key === "Escape" && close()}>
        <h3 id="ai-explain-title">Explain a command with AI</h3>
        <label>
          Command
          <textarea id="ai-explain-command" rows={3} spellcheck={false} value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
        </label>
        {refusal && <ErrorLine error={refusal} />}
        <div class="dialog-actions">
          <button type="button" id="ai-explain-cancel" data-safe onClick={close}>
            Cancel
          </button>
          <button
            type="button"
            id="ai-explain-next"
            class="primary"
            disabled={typed.trim() === ""}
            onClick={() => {
              setRefusal(null);
              setAction({ kind: "explain", command: typed, shell: request.shell, os_family: request.os_family });
            }}
          >
            Preview the request
          </button>
        </div>
      </div>
    </div>
  );
}
