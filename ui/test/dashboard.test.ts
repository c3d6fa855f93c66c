// The Dashboard's model: tiles to filters and screens, the monitor's line in every state, the
// offline banner, sample ages, the filter by name or group, and the change test that skips a
// redraw.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { DashboardServer, DashboardSummary, HostStatus, MonitorStatus } from "@klv/commands";
import { canCollect, collectNote, filterRows, hostView, MARGIN_ROWS, monitorLine, offlineBanner, recentAlertWhen, rowWindow, sampleAge, summaryChanged, tiles, widestRows } from "../src/features/dashboard/dashboard";
import { localTime } from "../src/components/dates";

const NOW = new Date("2026-03-10T12:00:00Z");

function row(name: string, status: string, group: string | null = null): DashboardServer {
  return { server_id: name, name, environment: "dev", status, sampled_at: null, cpu_percent: null, mem_percent: null, max_disk_percent: null, failed_services: null, unacknowledged_alerts: 0, group_name: group };
}

function summary(rows: DashboardServer[] = []): DashboardSummary {
  return { servers_total: rows.length, healthy: 1, warning: 2, critical: 3, unknown: 4, stale: 5, active_tunnels: 6, failed_tunnels: 7, unacknowledged_alerts: 8, servers: rows, recent_alerts: [], recent_runbooks: [], recent_multi_host: [] };
}

function host(state: HostStatus["state"], extra: Partial<HostStatus> = {}): HostStatus {
  return { server_id: "a", state, consecutive_failures: 0, last_checked_at: null, last_success_at: null, next_check_at: null, last_error: null, ...extra };
}

function monitor(state: MonitorStatus["state"], hosts: HostStatus[] = [], extra: Partial<MonitorStatus> = {}): MonitorStatus {
  return { state, interval_secs: 30, last_pass_at: null, hosts, device_offline_since: null, ...extra };
}

describe("tiles", () => {
  test("each status filters, alerts and tunnels open their screens", () => {
    const t = tiles(summary([row("a", "healthy")]));
    const by = new Map(t.map((x) => [x.id, x]));
    assert.deepEqual(by.get("total")?.action, { filter: null });
    for (const status of ["healthy", "warning", "critical", "unknown", "stale"]) assert.deepEqual(by.get(status)?.action, { filter: status });
    assert.equal(by.get("critical")?.value, 3);
    assert.deepEqual(by.get("alerts")?.action, { open: "alerts" });
    assert.equal(by.get("alerts")?.value, 8);
    assert.deepEqual(by.get("tunnels-active")?.action, { open: "tunnels" });
    assert.deepEqual(by.get("tunnels-failed")?.action, { open: "tunnels" });
  });
});

describe("the monitor line", () => {
  const cases: [string, MonitorStatus | null, string, string | null][] = [
    ["unread", null, "Background monitoring is off", "turn-on"],
    ["off", monitor("off"), "Background monitoring is off", "turn-on"],
    ["paused", monitor("paused", [host("ok")]), "Paused while the workspace is locked", null],
    ["no rules", monitor("no_rules"), "No server is monitored: add an alert rule", "add-rule"],
    ["running without hosts", monitor("running"), "No server is monitored: add an alert rule", "add-rule"],
    [
      "running",
      monitor("running", [host("ok"), host("unreachable"), host("failing"), host("pending")], { last_pass_at: "2026-03-10T11:58:00+00:00" }),
      "Checking 4 servers every 30 s · last pass 2 min ago, overdue · 2 failing",
      null,
    ],
    [
      "running, within twice the interval and a minute",
      monitor("running", [host("ok")], { last_pass_at: "2026-03-10T11:58:31+00:00" }),
      "Checking 1 servers every 30 s · last pass 1 min ago · 0 failing",
      null,
    ],
    [
      "running with a long interval, within twice it",
      monitor("running", [host("ok")], { interval_secs: 300, last_pass_at: "2026-03-10T11:51:00+00:00" }),
      "Checking 1 servers every 300 s · last pass 9 min ago · 0 failing",
      null,
    ],
    [
      "a pass held for three minutes",
      monitor("running", [host("ok")], { last_pass_at: "2026-03-10T11:57:00+00:00" }),
      "Checking 1 servers every 30 s · last pass 3 min ago, overdue · 0 failing",
      null,
    ],
  ];
  for (const [name, m, text, action] of cases)
    test(name, () => {
      assert.deepEqual(monitorLine(m, NOW), { text, action });
    });
  test("the offline banner only while the mark is set", () => {
    assert.equal(offlineBanner(monitor("running")), null);
    assert.match(offlineBanner(monitor("running", [], { device_offline_since: "2026-03-10T11:00:00+00:00" })) ?? "", /^This device seems to be offline since .+: none of the monitored servers answered, nor did the account service$/);
  });
});

describe("sample ages", () => {
  const cases: [string | null, string][] = [
    [null, "never"],
    ["not a time", "never"],
    ["2026-03-10T11:59:30+00:00", "just now"],
    ["2026-03-10T11:58:00+00:00", "2 min ago"],
    ["2026-03-10T09:00:00+00:00", "3 h ago"],
    ["2026-03-09T12:00:00+00:00", "1 day ago"],
    ["2026-03-07T12:00:00+00:00", "3 days ago"],
    ["2026-03-10T12:05:00+00:00", "just now"],
  ];
  for (const [at, want] of cases) test(`${at}`, () => assert.equal(sampleAge(at, NOW), want));
});

describe("rows", () => {
  const rows = [row("web-1", "critical", "Web"), row("db-1", "healthy", "Data"), row("web-2", "healthy", null)];
  test("a status and a text keep the summary's order", () => {
    assert.deepEqual(filterRows(rows, null, "").map((r) => r.name), ["web-1", "db-1", "web-2"]);
    assert.deepEqual(filterRows(rows, "healthy", "").map((r) => r.name), ["db-1", "web-2"]);
    assert.deepEqual(filterRows(rows, null, " WEB ").map((r) => r.name), ["web-1", "web-2"]);
    assert.deepEqual(filterRows(rows, null, "data").map((r) => r.name), ["db-1"]);
    assert.deepEqual(filterRows(rows, "stale", ""), []);
  });
  test("the monitor's view of a host", () => {
    assert.deepEqual(hostView(undefined, NOW), { text: "not monitored", title: "" });
    assert.deepEqual(hostView(host("unreachable", { next_check_at: "2026-03-10T12:00:40+00:00", last_error: "Connection refused" }), NOW), { text: "unreachable · next in 40 s", title: "Connection refused" });
    assert.deepEqual(hostView(host("ok", { next_check_at: "2026-03-10T12:05:00+00:00" }), NOW), { text: "ok · next in 5 min", title: "" });
  });
});

describe("the rows drawn", () => {
  const m = MARGIN_ROWS;
  // The view in pixels from the table body's top, rows of 20 px.
  const cases: [string, { top: number; height: number }, number, { start: number; end: number }][] = [
    ["the table below the view's top: the rows in view and a margin below", { top: -200, height: 400 }, 500, { start: 0, end: 10 + m }],
    ["scrolled into the list: a margin on each side", { top: 2000, height: 400 }, 500, { start: 100 - m, end: 120 + m }],
    ["a row cut by the view's edges counts as in view", { top: 2010, height: 400 }, 500, { start: 100 - m, end: 121 + m }],
    ["at the list's end", { top: 9700, height: 400 }, 500, { start: 485 - m, end: 500 }],
    ["a list shorter than the view: all of it", { top: -100, height: 800 }, 12, { start: 0, end: 12 }],
    ["a list that became shorter than where the view was: its last rows", { top: 2000, height: 400 }, 30, { start: 0, end: 30 }],
    ["the same, with more rows than a view holds", { top: 6000, height: 400 }, 100, { start: 100 - 20 - 2 * m, end: 100 }],
    ["no rows", { top: 0, height: 400 }, 0, { start: 0, end: 0 }],
  ];
  for (const [name, view, count, want] of cases) test(name, () => assert.deepEqual(rowWindow({ ...view, pitch: 20 }, count), want));
  test("a window is never longer than the list nor starts past it", () => {
    for (let top = -500; top < 12000; top += 137)
      for (const count of [0, 1, 7, 40, 500]) {
        const { start, end } = rowWindow({ top, height: 700, pitch: 23.4 }, count);
        assert.ok(start >= 0 && start <= end && end <= count, `${top} ${count}: ${start}..${end}`);
        if (count > 0) assert.ok(end > start, `${top} ${count}: nothing drawn`);
      }
  });
  test("the widest text of each column names its row once, in the list's order", () => {
    const texts = [
      ["unknown", "web-1", "a"],
      ["ok", "database-primary", "a/b/c"],
      ["critical", "db", "a/b/c/d"],
      ["critical", "db-2", "x"],
    ];
    assert.deepEqual(widestRows(texts), [1, 2]);
    assert.deepEqual(widestRows([]), []);
    assert.deepEqual(widestRows([["a", "b"]]), [0]);
  });
});

describe("the change test", () => {
  test("an unchanged summary draws nothing again", () => {
    const first = summaryChanged(null, summary([row("a", "healthy")]));
    assert.equal(first.changed, true);
    assert.equal(summaryChanged(first.text, summary([row("a", "healthy")])).changed, false);
    assert.equal(summaryChanged(first.text, summary([row("a", "stale")])).changed, true);
  });
});

describe("recent alerts and Collect now", () => {
  test("recent alerts show the time they are listed by, newest first", () => {
    // The backend lists by the latest firing: a folded repeat comes first with its older first firing.
    const listed = [
      { fired_at: "2026-12-29T01:00:00+00:00", last_seen_at: "2026-12-29T03:00:00+00:00", count: 3 },
      { fired_at: "2026-12-29T02:00:00+00:00", last_seen_at: null, count: 1 },
    ];
    assert.deepEqual(listed.map(recentAlertWhen), [`${localTime("2026-12-29T03:00:00+00:00")} (×3)`, localTime("2026-12-29T02:00:00+00:00")]);
  });

  test("an FTP-only server is offered no Collect now", () => {
    const servers = new Map([
      ["ssh", { protocols: ["ssh"] }],
      ["ftp", { protocols: ["ftp"] }],
      ["both", { protocols: ["ssh", "ftp"] }],
    ]);
    assert.equal(canCollect({ server_id: "ssh", status: "unknown" }, servers), true);
    assert.equal(canCollect({ server_id: "both", status: "stale" }, servers), true);
    assert.equal(canCollect({ server_id: "ftp", status: "unknown" }, servers), false);
    assert.equal(canCollect({ server_id: "ssh", status: "ok" }, servers), false);
    assert.equal(canCollect({ server_id: "not listed yet", status: "unknown" }, servers), true);
  });
});

describe("Collect now", () => {
  // The backend keeps samples 30 s apart and stores nothing sooner: the click says so instead of
  // nothing.
  test("says why nothing is stored within 30 s of the last sample", () => {
    const at = (secsAgo: number) => new Date(NOW.getTime() - secsAgo * 1000).toISOString();
    const cases: [string | null, string | null][] = [
      [at(12), "Nothing new was stored for web-1: its last sample is 12 s old, and samples are kept at least 30 s apart. Collect again in 18 s."],
      [at(0), "Nothing new was stored for web-1: its last sample is 0 s old, and samples are kept at least 30 s apart. Collect again in 30 s."],
      [at(29.9), "Nothing new was stored for web-1: its last sample is 29 s old, and samples are kept at least 30 s apart. Collect again in 1 s."],
      [at(30), null],
      [at(3600), null],
      // A sample dated after now (a clock set back) and none at all say nothing.
      [at(-5), null],
      [null, null],
      ["not a time", null],
    ];
    for (const [sampled_at, note] of cases) assert.equal(collectNote({ name: "web-1", sampled_at }, NOW), note, String(sampled_at));
  });
});
