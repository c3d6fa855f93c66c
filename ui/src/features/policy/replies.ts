// Readers of the policy replies, which the backend writes as free JSON, into the rows the
// Policy screen shows: each rule by its catalogue label, its value in words and where it comes
// from.
import { GROUP_TITLES, POLICY_LABELS, SOURCE_LABELS, valueText } from "./labels";

export { valueText };

type Json = Record<string, unknown>;
const record = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export interface PolicyRow {
  key: string;
  label: string;
  value: string;
  source: string;
  // The value differs from the catalogue's default.
  changed: boolean;
}
export interface PolicyGroup {
  id: string;
  title: string;
  rows: PolicyRow[];
}
export interface PolicyView {
  organization: { name: string; role: string | null; team: string | null; version: string | null } | null;
  groups: PolicyGroup[];
  protection: string | null;
}

export function readPolicyStatus(raw: unknown): PolicyView {
  const r = record(raw);
  const org = r.organization === null || r.organization === undefined ? null : record(r.organization);
  const groups: PolicyGroup[] = [];
  for (const item of Array.isArray(r.policies) ? r.policies : []) {
    const entry = record(item);
    const key = text(entry.key);
    if (!key) continue;
    const groupId = text(entry.group) ?? "";
    let group = groups.find((g) => g.id === groupId);
    if (!group) groups.push((group = { id: groupId, title: GROUP_TITLES[groupId] ?? groupId, rows: [] }));
    const source = text(entry.source) ?? "default";
    group.rows.push({
      key,
      label: POLICY_LABELS[key] ?? key,
      value: valueText(entry),
      source: SOURCE_LABELS[source] ?? source,
      changed: JSON.stringify(entry.value) !== JSON.stringify(entry.default),
    });
  }
  const cp = record(r.content_protection);
  return {
    organization: org
      ? {
          name: text(org.name) ?? text(org.id) ?? "",
          role: text(org.role),
          team: text(record(org.team).name),
          version: org.policy_version === null || org.policy_version === undefined ? null : String(org.policy_version),
        }
      : null,
    groups,
    protection: text(cp.detail),
  };
}

export interface PresetRow {
  label: string;
  value: string;
}
export interface PresetView {
  file: string | null;
  rows: PresetRow[];
  problems: string[];
}

const PRESET_FIELDS: readonly [string, string][] = [
  ["allowed_protocols", "Allowed protocols"],
  ["control_plane_url", "Control plane"],
  ["update_channel", "Update channel"],
  ["automatic_update_checks", "Automatic update checks"],
  ["telemetry_enabled", "Usage statistics"],
];

// The machine's preset: only the settings its file sets.
export function readPreset(raw: unknown): PresetView {
  const r = record(raw);
  const rows: PresetRow[] = [];
  for (const [key, label] of PRESET_FIELDS) {
    const v = r[key];
    if (v === null || v === undefined) continue;
    const value = typeof v === "boolean" ? (v ? "On" : "Off") : Array.isArray(v) ? v.map(String).join(", ") : String(v);
    rows.push({ label, value });
  }
  return { file: text(r.source), rows, problems: Array.isArray(r.problems) ? r.problems.map(String) : [] };
}
