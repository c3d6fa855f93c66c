// The Dashboard: tiles of server health, alerts and tunnels; the monitor's line; one row per
// server worst first; and the newest alerts, runbook runs and multi-host runs. Read on show, on
// the monitor's and the alerts' change events (coalesced), on focus, after an unlock and every
// 30 s while shown. Every stored text is rendered as text.
import { Component } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { DashboardServer, DashboardSummary, HostStatus, MonitorStatus, Runbook, Server } from "@klv/commands";
import { useShell, useScreenActions } from "../../components/context";
import { openHealth } from "../../components/health_hub";
import { isProduction } from "../../components/server_filter";
import { bar, canCollect, COALESCE_MS, collectNote, filterRows, FOCUS_RELOAD_MS, hostView, monitorLine, offlineBanner, recentAlertWhen, REFRESH_MS, rowWindow, type RowView, sampleAge, summaryChanged, tiles, widestRows, type Status } from "./dashboard";
import { localTime } from "../../components/dates";

// A plain function rather than a component: three to a row, they would treble the components a
// filter key mounts and unmounts.
function meter(value: number | null, id: string | undefined) {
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
  // The row's place in the list shown (the table's row index for a screen reader), or null for
  // a row drawn hidden only to size the columns.
  index: number | null;
  selected: boolean;
  host: HostStatus | undefined;
  server: Server | undefined;
  servers: ReadonlyMap<string, Server>;
  os: string;
  now: Date;
  actions: RowActions;
}

// A row is drawn again only when what it shows comes from something new. The table keys its
// rows by their place in the list, so a filter key writes the new rows' texts into the rows
// already drawn rather than taking rows out and putting others in, and a step of the scroll
// adds and removes rows only at the edges.
class DashRow extends Component<RowProps> {
  override shouldComponentUpdate(next: RowProps): boolean {
    const p = this.props;
    return next.row !== p.row || next.index !== p.index || next.selected !== p.selected || next.host !== p.host || next.server !== p.server || next.servers !== p.servers || next.os !== p.os || next.now !== p.now || next.actions !== p.actions;
  }
  override render() {
    const { row: r, index, selected, host, server, servers, os, now, actions } = this.props;
    const h = hostView(host, now);
    const production = isProduction(server?.environment) || isProduction(r.environment);
    const sizer = index === null;
    const id = (what: string) => (sizer ? undefined : `dash-${what}-${r.server_id}`);
    return (
      <tr
        class={sizer ? "dash-sizer" : `dash-row${selected ? " selected" : ""}`}
        aria-hidden={sizer ? "true" : undefined}
        aria-rowindex={sizer ? undefined : index + 2}
        data-server={sizer ? undefined : r.server_id}
        onClick={sizer ? undefined : () => actions.select(r.server_id)}
        onDblClick={sizer ? undefined : () => openHealth({ serverId: r.server_id })}
      >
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
          {meter(r.cpu_percent, id("cpu"))}
        </td>
        <td>
          {meter(r.mem_percent, id("mem"))}
        </td>
        <td>
          {meter(r.max_disk_percent, id("disk"))}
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

// What a row shows in each column, as far as its width goes: the rows with the longest of these
// size the columns (widestRows).
function cellTexts(r: DashboardServer, host: HostStatus | undefined, server: Server | undefined, servers: ReadonlyMap<string, Server>, os: string, now: Date): string[] {
  const production = isProduction(server?.environment) || isProduction(r.environment);
  return [
    r.status,
    `${r.name}${production ? "   production  " : ""} ${r.environment}`,
    r.group_name ?? "",
    os,
    "",
    "",
    "",
    String(r.failed_services ?? "–"),
    String(r.unacknowledged_alerts),
    `${sampleAge(r.sampled_at, now)}${canCollect(r, servers) ? "   Collect now  " : ""}`,
    hostView(host, now).text,
  ];
}

const COLUMNS = 11;
// One row's height before the first row is measured.
const ROW_PITCH_GUESS = 24;

// The room of `rows` rows not drawn.
function spacer(key: string, rows: number, pitch: number) {
  if (rows <= 0) return null;
  return (
    <tr key={key} class="dash-spacer" aria-hidden="true">
      <td colSpan={COLUMNS} style={{ height: `${rows * pitch}px` }} />
    </tr>
  );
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
  const rowsNow = useRef(rows);
  rowsNow.current = rows;

  // The rows drawn: those in the window's view and a margin (rowWindow). The view is taken in
  // the window's own coordinates, whichever pane scrolls the screen: what lies outside the
  // window is out of every pane's view too. It is measured again when anything scrolls or the
  // window changes size; a filter key changes only the rows, not the view. A row's height is
  // measured on the first rows drawn and when the window changes size (the rows' texts never
  // wrap, so every row has the same).
  const body = useRef<HTMLTableSectionElement>(null);
  const [view, setView] = useState<RowView>(() => ({ top: 0, height: window.innerHeight, pitch: ROW_PITCH_GUESS }));
  const pitched = useRef(false);
  const measure = (resized: boolean) => {
    const b = body.current;
    if (!b) return;
    const drawn = b.getElementsByClassName("dash-row");
    setView((v) => {
      let pitch = v.pitch;
      const first = drawn[0] as HTMLElement | undefined;
      const last = drawn[drawn.length - 1] as HTMLElement | undefined;
      if (first && last && (resized || !pitched.current)) {
        const h = (last.offsetTop + last.offsetHeight - first.offsetTop) / drawn.length;
        if (h > 0) {
          pitch = h;
          pitched.current = true;
        }
      }
      const next = { top: -b.getBoundingClientRect().top, height: window.innerHeight, pitch };
      const count = rowsNow.current.length;
      const [a, z] = [rowWindow(v, count), rowWindow(next, count)];
      return pitch === v.pitch && a.start === z.start && a.end === z.end ? v : next;
    });
  };
  const shown = summary !== null;
  useLayoutEffect(() => {
    if (!shown) return;
    const scrolled = () => measure(false);
    const resized = () => measure(true);
    measure(false);
    const opts = { capture: true, passive: true } as const;
    document.addEventListener("scroll", scrolled, opts);
    window.addEventListener("resize", resized);
    return () => {
      document.removeEventListener("scroll", scrolled, opts);
      window.removeEventListener("resize", resized);
    };
  }, [shown]);
  const win = rowWindow(view, rows.length);
  // Each server's column texts, read once per summary; the widest of the rows shown size the
  // columns from wherever they are in the list.
  const texts = useMemo(() => new Map((summary?.servers ?? []).map((r) => [r.server_id, cellTexts(r, hosts.get(r.server_id), byId.get(r.server_id), byId, osNames[r.server_id] ?? "", now)])), [summary, hosts, byId, osNames, now]);
  const sizers = useMemo(() => widestRows(rows.map((r) => texts.get(r.server_id) ?? [])), [rows, texts]);
  const above = sizers.filter((i) => i < win.start);
  const below = sizers.filter((i) => i >= win.end);
  const refilter = (status: Status | null, needle: string) => {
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
  const rowActions = useMemo<RowActions>(() => ({ select: (id) => setSelected(Math.max(0, rowsNow.current.findIndex((r) => r.server_id === id))), collect: (row) => void collectRef.current(row) }), []);
  // A row out of view drawn hidden, so that its widths count (see widestRows).
  const sized = (key: string, r: DashboardServer) => <DashRow key={key} row={r} index={null} selected={false} host={hosts.get(r.server_id)} server={byId.get(r.server_id)} servers={byId} os={osNames[r.server_id] ?? ""} now={now} actions={rowActions} />;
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
          <table class="dash-servers" id="dashboard-servers" aria-rowcount={rows.length + 1}>
            <thead>
              <tr aria-rowindex={1}>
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
            <tbody ref={body}>
              {spacer("above", win.start - above.length, view.pitch)}
              {above.map((i, n) => sized(`above-${n}`, rows[i]!))}
              {rows.slice(win.start, win.end).map((r, k) => {
                const i = win.start + k;
                return <DashRow key={i} row={r} index={i} selected={i === current} host={hosts.get(r.server_id)} server={byId.get(r.server_id)} servers={byId} os={osNames[r.server_id] ?? ""} now={now} actions={rowActions} />;
              })}
              {below.map((i, n) => sized(`below-${n}`, rows[i]!))}
              {spacer("below", rows.length - win.end - below.length, view.pitch)}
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
