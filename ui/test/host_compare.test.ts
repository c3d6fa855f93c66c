// The Compare hosts screen's logic: the request from the text areas and the grid's rows,
// differences (sets of units and ports) and the kinds of missing values.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { HostCompareResult, HostFacts } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { HostCompareModel, buildGrid, compareRequest, visibleRows } from "../src/features/host_compare/host_compare";
import { FakeBridge } from "./fake_bridge";

const facts = (change: Partial<HostFacts>): HostFacts => ({
  os: "Debian GNU/Linux 12 (bookworm)",
  kernel: "Linux 6.1.0",
  packages: { nginx: "1.22" },
  units: ["cron.service", "ssh.service"],
  ports: ["tcp/22"],
  sysctls: { "net.ipv4.ip_forward": "0" },
  files: { "/etc/hosts": "a".repeat(64) },
  ...change,
});

describe("the grid", () => {
  const request = compareRequest(["deb", "bb", "down"], "nginx\n", "net.ipv4.ip_forward\nno.such\n", "/etc/hosts\n/etc\n");
  const results: HostCompareResult[] = [
    { serverId: "deb", facts: facts({ sysctls: { "net.ipv4.ip_forward": "0", "no.such": null }, files: { "/etc/hosts": "a".repeat(64), "/etc": "directory" } }), error: null },
    {
      serverId: "bb",
      facts: facts({ os: null, packages: {}, units: null, ports: ["tcp/22", "udp/53 (loopback)"], sysctls: { "net.ipv4.ip_forward": "0" }, files: { "/etc/hosts": "b".repeat(64), "/etc": "directory" } }),
      error: null,
    },
    { serverId: "down", facts: null, error: "ssh: connect to host 127.0.0.1 port 1: Connection refused" },
  ];
  const grid = buildGrid(results, new Map([["deb", "Debian"]]), request);

  test("rows, cells and the kinds of missing values", () => {
    assert.deepEqual(
      grid.columns.map((c) => [c.name, c.error]),
      [
        ["Debian", null],
        ["bb", null],
        ["down", "ssh: connect to host 127.0.0.1 port 1: Connection refused"],
      ],
    );
    const byKey = new Map(grid.rows.map((r) => [r.key, r]));
    const texts = (key: string) => byKey.get(key)!.cells.map((c) => (c ? c.text : null));
    assert.deepEqual(texts("system"), ["Debian GNU/Linux 12 (bookworm)", "unknown", null]);
    assert.deepEqual(texts("package:nginx"), ["1.22", "no package manager", null]);
    assert.deepEqual(texts("sysctl:no.such"), ["no such key", "unreadable", null]);
    assert.deepEqual(texts("file:/etc/hosts"), ["aaaaaaaaaaaa…", "bbbbbbbbbbbb…", null]);
    assert.equal(byKey.get("file:/etc/hosts")!.cells[0]!.full, "a".repeat(64));
    assert.deepEqual(texts("file:/etc"), ["directory", "directory", null]);
    // Units and ports only where some servers lack them.
    assert.deepEqual(texts("unit:cron.service"), ["enabled", "no systemd", null]);
    assert.deepEqual(texts("port:udp/53 (loopback)"), ["not listening", "listening", null]);
    assert.equal(byKey.has("port:tcp/22"), false);
  });

  test("differences and the filter", () => {
    const differing = visibleRows(grid, true).map((r) => r.key);
    assert.ok(differing.includes("system"));
    assert.ok(differing.includes("file:/etc/hosts"));
    assert.ok(!differing.includes("kernel"));
    assert.ok(!differing.includes("sysctl:net.ipv4.ip_forward"));
    assert.ok(!differing.includes("file:/etc"));
    assert.equal(visibleRows(grid, false).length, grid.rows.length);
  });
});

test("the model asks for 2 to 5 servers and keeps the backend's refusal", async () => {
  const bridge = new FakeBridge();
  const model = new HostCompareModel(new Client(bridge));
  await model.compare([]);
  assert.equal(model.error?.message, "choose 2 to 5 servers");
  assert.equal(bridge.calls.length, 0);
  bridge.handle("host_compare", () => {
    throw { code: "validation.invalid_value", message: '"-x" is not a valid entry', retryable: false, correlation_id: "x", context: { field: "packages" } };
  });
  model.set({ selected: ["a", "b"], packages: "-x" });
  await model.compare([]);
  assert.deepEqual(bridge.calls[0], { name: "host_compare", args: { request: { serverIds: ["a", "b"], packages: ["-x"], sysctls: [""], files: [""] } } });
  assert.equal(model.error?.context.field, "packages");
  assert.equal(model.probing, false);
});
