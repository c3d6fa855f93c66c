// The Server inspection screen: an SSH server and its tabs: processes (sort, filter, the rows of
// this connection's own chain marked, TERM or KILL after a confirmation and on a production
// server only once ticked), services (actions, status and logs), disk usage (children or largest
// files, Cancel, a path bar), the network inspector and the VPN status. Every text from the
// server is shown as text.
import type { CommandOutput, DiskUsage, NetworkInspection, ProcessList, ProcessRow, Server, ServiceInventory, VpnStatus } from "@klv/commands";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { featureUsed } from "../../components/telemetry";
import { useScreenActions, useShell } from "../../components/context";
import { handle } from "../../components/inventory_hub";
import { ROW_HEIGHT, WindowedList } from "../../components/windowed";
import {
  canSend,
  diskBars,
  elapsedText,
  failedUnits,
  FollowedLog,
  LOG_LINES,
  pathBar,
  managerText,
  processRows,
  SERVICE_ACTIONS,
  serviceQuestion,
  serviceRows,
  signalQuestion,
  sizeText,
  stoppedText,
  TABS,
  type InspectTab,
  type ProcessSort,
  type ServiceAction,
  type SignalName,
} from "./server_tools";

let asked: { serverId: string; tab?: InspectTab } | null = null;
export function routeServerTools(openScreen: (id: "server_tools") => void): () => void {
  return handle("openServerTools", (request) => {
    asked = { serverId: request.serverId, tab: request.tab as InspectTab | undefined };
    openScreen("server_tools");
  });
}

const hooks: Record<string, unknown> = {};
const shown: { serverId: string; tab: InspectTab } = { serverId: "", tab: "processes" };

export function ServerToolsScreen() {
  const shell = useShell();
  const [servers, setServers] = useState<Server[]>([]);
  // The server and tab chosen last come back with the screen (after a lock, say).
  const [serverId, setServerIdState] = useState(asked?.serverId ?? shown.serverId);
  const [tab, setTabState] = useState<InspectTab>(asked?.tab ?? (asked ? "processes" : shown.tab));
  const setServerId = (id: string) => setServerIdState((shown.serverId = id));
  const setTab = (t: InspectTab) => setTabState((shown.tab = t));
  shown.serverId = serverId;
  shown.tab = tab;
  useEffect(() => {
    asked = null;
    shell.client
      .call("servers_list")
      .then((list) => setServers(list.filter((s) => s.protocols.includes("ssh"))))
      .catch((e) => shell.fail(e));
    const off = handle("openServerTools", (r) => {
      setServerId(r.serverId);
      if (r.tab) setTab(r.tab as InspectTab);
    });
    if (typeof navigator !== "undefined" && navigator.webdriver) {
      const w = window as unknown as { __klvTest?: Record<string, unknown> };
      const all = (w.__klvTest ??= {}) as Record<string, unknown>;
      ((all.tools ??= {}) as Record<string, unknown>).inspect = hooks;
    }
    return off;
  }, []);
  const server = servers.find((s) => s.id === serverId) ?? null;
  useScreenActions(TABS.map((t) => ({ id: `inspect-${t.id}`, title: `Inspect: ${t.label}`, group: "Server inspection", run: () => setTab(t.id) })));
  return (
    <section class="screen inspect-screen" aria-label="Server inspection">
      <header class="screen-head">
        <h2>Server inspection</h2>
        <label>
          SSH server{" "}
          <select id="inspect-server" value={serverId} onChange={(e) => setServerId(e.currentTarget.value)}>
            <option value="">Choose…</option>
            {servers.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        </label>
      </header>
      <div class="inspect-tabs" role="tablist">
        {TABS.map((t) => (
          <button type="button" role="tab" key={t.id} id={`inspect-tab-${t.id}`} aria-selected={tab === t.id} class={tab === t.id ? "selected" : ""} onClick={() => setTab(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      {!server ? (
        <p class="muted" id="inspect-empty">
          Choose an SSH server to inspect.
        </p>
      ) : (
        <div class="inspect-body" key={`${server.id}-${tab}`}>
          {tab === "processes" && <Processes server={server} />}
          {tab === "services" && <Services server={server} />}
          {tab === "disk" && <Disk server={server} />}
          {tab === "network" && <Network server={server} />}
          {tab === "vpn" && <Vpn server={server} />}
        </div>
      )}
    </section>
  );
}

function useLoad<T>(load: () => Promise<T>, deps: unknown[]): { value: T | null; error: CommandError | null; loading: boolean; reload: () => void } {
  const shell = useShell();
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [loading, setLoading] = useState(false);
  const [n, setN] = useState(0);
  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    shell
      .track("Inspecting the server", load())
      .then((v) => live && setValue(v))
      .catch((e) => live && setError(decodeError(e)))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [...deps, n, shell.lock?.locked]);
  return { value, error, loading, reload: () => setN((x) => x + 1) };
}

const SORTS: { id: ProcessSort; label: string }[] = [
  { id: "pid", label: "PID" },
  { id: "user", label: "User" },
  { id: "cpu", label: "%CPU" },
  { id: "mem", label: "%MEM" },
  { id: "rss", label: "RSS" },
  { id: "elapsed", label: "Elapsed" },
  { id: "command", label: "Command" },
];

function Processes({ server }: { server: Server }) {
  const shell = useShell();
  const list = useLoad<ProcessList>(() => shell.client.call("process_list", { serverId: server.id }), [server.id]);
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<ProcessSort>("cpu");
  const [asking, setAsking] = useState<{ row: ProcessRow; signal: SignalName } | null>(null);
  const [ticked, setTicked] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const rows = useMemo(() => processRows(list.value?.processes ?? [], filter, sort), [list.value, filter, sort]);
  hooks.processes = rows.length;
  const send = async () => {
    if (!asking) return;
    const { row, signal } = asking;
    setError(null);
    try {
      const r = await shell.client.call("process_signal", { serverId: server.id, pid: row.pid, startedAt: row.started_at, signal, productionConfirmed: ticked });
      // A signal that went through has no message of its own.
      setResult(r.message || `${signal} sent to process ${row.pid}.`);
      hooks.lastSignal = r;
      setAsking(null);
      list.reload();
    } catch (e) {
      setError(decodeError(e));
    }
  };
  const question = asking ? signalQuestion(asking.signal, asking.row, server) : null;
  return (
    <div class="inspect-processes">
      <div class="inspect-bar">
        <input type="search" id="process-filter" placeholder="Filter: user, command, pid" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
        <label>
          Sort{" "}
          <select id="process-sort" value={sort} onChange={(e) => setSort(e.currentTarget.value as ProcessSort)}>
            {SORTS.map((s) => (
              <option key={s.id} value={s.id}>
                {s.label}
              </option>
            ))}
          </select>
        </label>
        <button type="button" id="process-reload" onClick={list.reload} disabled={list.loading}>
          {list.loading ? "Reading…" : "Reload"}
        </button>
        <span class="muted" id="process-count">
          {list.value ? `${rows.length} of ${list.value.processes.length} processes` : ""}
        </span>
      </div>
      <ErrorLine error={list.error} />
      {result && (
        <p class="success" id="signal-result" role="status">
          {result}
        </p>
      )}
      {question && asking && (
        <div class="signal-confirm" id="signal-confirm" role="alertdialog">
          <p id="signal-question">{question.text}</p>
          {question.warning && <p class="warning">{question.warning}</p>}
          {question.production && (
            <label>
              <input type="checkbox" id="signal-production" checked={ticked} onChange={(e) => setTicked(e.currentTarget.checked)} /> {question.production}
            </label>
          )}
          <button type="button" class="danger" id="signal-send" disabled={!canSend(question, ticked)} onClick={() => void send()}>
            Send {asking.signal}
          </button>
          <button type="button" data-safe onClick={() => setAsking(null)}>
            Cancel
          </button>
          <ErrorLine error={error} />
        </div>
      )}
      <div class="process-head" aria-hidden="true">
        <span>PID</span>
        <span>User</span>
        <span>%CPU</span>
        <span>%MEM</span>
        <span>RSS</span>
        <span>Elapsed</span>
        <span>Command</span>
        <span />
      </div>
      <WindowedList
        id="process-rows"
        role="grid"
        scrollTo={null}
        label="Processes"
        rows={rows}
        render={(r) => (
          <div class={`row process-row${r.session ? " own-session" : ""}`} role="row" data-pid={r.pid} style={{ height: `${ROW_HEIGHT}px` }} title={r.session ? "part of this connection" : undefined}>
            <span class="mono">{r.pid}</span>
            <span>{r.user}</span>
            <span>{r.cpu.toFixed(1)}</span>
            <span>{r.mem.toFixed(1)}</span>
            <span>{sizeText(r.rss_kb)}</span>
            <span class="mono">{elapsedText(r.elapsed_secs)}</span>
            <span class="mono process-command">{r.args || r.comm}</span>
            <span class="process-actions">
              <button type="button" class="process-term" onClick={() => (setAsking({ row: r, signal: "TERM" }), setTicked(false), setResult(null))}>
                TERM
              </button>
              <button type="button" class="process-kill danger" onClick={() => (setAsking({ row: r, signal: "KILL" }), setTicked(false), setResult(null))}>
                KILL
              </button>
            </span>
          </div>
        )}
      />
    </div>
  );
}

function OutputView({ output, id }: { output: CommandOutput; id: string }) {
  return (
    <div class={`command-output${output.success ? "" : " failed"}`} id={id}>
      {!output.success && <p class="problem">Failed (exit {output.exit_code})</p>}
      <pre class="mono">{output.stdout}</pre>
      {output.stderr && <pre class="mono stderr">{output.stderr}</pre>}
    </div>
  );
}

function Services({ server }: { server: Server }) {
  const shell = useShell();
  const inv = useLoad<ServiceInventory>(() => shell.client.call("services_inventory", { serverId: server.id }), [server.id]);
  const [filter, setFilter] = useState("");
  const [onlyFailed, setOnlyFailed] = useState(false);
  const [asking, setAsking] = useState<{ unit: string; action: ServiceAction; text: string } | null>(null);
  const [output, setOutput] = useState<{ title: string; output: CommandOutput } | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [follow, setFollow] = useState<{ unit: string; runId: string; log: FollowedLog; n: number } | null>(null);
  const following = useRef<{ runId: string } | null>(null);
  useEffect(() => () => void (following.current && shell.client.call("snippet_cancel", { runId: following.current.runId }).catch(() => undefined)), []);
  const startFollow = (unit: string) => {
    if (following.current) void shell.client.call("snippet_cancel", { runId: following.current.runId }).catch(() => undefined);
    const runId = crypto.randomUUID();
    const log = new FollowedLog();
    following.current = { runId };
    setFollow({ unit, runId, log, n: 0 });
    hooks.follow = log;
    featureUsed("logs");
    shell.client
      .stream(
        "logs_stream",
        "onEvent",
        { runId, serverId: server.id, unit, lines: LOG_LINES },
        {
          onFrame: (frame) => {
            if (frame.kind === "json" && log.take(frame.value)) setFollow((f) => (f && f.runId === runId ? { ...f, n: f.n + 1 } : f));
          },
        },
      )
      .then(() => setFollow((f) => (f && f.runId === runId ? { ...f, n: f.n + 1 } : f)))
      .catch((e) => setError(decodeError(e)))
      .finally(() => {
        if (following.current?.runId === runId) following.current = null;
      });
  };
  const stopFollow = () => {
    if (following.current) void shell.client.call("snippet_cancel", { runId: following.current.runId }).catch((e) => shell.fail(e));
  };
  const units = useMemo(() => {
    const all = inv.value?.units ?? [];
    return serviceRows(onlyFailed ? failedUnits(all) : all, filter);
  }, [inv.value, filter, onlyFailed]);
  hooks.services = units.length;
  const run = async (unit: string, action: string, title: string) => {
    setError(null);
    setAsking(null);
    try {
      const out = await shell.track(title, shell.client.call("service_action", { serverId: server.id, unit, action }));
      setOutput({ title, output: out });
      hooks.lastOutput = out;
      if (action === "logs") featureUsed("logs");
      if (action !== "status" && action !== "logs") inv.reload();
    } catch (e) {
      setError(decodeError(e));
    }
  };
  const act = (unit: string, action: ServiceAction) => {
    const text = serviceQuestion(action, unit, server.name);
    if (text) setAsking({ unit, action, text });
    else void run(unit, action, `${action} ${unit}`);
  };
  return (
    <div class="inspect-services">
      <div class="inspect-bar">
        <input type="search" id="service-filter" placeholder="Filter units" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
        <label>
          <input type="checkbox" id="service-failed" checked={onlyFailed} onChange={(e) => setOnlyFailed(e.currentTarget.checked)} /> Failed units
        </label>
        <button type="button" onClick={inv.reload} disabled={inv.loading}>
          Reload
        </button>
        {inv.value && (
          <span class="muted" id="service-manager">
            {managerText(inv.value.manager)}
          </span>
        )}
      </div>
      <ErrorLine error={inv.error} />
      {inv.value?.units_error && <p class="problem">{inv.value.units_error}</p>}
      {inv.value?.files_error && <p class="problem">{inv.value.files_error}</p>}
      {asking && (
        <div class="service-confirm" id="service-confirm" role="alertdialog">
          <p>{asking.text}</p>
          <button type="button" class="danger" id="service-confirm-yes" onClick={() => void run(asking.unit, asking.action, `${asking.action} ${asking.unit}`)}>
            {SERVICE_ACTIONS.find((a) => a.id === asking.action)!.label}
          </button>
          <button type="button" data-safe onClick={() => setAsking(null)}>
            Cancel
          </button>
        </div>
      )}
      <ErrorLine error={error} />
      {follow && (
        <section class="service-follow" id="service-follow">
          <h4>
            Following {follow.unit}{" "}
            {follow.log.finished ? (
              <span class="muted">{follow.log.finished.cancelled ? "(stopped)" : "(ended)"}</span>
            ) : (
              <button type="button" id="follow-stop" onClick={stopFollow}>
                Stop following
              </button>
            )}
          </h4>
          <pre class="mono follow-lines">{follow.log.lines.join("\n")}</pre>
        </section>
      )}
      {output && (
        <section class="service-output">
          <h4>{output.title}</h4>
          <OutputView output={output.output} id="service-output" />
        </section>
      )}
      <WindowedList
        id="service-rows"
        role="grid"
        scrollTo={null}
        label="Services"
        rows={units}
        render={(u) => (
          <div class="row service-row" role="row" data-unit={u.name} style={{ height: `${ROW_HEIGHT}px` }}>
            <span class="mono service-name">{u.name}</span>
            <span class="service-description">{u.description}</span>
            <span>{u.load_state ?? ""}</span>
            <span class={`service-active state-${u.active_state ?? "unknown"}`}>{u.active_state ?? ""}</span>
            <span>{u.sub_state ?? ""}</span>
            <span>{u.unit_file_state ?? ""}</span>
            <span>{u.preset ?? ""}</span>
            <span class="service-actions">
              {SERVICE_ACTIONS.map((a) => (
                <button type="button" key={a.id} class={`service-${a.id}`} onClick={() => act(u.name, a.id)}>
                  {a.label}
                </button>
              ))}
              <button type="button" class="service-status" onClick={() => void run(u.name, "status", `Status of ${u.name}`)}>
                Status
              </button>
              <button type="button" class="service-logs" onClick={() => void run(u.name, "logs", `Logs of ${u.name} (${LOG_LINES} lines)`)}>
                Logs
              </button>
              <button type="button" class="service-follow-start" onClick={() => startFollow(u.name)}>
                Follow logs
              </button>
            </span>
          </div>
        )}
      />
    </div>
  );
}

// A server's disk scan lives beside the screen, so that a scan under way when the workspace
// locks (the screen goes) still lands, and shows when the screen comes back.
interface DiskState {
  path: string;
  largest: boolean;
  usage: DiskUsage | null;
  error: CommandError | null;
  run: { id: string; started: number } | null;
  listeners: Set<() => void>;
}
const diskStates = new Map<string, DiskState>();
function diskState(serverId: string): DiskState {
  let st = diskStates.get(serverId);
  if (!st) diskStates.set(serverId, (st = { path: "/", largest: false, usage: null, error: null, run: null, listeners: new Set() }));
  return st;
}

function Disk({ server }: { server: Server }) {
  const shell = useShell();
  const st = diskState(server.id);
  const [, setVersion] = useState(0);
  useEffect(() => {
    const changed = () => setVersion((v) => v + 1);
    st.listeners.add(changed);
    return () => void st.listeners.delete(changed);
  }, [st]);
  const update = (change: Partial<DiskState>) => {
    Object.assign(st, change);
    for (const l of st.listeners) l();
  };
  const { path, largest, usage, error, run } = st;
  const setPath = (p: string) => update({ path: p });
  const setLargest = (l: boolean) => update({ largest: l });
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!run) return;
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, [run]);
  const scan = async (where: string) => {
    const id = crypto.randomUUID();
    update({ path: where, error: null, run: { id, started: Date.now() } });
    hooks.diskRun = id;
    try {
      const u = await shell.track(`Disk usage of ${where}`, shell.client.call("disk_usage", { serverId: server.id, path: where, runId: id, largestFiles: st.largest }));
      update({ usage: u });
      hooks.disk = u;
    } catch (e) {
      update({ error: decodeError(e) });
    } finally {
      if (st.run?.id === id) update({ run: null });
    }
  };
  // A cancel that reaches the backend before the scan has registered its id finds nothing to
  // stop, so it is asked again while that scan still runs.
  const cancel = async () => {
    const id = st.run?.id;
    if (!id) return;
    for (let tries = 0; tries < 100 && st.run?.id === id; tries++) {
      try {
        if (await shell.client.call("disk_usage_cancel", { runId: id })) return;
      } catch (e) {
        shell.fail(e);
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  const bars = usage ? diskBars(usage) : [];
  return (
    <div class="inspect-disk">
      <form
        class="inspect-bar"
        onSubmit={(e) => {
          e.preventDefault();
          void scan(path.trim() || "/");
        }}
      >
        <input id="disk-path" value={path} onInput={(e) => setPath(e.currentTarget.value)} />
        <label>
          <input type="checkbox" id="disk-largest" checked={largest} onChange={(e) => setLargest(e.currentTarget.checked)} /> Largest files
        </label>
        <button type="submit" class="primary" id="disk-scan" disabled={!!run}>
          Scan
        </button>
        {run && (
          <>
            <span class="muted" id="disk-elapsed">
              {Math.floor((now - run.started) / 1000)} s
            </span>
            <button type="button" id="disk-cancel" onClick={() => void cancel()}>
              Cancel
            </button>
          </>
        )}
      </form>
      <ErrorLine error={error} />
      {usage && (
        <div class="disk-result" id="disk-result">
          <nav class="path-bar" id="disk-path-bar" aria-label="Path">
            {pathBar(usage.path).map((p) => (
              <button type="button" key={p.path} class="link" onClick={() => void scan(p.path)}>
                {p.label}
              </button>
            ))}
          </nav>
          <p>
            Total: <span id="disk-total">{usage.total_kb === null ? "unknown" : sizeText(usage.total_kb)}</span>
          </p>
          {usage.partial && <p class="warning">some folders could not be read</p>}
          {stoppedText(usage.stopped) && (
            <p class="warning" id="disk-stopped">
              {stoppedText(usage.stopped)}
            </p>
          )}
          <ul class="disk-bars">
            {bars.map((b) => (
              <li key={b.path} data-path={b.path}>
                <button type="button" class="link disk-entry" disabled={largest} onClick={() => void scan(b.path)}>
                  {b.name}
                </button>
                <span class="disk-bar" style={{ width: `${Math.max(1, Math.round(b.share * 100))}%` }} />
                <span class="disk-size">{sizeText(b.size_kb)}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

const NOT_AVAILABLE = "not available on this server";

function Network({ server }: { server: Server }) {
  const shell = useShell();
  const net = useLoad<NetworkInspection>(() => shell.client.call("network_inspect", { serverId: server.id }), [server.id]);
  const n = net.value;
  hooks.network = n;
  return (
    <div class="inspect-network">
      <div class="inspect-bar">
        <button type="button" onClick={net.reload} disabled={net.loading}>
          Reload
        </button>
      </div>
      <ErrorLine error={net.error} />
      {n && (
        <>
          <section>
            <h4>Listening sockets</h4>
            {n.listening_truncated && <p class="warning">only the first 500 are listed</p>}
            {n.socket_tool === null ? (
              <p class="muted">{NOT_AVAILABLE}</p>
            ) : (
              <table class="inspect-table" id="net-listening">
                <tbody>
                  {n.listening.map((l, i) => (
                    <tr key={i}>
                      <td>{l.proto}</td>
                      <td class="mono">{l.address}</td>
                      <td class="mono net-port">{l.port ?? ""}</td>
                      <td>{l.process ?? ""}</td>
                      <td class="mono">{l.pid ?? ""}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </section>
          <section>
            <h4>Connection states</h4>
            <p>{n.connections.map((c) => `${c.state} ${c.count}`).join(" · ") || NOT_AVAILABLE}</p>
          </section>
          <section>
            <h4>Interfaces</h4>
            {n.interfaces === null ? (
              <p class="muted">{NOT_AVAILABLE}</p>
            ) : (
              <ul id="net-interfaces">
                {n.interfaces.map((f) => (
                  <li key={f.name}>
                    <span class="mono">{f.name}</span> {f.state ?? ""} {f.addresses.join(", ")}
                  </li>
                ))}
              </ul>
            )}
          </section>
          <section>
            <h4>Routes</h4>
            {n.routes === null ? (
              <p class="muted">{NOT_AVAILABLE}</p>
            ) : (
              <ul>
                {n.routes.map((r, i) => (
                  <li key={i} class="mono">
                    {r.destination}
                    {r.gateway ? ` via ${r.gateway}` : ""}
                    {r.device ? ` dev ${r.device}` : ""}
                  </li>
                ))}
              </ul>
            )}
          </section>
          <section>
            <h4>Resolvers</h4>
            <p class="mono">{n.nameservers.join(", ") || NOT_AVAILABLE}</p>
          </section>
        </>
      )}
    </div>
  );
}

function Vpn({ server }: { server: Server }) {
  const shell = useShell();
  const profile = server.ssh_options.vpn_profile ?? null;
  const [status, setStatus] = useState<VpnStatus | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [asking, setAsking] = useState(false);
  const read = async () => {
    if (!profile) return;
    setError(null);
    try {
      const s = await shell.client.call("vpn_profile_status", { profile });
      setStatus(s);
      hooks.vpn = s;
    } catch (e) {
      setError(decodeError(e));
    }
  };
  useEffect(() => void read(), [profile]);
  if (!profile)
    return (
      <div class="inspect-vpn">
        <p id="vpn-none">This server names no WireGuard tunnel; set one in its SSH options</p>
      </div>
    );
  const up = async () => {
    setAsking(false);
    try {
      await shell.track(`Bringing up ${profile}`, shell.client.call("vpn_profile_up", { profile }));
    } catch (e) {
      setError(decodeError(e));
    }
    await read();
  };
  return (
    <div class="inspect-vpn">
      <p>
        Profile <span class="mono">{profile}</span>: <span id="vpn-state">{status?.state ?? "…"}</span>
        {status?.client ? ` (${status.client})` : ""}
      </p>
      <button type="button" id="vpn-up" onClick={() => setAsking(true)} disabled={!status?.up_command}>
        Bring up
      </button>
      {asking && status?.up_command && (
        <div class="vpn-confirm" role="alertdialog">
          <p>
            Bring up {profile} on this computer? This runs: <span class="mono">{status.up_command}</span>
          </p>
          <button type="button" class="primary" onClick={() => void up()}>
            Bring up
          </button>
          <button type="button" data-safe onClick={() => setAsking(false)}>
            Cancel
          </button>
        </div>
      )}
      <ErrorLine error={error} />
    </div>
  );
}
