// The Runbooks screen: the library of saved runbooks, the target server and the variables form,
// the preview of every step as it will be sent, and the run held by the page (confirmations,
// each result as its step ends, failures and rollbacks, refusals). A Draft tab previews pasted
// YAML without running it. Every text from runbooks, servers and results is shown as text.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Runbook, RunbookPreview, RunbookPreviewStep, RunbookValidation, Server, StepResult } from "@klv/commands";
import { type CommandError, decodeError } from "../../bridge/errors";
import { useScreenActions, useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { RequestApproval } from "./approval_request";
import { handle } from "../../components/inventory_hub";
import { carriesSecret, decisionText, missingText, Previewer, refusalPlace, runValues, SECRET_NOTE, secretNamed, variableFields, type VariableField } from "./runbook_preview";
import { isProduction } from "../../components/server_filter";
import { FINISHED, runModel, type RunModel, type RunServer } from "./runbook_run";

function useRerender(subscribe: (fn: () => void) => () => void): void {
  const [, setTick] = useState(0);
  useEffect(() => subscribe(() => setTick((n) => n + 1)), [subscribe]);
}

// A server a "Run runbook…" elsewhere asked for, taken when the screen shows.
let requestedServer: string | null = null;
export function routeRunbooks(openScreen: (id: "runbooks") => void): () => void {
  return handle("runRunbook", ({ serverId }) => {
    requestedServer = serverId;
    openScreen("runbooks");
  });
}

function Numbered({ text, id, mark }: { text: string; id: string; mark?: number | null }) {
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

function Badges({ step }: { step: RunbookPreviewStep }) {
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

function PreviewSteps({ preview, error }: { preview: RunbookPreview; error: CommandError | null }) {
  const place = refusalPlace(error);
  return (
    <ol class="rb-steps" id="rb-preview-steps">
      {preview.steps.map((s) => (
        <li key={s.index} class="rb-step" data-index={s.index}>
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
          {place === `steps[${s.index}].when` && error && <span class="field-error" role="alert">{error.message}</span>}
          {s.timeout_seconds !== undefined && <p class="rb-limit">limit {s.timeout_seconds} s</p>}
          {s.rollback && (
            <p class="rb-rollback">
              rollback <code class="mono">{s.rollback.command}</code>
              {s.rollback.destructive && <span class="badge destructive">destructive</span>}
              {s.rollback.requires_confirmation && <span class="badge confirm">asks for confirmation</span>}
            </p>
          )}
        </li>
      ))}
    </ol>
  );
}

function SecretDialog({ name, close }: { name: string; close: () => void }) {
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
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="rb-secret-title" onKeyDown={(e) => e.key === "Escape" && close()}>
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

function VariablesForm({ fields, values, set, server, error, setSecret }: { fields: VariableField[]; values: Record<string, string>; set: (name: string, value: string) => void; server: Server | null; error: CommandError | null; setSecret: (name: string) => void }) {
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
function ResultView({ result, label, latest = false }: { result: StepResult; label: string; latest?: boolean }) {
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

function ConfirmDialog({ model, serverName }: { model: RunModel; serverName: string }) {
  const run = model.run!;
  const confirm = run.confirm!;
  const [typed, setTyped] = useState("");
  const stop = useRef<HTMLButtonElement>(null);
  useEffect(() => stop.current?.focus(), [confirm.index, confirm.rollback]);
  const what = confirm.rollback ? `the rollback of step ${confirm.index + 1}` : `step ${confirm.index + 1}`;
  return (
    <div class="dialog-backdrop">
      <div class="dialog wide" role="dialog" aria-modal="true" aria-labelledby="rb-confirm-title" id="rb-confirm">
        <h3 id="rb-confirm-title">
          Run {what} on {serverName}?
        </h3>
        <code class="mono rb-confirm-command">{confirm.command}</code>
        {confirm.typeName && (
          <label class="field production-word" for="rb-confirm-name">
            <span>Type the server's name, {serverName}, to run this destructive step on production</span>
            <input id="rb-confirm-name" autocomplete="off" spellcheck={false} value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
          </label>
        )}
        <div class="dialog-actions">
          <button type="button" id="rb-confirm-run" class="primary" disabled={confirm.typeName && typed !== serverName} onClick={() => void model.answer(true)}>
            Run step
          </button>
          <button type="button" id="rb-confirm-stop" ref={stop} onClick={() => void model.answer(false)}>
            Stop run
          </button>
        </div>
      </div>
    </div>
  );
}

function RunView({ model }: { model: RunModel }) {
  const shell = useShell();
  const run = model.run!;
  const [, setNow] = useState(0);
  useEffect(() => {
    if (!run.running) return;
    const t = setInterval(() => setNow((n) => n + 1), 500);
    return () => clearInterval(t);
  }, [run.running]);
  const finished = FINISHED.includes(run.status);
  // The step that ran last: its output is shown.
  const latest = run.results.reduce((last, r, i) => (r !== null && r.status !== "skipped" ? i : last), -1);
  const [showId, setShowId] = useState(false);
  const [asking, setAsking] = useState(false);
  // A step refused because the workspace was locked meanwhile: the frame shows the lock screen.
  useEffect(() => {
    if (run.pause?.kind === "locked") void shell.refreshLock();
  }, [run.pause?.kind]);
  // A run that starts, waits or ends comes into view.
  useEffect(() => document.getElementById("rb-run")?.scrollIntoView({ block: "nearest" }), [run.status]);
  const copyHash = async (hash: string) => {
    try {
      await shell.client.call("clipboard_write_text", { text: hash });
      shell.toast("info", "The plan hash was copied.");
    } catch (e) {
      shell.fail(e);
    }
  };
  return (
    <section class="rb-run" id="rb-run" data-status={run.status}>
      <h3>
        {run.runbookName} on {run.server.name}
        {isProduction(run.server.environment) && <span class="badge production">production</span>}
      </h3>
      {model.progress() && (
        <p class="progress" id="rb-progress" role="status">
          {model.progress()}
        </p>
      )}
      {finished && (
        <p class="rb-outcome" id="rb-outcome">
          Run ended: <strong>{run.status}</strong>
        </p>
      )}
      {run.pause?.kind === "revision" && (
        <p class="warning" id="rb-revision">
          {run.pause.message}{" "}
          <button type="button" id="rb-preview-again" onClick={() => void model.previewAgain()}>
            Preview again
          </button>
        </p>
      )}
      {run.pause?.kind === "locked" && (
        <p class="warning" id="rb-locked">
          The run is paused while Kelvantrim is locked.{" "}
          <button type="button" id="rb-continue" disabled={shell.lock?.locked === true} onClick={() => void model.continueRun()}>
            Continue
          </button>
        </p>
      )}
      {run.refusal && (
        <div class="problem" id="rb-refusal">
          <p>{run.refusal.message}</p>
          {run.refusal.planHash && (
            <p>
              Plan hash <code class="mono" id="rb-plan-hash">{run.refusal.planHash}</code>{" "}
              <button type="button" id="rb-copy-hash" onClick={() => void copyHash(run.refusal!.planHash!)}>
                Copy
              </button>
            </p>
          )}
          {run.refusal.planHash && (
            <p>
              <button type="button" id="rb-request-approval" onClick={() => setAsking(true)}>
                Request approval…
              </button>
            </p>
          )}
          {run.refusal.correlationId && (
            <button type="button" class="link" onClick={() => setShowId(!showId)}>
              {showId ? run.refusal.correlationId : "Show the correlation id"}
            </button>
          )}
        </div>
      )}
      {asking && run.refusal?.planHash && (
        <RequestApproval
          subject={{ runbookId: run.runbookId, serverIds: [run.server.id], variables: run.variables }}
          onApproved={() => {
            setAsking(false);
            void model.continueApproved();
          }}
          onClose={() => setAsking(false)}
        />
      )}
      <ol class="rb-run-steps" id="rb-run-steps">
        {run.steps.map((s, i) => {
          const result = run.results[i];
          const rollbacks = run.rollbacks.filter((r) => r.rollback_of === i);
          return (
            <li key={i} class="rb-run-step" data-index={i} data-status={result?.status ?? (run.running?.index === i ? "running" : "pending")}>
              <span class="rb-number">{i + 1}</span> <strong>{s.name}</strong>
              {result ? <ResultView result={result} label="result" latest={i === latest} /> : run.running?.index === i && !run.running.rollback ? <span class="rb-running"> running…</span> : null}
              {rollbacks.map((r, k) => (
                <ResultView key={k} result={r} label="rollback" />
              ))}
              {finished && result?.status === "success" && s.rollback && !rollbacks.some((r) => r.status === "success") && (
                <button type="button" class="link rb-rollback-one" onClick={() => void model.rollbackOne(i)}>
                  Roll back this step
                </button>
              )}
            </li>
          );
        })}
      </ol>
      <div class="actions">
        {run.status === "waiting" && (
          <button type="button" class="primary" id="rb-next" onClick={() => void model.nextStep()}>
            Next step
          </button>
        )}
        {!finished && (
          <button type="button" id="rb-stop" disabled={run.stopAfter} onClick={() => model.stopAfterStep()}>
            {run.stopAfter ? "Stopping after this step…" : "Stop after this step"}
          </button>
        )}
        {finished && (
          <button type="button" id="rb-close-run" onClick={() => model.clear()}>
            Close run
          </button>
        )}
      </div>
      {run.status === "confirm" && run.confirm && <ConfirmDialog model={model} serverName={run.server.name} />}
    </section>
  );
}

function DraftTab() {
  const shell = useShell();
  const [text, setText] = useState("");
  const [issues, setIssues] = useState<RunbookValidation | null>(null);
  const [mark, setMark] = useState<number | null>(null);
  const previewer = useMemo(() => new Previewer(), []);
  useRerender(previewer.subscribe.bind(previewer));
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (text.trim() === "") {
      previewer.reset();
      setIssues(null);
      return;
    }
    let live = true;
    shell.client.call("runbook_validate_yaml", { contentYaml: text }).then(
      (v) => live && setIssues(v),
      (e) => live && shell.fail(e),
    );
    previewer.request(() => shell.client.call("runbook_preview_yaml", { contentYaml: text }));
    return () => {
      live = false;
    };
  }, [text]);
  const goTo = (line: number) => {
    setMark(line);
    const el = area.current;
    if (!el) return;
    const lines = text.split("\n");
    const at = lines.slice(0, line - 1).reduce((n, l) => n + l.length + 1, 0);
    el.focus();
    el.setSelectionRange(at, at + (lines[line - 1]?.length ?? 0));
  };
  return (
    <div class="rb-draft" id="rb-draft">
      <label class="field" for="rb-draft-text">
        <span>Runbook YAML</span>
        <textarea id="rb-draft-text" ref={area} rows={14} spellcheck={false} class="mono" value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      </label>
      <p class="note">Only saved runbooks run; a draft is previewed here.</p>
      {issues && issues.issues.length > 0 && (
        <ul class="rb-issues" id="rb-issues">
          {issues.issues.map((issue, i) => (
            <li key={i}>
              {issue.line !== null ? (
                <button type="button" class="link rb-issue-line" onClick={() => goTo(issue.line!)}>
                  line {issue.line}
                </button>
              ) : (
                <span class="rb-issue-path">{issue.path || "runbook"}</span>
              )}
              : {issue.message}
            </li>
          ))}
        </ul>
      )}
      {mark !== null && <Numbered text={text} id="rb-draft-lines" mark={mark} />}
      {previewer.error && <ErrorLine error={previewer.error} />}
      {previewer.preview && !previewer.error && !previewer.pending && <PreviewSteps preview={previewer.preview} error={null} />}
    </div>
  );
}

export function RunbooksScreen() {
  const shell = useShell();
  const model = useMemo(() => runModel(shell.client), [shell.client]);
  useRerender(model.subscribe.bind(model));
  const previewer = useMemo(() => new Previewer(), []);
  useRerender(previewer.subscribe.bind(previewer));
  const [tab, setTab] = useState<"saved" | "draft">("saved");
  const [runbooks, setRunbooks] = useState<Runbook[]>([]);
  const [servers, setServers] = useState<Server[]>([]);
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [serverId, setServerId] = useState<string>("");
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [stepByStep, setStepByStep] = useState(true);
  const [secretFor, setSecretFor] = useState<string | null>(null);
  const [version, setVersion] = useState(0);

  useEffect(() => {
    let live = true;
    shell.client.call("runbooks_list").then(
      (list) => live && setRunbooks(list),
      (e) => live && shell.fail(e),
    );
    shell.client.call("servers_list").then(
      (list) => {
        if (!live) return;
        const ssh = list.filter((s) => s.protocols.includes("ssh"));
        setServers(ssh);
        if (requestedServer && ssh.some((s) => s.id === requestedServer)) setServerId(requestedServer);
        requestedServer = null;
      },
      (e) => live && shell.fail(e),
    );
    return () => {
      live = false;
    };
  }, [shell.client]);

  const shown = runbooks.filter((r) => r.name.toLowerCase().includes(filter.trim().toLowerCase()));
  const runbook = runbooks.find((r) => r.id === selected) ?? null;
  const server = servers.find((s) => s.id === serverId) ?? null;
  const fields = previewer.preview ? variableFields(previewer.preview.spec) : [];
  const values = runValues(fields, typed);

  // The preview follows the choice and the values.
  useEffect(() => {
    if (!runbook) {
      previewer.reset();
      return;
    }
    previewer.request(() => shell.client.call("runbook_preview_saved", { runbookId: runbook.id, variables: typed }));
  }, [runbook?.id, JSON.stringify(typed), version]);

  // Test hooks (automation only).
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "runbooks", {
      configurable: true,
      enumerable: true,
      get: () => ({ run: model.snapshot(), preview: previewer.preview, previewError: previewer.error?.message ?? null, pending: previewer.pending }),
    });
  }, [model, previewer]);

  const preview = previewer.preview;
  const canRun = !!(runbook && server && preview && preview.valid && !previewer.pending && !previewer.error && (!model.run || model.finished()));
  const start = () => {
    if (!canRun || !runbook || !server || !preview) return;
    const target: RunServer = { id: server.id, name: server.name, host: server.host, environment: server.environment };
    void model.start(preview, runbook.id, target, values, stepByStep);
  };
  const running = model.run !== null && !model.finished();
  useScreenActions([
    { id: "runbooks-next-step", title: "Next step", group: "Runbooks", shortcut: "Ctrl+Enter", run: () => void model.nextStep() },
    { id: "runbooks-stop-after", title: "Stop after this step", group: "Runbooks", run: () => model.stopAfterStep() },
  ]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Enter" && e.ctrlKey && model.run?.status === "waiting") {
        e.preventDefault();
        void model.nextStep();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [model]);

  const onListKey = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const at = shown.findIndex((r) => r.id === selected);
    const next = e.key === "ArrowDown" ? Math.min(shown.length - 1, at + 1) : Math.max(0, at - 1);
    if (shown[next]) setSelected(shown[next]!.id);
  };

  const error = previewer.error;
  // A refusal of the run that names the variables (a secret not stored) shows beside them too.
  const refusal = model.run?.refusal;
  const formError = error ?? (refusal && refusal.field === "variables" ? ({ code: refusal.code, message: refusal.message, context: { field: "variables" } } as unknown as CommandError) : null);
  return (
    <section class="screen runbooks" aria-labelledby="runbooks-title">
      <header class="screen-head">
        <h2 id="runbooks-title">Runbooks</h2>
      </header>
      <div class="tool-tabs" role="tablist" aria-label="Runbooks">
        <button type="button" role="tab" id="rb-tab-saved" aria-selected={tab === "saved"} class={tab === "saved" ? "selected" : ""} onClick={() => setTab("saved")}>
          Saved
        </button>
        <button type="button" role="tab" id="rb-tab-draft" aria-selected={tab === "draft"} class={tab === "draft" ? "selected" : ""} onClick={() => setTab("draft")}>
          Draft
        </button>
      </div>
      {tab === "draft" ? (
        <DraftTab />
      ) : (
        <div class="rb-layout">
          <aside class="rb-library">
            <input id="rb-filter" placeholder="Filter runbooks" value={filter} spellcheck={false} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} onKeyDown={onListKey} />
            <ul class="rb-list" id="rb-list" role="listbox" tabIndex={0} onKeyDown={(e) => {
              onListKey(e);
              if (e.key === "Enter" && selected) setVersion((v) => v + 1);
            }}>
              {shown.map((r) => (
                <li key={r.id} role="option" aria-selected={r.id === selected} class={r.id === selected ? "selected" : ""} data-id={r.id} onClick={() => {
                  setSelected(r.id);
                  setTyped({});
                }}>
                  <span class="rb-list-name">{r.name}</span>
                  {r.builtin && <span class="badge builtin">built-in</span>}
                </li>
              ))}
            </ul>
          </aside>
          <div class="rb-main">
            {runbook && (
              <>
                <p class="rb-description" id="rb-description">
                  {runbook.description}
                </p>
                <details class="rb-yaml">
                  <summary>YAML</summary>
                  <Numbered text={runbook.content_yaml} id="rb-yaml" />
                </details>
                <label class="field" for="rb-server">
                  <span>Server</span>
                  <select id="rb-server" value={serverId} disabled={running} onChange={(e) => setServerId((e.target as HTMLSelectElement).value)}>
                    <option value="">Choose a server</option>
                    {servers.map((s) => (
                      <option key={s.id} value={s.id}>
                        {s.name}
                        {isProduction(s.environment) ? " (production)" : ""}
                      </option>
                    ))}
                  </select>
                  {server && isProduction(server.environment) && <span class="badge production">production</span>}
                </label>
                <VariablesForm fields={fields} values={values} set={(name, value) => setTyped({ ...typed, [name]: value })} server={server} error={formError} setSecret={setSecretFor} />
                {preview && missingText(preview.unresolved_variables) && (
                  <p class="warning" id="rb-missing">
                    {missingText(preview.unresolved_variables)}
                  </p>
                )}
                {error && (refusalPlace(error) === null || refusalPlace(error) === "content_yaml" || refusalPlace(error) === "rollback") && <ErrorLine error={error} />}
                <div class="actions">
                  <label class="field flag" for="rb-step-by-step">
                    <input id="rb-step-by-step" type="checkbox" checked={stepByStep} onChange={(e) => setStepByStep((e.target as HTMLInputElement).checked)} />
                    <span>Step by step</span>
                  </label>
                  <button type="button" class="primary" id="rb-run-button" disabled={!canRun} onClick={start}>
                    {server ? `Run on ${server.name}` : "Run"}
                  </button>
                </div>
                {model.run && <RunView model={model} />}
                {preview && <PreviewSteps preview={preview} error={error} />}
              </>
            )}
            {!runbook && model.run && <RunView model={model} />}
          </div>
        </div>
      )}
      {secretFor && (
        <SecretDialog
          name={secretFor}
          close={() => {
            setSecretFor(null);
            setVersion((v) => v + 1);
          }}
        />
      )}
    </section>
  );
}
