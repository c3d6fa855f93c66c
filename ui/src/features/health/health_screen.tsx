// The Health screen: a server's health snapshot on demand (Collect now, recorded; Live, not
// recorded), its recorded history as charts over 1 h to 7 d with the holes where it was not
// sampled, and when each disk reaches 90 % and 100 %. Every text from the server is shown as
// text.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { MonitorStatus } from "@klv/commands";
import type { DiskForecast, HealthSnapshot, Server } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { percentText, plainText, rateText } from "../../components/chart_format";
import { useScreenActions, useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { handleHealth } from "../../components/health_hub";
import { ServerChoice } from "../../components/server_choice";
import { isProductionServer } from "../../components/server_filter";
import { useSubscription } from "../../components/subscription";
import { TimeChart } from "../../components/time_chart";
import { forecastWords, healthModel, kibText, RANGES, rangeSecs, uptimeWords, type HealthModel } from "./health";
import { listeningRows } from "./ports";

// The inventory as the frame gives it.
export interface HealthInventory {
  servers(): readonly Server[];
  ensureLoaded(): Promise<void>;
  subscribe(fn: () => void): () => void;
}

export function routeHealth(client: Client, openScreen: (id: "health") => void): () => void {
  return handleHealth((r) => {
    healthModel(client).choose(r.serverId);
    openScreen("health");
  });
}

// The palette's "Collect health now": the chosen server, recorded.
export function collectNow(client: Client): void {
  void healthModel(client).collect();
}

function sshServers(servers: readonly Server[], filter: string): Server[] {
  const f = filter.trim().toLowerCase();
  return servers.filter((s) => s.protocols.includes("ssh") && (f === "" || s.name.toLowerCase().includes(f) || s.host.toLowerCase().includes(f)));
}

export function HealthScreen({ inventory }: { inventory: HealthInventory }) {
  const shell = useShell();
  const model = useMemo(() => healthModel(shell.client), [shell.client]);
  useSubscription(model);
  useSubscription(inventory);
  useEffect(() => {
    void inventory.ensureLoaded();
    if (model.serverId) void model.read();
    if (typeof navigator !== "undefined" && navigator.webdriver) {
      const w = window as unknown as { __klvTest?: Record<string, unknown> };
      Object.defineProperty((w.__klvTest ??= {}), "health", { configurable: true, enumerable: true, get: () => model.testView() });
    }
    return () => model.live.stop();
  }, [model]);
  // What the background monitor says of the server, read again whenever it records something.
  const [monitor, setMonitor] = useState<MonitorStatus | null>(null);
  useEffect(() => {
    const readMonitor = () => shell.client.call("health_monitor_status").then(setMonitor, () => undefined);
    void readMonitor();
    return shell.client.on("health-monitor-changed", () => {
      void readMonitor();
      if (model.serverId) void model.read();
    });
  }, [model]);
  const root = useRef<HTMLElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!root.current?.isConnected || document.querySelector(".dialog")) return;
      if (e.key === "Enter" && e.ctrlKey) {
        e.preventDefault();
        void model.collect();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [model]);
  const interval = shell.settings?.health_refresh_interval_ms ?? 3000;
  useScreenActions([
    { id: "health-live", title: model.live.active ? "Stop live health" : "Live health", group: "Health", run: () => model.toggleLive(interval) },
  ]);
  const servers = inventory.servers();
  const server = servers.find((s) => s.id === model.serverId) ?? null;
  const taken = model.snapshot();
  return (
    <section class="screen health-screen" id="health" aria-label="Health" ref={root}>
      <header class="screen-head">
        <h2>Health</h2>
        {server && (
          <span id="health-server-name">
            {server.name} {isProductionServer(server) && <span class="badge production">production</span>}{" "}
            <span class="muted" id="health-os-name">
              {taken?.snapshot.os_name ?? model.osNames[server.id] ?? ""}
            </span>{" "}
            {monitor && monitor.state === "running" && (
              <span class="muted" id="health-monitored">
                {monitor.hosts.some((h) => h.server_id === server.id) ? `monitored every ${monitor.interval_secs} s` : "not monitored (no alert rule covers this server)"}
              </span>
            )}
          </span>
        )}
        <div class="actions">
          <button type="button" id="health-collect" class="primary" disabled={!server || model.collecting} title="Ctrl+Enter" onClick={() => void model.collect()}>
            {model.collecting ? "Collecting…" : "Collect now"}
          </button>
          {model.collecting && (
            <button type="button" id="health-stop" disabled={model.stopping} onClick={() => void model.stop()}>
              {model.stopping ? "Stopping…" : "Stop"}
            </button>
          )}
          <button type="button" id="health-live" aria-pressed={model.live.active} disabled={!server} onClick={() => model.toggleLive(interval)}>
            {model.live.active ? "Stop live" : "Live"}
          </button>
          {taken && (
            <span class="muted" id="health-took">
              {taken.live ? "live, not recorded · " : ""}took {taken.tookMs} ms
            </span>
          )}
        </div>
      </header>
      <ServerChoice id="health-server" servers={servers} chosen={model.serverId} onChoose={(id) => model.choose(id)} match={sshServers} production={isProductionServer} />
      <ErrorLine error={model.error} />
      {!server ? (
        <p class="muted" id="health-empty">
          Choose an SSH server to see its health.
        </p>
      ) : (
        <div class="health-body">
          {taken ? <Snapshot snapshot={taken.snapshot} /> : <p class="muted">No snapshot taken in this window yet: Collect now takes one.</p>}
          <History model={model} />
          <Forecasts forecasts={model.forecasts} />
        </div>
      )}
    </section>
  );
}

function Bar({ id, label, percent, detail }: { id: string; label: string; percent: number; detail: string }) {
  return (
    <div class="health-bar" id={id}>
      <span class="label">{label}</span>
      <span class="bar">
        <span class="fill" style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
      </span>
      <span class="value">
        {percent.toFixed(1)} % · {detail}
      </span>
    </div>
  );
}

function Snapshot({ snapshot: s }: { snapshot: HealthSnapshot }) {
  return (
    <section class="health-snapshot" id="health-snapshot" aria-label="Snapshot">
      <h3>Snapshot</h3>
      {s.warnings.length > 0 && (
        <ul class="health-warnings" id="health-warnings" role="alert">
          {s.warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      )}
      {!s.rates_available && (
        <p class="muted" id="health-no-rates">
          first collection since start: rates come with the next one
        </p>
      )}
      <dl class="health-facts">
        <dt>OS</dt>
        <dd id="health-os">{s.os_name}</dd>
        <dt>Kernel</dt>
        <dd id="health-kernel">{s.kernel}</dd>
        <dt>Host name</dt>
        <dd id="health-hostname">{s.hostname}</dd>
        <dt>Architecture</dt>
        <dd>{s.arch}</dd>
        <dt>CPU</dt>
        <dd id="health-cpu">
          {s.cpu_model || "unknown model"} × {s.cpu_count}
          {s.rates_available ? ` · ${s.cpu_percent.toFixed(1)} % busy` : ""}
        </dd>
        <dt>Uptime</dt>
        <dd>{uptimeWords(s.uptime_secs)}</dd>
        <dt>Load</dt>
        <dd id="health-load">
          {s.load1.toFixed(2)} {s.load5.toFixed(2)} {s.load15.toFixed(2)} · {s.procs_running} running of {s.procs_total}
        </dd>
        <dt>Service manager</dt>
        <dd>{s.service_manager}</dd>
        <dt>Container engine</dt>
        <dd>{s.container_engine || "none"}</dd>
        {s.rates_available && (
          <>
            <dt>Network</dt>
            <dd id="health-net">
              receive {rateText(s.net_rx_rate)} · send {rateText(s.net_tx_rate)}
            </dd>
          </>
        )}
      </dl>
      <Bar id="health-mem" label="Memory" percent={s.mem_percent} detail={`${kibText(s.mem_used_kb)} of ${kibText(s.mem_total_kb)}${s.mem_available_estimated ? " (estimated)" : ""}`} />
      <Bar id="health-swap" label="Swap" percent={s.swap_percent} detail={`${kibText(s.swap_used_kb)} of ${kibText(s.swap_total_kb)}`} />
      <h4>Disks</h4>
      <table class="entries" id="health-disks">
        <thead>
          <tr>
            <th>Mount</th>
            <th>Filesystem</th>
            <th>Size</th>
            <th>Used</th>
            <th>Use</th>
            <th>Inodes</th>
          </tr>
        </thead>
        <tbody>
          {s.disks.map((d, i) => (
            <tr key={i} data-mount={d.mount}>
              <td class="mono">{d.mount}</td>
              <td class="mono">{d.filesystem}</td>
              <td data-kb={d.size_kb}>{kibText(d.size_kb)}</td>
              <td>{kibText(d.used_kb)}</td>
              <td>{d.use_percent} %</td>
              <td>{d.inode_percent === null ? "–" : `${d.inode_percent.toFixed(1)} %`}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <h4>Interfaces</h4>
      <table class="entries" id="health-interfaces">
        <thead>
          <tr>
            <th>Name</th>
            <th>Receive</th>
            <th>Send</th>
          </tr>
        </thead>
        <tbody>
          {s.interfaces.map((n, i) => (
            <tr key={i}>
              <td class="mono">{n.name}</td>
              {n.counted ? (
                <>
                  <td>{rateText(n.rx_rate)}</td>
                  <td>{rateText(n.tx_rate)}</td>
                </>
              ) : (
                <td colSpan={2} class="muted">
                  not counted
                </td>
              )}
            </tr>
          ))}
        </tbody>
      </table>
      <div class="health-two">
        <Processes id="health-top-cpu" title="Top processes by CPU" rows={s.top_cpu} />
        <Processes id="health-top-mem" title="Top processes by memory" rows={s.top_mem} />
      </div>
      <h4>Listening sockets</h4>
      <ListeningSockets lines={s.listening_ports} />
      <h4>Failed units</h4>
      {s.failed_services.length ? (
        <ul id="health-failed">
          {s.failed_services.map((u, i) => (
            <li key={i} class="mono">
              {u}
            </li>
          ))}
        </ul>
      ) : (
        <p class="muted" id="health-failed">
          none
        </p>
      )}
    </section>
  );
}

function ListeningSockets({ lines }: { lines: readonly string[] }) {
  const rows = listeningRows(lines);
  if (rows.length === 0)
    return (
      <p class="muted" id="health-ports">
        none listed
      </p>
    );
  return (
    <table class="entries health-ports" id="health-ports">
      <thead>
        <tr>
          <th>Protocol</th>
          <th>Address</th>
          <th>Port</th>
          <th>Program</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) =>
          "socket" in r ? (
            <tr key={i}>
              <td>{r.socket.protocol}</td>
              <td class="mono">{r.socket.address}</td>
              <td class="mono">{r.socket.port}</td>
              <td class="mono">{r.socket.program}</td>
            </tr>
          ) : (
            <tr key={i}>
              <td colSpan={4} class="mono">
                {r.raw}
              </td>
            </tr>
          ),
        )}
      </tbody>
    </table>
  );
}

function Processes({ id, title, rows }: { id: string; title: string; rows: HealthSnapshot["top_cpu"] }) {
  return (
    <div>
      <h4>{title}</h4>
      <table class="entries" id={id}>
        <thead>
          <tr>
            <th>PID</th>
            <th>Command</th>
            <th>CPU %</th>
            <th>Mem %</th>
          </tr>
        </thead>
        <tbody>
          {rows.slice(0, 10).map((p, i) => (
            <tr key={i}>
              <td>{p.pid}</td>
              <td class="mono">{p.command}</td>
              <td>{p.cpu}</td>
              <td>{p.mem}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function History({ model }: { model: HealthModel }) {
  const series = model.series();
  const to = Date.now() / 1000;
  const range = { from: to - rangeSecs(model.range), to };
  return (
    <section class="health-history" id="health-history" aria-label="History">
      <h3>
        History{" "}
        <span class="tabs-inline" role="tablist">
          {RANGES.map((r) => (
            <button type="button" role="tab" key={r.id} id={`health-range-${r.id}`} aria-selected={model.range === r.id} onClick={() => model.setRange(r.id)}>
              {r.label}
            </button>
          ))}
        </span>
      </h3>
      {series.x.length === 0 ? (
        <p class="muted" id="health-history-empty">
          No recorded samples yet: collect twice, or turn on background monitoring
        </p>
      ) : (
        <div class="health-charts">
          <TimeChart id="health-chart-cpu" title="CPU %" x={series.x} series={[{ label: "CPU", values: series.cpu }]} unit={percentText} range={range} />
          <TimeChart id="health-chart-mem" title="Memory and swap %" x={series.x} series={[{ label: "Memory", values: series.mem }, { label: "Swap", values: series.swap }]} unit={percentText} range={range} />
          <TimeChart id="health-chart-load" title="Load (1 min)" x={series.x} series={[{ label: "Load", values: series.load }]} unit={plainText} range={range} />
          <TimeChart id="health-chart-net" title="Network" x={series.x} series={[{ label: "Receive", values: series.rx }, { label: "Send", values: series.tx }]} unit={rateText} range={range} />
          <TimeChart id="health-chart-disk" title="Fullest disk %" x={series.x} series={[{ label: "Fullest disk", values: series.disk }]} unit={percentText} range={range} />
          <TimeChart id="health-chart-failed" title="Failed services" x={series.x} series={[{ label: "Failed", values: series.failed }]} unit={plainText} range={range} />
        </div>
      )}
    </section>
  );
}

function Forecasts({ forecasts }: { forecasts: readonly DiskForecast[] }) {
  return (
    <section class="health-forecasts" aria-label="Disk forecasts">
      <h3>Disk forecasts</h3>
      {forecasts.length === 0 ? (
        <p class="muted" id="health-forecasts-empty">
          No recorded disk use yet.
        </p>
      ) : (
        <table class="entries" id="health-forecasts">
          <thead>
            <tr>
              <th>Mount</th>
              <th>Latest</th>
              <th>Full</th>
              <th>90 %</th>
              <th>Confidence</th>
              <th>Growth</th>
              <th>Span</th>
              <th>Hourly points</th>
            </tr>
          </thead>
          <tbody>
            {forecasts.map((f, i) => {
              const w = forecastWords(f);
              return (
                <tr key={i} data-mount={f.mount} data-status={f.status}>
                  <td class="mono">{f.mount}</td>
                  <td>{w.latest}</td>
                  <td class="full">{w.full}</td>
                  <td class="ninety">{w.ninety}</td>
                  <td class="confidence">{w.confidence}</td>
                  <td>{w.growth}</td>
                  <td>{w.span}</td>
                  <td>{w.points}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}
