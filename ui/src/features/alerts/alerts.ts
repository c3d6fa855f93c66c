// The Alerts screen's data apart from its views: the fired alerts with their groups (a head and
// the alerts of the same server stored within 300 s of it), the words of each metric with its
// unit, the filter, and acknowledging one alert or a whole group. The model outlives the screen
// and the lock screen.
import type { AlertDelivery, AlertRule, MaintenanceWindow, OperatorAlert, Runbook, RunbookRun, Server } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";
import { PageModel } from "../../components/page_model";
import { plural } from "../../components/plural";


export const FIRST_LIMIT = 200;
export const MORE_LIMIT = 1000;
export { FOCUS_RELOAD_MS } from "../../components/page_model";

// What the screens read of the page's inventory: names, folders and the production mark.
export interface InventorySource {
  servers(): readonly Server[];
  folders(): readonly string[];
  ensureLoaded(): Promise<void>;
  // Reads the servers again: one saved elsewhere since the first load (the command line, sync,
  // an agent) is named once it is read.
  reload(): Promise<void>;
  subscribe(fn: () => void): () => void;
}

// The servers of these alerts that the inventory does not name and that were not asked for yet
// (each id once, so that a deleted server's alerts read the list again only once); they join
// `asked`.
export function unnamedServers(alerts: readonly Pick<OperatorAlert, "server_id">[], servers: readonly Pick<Server, "id">[], asked: Set<string>): string[] {
  const known = new Set(servers.map((s) => s.id));
  const fresh: string[] = [];
  for (const a of alerts) {
    if (known.has(a.server_id) || asked.has(a.server_id)) continue;
    asked.add(a.server_id);
    fresh.push(a.server_id);
  }
  return fresh;
}

// The metric in words and how its numbers read: a sign after the number, or a noun that takes
// the number's form ("1 failed check").
const METRICS: Record<string, { words: string; unit?: string; noun?: [string, string] }> = {
  cpu_percent: { words: "CPU", unit: " %" },
  mem_percent: { words: "Memory", unit: " %" },
  swap_percent: { words: "Swap", unit: " %" },
  load1: { words: "Load (1 min)", unit: "" },
  max_disk_percent: { words: "Fullest disk", unit: " %" },
  failed_services: { words: "Failed services", noun: ["service", "services"] },
  check_failed: { words: "Health check failures", noun: ["failed check", "failed checks"] },
  host_unreachable: { words: "Unreachable", noun: ["failed check", "failed checks"] },
  host_recovered: { words: "Reachable again" },
  disk_full_days: { words: "Disk full within", noun: ["day", "days"] },
  tls_certificate: { words: "TLS certificate expires within", noun: ["day", "days"] },
};

export function metricWords(metric: string): string {
  return METRICS[metric]?.words ?? metric;
}

export function withUnit(metric: string, value: number): string {
  const m = METRICS[metric];
  const shown = Number.isInteger(value) ? value : Math.round(value * 100) / 100;
  if (m?.noun) return plural(shown, m.noun[0], m.noun[1]);
  return `${shown}${m?.unit ?? ""}`;
}

// "45 s", "12 min", "1 h 30 min": how long a server was down.
export function downtime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  const rest = Math.floor((s % 3600) / 60);
  return rest === 0 ? `${Math.floor(s / 3600)} h` : `${Math.floor(s / 3600)} h ${rest} min`;
}

// The figures beside an alert's words: "CPU: 99.62 % (threshold 80 %)"; a recovery's value is the
// time the server was down, never a count of checks.
export function figuresText(a: Pick<OperatorAlert, "metric" | "value" | "threshold">): string {
  if (a.metric === "host_recovered") return `Reachable again after ${downtime(a.value)} down`;
  // A certificate's value is its days left: below zero it has expired that many days ago.
  if (a.metric === "tls_certificate" && a.value < 0) {
    return `TLS certificate expired ${plural(Math.round(-a.value), "day")} ago (threshold ${withUnit(a.metric, a.threshold)})`;
  }
  return `${metricWords(a.metric)}: ${withUnit(a.metric, a.value)} (threshold ${withUnit(a.metric, a.threshold)})`;
}

export interface AlertRow {
  alert: OperatorAlert;
  // A member whose head is not in the list shows as a head of its own.
  orphan: boolean;
}

export interface AlertGroup {
  head: AlertRow;
  members: AlertRow[];
}

function seen(a: OperatorAlert): string {
  return a.last_seen_at ?? a.fired_at;
}

function newestFirst(a: OperatorAlert, b: OperatorAlert): number {
  const x = seen(a);
  const y = seen(b);
  return x < y ? 1 : x > y ? -1 : 0;
}

// Heads (no group) with their members nested, newest first, in the order of the list.
export function groupAlerts(alerts: readonly OperatorAlert[]): AlertGroup[] {
  const ids = new Set(alerts.map((a) => a.id));
  const groups: AlertGroup[] = [];
  const byHead = new Map<string, AlertGroup>();
  for (const alert of alerts) {
    if (alert.group_id !== null && ids.has(alert.group_id)) continue;
    const group: AlertGroup = { head: { alert, orphan: alert.group_id !== null }, members: [] };
    groups.push(group);
    byHead.set(alert.id, group);
  }
  for (const alert of alerts) {
    if (alert.group_id === null || !ids.has(alert.group_id)) continue;
    byHead.get(alert.group_id)?.members.push({ alert, orphan: false });
  }
  for (const g of groups) g.members.sort((a, b) => newestFirst(a.alert, b.alert));
  return groups;
}

export type Shown = "open" | "all";

// The alerts the filter keeps (open ones, or all; of one server or every one). A kept member whose
// head is not kept shows as a head of its own, "grouped with an earlier alert".
export function filterGroups(groups: readonly AlertGroup[], shown: Shown, serverId: string): AlertGroup[] {
  const keep = (a: OperatorAlert) => (shown === "all" || a.acknowledged_at === null) && (serverId === "" || a.server_id === serverId);
  const out: AlertGroup[] = [];
  for (const g of groups) {
    const members = g.members.filter((m) => keep(m.alert));
    if (keep(g.head.alert)) out.push({ head: g.head, members });
    else for (const m of members) out.push({ head: { alert: m.alert, orphan: true }, members: [] });
  }
  return out;
}

export function countText(groups: readonly AlertGroup[]): string {
  let open = 0;
  let withOpen = 0;
  for (const g of groups) {
    const n = [g.head, ...g.members].filter((r) => r.alert.acknowledged_at === null).length;
    open += n;
    if (n > 0) withOpen += 1;
  }
  return `${plural(open, "open alert")} in ${plural(withOpen, "group")}`;
}

// "In maintenance: {window}", or the note of a window that is gone; nothing outside one.
export function maintenanceText(alert: OperatorAlert, windows: readonly MaintenanceWindow[]): string | null {
  if (alert.maintenance_window_id === null) return null;
  const w = windows.find((x) => x.id === alert.maintenance_window_id);
  return w ? `In maintenance: ${w.name}` : "in a maintenance window since removed";
}

// The run an alert started (or that was refused for it), the newest first in the list.
export function alertRun(alertId: string, runs: readonly RunbookRun[]): RunbookRun | undefined {
  return runs.find((r) => r.trigger === "alert" && r.alert_id === alertId);
}

// "Automatic run: {status}", with the reason of a refused one.
export function automaticRunText(run: RunbookRun): string {
  const text = `Automatic run: ${run.status.replace(/_/g, " ")}`;
  const reason = run.status === "denied" ? run.results[0]?.stderr : undefined;
  return reason ? `${text} (${reason})` : text;
}

export interface AlertsView {
  loaded: boolean;
  loading: boolean;
  alerts: readonly OperatorAlert[];
  rules: readonly AlertRule[];
  windows: readonly MaintenanceWindow[];
  runbooks: readonly Runbook[];
  // The newest runs, for the runs alerts started; empty when they cannot be read.
  runs: readonly RunbookRun[];
  // Where each alert went, channel by channel; empty when it cannot be read.
  deliveries: readonly AlertDelivery[];
  error: CommandError | null;
  // "Acknowledge group" under way: done of total.
  progress: { done: number; total: number } | null;
}

export class AlertsModel extends PageModel {
  view: AlertsView = { loaded: false, loading: false, alerts: [], rules: [], windows: [], runbooks: [], runs: [], deliveries: [], error: null, progress: null };
  shown: Shown = "open";
  serverId = "";
  limit = FIRST_LIMIT;
  selected = 0;
  foldedGroups = new Set<string>();
  // From performance.now(): the latest load's reply, and the first frame that showed it.
  marks: { replied: number; rendered: number | null } | null = null;

  constructor(
    readonly client: Client,
    now: () => number = () => Date.now(),
  ) {
    super(now, "join", -Infinity);
  }

  groups(): AlertGroup[] {
    return filterGroups(groupAlerts(this.view.alerts), this.shown, this.serverId);
  }

  rule(id: string): AlertRule | undefined {
    return this.view.rules.find((r) => r.id === id);
  }
  runbookName(rule: AlertRule | undefined): string | null {
    if (!rule?.runbook) return null;
    const id = rule.runbook.runbook_id;
    return this.view.runbooks.find((r) => r.id === id)?.name ?? id;
  }

  protected async read(): Promise<void> {
    this.view = { ...this.view, loading: true };
    this.changed();
    try {
      const [alerts, rules, windows, runbooks, runs, deliveries] = await Promise.all([
        this.client.call("operator_alerts_list", { limit: this.limit }),
        this.client.call("alert_rules_list"),
        this.client.call("maintenance_windows_list"),
        this.client.call("runbooks_list"),
        this.client.call("runbook_runs_list", { limit: 500 }).catch((): RunbookRun[] => []),
        this.client.call("alert_deliveries_list", { limit: this.limit }).catch((): AlertDelivery[] => []),
      ]);
      this.marks = { replied: typeof performance !== "undefined" ? performance.now() : 0, rendered: null };
      this.view = { ...this.view, loaded: true, loading: false, alerts, rules, windows, runbooks, runs, deliveries, error: null };
    } catch (e) {
      this.view = { ...this.view, loading: false, error: decodeError(e) };
    }
  }

  showMore(): Promise<void> {
    this.limit = MORE_LIMIT;
    return this.load();
  }

  setShown(shown: Shown): void {
    this.shown = shown;
    this.selected = 0;
    this.changed();
  }
  setServer(id: string): void {
    this.serverId = id;
    this.selected = 0;
    this.changed();
  }

  async acknowledge(id: string): Promise<void> {
    try {
      await this.client.call("operator_alert_acknowledge", { id });
    } catch (e) {
      this.view = { ...this.view, error: decodeError(e) };
    }
    await this.load();
  }

  // The group's open alerts one by one, with the count done so far; the list is read again after.
  async acknowledgeGroup(group: AlertGroup): Promise<void> {
    const open = [group.head, ...group.members].filter((r) => r.alert.acknowledged_at === null).map((r) => r.alert.id);
    this.view = { ...this.view, progress: { done: 0, total: open.length } };
    this.changed();
    try {
      let done = 0;
      for (const id of open) {
        await this.client.call("operator_alert_acknowledge", { id });
        done += 1;
        this.view = { ...this.view, progress: { done, total: open.length } };
        this.changed();
      }
    } catch (e) {
      this.view = { ...this.view, error: decodeError(e) };
    }
    this.view = { ...this.view, progress: null };
    await this.load();
  }
}

let model: AlertsModel | null = null;

// The page's one model; it reads again on "operator-alerts-changed", on focus and after an unlock.
export function alertsModel(client: Client): AlertsModel {
  if (model && model.client === client) return model;
  const m = new AlertsModel(client);
  model = m;
  client.on("operator-alerts-changed", () => {
    if (m.view.loaded) void m.load();
  });
  if (typeof window !== "undefined") {
    window.addEventListener("focus", () => {
      if (m.view.loaded) void m.focused();
    });
  }
  return m;
}
