// The Network tools screen's logic against the fake bridge: the port list reader, the limits
// shown, and the tool run state (a fresh run id per run, cancel, a stopped run's result, page
// refusals on their field, the backend's as given).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { PingResult, PortScanResult } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { NetworkToolsModel, parsePorts, stoppedText, timeLimitSecs, type DnsRecordType } from "../src/features/network_tools/network_tools";
import { encodeFrame } from "../src/bridge/frames";
import { domainError, FakeBridge } from "./fake_bridge";

describe("port list reader", () => {
  test("expands ranges and keeps repeats in the order written", () => {
    const cases: [string, number[] | string][] = [
      ["22, 80, 8000-8003", [22, 80, 8000, 8001, 8002, 8003]],
      ["443 22,22  80", [443, 22, 22, 80]],
      ["5-5", [5]],
      ["0", [0]],
      [" ", "choose at least one port"],
      ["22, http", '"http" is not a port or a range of ports such as 8000-8010'],
      ["22-", '"22-" is not a port or a range of ports such as 8000-8010'],
      ["90-80", "the range 90-80 ends before it starts"],
      ["65536", "ports must be between 1 and 65535"],
      ["1-70000", "ports must be between 1 and 65535"],
    ];
    for (const [text, expected] of cases) {
      const got = parsePorts(text);
      if (typeof expected === "string") assert.deepEqual(got, { error: expected }, text);
      else assert.deepEqual(got, { ports: expected }, text);
    }
    const all = parsePorts("1-65535");
    assert.ok("ports" in all && all.ports.length === 65535);
  });
});

test("limits and stop labels", () => {
  assert.equal(timeLimitSecs("ping", 2, 1, false), 24);
  assert.equal(timeLimitSecs("ping", 10, 10, true), 130);
  assert.equal(timeLimitSecs("traceroute", 0, 0, false), 120);
  assert.equal(timeLimitSecs("scan", 0, 0, true), 90);
  assert.equal(timeLimitSecs("scan", 0, 0, false), null);
  assert.equal(stoppedText("cancelled"), "Cancelled");
  assert.equal(stoppedText("timed_out"), "Timed out");
  assert.equal(stoppedText(null), null);
});

function ping(over: Partial<PingResult>): PingResult {
  return { host: "127.0.0.1", transmitted: 2, received: 2, lossPercent: 0, minMs: 0.1, avgMs: 0.2, maxMs: 0.3, output: "out", stopped: null, ...over };
}

function world() {
  const bridge = new FakeBridge();
  let clock = 1_000;
  let ids = 0;
  const model = new NetworkToolsModel(new Client(bridge), () => clock, () => `run-${++ids}`);
  return { bridge, model, advance: (ms: number) => (clock += ms) };
}

describe("tool runs", () => {
  test("each run has a fresh id, its limit and elapsed time; cancel names the run", async () => {
    const { bridge, model, advance } = world();
    let release: (r: PingResult) => void = () => {};
    bridge.handle("network_ping", () => new Promise<PingResult>((r) => (release = r)));
    bridge.handle("network_tool_cancel", () => true);
    model.set({ host: "127.0.0.1", count: "10", waitSecs: "1", runFrom: "srv-1" });
    const running = model.run();
    await new Promise((r) => setImmediate(r));
    const args = bridge.calls[0]!.args as { onOutput: string };
    assert.deepEqual(bridge.calls[0], { name: "network_ping", args: { runId: "run-1", serverId: "srv-1", host: "127.0.0.1", count: 10, waitSecs: 1, onOutput: args.onOutput } });
    assert.equal(model.running?.limitSecs, 40);
    // Each output piece shows while the ping runs; frames of other kinds are passed over.
    const channel = bridge.channels.get(args.onOutput)!;
    channel.data(encodeFrame({ kind: "json", value: { event: "output", data: { stream: "stdout", text: "PING 127.0.0.1\n" } } }));
    channel.data(encodeFrame({ kind: "json", value: { event: "finished", data: {} } }));
    channel.data(encodeFrame({ kind: "json", value: { event: "output", data: { stream: "stdout", text: "64 bytes from 127.0.0.1: icmp_seq=1\n" } } }));
    assert.equal(model.running?.live, "PING 127.0.0.1\n64 bytes from 127.0.0.1: icmp_seq=1\n");
    advance(3_400);
    assert.equal(model.elapsedSecs(), 3);
    await model.run(); // a second run waits for the first
    assert.equal(bridge.calls.length, 1);
    assert.equal(await model.cancel(), true);
    assert.deepEqual(bridge.calls[1], { name: "network_tool_cancel", args: { runId: "run-1" } });
    assert.equal(model.running?.cancelling, true);
    release(ping({ received: 1, stopped: "cancelled", output: "64 bytes from 127.0.0.1: icmp_seq=1" }));
    await running;
    assert.equal(model.running, null);
    const kept = model.results.ping;
    assert.ok(kept && kept.tool === "ping");
    assert.equal(kept.result.stopped, "cancelled");
    assert.equal(await model.cancel(), false, "nothing runs any more");

    bridge.handle("network_ping", () => ping({}));
    await model.run();
    assert.equal((bridge.calls[2]!.args as { runId: string }).runId, "run-2");
  });

  test("only the tools that run on servers take the server; scans send every port asked", async () => {
    const { bridge, model } = world();
    const scan: PortScanResult = { host: "db", address: null, requested: 3, open: [22], stopped: null };
    bridge.handle("network_port_scan", () => scan);
    bridge.handle("network_dns_lookup", () => ({ host: "db", addresses: ["10.0.0.5"] }));
    model.set({ tool: "scan", host: "db", ports: "443, 22, 22, 80", runFrom: "srv-1" });
    await model.run();
    assert.deepEqual(bridge.calls[0]!.args, { runId: "run-1", serverId: "srv-1", host: "db", ports: [443, 22, 22, 80] });
    assert.deepEqual(model.results.scan, { tool: "scan", result: scan, server: "srv-1" });
    model.set({ tool: "dns" });
    await model.run();
    assert.deepEqual(bridge.calls[1], { name: "network_dns_lookup", args: { host: "db" } });
    model.set({ tool: "scan", runFrom: "" });
    await model.run();
    assert.equal((bridge.calls[2]!.args as { serverId: unknown }).serverId, null);
  });

  test("a DNS lookup keeps the answers of the record type asked for", async () => {
    const { bridge, model } = world();
    bridge.handle("network_dns_lookup", () => ({ host: "db", addresses: ["10.0.0.5", "2001:db8::5", "::ffff:10.0.0.6"] }));
    const cases: [DnsRecordType, string[]][] = [
      ["any", ["10.0.0.5", "2001:db8::5", "::ffff:10.0.0.6"]],
      ["A", ["10.0.0.5"]],
      ["AAAA", ["2001:db8::5", "::ffff:10.0.0.6"]],
    ];
    for (const [recordType, addresses] of cases) {
      model.set({ tool: "dns", host: "db", recordType });
      await model.run();
      assert.deepEqual(model.results.dns, { tool: "dns", result: { host: "db", addresses }, recordType }, recordType);
    }
  });

  test("page refusals stay on their field and call nothing; the backend's come as given", async () => {
    const { bridge, model } = world();
    model.set({ tool: "scan", host: "h", ports: "80-22" });
    await model.run();
    assert.equal(model.errors.scan?.context.field, "ports");
    assert.equal(model.errors.scan?.message, "the range 80-22 ends before it starts");
    model.set({ tool: "ping", count: "two" });
    await model.run();
    assert.equal(model.errors.ping?.context.field, "count");
    assert.equal(bridge.calls.length, 0);

    bridge.handle("network_ping", () => {
      throw domainError("validation.invalid_value", "host must not start with '-'", { field: "host" });
    });
    model.set({ host: "-x", count: "2" });
    await model.run();
    assert.equal(model.errors.ping?.message, "host must not start with '-'");
    assert.equal(model.errors.ping?.context.field, "host");
    assert.equal(model.running, null);
    assert.equal(model.results.ping, undefined);
  });
});
