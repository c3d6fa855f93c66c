// The pieces of the Runbooks screens that show a runbook: its numbered text, the preview of its
// steps with their badges, the variables form, the secret dialog and a step's result. Every text
// from runbooks, servers and results is shown as text.
import { Component } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { RunbookPreview, RunbookPreviewStep, Server, StepResult } from "@klv/commands";
import { type CommandError, decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { carriesSecret, decisionText, refusalPlace, SECRET_NOTE, secretNamed, type VariableField } from "./runbook_preview";
import { focusOnOpen } from "../../components/dialog_focus";

export function useRerender(subscribe: (fn: () => void) => () => void): void {
  const [, setTick] = useState(0);
  useEffect(() => subscribe(() => setTick((n) => n + 1)), [subscribe]);
}

export function Numbered({ text, id, mark }: { text: string; id: string; mark?: number | null }) {
  const lines = text.split("\n");
  return (
    <pre class="mono numbered" id={id}>
      {lines.map((line, i) => (
        <div key={i} class={mark === i + 1 ? "line marked" : "line"} data-line={i + 1}>
          <span class="line-no">{i + 1}</span>
          <span class="line-text">{line}</span>
        </div>
      ))}
    </pre>
  );
}

export function Badges({ step }: { step: RunbookPreviewStep }) {
  const decision = decisionText(step.decision);
  return (
    <span class="rb-badges">
      {step.destructive && <span class="badge destructive">destructive</span>}
      {step.requires_confirmation && <span class="badge confirm">asks for confirmation</span>}
      {decision && <span class={`badge decision ${step.decision}`}>{decision}</span>}
      {step.continue_on_error && <span class="badge">continues on error</span>}
    </span>
  );
}

function sameStep(a: RunbookPreviewStep, b: RunbookPreviewStep): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

// Each check of the text brings the whole preview again: a step that reads as before is not drawn
// again, so a preview of hundreds of steps costs the steps that changed.
class PreviewStep extends Component<{ step: RunbookPreviewStep; error: CommandError | null }> {
  override shouldComponentUpdate(next: { step: RunbookPreviewStep; error: CommandError | null }): boolean {
    return next.error !== this.props.error || !sameStep(next.step, this.props.step);
  }
  override render() {
    const { step: s, error } = this.props;
    return (
      <li class="rb-step" data-index={s.index}>
        <div class="rb-step-head">
          <span class="rb-number">{s.index + 1}</span> <strong class="rb-name">{s.name}</strong>
          <Badges step={s} />
        </div>
        <code class="mono rb-command">{s.command}</code>
        {carriesSecret(s.command) && <p class="note rb-secret-note">{SECRET_NOTE}</p>}
        {s.when !== undefined && (
          <p class="rb-when">
            when <code class="mono">{s.when}</code>
          </p>
        )}
        {error && <span class="field-error" role="alert">{error.message}</span>}
        {s.timeout_seconds !== undefined && <p class="rb-limit">limit {s.timeout_seconds} s</p>}
        {s.rollback && (
          <p class="rb-rollback">
            rollback <code class="mono">{s.rollback.command}</code>
            {s.rollback.destructive && <span class="badge destructive">destructive</span>}
            {s.rollback.requires_confirmation && <span class="badge confirm">asks for confirmation</span>}
          </p>
        )}
      </li>
    );
  }
}

export function PreviewSteps({ preview, error }: { preview: RunbookPreview; error: CommandError | null }) {
  const place = refusalPlace(error);
  return (
    <ol class="rb-steps" id="rb-preview-steps">
      {preview.steps.map((s) => (
        <PreviewStep key={s.index} step={s} error={place === `steps[${s.index}].when` ? error : null} />
      ))}
    </ol>
  );
}

export function SecretDialog({ name, close }: { name: string; close: () => void }) {
  const shell = useShell();
  const [value, setValue] = useState("");
  const [error, setError] = useState<CommandError | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const save = async () => {
    try {
      await shell.client.call("runbook_secret_save", { name, secret: value });
      setValue("");
      shell.toast("success", `The runbook secret ${name} was stored.`);
      close();
    } catch (e) {
      setValue("");
      setError(decodeError(e));
    }
  };
  return (
    <div class="dialog-backdrop">
      <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="rb-secret-title" onKeyDown={(e) => e.key === "Escape" && close()}>
        <h3 id="rb-secret-title">Set secret {name}</h3>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label class="field" for="rb-secret-value">
            <span>Value</span>
            <input ref={input} id="rb-secret-value" type="password" autocomplete="off" spellcheck={false} value={value} onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
          </label>
          {error && (
            <span class="field-error" id="rb-secret-error" role="alert">
              {error.message}
            </span>
          )}
          <div class="dialog-actions">
            <button type="submit" class="primary" id="rb-secret-save">
              Save secret
            </button>
            <button type="button" id="rb-secret-cancel" onClick={close}>
              Cancel
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

export function VariablesForm({ fields, values, set, server, error, setSecret }: { fields: VariableField[]; values: Record<string, string>; set: (name: string, value: string) => void; server: Server | null; error: CommandError | null; setSecret: (name: string) => void }) {
  if (fields.length === 0) return null;
  const named = secretNamed(error);
  return (
    <fieldset class="rb-variables" id="rb-variables">
      <legend>Variables</legend>
      {fields.map((f) => {
        const value = values[f.name] ?? f.default;
        const id = `rb-var-${f.name}`;
        const secretName = value === "" ? f.name : value;
        return (
          <label class="field" for={id} key={f.name}>
            <span>{f.kind === "secret" ? `${f.name} (secret name)` : f.name}</span>
            {f.kind === "enum" ? (
              <select id={id} value={value} onChange={(e) => set(f.name, (e.target as HTMLSelectElement).value)}>
                <option value="">–</option>
                {f.options.map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
            ) : f.kind === "boolean" ? (
              <input id={id} type="checkbox" role="switch" checked={value === "true"} onChange={(e) => set(f.name, (e.target as HTMLInputElement).checked ? "true" : "false")} />
            ) : (
              <input id={id} value={value} spellcheck={false} autocomplete="off" list={f.kind === "host" ? "rb-hosts" : undefined} placeholder={f.kind === "secret" ? f.name : ""} onInput={(e) => set(f.name, (e.target as HTMLInputElement).value)} />
            )}
            {f.kind === "host" && server && (
              <datalist id="rb-hosts">
                <option value={server.host} />
              </datalist>
            )}
            {f.kind === "secret" && (
              <button type="button" class="link rb-set-secret" id={`rb-set-secret-${f.name}`} onClick={() => setSecret(secretName)}>
                Set secret…
              </button>
            )}
            {error && refusalPlace(error) === "variables" && (named === null ? fields[0] === f : named === secretName) && (
              <span class="field-error" id="rb-variables-error" role="alert">
                {error.message}
              </span>
            )}
          </label>
        );
      })}
    </fieldset>
  );
}

// A result's output is shown when the step did not succeed or when it is the latest one, until
// the person folds or unfolds it.
export function ResultView({ result, label, latest = false }: { result: StepResult; label: string; latest?: boolean }) {
  const [toggled, setOpen] = useState<boolean | null>(null);
  const open = toggled ?? (result.status !== "success" || latest);
  return (
    <div class={`rb-result status-${result.status}`}>
      <button type="button" class="link rb-result-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {label}: <span class="rb-status">{result.status}</span>
        {result.exit_code >= 0 ? ` · exit ${result.exit_code}` : ""}
      </button>
      {open && (
        <div class="rb-output">
          {result.stdout !== "" && <pre class="mono rb-stdout">{result.stdout}</pre>}
          {result.stderr !== "" && <pre class="mono rb-stderr">{result.stderr}</pre>}
        </div>
      )}
    </div>
  );
}

