// The schedule editor's page logic: the form to the ScheduleInput the backend reads, the targets'
// bound, the review that holds only for the form it was made of, and the list's texts.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { RunbookRun, RunbookSchedule, ScheduleReview } from "@klv/commands";
import { addTarget, currentReview, emptyForm, formOf, MAX_TARGETS, outcomeWords, removeTarget, reviewKey, rollingText, runningCounts, runningText, type ScheduleForm, toInput, versionText } from "../src/features/runbooks/schedules";

function form(over: Partial<ScheduleForm> = {}): ScheduleForm {
  return { ...emptyForm("rb-1"), serverIds: ["a", "b"], ...over };
}

describe("the form to the input", () => {
  test("defaults: current version, no rolling, switched on, nothing allowed", () => {
    assert.deepEqual(toInput(form({ cron: "  0 2 * * *  " })), {
      id: null,
      runbook_id: "rb-1",
      runbook_version_id: null,
      server_ids: ["a", "b"],
      cron: "0 2 * * *",
      variables: {},
      enabled: true,
      allow_unattended_confirmations: false,
      allow_production: false,
      catch_up: "skip",
      rolling: null,
    });
  });

  test("rolling batches in targets or percent, with their limits", () => {
    const cases: [Partial<ScheduleForm["rolling"]>, unknown][] = [
      [{ size: "25", unit: "percent" }, { batch: { percent: 25 }, pause_seconds: 0, max_failures: null, max_failure_percent: null }],
      [{ size: "2", unit: "count", pause: "30", maxFailures: "1", maxFailurePercent: "10" }, { batch: { count: 2 }, pause_seconds: 30, max_failures: 1, max_failure_percent: 10 }],
      [{ size: "two" }, { batch: { count: Number.NaN }, pause_seconds: 0, max_failures: null, max_failure_percent: null }],
    ];
    for (const [over, rolling] of cases) {
      const f = form();
      assert.deepEqual(toInput({ ...f, rolling: { ...f.rolling, on: true, ...over } }).rolling, rolling);
    }
  });

  test("a stored schedule opens as its own form", () => {
    const s: RunbookSchedule = {
      id: "s-1", runbook_id: "rb-1", runbook_name: "Deploy", runbook_version_id: "v3", runbook_version: 3, latest_version: 5, server_ids: ["a"], cron: "0 2 * * *", variables: { port: "22" }, enabled: false,
      allow_unattended_confirmations: true, allow_production: true, catch_up: "run_once", rolling: { batch: { percent: 25 }, pause_seconds: 10, max_failures: null, max_failure_percent: 50 }, plan_hash: "h",
      disabled_reason: "runbook_changed", last_run_at: null, last_status: null, last_detail: null, next_run_at: null, created_at: "", updated_at: "",
    };
    const input = toInput(formOf(s));
    assert.equal(input.id, "s-1");
    assert.equal(input.runbook_version_id, "v3");
    assert.deepEqual(input.rolling, { batch: { percent: 25 }, pause_seconds: 10, max_failures: null, max_failure_percent: 50 });
    assert.equal(input.enabled, true, "saving again after a review switches it on");
    assert.equal(versionText(s), "version 3 of 5");
    assert.equal(versionText({ ...s, latest_version: 3 }), "version 3");
    assert.equal(rollingText(s.rolling), "batches of 25%, 10 s apart, stop after 50% failed");
    assert.equal(rollingText(null), "all at once");
  });

  test("targets: each once, at most fifty, removable", () => {
    let f = form({ serverIds: [] });
    for (let i = 0; i < MAX_TARGETS + 3; i++) f = addTarget(f, `s${i}`);
    assert.equal(f.serverIds.length, MAX_TARGETS);
    f = addTarget(removeTarget(f, "s0"), "s1");
    assert.equal(f.serverIds.length, MAX_TARGETS - 1);
    assert.equal(f.serverIds.includes("s0"), false);
  });
});

describe("the review", () => {
  const review: ScheduleReview = { runbook_name: "Deploy", runbook_version_id: "v1", runbook_version: 1, plan_hash: "ab".repeat(32), next_runs: [], on_failure: null, confirmation_steps: [], production_targets: [] };
  test("holds for the form it was made of, and any change of the plan clears it", () => {
    const f = form();
    const held = { key: reviewKey(f), review };
    assert.equal(currentReview(held, f), review);
    assert.equal(currentReview(held, { ...f }), review, "an equal form");
    assert.equal(currentReview(held, { ...f, enabled: false }), review, "the switch is not the plan");
    const changes: Partial<ScheduleForm>[] = [{ cron: "0 3 * * *" }, { serverIds: ["a"] }, { variables: { port: "23" } }, { versionId: "v2" }, { allowProduction: true }, { catchUp: "run_once" }, { rolling: { ...f.rolling, on: true } }];
    for (const c of changes) assert.equal(currentReview(held, { ...f, ...c }), null, JSON.stringify(c));
    assert.equal(currentReview(null, f), null);
  });
});

describe("the list's outcomes", () => {
  test("every stored outcome reads in words", () => {
    const cases: [string, string][] = [
      ["success", "success"],
      ["failure", "failure"],
      ["rolled_back", "rolled back"],
      ["rollback_failed", "rollback failed"],
      ["cancelled", "cancelled"],
      ["denied", "denied"],
      ["missed", "missed"],
      ["approval_required", "needs approval"],
      ["something_new", "something new"],
    ];
    for (const [status, words] of cases) assert.equal(outcomeWords(status), words, status);
  });

  const run = (id: string, scheduleId: string | null, status: string): RunbookRun => ({
    id, runbook_id: "rb", server_id: id, started_at: "2026-03-01T01:00:00Z", ended_at: status === "running" ? null : "2026-03-01T01:00:05Z", status, results: [], trigger: scheduleId ? "schedule" : "manual", schedule_id: scheduleId, alert_id: null,
  });

  test("the running count comes from the schedule's rows still running", () => {
    const eight = { id: "s1", server_ids: ["a", "b", "c", "d", "e", "f", "g", "h"] };
    const runs = [run("1", "s1", "running"), run("2", "s1", "running"), run("3", "s1", "running"), run("4", "s1", "success"), run("5", "s2", "running"), run("6", null, "running"), run("7", "s1", "failure")];
    assert.equal(runningText(eight, runs), "Running on 3 of 8 targets");
    assert.equal(runningText({ id: "s2", server_ids: ["a"] }, runs), "Running on 1 of 1 target");
    assert.equal(runningText({ id: "s3", server_ids: ["a"] }, runs), null, "nothing runs");
    // Rows of a run that began before a target was taken off are still counted.
    assert.equal(runningText({ id: "s1", server_ids: ["a"] }, runs), "Running on 3 of 3 targets");
    const schedules = [{ id: "s1" }, { id: "s2" }, { id: "s3" }] as RunbookSchedule[];
    assert.deepEqual(runningCounts(schedules, runs), { s1: 3, s2: 1, s3: 0 });
  });
});
