// The Dashboard: tiles of server health, alerts and tunnels; the monitor's line; one row per
// server worst first; and the newest alerts, runbook runs and multi-host runs. Read on show, on
// the monitor's and the alerts' change events (coalesced), on focus, after an unlock and every
// 30 s while shown. Every stored text is rendered as text.
import { Component } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { DashboardServer, DashboardSummary, HostStatus, MonitorStatus, Runbook, Server } from "@klv/commands";
import { useShell, useScreenActions } from "../../components/context";
import { openHealth } from "../../components/health_hub";
import { isProduction } from "../../components/server_filter";
import { bar, canCollect, COALESCE_MS, collectNote, filterRows, FOCUS_RELOAD_MS, grownRowLimit, ROWS_PER_FRAME, hostView, monitorLine, offlineBanner, recentAlertWhen, REFRESH_MS, sampleAge, summaryChanged, tiles, type Status } from "./dashboard";
import { localTime } from "../../components/dates";

// A plain function rather than a component: three to a row, they would treble the components a
// filter key mounts and unmounts.
function meter(value: number | null, id: string) {
  return (
    <span class="dash-meter" id={id}>
      <span class="dash-bar" style={{ width: `${bar(value)}%` }} />
      <span class="dash-value">{value === null ? "–" : `${Math.round(value)}%`}</span>
    </span>
  );
}

interface RowActions {
  select(serverId: string): void;
  collect(row: DashboardServer): void;
}

interface RowProps {
  row: DashboardServer;
  selected: boolean;
  host: HostStatus | undefined;
  server: Server | undefined;
  servers: ReadonlyMap<string, Server>;
  os: string;
  now: Date;
  actions: RowActions;
}

// A row is drawn again only when what it shows comes from something new: a key in the filter
// leaves the rows it keeps as they are, so it costs the rows it adds or takes away. Nothing in a
// row depends on its place in the list, which a filter changes for every row after a removed one.
class DashRow extends Component<RowProps> {
  override shouldComponentUpdate(next: RowProps): boolean {
    const p = this.props;
    return next.row !== p.row || next.selected !== p.selected || next.host !== p.host || next.server !== p.server || next.servers !== p.servers || next.os !== p.os || next.now !== p.now || next.actions !== p.actions;
  }
  override render() {
    const { row: r, selected, host, server, servers, os, now, actions } = this.props;
    const h = hostView(host, now);
    const production = isProduction(server?.environment) || isProduction(r.environment);
    return (
      <tr class={`dash-row${selected ? " selected" : ""}`} data-server={r.server_id} onClick={() => actions.select(r.server_id)} onDblClick={() => openHealth({ serverId: r.server_id })}>
        <td>
          <span class={`dash-badge dash-${r.status}`}>{r.status}</span>
        </td>
        <td class="dash-name">
          {r.name}
          {production && <span class="badge production">production</span>}
          <span class="dash-env">{r.environment}</span>
        </td>
        <td>{r.group_name ?? ""}</td>
        <td>{os}</td>
        <td>
          {meter(r.cpu_percent, `dash-cpu-${r.server_id}`)}
        </td>
        <td>
          {meter(r.mem_percent, `dash-mem-${r.server_id}`)}
        </td>
        <td>
          {meter(r.max_disk_percent, `dash-disk-${r.server_id}`)}
        </td>
        <td>{r.failed_services ?? "–"}</td>
        <td>{r.unacknowledged_alerts}</td>
        <td class="dash-age">
          {sampleAge(r.sampled_at, now)}
          {canCollect(r, servers) && (
            <button type="button" class="dash-collect" onClick={() => actions.collect(r)}>
              Collect now
            </button>
          )}
        </td>
        <td class="dash-host" title={h.title}>
          {h.text}
        </td>
      </tr>
    );
  }
}

export function DashboardScreen() {
  const shell = useShell();
  const client = shell.client;
  const [summary, setSummary] = useState<DashboardSummary | null>(null);
  const [monitor, setMonitor] = useState<MonitorStatus | null>(null);
  const [servers, setServers] = useState<readonly Server[]>([]);
  const [osNames, setOsNames] = useState<Record<string, string>>({});
  const [runbooks, setRunbooks] = useState<readonly Runbook[]>([]);
  const [filter, setFilter] = useState<Status | null>(null);
  const [text, setText] = useState("");
  const [selected, setSelected] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(() => new Date());
  const drawn = useRef<string | null>(null);
  const lastRead = useRef(0);

  const read = async () => {
    lastRead.current = Date.now();
    try {
      const [s, m] = await Promise.all([client.call("operator_dashboard_summary"), client.call("health_monitor_status")]);
      setMonitor(m);
      setNow(new Date());
      const c = summaryChanged(drawn.current, s);
      if (c.changed) {
        drawn.current = c.text;
        setSummary(s);
      }
      setError(null);
    } catch (e) {
      setError(e instanceof Error ? e.message : String((e as { message?: string })?.message ?? e));
    }
  };
  const readSide = () => {
    client.call("servers_list").then(setServers, () => undefined);
    client.call("health_os_names").then(setOsNames, () => undefined);
    client.call("runbooks_list").then(setRunbooks, () => undefined);
  };

  useEffect(() => {
    void read();
    readSide();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const soon = () => {
      if (timer) return;
      timer = setTimeout(() => {
        timer = null;
        void read();
      }, COALESCE_MS);
    };
    const offs = [client.on("health-monitor-changed", soon), client.on("operator-alerts-changed", soon)];
    const every = setInterval(() => void read(), REFRESH_MS);
    const focus = () => {
      if (Date.now() - lastRead.current >= FOCUS_RELOAD_MS) void read();
    };
    window.addEventListener("focus", focus);
    return () => {
      for (const off of offs) off();
      if (timer) clearTimeout(timer);
      clearInterval(every);
      window.removeEventListener("focus", focus);
    };
  }, []);
  useEffect(() => {
    if (shell.lock && !shell.lock.locked) {
      void read();
      readSide();
    }
  }, [shell.lock?.locked]);
  useScreenActions([{ id: "dashboard-reload", title: "Reload the dashboard", group: "Dashboard", run: () => void read() }]);

  const byId = useMemo(() => new Map(servers.map((s) => [s.id, s])), [servers]);
  const hosts = useMemo(() => new Map((monitor?.hosts ?? []).map((h) => [h.server_id, h])), [monitor]);
  const runbookNames = useMemo(() => new Map(runbooks.map((r) => [r.id, r.name])), [runbooks]);
  const rows = useMemo(() => (summary ? filterRows(summary.servers, filter, text) : []), [summary, filter, text]);
  const current = Math.min(selected, Math.max(rows.length - 1, 0));
  // A filter that brings rows back draws a screenful at once and the rest over the next frames,
  // so the key is answered in one frame however many rows return; the rows it keeps stay drawn.
  const [limit, setLimit] = useState(Number.POSITIVE_INFINITY);
  const drawnRows = useRef(0);
  const shownRows = limit < rows.length ? rows.slice(0, limit) : rows;
  drawnRows.current = shownRows.length;
  useEffect(() => {
    if (limit >= rows.length) return;
    const frame = requestAnimationFrame(() => setLimit((l) => l + ROWS_PER_FRAME));
    return () => cancelAnimationFrame(frame);
  }, [limit, rows.length]);
  const refilter = (status: Status | null, needle: string) => {
    setLimit(grownRowLimit(drawnRows.current));
    setFilter(status);
    setText(needle);
  };
  const line = monitorLine(monitor, now);
  const banner = offlineBanner(monitor);
  const name = (id: string) => byId.get(id)?.name ?? summary?.servers.find((s) => s.server_id === id)?.name ?? id;

  const turnOn = async () => {
    const settings = shell.settings;
    if (!settings) return;
    try {
      const saved = await client.call("settings_save", { settings: { ...settings, background_health_enabled: true } });
      shell.settingsSaved(saved);
      void read();
    } catch (e) {
      shell.fail(e);
    }
  };
  const collect = async (row: DashboardServer) => {
    // Judged at the click: the backend stores no sample within 30 s of the last one, and says
    // nothing of it.
    const note = collectNote(row, new Date());
    try {
      await shell.track(`Collecting the health of ${row.name}`, client.call("operator_health_collect", { serverId: row.server_id }));
      if (note) shell.toast("info", note);
      void read();
    } catch (e) {
      shell.fail(e);
    }
  };
  // One object for every row's handlers, so a row is not drawn again because the screen was;
  // it reaches the screen's latest state through the ref.
  const collectRef = useRef(collect);
  collectRef.current = collect;
  // A click selects the row where it is now in the list, as the arrow keys do.
  const rowsNow = useRef(rows);
  rowsNow.current = rows;
  const rowActions = useMemo<RowActions>(() => ({ select: (id) => setSelected(Math.max(0, rowsNow.current.findIndex((r) => r.server_id === id))), collect: (row) => void collectRef.current(row) }), []);
  const keys = (e: KeyboardEvent) => {
    const tag = (e.target as HTMLElement).tagName;
    if (tag === "INPUT" || tag === "BUTTON") return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      setSelected(Math.max(0, Math.min(rows.length - 1, current + (e.key === "ArrowDown" ? 1 : -1))));
    } else if (e.key === "Enter" && rows[current]) {
      openHealth({ serverId: rows[current].server_id });
    } else return;
    e.preventDefault();
  };

  return (
    <section class="screen dashboard-screen" id="dashboard-screen" aria-labelledby="dashboard-title" tabIndex={0} onKeyDown={keys}>
      <header class="screen-head">
        <h2 id="dashboard-title">Dashboard</h2>
        <p class="dash-monitor" id="dashboard-monitor">
          <span id="dashboard-monitor-text">{line.text}</span>
          {line.action === "turn-on" && (
            <button type="button" id="dashboard-turn-on" onClick={() => void turnOn()}>
              Turn on
            </button>
          )}
          {line.action === "add-rule" && (
            <button type="button" id="dashboard-add-rule" onClick={() => shell.openScreen("alert_rules")}>
              Alert rules
            </button>
          )}
        </p>
      </header>
      {banner && (
        <p class="dash-offline" id="dashboard-offline" role="status">
          {banner}
        </p>
      )}
      {error && (
        <p class="error" id="dashboard-error" role="alert">
          {error}
        </p>
      )}
      {summary && (
        <>
          <div class="dash-tiles" id="dashboard-tiles">
            {tiles(summary).map((t) => (
              <button
                type="button"
                key={t.id}
                id={`dashboard-tile-${t.id}`}
                class={`dash-tile dash-${t.id}${"filter" in t.action && t.action.filter === filter && t.id !== "total" ? " active" : ""}`}
                onClick={() => {
                  if ("open" in t.action) shell.openScreen(t.action.open);
                  else refilter(t.action.filter === filter ? null : t.action.filter, text);
                }}
              >
                <span class="dash-tile-value">{t.value}</span>
                <span class="dash-tile-label">{t.label}</span>
              </button>
            ))}
          </div>
          <div class="dash-filter">
            <input id="dashboard-filter" type="search" placeholder="Filter by name or group" value={text} onInput={(e) => refilter(filter, (e.target as HTMLInputElement).value)} />
            {filter && <span id="dashboard-filter-status">Showing {filter} servers</span>}
          </div>
          <table class="dash-servers" id="dashboard-servers">
            <thead>
              <tr>
                <th>Status</th>
                <th>Server</th>
                <th>Group</th>
                <th>OS</th>
                <th>CPU</th>
                <th>Memory</th>
                <th>Fullest disk</th>
                <th>Failed services</th>
                <th>Open alerts</th>
                <th>Sample</th>
                <th>Monitor</th>
              </tr>
            </thead>
            <tbody>
              {shownRows.map((r, i) => (
                <DashRow key={r.server_id} row={r} selected={i === current} host={hosts.get(r.server_id)} server={byId.get(r.server_id)} servers={byId} os={osNames[r.server_id] ?? ""} now={now} actions={rowActions} />
              ))}
            </tbody>
          </table>
          {rows.length === 0 && <p class="empty">{summary.servers.length === 0 ? "No servers yet." : "No server matches the filter."}</p>}
          <div class="dash-recent">
            <section aria-labelledby="dash-alerts-title" id="dashboard-recent-alerts">
              <h3 id="dash-alerts-title">
                Recent alerts{" "}
                <a href="#" id="dashboard-open-alerts" onClick={(e) => (e.preventDefault(), shell.openScreen("alerts"))}>
                  Open Alerts
                </a>
              </h3>
              <ul>
                {summary.recent_alerts.map((a) => (
                  <li key={a.id} class={a.acknowledged_at ? "acknowledged" : "open"}>
                    <span class="dash-when">{recentAlertWhen(a)}</span> <strong>{a.server_id ? name(a.server_id) : "This device"}</strong> {a.message}
                  </li>
                ))}
              </ul>
              {summary.recent_alerts.length === 0 && <p class="empty">No alerts.</p>}
            </section>
            <section aria-labelledby="dash-runbooks-title" id="dashboard-recent-runbooks">
              <h3 id="dash-runbooks-title">Recent runbook runs</h3>
              <ul>
                {summary.recent_runbooks.map((r) => (
                  <li key={r.id}>
                    <strong>{runbookNames.get(r.runbook_id) ?? r.runbook_id}</strong> on {name(r.server_id)} · {localTime(r.started_at)} · {r.status} · {r.trigger}
                  </li>
                ))}
              </ul>
              {summary.recent_runbooks.length === 0 && <p class="empty">No runbook runs.</p>}
            </section>
            <section aria-labelledby="dash-multi-title" id="dashboard-recent-multi">
              <h3 id="dash-multi-title">Recent multi-host runs</h3>
              <ul>
                {summary.recent_multi_host.map((r) => (
                  <li key={r.id}>
                    <code>{r.command}</code> · {r.status} · {localTime(r.started_at)} – {r.ended_at ? localTime(r.ended_at) : ""} · {r.success_count} of {r.host_count} hosts
                  </li>
                ))}
              </ul>
              {summary.recent_multi_host.length === 0 && <p class="empty">No multi-host runs.</p>}
            </section>
          </div>
        </>
      )}
    </section>
  );
}
