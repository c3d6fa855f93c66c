// The Runbooks screen: the library (local runbooks with their built-in badge, then what the
// organisation shares), New and Import…, and for the chosen runbook the tabs Run (the target
// server, the variables form, the preview of every step as it will be sent and the run held by the
// page: confirmations, each result as its step ends, failures and rollbacks, refusals), Edit,
// Versions, Schedules and History. Every text from runbooks, servers and results is shown as text.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Runbook, Server, SharedRunbook } from "@klv/commands";
import { permissionWords, requestSharedLibrary } from "../../components/shared_items";
import { ShareItem } from "../../components/share_item";
import { type CommandError, decodeError } from "../../bridge/errors";
import { useScreenActions, useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { RequestApproval } from "./approval_request";
import { readStatus, stateWords, type StatusView } from "./approvals";
import { handle } from "../../components/inventory_hub";
import { missingText, Previewer, refusalPlace, runValues, variableFields } from "./runbook_preview";
import { isProduction } from "../../components/server_filter";
import { FINISHED, runModel, type RunModel, type RunServer } from "./runbook_run";
import { DISCARD_QUESTION, type Draft, newDraft, withText } from "./editor";
import { drafts, EditTab, editorProbe } from "./editor_tab";
import { loadCodeMirror } from "../../components/codemirror/codemirror_loader";
import { Question } from "./question";
import { Numbered, PreviewSteps, ResultView, SecretDialog, useRerender, VariablesForm } from "./run_parts";
import { RunsList } from "./runs_screen";
import { scheduleProbe, SchedulesView } from "./schedules_screen";
import { VersionsTab } from "./versions_tab";
import { CONFLICT_BADGE, isConflictCopy, originalOf } from "../../components/conflict_copy";
import { focusOnOpen } from "../../components/dialog_focus";

export type LibraryRequest = "new" | "import";
// What the palette asked of the library, taken when the screen shows (or at once when it does).
let requestedAction: LibraryRequest | null = null;
const actionListeners = new Set<() => void>();
export function requestLibrary(action: LibraryRequest): void {
  requestedAction = action;
  for (const fn of actionListeners) fn();
}

function ImportDialog({ close, done }: { close: () => void; done: (text: string) => void }) {
  const shell = useShell();
  const [path, setPath] = useState("");
  const [error, setError] = useState<CommandError | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const choose = async () => {
    try {
      const chosen = await shell.client.openFile({ title: "Import runbook", filters: [{ name: "YAML", patterns: ["*.yaml", "*.yml"] }] });
      if (chosen) setPath(chosen);
    } catch (e) {
      setError(decodeError(e));
    }
  };
  const read = async () => {
    setError(null);
    try {
      done(await shell.client.call("runbook_import_yaml", { path }));
    } catch (e) {
      setError(decodeError(e));
    }
  };
  return (
    <div class="dialog-backdrop">
      <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="rb-import-title" id="rb-import" onKeyDown={(e) => e.key === "Escape" && close()}>
        <h3 id="rb-import-title">Import runbook</h3>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void read();
          }}
        >
          <label class="field" for="rb-import-path">
            <span>File</span>
            <input ref={input} id="rb-import-path" spellcheck={false} autocomplete="off" value={path} onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
            <button type="button" id="rb-import-choose" onClick={() => void choose()}>
              Choose…
            </button>
          </label>
          {error && (
            <span class="field-error" id="rb-import-error" role="alert">
              {error.message}
            </span>
          )}
          <div class="dialog-actions">
            <button type="submit" class="primary" id="rb-import-read" disabled={path.trim() === ""}>
              Import
            </button>
            <button type="button" id="rb-import-cancel" onClick={close}>
              Cancel
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

type Tab = "run" | "edit" | "versions" | "schedules" | "history";

// The runbook record of a shared runbook (the same keys).
function sharedAsRunbook(s: SharedRunbook): Runbook {
  return { id: s.id, name: s.name, description: s.description, content_yaml: s.content_yaml, builtin: false, created_at: s.created_at, updated_at: s.updated_at };
}
const TABS: readonly [Tab, string][] = [
  ["run", "Run"],
  ["edit", "Edit"],
  ["versions", "Versions"],
  ["schedules", "Schedules"],
  ["history", "History"],
];

// A server a "Run runbook…" elsewhere asked for, taken when the screen shows.
let requestedServer: string | null = null;
export function routeRunbooks(openScreen: (id: "runbooks") => void): () => void {
  return handle("runRunbook", ({ serverId }) => {
    requestedServer = serverId;
    openScreen("runbooks");
  });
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
  // The approval this run's exact plan needs, when policy asks for one; read again after a request.
  const [approval, setApproval] = useState<StatusView | null>(null);
  useEffect(() => {
    let live = true;
    shell.client.call("runbook_approval_status", { runbookId: run.runbookId, serverIds: [run.server.id], variables: run.variables, purpose: null, runbookVersionId: null }).then(
      (raw) => live && setApproval(readStatus(raw)),
      () => live && setApproval(null),
    );
    return () => {
      live = false;
    };
  }, [run.runbookId, run.server.id, asking, run.refusal?.planHash]);
  useScreenActions(run.refusal?.planHash || approval?.required ? [{ id: "runbook-request-approval", title: "Request approval…", group: "Runbooks", run: () => setAsking(true) }] : []);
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
      {finished && run.record === "failed" && (
        <p class="problem" id="rb-record-failed">
          The run was not added to the history: {run.recordError}{" "}
          <button type="button" id="rb-record-retry" onClick={() => void model.retryRecord()}>
            Retry
          </button>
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
      {approval?.required && (
        <p class="note" id="rb-approval-line">
          Approval: <strong id="rb-approval-state" data-state={approval.state ?? "required"}>{approval.state ? stateWords(approval.state) : "required"}</strong> · plan <span class="mono">{approval.hash12}</span>{" "}
          {!run.refusal?.planHash && approval.state !== "approved" && (
            <button type="button" class="link" id="rb-approval-request" onClick={() => setAsking(true)}>
              Request approval…
            </button>
          )}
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
      {asking && (run.refusal?.planHash || approval?.required) && (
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

export function RunbooksScreen() {
  const shell = useShell();
  const model = useMemo(() => runModel(shell.client), [shell.client]);
  useRerender(model.subscribe.bind(model));
  // The editor's library is fetched while the operator reads the library, so Edit opens on it
  // ready instead of loading and starting it first; a failure shows when Edit asks again.
  useEffect(() => {
    const soon = setTimeout(() => void loadCodeMirror().catch(() => undefined), 0);
    return () => clearTimeout(soon);
  }, []);
  const previewer = useMemo(() => new Previewer(), []);
  useRerender(previewer.subscribe.bind(previewer));
  const [tab, setTab] = useState<Tab>("run");
  // The runbook whose YAML was opened: a long text is laid out when the operator first opens it,
  // not each time a runbook is chosen.
  const [yamlOpened, setYamlOpened] = useState<string | null>(null);
  const [runbooks, setRunbooks] = useState<Runbook[]>([]);
  const [shared, setShared] = useState<SharedRunbook[] | null>(null);
  // An editor of a runbook not saved yet (new, imported or a duplicate).
  const [creating, setCreating] = useState<Draft | null>(() => drafts.get(null));
  const [dirty, setDirty] = useState(false);
  const [leaving, setLeaving] = useState<(() => void) | null>(null);
  const [importing, setImporting] = useState(false);
  // Each new editor starts afresh (its own CodeMirror and checks).
  const [newCount, setNewCount] = useState(0);
  const [listVersion, setListVersion] = useState(0);
  const [servers, setServers] = useState<Server[]>([]);
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [serverId, setServerId] = useState<string>("");
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [stepByStep, setStepByStep] = useState(true);
  const [secretFor, setSecretFor] = useState<string | null>(null);
  const [version, setVersion] = useState(0);

  // A pass that applied something: the library is read again, the selection and editor kept.
  useEffect(() => shell.client.on("sync-applied", () => setListVersion((n) => n + 1)), [shell.client]);

  useEffect(() => {
    let live = true;
    shell.client.call("runbooks_list").then(
      (list) => live && setRunbooks(list),
      (e) => live && shell.fail(e),
    );
    shell.client.call("runbooks_shared_list").then(
      (list) => live && setShared(list),
      () => live && setShared([]),
    );
    return () => {
      live = false;
    };
  }, [shell.client, listVersion]);

  useEffect(() => {
    let live = true;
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

  const needle = filter.trim().toLowerCase();
  const shown = runbooks.filter((r) => r.name.toLowerCase().includes(needle));
  const shownShared = (shared ?? []).filter((r) => r.name.toLowerCase().includes(needle));
  // Leaving unsaved text asks first; a discarded text is forgotten.
  const leave = (go: () => void) => {
    if (!dirty) return go();
    setLeaving(() => () => {
      drafts.drop(creating ? null : selected);
      setDirty(false);
      go();
    });
  };
  const choose = (id: string) =>
    leave(() => {
      setCreating(null);
      setSelected(id);
      setTyped({});
    });
  const startNew = (d: Draft) =>
    leave(() => {
      drafts.drop(null);
      setNewCount((n) => n + 1);
      setCreating(d);
      setSelected(null);
      setTab("edit");
    });
  useEffect(() => {
    const take = () => {
      const action = requestedAction;
      requestedAction = null;
      if (action === "new") startNew(newDraft());
      if (action === "import") setImporting(true);
    };
    take();
    actionListeners.add(take);
    return () => {
      actionListeners.delete(take);
    };
  });
  const sharedPick = (shared ?? []).find((r) => r.id === selected) ?? null;
  const runbook: Runbook | null = runbooks.find((r) => r.id === selected) ?? (sharedPick ? sharedAsRunbook(sharedPick) : null);
  // A shared runbook is run (with "use") or read here; it is changed in the shared library.
  const sharedView = sharedPick !== null && !runbooks.some((r) => r.id === selected);
  const mayRun = !sharedView || (sharedPick?.permissions.includes("use") ?? false);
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
    hooks.runbookSetText = (text: string) => editorProbe.setText(text);
    Object.defineProperty(hooks, "runbooks", {
      configurable: true,
      enumerable: true,
      get: () => ({ run: model.snapshot(), preview: previewer.preview, previewError: previewer.error?.message ?? null, pending: previewer.pending, marks: editorProbe.marks, draft: editorProbe.draft, readOnly: editorProbe.readOnly, scheduleForm: scheduleProbe.form, scheduleReview: scheduleProbe.review, scheduleRunning: scheduleProbe.running }),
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
  const onScreenKey = (e: KeyboardEvent) => {
    const t = e.target as HTMLElement | null;
    if (e.key === "n" && !e.ctrlKey && !e.altKey && !e.metaKey && t && !["INPUT", "TEXTAREA", "SELECT"].includes(t.tagName) && !t.isContentEditable) {
      e.preventDefault();
      startNew(newDraft());
    }
  };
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
    if (shown[next]) choose(shown[next]!.id);
  };

  const error = previewer.error;
  // A refusal of the run that names the variables (a secret not stored) shows beside them too.
  const refusal = model.run?.refusal;
  const formError = error ?? (refusal && refusal.field === "variables" ? ({ code: refusal.code, message: refusal.message, context: { field: "variables" } } as unknown as CommandError) : null);
  return (
    <section class="screen runbooks" aria-labelledby="runbooks-title" onKeyDown={onScreenKey}>
      <header class="screen-head">
        <h2 id="runbooks-title">Runbooks</h2>
        <div class="actions">
          <button type="button" id="rb-new" title="New runbook (N)" onClick={() => startNew(newDraft())}>
            New
          </button>
          <button type="button" id="rb-import-open" onClick={() => setImporting(true)}>
            Import…
          </button>
        </div>
      </header>
      <div class="rb-layout">
        <aside class="rb-library">
          <input id="rb-filter" placeholder="Filter runbooks" value={filter} spellcheck={false} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} onKeyDown={onListKey} />
          <ul
            class="rb-list"
            id="rb-list"
            role="listbox"
            tabIndex={0}
            onKeyDown={(e) => {
              onListKey(e);
              if (e.key === "Enter" && selected) setVersion((v) => v + 1);
            }}
          >
            {creating && (
              <li role="option" aria-selected={true} class="selected rb-unsaved-entry" id="rb-creating">
                <span class="rb-list-name">{creating.name || "New runbook"}</span> <span class="badge">unsaved</span>
              </li>
            )}
            {shown.map((r) => (
              <li key={r.id} role="option" aria-selected={!creating && r.id === selected} class={!creating && r.id === selected ? "selected" : ""} data-id={r.id} onClick={() => choose(r.id)}>
                <span class="rb-list-name">{r.name}</span>
                {r.builtin && <span class="badge builtin">built-in</span>}
                {!r.builtin && isConflictCopy(r.name) && <span class="badge conflict-copy-badge">{CONFLICT_BADGE}</span>}
              </li>
            ))}
          </ul>
          <h3 class="rb-shared-title">Shared by your organization</h3>
          {shared !== null && shownShared.length === 0 ? (
            <p class="note" id="rb-shared-none">
              Nothing is shared with you.
            </p>
          ) : (
            <ul class="rb-list" id="rb-shared-list">
              {shownShared.map((r) => (
                <li key={`${r.org_id}/${r.id}`} data-id={r.id} class={!creating && r.id === selected ? "selected" : ""} onClick={() => choose(r.id)}>
                  <span class="rb-list-name">{r.name}</span> <span class="muted rb-shared-permissions">{permissionWords(r.permissions)}</span>
                </li>
              ))}
            </ul>
          )}
        </aside>
        <div class="rb-main">
          {creating && (
            <EditTab
              key={`new-${newCount}`}
              runbook={null}
              initial={creating}
              onDirty={setDirty}
              onDuplicate={startNew}
              onSaved={(id) => {
                setDirty(false);
                setCreating(null);
                setSelected(id);
                setTab("edit");
                setListVersion((n) => n + 1);
              }}
            />
          )}
          {!creating && runbook && !runbook.builtin && isConflictCopy(runbook.name) && (
            <div class="notice conflict-copy-note" id="rb-conflict-note">
              <p>
                Sync kept both versions: this copy holds the change made here while another device changed the same runbook. Keep what you need in one of them
                and rename the copy.
              </p>
              {(() => {
                const other = originalOf(runbook, runbooks, (r) => r.name);
                return (
                  other && (
                    <button type="button" id="rb-show-other" onClick={() => choose(other.id)}>
                      Show the other version
                    </button>
                  )
                );
              })()}
            </div>
          )}
          {!creating && runbook && sharedView && sharedPick && (
            <div class="notice rb-shared-note" id="rb-shared-note">
              <p>
                Shared by your organization · <span id="rb-shared-permissions">{permissionWords(sharedPick.permissions)}</span>
              </p>
              {!mayRun && <p id="rb-shared-no-run">Your organization lets you view this runbook but not run it.</p>}
              <div class="actions">
                {sharedPick.permissions.includes("use") && (
                  <button
                    type="button"
                    id="rb-shared-copy"
                    onClick={() =>
                      void shell.client.call("access_shared_duplicate", { orgId: sharedPick.org_id, itemId: sharedPick.id }).then(
                        (id) => {
                          setListVersion((n) => n + 1);
                          setSelected(id);
                          shell.toast("info", `${sharedPick.name} was copied into your library.`);
                        },
                        (e) => shell.fail(e),
                      )
                    }
                  >
                    Copy to my library
                  </button>
                )}
                <button
                  type="button"
                  id="rb-shared-open"
                  onClick={() => {
                    requestSharedLibrary();
                    shell.openScreen("organization");
                  }}
                >
                  Open in shared library
                </button>
              </div>
            </div>
          )}
          {!creating && runbook && !sharedView && (
            <div class="tool-tabs" role="tablist" aria-label="Runbook">
              {TABS.map(([id, title]) => (
                <button key={id} type="button" role="tab" id={`rb-tab-${id}`} aria-selected={tab === id} class={tab === id ? "selected" : ""} onClick={() => leave(() => setTab(id))}>
                  {title}
                </button>
              ))}
            </div>
          )}
          {!creating && runbook && !sharedView && tab === "edit" && (
            <EditTab
              key={runbook.id}
              runbook={runbook}
              onDirty={setDirty}
              onDuplicate={startNew}
              onSaved={() => {
                setDirty(false);
                setListVersion((n) => n + 1);
                setVersion((v) => v + 1);
              }}
            />
          )}
          {!creating && runbook && !sharedView && tab === "versions" && <VersionsTab runbook={runbook} onRestored={() => setListVersion((n) => n + 1)} />}
          {!creating && runbook && !sharedView && tab === "schedules" && <SchedulesView runbookId={runbook.id} />}
          {!creating && runbook && !sharedView && tab === "history" && <RunsList runbookId={runbook.id} refresh={model.run?.record === "recorded" ? 1 : 0} />}
          {!creating && runbook && (tab === "run" || sharedView) && mayRun && (
              <>
                <p class="rb-description" id="rb-description">
                  {runbook.description}
                </p>
                {!sharedView && !runbook.builtin && <ShareItem kind="runbook" localId={runbook.id} name={runbook.name} />}
                <details class="rb-yaml" onToggle={(e) => (e.currentTarget as HTMLDetailsElement).open && setYamlOpened(runbook.id)}>
                  <summary onClick={() => setYamlOpened(runbook.id)}>YAML</summary>
                  {yamlOpened === runbook.id && <Numbered text={runbook.content_yaml} id="rb-yaml" />}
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
          {!creating && !runbook && model.run && <RunView model={model} />}
        </div>
      </div>
      {importing && (
        <ImportDialog
          close={() => setImporting(false)}
          done={(text) => {
            setImporting(false);
            startNew(withText(newDraft(text), text));
          }}
        />
      )}
      {leaving && (
        <Question
          id="rb-discard"
          text={DISCARD_QUESTION}
          yes="Discard"
          onYes={() => {
            const go = leaving;
            setLeaving(null);
            go();
          }}
          onNo={() => setLeaving(null)}
        />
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
