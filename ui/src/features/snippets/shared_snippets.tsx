// The snippets organisations share with the user, beside the user's own: label, command, tags,
// organisation and what the user may do, with a run on one server and a copy into the own
// snippets for those the user may use. Every text from the vault or a server is rendered as text.
import { useEffect, useRef, useState } from "preact/hooks";
import type { MultiHostReview, Server, SharedSnippet, StreamSummary } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { FollowedLog } from "../../components/followed_log";
import { ServerChoice } from "../../components/server_choice";
import { isProductionServer, shownServers } from "../../components/server_filter";
import { permissionWords } from "../../components/shared_items";
import { canRun, DESTRUCTIVE_BOX_TEXT, productionBoxText, RUN_TITLE, runConfirmations, runEnd } from "./shared_run";
import { focusOnOpen } from "../../components/dialog_focus";

export function SharedSnippets({ onCopied }: { onCopied: () => void }) {
  const shell = useShell();
  const [list, setList] = useState<SharedSnippet[] | null>(null);
  const [orgs, setOrgs] = useState<Record<string, string>>({});
  const [error, setError] = useState<CommandError | null>(null);
  const [version, setVersion] = useState(0);
  const [running, setRunning] = useState<SharedSnippet | null>(null);
  useEffect(() => {
    let live = true;
    shell.client.call("snippets_shared_list").then(
      (l) => live && setList(l),
      () => live && setList([]),
    );
    // The organisations' names, when the service can be asked; their ids otherwise.
    shell.client.call("access_orgs").then(
      (l) => live && setOrgs(Object.fromEntries(l.map((o) => [o.id, o.name]))),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [shell.client, version]);
  useEffect(() => shell.client.on("sync-applied", () => setVersion((n) => n + 1)), [shell.client]);
  const copy = async (s: SharedSnippet) => {
    try {
      await shell.client.call("access_shared_duplicate", { orgId: s.org_id, itemId: s.item_id });
      setError(null);
      shell.toast("info", `${s.label} was copied into your snippets.`);
      onCopied();
    } catch (e) {
      setError(decodeError(e));
    }
  };
  return (
    <section class="shared-snippets" id="snippets-shared">
      <h3>Shared by your organization</h3>
      <ErrorLine error={error} />
      {list !== null && list.length === 0 ? (
        <p class="muted" id="snippets-shared-none">
          Nothing is shared with you.
        </p>
      ) : (
        <table class="entries" id="snippets-shared-list">
          <tbody>
            {(list ?? []).map((s) => (
              <tr key={s.item_id} data-item={s.item_id}>
                <td class="snippet-label">{s.label}</td>
                <td class="snippet-command mono">{s.command}</td>
                <td class="snippet-tags">{s.tags.join(", ")}</td>
                <td class="snippet-org">{orgs[s.org_id] ?? s.org_id}</td>
                <td class="snippet-permissions muted">{permissionWords(s.permissions)}</td>
                <td>
                  {canRun(s) && (
                    <>
                      <button type="button" class="snippet-shared-run" onClick={() => setRunning(s)}>
                        {RUN_TITLE}
                      </button>
                      <button type="button" class="snippet-shared-copy" onClick={() => void copy(s)}>
                        Copy to my snippets
                      </button>
                    </>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {running && <SharedRun key={running.item_id} snippet={running} onClose={() => setRunning(null)} />}
    </section>
  );
}

// The chosen shared snippet run on one SSH server: its output as it comes, Stop while it runs
// and how it ended. Closing the panel stops a run still under way.
function SharedRun({ snippet, onClose }: { snippet: SharedSnippet; onClose: () => void }) {
  const shell = useShell();
  const [servers, setServers] = useState<Server[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [log, setLog] = useState<FollowedLog | null>(null);
  const [, setShown] = useState(0);
  const [end, setEnd] = useState<StreamSummary | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const current = useRef<string | null>(null);
  const [review, setReview] = useState<MultiHostReview | null>(null);
  const [ticked, setTicked] = useState({ production: false, destructive: false });
  useEffect(() => {
    let live = true;
    shell.client.call("multi_host_review", { command: snippet.command }).then(
      (r) => live && setReview(r),
      (e) => live && setError(decodeError(e)),
    );
    return () => {
      live = false;
    };
  }, [shell.client, snippet.command]);
  const server = servers.find((s) => s.id === chosen) ?? null;
  const confirm = runConfirmations(server, review, ticked);
  const choose = (id: string | null) => {
    setChosen(id);
    setTicked((t) => ({ ...t, production: false }));
  };
  useEffect(() => {
    let live = true;
    shell.client.call("servers_list").then(
      (l) => live && setServers(l),
      (e) => live && setError(decodeError(e)),
    );
    return () => {
      live = false;
      if (current.current) void shell.client.call("snippet_cancel", { runId: current.current }).catch(() => undefined);
    };
  }, [shell.client]);
  const run = () => {
    if (!chosen || current.current || !confirm.ready) return;
    const runId = crypto.randomUUID();
    const fresh = new FollowedLog();
    current.current = runId;
    setLog(fresh);
    setEnd(null);
    setError(null);
    shell.client
      .stream("snippet_run", "onEvent", { runId, serverId: chosen, command: snippet.command, productionConfirmed: confirm.productionNeeded && ticked.production, destructiveConfirmed: confirm.destructiveNeeded && ticked.destructive }, {
        onFrame: (frame) => {
          if (frame.kind === "json" && fresh.take(frame.value)) setShown((n) => n + 1);
        },
      })
      .then(({ reply }) => setEnd(reply))
      .catch((e) => setError(decodeError(e)))
      .finally(() => {
        if (current.current === runId) current.current = null;
        setShown((n) => n + 1);
      });
  };
  const stop = () => {
    if (current.current) void shell.client.call("snippet_cancel", { runId: current.current }).catch((e) => setError(decodeError(e)));
  };
  const underWay = current.current !== null;
  return (
    <div ref={focusOnOpen} class="dialog" role="dialog" id="snippet-shared-run" aria-label={`Run ${snippet.label}`}>
      <h4>Run {snippet.label}</h4>
      <pre class="mono snippet-command">{snippet.command}</pre>
      <ServerChoice id="snippet-run-server" servers={servers} chosen={chosen} onChoose={choose} match={shownServers} production={isProductionServer} />
      {server && confirm.productionNeeded && (
        <label class="production-confirm" id="snippet-run-production-box">
          <input type="checkbox" id="snippet-run-production" checked={ticked.production} onChange={(e) => setTicked({ ...ticked, production: (e.target as HTMLInputElement).checked })} />
          {isProductionServer(server) ? productionBoxText(server.name) : "Run on this server, whatever its environment"}
        </label>
      )}
      {confirm.destructiveNeeded && (
        <label class="production-confirm" id="snippet-run-destructive-box">
          <input type="checkbox" id="snippet-run-destructive" checked={ticked.destructive} onChange={(e) => setTicked({ ...ticked, destructive: (e.target as HTMLInputElement).checked })} />
          {DESTRUCTIVE_BOX_TEXT}
        </label>
      )}
      <ErrorLine error={error} />
      {log && (
        <pre class="mono snippet-run-output" id="snippet-run-output">
          {log.lines.join("\n")}
        </pre>
      )}
      {end && (
        <p class="muted" id="snippet-run-end">
          {runEnd(end)}
        </p>
      )}
      <button type="button" id="snippet-run-go" disabled={!confirm.ready || underWay} onClick={run}>
        Run
      </button>
      {underWay && (
        <button type="button" id="snippet-run-stop" onClick={stop}>
          Stop
        </button>
      )}
      <button type="button" id="snippet-run-close" onClick={onClose}>
        Close
      </button>
    </div>
  );
}
