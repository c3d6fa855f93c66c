// The Alert rules screen's data apart from its views: the editor's form, whose inputs follow the
// metric's class (so most refusals cannot be typed), the form as the `AlertRuleInput` the backend
// reads, and the rule in words. The form outlives the screen and the lock screen.
import type { AlertRule, AlertRuleInputIn, Runbook } from "@klv/commands";

export { METRIC_CHOICES, metricClass, type MetricClass } from "../../components/names";
import { metricClass } from "../../components/names";

export const VALUE_COMPARISONS: readonly { value: string; label: string }[] = [
  { value: "gt", label: ">" },
  { value: "gte", label: "≥" },
  { value: "lt", label: "<" },
  { value: "lte", label: "≤" },
];
export const TLS_DAYS = ["30", "14", "7"] as const;

export interface RuleForm {
  id: string | null;
  metric: string;
  comparison: string; // value rules
  threshold: string; // value rules
  samples: string; // value rules, 1 to 20
  failedChecks: string; // failed-checks rules, 1 to 20
  days: string; // disk forecast rules, 1 to 365
  tlsDays: string; // "30", "14" or "7"
  cooldown: string; // seconds, 30 to 86400
  serverId: string; // "" for all servers
  enabled: boolean;
  runbookId: string; // "" for none
  mode: "suggest" | "auto";
  interval: string; // minutes, 5 to 1440
}

export function newRuleForm(): RuleForm {
  return {
    id: null,
    metric: "cpu_percent",
    comparison: "gt",
    threshold: "90",
    samples: "3",
    failedChecks: "1",
    days: "7",
    tlsDays: "30",
    cooldown: "300",
    serverId: "",
    enabled: true,
    runbookId: "",
    mode: "suggest",
    interval: "60",
  };
}

export function formFromRule(rule: AlertRule): RuleForm {
  const form = newRuleForm();
  const cls = metricClass(rule.metric);
  const t = String(rule.threshold);
  form.id = rule.id;
  form.metric = rule.metric;
  form.cooldown = String(rule.cooldown_seconds);
  form.serverId = rule.server_id ?? "";
  form.enabled = rule.enabled;
  if (cls === "value") {
    form.comparison = rule.comparison;
    form.threshold = t;
    form.samples = String(rule.consecutive_samples);
  } else if (cls === "failed_checks") form.failedChecks = t;
  else if (cls === "disk_forecast") form.days = t;
  else form.tlsDays = t;
  if (rule.runbook) {
    form.runbookId = rule.runbook.runbook_id;
    form.mode = rule.runbook.mode === "auto" ? "auto" : "suggest";
    form.interval = String(rule.runbook.interval_minutes);
  }
  return form;
}

export interface FieldRefusal {
  field: string;
  message: string;
}

function number(text: string, field: string, whole: boolean): number | FieldRefusal {
  const t = text.trim();
  const n = t === "" ? NaN : Number(t);
  if (!Number.isFinite(n)) return { field, message: "enter a number" };
  if (whole && !Number.isInteger(n)) return { field, message: "enter a whole number" };
  return n;
}

// The form as the backend reads it, or the first field the page cannot read as a number.
export function formToInput(form: RuleForm): AlertRuleInputIn | FieldRefusal {
  const cls = metricClass(form.metric);
  let comparison = "gte";
  let threshold: number | FieldRefusal;
  let samples: number | FieldRefusal = 1;
  if (cls === "value") {
    comparison = form.comparison;
    threshold = number(form.threshold, "threshold", false);
    samples = number(form.samples, "consecutive_samples", true);
  } else if (cls === "failed_checks") threshold = number(form.failedChecks, "threshold", true);
  else if (cls === "disk_forecast") {
    comparison = "within";
    threshold = number(form.days, "threshold", true);
  } else threshold = number(form.tlsDays, "threshold", true);
  const cooldown = number(form.cooldown, "cooldown_seconds", true);
  const interval = form.runbookId ? number(form.interval, "runbook", true) : 60;
  for (const v of [threshold, samples, cooldown, interval]) if (typeof v !== "number") return v;
  return {
    id: form.id,
    server_id: form.serverId === "" ? null : form.serverId,
    metric: form.metric,
    comparison,
    threshold: threshold as number,
    consecutive_samples: samples as number,
    cooldown_seconds: cooldown as number,
    enabled: form.enabled,
    runbook: form.runbookId === "" ? null : { runbook_id: form.runbookId, mode: form.mode, interval_minutes: interval as number },
  };
}

// The stored rule with only `enabled` changed, for the list's switch.
export function toggledInput(rule: AlertRule, enabled: boolean): AlertRuleInputIn {
  return {
    id: rule.id,
    server_id: rule.server_id,
    metric: rule.metric,
    comparison: rule.comparison,
    threshold: rule.threshold,
    consecutive_samples: rule.consecutive_samples,
    cooldown_seconds: rule.cooldown_seconds,
    enabled,
    runbook: rule.runbook,
  };
}

export { conditionText } from "../../components/names";

export function durationText(seconds: number): string {
  if (seconds % 3600 === 0) return `${seconds / 3600} h`;
  if (seconds % 60 === 0) return `${seconds / 60} min`;
  return `${seconds} s`;
}

// The line under an automatic link: what starting by itself means, with the form's interval.
export function automaticLine(interval: string): string {
  const minutes = Number(interval);
  const every = Number.isInteger(minutes) && minutes > 0 ? durationText(minutes * 60) : `${interval} min`;
  return `Runs by itself on the alert's server at most once per ${every}; never in a maintenance window; production servers only when your organization allows it.`;
}

// Whether a refusal of the save belongs beside the runbook choice: the link's own, or, for an
// automatic link, the organisation policy that keeps runbooks from running unattended.
export function isLinkRefusal(error: { code: string; context: { field?: string | null } } | null, mode: "suggest" | "auto"): boolean {
  if (!error) return false;
  return error.context.field === "runbook" || (mode === "auto" && error.code === "policy.denied");
}

// The runbooks to link, built-in first as the backend lists them.
export function linkChoices(runbooks: readonly Runbook[]): { id: string; label: string }[] {
  return runbooks.map((r) => ({ id: r.id, label: r.builtin ? `${r.name} (built-in)` : r.name }));
}

export function sameForm(a: RuleForm, b: RuleForm): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}
