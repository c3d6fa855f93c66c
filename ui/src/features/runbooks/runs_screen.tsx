// The Runbook runs screen (and a runbook's History tab, the same list for one runbook): every
// recorded run newest first with its runbook, server, local start, duration, status and trigger,
// filtered by trigger; the rows of one scheduled run fold into one group row with its counts and the
// schedule's detail, which opens to its targets; a row opens its step results. Names and outputs
// are shown as text. The list reads again when a schedule's run moves on.
import { useEffect, useState } from "preact/hooks";
import type { Runbook, RunbookRun, RunbookSchedule, Server } from "@klv/commands";
import { type CommandError, decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { localTime } from "../../components/dates";
import { ErrorLine } from "../../components/error_line";
import { handleRunbookRuns } from "../../components/runs_hub";
import { ResultView } from "./run_parts";
import { byTrigger, durationText, filterText, FIRST_PAGE, foldRuns, groupDetail, groupOf, groupText, MORE, type RunGroup, TRIGGER_FILTERS, type TriggerFilter, triggerText } from "./runs";
import { outcomeWords } from "./schedules";

function RunRow({ r, name, server, open, toggle, member }: { r: RunbookRun; name: string; server: string; open: boolean; toggle: () => void; member: boolean }) {
  return (
    <>
      <tr data-id={r.id} class={`rb-run-row status-${r.status}${open ? " selected" : ""}${member ? " member" : ""}`} onClick={toggle}>
        <td>{member ? "" : name}</td>
        <td>{server}</td>
        <td>{localTime(r.started_at)}</td>
        <td>{durationText(r)}</td>
        <td class="rb-status">{outcomeWords(r.status)}</td>
        <td>{triggerText(r.trigger)}</td>
      </tr>
      {open && (
        <tr class="rb-run-results" data-run={r.id}>
          <td colSpan={6}>
            {r.results.length === 0 && <p class="note">No step ran.</p>}
            {r.results.map((res, i) => (
              <ResultView key={i} result={res} label={res.rollback_of !== undefined ? `rollback of step ${res.rollback_of + 1} ${res.name}` : `${i + 1} ${res.name}`} />
            ))}
          </td>
        </tr>
      )}
    </>
  );
}

export function RunsList({ runbookId, refresh = 0 }: { runbookId?: string; refresh?: number }) {
  const shell = useShell();
  const [runs, setRuns] = useState<RunbookRun[] | null>(null);
  const [limit, setLimit] = useState(FIRST_PAGE);
  const [runbooks, setRunbooks] = useState<Runbook[]>([]);
  const [servers, setServers] = useState<Server[]>([]);
  const [schedules, setSchedules] = useState<RunbookSchedule[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [trigger, setTrigger] = useState<TriggerFilter>("all");
  const [changes, setChanges] = useState(0);
  const [error, setError] = useState<CommandError | null>(null);
  useEffect(() => shell.client.on("runbook-schedules-changed", () => setChanges((n) => n + 1)), [shell.client]);
  useEffect(() => {
    let live = true;
    shell.client.call("runbook_runs_list", { limit }).then(
      (list) => {
        if (!live) return;
        setRuns(list);
        setError(null);
      },
      (e) => live && setError(decodeError(e)),
    );
    shell.client.call("runbook_schedules_list").then((l) => live && setSchedules(l), () => undefined);
    return () => {
      live = false;
    };
  }, [limit, refresh, changes]);
  useEffect(() => {
    let live = true;
    shell.client.call("runbooks_list").then((l) => live && setRunbooks(l), () => undefined);
    shell.client.call("servers_list").then((l) => live && setServers(l), () => undefined);
    return () => {
      live = false;
    };
  }, [refresh]);
  // A run asked for from another screen: shown with its group open, whatever the filter was.
  const [wanted, setWanted] = useState<string | null>(null);
  useEffect(
    () =>
      runbookId !== undefined
        ? undefined
        : handleRunbookRuns((id) => {
            setTrigger("all");
            setWanted(id);
            setChanges((n) => n + 1);
          }),
    [],
  );
  const mine = runs === null ? [] : runbookId === undefined ? runs : runs.filter((r) => r.runbook_id === runbookId);
  const entries = foldRuns(byTrigger(mine, trigger));
  useEffect(() => {
    if (wanted === null || runs === null) return;
    const group = groupOf(wanted, entries);
    if (group !== null) setExpanded((s) => new Set([...s, group]));
    setOpen(wanted);
    setWanted(null);
  }, [wanted, runs]);
  if (!runs) return error ? <ErrorLine error={error} /> : <p class="progress">Reading the runs…</p>;
  const name = (id: string) => runbooks.find((r) => r.id === id)?.name ?? id;
  const server = (id: string) => servers.find((s) => s.id === id)?.name ?? id;
  const flip = (key: string) =>
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  const row = (r: RunbookRun, member: boolean) => <RunRow key={r.id} r={r} name={name(r.runbook_id)} server={server(r.server_id)} open={open === r.id} toggle={() => setOpen(open === r.id ? null : r.id)} member={member} />;
  const groupRows = (g: RunGroup) => {
    const isOpen = expanded.has(g.key);
    const detail = groupDetail(g, schedules);
    const first = g.runs[0];
    return [
      <tr key={g.key} class={`rb-run-group${isOpen ? " open" : ""}${g.runs.some((r) => r.status === "running") ? " running" : ""}`} data-schedule={g.scheduleId} data-started={g.startedAt} aria-expanded={isOpen} onClick={() => flip(g.key)}>
        <td colSpan={6}>
          <span class="rb-group-toggle">{isOpen ? "▾" : "▸"}</span> <span class="rb-group-text">{groupText(first ? name(first.runbook_id) : "", g)}</span>
          {detail && <span class="rb-group-detail"> ({detail})</span>}
        </td>
      </tr>,
      ...(isOpen ? g.runs.map((r) => row(r, true)) : []),
    ];
  };
  return (
    <div class="rb-runs" id={runbookId === undefined ? "rb-runs" : "rb-history"}>
      <label class="field inline" for={runbookId === undefined ? "rb-runs-trigger" : "rb-history-trigger"}>
        <span>Trigger</span>
        <select id={runbookId === undefined ? "rb-runs-trigger" : "rb-history-trigger"} class="rb-runs-trigger" value={trigger} onChange={(e) => setTrigger((e.target as HTMLSelectElement).value as TriggerFilter)}>
          {TRIGGER_FILTERS.map((f) => (
            <option key={f} value={f}>
              {filterText(f)}
            </option>
          ))}
        </select>
      </label>
      {entries.length === 0 ? (
        <p class="note">{mine.length === 0 ? "No runs recorded yet." : "No runs with this trigger."}</p>
      ) : (
        <table class="rb-run-list">
          <thead>
            <tr>
              <th>Runbook</th>
              <th>Server</th>
              <th>Started</th>
              <th>Duration</th>
              <th>Status</th>
              <th>Trigger</th>
            </tr>
          </thead>
          <tbody>{entries.map((e) => (e.kind === "run" ? row(e.run, false) : groupRows(e.group)))}</tbody>
        </table>
      )}
      {runs.length >= limit && limit < MORE && (
        <button type="button" id="rb-runs-more" onClick={() => setLimit(MORE)}>
          Show more
        </button>
      )}
      {error && <ErrorLine error={error} />}
    </div>
  );
}

export function RunsScreen() {
  return (
    <section class="screen runbook-runs" aria-labelledby="runbook-runs-title">
      <header class="screen-head">
        <h2 id="runbook-runs-title">Runbook runs</h2>
      </header>
      <RunsList />
    </section>
  );
}
