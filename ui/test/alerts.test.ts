// The alerting screens' logic: alert groups with heads, members and orphans; each rule class's
// form as the AlertRuleInput the backend reads; the window form with local date-times read in
// Europe/Berlin around its 2025 gap and fold; the schedule texts; acknowledging a group.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { AlertRule, OperatorAlert, RunbookRun } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { AlertsModel, alertRun, unnamedServers, automaticRunText, countText, figuresText, filterGroups, groupAlerts, maintenanceText, withUnit } from "../src/features/alerts/alerts";
import { automaticLine, conditionText, formFromRule, isLinkRefusal, formToInput as ruleInput, newRuleForm, toggledInput, type RuleForm } from "../src/features/alerts/alert_rules";
import { localTime } from "../src/components/dates";
import { formToInput as windowInput, gapNote, localToInstant, newWindowForm, scheduleText, scopeText, zoneHeader } from "../src/features/alerts/maintenance";
import { FakeBridge } from "./fake_bridge";

process.env.TZ = "Europe/Berlin";

function alert(id: string, seen: string, changes: Partial<OperatorAlert> = {}): OperatorAlert {
  return {
    id,
    rule_id: "r",
    server_id: "s1",
    metric: "cpu_percent",
    value: 95,
    threshold: 90,
    message: "hot",
    fired_at: seen,
    acknowledged_at: null,
    count: 1,
    last_seen_at: null,
    group_id: null,
    maintenance_window_id: null,
    ...changes,
  };
}

describe("alert groups", () => {
  test("heads carry their members newest first; a member whose head is not listed is a head", () => {
    const list = [
      alert("m2", "2025-06-04T12:04:00+00:00", { group_id: "h1" }),
      alert("h2", "2025-06-04T12:03:00+00:00"),
      alert("m1", "2025-06-04T12:01:00+00:00", { group_id: "h1", last_seen_at: "2025-06-04T12:05:00+00:00" }),
      alert("orphan", "2025-06-04T12:00:30+00:00", { group_id: "gone", acknowledged_at: "2025-06-04T12:10:00+00:00" }),
      alert("h1", "2025-06-04T12:00:00+00:00"),
    ];
    const groups = groupAlerts(list);
    assert.deepEqual(
      groups.map((g) => [g.head.alert.id, g.head.orphan, g.members.map((m) => m.alert.id)]),
      [
        ["h2", false, []],
        ["orphan", true, []],
        ["h1", false, ["m1", "m2"]],
      ],
    );
    assert.equal(countText(groups), "4 open alerts in 2 groups");
    // Open only hides the acknowledged orphan; a server filter keeps that server's groups.
    assert.deepEqual(
      filterGroups(groups, "open", "").map((g) => g.head.alert.id),
      ["h2", "h1"],
    );
    assert.deepEqual(
      filterGroups(groups, "all", "s2").map((g) => g.head.alert.id),
      [],
    );
    // Under an acknowledged head, its open members show as heads of their own.
    const acked = groupAlerts(list.map((a) => (a.id === "h1" ? { ...a, acknowledged_at: "t" } : a)));
    assert.deepEqual(
      filterGroups(acked, "open", "").map((g) => [g.head.alert.id, g.head.orphan, g.members.length]),
      [
        ["h2", false, 0],
        ["m1", true, 0],
        ["m2", true, 0],
      ],
    );
    assert.equal(countText([]), "0 open alerts in 0 groups");
  });

  test("values in their unit and the covering window", () => {
    assert.equal(withUnit("cpu_percent", 91.256), "91.26 %");
    assert.equal(withUnit("load1", 4), "4");
    assert.equal(withUnit("tls_certificate", 7), "7 days");
    assert.equal(withUnit("tls_certificate", 1), "1 day");
    assert.equal(withUnit("host_unreachable", 1), "1 failed check");
    assert.equal(withUnit("check_failed", 2), "2 failed checks");
    // A recovery's value is its downtime in seconds: never read as a count of checks.
    assert.equal(figuresText({ metric: "host_recovered", value: 61, threshold: 1 }), "Reachable again after 1 min down");
    assert.equal(figuresText({ metric: "host_recovered", value: 5400, threshold: 1 }), "Reachable again after 1 h 30 min down");
    assert.equal(figuresText({ metric: "host_unreachable", value: 1, threshold: 1 }), "Unreachable: 1 failed check (threshold 1 failed check)");
    // A certificate's days left below zero: expired that long ago, never "expires within: -3 days".
    const certificates: [number, string][] = [
      [-3, "TLS certificate expired 3 days ago (threshold 14 days)"],
      [-1, "TLS certificate expired 1 day ago (threshold 14 days)"],
      [0, "TLS certificate expires within: 0 days (threshold 14 days)"],
      [5, "TLS certificate expires within: 5 days (threshold 14 days)"],
    ];
    for (const [value, text] of certificates) assert.equal(figuresText({ metric: "tls_certificate", value, threshold: 14 }), text);
    assert.equal(countText(groupAlerts([alert("a", "2025-06-04T12:00:00+00:00")])), "1 open alert in 1 group");
    const windows = [{ id: "w", name: "<b>Patch</b>" }] as never;
    assert.equal(maintenanceText(alert("a", "x", { maintenance_window_id: "w" }), windows), "In maintenance: <b>Patch</b>");
    assert.equal(maintenanceText(alert("a", "x", { maintenance_window_id: "old" }), windows), "in a maintenance window since removed");
    assert.equal(maintenanceText(alert("a", "x"), windows), null);
  });

  test("acknowledging a group does its open alerts one by one, then reads the list again", async () => {
    const bridge = new FakeBridge();
    let alerts = [alert("h", "2025-06-04T12:00:00+00:00"), alert("m", "2025-06-04T12:01:00+00:00", { group_id: "h" }), alert("done", "2025-06-04T12:02:00+00:00", { group_id: "h", acknowledged_at: "t" })];
    const acked: string[] = [];
    bridge
      .handle("operator_alerts_list", () => alerts)
      .handle("alert_rules_list", () => [])
      .handle("maintenance_windows_list", () => [])
      .handle("runbooks_list", () => [])
      .handle("operator_alert_acknowledge", ({ id }) => {
        acked.push(id as string);
        alerts = alerts.map((a) => (a.id === id ? { ...a, acknowledged_at: "now" } : a));
        return null;
      });
    const model = new AlertsModel(new Client(bridge));
    await model.load();
    const progress: string[] = [];
    model.subscribe(() => model.view.progress && progress.push(`${model.view.progress.done}/${model.view.progress.total}`));
    await model.acknowledgeGroup(model.groups()[0]!);
    assert.deepEqual(acked, ["h", "m"]);
    assert.deepEqual([...new Set(progress)], ["0/2", "1/2", "2/2"]);
    assert.equal(model.groups().length, 0); // open only
    assert.equal(bridge.calls.filter((c) => c.name === "operator_alerts_list").length, 2);
  });
});

describe("rule forms", () => {
  const form = (changes: Partial<RuleForm>) => ({ ...newRuleForm(), ...changes });
  test("each class gives its own comparison, threshold and samples", () => {
    const cases: [Partial<RuleForm>, Record<string, unknown>][] = [
      [{ metric: "cpu_percent", comparison: "lte", threshold: "85.5", samples: "4" }, { comparison: "lte", threshold: 85.5, consecutive_samples: 4 }],
      [{ metric: "check_failed", failedChecks: "3", comparison: "lt", samples: "9" }, { comparison: "gte", threshold: 3, consecutive_samples: 1 }],
      [{ metric: "disk_full_days", days: "30" }, { comparison: "within", threshold: 30, consecutive_samples: 1 }],
      [{ metric: "tls_certificate", tlsDays: "14" }, { comparison: "gte", threshold: 14, consecutive_samples: 1 }],
    ];
    for (const [changes, expected] of cases) {
      const input = ruleInput(form(changes));
      assert.ok(!("field" in input), JSON.stringify(changes));
      assert.deepEqual({ comparison: input.comparison, threshold: input.threshold, consecutive_samples: input.consecutive_samples }, expected);
      assert.equal(input.metric, changes.metric);
    }
    const linked = ruleInput(form({ serverId: "s1", runbookId: "rb", mode: "auto", interval: "15", cooldown: "600" }));
    assert.ok(!("field" in linked));
    assert.deepEqual([linked.server_id, linked.runbook, linked.cooldown_seconds, linked.id], ["s1", { runbook_id: "rb", mode: "auto", interval_minutes: 15 }, 600, null]);
    assert.equal((ruleInput(form({})) as { runbook: unknown }).runbook, null);
    assert.deepEqual(ruleInput(form({ threshold: "lots" })), { field: "threshold", message: "enter a number" });
    assert.deepEqual(ruleInput(form({ cooldown: "2.5" })), { field: "cooldown_seconds", message: "enter a whole number" });
  });

  test("a saved rule reads back into the form and its switch changes only enabled", () => {
    const rule: AlertRule = { id: "r1", server_id: null, metric: "tls_certificate", comparison: "gte", threshold: 7, consecutive_samples: 1, cooldown_seconds: 3600, enabled: true, created_at: "c", updated_at: "u", runbook: { runbook_id: "rb", mode: "suggest", interval_minutes: 60 } };
    const back = ruleInput(formFromRule(rule));
    assert.ok(!("field" in back));
    assert.deepEqual(back, { id: "r1", server_id: null, metric: "tls_certificate", comparison: "gte", threshold: 7, consecutive_samples: 1, cooldown_seconds: 3600, enabled: true, runbook: rule.runbook });
    assert.deepEqual(toggledInput(rule, false), { ...back, enabled: false });
    assert.equal(conditionText(rule), "TLS certificate expires within 7 days");
    assert.equal(conditionText({ metric: "cpu_percent", comparison: "gt", threshold: 90, consecutive_samples: 3 }), "CPU (%) above 90% over 3 samples");
  });
});

describe("window forms in Europe/Berlin", () => {
  test("local date-times are sent as instants with their offset, across the gap and the fold", () => {
    const cases: [string, string | null][] = [
      ["2025-03-30T01:30", "2025-03-30T01:30:00+01:00"],
      ["2025-03-30T02:30", "2025-03-30T03:30:00+02:00"], // does not exist: read after the jump
      ["2025-03-30T03:00", "2025-03-30T03:00:00+02:00"],
      ["2025-10-26T02:30", "2025-10-26T02:30:00+02:00"], // twice: the earlier
      ["2025-10-26T03:30", "2025-10-26T03:30:00+01:00"],
      ["30.03.2025 02:30", null],
    ];
    for (const [local, instant] of cases) assert.equal(localToInstant(local)?.instant ?? null, instant, local);
    assert.equal(gapNote("2025-03-30T02:30"), "This time does not exist here; it is saved as 2025-03-30 03:30.");
    assert.equal(gapNote("2025-03-30T01:30"), null);
  });

  test("the form as the backend's input", () => {
    const once = { ...newWindowForm(), name: " Patch ", scope: "folder" as const, folder: "Prod", start: "2025-10-26T01:00", end: "2025-10-26T04:00", pause: true };
    assert.deepEqual(windowInput(once), {
      id: null,
      name: " Patch ",
      server_id: null,
      group_path: "Prod",
      schedule: { kind: "once", starts_at: "2025-10-26T01:00:00+02:00", ends_at: "2025-10-26T04:00:00+01:00" },
      pause_runbooks: true,
    });
    const weekly = { ...newWindowForm(), name: "Nightly", serverId: "s1", kind: "weekly" as const, weekdays: [4, 1], time: "22:00", hours: "3", minutes: "15" };
    assert.deepEqual(windowInput(weekly), {
      id: null,
      name: "Nightly",
      server_id: "s1",
      group_path: null,
      schedule: { kind: "weekly", weekdays: [1, 4], start_time: "22:00", duration_minutes: 195 },
      pause_runbooks: false,
    });
    assert.deepEqual(windowInput({ ...once, start: "soon" }), { error: "the start and end must be dates and times" });
  });

  test("schedules, scopes and the zone header in words", () => {
    // In the page's one date format, in this computer's zone.
    assert.equal(
      scheduleText({ kind: "once", starts_at: "2025-04-12T20:00:00+00:00", ends_at: "2025-04-13T00:00:00+00:00" }),
      `Once: ${localTime("2025-04-12T22:00:00+02:00")} – ${localTime("2025-04-13T02:00:00+02:00")}`,
    );
    assert.equal(scheduleText({ kind: "weekly", weekdays: [1, 4], start_time: "22:00", duration_minutes: 180 }), "Weekly: Mon, Thu at 22:00 for 3 h");
    assert.equal(scheduleText({ kind: "weekly", weekdays: [7], start_time: "01:30", duration_minutes: 10080 }), "Weekly: Sun at 01:30 for 7 days");
    assert.equal(scheduleText({ kind: "weekly", weekdays: [2], start_time: "01:30", duration_minutes: 90 }), "Weekly: Tue at 01:30 for 1 h 30 min");
    const servers = [{ id: "s1", name: "web1" }] as never;
    assert.equal(scopeText({ server_id: "s1", group_path: null }, servers), "web1");
    assert.equal(scopeText({ server_id: null, group_path: "Prod/web" }, servers), "folder Prod/web and its subfolders");
    assert.equal(zoneHeader(new Date("2025-07-01T12:00:00Z")), "Times are in this computer's time zone: Europe/Berlin (UTC+02:00)");
    assert.equal(zoneHeader(new Date("2025-01-01T12:00:00Z")), "Times are in this computer's time zone: Europe/Berlin (UTC+01:00)");
  });
});

describe("an automatic runbook link", () => {
  test("says what running by itself means, with the interval", () => {
    assert.equal(automaticLine("60"), "Runs by itself on the alert's server at most once per 1 h; never in a maintenance window; production servers only when your organization allows it.");
    assert.equal(automaticLine("45"), "Runs by itself on the alert's server at most once per 45 min; never in a maintenance window; production servers only when your organization allows it.");
  });
  test("keeps the link's refusal and, when automatic, the policy's beside the runbook choice", () => {
    const cases: [string, string | null, "suggest" | "auto", boolean][] = [
      ["validation.invalid_value", "runbook", "auto", true],
      ["validation.invalid_value", "runbook", "suggest", true],
      ["policy.denied", null, "auto", true],
      ["policy.denied", null, "suggest", false],
      ["validation.invalid_value", "metric", "auto", false],
    ];
    for (const [code, field, mode, beside] of cases) assert.equal(isLinkRefusal({ code, context: { field } }, mode), beside, `${code} ${field} ${mode}`);
    assert.equal(isLinkRefusal(null, "auto"), false);
  });
});

describe("the run an alert started", () => {
  const run = (id: string, alertId: string | null, status: string, trigger = "alert", stderr = ""): RunbookRun => ({
    id,
    runbook_id: "rb",
    server_id: "s1",
    started_at: "2026-03-01T12:00:00Z",
    ended_at: null,
    status,
    results: stderr ? [{ name: "Automatic run", command: "", stdout: "", stderr, exit_code: -1, status: "skipped" }] : [],
    trigger,
    schedule_id: null,
    alert_id: alertId,
  });
  test("is the newest run of that alert with trigger alert", () => {
    const runs = [run("r3", "a2", "running"), run("r2", "a1", "success"), run("r1", "a1", "failure"), run("m", "a3", "success", "manual")];
    assert.equal(alertRun("a1", runs)?.id, "r2");
    assert.equal(alertRun("a3", runs), undefined);
    assert.equal(alertRun("nope", runs), undefined);
  });
  test("reads as its status, with a refusal's reason", () => {
    assert.equal(automaticRunText(run("r", "a", "success")), "Automatic run: success");
    assert.equal(automaticRunText(run("r", "a", "rolled_back")), "Automatic run: rolled back");
    assert.equal(
      automaticRunText(run("r", "a", "denied", "alert", "production servers are not run automatically unless the organization's policy allows it")),
      "Automatic run: denied (production servers are not run automatically unless the organization's policy allows it)",
    );
  });
});

describe("counts in the form of their number", () => {
  test("one function says every count on the page", async () => {
    const { plural } = await import("../src/components/plural");
    assert.equal(plural(1, "failed check"), "1 failed check");
    assert.equal(plural(2, "failed check"), "2 failed checks");
    assert.equal(plural(1, "entry", "entries"), "1 entry");
    assert.equal(plural(0, "entry", "entries"), "0 entries");
    const { turnOffQuestion } = await import("../src/features/sync/sync");
    assert.match(turnOffQuestion(1), /; 1 server uses them and cannot connect/);
    assert.match(turnOffQuestion(3), /; 3 servers use them and cannot connect/);
  });
});

describe("servers saved after the list loaded", () => {
  test("an unknown server reads the inventory again, each id once", () => {
    const asked = new Set<string>();
    const alerts = [{ server_id: "a" }, { server_id: "new" }, { server_id: "new" }, { server_id: "gone" }];
    assert.deepEqual(unnamedServers(alerts, [{ id: "a" }], asked), ["new", "gone"]);
    // Read again: "new" is named now, "gone" stays unknown and is not asked for a second time.
    assert.deepEqual(unnamedServers(alerts, [{ id: "a" }, { id: "new" }], asked), []);
    assert.deepEqual(unnamedServers([...alerts, { server_id: "later" }], [{ id: "a" }], asked), ["later"]);
  });
});
