// The Runbook runs screen's logic: the trigger filter, the folding of one scheduled run's rows into
// a group with its counts and the schedule's detail, where a run asked for from elsewhere sits, and
// the run an alert started.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { RunbookRun, RunbookSchedule } from "@klv/commands";
import { alertRun } from "../src/features/alerts/alerts";
import { shortTime } from "../src/components/dates";
import { byTrigger, clockText, countsText, foldRuns, groupDetail, groupOf, groupText, type RunGroup } from "../src/features/runbooks/runs";

function run(id: string, over: Partial<RunbookRun> = {}): RunbookRun {
  return { id, runbook_id: "rb", server_id: `srv-${id}`, started_at: "2026-03-01T02:00:00Z", ended_at: "2026-03-01T02:00:09Z", status: "success", results: [], trigger: "manual", schedule_id: null, alert_id: null, ...over };
}
const sched = (id: string, status: string, over: Partial<RunbookRun> = {}) => run(id, { trigger: "schedule", schedule_id: "s1", status, ...over });

describe("the trigger filter", () => {
  const runs = [run("m"), sched("s", "success"), run("n", { trigger: "run_now", schedule_id: "s1" }), run("a", { trigger: "alert", alert_id: "al" })];
  test("each choice keeps its own trigger", () => {
    const cases: [Parameters<typeof byTrigger>[1], string[]][] = [
      ["all", ["m", "s", "n", "a"]],
      ["manual", ["m"]],
      ["schedule", ["s"]],
      ["run_now", ["n"]],
      ["alert", ["a"]],
    ];
    for (const [f, ids] of cases) assert.deepEqual(byTrigger(runs, f).map((r) => r.id), ids, f);
  });
});

describe("a scheduled run's rows", () => {
  const other = "2026-03-02T02:00:00Z";
  const runs = [
    sched("1", "success"),
    run("manual"),
    sched("2", "failure"),
    sched("x", "success", { started_at: other }),
    ...["3", "4", "5", "6", "7"].map((id) => sched(id, "success")),
    sched("8", "missed"),
    run("now1", { trigger: "run_now", schedule_id: "s1", started_at: "2026-03-01T23:10:00Z", status: "cancelled" }),
    run("alert", { trigger: "alert", alert_id: "al", schedule_id: null }),
  ];
  const entries = foldRuns(runs);

  test("fold by schedule and start, at the place of their newest row", () => {
    assert.deepEqual(
      entries.map((e) => (e.kind === "run" ? e.run.id : `${e.group.trigger}:${e.group.runs.map((r) => r.id).join(",")}`)),
      ["schedule:1,2,3,4,5,6,7,8", "manual", "schedule:x", "run_now:now1", "alert"],
    );
  });

  test("the group row counts its targets' outcomes", () => {
    const g = entries[0];
    assert.ok(g && g.kind === "group");
    const at = clockText(g.group.startedAt);
    assert.equal(at, shortTime(g.group.startedAt));
    assert.equal(groupText("Rotate logs", g.group), `Rotate logs, scheduled, ${at} — 6 success, 1 failure, 1 missed`);
    assert.equal(countsText([sched("a", "running"), sched("b", "cancelled"), sched("c", "rolled_back"), sched("d", "running")]), "2 running, 1 rolled back, 1 cancelled");
    const now = entries[3];
    assert.ok(now && now.kind === "group");
    assert.equal(groupText("Rotate logs", now.group), `Rotate logs, run now, ${shortTime(now.group.startedAt)} — 1 cancelled`);
  });

  test("the schedule's detail belongs only to its last run", () => {
    const g = (entries[0] as { group: RunGroup }).group;
    const schedule = (last_run_at: string | null, last_detail: string | null) => ({ id: "s1", last_run_at, last_detail }) as RunbookSchedule;
    assert.equal(groupDetail(g, [schedule("2026-03-01T02:00:00Z", "web-2: failure")]), "web-2: failure");
    assert.equal(groupDetail(g, [schedule("2026-03-01T02:00:00.000Z", "web-2: failure")]), "web-2: failure", "the same instant written otherwise");
    assert.equal(groupDetail(g, [schedule(other, "stopped after batch 1/3")]), null, "a later run's detail");
    assert.equal(groupDetail(g, [schedule("2026-03-01T02:00:00Z", null)]), null);
    assert.equal(groupDetail(g, []), null, "a deleted schedule");
  });

  test("a run asked for from elsewhere is found in its group", () => {
    assert.equal(groupOf("8", entries), (entries[0] as { group: RunGroup }).group.key);
    assert.equal(groupOf("manual", entries), null);
    assert.equal(groupOf("nope", entries), null);
  });
});

describe("the run an alert started", () => {
  test("is the newest alert-triggered run of that alert", () => {
    const runs = [run("r3", { trigger: "alert", alert_id: "a2", status: "running" }), run("r2", { trigger: "alert", alert_id: "a1" }), run("r1", { trigger: "alert", alert_id: "a1", status: "failure" }), run("m", { alert_id: "a3" })];
    assert.equal(alertRun("a1", runs)?.id, "r2");
    assert.equal(alertRun("a2", runs)?.status, "running");
    assert.equal(alertRun("a3", runs), undefined, "a run by hand is not the alert's");
  });
});
