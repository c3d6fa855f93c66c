// The transfer panel docked under the panes, and the conflict dialog. Every path, name and message
// is shown as text; an error is shown whole and can be selected.
import type { Server, TransferJob } from "@klv/commands";
import { Component } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";
import { localTime, utcTime } from "../../components/dates";
import { focusOnOpen } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import type { FilesStore } from "./files";
import { ACTIVE, conflictTitle, jobName, leftText, MERGE_TEXT, progressText, RETRYABLE, speedText, type JobStore } from "./transfers";

const NOT_CHECKED = "SHA-256 not checked: ";

interface RowProps {
  job: TransferJob;
  jobs: JobStore;
  server: string;
  selected: boolean;
  select: () => void;
}

function sameJob(a: TransferJob, b: TransferJob): boolean {
  for (const key of Object.keys(a) as (keyof TransferJob)[]) if (a[key] !== b[key]) return false;
  return true;
}

// Every event brings the whole list: a row whose job did not change is not drawn again, so a list
// of a few running and many finished jobs costs the running ones. A running row always is, for
// its speed and time left.
class JobRow extends Component<RowProps> {
  override shouldComponentUpdate(next: RowProps): boolean {
    const now = this.props;
    return next.job.status === "running" || next.selected !== now.selected || next.server !== now.server || !sameJob(next.job, now.job);
  }
  override render() {
    return <JobRowView {...this.props} />;
  }
}

function JobRowView({ job, jobs, server, selected, select }: RowProps) {
  const shell = useShell();
  const rate = jobs.rates.of(job);
  const note = job.status === "completed" && job.error?.startsWith(NOT_CHECKED) ? job.error : null;
  const error = note === null ? job.error : null;
  const copy = async (text: string) => {
    try {
      await shell.client.call("clipboard_write_text", { text });
      shell.toast("info", "The SHA-256 was copied.");
    } catch (e) {
      shell.fail(e);
    }
  };
  return (
    <li class={`job status-${job.status}${selected ? " selected" : ""}`} data-id={job.id} data-status={job.status} aria-selected={selected} onMouseDown={select}>
      <div class="job-line">
        <span class="job-direction" title={job.direction}>
          {job.direction === "upload" ? "↑" : "↓"}
        </span>
        <span class="job-name">{jobName(job)}</span>
        <span class="job-status badge">{job.status}</span>
        {job.transport && <span class="job-transport muted">{job.transport}</span>}
        <span class="job-server muted">{server}</span>
        <span class="job-actions">
          {ACTIVE.has(job.status) && (
            <button type="button" class="job-cancel" onClick={() => void jobs.cancel(job.id)}>
              Cancel
            </button>
          )}
          {RETRYABLE.has(job.status) && (
            <button type="button" class="job-retry" onClick={() => void jobs.retry(job.id)}>
              Retry
            </button>
          )}
        </span>
      </div>
      <div class="job-paths mono">
        <span class="job-source">{job.source}</span> → <span class="job-destination">{job.destination}</span>
      </div>
      <div class="job-progress">
        {job.total_bytes !== null ? <progress max={100} value={job.progress_percent ?? 0} /> : job.status === "running" ? <progress /> : null}
        <span class="job-bytes">{progressText(job)}</span>
        <span class="job-speed">{speedText(rate)}</span>
        <span class="job-left">{leftText(rate)}</span>
        <span class="job-times muted" title={utcTime(job.started_at)}>
          {localTime(job.started_at)}
          {job.ended_at ? ` – ${localTime(job.ended_at)}` : ""}
        </span>
      </div>
      {error && <pre class="job-error">{error}</pre>}
      {note && <p class="job-note muted">{note}</p>}
      {job.sha256 && (
        <p class="job-sha">
          SHA-256 <span class="mono sha-value">{job.sha256}</span>{" "}
          <button type="button" class="link" onClick={() => void copy(job.sha256!)}>
            Copy
          </button>
        </p>
      )}
    </li>
  );
}

export function TransferPanel({ jobs, store, servers }: { jobs: JobStore; store: FilesStore; servers: readonly Server[] }) {
  const [, setVersion] = useState(0);
  const [selected, setSelected] = useState<string | null>(null);
  useLayoutEffect(() => jobs.subscribe(() => setVersion((v) => v + 1)), [jobs]);
  const names = new Map(servers.map((s) => [s.id, s.name]));
  const shown = jobs.shown;
  const line = jobs.counts();
  const onKey = (e: KeyboardEvent) => {
    const job = shown.find((j) => j.id === selected);
    if (!job) return;
    if (e.key === "Delete" && ACTIVE.has(job.status)) void jobs.cancel(job.id);
    else if (e.key.toLowerCase() === "r" && !e.ctrlKey && RETRYABLE.has(job.status)) void jobs.retry(job.id).then((n) => n && setSelected(n.id));
    else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const at = shown.indexOf(job) + (e.key === "ArrowDown" ? 1 : -1);
      if (shown[at]) setSelected(shown[at]!.id);
    } else return;
    e.preventDefault();
  };
  return (
    <section class={`transfer-panel${store.panelOpen ? "" : " collapsed"}`} id="transfer-panel" aria-label="Transfers">
      <header class="panel-head">
        <button type="button" class="link panel-toggle" aria-expanded={store.panelOpen} onClick={() => store.setPanelOpen(!store.panelOpen)}>
          {store.panelOpen ? "▾" : "▸"} Transfers
        </button>
        <span class="muted" id="transfer-counts">
          {line ?? `${jobs.jobs.length} job${jobs.jobs.length === 1 ? "" : "s"}`}
        </span>
        {jobs.multiplexing === false && (
          <span class="muted" id="transfer-multiplexing-off">
            Shared connections are off: each transfer opens its own connection.
          </span>
        )}
        <span class="panel-actions">
          <label>
            <input type="checkbox" id="transfer-hide-finished" checked={jobs.hideFinished} onChange={(e) => jobs.setHideFinished(e.currentTarget.checked)} /> Hide finished
          </label>
          <button type="button" id="transfer-cancel-all" disabled={!jobs.jobs.some((j) => ACTIVE.has(j.status))} onClick={() => void jobs.cancelAll()}>
            Cancel all
          </button>
          <button type="button" id="transfer-save" disabled={jobs.jobs.length === 0} onClick={() => void jobs.saveList()}>
            Save list…
          </button>
        </span>
      </header>
      {store.panelOpen && (
        <>
          <ErrorLine error={jobs.error} />
          {shown.length === 0 ? (
            <p class="muted">No transfers.</p>
          ) : (
            <ul class="jobs" id="transfer-jobs" tabIndex={0} onKeyDown={onKey}>
              {shown.map((job) => (
                <JobRow key={job.id} job={job} jobs={jobs} server={names.get(job.server_id) ?? job.server_id} selected={job.id === selected} select={() => setSelected(job.id)} />
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

export function ConflictDialog({ store }: { store: FilesStore }) {
  const ask = store.conflict!;
  const total = ask.conflicts.files.length + ask.conflicts.folders.length;
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    store.answerConflict("cancel");
  };
  return (
    <div class="dialog-backdrop" id="transfer-conflict" onKeyDown={onKey}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="transfer-conflict-title">
        <h3 id="transfer-conflict-title">{conflictTitle(ask.conflicts, ask.folder)}</h3>
        <ul class="conflict-names mono">
          {ask.conflicts.files.map((f) => (
            <li key={f.name}>
              {f.name}
              {ask.names.has(f.name) && <span class="muted">{` · Keep both: ${ask.names.get(f.name)}`}</span>}
            </li>
          ))}
          {ask.conflicts.folders.map((f) => (
            <li key={f.name}>
              {f.name}/ <span class="muted">· merged</span>
            </li>
          ))}
        </ul>
        {ask.conflicts.folders.length > 0 && <p class="muted" id="transfer-conflict-merge">{MERGE_TEXT}</p>}
        <div class="dialog-actions">
          <button type="button" id="transfer-conflict-cancel" data-safe onClick={() => store.answerConflict("cancel")}>
            Cancel
          </button>
          <button type="button" id="transfer-conflict-skip" onClick={() => store.answerConflict("skip")}>
            Skip these
          </button>
          <button type="button" id="transfer-conflict-keep" disabled={ask.conflicts.files.length === 0 && total > 0} onClick={() => store.answerConflict("keep_both")}>
            Keep both
          </button>
          <button type="button" id="transfer-conflict-overwrite" class="danger" onClick={() => store.answerConflict("overwrite")}>
            Overwrite
          </button>
        </div>
      </div>
    </div>
  );
}
