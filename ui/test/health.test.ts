// The Health screen's model: recorded history to chart series (order, the range cut, a break
// only beyond the continuity gap), the gap itself, the forecasts in words and the live refresh
// stopping on a refusal.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { DiskForecast, HealthPoint, HealthSnapshot } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { continuityGap, forecastWords, historyLimit, historySeries, HealthModel, type LiveTimers } from "../src/features/health/health";
import { domainError, FakeBridge } from "./fake_bridge";

const NOW = Date.parse("2026-03-10T12:00:00Z");

function point(agoSecs: number, cpu = agoSecs): HealthPoint {
  return {
    server_id: "s1",
    sampled_at: new Date(NOW - agoSecs * 1000).toISOString().replace("Z", "+00:00"),
    cpu_percent: cpu,
    mem_percent: 1,
    swap_percent: 0,
    load1: 0.5,
    net_rx_rate: 10,
    net_tx_rate: 20,
    max_disk_percent: 41,
    failed_services: 0,
  };
}

describe("history to series", () => {
  test("oldest first, cut to the range", () => {
    const s = historySeries([point(30), point(4000), point(90)], "1h", NOW);
    assert.deepEqual(s.cpu, [90, 30]);
    assert.deepEqual(s.x, [NOW / 1000 - 90, NOW / 1000 - 30]);
  });
  test("holes are judged from the samples' own spacing", () => {
    // Every 30 s with one hole: twice the usual spacing is still 90 s at the least.
    const at = historySeries([point(0), point(30), point(60), point(151), point(181), point(211)], "1h", NOW);
    assert.deepEqual(at.cpu, [211, 181, 151, null, 60, 30, 0]);
    assert.equal(at.x[3], NOW / 1000 - 105.5);
    assert.deepEqual(historySeries([point(0), point(90)], "1h", NOW).cpu, [90, 0]);
    // A week of 2-minute samples (the monitor since turned off) is one unbroken line...
    const week = Array.from({ length: 5040 }, (_, i) => point(i * 120));
    const lines = historySeries(week, "7d", NOW);
    assert.equal(lines.cpu.length, 5040);
    assert.ok(lines.cpu.every((v) => v !== null));
    // ...and a 10-minute hole in it is a break, one second past twice the spacing is too.
    const holed = historySeries([...week.slice(0, 100), ...week.slice(105)], "7d", NOW);
    assert.equal(holed.cpu.filter((v) => v === null).length, 1);
    assert.deepEqual(historySeries([point(0), point(120), point(240), point(481)], "1h", NOW).cpu, [481, null, 240, 120, 0]);
    assert.deepEqual(historySeries([point(0), point(120), point(240), point(480)], "1h", NOW).cpu, [480, 240, 120, 0]);
  });
  test("the range's worth at the sampling floor", () => {
    assert.equal(historyLimit("1h"), 120);
    assert.equal(historyLimit("24h"), 2880);
    assert.equal(historyLimit("7d"), 20160);
  });
});

test("the continuity gap follows the monitor", () => {
  const cases: [boolean, number, number][] = [
    [false, 600, 90],
    [true, 45, 90],
    [true, 46, 92],
    [true, 600, 1200],
  ];
  for (const [enabled, interval, gap] of cases)
    assert.equal(continuityGap({ background_health_enabled: enabled, background_health_interval_secs: interval }), gap, `${enabled} ${interval}`);
  assert.equal(continuityGap(null), 90);
});

function forecast(over: Partial<DiskForecast>): DiskForecast {
  return { mount: "/", latest_percent: 50, span_hours: 100, hours_sampled: 100, status: "forecast", slope_per_day: 1, r_squared: 1, confidence: "high", days_to_90: 40, days_to_100: 50, ...over };
}

test("forecasts in words", () => {
  assert.equal(forecastWords(forecast({})).full, "full in about 50.00 days");
  assert.equal(forecastWords(forecast({})).ninety, "90 % in about 40.00 days");
  assert.equal(forecastWords(forecast({ days_to_90: 0, latest_percent: 92 })).ninety, "already over 90 %");
  assert.equal(forecastWords(forecast({ status: "not_growing", confidence: null })).full, "not growing");
  assert.equal(
    forecastWords(forecast({ status: "insufficient_data", hours_sampled: 5, span_hours: 7.6, slope_per_day: null })).full,
    "not enough data yet (12 hourly points over 2 days needed; 5 over 7 h so far)",
  );
  assert.equal(forecastWords(forecast({ slope_per_day: -0.5 })).growth, "-0.50 points a day");
});

// Timers the test runs by hand.
class HandTimers implements LiveTimers {
  next: (() => void) | null = null;
  set(fn: () => void): unknown {
    this.next = fn;
    return 1;
  }
  clear(): void {
    this.next = null;
  }
  run(): void {
    const fn = this.next;
    this.next = null;
    fn?.();
  }
}

const settle = () => new Promise((r) => setTimeout(r, 5));

test("the live refresh collects without recording and stops on a refusal", async () => {
  const bridge = new FakeBridge();
  let calls = 0;
  bridge.handle("health_collect", () => {
    calls += 1;
    if (calls === 3) throw domainError("app.locked", "The app is locked.");
    return { os_name: "Debian", warnings: [] } as unknown as HealthSnapshot;
  });
  bridge.handle("health_history_list", () => []);
  bridge.handle("health_disk_forecasts", () => []);
  bridge.handle("health_os_names", () => ({}));
  const timers = new HandTimers();
  const model = new HealthModel(new Client(bridge), () => NOW, timers);
  model.choose("s1");
  model.toggleLive(3000);
  await settle();
  assert.equal(calls, 1);
  assert.equal(model.snapshot()?.live, true);
  timers.run();
  await settle();
  timers.run();
  await settle();
  assert.equal(calls, 3);
  assert.equal(model.live.active, false);
  assert.equal(model.error?.code, "app.locked");
  assert.equal(timers.next, null);
  assert.ok(!bridge.calls.some((c) => c.name === "operator_health_collect"));
});

// A collection that never ends on the server: Stop names its run, the collection answers that it
// was stopped and the screen says so; stopping live stops the live collection in flight too.
test("Stop ends the collection in flight and the screen says why", async () => {
  const bridge = new FakeBridge();
  const held = new Map<string, (error: unknown) => void>();
  const hold = (args: Record<string, unknown>) =>
    new Promise((_resolve, reject) => {
      held.set(args["runId"] as string, reject);
    });
  bridge.handle("operator_health_collect", hold);
  bridge.handle("health_collect", hold);
  bridge.handle("health_collect_cancel", (args) => {
    const reject = held.get(args["runId"] as string);
    if (!reject) return false;
    held.delete(args["runId"] as string);
    reject(domainError("remote.operation_failed", "the health collection was stopped"));
    return true;
  });
  bridge.handle("health_history_list", () => []);
  bridge.handle("health_disk_forecasts", () => []);
  bridge.handle("health_os_names", () => ({}));
  let n = 0;
  const model = new HealthModel(new Client(bridge), () => NOW, new HandTimers(), () => `run-${++n}`);
  model.choose("s1");
  await model.stop(); // nothing in flight: nothing asked
  assert.ok(!bridge.calls.some((c) => c.name === "health_collect_cancel"));

  const collecting = model.collect();
  await settle();
  assert.equal(model.collecting, true);
  assert.deepEqual(bridge.calls.find((c) => c.name === "operator_health_collect")?.args, { serverId: "s1", runId: "run-1" });
  await model.stop();
  await collecting;
  assert.deepEqual(bridge.calls.filter((c) => c.name === "health_collect_cancel").map((c) => c.args), [{ runId: "run-1" }]);
  assert.equal(model.collecting, false);
  assert.equal(model.stopping, false);
  assert.equal(model.error?.message, "the health collection was stopped");
  assert.equal(model.snapshot(), null);

  model.toggleLive(3000);
  await settle();
  assert.deepEqual(bridge.calls.filter((c) => c.name === "health_collect").map((c) => c.args), [{ serverId: "s1", runId: "run-2" }]);
  model.toggleLive(3000);
  await settle();
  assert.deepEqual(bridge.calls.filter((c) => c.name === "health_collect_cancel").map((c) => c.args), [{ runId: "run-1" }, { runId: "run-2" }]);
  assert.equal(model.live.active, false);
  assert.equal(held.size, 0);
});
