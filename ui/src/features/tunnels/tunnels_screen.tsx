// The Tunnels screen: the saved tunnels in list order with their status and policy, a server
// filter, a new tunnel, the row actions (start or restart, stop, test, policy, delete), the order
// moved with Alt+Up and Alt+Down, and "Reconcile now". The list is read on show, every 5 s while
// shown, on focus and after each action.
import type { Server } from "@klv/commands";
import { useEffect, useRef, useState } from "preact/hooks";
import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useScreenActions, useShell } from "../../components/context";
import { localTime } from "../../components/dates";
import { focusOnOpen } from "../../components/dialog_focus";
import { handle } from "../../components/inventory_hub";
import {
  checkText,
  droppedOn,
  forwardText,
  isProblem,
  KINDS,
  loadTunnels,
  MAX_INTERVAL,
  MIN_INTERVAL,
  moved,
  newTunnelForm,
  policySummary,
  POLL_MS,
  readInterval,
  reconcileText,
  statusText,
  testTunnel,
  tunnelFromForm,
  type FormProblem,
  type TunnelForm,
  type TunnelKind,
  type TunnelRow,
  type TunnelTestReport,
} from "./tunnels";

// The server the Servers screen asked for, kept until the screen takes it.
let askedServer: string | null = null;
export function routeTunnels(openScreen: (id: "tunnels") => void): () => void {
  return handle("openTunnels", ({ serverId }) => {
    askedServer = serverId ?? null;
    openScreen("tunnels");
  });
}

interface Hooks {
  rows: TunnelRow[];
  tests: Record<string, TunnelTestReport>;
  reconcile: string | null;
}
const hooks: Hooks = { rows: [], tests: {}, reconcile: null };

export function TunnelsScreen() {
  const shell = useShell();
  const [rows, setRows] = useState<TunnelRow[]>([]);
  const [servers, setServers] = useState<Server[]>([]);
  const [filter, setFilter] = useState<string>(askedServer ?? "");
  const [selected, setSelected] = useState<string | null>(null);
  const [listError, setListError] = useState<CommandError | null>(null);
  const [form, setForm] = useState<TunnelForm | null>(null);
  const [formProblem, setFormProblem] = useState<FormProblem | null>(null);
  const [formError, setFormError] = useState<CommandError | null>(null);
  const [starting, setStarting] = useState(false);
  const [busy, setBusy] = useState<Record<string, string>>({});
  const [tests, setTests] = useState<Record<string, TunnelTestReport>>({});
  const [rowErrors, setRowErrors] = useState<Record<string, CommandError>>({});
  const [policyFor, setPolicyFor] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [report, setReport] = useState<{ text: string; failures: string[] } | null>(null);
  const loading = useRef(false);
  const shownText = useRef<string | null>(null);

  const reload = async () => {
    if (loading.current) return;
    loading.current = true;
    try {
      const next = await loadTunnels(shell.client);
      // The list is read every few seconds and mostly comes back unchanged: drawing a table of
      // a thousand rows again for nothing would cost every refresh tens of milliseconds.
      const text = JSON.stringify(next);
      if (text !== shownText.current) {
        shownText.current = text;
        setRows(next);
        hooks.rows = next;
      }
      setListError(null);
    } catch (e) {
      setListError(decodeError(e));
    } finally {
      loading.current = false;
    }
  };
  useEffect(() => {
    askedServer = null;
    void reload();
    shell.client
      .call("servers_list")
      .then((list) => setServers(list.filter((s) => s.protocols.includes("ssh"))))
      .catch(() => setServers([]));
    const timer = setInterval(() => void reload(), POLL_MS);
    const onFocus = () => void reload();
    window.addEventListener("focus", onFocus);
    const off = handle("openTunnels", ({ serverId }) => setFilter(serverId ?? ""));
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      off();
    };
  }, []);
  // A list that comes back after an unlock is read again.
  useEffect(() => {
    if (shell.lock && !shell.lock.locked) void reload();
  }, [shell.lock?.locked]);
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const all = (w.__klvTest ??= {}) as Record<string, unknown>;
    const tools = (all.tools ??= {}) as Record<string, unknown>;
    tools.tunnels = hooks;
  }, []);

  const serverName = (id: string) => servers.find((s) => s.id === id)?.name ?? id;
  const shown = rows.filter((r) => filter === "" || r.tunnel.server_id === filter);
  const rowError = (id: string, e: unknown | null) =>
    setRowErrors((all) => {
      const next = { ...all };
      if (e === null) delete next[id];
      else next[id] = decodeError(e);
      return next;
    });

  const act = async (id: string, label: string, work: () => Promise<unknown>) => {
    setBusy((b) => ({ ...b, [id]: label }));
    rowError(id, null);
    try {
      await shell.track(label, work());
    } catch (e) {
      rowError(id, e);
    } finally {
      setBusy((b) => {
        const next = { ...b };
        delete next[id];
        return next;
      });
      await reload();
    }
  };
  const restart = (r: TunnelRow) => act(r.tunnel.id, r.tunnel.status === "active" ? "restarting…" : "starting…", () => shell.client.call("tunnel_restart", { id: r.tunnel.id }));
  const stop = (r: TunnelRow) => act(r.tunnel.id, "stopping…", () => shell.client.call("tunnel_stop", { id: r.tunnel.id }));
  const test = (r: TunnelRow) =>
    act(r.tunnel.id, "testing…", async () => {
      const result = await testTunnel(shell.client, r.tunnel.id);
      hooks.tests = { ...hooks.tests, [r.tunnel.id]: result };
      setTests((t) => ({ ...t, [r.tunnel.id]: result }));
    });
  const remove = (r: TunnelRow) =>
    act(r.tunnel.id, "deleting…", async () => {
      setDeleting(null);
      await shell.client.call("tunnel_delete", { id: r.tunnel.id });
    });
  const reorder = async (id: string, delta: -1 | 1) => sendOrder(moved(rows.map((r) => r.tunnel.id), id, delta));
  const drop = async (id: string, onto: string) => sendOrder(droppedOn(rows.map((r) => r.tunnel.id), id, onto));
  const sendOrder = async (ids: string[]) => {
    try {
      await shell.client.call("tunnels_reorder", { ids });
    } catch (e) {
      shell.fail(e);
    }
    await reload();
  };
  const reconcile = async () => {
    try {
      const r = await shell.track("Reconciling tunnels", shell.client.call("tunnels_reconcile"));
      const byId = new Map(rows.map((row) => [row.tunnel.id, row]));
      const text = reconcileText(r);
      hooks.reconcile = text;
      setReport({ text, failures: r.failures.map((f) => `${byId.get(f.tunnel_id) ? forwardText(byId.get(f.tunnel_id)!.tunnel) : f.tunnel_id}: ${f.reason}`) });
    } catch (e) {
      shell.fail(e);
    }
    await reload();
  };
  const create = async () => {
    if (!form) return;
    const tunnel = tunnelFromForm(form);
    setFormError(null);
    if (isProblem(tunnel)) {
      setFormProblem(tunnel);
      return;
    }
    setFormProblem(null);
    setStarting(true);
    try {
      await shell.track("Starting a tunnel", shell.client.call("tunnel_start", { tunnel }));
      setForm(null);
    } catch (e) {
      setFormError(decodeError(e));
    } finally {
      setStarting(false);
      await reload();
    }
  };

  // Each "New tunnel" is a form of its own, which takes the keyboard.
  const [formKey, setFormKey] = useState(0);
  const startNew = () => {
    setForm(newTunnelForm(filter));
    setFormKey((k) => k + 1);
  };
  useScreenActions([
    { id: "tunnels-new", title: "New tunnel", group: "Tunnels", run: startNew },
    { id: "tunnels-reconcile", title: "Reconcile tunnels now", group: "Tunnels", run: () => void reconcile() },
    { id: "tunnels-reload", title: "Reload tunnels", group: "Tunnels", run: () => void reload() },
  ]);

  const onKey = (e: KeyboardEvent, r: TunnelRow) => {
    const at = shown.findIndex((x) => x.tunnel.id === r.tunnel.id);
    if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
      e.preventDefault();
      void reorder(r.tunnel.id, e.key === "ArrowUp" ? -1 : 1);
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      const next = shown[at + (e.key === "ArrowUp" ? -1 : 1)];
      if (next) {
        setSelected(next.tunnel.id);
        (document.querySelector(`#tunnels-table tr[data-tunnel="${next.tunnel.id}"]`) as HTMLElement | null)?.focus();
      }
    } else if (e.key === "Enter") {
      e.preventDefault();
      void test(r);
    } else if (e.key === "Delete") {
      e.preventDefault();
      setDeleting(r.tunnel.id);
    }
  };

  return (
    <section class="screen tunnels-screen" aria-label="Tunnels">
      <header class="screen-head">
        <h2>Tunnels</h2>
        <label>
          Server{" "}
          <select id="tunnels-filter" value={filter} onChange={(e) => setFilter(e.currentTarget.value)}>
            <option value="">All servers</option>
            {servers.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        </label>
        <button type="button" id="tunnels-new" class="primary" onClick={startNew}>
          New tunnel
        </button>
        <button type="button" id="tunnels-reconcile" onClick={() => void reconcile()}>
          Reconcile now
        </button>
      </header>
      <ErrorLine error={listError} />
      {report && (
        <div class="tunnels-report" id="tunnels-report" role="status">
          <p>{report.text}</p>
          {report.failures.length > 0 && (
            <ul>
              {report.failures.map((f, i) => (
                <li key={i}>{f}</li>
              ))}
            </ul>
          )}
        </div>
      )}
      {form && (
        <NewTunnel
          key={formKey}
          form={form}
          servers={servers}
          problem={formProblem}
          error={formError}
          starting={starting}
          onChange={setForm}
          onSubmit={() => void create()}
          onCancel={() => {
            setForm(null);
            setFormProblem(null);
            setFormError(null);
          }}
        />
      )}
      {shown.length === 0 ? (
        <p class="muted" id="tunnels-empty">
          {rows.length === 0 ? "No tunnels yet. A new tunnel forwards a port through one of your SSH servers." : "No tunnels on this server."}
        </p>
      ) : (
        <table class="tunnels-table" id="tunnels-table">
          <thead>
            <tr>
              <th>Server</th>
              <th>Kind</th>
              <th>Forward</th>
              <th>Status</th>
              <th>Started</th>
              <th>Last error</th>
              <th>Policy</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((r) => {
              const t = r.tunnel;
              const running = t.status === "active" || t.status === "starting";
              return [
                <tr
                  key={t.id}
                  data-tunnel={t.id}
                  tabIndex={0}
                  class={selected === t.id ? "selected" : ""}
                  aria-selected={selected === t.id}
                  onFocus={() => setSelected(t.id)}
                  onKeyDown={(e) => onKey(e, r)}
                  draggable
                  onDragStart={(e) => e.dataTransfer?.setData("text/x-klv-tunnel", t.id)}
                  onDragOver={(e) => e.preventDefault()}
                  onDrop={(e) => {
                    e.preventDefault();
                    const id = e.dataTransfer?.getData("text/x-klv-tunnel");
                    if (id) void drop(id, t.id);
                  }}
                >
                  <td>{serverName(t.server_id)}</td>
                  <td>{t.type}</td>
                  <td class="mono tunnel-forward">{forwardText(t)}</td>
                  <td class={`tunnel-status status-${t.status}`}>{busy[t.id] ?? statusText(t)}</td>
                  <td>{t.started_at ? localTime(t.started_at) : ""}</td>
                  <td class="tunnel-error">{t.last_error ?? ""}</td>
                  <td class="tunnel-policy">{policySummary(r.policy)}</td>
                  <td class="tunnel-actions">
                    <button type="button" class="tunnel-restart" disabled={!!busy[t.id]} onClick={() => void restart(r)}>
                      {running ? "Restart" : "Start"}
                    </button>
                    <button type="button" class="tunnel-stop" disabled={!!busy[t.id] || !running} onClick={() => void stop(r)}>
                      Stop
                    </button>
                    <button type="button" class="tunnel-test" disabled={!!busy[t.id]} onClick={() => void test(r)}>
                      Test
                    </button>
                    <button type="button" class="tunnel-policy-edit" onClick={() => setPolicyFor(policyFor === t.id ? null : t.id)}>
                      Policy…
                    </button>
                    <button type="button" class="tunnel-delete danger" onClick={() => setDeleting(t.id)}>
                      Delete
                    </button>
                  </td>
                </tr>,
                (tests[t.id] || rowErrors[t.id] || policyFor === t.id || deleting === t.id) && (
                  <tr key={`${t.id}-more`} class="tunnel-more" data-tunnel-more={t.id}>
                    <td colSpan={8}>
                      {tests[t.id] && (
                        <dl class="tunnel-test-result">
                          <dt>Listener</dt>
                          <dd class="test-listener" data-state={tests[t.id]!.listener.state}>
                            {checkText(tests[t.id]!.listener)}
                          </dd>
                          <dt>Target</dt>
                          <dd class="test-target" data-state={tests[t.id]!.target.state}>
                            {checkText(tests[t.id]!.target)}
                          </dd>
                        </dl>
                      )}
                      <ErrorLine error={rowErrors[t.id] ?? null} />
                      {policyFor === t.id && <PolicyForm row={r} onDone={() => (setPolicyFor(null), void reload())} />}
                      {deleting === t.id && (
                        <div class="tunnel-delete-confirm" role="alertdialog">
                          <p>Delete the tunnel {forwardText(t)}? Its policy is deleted with it.</p>
                          <button type="button" class="danger tunnel-delete-yes" onClick={() => void remove(r)}>
                            Delete
                          </button>
                          <button type="button" data-safe onClick={() => setDeleting(null)}>
                            Cancel
                          </button>
                        </div>
                      )}
                    </td>
                  </tr>
                ),
              ];
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

function NewTunnel({
  form,
  servers,
  problem,
  error,
  starting,
  onChange,
  onSubmit,
  onCancel,
}: {
  form: TunnelForm;
  servers: Server[];
  problem: FormProblem | null;
  error: CommandError | null;
  starting: boolean;
  onChange: (f: TunnelForm) => void;
  onSubmit: () => void;
  onCancel: () => void;
}) {
  const set = (k: keyof TunnelForm) => (e: { currentTarget: { value: string } }) => onChange({ ...form, [k]: e.currentTarget.value });
  const note = (k: keyof TunnelForm) => (problem?.field === k ? <span class="problem">{problem.message}</span> : null);
  // A refusal of the backend beside the field it names.
  const refused = (field: string) => (error?.context.field === field ? <span class="problem">{error.message}</span> : null);
  return (
    <form
      ref={focusOnOpen}
      class="tunnel-form"
      id="tunnel-form"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      <label>
        SSH server{" "}
        <select name="serverId" value={form.serverId} onChange={set("serverId")}>
          <option value="">Choose…</option>
          {servers.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        {note("serverId")}
        {refused("server_id")}
      </label>
      <label>
        Kind{" "}
        <select name="kind" value={form.kind} onChange={(e) => onChange({ ...form, kind: e.currentTarget.value as TunnelKind })}>
          {KINDS.map((k) => (
            <option key={k.id} value={k.id}>
              {k.label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Listen host <input name="listenHost" value={form.listenHost} onInput={set("listenHost")} />
        {refused("local_host")}
      </label>
      <label>
        Listen port <input name="listenPort" inputMode="numeric" value={form.listenPort} onInput={set("listenPort")} />
        {note("listenPort")}
        {refused("local_port")}
      </label>
      {form.kind !== "dynamic" && (
        <>
          <label>
            Target host <input name="targetHost" value={form.targetHost} onInput={set("targetHost")} />
            {note("targetHost")}
            {refused("remote_host")}
          </label>
          <label>
            Target port <input name="targetPort" inputMode="numeric" value={form.targetPort} onInput={set("targetPort")} />
            {note("targetPort")}
            {refused("remote_port")}
          </label>
        </>
      )}
      <div class="form-actions">
        <button type="submit" class="primary" id="tunnel-form-start" disabled={starting}>
          {starting ? "starting…" : "Start tunnel"}
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
      {error && !["server_id", "local_host", "local_port", "remote_host", "remote_port"].includes(error.context.field ?? "") && <ErrorLine error={error} />}
    </form>
  );
}

function PolicyForm({ row, onDone }: { row: TunnelRow; onDone: () => void }) {
  const shell = useShell();
  const [autostart, setAutostart] = useState(row.policy?.autostart ?? false);
  const [reconnect, setReconnect] = useState(row.policy?.auto_reconnect ?? false);
  const [interval, setInterval_] = useState(String(row.policy?.health_interval_secs ?? 30));
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const save = async () => {
    const secs = readInterval(interval);
    setError(null);
    if (secs === null) {
      setProblem(`a whole number of seconds from ${MIN_INTERVAL} to ${MAX_INTERVAL}`);
      return;
    }
    setProblem(null);
    try {
      await shell.client.call("tunnel_policy_save", { input: { tunnel_id: row.tunnel.id, autostart, auto_reconnect: reconnect, health_interval_secs: secs } });
      onDone();
    } catch (e) {
      setError(decodeError(e));
    }
  };
  return (
    <form
      class="tunnel-policy-form"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <label>
        <input type="checkbox" name="autostart" checked={autostart} onChange={(e) => setAutostart(e.currentTarget.checked)} /> Start when the app starts
      </label>
      <label>
        <input type="checkbox" name="reconnect" checked={reconnect} onChange={(e) => setReconnect(e.currentTarget.checked)} /> Reconnect when it drops
      </label>
      <label>
        Check every <input name="interval" inputMode="numeric" value={interval} onInput={(e) => setInterval_(e.currentTarget.value)} /> s
        {problem && <span class="problem">{problem}</span>}
      </label>
      <button type="submit" class="primary tunnel-policy-save">
        Save policy
      </button>
      <ErrorLine error={error} />
    </form>
  );
}
