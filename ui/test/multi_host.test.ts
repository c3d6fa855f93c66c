// The Multi-host runs screen's logic against the fake bridge: the request the form makes (rolling
// shapes, null limits), the confirmation rules, progress events merged by run id and never over
// the final reply, the paused state with its countdown, and the history's live runs.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { MultiHostResult, MultiHostRun } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { CommandError } from "../src/bridge/errors";
import {
  EMPTY_FORM,
  MultiHostModel,
  batchProgress,
  buildRequest,
  confirmations,
  hostState,
  pausedText,
  productionBoxText,
  startLabel,
  type Form,
} from "../src/features/multi_host/multi_host";
import { shownServers } from "../src/components/server_filter";
import { FakeBridge } from "./fake_bridge";
import { savedServer } from "./servers_fixture";

const form = (change: Partial<Form>): Form => ({ ...EMPTY_FORM, selected: ["a", "b"], command: "uname -n", ...change });

describe("the request from the form", () => {
  test("rolling shapes, limits and the health check", () => {
    const cases: [Partial<Form>, unknown][] = [
      [{}, { rolling: null, health_check: null }],
      [{ rolling: "count", batch: "2", pause: "30" }, { rolling: { batch: { count: 2 }, pause_seconds: 30, max_failures: null, max_failure_percent: null }, health_check: null }],
      [{ rolling: "percent", batch: "25", limitMode: "hosts", limit: "3", healthCheck: "test -d /" }, { rolling: { batch: { percent: 25 }, pause_seconds: 0, max_failures: 3, max_failure_percent: null }, health_check: "test -d /" }],
      [{ rolling: "count", batch: "5", limitMode: "percent", limit: "10" }, { rolling: { batch: { count: 5 }, pause_seconds: 0, max_failures: null, max_failure_percent: 10 }, health_check: null }],
      // Without rolling the health check still goes, so that the backend refuses it by its rule.
      [{ healthCheck: "true" }, { rolling: null, health_check: "true" }],
      [{ rolling: "count", batch: "0" }, "a batch holds 1 to 50 hosts"],
      [{ rolling: "percent", batch: "101" }, "a batch is 1 to 100% of the targets"],
      [{ rolling: "count", pause: "3601" }, "the pause between batches is at most 3600 seconds"],
      [{ rolling: "count", limitMode: "hosts", limit: "x" }, "the failure limit is 1 to 50 hosts"],
      [{ selected: Array.from({ length: 51 }, (_, i) => `s${i}`) }, "multi-host operations are limited to 50 targets"],
    ];
    for (const [change, expected] of cases) {
      const got = buildRequest(form(change), "run-1");
      if (typeof expected === "string") {
        assert.ok(got instanceof CommandError, JSON.stringify(change));
        assert.equal(got.message, expected);
        continue;
      }
      assert.ok(!(got instanceof CommandError));
      const { rolling, health_check } = got;
      assert.deepEqual({ rolling, health_check }, expected, JSON.stringify(change));
      assert.equal(got.run_id, "run-1");
      assert.equal(got.production_confirmed, false);
    }
  });

  test("targets from the filter, SSH servers only", () => {
    const servers = [
      savedServer({ id: "a", name: "db-1", tags: ["db"], environment: "Production" }),
      savedServer({ id: "b", name: "web-1", group_name: "eu/web" }),
      savedServer({ id: "c", name: "rdp", protocols: ["rdp"] }),
    ];
    assert.deepEqual(shownServers(servers, "tag:db").map((s) => s.id), ["a"]);
    assert.deepEqual(shownServers(servers, "in:eu").map((s) => s.id), ["b"]);
    assert.deepEqual(shownServers(servers, "env:production").map((s) => s.id), ["a"]);
    assert.deepEqual(shownServers(servers, "").map((s) => s.id), ["a", "b"]);
    assert.equal(startLabel(12), "Run on 12 servers");
    assert.equal(startLabel(1), "Run on 1 server");
  });
});

describe("confirmations", () => {
  const servers = [savedServer({ id: "a", name: "db-1", environment: "Production " }), savedServer({ id: "b", name: "web-9", environment: "staging" })];
  test("production targets, destructive commands and confirm-all", () => {
    const harmless = { destructive: false, confirm_all: false };
    let c = confirmations(servers, harmless, form({}));
    assert.deepEqual(c, { production: ["db-1"], productionNeeded: true, destructiveNeeded: false, ready: false });
    assert.equal(productionBoxText(c.production), "Run on the 1 production server: db-1");
    assert.equal(productionBoxText(["db-1", "db-2", "web-9"]), "Run on the 3 production servers: db-1, db-2, web-9");
    c = confirmations(servers, harmless, form({ productionConfirmed: true }));
    assert.equal(c.ready, true);
    c = confirmations([servers[1]!], { destructive: true, confirm_all: false }, form({}));
    assert.deepEqual([c.productionNeeded, c.destructiveNeeded, c.ready], [false, true, false]);
    c = confirmations([servers[1]!], { destructive: false, confirm_all: true }, form({ destructiveConfirmed: true }));
    assert.deepEqual([c.productionNeeded, c.destructiveNeeded, c.ready], [true, true, false]);
    c = confirmations([servers[1]!], { destructive: false, confirm_all: true }, form({ destructiveConfirmed: true, productionConfirmed: true }));
    assert.equal(c.ready, true);
  });
});

function result(id: string, change: Partial<MultiHostResult> = {}): MultiHostResult {
  return { server_id: id, server_name: id, environment: "staging", output: { stdout: "x\n", stderr: "", exit_code: 0, success: true }, ...change };
}
const notRun = (text: string) => ({ stdout: "", stderr: text, exit_code: -1, success: false });

function run(id: string, status: string, ended: string, results: MultiHostResult[]): MultiHostRun {
  return { id, command: "uname -n", status, started_at: "2026-01-01T00:00:00+00:00", ended_at: ended, results };
}

function world() {
  const bridge = new FakeBridge();
  let clock = 1_000_000;
  let ids = 0;
  const model = new MultiHostModel(new Client(bridge), () => clock, () => `run-${++ids}`);
  return { bridge, model, advance: (ms: number) => (clock += ms) };
}

describe("live runs", () => {
  test("host states, batches and the paused banner", () => {
    const r = run("r", "paused", "2026-01-01T00:00:05+00:00", [
      result("a", { batch: 1 }),
      result("b", { batch: 1, output: { stdout: "", stderr: "broken\n", exit_code: 3, success: false } }),
      result("c", { batch: 2, pending: "queued", output: notRun("") }),
      result("d", { batch: 2, pending: "queued", output: notRun("") }),
    ]);
    assert.deepEqual(r.results.map(hostState), ["succeeded", "failed", "queued", "queued"]);
    assert.deepEqual(batchProgress(r), { current: 1, total: 2 });
    assert.equal(pausedText(r), "Batch 1 had 1 failed host. Go on with the next batch or cancel the run.");
    assert.equal(hostState(result("x", { output: notRun("not run: cancelled") })), "not run");
    assert.equal(hostState(result("y", { health: { stdout: "", stderr: "", exit_code: 1, success: false } })), "failed");
    assert.equal(batchProgress(run("n", "running", "", [result("a")])), null);
  });

  test("events merge by run id, never over the final reply, and the pause counts down", async () => {
    const { bridge, model, advance } = world();
    let release: (r: MultiHostRun) => void = () => {};
    bridge.handle("multi_host_run", () => new Promise<MultiHostRun>((r) => (release = r)));
    bridge.handle("multi_host_runs_list", () => []);
    bridge.handle("multi_host_resume", () => null);
    model.set({ selected: ["a", "b"], command: "uname -n" });
    const started = model.start();
    await new Promise((r) => setImmediate(r));
    assert.equal((bridge.calls[0]!.args as { request: { run_id: string } }).request.run_id, "run-1");
    assert.equal(model.shown, "run-1");

    bridge.emit("multi-host-progress", run("other", "running", "2026-01-01T00:00:01+00:00", []));
    bridge.emit("multi-host-progress", run("run-1", "paused", "2026-01-01T00:00:03+00:00", [result("a", { batch: 1 })]));
    // An older state that arrives late changes nothing.
    bridge.emit("multi-host-progress", run("run-1", "running", "2026-01-01T00:00:02+00:00", []));
    const shown = model.shownRun()!;
    assert.equal(shown.run.status, "paused");
    assert.equal(model.runs.get("other")?.run.status, "running");
    advance(90_000);
    assert.equal(Math.round(model.secondsLeft(shown)), 1710);
    await model.resume("run-1");
    assert.deepEqual(bridge.calls.at(-1), { name: "multi_host_resume", args: { runId: "run-1" } });

    release(run("run-1", "partial", "2026-01-01T00:00:09+00:00", [result("a", { batch: 1 })]));
    await started;
    bridge.emit("multi-host-progress", run("run-1", "running", "2026-01-01T00:00:10+00:00", []));
    assert.equal(model.shownRun()!.run.status, "partial");
    assert.equal(model.shownRun()!.final, true);
  });

  test("refusals are kept as given; run again fills the form without confirmations", async () => {
    const { bridge, model } = world();
    bridge.handle("multi_host_run", () => {
      throw { code: "validation.invalid_value", message: "duplicate server targets are not allowed", retryable: false, correlation_id: "x", context: { field: "server_ids" } };
    });
    bridge.handle("multi_host_runs_list", () => [run("old", "running", "2026-01-01T00:00:04+00:00", [result("a", { pending: "running", output: notRun("") })])]);
    bridge.handle("multi_host_review", () => ({ destructive: false, confirm_all: false }));
    model.setServers([savedServer({ id: "a" }), savedServer({ id: "b" })]);
    model.set({ selected: ["a"], command: "x", productionConfirmed: true, destructiveConfirmed: true });
    await model.start();
    assert.equal(model.error?.message, "duplicate server targets are not allowed");
    assert.equal(model.shown, null);
    await model.loadHistory();
    // The running run from another window becomes a live view.
    assert.equal(model.runs.get("old")?.final, false);
    model.runAgain(run("past", "success", "", [result("b"), result("gone")]));
    assert.deepEqual([model.form.command, model.form.selected, model.form.productionConfirmed, model.form.destructiveConfirmed], ["uname -n", ["b"], false, false]);
    model.dispose();
  });
});
