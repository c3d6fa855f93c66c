// The Dashboard's data apart from its view: the tiles and the filters they set, the monitor's
// line, how old a sample is, the rows a filter keeps, which of them the table draws, and whether
// a new summary changes what the table shows (a refresh that changes nothing draws nothing again).
import type { DashboardServer, DashboardSummary, MonitorStatus, HostStatus, OperatorAlert, Server } from "@klv/commands";
import { localTime } from "../../components/dates";
import { ftpOnly } from "../../components/server_address";

export type Status = "healthy" | "warning" | "critical" | "unknown" | "stale";
export const STATUSES: readonly Status[] = ["healthy", "warning", "critical", "unknown", "stale"];

export const REFRESH_MS = 30_000;
export const FOCUS_RELOAD_MS = 2000;
export const COALESCE_MS = 250;

export interface Tile {
  id: string;
  label: string;
  value: number;
  // What a click does: filter the table by a status, or open a screen.
  action: { filter: Status | null } | { open: "alerts" | "tunnels" };
}

export function tiles(s: DashboardSummary): Tile[] {
  const out: Tile[] = [{ id: "total", label: "Servers", value: s.servers_total, action: { filter: null } }];
  for (const status of STATUSES) out.push({ id: status, label: status.charAt(0).toUpperCase() + status.slice(1), value: s[status], action: { filter: status } });
  out.push({ id: "alerts", label: "Unacknowledged alerts", value: s.unacknowledged_alerts, action: { open: "alerts" } });
  out.push({ id: "tunnels-active", label: "Tunnels active", value: s.active_tunnels, action: { open: "tunnels" } });
  out.push({ id: "tunnels-failed", label: "Tunnels failed", value: s.failed_tunnels, action: { open: "tunnels" } });
  return out;
}

// The monitor's line: its text and the action it offers.
export interface MonitorLine {
  text: string;
  action: "turn-on" | "add-rule" | null;
}

export function monitorLine(m: MonitorStatus | null, now: Date): MonitorLine {
  if (!m || m.state === "off") return { text: "Background monitoring is off", action: "turn-on" };
  if (m.state === "paused") return { text: "Paused while the workspace is locked", action: null };
  if (m.state === "no_rules" || m.hosts.length === 0) return { text: "No server is monitored: add an alert rule", action: "add-rule" };
  const failing = m.hosts.filter((h) => h.state === "failing" || h.state === "unreachable" || h.state === "denied").length;
  const last = m.last_pass_at ? sampleAge(m.last_pass_at, now) : "not yet";
  const late = passOverdue(m, now) ? ", overdue" : "";
  return { text: `Checking ${m.hosts.length} servers every ${m.interval_secs} s · last pass ${last}${late} · ${failing} failing`, action: null };
}

// Whether the monitor's passes have stopped coming: the last one ended longer ago than twice the
// interval, and at least the interval and a minute (a pass may wait that long on its probes).
export function passOverdue(m: MonitorStatus, now: Date): boolean {
  if (m.state !== "running" || !m.last_pass_at) return false;
  const t = Date.parse(m.last_pass_at);
  if (Number.isNaN(t)) return false;
  const limit = Math.max(2 * m.interval_secs, m.interval_secs + 60);
  return (now.getTime() - t) / 1000 > limit;
}

export function offlineBanner(m: MonitorStatus | null): string | null {
  if (!m || !m.device_offline_since) return null;
  return `This device seems to be offline since ${localTime(m.device_offline_since)}: none of the monitored servers answered, nor did the account service`;
}

// "never", "just now", "2 min ago", "3 h ago", "2 days ago".
// When a recent alert was last seen: the list is in that order (a repeat brings its alert to the
// top), so its time is the last firing's, with the count of a folded one.
export function recentAlertWhen(a: Pick<OperatorAlert, "fired_at" | "last_seen_at" | "count">): string {
  const when = localTime(a.last_seen_at ?? a.fired_at);
  return a.count > 1 ? `${when} (×${a.count})` : when;
}

// Whether "Collect now" can run for a row: the probe needs SSH, which an FTP-only server has not.
export function canCollect(row: Pick<DashboardServer, "status" | "server_id">, servers: ReadonlyMap<string, Pick<Server, "protocols">>): boolean {
  if (row.status !== "unknown" && row.status !== "stale") return false;
  const server = servers.get(row.server_id);
  return !server || !ftpOnly(server);
}

// Samples are kept at least this far apart: a collection sooner after the last one is not stored.
export const SAMPLE_SPACING_SECS = 30;

// What Collect now says when the collection it starts cannot be stored: the server's last sample
// is under 30 s old. Null when it can be.
export function collectNote(row: Pick<DashboardServer, "name" | "sampled_at">, now: Date): string | null {
  if (!row.sampled_at) return null;
  const t = Date.parse(row.sampled_at);
  if (Number.isNaN(t)) return null;
  const secs = Math.floor((now.getTime() - t) / 1000);
  if (secs < 0 || secs >= SAMPLE_SPACING_SECS) return null;
  const wait = SAMPLE_SPACING_SECS - secs;
  return `Nothing new was stored for ${row.name}: its last sample is ${secs} s old, and samples are kept at least ${SAMPLE_SPACING_SECS} s apart. Collect again in ${wait} s.`;
}

export function sampleAge(at: string | null, now: Date): string {
  if (!at) return "never";
  const t = Date.parse(at);
  if (Number.isNaN(t)) return "never";
  const secs = Math.max(0, Math.floor((now.getTime() - t) / 1000));
  if (secs < 60) return "just now";
  if (secs < 3600) return `${Math.floor(secs / 60)} min ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)} h ago`;
  const days = Math.floor(secs / 86400);
  return `${days} ${days === 1 ? "day" : "days"} ago`;
}

// The rows a status filter and a text (name or group, any case) keep, in the summary's order.
export function filterRows(rows: readonly DashboardServer[], status: Status | null, text: string): DashboardServer[] {
  const needle = text.trim().toLowerCase();
  return rows.filter((r) => (status === null || r.status === status) && (needle === "" || r.name.toLowerCase().includes(needle) || (r.group_name ?? "").toLowerCase().includes(needle)));
}

// The table draws only the rows in view and a margin of MARGIN_ROWS on each side (a key in the
// filter or a step of the scroll costs those rows, not the whole list); spacer rows stand for the
// others. The view is given from the table body's top: `top` is how far the view's top edge lies
// below it (negative while the table starts lower down), `height` the view's height, `pitch` one
// row's height, all in pixels.
export const MARGIN_ROWS = 6;
export interface RowView {
  top: number;
  height: number;
  pitch: number;
}
export function rowWindow(v: RowView, count: number): { start: number; end: number } {
  const pitch = v.pitch > 0 ? v.pitch : 1;
  const first = Math.floor(Math.max(0, v.top) / pitch);
  const last = Math.ceil(Math.max(0, v.top + v.height) / pitch);
  const span = last - first + 2 * MARGIN_ROWS;
  const end = Math.min(count, last + MARGIN_ROWS);
  // A list that became shorter than where the view was is scrolled back to its end by the
  // browser: its last rows are the ones to draw meanwhile.
  if (end <= first) return { start: Math.max(0, count - span), end: count };
  return { start: Math.max(0, first - MARGIN_ROWS), end };
}

// The rows that size the table's columns: for each column, the row whose text there is longest
// (the first such). The table lays its columns out from the rows it holds, so these are drawn
// (hidden, in the spacers' place) while out of view, and the columns keep the widths the whole
// list gives them as the view moves.
export function widestRows(texts: readonly (readonly string[])[]): number[] {
  const best: number[] = [];
  const length: number[] = [];
  texts.forEach((row, i) =>
    row.forEach((t, c) => {
      if (length[c] === undefined || t.length > length[c]!) {
        length[c] = t.length;
        best[c] = i;
      }
    }),
  );
  return [...new Set(best)].sort((a, b) => a - b);
}

// Whether the new summary differs from the one drawn (as its JSON text).
export function summaryChanged(drawn: string | null, next: DashboardSummary): { changed: boolean; text: string } {
  const text = JSON.stringify(next);
  return { changed: text !== drawn, text };
}

// The monitor's view of one server: its state and when it is checked next.
export function hostView(h: HostStatus | undefined, now: Date): { text: string; title: string } {
  if (!h) return { text: "not monitored", title: "" };
  let text: string = h.state;
  if (h.next_check_at) {
    const secs = Math.max(0, Math.round((Date.parse(h.next_check_at) - now.getTime()) / 1000));
    text += secs < 60 ? ` · next in ${secs} s` : ` · next in ${Math.round(secs / 60)} min`;
  }
  return { text, title: h.last_error ?? "" };
}

export function bar(value: number | null): number {
  if (value === null || Number.isNaN(value)) return 0;
  return Math.max(0, Math.min(100, value));
}
