// The import wizard: a source (a file, the OpenSSH config, the tailnet, or the servers file the
// desktop handed over), the preview with a row per candidate, the run, its summary and undo, and
// the imports of this session.
import { useEffect, useState } from "preact/hooks";
import type { SharedProfile } from "@klv/commands";
import { localTime, utcTime } from "../../components/dates";
import { ErrorLine } from "../../components/error_line";
import { useScreenActions, useShell } from "../../components/context";
import { actionsOf, changesNothing, FORMAT_SOURCE, leftOutNote, summaryText, targetFolder, updateChanges, type ImportOptions, type Row, type RowAction } from "./plan";
import { importWizard, sourceLabel, type WizardView } from "./wizard";
import { request } from "../../components/inventory_hub";
import { isProduction } from "../../components/server_filter";

const ACTION_LABEL: Record<RowAction, string> = { add: "Add as new", update: "Update existing", skip: "Keep as is" };

// The choice for a row that matches a saved server, as one radio group: Tab reaches it, and an
// arrow key moves from "Update existing" to "Keep as is".
function MatchChoice({ row }: { row: Row }) {
  const wizard = importWizard(useShell().client);
  const name = row.candidate.name;
  return (
    <span class="action" role="radiogroup" aria-label={`What to do with ${name}`}>
      {actionsOf(row).map((a) => (
        <label key={a}>
          <input type="radio" name={`import-action-${row.index}`} value={a} checked={row.action === a} onChange={() => wizard.setAction(row.index, a)} />
          {ACTION_LABEL[a]}
        </label>
      ))}
    </span>
  );
}

// What "Update existing" does to the matched server; struck through while another choice holds.
function UpdateChangesList({ row, options }: { row: Row; options: ImportOptions }) {
  const changes = updateChanges(row.candidate, row.match!, options);
  const applied = row.action === "update";
  return (
    <ul class={applied ? "import-changes" : "import-changes not-applied"} aria-label={applied ? "What the update changes" : "What Update existing would change"}>
      {changes.name && (
        <li class="change-name">
          Name: <span class="old">{changes.name.from}</span> → <span class="new">{changes.name.to}</span>
        </li>
      )}
      {changes.folder && (
        <li class="change-folder">
          Folder: <span class="old">{changes.folder.from ?? "no folder"}</span> → <span class="new">{changes.folder.to}</span>
        </li>
      )}
      {changes.tagsAdded.length > 0 && (
        <li class="change-tags">
          Tags added: <span class="new">{changes.tagsAdded.join(", ")}</span>
        </li>
      )}
      {changes.notesAppended && <li class="change-notes">Notes appended</li>}
      {changesNothing(changes) && <li class="change-none">Nothing to change</li>}
    </ul>
  );
}

function ProfileCell({ profile }: { profile: SharedProfile | null }) {
  if (!profile) return null;
  const o = profile.ssh_options;
  const parts = [profile.protocols.join(", "), `port ${profile.port}`];
  if (profile.rdp_port !== null) parts.push(`RDP ${profile.rdp_port}`);
  if (profile.vnc_port !== null) parts.push(`VNC ${profile.vnc_port}`);
  if (profile.console_options?.telnet_port != null) parts.push(`telnet ${profile.console_options.telnet_port}`);
  if (o.keepalive_secs != null) parts.push(`keep-alive ${o.keepalive_secs} s`);
  if (o.compression) parts.push("compression");
  for (const v of o.env_vars ?? []) parts.push(`${v.name}=${v.value}`);
  return (
    <span class="import-profile">
      {parts.join(" · ")}
      {o.legacy_algorithms && <span class="badge weaker">legacy algorithms (weaker)</span>}
    </span>
  );
}

function PreviewTable({ view, rows }: { view: WizardView; rows: Row[] }) {
  const wizard = importWizard(useShell().client);
  const exchange = view.preview?.format === "klvservers";
  const name = (i: number) => rows[i]?.candidate.name ?? `#${i}`;
  return (
    <table class="entries import-preview" id="import-preview">
      <thead>
        <tr>
          <th>Import</th>
          <th>Name</th>
          <th>Host</th>
          <th>Protocol</th>
          <th>User</th>
          <th>Folder</th>
          <th>Environment</th>
          <th>Tags</th>
          <th>Notes</th>
          <th>Route</th>
          {exchange && <th>Profile</th>}
          <th>Problem</th>
          <th>Match</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => {
          const c = r.candidate;
          return (
            <tr key={r.index} data-index={r.index} class={c.problem ? "missing" : ""}>
              <td>
                <input
                  type="checkbox"
                  class="choose"
                  aria-label={`Import ${c.name}`}
                  checked={r.chosen}
                  disabled={c.problem !== null || r.neededAsBastion}
                  onChange={(e) => wizard.choose(r.index, e.currentTarget.checked)}
                />
                {r.neededAsBastion && <span class="hint"> needed as bastion</span>}
              </td>
              <td class="name">{c.name}</td>
              <td class="mono">{c.host}</td>
              <td>
                {c.protocol} {c.port}
              </td>
              <td>{c.username}</td>
              <td class="folder">{targetFolder(c, view.options) ?? ""}</td>
              <td>{isProduction(c.environment) ? <span class="badge production">{c.environment}</span> : (c.environment ?? "")}</td>
              <td class="tags">
                {c.tags.map((t, i) => (
                  <span class="chip" key={i}>
                    {t}
                  </span>
                ))}
              </td>
              <td class="detail">{c.notes}</td>
              <td class="route">{c.route.map(name).join(" → ")}</td>
              {exchange && (
                <td class="profile">
                  <ProfileCell profile={c.profile} />
                </td>
              )}
              <td class="problem">{c.problem ?? ""}</td>
              <td class="match">
                {r.match ? (
                  <>
                    <div class="hint">
                      Matches <span class="match-name">{r.match.name}</span>
                    </div>
                    <MatchChoice row={r} />
                    <UpdateChangesList row={r} options={view.options} />
                  </>
                ) : c.problem === null ? (
                  <span class="muted">new</span>
                ) : null}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function Recent({ view }: { view: WizardView }) {
  const wizard = importWizard(useShell().client);
  if (view.recent.length === 0) return null;
  return (
    <section class="card wide" id="recent-imports">
      <h3>Recent imports</h3>
      <table class="entries">
        <thead>
          <tr>
            <th>Source</th>
            <th>Servers</th>
            <th>Time</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {view.recent.map((r) => (
            <tr key={r.batchId} data-batch={r.batchId}>
              <td>{FORMAT_SOURCE[r.format] ?? r.format}</td>
              <td class="recent-counts">{summaryText(r.counts)}</td>
              <td class="mono time" title={utcTime(r.at)}>
                {localTime(r.at)}
              </td>
              <td>
                <button type="button" class="recent-undo" onClick={() => void wizard.undo(r.batchId)}>
                  Undo
                </button>
                {r.undo && <span class="recent-undo-result"> {r.undo}</span>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

export function ImportScreen() {
  const shell = useShell();
  const wizard = importWizard(shell.client);
  const [view, setView] = useState<WizardView>(wizard.current);
  const [path, setPath] = useState(view.source?.kind === "file" ? view.source.path : "");
  useEffect(() => {
    const off = wizard.subscribe(setView);
    setView(wizard.current);
    void wizard.loadSources();
    return off;
  }, [wizard]);
  useEffect(() => {
    if (view.source?.kind === "file") setPath(view.source.path);
  }, [view.source]);

  const choose = async () => {
    try {
      const picked = await shell.client.openFile({
        title: "Import servers from a file",
        filters: [
          { name: "Inventories", patterns: ["*.csv", "*.klvservers", "*.json", "*.xml", "*.rdg", "*.reg", "*.ini", "*.rdm", "*.mxtsessions", "*.rtsz", "*.txt"] },
          { name: "All files", patterns: ["*"] },
        ],
      });
      if (picked) {
        setPath(picked);
        void wizard.open({ kind: "file", path: picked });
      }
    } catch (e) {
      shell.fail(e);
    }
  };
  const sshConfig = view.sources.find((s) => s.kind === "ssh_config");
  useScreenActions([
    { id: "import-file", title: "Import servers from a file…", group: "Import", run: choose },
    { id: "import-tailscale", title: "Import servers from the tailnet", group: "Import", run: () => wizard.open({ kind: "tailscale" }) },
  ]);

  const rows = view.rows;
  const chosen = rows.filter((r) => r.chosen && r.action !== "skip").length;
  const busy = view.phase === "loading" || view.phase === "running";

  return (
    <section class="screen import" aria-labelledby="import-title">
      <header class="screen-head">
        <h2 id="import-title">Import servers</h2>
        {view.phase !== "source" && (
          <div class="actions">
            <button type="button" id="import-new" disabled={busy} onClick={() => wizard.reset()}>
              New import
            </button>
          </div>
        )}
      </header>

      {view.phase === "source" && (
        <div class="columns import-sources">
          <div class="card">
            <h3>A file</h3>
            <p class="lead">A CSV sheet, an export of another connection manager, a cloud listing or a servers file.</p>
            <form
              class="filters"
              onSubmit={(e) => {
                e.preventDefault();
                if (path.trim() !== "") void wizard.open({ kind: "file", path: path.trim() });
              }}
            >
              <label>
                Path
                <input id="import-path" class="wide-input" value={path} spellcheck={false} onInput={(e) => setPath(e.currentTarget.value)} />
              </label>
              <div class="filter-actions">
                <button type="button" id="import-choose" onClick={choose}>
                  Choose…
                </button>
                <button type="submit" class="primary" id="import-file-preview" disabled={path.trim() === ""}>
                  Preview
                </button>
              </div>
            </form>
          </div>
          {sshConfig && (
            <div class="card">
              <h3>OpenSSH config</h3>
              <p class="lead mono">{sshConfig.path}</p>
              <button type="button" id="import-ssh-config" onClick={() => void wizard.open({ kind: "ssh_config", path: sshConfig.path })}>
                Preview its hosts
              </button>
            </div>
          )}
          <div class="card">
            <h3>Tailscale</h3>
            <p class="lead">The machines of your tailnet, as the tailscale command lists them.</p>
            <button type="button" id="import-tailscale" onClick={() => void wizard.open({ kind: "tailscale" })}>
              Preview the tailnet
            </button>
          </div>
        </div>
      )}

      {view.error && (
        <div id="import-error">
          <ErrorLine error={view.error} />
          {view.source && (
            <button type="button" id="import-retry" onClick={() => void wizard.retry()}>
              Retry
            </button>
          )}
        </div>
      )}

      {view.phase === "loading" && <p class="muted" id="import-loading">Reading {sourceLabel(view.source)}…</p>}

      {(view.phase === "preview" || view.phase === "running") && view.preview && (
        <>
          <p class="lead" id="import-source">
            {rows.length} found in {sourceLabel(view.source)} ({FORMAT_SOURCE[view.preview.format]}).
            {view.skippedPatterns.length > 0 && ` Patterns that name no single host are not offered: ${view.skippedPatterns.join(", ")}.`}
          </p>
          {leftOutNote(view.preview.left_out) && (
            <p class="warning" id="import-left-out" role="status">
              {leftOutNote(view.preview.left_out)}
            </p>
          )}
          <div class="filters import-options">
            <label>
              Import into folder
              <input id="import-folder" value={view.options.folder} onInput={(e) => wizard.setOptions({ folder: e.currentTarget.value })} />
            </label>
            <label>
              User for those without one
              <input id="import-username" value={view.options.username} onInput={(e) => wizard.setOptions({ username: e.currentTarget.value })} />
            </label>
            <label>
              Environment for those without one
              <input id="import-environment" value={view.options.environment} onInput={(e) => wizard.setOptions({ environment: e.currentTarget.value })} />
            </label>
            <div class="filter-actions">
              <button type="button" onClick={() => wizard.chooseAll(true)} disabled={busy}>
                Choose all
              </button>
              <button type="button" onClick={() => wizard.chooseAll(false)} disabled={busy}>
                Choose none
              </button>
              <button type="button" class="primary" id="import-run" disabled={busy || chosen === 0} onClick={() => void wizard.run()}>
                Import {chosen}
              </button>
            </div>
          </div>
          {view.progress && (
            <p id="import-progress" role="status">
              {view.progress.done} of {view.progress.total}
            </p>
          )}
          <div class="table-scroll">
            <PreviewTable view={view} rows={rows} />
          </div>
        </>
      )}

      {view.phase === "done" && view.report && (
        <div class="card wide">
          <h3>Import finished</h3>
          <p id="import-summary" role="status">
            {view.summary}
          </p>
          <div class="dialog-actions start">
            {view.report.batchId && (
              <button type="button" id="import-undo" onClick={() => void wizard.undo(view.report!.batchId!)}>
                Undo
              </button>
            )}
            <button
              type="button"
              id="import-show"
              disabled={wizard.importedIds().length === 0}
              onClick={() => request("showServers", { ids: wizard.importedIds(), label: `imported from ${FORMAT_SOURCE[view.preview!.format]}` })}
            >
              Show imported
            </button>
          </div>
          {view.undo && (
            <p id="import-undo-result" role="status">
              {view.undo}
            </p>
          )}
          {view.report.rows.some((r) => r.message) && (
            <ul class="import-messages" id="import-messages">
              {view.report.rows
                .filter((r) => r.message)
                .map((r) => (
                  <li key={r.index} class={r.kind === "failed" ? "problem" : "warning"}>
                    {view.rows[r.index]?.candidate.name}: {r.message}
                  </li>
                ))}
            </ul>
          )}
        </div>
      )}

      <Recent view={view} />
    </section>
  );
}
