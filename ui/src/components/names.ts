// How the things an operator saves are named in words wherever a screen mentions them: a tunnel
// by its forward, an alert rule by its condition, a recording by its title and start. The
// features' own screens and the audit log's targets use the same words.
import type { AlertRule, RecordingSummary, Tunnel } from "@klv/commands";
import { localTime } from "./dates";

export type MetricClass = "value" | "failed_checks" | "disk_forecast" | "tls_certificate";

export const METRIC_CHOICES: readonly { metric: string; label: string; cls: MetricClass }[] = [
  { metric: "cpu_percent", label: "CPU (%)", cls: "value" },
  { metric: "mem_percent", label: "Memory (%)", cls: "value" },
  { metric: "swap_percent", label: "Swap (%)", cls: "value" },
  { metric: "load1", label: "Load (1 min)", cls: "value" },
  { metric: "max_disk_percent", label: "Fullest disk (%)", cls: "value" },
  { metric: "failed_services", label: "Failed services", cls: "value" },
  { metric: "check_failed", label: "Health check failures", cls: "failed_checks" },
  { metric: "host_unreachable", label: "Unreachable", cls: "failed_checks" },
  { metric: "disk_full_days", label: "Disk forecast", cls: "disk_forecast" },
  { metric: "tls_certificate", label: "TLS certificate", cls: "tls_certificate" },
];

export function metricClass(metric: string): MetricClass {
  return METRIC_CHOICES.find((m) => m.metric === metric)?.cls ?? "value";
}

// The forward as the backend's tunnel_spec writes it: "local 127.0.0.1:8080 -> db:5432".
export function forwardText(t: Pick<Tunnel, "type" | "local_host" | "local_port" | "remote_host" | "remote_port">): string {
  const local = `${t.local_host ?? "127.0.0.1"}:${t.local_port}`;
  if (t.remote_host && t.remote_port) return `${t.type} ${local} -> ${t.remote_host}:${t.remote_port}`;
  return `${t.type} ${local}`;
}

const COMPARISON_WORDS: Record<string, string> = { gt: "above", gte: "at or above", lt: "below", lte: "at or below" };
const VALUE_UNITS: Record<string, string> = {
  cpu_percent: "%",
  mem_percent: "%",
  swap_percent: "%",
  max_disk_percent: "%",
  load1: "",
  failed_services: " services",
};

// The condition in words: "CPU (%) above 90% over 3 samples", "at least 2 failed checks".
export function conditionText(rule: Pick<AlertRule, "metric" | "comparison" | "threshold" | "consecutive_samples">): string {
  const label = METRIC_CHOICES.find((m) => m.metric === rule.metric)?.label ?? rule.metric;
  const cls = metricClass(rule.metric);
  const t = rule.threshold;
  if (cls === "failed_checks") return `${label}: at least ${t} failed check${t === 1 ? "" : "s"}`;
  if (cls === "disk_forecast") return `Disk full within ${t} day${t === 1 ? "" : "s"}`;
  if (cls === "tls_certificate") return `TLS certificate expires within ${t} days`;
  const words = COMPARISON_WORDS[rule.comparison] ?? rule.comparison;
  const n = rule.consecutive_samples;
  return `${label} ${words} ${t}${VALUE_UNITS[rule.metric] ?? ""} over ${n} sample${n === 1 ? "" : "s"}`;
}

// A recording as the Recordings screen names it: "rec-web of 12/28/2026, 09:10:38 AM".
export function recordingText(r: Pick<RecordingSummary, "title" | "started_at">): string {
  return `${r.title} of ${localTime(r.started_at)}`;
}
