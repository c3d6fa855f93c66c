// The Runbook runs screen (and a runbook's History tab, the same list for one runbook): every
// recorded run newest first with its runbook, server, local start, duration, status and trigger;
// a row opens its step results. Names and outputs are shown as text.
import { useEffect, useState } from "preact/hooks";
import type { Runbook, RunbookRun, Server } from "@klv/commands";
import { type CommandError, decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { localTime } from "../../components/dates";
import { ErrorLine } from "../../components/error_line";
import { ResultView } from "./run_parts";
import { durationText, FIRST_PAGE, MORE, triggerText } from "./runs";

export function RunsList({ runbookId, refresh = 0 }: { runbookId?: string; refresh?: number }) {
  const shell = useShell();
  const [runs, setRuns] = useState<RunbookRun[] | null>(null);
  const [limit, setLimit] = useState(FIRST_PAGE);
  const [runbooks, setRunbooks] = useState<Runbook[]>([]);
  const [servers, setServers] = useState<Server[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  useEffect(() => {
    let live = true;
    shell.client.call("runbook_runs_list", { limit }).then(
      (list) => live && setRuns(list),
      (e) => live && setError(decodeError(e)),
    );
    shell.client.call("runbooks_list").then((l) => live && setRunbooks(l), () => undefined);
    shell.client.call("servers_list").then((l) => live && setServers(l), () => undefined);
    return () => {
      live = false;
    };
  }, [limit, refresh]);
  if (!runs) return error ? <ErrorLine error={error} /> : <p class="progress">Reading the runs…</p>;
  const shown = runbookId === undefined ? runs : runs.filter((r) => r.runbook_id === runbookId);
  const name = (id: string) => runbooks.find((r) => r.id === id)?.name ?? id;
  const server = (id: string) => servers.find((s) => s.id === id)?.name ?? id;
  return (
    <div class="rb-runs" id={runbookId === undefined ? "rb-runs" : "rb-history"}>
      {shown.length === 0 ? (
        <p class="note">No runs recorded yet.</p>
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
          <tbody>
            {shown.map((r) => [
              <tr key={r.id} data-id={r.id} class={`rb-run-row status-${r.status}${open === r.id ? " selected" : ""}`} onClick={() => setOpen(open === r.id ? null : r.id)}>
                <td>{name(r.runbook_id)}</td>
                <td>{server(r.server_id)}</td>
                <td>{localTime(r.started_at)}</td>
                <td>{durationText(r)}</td>
                <td class="rb-status">{r.status}</td>
                <td>{triggerText(r.trigger)}</td>
              </tr>,
              open === r.id && (
                <tr key={`${r.id}-results`} class="rb-run-results">
                  <td colSpan={6}>
                    {r.results.length === 0 && <p class="note">No step ran.</p>}
                    {r.results.map((res, i) => (
                      <ResultView key={i} result={res} label={res.rollback_of !== undefined ? `rollback of step ${res.rollback_of + 1} ${res.name}` : `${i + 1} ${res.name}`} />
                    ))}
                  </td>
                </tr>
              ),
            ])}
          </tbody>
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
