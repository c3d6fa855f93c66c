// The Diagnostics screen: a server chosen once for both tabs; quick checks that come back together
// as raw outputs, and recipes for a named problem whose probes fill in as their evidence arrives,
// ending with the likely causes and next steps, each of which leads where it says (another screen,
// another recipe, a terminal, or the log panel following a log filtered on its words). Either run
// can be cancelled. Everything a server printed is shown as text.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Cause, CheckOutput, Evidence, NextStep, Server } from "@klv/commands";
import type { CommandError } from "../../bridge/errors";
import { useScreenActions, useShell } from "../../components/context";
import { localTime, utcTime } from "../../components/dates";
import { focusOnOpen } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { addDiagnosis, openIncident, type DiagnosisSource } from "../../components/incident_hub";
import { request } from "../../components/inventory_hub";
import { useElapsedTicks, useSavedServers } from "../../components/run_view";
import { ServerChoice } from "../../components/server_choice";
import { isProductionServer } from "../../components/server_filter";
import { useSubscription } from "../../components/subscription";
import {
  causeWords,
  diagnosticsModel,
  checkView,
  ENGINES,
  exitBadge,
  outcomeText,
  probeWords,
  QUICK_CHECKS,
  QUICK_LIMIT_SECS,
  reasonWords,
  RECIPE_LIMIT_SECS,
  RECIPES,
  recipeInfo,
  sshServers,
  stepView,
  stoppedText,
  targetLabel,
  type DiagnosticsModel,
  type ProbeRow,
} from "./diagnostics";
import { AskAiTab } from "./ask_ai_tab";

const FORM_FIELDS = ["serverId", "target", "engine", "recipe", "runId", "checks"];
function otherError(error: CommandError | null): CommandError | null {
  return error && !FORM_FIELDS.includes(error.context.field ?? "") ? error : null;
}

function RunFacts({ durationMs, collectedAtMs }: { durationMs: number; collectedAtMs: number }) {
  return (
    <p class="muted" id="diag-facts">
      Took {(durationMs / 1000).toFixed(1)} s · collected <span title={utcTime(collectedAtMs)}>{localTime(collectedAtMs)}</span>
    </p>
  );
}

function CheckPane({ check }: { check: CheckOutput }) {
  const shell = useShell();
  const copy = async () => {
    try {
      await shell.client.call("clipboard_write_text", { text: check.output });
      shell.toast("info", "The output was copied.");
    } catch (e) {
      shell.fail(e);
    }
  };
  const view = checkView(check);
  return (
    <details class="diag-check" open data-check={check.id}>
      <summary>
        <span class="name">{QUICK_CHECKS.find((c) => c.id === check.id)?.label ?? check.id}</span>{" "}
        <span class={`badge exit${view.tone === "none" ? "" : ` ${view.tone}`}`} data-exit={check.exit_code ?? "none"}>
          {view.badge}
        </span>
      </summary>
      <pre class="mono diag-output">{view.output}</pre>
      <button type="button" class="diag-copy" onClick={copy}>
        Copy
      </button>
    </details>
  );
}

function QuickTab({ model }: { model: DiagnosticsModel }) {
  const result = model.quickResult;
  const error = model.quickError;
  const running = model.quickRunning;
  const allOn = model.chosen.size === QUICK_CHECKS.length;
  const stopped = result ? stoppedText(result.stopped, QUICK_LIMIT_SECS) : null;
  return (
    <div id="diag-quick">
      <fieldset class="diag-checks">
        <legend>Checks</legend>
        <label>
          <input type="checkbox" id="diag-select-all" checked={allOn} onChange={() => model.selectAll(!allOn)} /> Select all
        </label>
        {QUICK_CHECKS.map((c) => (
          <label key={c.id} class="diag-check-choice">
            <input type="checkbox" data-check={c.id} checked={model.chosen.has(c.id)} onChange={() => model.toggle(c.id)} /> {c.label}{" "}
            <span class="muted">{c.description}</span>
          </label>
        ))}
        <FieldError prefix="diag-error-" error={error} field="checks" />
      </fieldset>
      <div class="diag-run">
        {running ? (
          <>
            <span id="diag-elapsed">Running… {model.elapsedSecs()} s</span>{" "}
            <button type="button" id="diag-cancel" onClick={() => void model.cancel()} disabled={running.cancelling}>
              {running.cancelling ? "Cancelling…" : "Cancel"}
            </button>
          </>
        ) : (
          <button type="button" id="diag-run-checks" class="primary" onClick={() => void model.runChecks()} title="Ctrl+Enter">
            Run checks
          </button>
        )}
        <FieldError prefix="diag-error-" error={error} field="runId" />
      </div>
      {stopped && (
        <p class="warning stopped" id="diag-stopped">
          {stopped}
        </p>
      )}
      <ErrorLine error={otherError(error)} />
      {result?.error && (
        <div class="error-box" id="diag-run-error">
          <pre class="mono">{result.error}</pre>
        </div>
      )}
      {result && (
        <div id="diag-quick-results">
          {result.checks.map((c, i) => (
            <CheckPane key={`${c.id}-${i}`} check={c} />
          ))}
          <RunFacts durationMs={result.duration_ms} collectedAtMs={result.collected_at_ms} />
        </div>
      )}
    </div>
  );
}

function verdictText(e: Evidence): string {
  if (e.verdict === "unknown") return reasonWords(e.reason) ?? "unknown";
  return e.verdict;
}

function ProbeItem({ row, active }: { row: ProbeRow; active: boolean }) {
  const e = row.evidence;
  return (
    <li class={`diag-probe${row.running ? " running" : ""}`} id={`diag-probe-${row.id}`} data-probe={row.id} data-verdict={e?.verdict ?? (row.running ? "running" : active ? "waiting" : "not run")}>
      <div class="diag-probe-head">
        <span class="name" title={row.id}>
          {probeWords(row.id)}
        </span>{" "}
        {e ? (
          <span class={`badge verdict ${e.verdict}`}>{verdictText(e)}</span>
        ) : (
          <span class="badge muted">{row.running ? "running" : active ? "waiting" : "not run"}</span>
        )}
        {e && e.detail && <span class="diag-detail"> {e.detail}</span>}
        {e && (
          <span class="muted diag-exit" data-exit={e.exit_code ?? "none"}>
            {" "}
            exit {exitBadge(e.exit_code)}
          </span>
        )}
      </div>
      <code class="mono diag-command">{row.command}</code>
      {e && (
        <details class="diag-output-pane">
          <summary>Output{e.truncated ? " (cut to 4 KiB)" : ""}</summary>
          <pre class="mono diag-output">{e.output}</pre>
        </details>
      )}
    </li>
  );
}

function Chips({ ids, kind }: { ids: string[]; kind: string }) {
  if (ids.length === 0) return null;
  return (
    <span class={`diag-chips ${kind}`}>
      {kind === "supporting" ? "supported by " : "against: "}
      {ids.map((id) => (
        <button type="button" class="chip" key={id} data-probe={id} onClick={() => document.getElementById(`diag-probe-${id}`)?.scrollIntoView({ block: "center" })}>
          {probeWords(id)}
        </button>
      ))}
    </span>
  );
}

interface StepContext {
  server: Server | null;
  // What Network tools opens on.
  host: string;
  model: DiagnosticsModel;
  askRestart(unit: string): void;
}

function Step({ step, ctx }: { step: NextStep; ctx: StepContext }) {
  const shell = useShell();
  const name = ctx.server?.name ?? "the server";
  const view = stepView(step, name, ctx.host);
  const serverId = ctx.server?.id ?? null;
  let button: preact.JSX.Element | null = null;
  if (view.kind === "terminal" && ctx.server) {
    const server = ctx.server;
    button = (
      <button type="button" class="diag-step-terminal" onClick={() => {
          shell.terminals.open(server);
          shell.openScreen("terminals");
        }}>
        Open terminal
      </button>
    );
  } else if (view.kind === "recipe") {
    const recipe = view.recipe;
    button = (
      <button type="button" class="diag-step-recipe" onClick={() => void ctx.model.runRecipe(recipe, ctx.server?.id ?? null)}>
        Run recipe
      </button>
    );
  } else if (view.kind === "service_logs") {
    const unit = view.unit;
    button = (
      <button type="button" class="diag-step-logs" onClick={() => void ctx.model.serviceLogs(unit)}>
        Show logs
      </button>
    );
  } else if (view.kind === "service_restart") {
    const unit = view.unit;
    button = (
      <button type="button" class="diag-step-restart danger" onClick={() => ctx.askRestart(unit)}>
        Restart…
      </button>
    );
  } else if (view.kind === "server_tools" && serverId) {
    const tab = view.tab;
    button = (
      <button type="button" class="diag-step-inspect" onClick={() => request("openServerTools", { serverId, tab })}>
        {tab === "services" ? "Open services" : "Open disk usage"}
      </button>
    );
  } else if (view.kind === "network_tools") {
    const host = view.host;
    button = (
      <button type="button" class="diag-step-network" onClick={() => request("openNetworkTools", serverId ? { host, serverId } : { host })}>
        Open network tools
      </button>
    );
  } else if (view.kind === "log") {
    const { path, filter } = view;
    button = (
      <button type="button" class="diag-step-log" onClick={() => ctx.model.openLog(path, filter)}>
        {path === null ? "Follow journal" : "Follow log"}
      </button>
    );
  } else if (view.kind === "runbook" && serverId) {
    button = (
      <button type="button" class="diag-step-runbook" onClick={() => request("runRunbook", { serverId })}>
        Open runbooks
      </button>
    );
  }
  return (
    <li class="diag-step" data-action={step.action}>
      <span class="diag-step-text">{view.text}</span> {button}
    </li>
  );
}

function CauseItem({ cause, ctx }: { cause: Cause; ctx: StepContext }) {
  return (
    <li class="diag-cause" data-cause={cause.id}>
      <div>
        <strong class="diag-cause-title" title={cause.id}>
          {causeWords(cause.id)}
        </strong>{" "}
        <span class="diag-cause-detail">{cause.detail}</span>
      </div>
      <Chips ids={cause.supporting} kind="supporting" />
      <Chips ids={cause.against} kind="against" />
      {cause.next.length > 0 && (
        <ol class="diag-steps">
          {cause.next.map((s, i) => (
            <Step key={i} step={s} ctx={ctx} />
          ))}
        </ol>
      )}
    </li>
  );
}

// A followed log or journal, read only, showing the lines that hold the step's words.
function LogPanelView({ model }: { model: DiagnosticsModel }) {
  const panel = model.logPanel!;
  const lines = model.logLines();
  const source = panel.path ?? "the system journal";
  // A panel opened from a next step comes into view below the evidence.
  const ref = useRef<HTMLElement>(null);
  useEffect(() => ref.current?.scrollIntoView({ block: "nearest" }), [panel.runId]);
  return (
    <section class="diag-log" id="diag-log" ref={ref} aria-label={`Log of ${source}`} data-running={panel.running}>
      <h3>
        {panel.running ? "Following" : "Followed"} <span class="mono">{source}</span>
        {panel.filter && !panel.showAll && (
          <span class="muted" id="diag-log-filter">
            {" "}
            lines with "{panel.filter}"
          </span>
        )}
      </h3>
      <div class="diag-log-actions">
        {panel.filter && !panel.showAll && (
          <button type="button" id="diag-log-all" onClick={() => model.showAllLines()}>
            Show all lines
          </button>
        )}{" "}
        {panel.running ? (
          <button type="button" id="diag-log-stop" onClick={() => model.stopLog()}>
            Stop
          </button>
        ) : (
          <button type="button" id="diag-log-close" onClick={() => model.closeLog()}>
            Close
          </button>
        )}
      </div>
      <ErrorLine error={panel.error} />
      <p class="muted" id="diag-log-count">
        {lines.length} of {panel.log.lines.length} lines
      </p>
      <pre class="mono diag-output" id="diag-log-lines">
        {lines.join("\n")}
      </pre>
    </section>
  );
}

function RestartDialog({ unit, server, onCancel, onConfirm }: { unit: string; server: Server | null; onCancel(): void; onConfirm(): void }) {
  const [typed, setTyped] = useState("");
  const production = isProductionServer(server);
  const name = server?.name ?? "";
  const ok = !production || typed === name;
  return (
    <div class="dialog diag-restart" id="diag-restart" role="alertdialog" aria-labelledby="diag-restart-question" ref={focusOnOpen} onKeyDown={(e) => e.key === "Escape" && onCancel()}>
      <p id="diag-restart-question">
        Restart {unit} on {name}?
      </p>
      {production && (
        <label>
          {name} is a production server. Type its name to restart: <input type="text" id="diag-restart-name" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
        </label>
      )}
      <button type="button" data-safe id="diag-restart-cancel" onClick={onCancel}>
        Cancel
      </button>{" "}
      <button type="button" class="danger" id="diag-restart-confirm" disabled={!ok} onClick={onConfirm}>
        Restart
      </button>
    </div>
  );
}

// The finished run as an incident takes it up.
function diagnosisOf(model: DiagnosticsModel, result: { recipe: string; causes: readonly Cause[] }): DiagnosisSource {
  return { runId: model.recipeRunId ?? "", serverId: model.shownServer ?? "", recipe: result.recipe, cause: result.causes[0]?.detail ?? null };
}

function RecipesTab({ model, servers }: { model: DiagnosticsModel; servers: readonly Server[] }) {
  const shell = useShell();
  const [restart, setRestart] = useState<string | null>(null);
  const running = model.recipeRunning;
  const result = model.recipeResult;
  const error = model.recipeError;
  const info = recipeInfo(model.recipe);
  const rows = model.rows();
  const server = servers.find((s) => s.id === (model.shownServer ?? model.serverId)) ?? null;
  const host = result?.recipe === "dns_failure" ? result.target : (server?.host ?? "");
  const ctx: StepContext = { server, host, model, askRestart: setRestart };
  const stopped = result ? stoppedText(result.stopped, RECIPE_LIMIT_SECS) : null;
  return (
    <div id="diag-recipes">
      <fieldset class="diag-recipe-choice">
        <legend>Recipe</legend>
        {RECIPES.map((r) => (
          <label key={r.id}>
            <input type="radio" name="diag-recipe" data-recipe={r.id} checked={model.recipe === r.id} onChange={() => model.setRecipe(r.id)} /> {r.title}
          </label>
        ))}
        <FieldError prefix="diag-error-" error={error} field="recipe" />
      </fieldset>
      {info && info.target !== "none" && (
        <label class="diag-target">
          {targetLabel(info.target)}{" "}
          <input type="text" id="diag-target" value={model.targets[info.id] ?? ""} placeholder={info.hint} onInput={(e) => model.setTarget(info.id, e.currentTarget.value)} aria-describedby="diag-error-target" />
          <FieldError prefix="diag-error-" error={error} field="target" />
        </label>
      )}
      {info && info.target === "container" && (
        <label class="diag-engine">
          Engine{" "}
          <select id="diag-engine" value={model.engine} onChange={(e) => model.setEngine(e.currentTarget.value as "" | "docker" | "podman")} aria-describedby="diag-error-engine">
            {ENGINES.map((en) => (
              <option key={en.value} value={en.value}>
                {en.label}
              </option>
            ))}
          </select>
          <FieldError prefix="diag-error-" error={error} field="engine" />
        </label>
      )}
      <div class="diag-run">
        {running ? (
          <>
            <span id="diag-elapsed">Running… {model.elapsedSecs()} s</span>{" "}
            <button type="button" id="diag-cancel" onClick={() => void model.cancel()} disabled={running.cancelling}>
              {running.cancelling ? "Cancelling…" : "Cancel"}
            </button>
          </>
        ) : (
          <button type="button" id="diag-run-recipe" class="primary" onClick={() => void model.runRecipe()} title="Ctrl+Enter">
            Run recipe
          </button>
        )}
        <FieldError prefix="diag-error-" error={error} field="runId" />
      </div>
      <ErrorLine error={otherError(error)} />
      {result && (
        <p class={`diag-outcome ${result.outcome}`} id="diag-outcome">
          {outcomeText(result.outcome)}
        </p>
      )}
      {result && model.recipeRunId && model.shownServer && result.evidence.length > 0 && (
        <p class="diag-incident">
          <button type="button" id="diag-open-incident" onClick={() => (openIncident({ diagnosis: diagnosisOf(model, result) }), shell.openScreen("incidents"))}>
            Open incident…
          </button>{" "}
          <button type="button" id="diag-add-incident" onClick={() => (addDiagnosis(diagnosisOf(model, result)), shell.openScreen("incidents"))}>
            Add to incident…
          </button>
        </p>
      )}
      {stopped && (
        <p class="warning stopped" id="diag-stopped">
          {stopped}
        </p>
      )}
      {result?.error && (
        <div class="error-box" id="diag-run-error">
          <pre class="mono">{result.error}</pre>
        </div>
      )}
      {result && result.causes.length > 0 && (
        <ol class="diag-causes" id="diag-causes">
          {result.causes.map((c) => (
            <CauseItem key={c.id} cause={c} ctx={ctx} />
          ))}
        </ol>
      )}
      {rows.length > 0 && (
        <ul class="diag-probes" id="diag-probes">
          {rows.map((r) => (
            <ProbeItem key={r.id} row={r} active={running !== null} />
          ))}
        </ul>
      )}
      {result && <RunFacts durationMs={result.duration_ms} collectedAtMs={result.collected_at_ms} />}
      {restart && (
        <RestartDialog
          unit={restart}
          server={server}
          onCancel={() => setRestart(null)}
          onConfirm={() => {
            const unit = restart;
            setRestart(null);
            void model.serviceRestart(unit);
          }}
        />
      )}
      {model.logPanel && <LogPanelView model={model} />}
      {model.followup && (
        <div class="diag-followup" id="diag-followup">
          <h3>{model.followup.title}</h3>
          <ErrorLine error={model.followup.error} />
          {model.followup.output && (
            <>
              <p class="muted" id="diag-followup-status">
                exit status {model.followup.output.exit_code}
              </p>
              <pre class="mono diag-output">{model.followup.output.stdout + model.followup.output.stderr}</pre>
            </>
          )}
        </div>
      )}
    </div>
  );
}

export function DiagnosticsScreen() {
  const shell = useShell();
  const model = useMemo(() => diagnosticsModel(shell.client), [shell.client]);
  useSubscription(model);
  const servers = useSavedServers();
  useElapsedTicks(model.quickRunning !== null || model.recipeRunning !== null);
  // Ctrl+Enter runs the tab's run, Escape cancels it.
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!root.current || !root.current.isConnected || document.querySelector(".dialog")) return;
      if (e.key === "Enter" && e.ctrlKey) {
        e.preventDefault();
        if (model.tab !== "ask") void (model.tab === "quick" ? model.runChecks() : model.runRecipe());
      } else if (e.key === "Escape" && (model.tab === "quick" ? model.quickRunning : model.recipeRunning)) {
        e.preventDefault();
        void model.cancel();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [model]);
  // Test hooks (automation only), under a key of their own.
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "diagnostics", { configurable: true, enumerable: true, get: () => model.snapshot() });
  }, [model]);
  // The log panel's stream ends with the screen.
  useEffect(() => () => model.stopLog(), [model]);
  useScreenActions([
    { id: "diag-quick", title: "Diagnostics: quick checks", group: "Diagnostics", run: () => model.setTab("quick") },
    { id: "diag-recipes", title: "Diagnostics: recipes", group: "Diagnostics", run: () => model.setTab("recipes") },
  ]);
  const error = model.tab === "quick" ? model.quickError : model.recipeError;
  return (
    <div class="screen diagnostics" id="diagnostics" ref={root}>
      <h2>Diagnostics</h2>
      <ServerChoice id="diag-server" servers={servers} chosen={model.serverId} onChoose={(id) => model.choose(id)} match={sshServers} production={isProductionServer} />
      <FieldError prefix="diag-error-" error={error} field="serverId" />
      <div class="tabs-inline" role="tablist">
        <button type="button" role="tab" id="diag-tab-quick" aria-selected={model.tab === "quick"} onClick={() => model.setTab("quick")}>
          Quick checks
        </button>
        <button type="button" role="tab" id="diag-tab-recipes" aria-selected={model.tab === "recipes"} onClick={() => model.setTab("recipes")}>
          Recipes
        </button>
        <button type="button" role="tab" id="diag-tab-ask" aria-selected={model.tab === "ask"} onClick={() => model.setTab("ask")}>
          Ask AI
        </button>
      </div>
      {model.tab === "quick" ? <QuickTab model={model} /> : model.tab === "recipes" ? <RecipesTab model={model} servers={servers} /> : <AskAiTab model={model} />}
    </div>
  );
}
