// The Schedules screen (and a runbook's Schedules tab): every saved schedule with its runbook,
// pinned version, targets, cron and next run in local time, catch-up, rolling batches, the
// enabled switch, the mark of a schedule switched off because its runbook changed, the last outcome
// in words, how many targets run now, Run now and Delete; and the schedule editor, whose review
// shows the exact plan before a save. While any schedule runs, the runs are read every 5 s.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Runbook, RunbookRun, RunbookSchedule, RunbookSpec, RunbookVersion, Server } from "@klv/commands";
import { type CommandError, decodeError } from "../../bridge/errors";
import { useScreenActions, useShell } from "../../components/context";
import { localTime } from "../../components/dates";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { ServerChoice } from "../../components/server_choice";
import { isProduction, isProductionServer, shownServers } from "../../components/server_filter";
import { RequestApproval, type ApprovalSubject } from "./approval_request";
import { Debounced } from "./editor";
import { Question } from "./question";
import { runValues, variableFields } from "./runbook_preview";
import { useRerender, VariablesForm } from "./run_parts";
import { addTarget, CHANGED_BADGE, catchUpText, CRON_PRESETS, currentReview, emptyForm, failureRuleText, formOf, GONE, type HeldReview, MAX_TARGETS, outcomeWords, removeTarget, reviewKey, rollingText, RUNNING_POLL_MS, runningCounts, runningText, type ScheduleForm, toInput, versionText } from "./schedules";
import { shortHash } from "./versions";

// What the page's tests read of the open schedule form (automation only).
export const scheduleProbe: { form: ScheduleForm | null; review: HeldReview | null; running: Record<string, number> } = { form: null, review: null, running: {} };

function zoneName(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone ?? "local time";
}

// A new schedule asked for from elsewhere (the palette), taken when the screen shows.
let requestedNew = false;
const newListeners = new Set<() => void>();
export function requestNewSchedule(): void {
  requestedNew = true;
  for (const fn of newListeners) fn();
}

// "Run schedule now…" from the palette: the list offers the choice of a schedule to start.
let requestedRunNow = false;
const runNowListeners = new Set<() => void>();
export function requestRunNow(): void {
  requestedRunNow = true;
  for (const fn of runNowListeners) fn();
}

// Starts one schedule's run; the refusal's text, or null once the run is under way.
async function runNow(shell: ReturnType<typeof useShell>, id: string): Promise<string | null> {
  try {
    await shell.client.call("runbook_schedule_run_now", { id });
    return null;
  } catch (e) {
    return decodeError(e).message;
  }
}

async function copyText(shell: ReturnType<typeof useShell>, text: string, what: string) {
  try {
    await shell.client.call("clipboard_write_text", { text });
    shell.toast("info", `The ${what} was copied.`);
  } catch (e) {
    shell.fail(e);
  }
}

function ScheduleRow({ s, servers, runs, edit, changed, started }: { s: RunbookSchedule; servers: Server[]; runs: readonly RunbookRun[]; edit: () => void; changed: () => void; started: () => void }) {
  const shell = useShell();
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [requesting, setRequesting] = useState(false);
  const names = s.server_ids.map((id) => servers.find((x) => x.id === id)?.name ?? id);
  const toggle = async (on: boolean) => {
    setError(null);
    try {
      await shell.client.call("runbook_schedule_set_enabled", { id: s.id, enabled: on });
      changed();
    } catch (e) {
      setError(decodeError(e).message);
    }
  };
  const remove = async () => {
    setAsking(false);
    try {
      await shell.client.call("runbook_schedule_delete", { id: s.id });
      changed();
    } catch (e) {
      setError(decodeError(e).message);
    }
  };
  const [starting, setStarting] = useState(false);
  const start = async () => {
    setError(null);
    setStarting(true);
    const refusal = await runNow(shell, s.id);
    setStarting(false);
    if (refusal !== null) setError(refusal);
    else shell.toast("info", `The schedule of ${s.runbook_name || GONE} was started.`);
    started();
  };
  const version = versionText(s);
  const running = runningText(s, runs);
  return (
    <li class="rb-schedule" data-id={s.id} data-enabled={s.enabled}>
      <div class="rb-schedule-head">
        <strong class="rb-schedule-runbook">{s.runbook_name || GONE}</strong>
        {version && <span class="rb-schedule-version"> · {version}</span>}
        {!s.runbook_version_id && <span class="rb-schedule-version"> · current version</span>}
        {s.disabled_reason === "runbook_changed" && <span class="badge warning rb-changed">{CHANGED_BADGE}</span>}
      </div>
      <div class="rb-schedule-body">
        <span>
          <code class="mono">{s.cron}</code> · next {s.enabled && s.next_run_at ? localTime(s.next_run_at) : "—"}
        </span>
        <span> · {names.join(", ")}</span>
        <span> · {catchUpText(s.catch_up)}</span>
        <span> · {rollingText(s.rolling)}</span>
      </div>
      <div class="rb-schedule-outcome">
        {s.last_run_at ? (
          <span class={`rb-schedule-last status-${s.last_status ?? "none"}`} data-status={s.last_status ?? ""}>
            Last run {localTime(s.last_run_at)}: <strong class="rb-schedule-last-status">{s.last_status ? outcomeWords(s.last_status) : "—"}</strong>
            {s.last_detail && <span class="rb-schedule-last-detail"> — {s.last_detail}</span>}
          </span>
        ) : (
          <span class="rb-schedule-last note">Not run yet</span>
        )}
        {running && <span class="rb-schedule-running badge"> {running}</span>}
        {s.last_status === "approval_required" && (
          <button type="button" class="link rb-schedule-review" onClick={edit}>
            Review the schedule…
          </button>
        )}
        {s.last_status === "approval_required" && (
          <button type="button" class="link rb-schedule-request-approval" onClick={() => setRequesting(true)}>
            Request approval…
          </button>
        )}
      </div>
      <div class="actions">
        <label class="field flag" for={`rb-schedule-on-${s.id}`}>
          <input id={`rb-schedule-on-${s.id}`} class="rb-schedule-switch" type="checkbox" role="switch" checked={s.enabled} onChange={(e) => void toggle((e.target as HTMLInputElement).checked)} />
          <span>Enabled</span>
        </label>
        <button type="button" class="rb-schedule-edit" onClick={edit}>
          Open
        </button>
        <button type="button" class="rb-schedule-run-now" disabled={starting} onClick={() => void start()}>
          Run now
        </button>
        <button type="button" class="rb-schedule-delete" onClick={() => setAsking(true)}>
          Delete
        </button>
      </div>
      {error && (
        <p class="field-error rb-schedule-error" role="alert">
          {error}
        </p>
      )}
      {requesting && (
        <RequestApproval
          subject={{
            runbookId: s.runbook_id,
            serverIds: [...s.server_ids],
            variables: { ...s.variables },
            purpose: { kind: "schedule", cron: s.cron, allow_unattended_confirmations: s.allow_unattended_confirmations, allow_production: s.allow_production },
            runbookVersionId: s.runbook_version_id,
          }}
          onClose={() => setRequesting(false)}
        />
      )}
      {asking && <Question id="rb-schedule-delete-question" text={`Delete the schedule of ${s.runbook_name || GONE} (${s.cron})?`} yes="Delete" onYes={() => void remove()} onNo={() => setAsking(false)} />}
    </li>
  );
}

function ScheduleEditor({ start, runbooks, servers, close }: { start: ScheduleForm; runbooks: Runbook[]; servers: Server[]; close: (saved: boolean) => void }) {
  const shell = useShell();
  const [form, setFormState] = useState<ScheduleForm>(start);
  const [versions, setVersions] = useState<RunbookVersion[]>([]);
  const [spec, setSpec] = useState<RunbookSpec | null>(null);
  const [held, setHeld] = useState<HeldReview | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  const cron = useMemo(() => new Debounced<string[]>(), []);
  useRerender(cron.subscribe.bind(cron));
  const setForm = (f: ScheduleForm) => {
    scheduleProbe.form = f;
    setFormState(f);
  };
  scheduleProbe.form = form;
  scheduleProbe.review = held;

  useEffect(() => {
    setVersions([]);
    if (!form.runbookId) return;
    let live = true;
    shell.client.call("runbook_versions_list", { runbookId: form.runbookId }).then((l) => live && setVersions(l), () => undefined);
    return () => {
      live = false;
    };
  }, [form.runbookId]);
  // The variables of the pinned version's text, or of the runbook as it stands.
  useEffect(() => {
    setSpec(null);
    if (!form.runbookId) return;
    let live = true;
    const pinned = versions.find((v) => v.id === form.versionId);
    const ask = pinned ? shell.client.call("runbook_preview_yaml", { contentYaml: pinned.content_yaml }).then((p) => p.spec) : shell.client.call("runbook_spec", { id: form.runbookId });
    ask.then((s) => live && setSpec(s), () => undefined);
    return () => {
      live = false;
    };
  }, [form.runbookId, form.versionId, versions]);
  useEffect(() => {
    if (form.cron.trim() === "") cron.reset();
    else cron.request(() => shell.client.call("runbook_schedule_preview_cron", { cron: form.cron }));
  }, [form.cron]);

  const fields = spec ? variableFields(spec) : [];
  const review = currentReview(held, form);
  const input = () => ({ ...toInput(form), variables: runValues(fields, form.variables) });
  const doReview = async () => {
    setError(null);
    setBusy(true);
    const key = reviewKey(form);
    try {
      const r = await shell.client.call("runbook_schedule_review", { input: input() });
      setHeld({ key, review: r });
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  const save = async () => {
    if (!review) return;
    setError(null);
    setBusy(true);
    try {
      await shell.client.call("runbook_schedule_save", { input: input() });
      shell.toast("success", "The schedule was saved.");
      close(true);
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  const planHash = error?.context.plan_hash;
  // The schedule's exact plan as the save's gate builds it: its cron, its two flags and the
  // version the review pinned.
  const approvalSubject = (): ApprovalSubject => ({
    runbookId: form.runbookId,
    serverIds: [...form.serverIds],
    variables: runValues(fields, form.variables),
    purpose: { kind: "schedule", cron: form.cron.trim(), allow_unattended_confirmations: form.allowUnattended, allow_production: form.allowProduction },
    runbookVersionId: review?.runbook_version_id ?? form.versionId,
  });
  useScreenActions(planHash ? [{ id: "schedule-request-approval", title: "Request approval…", group: "Automation", run: () => setAsking(true) }] : []);
  const fieldOf = (e: CommandError) => e.context.field;
  const known = ["runbook_id", "runbook_version_id", "server_ids", "cron", "variables", "rolling", "allow_unattended_confirmations", "allow_production", "catch_up"];
  const chosen = form.serverIds.map((id) => servers.find((s) => s.id === id)).filter((s): s is Server => s !== undefined);
  const r = form.rolling;
  return (
    <section class="rb-schedule-editor" id="rb-schedule-editor">
      <h3>{form.id ? "Schedule" : "New schedule"}</h3>
      <label class="field" for="sh-runbook">
        <span>Runbook</span>
        <select id="sh-runbook" value={form.runbookId} onChange={(e) => setForm({ ...form, runbookId: (e.target as HTMLSelectElement).value, versionId: null, variables: {} })}>
          <option value="">Choose a runbook</option>
          {runbooks.map((rb) => (
            <option key={rb.id} value={rb.id}>
              {rb.name}
            </option>
          ))}
        </select>
        <FieldError error={error} field="runbook_id" prefix="sh-error-" read={fieldOf} />
      </label>
      <label class="field" for="sh-version">
        <span>Version</span>
        <select id="sh-version" value={form.versionId ?? ""} onChange={(e) => setForm({ ...form, versionId: (e.target as HTMLSelectElement).value || null })}>
          <option value="">current at save</option>
          {[...versions]
            .sort((a, b) => b.number - a.number)
            .map((v) => (
              <option key={v.id} value={v.id}>
                version {v.number}
              </option>
            ))}
        </select>
        <FieldError error={error} field="runbook_version_id" prefix="sh-error-" read={fieldOf} />
      </label>
      <fieldset class="sh-targets" id="sh-targets">
        <legend>
          Targets ({form.serverIds.length} of at most {MAX_TARGETS})
        </legend>
        <ul id="sh-target-list">
          {chosen.map((s) => (
            <li key={s.id} data-server={s.id}>
              {s.name}
              {isProduction(s.environment) && <span class="badge production">production</span>}{" "}
              <button type="button" class="link sh-remove-target" onClick={() => setForm(removeTarget(form, s.id))}>
                Remove
              </button>
            </li>
          ))}
        </ul>
        {form.serverIds.length < MAX_TARGETS && (
          <ServerChoice id="sh-server" label="Add a target" servers={servers.filter((s) => !form.serverIds.includes(s.id))} chosen={null} onChoose={(id) => setForm(addTarget(form, id))} match={shownServers} production={isProductionServer} />
        )}
        <FieldError error={error} field="server_ids" prefix="sh-error-" read={fieldOf} />
      </fieldset>
      <VariablesForm fields={fields} values={runValues(fields, form.variables)} set={(name, value) => setForm({ ...form, variables: { ...form.variables, [name]: value } })} server={null} error={error && fieldOf(error) === "variables" ? error : null} setSecret={() => undefined} />
      <label class="field" for="sh-cron">
        <span>Cron (minute hour day month weekday)</span>
        <input id="sh-cron" class="mono" value={form.cron} spellcheck={false} autocomplete="off" onInput={(e) => setForm({ ...form, cron: (e.target as HTMLInputElement).value })} />
        <select id="sh-preset" value="" onChange={(e) => (e.target as HTMLSelectElement).value && setForm({ ...form, cron: (e.target as HTMLSelectElement).value })}>
          <option value="">Presets…</option>
          {CRON_PRESETS.map((p) => (
            <option key={p.cron} value={p.cron}>
              {p.label}
            </option>
          ))}
        </select>
        {cron.error ? (
          <span class="field-error" id="sh-cron-error" role="alert">
            {cron.error.message}
          </span>
        ) : (
          <FieldError error={error} field="cron" prefix="sh-error-" read={fieldOf} />
        )}
      </label>
      {cron.value && !cron.error && (
        <ol class="sh-next-runs" id="sh-cron-preview">
          {cron.value.length === 0 && <li>This expression never runs.</li>}
          {cron.value.map((t) => (
            <li key={t} data-time={t}>
              {localTime(t)}
            </li>
          ))}
        </ol>
      )}
      <label class="field" for="sh-catch-up">
        <span>After a missed time</span>
        <select id="sh-catch-up" value={form.catchUp} onChange={(e) => setForm({ ...form, catchUp: (e.target as HTMLSelectElement).value as ScheduleForm["catchUp"] })}>
          <option value="skip">skip it</option>
          <option value="run_once">run once</option>
        </select>
      </label>
      <fieldset class="sh-rolling" id="sh-rolling">
        <legend>
          <label class="flag" for="sh-rolling-on">
            <input id="sh-rolling-on" type="checkbox" checked={r.on} onChange={(e) => setForm({ ...form, rolling: { ...r, on: (e.target as HTMLInputElement).checked } })} /> Rolling batches
          </label>
        </legend>
        {r.on && (
          <>
            <label class="field" for="sh-batch">
              <span>Batches of</span>
              <input id="sh-batch" value={r.size} size={4} onInput={(e) => setForm({ ...form, rolling: { ...r, size: (e.target as HTMLInputElement).value } })} />
              <select id="sh-batch-unit" value={r.unit} onChange={(e) => setForm({ ...form, rolling: { ...r, unit: (e.target as HTMLSelectElement).value as "count" | "percent" } })}>
                <option value="count">targets</option>
                <option value="percent">%</option>
              </select>
            </label>
            <label class="field" for="sh-pause">
              <span>Pause between batches (s)</span>
              <input id="sh-pause" value={r.pause} size={5} onInput={(e) => setForm({ ...form, rolling: { ...r, pause: (e.target as HTMLInputElement).value } })} />
            </label>
            <label class="field" for="sh-max-failures">
              <span>Stop after failed targets</span>
              <input id="sh-max-failures" value={r.maxFailures} size={4} onInput={(e) => setForm({ ...form, rolling: { ...r, maxFailures: (e.target as HTMLInputElement).value } })} />
            </label>
            <label class="field" for="sh-max-failure-percent">
              <span>Stop after failed %</span>
              <input id="sh-max-failure-percent" value={r.maxFailurePercent} size={4} onInput={(e) => setForm({ ...form, rolling: { ...r, maxFailurePercent: (e.target as HTMLInputElement).value } })} />
            </label>
          </>
        )}
        <FieldError error={error} field="rolling" prefix="sh-error-" read={fieldOf} />
      </fieldset>
      <label class="field flag" for="sh-unattended">
        <input id="sh-unattended" type="checkbox" checked={form.allowUnattended} onChange={(e) => setForm({ ...form, allowUnattended: (e.target as HTMLInputElement).checked })} />
        <span>Steps that ask for confirmation may run unattended</span>
        <FieldError error={error} field="allow_unattended_confirmations" prefix="sh-error-" read={fieldOf} />
      </label>
      <label class="field flag" for="sh-production">
        <input id="sh-production" type="checkbox" checked={form.allowProduction} onChange={(e) => setForm({ ...form, allowProduction: (e.target as HTMLInputElement).checked })} />
        <span>Production targets allowed</span>
        <FieldError error={error} field="allow_production" prefix="sh-error-" read={fieldOf} />
      </label>
      <label class="field flag" for="sh-enabled">
        <input id="sh-enabled" type="checkbox" role="switch" checked={form.enabled} onChange={(e) => setForm({ ...form, enabled: (e.target as HTMLInputElement).checked })} />
        <span>Enabled</span>
      </label>
      {review && (
        <div class="sh-review" id="sh-review">
          <h4>Review</h4>
          <p>
            {review.runbook_name}, version {review.runbook_version}
          </p>
          <p>
            Plan hash <code class="mono" id="sh-plan-hash" title={review.plan_hash}>{shortHash(review.plan_hash)}</code>{" "}
            <button type="button" id="sh-copy-hash" onClick={() => void copyText(shell, review.plan_hash, "plan hash")}>
              Copy
            </button>
          </p>
          <p>Next runs:</p>
          <ol id="sh-review-runs">
            {review.next_runs.map((t) => (
              <li key={t}>{localTime(t)}</li>
            ))}
          </ol>
          <p id="sh-failure-rule">When a step fails: {failureRuleText(review.on_failure)}.</p>
          {review.confirmation_steps.length > 0 && (
            <>
              <p>Steps that would stop for a person:</p>
              <ul id="sh-review-steps">
                {review.confirmation_steps.map((g) => (
                  <li key={g.index} data-index={g.index}>
                    {g.index + 1}. <strong>{g.name}</strong> <code class="mono">{g.command}</code> — {g.reason}
                  </li>
                ))}
              </ul>
            </>
          )}
          {review.production_targets.length > 0 && (
            <p id="sh-review-production">
              Production targets: {review.production_targets.map((t) => t.name).join(", ")}
            </p>
          )}
        </div>
      )}
      {error && !known.includes(fieldOf(error) ?? "") && (
        <div class="problem" id="sh-error">
          <p>{error.message}</p>
          {planHash && (
            <p>
              Plan hash <code class="mono" id="sh-refused-hash">{planHash}</code>{" "}
              <button type="button" onClick={() => void copyText(shell, planHash, "plan hash")}>
                Copy
              </button>
            </p>
          )}
          {planHash && (
            <p>
              <button type="button" id="sh-request-approval" onClick={() => setAsking(true)}>
                Request approval…
              </button>
            </p>
          )}
        </div>
      )}
      {asking && planHash && (
        <RequestApproval
          subject={approvalSubject()}
          onApproved={() => {
            setAsking(false);
            void save();
          }}
          onClose={() => setAsking(false)}
        />
      )}
      <div class="actions">
        <button type="button" id="sh-review-button" disabled={busy || !form.runbookId} onClick={() => void doReview()}>
          Review
        </button>
        <button type="button" class="primary" id="sh-save" disabled={busy || !review} title={review ? "" : "Review the schedule first"} onClick={() => void save()}>
          Save
        </button>
        <button type="button" id="sh-cancel" onClick={() => close(false)}>
          Cancel
        </button>
      </div>
    </section>
  );
}

export function SchedulesView({ runbookId }: { runbookId?: string }) {
  const shell = useShell();
  const [schedules, setSchedules] = useState<RunbookSchedule[] | null>(null);
  const [runbooks, setRunbooks] = useState<Runbook[]>([]);
  const [servers, setServers] = useState<Server[]>([]);
  const [editing, setEditing] = useState<ScheduleForm | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [reload, setReload] = useState(0);
  const [runs, setRuns] = useState<RunbookRun[]>([]);
  const [runsRead, setRunsRead] = useState(0);
  const [choosing, setChoosing] = useState(false);
  const [chosen, setChosen] = useState("");
  const [choiceError, setChoiceError] = useState<string | null>(null);
  useEffect(() => shell.client.on("runbook-schedules-changed", () => setReload((n) => n + 1)), [shell.client]);
  // The running counts come from the runs' rows; read with the list and after Run now.
  useEffect(() => {
    let live = true;
    shell.client.call("runbook_runs_list", { limit: 500 }).then((l) => live && setRuns(l), () => undefined);
    return () => {
      live = false;
    };
  }, [reload, runsRead]);
  const anyRunning = runs.some((r) => r.status === "running" && r.schedule_id);
  useEffect(() => {
    if (!anyRunning) return;
    const t = setTimeout(() => setRunsRead((n) => n + 1), RUNNING_POLL_MS);
    return () => clearTimeout(t);
  }, [anyRunning, runs]);
  useEffect(() => {
    let live = true;
    shell.client.call("runbook_schedules_list").then(
      (l) => live && setSchedules(l),
      (e) => live && setError(decodeError(e)),
    );
    shell.client.call("runbooks_list").then((l) => live && setRunbooks(l), () => undefined);
    shell.client.call("servers_list").then((l) => live && setServers(l.filter((s) => s.protocols.includes("ssh"))), () => undefined);
    return () => {
      live = false;
    };
  }, [reload]);
  useEffect(() => {
    const take = () => {
      if (!requestedNew) return;
      requestedNew = false;
      setEditing(emptyForm(runbookId));
    };
    take();
    newListeners.add(take);
    const takeRunNow = () => {
      if (!requestedRunNow || runbookId !== undefined) return;
      requestedRunNow = false;
      setChoiceError(null);
      setChoosing(true);
    };
    takeRunNow();
    runNowListeners.add(takeRunNow);
    return () => {
      newListeners.delete(take);
      runNowListeners.delete(takeRunNow);
    };
  }, []);
  const shown = (schedules ?? []).filter((s) => runbookId === undefined || s.runbook_id === runbookId);
  scheduleProbe.running = runningCounts(schedules ?? [], runs);
  // Test hooks (automation only): the running counts, also before the Runbooks screen was shown.
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const hooks = ((window as unknown as { __klvTest?: Record<string, unknown> }).__klvTest ??= {});
    if (Object.getOwnPropertyDescriptor(hooks, "runbooks")) return;
    Object.defineProperty(hooks, "runbooks", {
      configurable: true,
      enumerable: true,
      get: () => ({ scheduleForm: scheduleProbe.form, scheduleReview: scheduleProbe.review, scheduleRunning: scheduleProbe.running }),
    });
  }, []);
  const afterStart = () => setRunsRead((n) => n + 1);
  const startChosen = async () => {
    const id = chosen || shown[0]?.id;
    if (!id) return;
    setChoiceError(null);
    const refusal = await runNow(shell, id);
    afterStart();
    if (refusal !== null) setChoiceError(refusal);
    else {
      setChoosing(false);
      shell.toast("info", "The schedule was started.");
    }
  };
  return (
    <div class="rb-schedules" id={runbookId === undefined ? "rb-schedules" : "rb-runbook-schedules"}>
      <p class="note" id="sh-zone">
        Times are in this computer's time zone: {zoneName()}
      </p>
      {choosing && shown.length > 0 && (
        <div class="sh-run-now-choice" id="sh-run-now-choice">
          <label class="field" for="sh-run-now-schedule">
            <span>Run which schedule now?</span>
            <select id="sh-run-now-schedule" value={chosen || shown[0]?.id} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
              {shown.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.runbook_name || GONE} ({s.cron})
                </option>
              ))}
            </select>
          </label>
          <div class="actions">
            <button type="button" class="primary" id="sh-run-now-start" onClick={() => void startChosen()}>
              Run now
            </button>
            <button type="button" id="sh-run-now-cancel" onClick={() => setChoosing(false)}>
              Cancel
            </button>
          </div>
          {choiceError && (
            <p class="field-error" id="sh-run-now-error" role="alert">
              {choiceError}
            </p>
          )}
        </div>
      )}
      {!editing && (
        <div class="actions">
          <button type="button" id="sh-new" onClick={() => setEditing(emptyForm(runbookId))}>
            New schedule
          </button>
        </div>
      )}
      {editing && (
        <ScheduleEditor
          key={editing.id ?? "new"}
          start={editing}
          runbooks={runbooks}
          servers={servers}
          close={(saved) => {
            setEditing(null);
            if (saved) setReload((n) => n + 1);
          }}
        />
      )}
      {error && <ErrorLine error={error} />}
      {schedules && shown.length === 0 && <p class="note">No schedules yet.</p>}
      <ul class="rb-schedule-list" id="sh-list">
        {shown.map((s) => (
          <ScheduleRow key={s.id} s={s} servers={servers} runs={runs} edit={() => setEditing(formOf(s))} changed={() => setReload((n) => n + 1)} started={afterStart} />
        ))}
      </ul>
    </div>
  );
}

export function SchedulesScreen() {
  return (
    <section class="screen schedules" aria-labelledby="schedules-title">
      <header class="screen-head">
        <h2 id="schedules-title">Schedules</h2>
      </header>
      <SchedulesView />
    </section>
  );
}
