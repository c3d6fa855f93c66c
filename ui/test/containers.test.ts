// The Containers screen's logic against the fake bridge: which changes ask and when the server's
// name is typed, the containers grouped by project, the log panel's frames and its cancel on
// close, the stats timer pausing when hidden and when locked, the dangling selection, the age
// texts, and hostile names shown escaped with their actions held back.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Container, DockerImage, StreamSummary } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { encodeFrame } from "../src/bridge/frames";
import {
  actionRefusal,
  ageText,
  canConfirm,
  confirmation,
  DanglingSelection,
  droppedText,
  engineChoices,
  groupByProject,
  LogPanel,
  passedOverText,
  shownName,
  StatsSampler,
  updatesAgeText,
  type Change,
  type Timers,
} from "../src/features/containers/containers";
import { FakeBridge } from "./fake_bridge";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("production confirmation", () => {
  test("per change and environment", () => {
    const changes: [Change, boolean][] = [
      [{ kind: "container", action: "start", name: "web" }, false],
      [{ kind: "container", action: "stop", name: "web" }, true],
      [{ kind: "container", action: "restart", name: "web" }, true],
      [{ kind: "container", action: "inspect", name: "web" }, false],
      [{ kind: "compose", action: "up", name: "shop" }, true],
      [{ kind: "compose", action: "stop", name: "shop" }, true],
      [{ kind: "compose", action: "restart", name: "shop" }, true],
      [{ kind: "compose", action: "pull", name: "shop" }, false],
      [{ kind: "remove_dangling", count: 2 }, true],
    ];
    const environments: [string, boolean][] = [
      ["production", true],
      [" Production ", true],
      ["PRODUCTION", true],
      ["staging", false],
      ["", false],
      ["production-eu", false],
    ];
    for (const [change, asks] of changes) {
      for (const [environment, production] of environments) {
        const c = confirmation(change, { name: "db-1", environment });
        const what = `${JSON.stringify(change)} on ${environment}`;
        assert.equal(c.question !== null, asks, what);
        assert.equal(c.typeName, asks && production ? "db-1" : null, what);
        assert.equal(c.productionConfirmed, asks && production, what);
        assert.equal(canConfirm(c, ""), !(asks && production), what);
        assert.equal(canConfirm(c, "db-1"), true, what);
        assert.equal(canConfirm(c, "db-1 "), !(asks && production), what);
      }
    }
    assert.equal(confirmation({ kind: "container", action: "stop", name: "web" }, { name: "db-1", environment: "" }).question, "Stop web on db-1?");
    assert.equal(confirmation({ kind: "remove_dangling", count: 1 }, { name: "db-1", environment: "" }).question, "Remove 1 dangling image on db-1?");
  });
});

function container(name: string, project: string | null, image = "nginx"): Container {
  return { id: `${name}-id`, name, image, state: "running", status: "Up", ports: "", created: "", health: null, compose_project: project, compose_service: project ? name : null };
}

test("containers grouped by project, filtered on name, image and project", () => {
  const all = [container("solo", null), container("web", "shop"), container("api", "blog", "node"), container("db", "shop", "postgres")];
  const names = (filter: string) => groupByProject(all, filter).map((g) => [g.project, g.containers.map((c) => c.name)]);
  assert.deepEqual(names(""), [["blog", ["api"]], ["shop", ["web", "db"]], [null, ["solo"]]]);
  assert.deepEqual(names("SHOP"), [["shop", ["web", "db"]]]);
  assert.deepEqual(names("postgres"), [["shop", ["db"]]]);
  assert.deepEqual(names("nginx so"), [[null, ["solo"]]]);
  assert.deepEqual(names("nothing"), []);
});

function summary(over: Partial<StreamSummary> = {}): StreamSummary {
  return { exit_code: 0, termination: "cancelled", timed_out: false, cancelled: true, stdout_truncated: false, stderr_truncated: false, duration_ms: 5, ...over };
}

describe("log panel", () => {
  function world() {
    const bridge = new FakeBridge();
    let finish: (v: unknown) => void = () => undefined;
    bridge.handle("docker_logs", () => new Promise((resolve) => (finish = resolve)));
    bridge.handle("docker_logs_cancel", () => true);
    let n = 0;
    const panel = new LogPanel(new Client(bridge), "s1", "web", () => `run-${++n}`, 5);
    const channel = () => [...bridge.channels.values()].at(-1)!;
    const send = (value: unknown) => channel().data(encodeFrame({ kind: "json", value }));
    return { bridge, panel, channel, send, finish: (v: unknown) => finish(v) };
  }

  test("frames become lines, standard error marked, at most the limit kept, and the summary read", async () => {
    const w = world();
    const running = w.panel.start({ tail: 200, since: " 10m ", follow: true });
    await flush();
    const call = w.bridge.calls.find((c) => c.name === "docker_logs")!;
    const args = call.args as Record<string, unknown>;
    assert.deepEqual({ ...args, events: undefined }, { runId: "run-1", serverId: "s1", container: "web", tail: 200, follow: true, since: " 10m ", events: undefined });
    assert.equal(args.events, w.channel().id);
    w.send({ event: "output", data: { stream: "stdout", text: "one\ntw" } });
    w.send({ event: "output", data: { stream: "stderr", text: "oops\n" } });
    w.send({ event: "output", data: { stream: "stdout", text: "o\nthree\n" } });
    assert.deepEqual(w.panel.lines, [
      { text: "one", stderr: false },
      { text: "oops", stderr: true },
      { text: "two", stderr: false },
      { text: "three", stderr: false },
    ]);
    w.send({ event: "output", data: { stream: "stdout", text: "4\n5\n6\nlast" } });
    w.send({ event: "finished", data: summary({ exit_code: 137 }) });
    assert.deepEqual(w.panel.lines.map((l) => l.text), ["three", "4", "5", "6", "last"]);
    w.panel.setSearch("A");
    assert.deepEqual(w.panel.shown().map((l) => l.text), ["last"]);
    w.finish(summary({ exit_code: 137 }));
    await running;
    assert.equal(w.panel.running, false);
    assert.equal(w.panel.summary?.exit_code, 137);
    w.panel.clear();
    assert.deepEqual(w.panel.lines, []);
  });

  test("stop and close cancel the run by its id; a new start takes a new id", async () => {
    const w = world();
    const first = w.panel.start({ tail: 10, since: "", follow: true });
    await flush();
    assert.equal((w.bridge.calls.at(-1)!.args as Record<string, unknown>).since, undefined);
    await w.panel.stop();
    assert.deepEqual(w.bridge.calls.at(-1), { name: "docker_logs_cancel", args: { runId: "run-1" } });
    w.finish(summary());
    await first;
    // Closing an ended panel sends nothing more.
    w.panel.close();
    await flush();
    assert.equal(w.bridge.calls.filter((c) => c.name === "docker_logs_cancel").length, 1);

    const again = new LogPanel(new Client(w.bridge), "s1", "web", () => "run-2");
    const second = again.start({ tail: 10, since: "", follow: true });
    await flush();
    again.close();
    await flush();
    assert.deepEqual(w.bridge.calls.at(-1), { name: "docker_logs_cancel", args: { runId: "run-2" } });
    w.finish(summary());
    await second;
  });

  test("a refused stream shows the backend's words", async () => {
    const bridge = new FakeBridge();
    bridge.handle("docker_logs", () => {
      throw { code: "validation.invalid_value", message: "since must be Unix seconds or a duration such as 5m or 1h30m", retryable: false, correlation_id: "x", context: { field: "since" } };
    });
    const panel = new LogPanel(new Client(bridge), "s1", "web", () => "r");
    await panel.start({ tail: 1, since: "5d", follow: false });
    assert.equal(panel.error?.message, "since must be Unix seconds or a duration such as 5m or 1h30m");
    assert.equal(panel.error?.context.field, "since");
    assert.equal(panel.running, false);
  });
});

describe("stats timer", () => {
  function world() {
    const bridge = new FakeBridge();
    bridge.handle("docker_stats", () => ({ containers: [], error: null, dropped_rows: 0, collected_at_ms: 1 }));
    const ticks: (() => void)[] = [];
    let cleared = 0;
    const timers: Timers = {
      every(fn) {
        ticks.push(fn);
        return () => {
          cleared++;
          ticks.splice(ticks.indexOf(fn), 1);
        };
      },
    };
    const sampler = new StatsSampler(new Client(bridge), "s1", timers);
    const samples = () => bridge.calls.filter((c) => c.name === "docker_stats").length;
    return { bridge, sampler, ticks, samples, cleared: () => cleared };
  }

  test("samples while shown and unlocked; hidden, locked or paused it stops", async () => {
    const w = world();
    w.sampler.set({ locked: false });
    assert.equal(w.samples(), 0);
    w.sampler.set({ shown: true });
    await flush();
    assert.equal(w.samples(), 1);
    assert.equal(w.ticks.length, 1);
    w.ticks[0]!();
    await flush();
    assert.equal(w.samples(), 2);

    const cases: { change: Parameters<StatsSampler["set"]>[0]; back: Parameters<StatsSampler["set"]>[0] }[] = [
      { change: { shown: false }, back: { shown: true } },
      { change: { locked: true }, back: { locked: false } },
      { change: { paused: true }, back: { paused: false } },
    ];
    for (const c of cases) {
      const before = w.samples();
      w.sampler.set(c.change);
      assert.equal(w.ticks.length, 0, JSON.stringify(c.change));
      await w.sampler.sample(); // a late tick does nothing
      assert.equal(w.samples(), before, JSON.stringify(c.change));
      w.sampler.set(c.back);
      await flush();
      assert.equal(w.samples(), before + 1, JSON.stringify(c.back));
      assert.equal(w.ticks.length, 1);
    }
    // Setting what already holds tells no one (the screen sets it on every paint).
    let told = 0;
    w.sampler.subscribe(() => told++);
    w.sampler.set({ shown: true, locked: false });
    assert.equal(told, 0);
    w.sampler.dispose();
    assert.equal(w.ticks.length, 0);
  });

  test("samples the engine the list came from", async () => {
    const w = world();
    w.sampler.engine = "podman";
    w.sampler.set({ shown: true });
    await flush();
    assert.deepEqual(w.bridge.calls.at(-1)?.args, { serverId: "s1", engine: "podman" });
  });
});

test("the engine choice and the line about an engine that did not answer", () => {
  const cases: { engine: string | null; engines: string[]; passed_over: string | null; choices: string[]; line: string | null }[] = [
    { engine: "docker", engines: ["docker"], passed_over: null, choices: [], line: null },
    { engine: "podman", engines: ["podman"], passed_over: "docker", choices: [], line: "docker did not answer, so this is podman's list." },
    { engine: "docker", engines: ["docker", "podman"], passed_over: null, choices: ["docker", "podman"], line: null },
    // The chosen engine stopped answering while the other still does: the operator can go back.
    { engine: "podman", engines: ["docker"], passed_over: null, choices: ["docker", "podman"], line: null },
    { engine: null, engines: [], passed_over: null, choices: [], line: null },
  ];
  for (const c of cases) {
    assert.deepEqual(engineChoices(c), c.choices, JSON.stringify(c));
    assert.equal(passedOverText(c), c.line, JSON.stringify(c));
  }
});

function image(id: string, dangling: boolean): DockerImage {
  return { id, repository: dangling ? "<none>" : "app", tag: dangling ? "<none>" : "1", size_bytes: 1, created: "", dangling, containers: [] };
}

test("dangling selection", () => {
  const a = "a".repeat(64), b = "b".repeat(64), c = "c".repeat(64);
  const sel = new DanglingSelection([image(a, true), image(b, false), image(c, true)]);
  sel.toggle(b); // not dangling: cannot be chosen
  sel.toggle(c);
  assert.deepEqual(sel.ids(), [c]);
  sel.selectAll();
  assert.deepEqual(sel.ids(), [a, c]);
  assert.deepEqual(sel.shortIds(), ["a".repeat(12), "c".repeat(12)]);
  sel.toggle(a);
  assert.deepEqual(sel.ids(), [c]);
  // A new listing where c was re-tagged drops it from the choice.
  sel.update([image(a, true), image(c, false)]);
  assert.deepEqual(sel.ids(), []);
  sel.selectAll();
  assert.deepEqual(sel.ids(), [a]);
  sel.clear();
  assert.deepEqual(sel.ids(), []);
});

test("age texts", () => {
  const now = 1_000_000_000;
  const cases: [number, string][] = [
    [now, "just now"],
    [now + 5000, "just now"],
    [now - 12_000, "12 s ago"],
    [now - 60_000, "1 min ago"],
    [now - 2 * 3_600_000, "2 h ago"],
    [now - 3 * 86_400_000, "3 d ago"],
  ];
  for (const [at, text] of cases) assert.equal(ageText(at, now), text);
  assert.equal(updatesAgeText({ checked_at_ms: now - 2 * 3_600_000 - 5, cached: true }, now), "cached · checked 2 h ago");
  assert.equal(updatesAgeText({ checked_at_ms: now, cached: false }, now), "checked just now");
});

describe("names from a hostile engine", () => {
  test("control characters and the backslash are shown as escapes", () => {
    const cases: [string, string][] = [
      ["web-1", "web-1"],
      ["evil\x1b[31mred\x07", "evil\\x1b[31mred\\x07"],
      ["csi\u009b2J", "csi\\x9b2J"],
      ["two\nlines\r\tend", "two\\nlines\\r\\tend"],
      ["del\x7f nul\x00", "del\\x7f nul\\x00"],
      ["back\\x1b", "back\\\\x1b"],
      ["café ☕", "café ☕"],
    ];
    for (const [name, shown] of cases) assert.equal(shownName(name), shown, JSON.stringify(name));
  });

  test("the actions take only the names the backend accepts, and say why not", () => {
    const control = "Its name holds control characters, which the container actions do not accept.";
    const other = "Its name is not one the container actions accept (letters, digits and _.-).";
    const cases: [string, string | null][] = [
      ["web", null],
      ["a".repeat(64), null],
      ["shop_db.1-x", null],
      ["evil\x1b[31m", control],
      ["bell\x07", control],
      ["csi\u009b", control],
      ["line\nfeed", control],
      ["x", other],
      ["-web", other],
      ["with space", other],
      ["a".repeat(257), other],
    ];
    for (const [name, refusal] of cases) assert.equal(actionRefusal(name), refusal, JSON.stringify(name));
  });

  test("the rows left out are counted in words", () => {
    assert.equal(droppedText(1), "1 row of the engine's container list could not be read and is not shown.");
    assert.equal(droppedText(3), "3 rows of the engine's container list could not be read and are not shown.");
    assert.equal(droppedText(2, "image list"), "2 rows of the engine's image list could not be read and are not shown.");
    assert.equal(droppedText(1, "stats"), "1 row of the engine's stats could not be read and is not shown.");
  });
});
