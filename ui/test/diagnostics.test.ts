// The Diagnostics screen's logic against the fake bridge: the badges and words, the channel
// messages' reader, the probe list (streamed evidence merged with the reply, probes cut off that
// were never announced, the running marker), the next steps for every action with where each
// leads, the recipes and their target kinds, the log panel (its stream, its filter, "Show all
// lines" and Stop), and the runs (fresh run ids, a channel that ends before the reply, cancel,
// refusals kept with the typed target).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Evidence, RecipeRun, Server } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { encodeFrame } from "../src/bridge/frames";
import {
  causeWords,
  checkView,
  DiagnosticsModel,
  exitBadge,
  filteredLines,
  probeRows,
  probeWords,
  readRecipeEvent,
  reasonWords,
  RECIPES,
  stepView,
  stoppedText,
  sshServers,
  targetLabel,
  type PlannedProbe,
} from "../src/features/diagnostics/diagnostics";
import { domainError, FakeBridge } from "./fake_bridge";

function evidence(probe: string, over: Partial<Evidence> = {}): Evidence {
  return { probe, command: `cmd ${probe}`, at_ms: 1, exit_code: 0, output: "out", truncated: false, verdict: "ok", detail: "", reason: null, ...over };
}

const PLAN: PlannedProbe[] = [
  { id: "disk_space", command: "df -P" },
  { id: "disk_inodes", command: "df -P -i" },
  { id: "big_dirs", command: "du …" },
];

function recipeRun(over: Partial<RecipeRun> = {}): RecipeRun {
  return { recipe: "disk_full", target: "", evidence: [], outcome: "inconclusive", causes: [], stopped: null, error: null, duration_ms: 5, collected_at_ms: 7, ...over };
}

test("probes and causes in words, ids only where nothing better is known", () => {
  const cases: [(id: string) => string, string, string][] = [
    [probeWords, "disk_space", "Disk space"],
    [probeWords, "big_dirs", "Largest folders"],
    [probeWords, "failed", "Failed units"],
    [probeWords, "new_probe", "New probe"],
    [causeWords, "container_oom", "A container ran out of memory"],
    [causeWords, "disk_space_full", "A filesystem is full"],
    [causeWords, "some_new_cause", "Some new cause"],
  ];
  for (const [words, id, text] of cases) assert.equal(words(id), text, id);
});

test("badges, reasons and banners", () => {
  const exits: [number | null, string][] = [
    [0, "0"],
    [127, "tool missing"],
    [124, "timed out"],
    [143, "timed out"],
    [null, "did not finish"],
    [2, "2"],
  ];
  for (const [code, text] of exits) assert.equal(exitBadge(code), text);
  // A check that does not apply reads as such, never as a failure; a marker-like text of a
  // failed check stays that check's output.
  const views: [number | null, string, { badge: string; tone: string; output: string }][] = [
    [0, "!not-applicable systemd does not run on this server\n", { badge: "not applicable", tone: "none", output: "systemd does not run on this server." }],
    [1, "!not-applicable systemd does not run on this server\n", { badge: "1", tone: "warn", output: "!not-applicable systemd does not run on this server\n" }],
    [0, "web.service\n", { badge: "0", tone: "ok", output: "web.service\n" }],
  ];
  for (const [exit_code, output, view] of views) assert.deepEqual(checkView({ id: "failed", exit_code, output }), view);
  assert.equal(reasonWords("partial"), "did not finish");
  assert.equal(reasonWords("permission"), "not permitted");
  assert.equal(reasonWords("none"), "nothing to examine");
  assert.equal(reasonWords(null), null);
  assert.equal(stoppedText("timed_out", 90), "Timed out after 90 s");
  assert.equal(stoppedText("failed", 90), "Did not complete");
  assert.equal(stoppedText(null, 90), null);
});

test("channel messages are read with checks", () => {
  assert.deepEqual(readRecipeEvent({ type: "planned", probes: PLAN }), { type: "planned", probes: PLAN });
  const e = evidence("disk_space");
  assert.deepEqual(readRecipeEvent({ type: "evidence", evidence: e }), { type: "evidence", evidence: e });
  for (const bad of [null, 3, { type: "planned", probes: [{ id: 1 }] }, { type: "evidence", evidence: { probe: "x" } }, { type: "other" }]) assert.equal(readRecipeEvent(bad), null);
});

describe("probe list", () => {
  test("streamed evidence fills the plan in order, the first without evidence runs", () => {
    const rows = probeRows(PLAN, [evidence("disk_space", { verdict: "fail" })], null, true);
    assert.deepEqual(
      rows.map((r) => [r.id, r.evidence?.verdict ?? null, r.running]),
      [
        ["disk_space", "fail", false],
        ["disk_inodes", null, true],
        ["big_dirs", null, false],
      ],
    );
    assert.equal(probeRows(PLAN, [], null, false).some((r) => r.running), false);
  });
  test("the reply replaces the streamed list, with the probes cut off that were never announced", () => {
    const reply = recipeRun({
      evidence: [evidence("disk_space"), evidence("disk_inodes"), evidence("big_dirs", { verdict: "unknown", reason: "partial", exit_code: null }), evidence("extra")],
    });
    const rows = probeRows(PLAN, [evidence("disk_space", { detail: "streamed" })], reply, false);
    assert.deepEqual(
      rows.map((r) => [r.id, r.evidence?.reason ?? null, r.evidence?.detail ?? null]),
      [
        ["disk_space", null, ""],
        ["disk_inodes", null, ""],
        ["big_dirs", "partial", ""],
        ["extra", null, ""],
      ],
    );
  });
});

test("next steps for every action, each with where it leads", () => {
  const cases: [string, string | null, string | null, Record<string, unknown>, string][] = [
    ["terminal", null, null, { kind: "terminal" }, "Open a terminal on web-1 and look closer."],
    ["recipe", "high_memory", null, { kind: "recipe", recipe: "high_memory" }, 'Run the "High memory" recipe on web-1.'],
    ["recipe", "disk_full", null, { kind: "recipe", recipe: "disk_full" }, 'Run the "Disk full" recipe on web-1.'],
    ["recipe", "future_recipe", null, { kind: "text" }, "Look into future recipe next."],
    ["service_logs", "nginx.service", null, { kind: "service_logs", unit: "nginx.service" }, "Read the last 200 journal lines of nginx.service."],
    ["service_restart", "nginx.service", null, { kind: "service_restart", unit: "nginx.service" }, "Restart nginx.service."],
    ["services", null, null, { kind: "server_tools", tab: "services" }, "Look through the services of web-1 (Server inspection, Services)."],
    ["disk_usage", null, null, { kind: "server_tools", tab: "disk" }, "Find what fills the disk with the disk-usage view of web-1 (Server inspection)."],
    ["logs_journal", null, "Killed process", { kind: "log", path: null, filter: "Killed process" }, 'Follow the system journal of web-1 for "Killed process".'],
    ["logs_file", "/var/log/nginx/error.log", "upstream", { kind: "log", path: "/var/log/nginx/error.log", filter: "upstream" }, 'Follow the log file /var/log/nginx/error.log on web-1 for "upstream".'],
    ["logs_file", null, "upstream", { kind: "text" }, 'Search the log file of the service on web-1 for "upstream".'],
    ["network_tools", null, null, { kind: "network_tools", host: "api.klv.test" }, "Check the network to api.klv.test from the Network tools screen."],
    ["runbook", null, null, { kind: "runbook" }, "Follow a runbook for this problem on web-1 (Runbooks)."],
  ];
  for (const [action, target, filter, fields, text] of cases) {
    const view = stepView({ action, target, filter }, "web-1", "api.klv.test") as unknown as Record<string, unknown>;
    for (const [k, v] of Object.entries(fields)) assert.deepEqual(view[k], v, `${action} ${k}`);
    assert.equal(view.text, text, action);
  }
  assert.equal(stepView({ action: "network_tools", target: null, filter: null }, "web-1").text, "Check the network from the Network tools screen.");
});

test("every recipe of the catalogue is offered, with its target's kind and hint", () => {
  assert.deepEqual(
    RECIPES.map((r) => [r.id, r.target]),
    [
      ["disk_full", "none"],
      ["container_restart_loop", "container"],
      ["service_down", "unit"],
      ["port_unreachable", "port"],
      ["http_502", "none"],
      ["dns_failure", "host"],
      ["high_cpu", "none"],
      ["high_memory", "none"],
      ["clock_drift", "none"],
    ],
  );
  assert.equal(RECIPES.find((r) => r.id === "port_unreachable")?.hint, "1 to 65535");
  assert.equal(RECIPES.find((r) => r.id === "dns_failure")?.hint, "example.com when empty");
  assert.equal(targetLabel("port"), "Port");
  assert.equal(targetLabel("host"), "Host name");
  assert.equal(probeWords("top_cpu"), "Busiest process since it started");
  assert.equal(causeWords("port_loopback_only"), "The port listens on loopback only");
});

test("the log panel's filter ignores ASCII case only", () => {
  const lines = ["connect() failed while connecting to UPSTREAM", "ok", "Upstream ümlaut", "nothing"];
  assert.deepEqual(filteredLines(lines, "upstream"), [lines[0], lines[2]]);
  assert.deepEqual(filteredLines(["ÜPSTREAM"], "üpstream"), []);
  assert.deepEqual(filteredLines(lines, null), lines);
  assert.deepEqual(filteredLines(lines, ""), lines);
});

test("the chooser lists SSH servers matching name or address", () => {
  const server = (id: string, name: string, protocols: string[]) => ({ id, name, host: `${id}.example`, port: 22, username: "ops", protocols, environment: "" }) as unknown as Server;
  const all = [server("a", "web-1", ["ssh"]), server("b", "db-1", ["ssh"]), server("c", "desk", ["rdp"])];
  assert.deepEqual(sshServers(all, "").map((s) => s.id), ["a", "b"]);
  assert.deepEqual(sshServers(all, "DB").map((s) => s.id), ["b"]);
  assert.deepEqual(sshServers(all, "ops@a.example").map((s) => s.id), ["a"]);
});

function world() {
  const bridge = new FakeBridge();
  let ids = 0;
  const model = new DiagnosticsModel(new Client(bridge), () => 1000, () => `run-${++ids}`);
  return { bridge, model };
}

describe("runs", () => {
  test("quick checks in table order with a fresh run id each time", async () => {
    const { bridge, model } = world();
    bridge.handle("diagnostics_run", (args) => ({ checks: [], stopped: null, error: null, duration_ms: 1, collected_at_ms: 2, echo: args }));
    model.choose("s1");
    // Every check but the disk I/O sample starts ticked.
    assert.deepEqual([...model.chosen].sort(), ["containers", "errors", "failed", "network", "oom", "ports", "tools"]);
    model.selectAll(false);
    model.toggle("ports");
    model.toggle("tools");
    await model.runChecks();
    await model.runChecks();
    const sent = bridge.calls.filter((c) => c.name === "diagnostics_run").map((c) => c.args);
    assert.deepEqual(sent, [
      { runId: "run-1", serverId: "s1", checks: ["tools", "ports"] },
      { runId: "run-2", serverId: "s1", checks: ["tools", "ports"] },
    ]);
  });

  test("a channel that ends before the reply keeps what it carried, and the reply wins", async () => {
    const { bridge, model } = world();
    let release: () => void = () => {};
    const answered = new Promise<void>((r) => (release = r));
    bridge.handle("diagnostic_recipe_run", async (args) => {
      const ch = bridge.channels.get(args.events as string)!;
      ch.data(encodeFrame({ kind: "json", value: { type: "planned", probes: PLAN } }));
      ch.data(encodeFrame({ kind: "json", value: { type: "evidence", evidence: evidence("disk_space", { verdict: "fail" }) } }));
      ch.end();
      await answered;
      return recipeRun({ outcome: "cause", evidence: [evidence("disk_space", { verdict: "fail" }), evidence("disk_inodes", { verdict: "unknown", reason: "partial", exit_code: null })] });
    });
    model.choose("s1");
    const running = model.runRecipe("disk_full");
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(model.channelEnded, true);
    assert.deepEqual(model.planned, PLAN);
    assert.deepEqual(model.rows().map((r) => [r.id, r.running]), [
      ["disk_space", false],
      ["disk_inodes", true],
      ["big_dirs", false],
    ]);
    release();
    await running;
    assert.equal(model.recipeRunning, null);
    assert.equal(model.recipeResult?.outcome, "cause");
    assert.deepEqual(model.rows().map((r) => [r.id, r.evidence?.reason ?? null, r.running]), [
      ["disk_space", null, false],
      ["disk_inodes", "partial", false],
      ["big_dirs", null, false],
    ]);
    const call = bridge.calls.find((c) => c.name === "diagnostic_recipe_run")!.args as Record<string, unknown>;
    assert.equal(call.runId, "run-1");
    assert.equal(call.target, null);
  });

  test("a refusal sits on its field and the typed target is kept; cancel names the run", async () => {
    const { bridge, model } = world();
    bridge.handle("diagnostic_recipe_run", (args) => {
      if (args.target === "my unit") throw domainError("validation.invalid_value", "unit must be a systemd unit name (letters, digits and :_.\\@-)", { field: "target" });
      return new Promise(() => {});
    });
    bridge.handle("diagnostics_cancel", () => true);
    model.choose("s1");
    model.setTab("recipes");
    model.setTarget("service_down", "my unit");
    await model.runRecipe("service_down");
    assert.equal(model.recipeError?.context.field, "target");
    assert.equal(model.targets.service_down, "my unit");
    model.setTarget("service_down", "nginx");
    void model.runRecipe("service_down");
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(await model.cancel(), true);
    assert.deepEqual(bridge.calls.at(-1), { name: "diagnostics_cancel", args: { runId: "run-2" } });
  });

  test("the container recipe sends the engine chosen, and no other recipe does", async () => {
    const { bridge, model } = world();
    bridge.handle("diagnostic_recipe_run", () => recipeRun());
    model.choose("s1");
    model.setTarget("container_restart_loop", "web");
    await model.runRecipe("container_restart_loop");
    model.setEngine("podman");
    await model.runRecipe("container_restart_loop");
    await model.runRecipe("disk_full");
    const sent = bridge.calls.filter((c) => c.name === "diagnostic_recipe_run").map((c) => c.args as Record<string, unknown>);
    assert.deepEqual(sent.map((a) => [a.recipe, a.target, a.engine]), [
      ["container_restart_loop", "web", undefined],
      ["container_restart_loop", "web", "podman"],
      ["disk_full", null, undefined],
    ]);
  });

  test("a next step's recipe runs on the server of the run it came from", async () => {
    const { bridge, model } = world();
    bridge.handle("diagnostic_recipe_run", () => recipeRun());
    model.choose("s1");
    await model.runRecipe("disk_full");
    model.choose("s2");
    await model.runRecipe("disk_full", "s1");
    const servers = bridge.calls.filter((c) => c.name === "diagnostic_recipe_run").map((c) => (c.args as { serverId: string }).serverId);
    assert.deepEqual(servers, ["s1", "s1"]);
  });

  test("the log panel follows a file or the journal on the run's server, filtered until asked, and stops", async () => {
    const { bridge, model } = world();
    bridge.handle("diagnostic_recipe_run", (args) => recipeRun({ recipe: args.recipe as string }));
    let finish: () => void = () => {};
    bridge.handle("logs_stream", (args) => {
      const ch = bridge.channels.get(args.onEvent as string)!;
      ch.data(encodeFrame({ kind: "json", value: { event: "output", data: { stream: "stdout", text: "a connect() failed (111: Connection refused) while connecting to upstream\nb <b>plain</b>\n" } } }));
      return new Promise((resolve) => {
        finish = () => {
          ch.data(encodeFrame({ kind: "json", value: { event: "finished", data: { exit_code: null, cancelled: true } } }));
          resolve({ exit_code: null, cancelled: true });
        };
      });
    });
    bridge.handle("snippet_cancel", () => {
      finish();
      return true;
    });
    model.choose("s1");
    await model.runRecipe("http_502");
    model.choose("s2");
    model.openLog("/var/log/nginx/error.log", "UPSTREAM");
    await new Promise((r) => setTimeout(r, 0));
    const sent = bridge.calls.find((c) => c.name === "logs_stream")!.args as Record<string, unknown>;
    assert.equal(sent.serverId, "s1");
    assert.equal(sent.path, "/var/log/nginx/error.log");
    assert.equal(sent.lines, 200);
    assert.equal("unit" in sent, false);
    assert.deepEqual(model.logLines(), ["a connect() failed (111: Connection refused) while connecting to upstream"]);
    model.showAllLines();
    assert.deepEqual(model.logLines(), ["a connect() failed (111: Connection refused) while connecting to upstream", "b <b>plain</b>"]);
    model.stopLog();
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(bridge.calls.filter((c) => c.name === "snippet_cancel").map((c) => c.args), [{ runId: sent.runId }]);
    assert.equal(model.logPanel?.running, false);
    assert.equal(model.logLines().length, 2);

    // The journal: neither unit nor path; a second panel stops the first.
    model.openLog(null, "Killed process");
    await new Promise((r) => setTimeout(r, 0));
    const journal = bridge.calls.filter((c) => c.name === "logs_stream").at(-1)!.args as Record<string, unknown>;
    assert.equal("path" in journal || "unit" in journal, false);
    assert.deepEqual((model.snapshot() as { logPanel: { journal: boolean; filter: string; lines: string[] } }).logPanel.journal, true);
    assert.deepEqual(model.logLines(), []);
    model.openLog("/var/log/syslog", null);
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(bridge.calls.filter((c) => c.name === "snippet_cancel").length, 2);
    model.closeLog();
    assert.equal(model.logPanel, null);
  });

  test("no server chosen is refused by the page on its field", async () => {
    const { bridge, model } = world();
    await model.runChecks();
    assert.equal(model.quickError?.context.field, "serverId");
    assert.equal(bridge.calls.length, 0);
  });
});
