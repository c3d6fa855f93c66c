import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { POLICY_LABELS } from "../src/features/policy/labels";
import { readPolicyStatus, readPreset } from "../src/features/policy/replies";

describe("policy screen", () => {
  test("names every rule by the catalogue's label, in the catalogue's order", () => {
    const source = process.env.KLV_UI_SRC;
    assert.ok(source, "KLV_UI_SRC names the page's sources");
    const inc = readFileSync(join(source, "..", "..", "src", "policy", "catalog", "labels.inc"), "utf8");
    const catalogue = [...inc.matchAll(/\{"([^"]+)", "([^"]+)"\}/g)].map((m) => [m[1], m[2]]);
    assert.equal(catalogue.length, 35);
    assert.deepEqual(Object.entries(POLICY_LABELS), catalogue);
  });

  // One rule of each kind, as policy_status writes it, and the row it becomes.
  const entries: { entry: Record<string, unknown>; label: string; value: string; source: string; changed: boolean }[] = [
    {
      entry: { key: "protocols.ssh", group: "access", type: "boolean", value: true, default: true, allowed: true, protected: null, source: "default" },
      label: "SSH connections",
      value: "Allowed",
      source: "Default",
      changed: false,
    },
    {
      entry: { key: "capture.screen_protection", group: "protection", type: "boolean", value: true, default: false, allowed: null, protected: true, source: "organization" },
      label: "Screen capture protection",
      value: "On",
      source: "Organization",
      changed: true,
    },
    {
      entry: { key: "access.environments", group: "access", type: "environment_list", value: ["staging", "dev"], default: null, allowed: null, protected: null, source: "role" },
      label: "Server environments",
      value: "staging, dev",
      source: "Your role",
      changed: true,
    },
    {
      entry: { key: "history.retention_days", group: "data", type: "retention_days", value: null, default: null, allowed: null, protected: null, source: "default" },
      label: "History retention",
      value: "No limit",
      source: "Default",
      changed: false,
    },
    {
      entry: { key: "access.jit_max_hours", group: "access", type: "choice", value: "4", default: "8", allowed: null, protected: null, source: "machine" },
      label: "Just-in-time access window",
      value: "4 hours",
      source: "This machine",
      changed: true,
    },
    {
      entry: { key: "execution.runbook_approval", group: "execution", type: "choice", value: "production", default: "off", allowed: null, protected: null, source: "organization" },
      label: "Runbook approval",
      value: "For production servers",
      source: "Organization",
      changed: true,
    },
  ];
  for (const e of entries)
    test(`${e.entry.key} reads “${e.label}: ${e.value}”, set by ${e.source}`, () => {
      const view = readPolicyStatus({ business: false, organization: null, policies: [e.entry], content_protection: { detail: "none" } });
      const row = view.groups[0]!.rows[0]!;
      assert.deepEqual({ label: row.label, value: row.value, source: row.source, changed: row.changed }, { label: e.label, value: e.value, source: e.source, changed: e.changed });
    });

  test("rules are grouped in the order they come, under the groups' titles, with the organisation named", () => {
    const view = readPolicyStatus({
      business: true,
      organization: { id: "o1", name: "Acme", role: "admin", team: { id: "t", name: "Ops", role: "member" }, policy_version: 7 },
      policies: entries.map((e) => e.entry),
    });
    assert.deepEqual(
      view.groups.map((g) => [g.title, g.rows.length]),
      [
        ["Access", 3],
        ["Protection", 1],
        ["Data and history", 1],
        ["Execution", 1],
      ],
    );
    assert.deepEqual(view.organization, { name: "Acme", role: "admin", team: "Ops", version: "7" });
  });

  test("the machine's preset lists only what its file sets", () => {
    const view = readPreset({ source: "/etc/kelvantrim/managed.json", update_channel: "beta", automatic_update_checks: false, telemetry_enabled: null, allowed_protocols: ["ssh", "sftp"], control_plane_url: null, problems: ["unknown key `x`"] });
    assert.equal(view.file, "/etc/kelvantrim/managed.json");
    assert.deepEqual(view.rows, [
      { label: "Allowed protocols", value: "ssh, sftp" },
      { label: "Update channel", value: "beta" },
      { label: "Automatic update checks", value: "Off" },
    ]);
    assert.deepEqual(view.problems, ["unknown key `x`"]);
  });
});
