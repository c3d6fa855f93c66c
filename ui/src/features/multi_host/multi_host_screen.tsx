// The Multi-host runs screen: the form (targets from the SSH servers with the Servers tree's
// filter, the command, concurrency, the rolling plan and the read-only health check), the
// confirmations a run needs, the live run host by host with the pause banner, Resume and Cancel,
// and the history. Everything that came from servers, commands and outputs is shown as text.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { MultiHostResult, MultiHostRun, Server } from "@klv/commands";
import { useScreenActions, useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { isProduction, shownServers } from "../../components/server_filter";
import { useSubscription } from "../../components/subscription";
import {
  CANCEL_QUESTION,
  DESTRUCTIVE_BOX_TEXT,
  MAX_COMMAND_BYTES,
  MAX_TARGETS,
  TARGET_LIMIT_MESSAGE,
  batchProgress,
  byteLength,
  clockText,
  counts,
  durationSecs,
  firstLine,
  healthState,
  hostState,
  isActive,
  multiHostModel,
  pausedText,
  productionBoxText,
  selectionText,
  startLabel,
  type MultiHostModel,
  type Tracked,
} from "./multi_host";

function Output({ label, text }: { label: string; text: string }) {
  return (
    <div class="mh-output">
      <span class="muted">{label}</span>
      <pre class="mono">{text}</pre>
    </div>
  );
}

function HostRow({ result, index }: { result: MultiHostResult; index: number }) {
  const [open, setOpen] = useState(false);
  const state = hostState(result);
  return (
    <>
      <tr class={`mh-host ${state.replace(" ", "-")}`} id={`mh-host-${index}`} onClick={() => setOpen(!open)}>
        <td>
          <button type="button" class="link" aria-expanded={open}>
            {result.server_name}
          </button>
          {result.environment !== "" && <span class={`badge env${isProduction(result.environment) ? " production" : ""}`}>{result.environment}</span>}
        </td>
        <td>{result.batch ?? ""}</td>
        <td class="mh-state">{state}</td>
        <td>{result.pending ? "" : result.output.exit_code}</td>
        <td>{healthState(result)}</td>
      </tr>
      {open && (
        <tr class="mh-detail">
          <td colSpan={5}>
            <Output label="Standard output" text={result.output.stdout} />
            <Output label="Standard error" text={result.output.stderr} />
            {result.health && (
              <>
                <Output label="Health check output" text={result.health.stdout} />
                <Output label="Health check error" text={result.health.stderr} />
              </>
            )}
          </td>
        </tr>
      )}
    </>
  );
}

function RunView({ model, tracked }: { model: MultiHostModel; tracked: Tracked }) {
  const run = tracked.run;
  const live = !tracked.final && isActive(run.status);
  const c = counts(run);
  const batches = batchProgress(run);
  const [, setNow] = useState(0);
  useEffect(() => {
    if (!live) return;
    const t = setInterval(() => setNow((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [live]);
  const started = Date.parse(run.started_at);
  const elapsed = live ? Math.max(0, (Date.now() - started) / 1000) : durationSecs(run);
  return (
    <section class="mh-run" aria-label="Run" id="mh-run">
      <header class="mh-run-head">
        <span class={`mh-status ${run.status}`} id="mh-status">
          {run.status}
        </span>
        <span>started {new Date(started).toLocaleString()}</span>
        <span id="mh-elapsed">{clockText(elapsed)}</span>
        {batches && (
          <span id="mh-batch">
            batch {batches.current} of {batches.total}
          </span>
        )}
        <span id="mh-counts">
          {c.succeeded} succeeded, {c.failed} failed of {c.total}
        </span>
        {tracked.stored && <span class="muted">stored run, read-only</span>}
      </header>
      <pre class="mono mh-command">{run.command}</pre>
      {run.status === "paused" && live && (
        <div class="banner warn" role="alert" id="mh-paused">
          <p>{pausedText(run)}</p>
          <p class="muted" id="mh-time-left">
            The run ends in {clockText(model.secondsLeft(tracked))} without a decision.
          </p>
          <button type="button" class="primary" id="mh-resume" onClick={() => void model.resume(run.id)}>
            Resume
          </button>
        </div>
      )}
      {live &&
        (model.cancelAsked ? (
          <div class="banner" role="alertdialog" id="mh-cancel-question">
            <p>{CANCEL_QUESTION}</p>
            <button type="button" class="danger" id="mh-cancel-yes" onClick={() => void model.cancel(run.id)}>
              Cancel the run
            </button>
            <button type="button" id="mh-cancel-no" onClick={() => model.askCancel(false)}>
              Keep it running
            </button>
          </div>
        ) : (
          <button type="button" id="mh-cancel" onClick={() => model.askCancel(true)}>
            Cancel
          </button>
        ))}
      <table class="entries mh-hosts">
        <thead>
          <tr>
            <th>Server</th>
            <th>Batch</th>
            <th>State</th>
            <th>Exit code</th>
            <th>Health</th>
          </tr>
        </thead>
        <tbody>
          {run.results.map((r, i) => (
            <HostRow key={r.server_id} result={r} index={i} />
          ))}
        </tbody>
      </table>
    </section>
  );
}

function FormView({ model, servers }: { model: MultiHostModel; servers: readonly Server[] }) {
  const shell = useShell();
  const form = model.form;
  const shown = shownServers(servers, form.filter);
  const chosen = new Set(form.selected);
  const targets = model.targets();
  const confirm = model.confirmations();
  const bytes = byteLength(form.command);
  const tooMany = form.selected.length > MAX_TARGETS;
  const canStart = targets.length > 0 && !tooMany && confirm.ready && form.command.trim() !== "";
  const start = () => {
    if (!canStart) return;
    void shell.track(startLabel(targets.length), model.start());
  };
  const destructive = confirm.destructiveNeeded;
  return (
    <form
      class="mh-form"
      id="mh-form"
      onSubmit={(e) => {
        e.preventDefault();
        // Enter in a field never starts a destructive run; Ctrl+Enter does.
        if (!destructive) start();
      }}
    >
      <fieldset>
        <legend>Targets</legend>
        <input id="mh-filter" placeholder="Filter: name, tag:db, env:prod, in:folder" value={form.filter} spellcheck={false} onInput={(e) => model.set({ filter: (e.target as HTMLInputElement).value })} />
        <button type="button" id="mh-select-shown" onClick={() => model.selectShown()}>
          Select all shown
        </button>
        <span class="muted" id="mh-selected">
          {selectionText(form.selected.length, servers.filter((s) => s.protocols.includes("ssh")).length)}
        </span>
        {tooMany && (
          <p class="field-error" role="alert">
            {TARGET_LIMIT_MESSAGE}
          </p>
        )}
        <ul class="mh-targets">
          {shown.map((s) => (
            <li key={s.id}>
              <label>
                <input type="checkbox" class="mh-target" data-id={s.id} checked={chosen.has(s.id)} onChange={(e) => model.toggle(s.id, (e.target as HTMLInputElement).checked)} />
                {s.name}
                {s.environment !== "" && <span class={`badge env${isProduction(s.environment) ? " production" : ""}`}>{s.environment}</span>}
              </label>
            </li>
          ))}
        </ul>
      </fieldset>
      <label class="field" for="mh-command">
        <span>
          Command <span class="muted" id="mh-bytes">{bytes.toLocaleString("en")} of {MAX_COMMAND_BYTES.toLocaleString("en")} bytes</span>
        </span>
        <textarea
          id="mh-command"
          class="mono"
          rows={4}
          spellcheck={false}
          value={form.command}
          onInput={(e) => model.set({ command: (e.target as HTMLTextAreaElement).value })}
          onKeyDown={(e) => {
            if (e.key === "Enter" && e.ctrlKey) {
              e.preventDefault();
              start();
            }
          }}
        />
      </label>
      <label class="field" for="mh-concurrency">
        <span>Hosts at once (1–8)</span>
        <input id="mh-concurrency" type="number" min={1} max={8} value={form.concurrency} onInput={(e) => model.set({ concurrency: Math.min(8, Math.max(1, Number((e.target as HTMLInputElement).value) || 1)) })} />
      </label>
      <fieldset>
        <legend>Rolling</legend>
        <select id="mh-rolling" value={form.rolling} onChange={(e) => model.set({ rolling: (e.target as HTMLSelectElement).value as typeof form.rolling })}>
          <option value="off">Off: all targets at once</option>
          <option value="count">Batches of N hosts</option>
          <option value="percent">Batches of N %</option>
        </select>
        {form.rolling !== "off" && (
          <>
            <label class="field" for="mh-batch-size">
              <span>{form.rolling === "count" ? "Hosts per batch" : "Percent per batch"}</span>
              <input id="mh-batch-size" value={form.batch} inputMode="numeric" onInput={(e) => model.set({ batch: (e.target as HTMLInputElement).value })} />
            </label>
            <label class="field" for="mh-pause">
              <span>Pause between batches, seconds (0–3600)</span>
              <input id="mh-pause" value={form.pause} inputMode="numeric" onInput={(e) => model.set({ pause: (e.target as HTMLInputElement).value })} />
            </label>
            <label class="field" for="mh-limit-mode">
              <span>Failure limit</span>
              <select id="mh-limit-mode" value={form.limitMode} onChange={(e) => model.set({ limitMode: (e.target as HTMLSelectElement).value as typeof form.limitMode })}>
                <option value="none">None</option>
                <option value="hosts">Hosts</option>
                <option value="percent">Percent of the targets</option>
              </select>
              {form.limitMode !== "none" && <input id="mh-limit" value={form.limit} inputMode="numeric" onInput={(e) => model.set({ limit: (e.target as HTMLInputElement).value })} />}
            </label>
          </>
        )}
        <label class="field" for="mh-health">
          <span>Health check after each batch (read-only)</span>
          <input id="mh-health" class="mono" value={form.healthCheck} disabled={form.rolling === "off"} spellcheck={false} onInput={(e) => model.set({ healthCheck: (e.target as HTMLInputElement).value })} />
        </label>
      </fieldset>
      {model.review && (
        <p class="muted" id="mh-review">
          {model.review.destructive ? "looks destructive" : "does not look destructive"}
          {model.review.confirm_all ? " · your organization requires every confirmation" : ""}
        </p>
      )}
      {confirm.productionNeeded && (
        <label class="production-confirm" id="mh-production-box">
          <input type="checkbox" id="mh-production" checked={form.productionConfirmed} onChange={(e) => model.set({ productionConfirmed: (e.target as HTMLInputElement).checked })} />
          {confirm.production.length > 0 ? productionBoxText(confirm.production) : "Run on these servers, whatever their environment"}
        </label>
      )}
      {confirm.destructiveNeeded && (
        <label class="production-confirm" id="mh-destructive-box">
          <input type="checkbox" id="mh-destructive" checked={form.destructiveConfirmed} onChange={(e) => model.set({ destructiveConfirmed: (e.target as HTMLInputElement).checked })} />
          {DESTRUCTIVE_BOX_TEXT}
        </label>
      )}
      <div class="actions">
        <button type={destructive ? "button" : "submit"} id="mh-start" class={destructive ? "danger" : "primary"} disabled={!canStart} onClick={destructive ? start : undefined} title="Ctrl+Enter">
          {startLabel(targets.length)}
        </button>
      </div>
      <ErrorLine error={model.error} />
    </form>
  );
}

function History({ model }: { model: MultiHostModel }) {
  return (
    <section class="mh-history" aria-label="History">
      <h3>History</h3>
      <ErrorLine error={model.historyError} />
      {model.history.length === 0 ? (
        <p class="muted">No runs yet.</p>
      ) : (
        <table class="entries" id="mh-history">
          <thead>
            <tr>
              <th>Started</th>
              <th>Status</th>
              <th>Command</th>
              <th>Succeeded</th>
              <th>Duration</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {model.history.map((run: MultiHostRun) => {
              const c = counts(run);
              return (
                <tr key={run.id} class="mh-history-row" data-id={run.id}>
                  <td>
                    <button type="button" class="link mh-open" onClick={() => model.open(run)}>
                      {new Date(Date.parse(run.started_at)).toLocaleString()}
                    </button>
                  </td>
                  <td>{run.status}</td>
                  <td class="mono">{firstLine(run.command)}</td>
                  <td>
                    {c.succeeded} of {c.total}
                  </td>
                  <td>{clockText(durationSecs(run))}</td>
                  <td>
                    <button type="button" class="mh-again" onClick={() => model.runAgain(run)}>
                      Run again
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {model.history.length >= model.historyLimit && model.historyLimit < 200 && (
        <button type="button" id="mh-more" onClick={() => void model.showMore()}>
          Show more
        </button>
      )}
    </section>
  );
}

export function MultiHostScreen() {
  const shell = useShell();
  const model = useMemo(() => multiHostModel(shell.client), [shell.client]);
  useSubscription(model);
  useEffect(() => {
    let live = true;
    shell.client.call("servers_list").then(
      (list) => live && model.setServers(list),
      (e) => live && shell.fail(e),
    );
    void model.loadHistory();
    return () => {
      live = false;
    };
  }, [shell.client]);
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "multiHost", { configurable: true, enumerable: true, get: () => model.snapshot() });
  }, [model]);
  const tracked = model.shownRun();
  useScreenActions([
    { id: "multi-host-new-run", title: "New multi-host run", group: "Multi-host runs", run: () => model.newRun() },
    ...(tracked && !tracked.final ? [{ id: "multi-host-cancel-shown", title: "Cancel the shown run", group: "Multi-host runs", run: () => model.askCancel(true) }] : []),
  ]);
  return (
    <section class="screen multi-host" aria-labelledby="multi-host-title">
      <header class="screen-head">
        <h2 id="multi-host-title">Multi-host runs</h2>
        {tracked && (
          <button type="button" id="mh-new" onClick={() => model.newRun()}>
            New run
          </button>
        )}
      </header>
      {tracked ? <RunView model={model} tracked={tracked} /> : <FormView model={model} servers={model.servers} />}
      <History model={model} />
    </section>
  );
}
