// The Server inspection screen's logic: the process table's sort and filter, the signal
// confirmation and the production rule, which service actions ask first, the disk usage's path
// bar and bars, and the texts of a stopped scan.
import type { DiskUsage, ProcessRow, ServiceUnit } from "@klv/commands";
import { isProduction } from "../../components/server_filter";

export type InspectTab = "processes" | "services" | "disk" | "network" | "vpn";
export const TABS: { id: InspectTab; label: string }[] = [
  { id: "processes", label: "Processes" },
  { id: "services", label: "Services" },
  { id: "disk", label: "Disk usage" },
  { id: "network", label: "Network" },
  { id: "vpn", label: "VPN" },
];

// At most this many rows of a table are in the page at once.
export const ROW_LIMIT = 200;
export const LOG_LINES = 200;

export type ProcessSort = "pid" | "user" | "cpu" | "mem" | "rss" | "elapsed" | "command";

const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// The rows whose user or command line holds every word of the filter (case ignored), sorted;
// numbers largest first, texts in order.
export function processRows(rows: readonly ProcessRow[], filter: string, sort: ProcessSort): ProcessRow[] {
  const words = asciiLower(filter).split(/\s+/).filter((w) => w !== "");
  const kept = words.length === 0 ? [...rows] : rows.filter((r) => {
    const hay = asciiLower(`${r.pid} ${r.user} ${r.args || r.comm}`);
    return words.every((w) => hay.includes(w));
  });
  const key: Record<ProcessSort, (r: ProcessRow) => number | string> = {
    pid: (r) => r.pid,
    user: (r) => r.user,
    cpu: (r) => -r.cpu,
    mem: (r) => -r.mem,
    rss: (r) => -r.rss_kb,
    elapsed: (r) => -r.elapsed_secs,
    command: (r) => r.args || r.comm,
  };
  const k = key[sort];
  return kept.sort((a, b) => {
    const x = k(a), y = k(b);
    if (x < y) return -1;
    if (x > y) return 1;
    return a.pid - b.pid;
  });
}

export function elapsedText(secs: number): string {
  const d = Math.floor(secs / 86400), h = Math.floor((secs % 86400) / 3600), m = Math.floor((secs % 3600) / 60), s = secs % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return d > 0 ? `${d}-${two(h)}:${two(m)}:${two(s)}` : h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export type SignalName = "TERM" | "KILL";

export interface SignalQuestion {
  text: string;
  warning: string | null;
  // The words the user ticks before the button works (a production server), or nothing.
  production: string | null;
}

export function signalQuestion(signal: SignalName, row: Pick<ProcessRow, "pid" | "comm" | "user">, server: { name: string; environment: string }): SignalQuestion {
  return {
    text: `Send ${signal} to process ${row.pid} (${row.comm}) of ${row.user} on ${server.name}?`,
    warning: signal === "KILL" ? "KILL ends it at once; it cannot save its work." : null,
    production: isProduction(server.environment) ? `${server.name} is a production server. I confirm.` : null,
  };
}

// The signal may be sent: on a production server only once the confirmation is ticked.
export function canSend(question: SignalQuestion, ticked: boolean): boolean {
  return question.production === null || ticked;
}

export type ServiceAction = "start" | "stop" | "restart" | "reload" | "enable" | "disable";
export const SERVICE_ACTIONS: { id: ServiceAction; label: string }[] = [
  { id: "start", label: "Start" },
  { id: "stop", label: "Stop" },
  { id: "restart", label: "Restart" },
  { id: "reload", label: "Reload" },
  { id: "enable", label: "Enable" },
  { id: "disable", label: "Disable" },
];

// Stop, Restart and Disable take a service away, so they ask first; the others run at once.
export function serviceQuestion(action: ServiceAction, unit: string, server: string): string | null {
  if (action !== "stop" && action !== "restart" && action !== "disable") return null;
  const label = SERVICE_ACTIONS.find((a) => a.id === action)!.label;
  return `${label} ${unit} on ${server}?`;
}

// The service manager the inventory found, in words.
const MANAGERS: Record<string, string> = {
  systemd: "systemd",
  "systemd-not-running": "systemd is installed but not running here, so its services cannot be listed",
  openrc: "OpenRC (its services are not listed here)",
  runit: "runit (its services are not listed here)",
  sysv: "SysV init scripts (not listed here)",
  unknown: "No service manager found",
};
export function managerText(manager: string): string {
  return MANAGERS[manager] ?? manager;
}

export function serviceRows(units: readonly ServiceUnit[], filter: string): ServiceUnit[] {
  const words = asciiLower(filter).split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return [...units];
  return units.filter((u) => {
    const hay = asciiLower(`${u.name} ${u.description} ${u.active_state ?? ""} ${u.sub_state ?? ""}`);
    return words.every((w) => hay.includes(w));
  });
}

export function failedUnits(units: readonly ServiceUnit[]): ServiceUnit[] {
  return units.filter((u) => u.active_state === "failed");
}

// The folders from "/" down to `path`, each with the path that opens it.
export function pathBar(path: string): { label: string; path: string }[] {
  const parts = path.split("/").filter((p) => p !== "");
  const out = [{ label: "/", path: "/" }];
  let at = "";
  for (const p of parts) {
    at += `/${p}`;
    out.push({ label: p, path: at });
  }
  return out;
}

export function sizeText(kb: number): string {
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = kb;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
}

export interface DiskBar {
  path: string;
  name: string;
  size_kb: number;
  share: number; // 0..1 of the largest
}

// The entries largest first, each with its share of the largest.
export function diskBars(usage: Pick<DiskUsage, "entries">): DiskBar[] {
  const sorted = [...usage.entries].sort((a, b) => b.size_kb - a.size_kb || (a.path < b.path ? -1 : 1));
  const top = sorted[0]?.size_kb ?? 0;
  return sorted.map((e) => ({ path: e.path, name: e.path.split("/").filter((p) => p).pop() ?? e.path, size_kb: e.size_kb, share: top > 0 ? e.size_kb / top : 0 }));
}

export function stoppedText(stopped: string | null): string | null {
  if (stopped === null) return null;
  if (stopped === "cancelled") return "Cancelled; what was measured so far is shown.";
  if (stopped === "timed_out") return "Timed out; what was measured so far is shown.";
  return `Stopped (${stopped}); what was measured so far is shown.`;
}

export { FollowedLog } from "../../components/followed_log";
