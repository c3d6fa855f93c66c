// The audit log: filtered pages of entries, the chain verification and exports.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Server } from "@klv/commands";
import { readAuditPage, readChainReport, readExportResult, type AuditPage, type ChainReport } from "./replies";
import { CommandError, decodeError } from "../../bridge/errors";
import { localTime, utcTime } from "../../components/dates";
import { ErrorLine } from "../../components/error_line";
import { useScreenActions, useShell } from "../../components/context";
import { auditQuery, EMPTY_FILTER, exportFileName, PAGE_SIZE, pageInfo, type AuditFilter } from "../../components/forms";
import { serverAddress } from "../../components/server_address";
import { conditionText, forwardText, recordingText } from "../../components/names";
import type { Client } from "../../bridge/client";
import { actionText, detailPieces, namedPieces, type Piece } from "./words";

// The three outcomes the log records, by what the operator calls them.
export const OUTCOMES: readonly { value: string; label: string }[] = [
  { value: "ok", label: "Succeeded" },
  { value: "denied", label: "Denied" },
  { value: "failed", label: "Failed" },
];
const outcomeLabel = (value: string) => OUTCOMES.find((o) => o.value === value)?.label ?? value;

// The servers to filter by, by name; a name two servers share shows their addresses too.
function serverChoices(servers: readonly Server[]): { id: string; label: string }[] {
  const count = new Map<string, number>();
  for (const s of servers) count.set(s.name, (count.get(s.name) ?? 0) + 1);
  return [...servers]
    .sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" }))
    .map((s) => ({ id: s.id, label: (count.get(s.name) ?? 0) > 1 ? `${s.name} (${serverAddress(s)})` : s.name }));
}

// The ids of the recordings, tunnels and alert rules with the words their own screens name them
// by; a list that cannot be read leaves its ids as they are, and so does one deleted since.
async function otherNames(client: Client): Promise<[string, string][]> {
  const [recordings, tunnels, rules] = await Promise.all([
    client.call("session_recordings_list").then((l) => l.recordings, () => []),
    client.call("tunnels_list").catch(() => []),
    client.call("alert_rules_list").catch(() => []),
  ]);
  return [
    ...recordings.map((r): [string, string] => [r.id.toLowerCase(), recordingText(r)]),
    ...tunnels.map((t): [string, string] => [t.id.toLowerCase(), forwardText(t)]),
    ...rules.map((r): [string, string] => [r.id.toLowerCase(), conditionText(r)]),
  ];
}

// Words with the code or id they stand for as their tooltip.
function Pieces({ pieces }: { pieces: Piece[] }) {
  return (
    <>
      {pieces.map((p, i) =>
        p.title === undefined ? (
          p.text
        ) : (
          <span key={i} class="named" title={p.title}>
            {p.text}
          </span>
        ),
      )}
    </>
  );
}

function VerifyReport({ report }: { report: ChainReport }) {
  return (
    <div class={`report ${report.intact ? "ok" : "broken"}`} id="audit-report" role="status">
      <strong>{report.intact ? "The chain is intact." : "The chain is broken."}</strong>
      <dl>
        <dt>Entries checked</dt>
        <dd>{report.checked}</dd>
        <dt>Removed by retention</dt>
        <dd>{report.removed}</dd>
        <dt>Scrubbed</dt>
        <dd>{report.scrubbed}</dd>
        <dt>Before the checkpoint</dt>
        <dd>{report.beforeCheckpoint}</dd>
        <dt>Head</dt>
        <dd class="mono">
          #{report.head.seq} {report.head.hash}
        </dd>
        <dt>Checkpoint</dt>
        <dd class="mono">
          #{report.checkpoint.seq} {report.checkpoint.hash}
        </dd>
        {report.firstBroken && [
          <dt key="b">First broken entry</dt>,
          <dd key="bd">
            #{report.firstBroken.seq ?? "?"} {report.firstBroken.action ? actionText(report.firstBroken.action) : ""} {report.firstBroken.occurredAt ?? ""}: {report.firstBroken.reason}
          </dd>,
        ]}
      </dl>
    </div>
  );
}

export function AuditScreen() {
  const shell = useShell();
  const [filter, setFilter] = useState<AuditFilter>(EMPTY_FILTER);
  const [applied, setApplied] = useState<AuditFilter>(EMPTY_FILTER);
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<AuditPage | null>(null);
  const [report, setReport] = useState<ChainReport | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [loading, setLoading] = useState(false);
  // The saved servers, for their names; an entry of a deleted server keeps its id.
  const [servers, setServers] = useState<Server[]>([]);
  useEffect(() => {
    shell.client.call("servers_list").then(setServers, () => setServers([]));
  }, []);
  // The multi-host runs, by their command, for the run ids entries name.
  const [runs, setRuns] = useState<{ id: string; command: string }[]>([]);
  useEffect(() => {
    shell.client.call("multi_host_runs_list", { limit: 200 }).then(setRuns, () => setRuns([]));
  }, []);
  // The recordings, tunnels and alert rules, by the words their own screens name them with.
  const [others, setOthers] = useState<[string, string][]>([]);
  useEffect(() => {
    void otherNames(shell.client).then(setOthers);
  }, []);
  const names = useMemo(() => new Map(servers.map((s) => [s.id, s.name])), [servers]);
  const named = useMemo(
    () =>
      new Map([
        ...others,
        ...runs.map((r): [string, string] => [r.id.toLowerCase(), `“${r.command}”`]),
        ...servers.map((s): [string, string] => [s.id.toLowerCase(), s.name]),
      ]),
    [servers, runs, others],
  );
  const choices = useMemo(() => serverChoices(servers), [servers]);

  const load = async (f: AuditFilter, at: number) => {
    setLoading(true);
    try {
      const raw = await shell.client.call("audit_log_list", { query: auditQuery(f, at) });
      setPage(readAuditPage(raw));
      setError(null);
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    void load(applied, offset);
  }, [applied, offset]);

  const search = (event: Event) => {
    event.preventDefault();
    setOffset(0);
    setApplied({ ...filter });
  };
  const clear = () => {
    setFilter(EMPTY_FILTER);
    setOffset(0);
    setApplied(EMPTY_FILTER);
  };

  const verify = async () => {
    try {
      const result = readChainReport(await shell.track("Verifying the audit chain", shell.client.call("audit_log_verify")));
      setReport(result);
      shell.toast(result.intact ? "success" : "error", result.intact ? `Audit chain intact (${result.checked} entries checked).` : "The audit chain is broken.");
    } catch (e) {
      shell.fail(e);
    }
  };

  const exportAs = async (format: "csv" | "json") => {
    try {
      const path = await shell.client.saveFile({
        title: `Export the audit log as ${format.toUpperCase()}`,
        suggestedName: exportFileName(format, new Date()),
        filters: [{ name: format === "csv" ? "CSV files" : "JSON files", patterns: [`*.${format}`] }],
      });
      if (path === null) return;
      const result = readExportResult(
        await shell.track("Exporting the audit log", shell.client.call("audit_log_export", { path, format, query: auditQuery(applied, 0) })),
      );
      shell.toast("success", `Exported ${result.written} of ${result.total} entries${result.truncated ? " (cut at the export limit)" : ""} to ${path}.`);
      // The export is itself an audited action.
      void load(applied, offset);
    } catch (e) {
      shell.fail(e);
    }
  };

  useScreenActions([
    { id: "audit-verify", title: "Verify the audit chain", group: "Audit log", run: verify },
    { id: "audit-export-csv", title: "Export the audit log as CSV", group: "Audit log", run: () => exportAs("csv") },
    { id: "audit-export-json", title: "Export the audit log as JSON", group: "Audit log", run: () => exportAs("json") },
  ]);

  const info = page ? pageInfo(page.offset, page.entries.length, page.total, page.limit || PAGE_SIZE) : null;
  const input = (key: keyof AuditFilter, label: string, placeholder = "") => (
    <label>
      {label}
      <input name={`audit-${key}`} value={filter[key]} placeholder={placeholder} onInput={(e) => setFilter({ ...filter, [key]: e.currentTarget.value })} />
    </label>
  );

  return (
    <section class="screen audit" aria-labelledby="audit-title">
      <header class="screen-head">
        <h2 id="audit-title">Audit log</h2>
        <div class="actions">
          <button type="button" id="audit-verify" onClick={verify}>
            Verify chain
          </button>
          <button type="button" id="audit-export-csv" onClick={() => exportAs("csv")}>
            Export CSV
          </button>
          <button type="button" id="audit-export-json" onClick={() => exportAs("json")}>
            Export JSON
          </button>
        </div>
      </header>
      <form class="filters" onSubmit={search}>
        {input("from", "From", "yyyy-mm-dd")}
        {input("to", "To", "yyyy-mm-dd")}
        {input("action", "Action")}
        <label>
          Outcome
          <select name="audit-outcome" value={filter.outcome} onChange={(e) => setFilter({ ...filter, outcome: e.currentTarget.value })}>
            <option value="">Any</option>
            {OUTCOMES.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Server
          <select name="audit-server" value={filter.serverId} onChange={(e) => setFilter({ ...filter, serverId: e.currentTarget.value })}>
            <option value="">Any</option>
            {filter.serverId !== "" && !names.has(filter.serverId) && <option value={filter.serverId}>{filter.serverId}</option>}
            {choices.map((c) => (
              <option key={c.id} value={c.id}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        {input("text", "Text")}
        <div class="filter-actions">
          <button type="submit" class="primary">
            Apply
          </button>
          <button type="button" onClick={clear}>
            Clear
          </button>
        </div>
      </form>
      {report && <VerifyReport report={report} />}
      <ErrorLine error={error} />
      {page && (
        <>
          <table class="entries" aria-busy={loading}>
            <thead>
              <tr>
                <th>#</th>
                <th>Time</th>
                <th>Action</th>
                <th>Outcome</th>
                <th>Server</th>
                <th>Target</th>
                <th>Detail</th>
              </tr>
            </thead>
            <tbody>
              {page.entries.map((entry) => (
                <tr key={entry.id} class={`outcome-${entry.outcome}`}>
                  <td>{entry.seq ?? ""}</td>
                  <td class="mono time" title={utcTime(entry.occurredAt)}>
                    {localTime(entry.occurredAt)}
                  </td>
                  <td class="action" title={entry.action}>
                    {actionText(entry.action)}
                    {entry.count > 1 ? ` ×${entry.count}` : ""}
                  </td>
                  <td>{outcomeLabel(entry.outcome)}</td>
                  <td class="server" title={entry.serverId ?? undefined}>
                    {entry.serverId === null ? "" : names.has(entry.serverId) ? names.get(entry.serverId) : <span class="mono deleted">{entry.serverId}</span>}
                  </td>
                  <td class="target">{entry.target === null ? "" : <Pieces pieces={namedPieces(entry.target, named)} />}</td>
                  <td class="detail">{entry.detail === null ? "" : <Pieces pieces={detailPieces(entry.detail, named)} />}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {page.entries.length === 0 && <p class="muted">No entries match.</p>}
          {info && (
            <nav class="pager" aria-label="Audit log pages">
              <button type="button" disabled={info.previous === null} onClick={() => info.previous !== null && setOffset(info.previous)}>
                Previous
              </button>
              <span id="audit-range">
                {info.first}–{info.last} of {info.total}
              </span>
              <button type="button" disabled={info.next === null} onClick={() => info.next !== null && setOffset(info.next)}>
                Next
              </button>
            </nav>
          )}
        </>
      )}
    </section>
  );
}
