// The AI Control screen: the switch and loopback port of the local MCP endpoint, its token, what
// agents may do without asking, and the monitor of what reached the endpoint. Every text from the
// backend is shown as text.
import { useEffect, useState } from "preact/hooks";
import type { Permissions } from "@klv/commands";
import { useShell } from "../../components/context";
import { focusOnOpen } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { useSubscription } from "../../components/subscription";
import { decodeError, type CommandError } from "../../bridge/errors";
import { approvalQueue, approvalsLine, FULL_ACCESS_QUESTION } from "./approvals";
import { localTime } from "../../components/dates";
import {
  aiControlStore, clientText, CONNECTION_NOTE, registrationText, DEFAULT_PORT, keyringText, MODES, MONITOR_EVERY_MS, movedText, portOf, refusedText, REGENERATE_QUESTION, ROWS,
  statusText, type AiControlStore, type ModeKey,
} from "./ai_control";

function FullAccessCard() {
  const { client, toast } = useShell();
  const queue = approvalQueue(client);
  useSubscription(queue);
  const [asking, setAsking] = useState(false);
  const [refusal, setRefusal] = useState<CommandError | null>(null);
  const grant = async () => {
    setAsking(false);
    setRefusal(null);
    try {
      await queue.grantFullAccess(null);
    } catch (e) {
      setRefusal(decodeError(e));
    }
  };
  const revoke = () => void queue.revokeFullAccess().catch((e) => toast("error", "Full access could not be revoked", decodeError(e)));
  const since = queue.fullAccessSince;
  return (
    <section class="card">
      <h2>Full access</h2>
      {queue.fullAccess ? (
        <p id="aic-full-state">
          {since === null ? "On · " : `On since ${localTime(since)} · `}
          <button type="button" class="link" id="aic-full-revoke" onClick={revoke}>
            Revoke
          </button>
        </p>
      ) : (
        <button type="button" id="aic-full-grant" onClick={() => setAsking(true)}>
          Grant full access…
        </button>
      )}
      {refusal && <ErrorLine error={refusal} />}
      {asking && (
        <div class="dialog-backdrop">
          <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="aic-full-title" ref={focusOnOpen}>
            <h2 id="aic-full-title">Let every agent act without asking?</h2>
            <p>{FULL_ACCESS_QUESTION}</p>
            <div class="buttons">
              <button type="button" class="danger" id="aic-full-confirm" onClick={() => void grant()}>
                Allow everything
              </button>
              <button type="button" id="aic-full-cancel" data-safe onClick={() => setAsking(false)}>
                Cancel
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}

function ConnectionCard({ store }: { store: AiControlStore }) {
  const { client, toast } = useShell();
  const s = store.status;
  // The command names the port and the headers file, so it is read again whenever they may move.
  useEffect(() => void store.readConnection(), [s?.enabled, s?.port]);
  const copy = async () => {
    if (!store.connection) return;
    try {
      await client.call("clipboard_write_text", { text: store.connection });
      toast("success", "Connection command copied");
    } catch (e) {
      toast("error", decodeError(e).message);
    }
  };
  const registration = registrationText(s);
  return (
    <section class="card">
      <h2>Claude Code</h2>
      {registration && <p id="aic-registration" class="status-line">{registration}</p>}
      <h3>Connection command</h3>
      {store.connection !== null ? (
        <div class="row">
          <pre id="aic-connection" class="mono" style={{ whiteSpace: "pre-wrap", wordBreak: "break-all" }}>{store.connection}</pre>
          <button type="button" id="aic-connection-copy" onClick={() => void copy()}>Copy</button>
        </div>
      ) : (
        <p id="aic-connection-refused" class="note">{store.connectionRefusal ?? ""}</p>
      )}
      <p class="note">{CONNECTION_NOTE}</p>
    </section>
  );
}

// What any MCP client needs: the endpoint's address and the header it must send. The window
// never shows the token (every reply to the page is masked), so the card names where the client
// reads it: the private header file while AI Control is on, or the desktop keyring.
export const KEYRING_LOOKUP = "secret-tool lookup username ai-control::token";

function AnyClientCard({ store }: { store: AiControlStore }) {
  const { client, toast } = useShell();
  const s = store.status;
  const [file, setFile] = useState<string | null>(null);
  useEffect(() => {
    if (!s?.enabled) return setFile(null);
    client.call("ai_control_headers_file", {}).then(setFile, () => setFile(null));
  }, [s?.enabled, s?.port]);
  const copy = async (what: string, text: string) => {
    try {
      await client.call("clipboard_write_text", { text });
      toast("success", `${what} copied`);
    } catch (e) {
      toast("error", decodeError(e).message);
    }
  };
  const url = s?.url ?? "";
  return (
    <section class="card" id="aic-any-client">
      <h2>Any MCP client</h2>
      <p class="note">Point the client at this address over Streamable HTTP and have it send the header below with every request.</p>
      <dl class="ai-client-settings">
        <dt>Address</dt>
        <dd class="row">
          <code id="aic-client-url">{url}</code>
          <button type="button" id="aic-client-url-copy" disabled={url === ""} onClick={() => void copy("Address", url)}>Copy</button>
        </dd>
        <dt>Header</dt>
        <dd>
          <code id="aic-client-header">Authorization: Bearer &lt;token&gt;</code>
        </dd>
        <dt>The token</dt>
        <dd>
          <p class="note">
            The window never shows the token. While AI Control is on, the whole header is in a file only your user can read, as JSON
            ({"{"}"Authorization": "Bearer …"{"}"}):
          </p>
          {file !== null ? (
            <div class="row">
              <code id="aic-client-file" style={{ wordBreak: "break-all" }}>{file}</code>
              <button type="button" id="aic-client-file-copy" onClick={() => void copy("File name", file)}>Copy</button>
            </div>
          ) : (
            <p class="note" id="aic-client-file-off">Turn AI Control on to write it.</p>
          )}
          <p class="note">The token is also in the desktop keyring:</p>
          <div class="row">
            <code id="aic-client-keyring">{KEYRING_LOOKUP}</code>
            <button type="button" id="aic-client-keyring-copy" onClick={() => void copy("Command", KEYRING_LOOKUP)}>Copy</button>
          </div>
        </dd>
      </dl>
    </section>
  );
}

function SettingsTab({ store }: { store: AiControlStore }) {
  const { toast } = useShell();
  const s = store.status;
  const [portText, setPortText] = useState(String(s?.port ?? DEFAULT_PORT));
  const [asking, setAsking] = useState(false);
  const [form, setForm] = useState<Permissions | null>(store.permissions);
  useEffect(() => setPortText(String(s?.port ?? DEFAULT_PORT)), [s?.port]);
  useEffect(() => setForm(store.permissions), [store.permissions]);
  const moved = movedText(s);
  const keyring = keyringText(store.keyringError);
  const portError = store.error?.context.field === "port" ? store.error : null;
  const otherError = store.error && !portError ? store.error : null;

  const apply = async () => {
    const port = portOf(portText);
    if (port === null) return toast("error", "The port must be a whole number from 1024 to 65535");
    await store.applyPort(port);
  };
  const regenerate = async () => {
    setAsking(false);
    if (await store.regenerate()) toast("success", "A new AI Control token is in force");
  };
  const save = async () => {
    if (form && (await store.savePermissions(form))) toast("success", "AI Control permissions saved");
  };

  return (
    <div class="ai-control-settings">
      <section class="card">
        <h2>Local MCP endpoint</h2>
        <label class="switch">
          <input type="checkbox" id="aic-switch" checked={s?.enabled ?? false} disabled={store.busy}
            onChange={(e) => void store.setEnabled((e.target as HTMLInputElement).checked)} />
          AI Control
        </label>
        <p id="aic-status" class="status-line" aria-live="polite">{statusText(s, store.starting)}</p>
        {moved && <p id="aic-moved" class="note">{moved}</p>}
        <div class="row">
          <label for="aic-port">Port</label>
          <input id="aic-port" type="number" min={1024} max={65535} value={portText} onInput={(e) => setPortText((e.target as HTMLInputElement).value)} />
          <button type="button" id="aic-port-apply" disabled={store.busy} onClick={() => void apply()}>Apply</button>
          <FieldError error={portError} field="port" prefix="aic-error-" />
        </div>
        <p class="note">
          Only processes of your own OS user that present the access token can connect; other users and web pages are refused. A program of your
          own user that can read the OS keyring can read the token too.
        </p>
        <button type="button" id="aic-regenerate" disabled={store.busy} onClick={() => setAsking(true)}>Regenerate token…</button>
        {otherError && <ErrorLine error={otherError} />}
      </section>

      <section class="card">
        <h2>What agents may do</h2>
        <p class="note">
          Allow lets an agent go ahead without asking; Ask holds each call until you approve it in this window (for at most 50 seconds); Deny
          refuses it. Everything an agent does is written to the audit log, whatever you choose.
        </p>
        {keyring && <p id="aic-keyring" class="warning">{keyring}</p>}
        {form && (
          <table class="ai-permissions">
            <tbody>
              {ROWS.map((row) => (
                <tr key={row.key}>
                  <th scope="row">{row.label}</th>
                  <td>
                    <select id={`aic-mode-${row.key}`} value={form[row.key]}
                      onChange={(e) => setForm({ ...form, [row.key as ModeKey]: (e.target as HTMLSelectElement).value as Permissions["read"] })}>
                      {MODES.map((m) => <option key={m.value} value={m.value}>{m.label}</option>)}
                    </select>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {form && (
          <div class="checks">
            <label>
              <input type="checkbox" id="aic-production" checked={form.production_always_ask}
                onChange={(e) => setForm({ ...form, production_always_ask: (e.target as HTMLInputElement).checked })} />
              Production servers always ask
            </label>
            <label>
              <input type="checkbox" id="aic-read-operator" checked={form.read_operator_sessions}
                onChange={(e) => setForm({ ...form, read_operator_sessions: (e.target as HTMLInputElement).checked })} />
              Agents may read my own terminals without asking
            </label>
            <button type="button" id="aic-save" disabled={store.busy} onClick={() => void save()}>Save</button>
          </div>
        )}
      </section>

      <ConnectionCard store={store} />

      <AnyClientCard store={store} />

      <FullAccessCard />

      {asking && (
        <div class="dialog-backdrop">
          <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="aic-regenerate-title" ref={focusOnOpen}>
            <h2 id="aic-regenerate-title">Regenerate the token?</h2>
            <p>{REGENERATE_QUESTION}</p>
            <div class="buttons">
              <button type="button" id="aic-regenerate-confirm" onClick={() => void regenerate()}>Regenerate</button>
              <button type="button" id="aic-regenerate-cancel" onClick={() => setAsking(false)}>Cancel</button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

function MonitorTab({ store }: { store: AiControlStore }) {
  const { client, lock, terminals, openScreen, toast } = useShell();
  // The waiting requests as the cards show them, live: the monitor's own reading is seconds old.
  const queue = approvalQueue(client);
  useSubscription(queue);
  const show = (sessionId: string) => {
    if (terminals.focusSession(sessionId)) openScreen("terminals");
    else toast("info", "That session's tab is not in this window");
  };
  const locked = lock?.locked ?? false;
  useEffect(() => {
    if (locked) return;
    void store.readMonitor();
    const timer = setInterval(() => void store.readMonitor(), MONITOR_EVERY_MS);
    return () => clearInterval(timer);
  }, [store, locked]);
  const m = store.monitor;
  if (!m) return <p class="note">Reading the monitor…</p>;
  const refused = refusedText(m);
  return (
    <div class="ai-control-monitor">
      <p id="aic-mon-listening">{m.running ? "The endpoint is listening" : "The endpoint is not listening"}</p>
      <p id="aic-mon-client">{clientText(m)}</p>
      <p id="aic-mon-refused">{refused ?? "No connection from other OS users was refused"}</p>
      <p id="aic-mon-approvals">{approvalsLine(queue.requests.length)}</p>
      <p id="aic-mon-full">{m.full_access ? "Full access is on" : "Full access is off"}</p>
      <h3>Sessions opened by agents</h3>
      {m.sessions.length === 0 ? (
        <p id="aic-mon-sessions" class="note">No sessions opened by agents</p>
      ) : (
        <ul id="aic-mon-sessions">
          {m.sessions.map((s) => (
            <li key={s.session_id} data-session={s.session_id}>
              {`${s.server_name ?? "Local terminal"} (${s.kind})${s.exited ? ", ended" : ""}`}
              {!s.exited && (
                <button type="button" class="aic-mon-show" onClick={() => show(s.session_id)}>
                  Show
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <h3>Activity</h3>
      {m.activity.length === 0 ? (
        <p id="aic-mon-activity" class="note">No tool calls yet</p>
      ) : (
        <ul id="aic-mon-activity" class="ai-activity">
          {m.activity.map((a, i) => (
            <li key={`${a.at_ms}-${i}`}>
              <time dateTime={new Date(a.at_ms).toISOString()}>{localTime(a.at_ms)}</time>
              <span class="tool">{a.tool}</span>
              <span class="summary">{a.summary}</span>
              <span>
                <span class={`badge outcome-${a.outcome}`}>{a.outcome}</span>
                {a.count > 1 && <span class="count">{` ×${a.count}`}</span>}
              </span>
              {(a.server_name || a.session_id) && (
                <span class="where">{[a.server_name, a.session_id].filter((x) => !!x).join(" · ")}</span>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function AiControlScreen() {
  const { client } = useShell();
  const store = aiControlStore(client);
  useSubscription(store);
  const [tab, setTab] = useState<"settings" | "monitor">("settings");
  useEffect(() => {
    void store.load();
  }, [store]);
  return (
    <div class="screen ai-control">
      <h1>AI Control</h1>
      <div class="tabs" role="tablist">
        <button type="button" role="tab" id="aic-tab-settings" aria-selected={tab === "settings"} onClick={() => setTab("settings")}>Settings</button>
        <button type="button" role="tab" id="aic-tab-monitor" aria-selected={tab === "monitor"} onClick={() => setTab("monitor")}>Monitor</button>
      </div>
      {tab === "settings" ? <SettingsTab store={store} /> : <MonitorTab store={store} />}
    </div>
  );
}
