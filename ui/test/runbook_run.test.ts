// The runbook run held by the page, against the fake bridge: the state machine over conditions,
// continue-on-error, failures and rollbacks (their order, texts and statuses, and the earlier
// results each call sends), the confirmation rules, the approval refusal with its plan hash, the
// lock pause, a reload mid-run, stale preview replies and the variables form.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { RunbookPreview, RunbookPreviewStep, StepResult } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { NOT_ROLLED_BACK, NOT_RUN, RELOADED, RunModel, needsConfirmation, rollbackOrder, skippedByCondition, type RunServer, type Storage } from "../src/features/runbooks/runbook_run";
import { carriesSecret, decisionText, missingText, Previewer, runValues, secretNamed, variableFields } from "../src/features/runbooks/runbook_preview";
import { domainError, FakeBridge } from "./fake_bridge";

function step(name: string, over: Partial<RunbookPreviewStep> = {}): RunbookPreviewStep {
  return { index: 0, name, command: `run ${name}`, requires_confirmation: false, destructive: false, unresolved_variables: [], success_pattern: null, failure_pattern: null, rollback: null, ...over };
}
function undo(command: string, risky = false) {
  return { command, requires_confirmation: risky, destructive: risky, unresolved_variables: [] };
}
function preview(steps: RunbookPreviewStep[], onFailure: "stop" | "rollback" | null = null): RunbookPreview {
  return {
    spec: { name: "Deploy", description: "", target_os: null, variables: {}, steps: [], on_failure: onFailure },
    steps: steps.map((s, i) => ({ ...s, index: i })),
    unresolved_variables: [],
    valid: true,
    source_revision: "rev-1",
  };
}

class MemoryStorage implements Storage {
  readonly items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

const STAGING: RunServer = { id: "web-1", name: "web-1", host: "10.0.0.1", environment: "staging" };
const PROD: RunServer = { id: "db-1", name: "db-1", host: "10.0.0.2", environment: "Production" };

// Answers every step by its name: "fail" steps fail, rollbacks of "bad" fail; records the calls.
function world(opts: { conditions?: Record<number, boolean | "error">; storage?: MemoryStorage } = {}) {
  const bridge = new FakeBridge();
  const sent: { index: number; rollback: boolean; earlier: string[]; confirmed: boolean }[] = [];
  bridge.handle("runbook_step_condition", (a) => {
    const c = opts.conditions?.[a.stepIndex as number];
    if (c === "error") throw domainError("validation.invalid_value", "step 2 condition could not be decided: x", { field: "when" });
    return c ?? true;
  });
  bridge.handle("runbook_execute_saved_step", (a) => {
    const index = a.stepIndex as number;
    const rollback = a.rollback === true;
    const earlier = (a.earlierResults as StepResult[]).map((r) => `${r.name}:${r.status}`);
    sent.push({ index, rollback, earlier, confirmed: a.confirmed as boolean });
    const name = `s${index}`;
    const failed = rollback ? name === "s9" : false;
    const result: StepResult = { name, command: "c", stdout: "out", stderr: "", exit_code: failed ? 1 : 0, status: failed ? "failure" : "success" };
    if (rollback) result.rollback_of = index;
    return result;
  });
  const storage = opts.storage ?? new MemoryStorage();
  const model = new RunModel(new Client(bridge), storage, () => 0);
  return { bridge, model, sent, storage };
}

// Steps s0..s{n}: a step named "fail" answers failure through a handler override.
function failing(bridge: FakeBridge, failAt: Set<number>, failRollbackAt: Set<number>, sent: { index: number; rollback: boolean; earlier: number }[]) {
  bridge.handle("runbook_execute_saved_step", (a) => {
    const index = a.stepIndex as number;
    const rollback = a.rollback === true;
    sent.push({ index, rollback, earlier: (a.earlierResults as StepResult[]).length });
    const failed = rollback ? failRollbackAt.has(index) : failAt.has(index);
    const result: StepResult = { name: `s${index}`, command: "c", stdout: "", stderr: "", exit_code: failed ? 1 : 0, status: failed ? "failure" : "success" };
    if (rollback) result.rollback_of = index;
    return result;
  });
}

function statuses(model: RunModel): string[] {
  return model.run!.results.map((r) => (r ? `${r.status}${r.stderr && r.status !== "success" ? `(${r.stderr})` : ""}` : "-"));
}

describe("run state machine", () => {
  const cases: {
    what: string;
    steps: RunbookPreviewStep[];
    onFailure?: "stop" | "rollback";
    failAt?: number[];
    failRollbackAt?: number[];
    conditions?: Record<number, boolean | "error">;
    status: string;
    results: string[];
    rollbacks?: string[];
  }[] = [
    { what: "every step succeeds", steps: [step("a"), step("b")], status: "success", results: ["success", "success"] },
    {
      what: "a false condition skips its step",
      steps: [step("a"), step("b", { when: "vars.x == \"1\"" })],
      conditions: { 1: false },
      status: "success",
      results: ["success", `skipped(${skippedByCondition('vars.x == "1"')})`],
    },
    {
      what: "an undecidable condition fails the run",
      steps: [step("a"), step("b", { when: "steps.z.exit_code == 0" }), step("c")],
      conditions: { 1: "error" },
      status: "failure",
      results: ["success", "failure(step 2 condition could not be decided: x)", `skipped(${NOT_RUN})`],
    },
    {
      what: "continue on error goes on, the run still fails",
      steps: [step("a", { continue_on_error: true }), step("b")],
      failAt: [0],
      status: "failure",
      results: ["failure", "success"],
    },
    {
      what: "a failure stops the rest",
      steps: [step("a"), step("b"), step("c")],
      failAt: [1],
      status: "failure",
      results: ["success", "failure", `skipped(${NOT_RUN})`],
    },
    {
      what: "rollback undoes the successful steps last first",
      steps: [step("a", { rollback: undo("undo a") }), step("b"), step("c", { rollback: undo("undo c") }), step("d"), step("e", { rollback: undo("undo e") })],
      onFailure: "rollback",
      failAt: [3],
      status: "rolled_back",
      results: ["success", "success", "success", "failure", `skipped(${NOT_RUN})`],
      rollbacks: ["2:success", "0:success"],
    },
    {
      what: "a failed rollback leaves the rest not rolled back",
      steps: [step("a", { rollback: undo("undo a") }), step("b", { rollback: undo("undo b") }), step("c", { rollback: undo("undo c") }), step("d")],
      onFailure: "rollback",
      failAt: [3],
      failRollbackAt: [2],
      status: "rollback_failed",
      results: ["success", "success", "success", "failure"],
      rollbacks: ["2:failure", "1:skipped", "0:skipped"],
    },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const { bridge, model } = world({ conditions: c.conditions ?? {} });
      const sent: { index: number; rollback: boolean; earlier: number }[] = [];
      failing(bridge, new Set(c.failAt ?? []), new Set(c.failRollbackAt ?? []), sent);
      await model.start(preview(c.steps, c.onFailure ?? null), "rb-1", STAGING, {}, false);
      assert.equal(model.run!.status, c.status);
      assert.deepEqual(statuses(model), c.results);
      if (c.rollbacks) assert.deepEqual(model.run!.rollbacks.map((r) => `${r.rollback_of}:${r.status}`), c.rollbacks);
      if (c.failRollbackAt) assert.equal(model.run!.rollbacks[1]!.stderr, NOT_ROLLED_BACK);
      // Each call sends one result per earlier step, in step order; a rollback sends them all.
      for (const s of sent) {
        if (s.rollback) assert.equal(s.earlier, c.steps.length);
        else assert.equal(s.earlier, s.index);
      }
    });
  }

  test("the rollback order of results", () => {
    const steps = [step("a", { rollback: undo("x") }), step("b"), step("c", { rollback: undo("y") })];
    const ok: StepResult = { name: "", command: "", stdout: "", stderr: "", exit_code: 0, status: "success" };
    assert.deepEqual(rollbackOrder(steps, [ok, ok, ok]), [2, 0]);
    assert.deepEqual(rollbackOrder(steps, [ok, ok, { ...ok, status: "skipped" }]), [0]);
  });

  test("step by step waits for Next step before every step, the first included; stop after this step ends the run", async () => {
    const { model, sent } = world();
    await model.start(preview([step("a"), step("b"), step("c")]), "rb-1", STAGING, {}, true);
    assert.equal(model.run!.status, "waiting");
    assert.equal(sent.length, 0);
    await model.nextStep();
    assert.equal(model.run!.status, "waiting");
    assert.deepEqual(sent.map((s) => s.index), [0]);
    await model.nextStep();
    assert.deepEqual(sent.map((s) => s.index), [0, 1]);
    model.stopAfterStep();
    assert.equal(model.run!.status, "stopped");
    assert.equal(sent.length, 2);
  });
});

describe("confirmations", () => {
  test("rules", () => {
    const harmless = step("a", { rollback: undo("echo undo") });
    assert.equal(needsConfirmation(harmless, false, STAGING), false);
    assert.equal(needsConfirmation(step("a", { requires_confirmation: true }), false, STAGING), true);
    assert.equal(needsConfirmation(harmless, true, STAGING), false);
    assert.equal(needsConfirmation(harmless, true, PROD), true); // any spelling of production
    assert.equal(needsConfirmation(step("a", { rollback: undo("rm -rf x", true) }), true, STAGING), true);
  });

  test("Stop run sends nothing; Run step sends confirmed; production destructive asks the name", async () => {
    const { model, sent } = world();
    const risky = [step("a", { requires_confirmation: true, destructive: true })];
    await model.start(preview(risky), "rb-1", PROD, {}, false);
    assert.equal(model.run!.status, "confirm");
    assert.equal(model.run!.confirm!.typeName, true);
    await model.answer(false);
    assert.equal(model.run!.status, "stopped");
    assert.equal(sent.length, 0);

    await model.start(preview(risky), "rb-1", STAGING, {}, false);
    assert.equal(model.run!.confirm!.typeName, false);
    await model.answer(true);
    assert.equal(model.run!.status, "success");
    assert.deepEqual(sent.map((s) => s.confirmed), [true]);
  });
});

describe("refusals", () => {
  test("an approval refusal keeps its plan hash and ends the run", async () => {
    const { bridge, model } = world();
    bridge.handle("runbook_execute_saved_step", () => {
      throw domainError("policy.denied", "Blocked by your organization's policy: this run needs a second person's approval of this exact plan; request one first", { policy: "execution.runbook_approval", plan_hash: "ab".repeat(32) });
    });
    await model.start(preview([step("a")]), "rb-1", STAGING, {}, false);
    assert.equal(model.run!.status, "stopped");
    assert.equal(model.run!.refusal!.planHash, "ab".repeat(32));
  });

  test("a plan the approval gate refuses is refused before the first step is put to the person", async () => {
    const hash = "cd".repeat(32);
    const cases: { what: string; approval: unknown; asks: boolean; words?: RegExp }[] = [
      { what: "no request for the edited plan", approval: null, asks: false, words: /second person's approval of this exact plan; request one first/ },
      { what: "its request still waits", approval: { status: "pending" }, asks: false, words: /still pending/ },
      { what: "an approval this device cannot prove", approval: { status: "unverified" }, asks: false, words: /valid signature/ },
      { what: "an approved plan", approval: { status: "approved" }, asks: true },
    ];
    for (const c of cases) {
      const { bridge, model, sent } = world();
      bridge.handle("runbook_approval_status", () => ({ required: true, plan_hash: hash, approval: c.approval, runbook_ref: null }));
      await model.start(preview([step("a", { requires_confirmation: true }), step("b", { requires_confirmation: true })]), "rb-1", STAGING, {}, false);
      if (!c.asks) {
        assert.equal(model.run!.status, "stopped", c.what);
        assert.equal(model.run!.confirm, null, c.what);
        assert.match(model.run!.refusal!.message, c.words!, c.what);
        assert.equal(model.run!.refusal!.planHash, hash, `${c.what}: Request approval… has the plan`);
        assert.deepEqual(sent, [], c.what);
        continue;
      }
      assert.equal(model.run!.status, "confirm", c.what);
      await model.answer(true);
      assert.equal(model.run!.status, "confirm", "the second step asks without reading the status again");
      assert.equal(bridge.calls.filter((x) => x.name === "runbook_approval_status").length, 1);
    }
  });

  test("no approval needed, or its status unreadable: the step is asked as before", async () => {
    for (const status of [() => ({ required: false, plan_hash: "ee", approval: null, runbook_ref: null }), () => {
      throw domainError("account.required", "Sign in to Kelvantrim to continue.");
    }]) {
      const { bridge, model } = world();
      bridge.handle("runbook_approval_status", status);
      await model.start(preview([step("a", { requires_confirmation: true })]), "rb-1", STAGING, {}, false);
      assert.equal(model.run!.status, "confirm");
    }
  });

  test("app.locked pauses; Continue sends the step again", async () => {
    const { bridge, model, sent } = world();
    let locked = true;
    const answer = (a: Record<string, unknown>): StepResult => {
      sent.push({ index: a.stepIndex as number, rollback: false, earlier: [], confirmed: a.confirmed as boolean });
      return { name: "s", command: "c", stdout: "", stderr: "", exit_code: 0, status: "success" };
    };
    bridge.handle("runbook_execute_saved_step", (a) => {
      if (locked) throw domainError("app.locked", "Kelvantrim is locked.", { command: "runbook_execute_saved_step" });
      return answer(a);
    });
    await model.start(preview([step("a"), step("b")]), "rb-1", STAGING, {}, false);
    assert.equal(model.run!.status, "paused");
    assert.equal(model.run!.pause!.kind, "locked");
    locked = false;
    await model.continueRun();
    assert.equal(model.run!.status, "success");
    assert.deepEqual(sent.map((s) => s.index), [0, 1]);
  });

  test("a revision refusal pauses; Preview again goes on with the results kept", async () => {
    const { bridge, model, sent } = world();
    const answer = (a: Record<string, unknown>): StepResult => {
      sent.push({ index: a.stepIndex as number, rollback: false, earlier: [], confirmed: a.confirmed as boolean });
      return { name: "s", command: "c", stdout: "", stderr: "", exit_code: 0, status: "success" };
    };
    bridge.handle("runbook_execute_saved_step", (a) => {
      if (a.expectedRevision === "rev-1" && a.stepIndex === 1) throw domainError("validation.invalid_value", "runbook changed after preparation; prepare it again before execution", { field: "runbook_revision" });
      return answer(a);
    });
    bridge.handle("runbook_preview_saved", () => ({ ...preview([step("a"), step("b")]), source_revision: "rev-2" }));
    await model.start(preview([step("a"), step("b")]), "rb-1", STAGING, {}, false);
    assert.equal(model.run!.pause!.kind, "revision");
    await model.previewAgain();
    assert.equal(model.run!.status, "success");
    assert.equal(model.run!.revision, "rev-2");
    assert.deepEqual(sent.map((s) => s.index), [0, 1]);
  });
});

test("a reload mid-run: the running step's result is unknown and the run waits", async () => {
  const storage = new MemoryStorage();
  const first = world({ storage });
  let release: (r: StepResult) => void = () => undefined;
  first.bridge.handle("runbook_execute_saved_step", () => new Promise<StepResult>((r) => (release = r)));
  void first.model.start(preview([step("a"), step("b")]), "rb-1", STAGING, { pw: "db_pw" }, false);
  await new Promise((r) => setTimeout(r, 0));
  assert.ok(first.model.run!.running);
  const again = world({ storage });
  assert.equal(again.model.run!.status, "waiting");
  assert.equal(again.model.run!.results[0]!.stderr, RELOADED);
  assert.deepEqual(again.model.run!.variables, { pw: "db_pw" });
  await again.model.nextStep();
  assert.equal(again.model.run!.status, "success");
  assert.deepEqual(again.sent.map((s) => s.index), [1]);
  release({ name: "", command: "", stdout: "", stderr: "", exit_code: 0, status: "success" });
});

describe("preview", () => {
  test("a reply older than the newest request is dropped", async () => {
    const timers: (() => void)[] = [];
    const p = new Previewer((fn) => timers.push(fn), () => undefined);
    const replies: ((v: RunbookPreview) => void)[] = [];
    const ask = () => new Promise<RunbookPreview>((r) => replies.push(r));
    p.request(ask);
    timers.shift()!();
    p.request(ask);
    timers.shift()!();
    replies[1]!({ ...preview([step("new")]) });
    await new Promise((r) => setTimeout(r, 0));
    replies[0]!({ ...preview([step("old")]) });
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(p.preview!.steps[0]!.name, "new");
  });

  test("texts and the variables form", () => {
    assert.equal(missingText(["region", "port"]), "Fill in: region, port");
    assert.equal(missingText([]), null);
    assert.deepEqual(["run", "skip", "run_time", undefined].map(decisionText), ["runs", "skipped by its condition", "decided during the run", null]);
    assert.equal(carriesSecret("echo <secret:db_pw>"), false);
    assert.equal(carriesSecret("mysql -p '<secret:db_pw>'"), true);
    const fields = variableFields({
      name: "x",
      description: "",
      target_os: null,
      variables: { zone: "eu", n: "", mode: "a", on: "false", addr: "", pw: "" },
      variable_types: { n: { type: "integer" }, mode: { type: "enum", options: ["a", "b"] }, on: { type: "boolean" }, addr: { type: "host" }, pw: { type: "secret" } },
      steps: [],
      on_failure: null,
    });
    assert.deepEqual(fields.map((f) => `${f.name}:${f.kind}`), ["addr:host", "mode:enum", "n:text", "on:boolean", "pw:secret", "zone:text"]);
    assert.deepEqual(runValues(fields, { n: "3" }), { addr: "", mode: "a", n: "3", on: "false", pw: "pw", zone: "eu" });
    const refusal = { context: { field: "variables" }, message: "the runbook secret db_pw is not stored on this device; set it next to the variable" };
    assert.equal(secretNamed(refusal as never), "db_pw");
  });
});
