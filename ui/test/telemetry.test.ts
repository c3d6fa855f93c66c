// The page's usage reports against the fake bridge: nothing is sent while the setting is off,
// each feature once per run, only the catalogue's names and values, a refusal swallowed; and the
// class of a failed terminal open read from its refusal.
import "./without_message_channel";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { CommandError } from "../src/bridge/errors";
import {
  connectTelemetry,
  countBucket,
  failureClass,
  featureUsed,
  report,
  resetTelemetryForTests,
  setTelemetryEnabled,
  type Feature,
} from "../src/components/telemetry";
import { LogPanel } from "../src/features/containers/containers";
import { RunModel } from "../src/features/runbooks/runbook_run";
import type { PaneKind } from "../src/features/terminals/terminal_backend";
import { reportOutcome } from "../src/features/terminals/terminals";
import { domainError, FakeBridge } from "./fake_bridge";

// KLV_UI_SRC names the page's sources, as the test runner sets it.
const catalog = JSON.parse(readFileSync(join(process.env.KLV_UI_SRC ?? "", "..", "..", "src", "telemetry", "catalog.json"), "utf8")) as {
  events: Record<string, Record<string, string[] | string>>;
};

function settle(): Promise<void> {
  return new Promise((resolve) => setImmediate(resolve));
}

function recorded(bridge: FakeBridge): unknown[] {
  return bridge.calls.filter((c) => c.name === "telemetry_record").map((c) => c.args);
}

describe("reports", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    resetTelemetryForTests();
    bridge = new FakeBridge().handle("telemetry_record", () => null);
    connectTelemetry(new Client(bridge));
  });

  test("nothing is sent while the setting is off, and a feature used then is reported once it is on", async () => {
    featureUsed("ssh");
    report("transfer_failed", {});
    await settle();
    assert.deepEqual(recorded(bridge), []);
    setTelemetryEnabled(true);
    featureUsed("ssh");
    featureUsed("ssh");
    featureUsed("sftp");
    report("transfer_failed", {});
    await settle();
    assert.deepEqual(recorded(bridge), [
      { name: "feature_used", properties: { feature: "ssh" } },
      { name: "feature_used", properties: { feature: "sftp" } },
      { name: "transfer_failed", properties: {} },
    ]);
  });

  test("turned off again, nothing more is sent", async () => {
    setTelemetryEnabled(true);
    featureUsed("logs");
    setTelemetryEnabled(false);
    featureUsed("tunnels");
    report("connection_failed", { failure_class: "dns" });
    await settle();
    assert.deepEqual(recorded(bridge), [{ name: "feature_used", properties: { feature: "logs" } }]);
  });

  test("a refused record is dropped without an unhandled rejection", async () => {
    const failing = new FakeBridge().handle("telemetry_record", () => {
      throw domainError("validation.invalid_value", "telemetry is off", { field: "telemetry" });
    });
    connectTelemetry(new Client(failing));
    setTelemetryEnabled(true);
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on("unhandledRejection", onUnhandled);
    report("first_connection_succeeded", {});
    await settle();
    await settle();
    process.off("unhandledRejection", onUnhandled);
    assert.equal(recorded(failing).length, 1);
    assert.deepEqual(unhandled, []);
  });
});

describe("features reported where they are used", () => {
  test("a runbook run and a container's log stream, each once", async () => {
    resetTelemetryForTests();
    const bridge = new FakeBridge()
      .handle("telemetry_record", () => null)
      .handle("docker_logs", () => ({ exit_code: 0 }))
      .handle("runbook_step_condition", () => true)
      .handle("runbook_execute_saved_step", () => ({ name: "s0", status: "success", exit_code: 0, stdout: "", stderr: "", duration_ms: 1 }))
      .handle("runbook_record_run", () => null);
    const client = new Client(bridge);
    connectTelemetry(client);
    setTelemetryEnabled(true);
    const storage = { getItem: () => null, setItem: () => undefined, removeItem: () => undefined };
    const run = new RunModel(client, storage, () => 0);
    const preview = {
      spec: { name: "Deploy", description: "", target_os: null, variables: {}, steps: [], on_failure: null },
      steps: [{ index: 0, name: "s0", command: "true", requires_confirmation: false, destructive: false, unresolved_variables: [], success_pattern: null, failure_pattern: null, rollback: null }],
      unresolved_variables: [],
      valid: true,
      source_revision: "rev-1",
    };
    const server = { id: "web-1", name: "web-1", host: "10.0.0.1", environment: "staging" };
    await run.start(preview, "rb-1", server, {}, true);
    await new LogPanel(client, "s1", "web", () => "run-1").start({ tail: 10, since: "", follow: false });
    await new LogPanel(client, "s1", "db", () => "run-2").start({ tail: 10, since: "", follow: false });
    await settle();
    assert.deepEqual(recorded(bridge), [
      { name: "feature_used", properties: { feature: "runbook" } },
      { name: "feature_used", properties: { feature: "logs" } },
    ]);
  });
});

describe("the page's names are the catalogue's", () => {
  // Every value the page can send must be one the backend accepts, or the report is refused.
  const features: Feature[] = [
    "ssh", "telnet", "serial", "rdp", "vnc", "anydesk", "logs", "runbook", "sftp", "ftp", "containers", "dashboard",
    "operations", "runbook-studio", "tunnels", "bastions", "local-terminal", "network-tools", "organization", "remote-connect",
  ];
  test("features", () => {
    assert.deepEqual([...features].sort(), [...(catalog.events.feature_used!.feature as string[])].sort());
  });
  test("count buckets and failure classes", () => {
    const buckets = [0, 1, 2, 10, 11, 50, 51, 5000].map(countBucket);
    assert.deepEqual(buckets, ["0", "1", "2-10", "2-10", "11-50", "11-50", "51+", "51+"]);
    for (const b of buckets) assert.ok((catalog.events.import_used!.count as string[]).includes(b));
    const classes = catalog.events.connection_failed!.failure_class as string[];
    for (const c of cases) assert.ok(classes.includes(c.class), c.class);
  });
  test("events without properties", () => {
    assert.deepEqual(catalog.events.transfer_failed, {});
  });
});

const cases: { error: unknown; hostKey?: boolean; class: string }[] = [
  { error: new CommandError("remote.operation_failed", "ssh: Could not resolve hostname nowhere.invalid: Name or service not known"), class: "dns" },
  { error: new CommandError("remote.operation_failed", "ssh: connect to host 127.0.0.1 port 1: Connection refused"), class: "network" },
  { error: new CommandError("remote.operation_failed", "ssh: connect to host 10.0.0.1 port 22: Connection timed out"), class: "network" },
  { error: new CommandError("remote.operation_failed", "Host key verification failed."), class: "host-key" },
  { error: new CommandError("remote.operation_failed", "anything"), hostKey: true, class: "host-key" },
  { error: new CommandError("host_key.trust", "the server's key is not trusted"), class: "host-key" },
  { error: new CommandError("remote.operation_failed", "user@host: Permission denied (publickey,password)."), class: "auth" },
  { error: new CommandError("keyring.unavailable", "the keyring is locked"), class: "credential" },
  { error: new CommandError("remote.operation_failed", "sshpass is not installed"), class: "dependency" },
  { error: new CommandError("remote.operation_failed", "exit code 255"), class: "unknown" },
  { error: "a plain text", class: "unknown" },
  { error: null, class: "unknown" },
];
describe("failure class of a terminal that did not open", () => {
  for (const c of cases)
    test(`${c.class}: ${c.error instanceof Error ? c.error.message : String(c.error)}`, () => {
      assert.equal(failureClass(c.error, c.hostKey ?? false), c.class);
    });
});

describe("a terminal's outcome", () => {
  const refused = new CommandError("remote.operation_failed", "ssh: connect to host 127.0.0.1 port 1: Connection refused");
  const rows: { kind: PaneKind; state: "open" | "failed"; hostKey?: boolean; sent: unknown[] }[] = [
    {
      kind: "ssh",
      state: "open",
      sent: [
        { name: "feature_used", properties: { feature: "ssh" } },
        { name: "first_connection_succeeded", properties: {} },
      ],
    },
    { kind: "telnet", state: "open", sent: [{ name: "feature_used", properties: { feature: "telnet" } }] },
    { kind: "serial", state: "open", sent: [{ name: "feature_used", properties: { feature: "serial" } }] },
    { kind: "local", state: "open", sent: [{ name: "feature_used", properties: { feature: "local-terminal" } }] },
    { kind: "ssh", state: "failed", sent: [{ name: "connection_failed", properties: { failure_class: "network" } }] },
    { kind: "ssh", state: "failed", hostKey: true, sent: [{ name: "connection_failed", properties: { failure_class: "host-key" } }] },
    // A shell on this computer is no connection.
    { kind: "local", state: "failed", sent: [] },
  ];
  for (const r of rows)
    test(`${r.kind} ${r.state}${r.hostKey ? " (host key)" : ""}`, async () => {
      resetTelemetryForTests();
      const bridge = new FakeBridge().handle("telemetry_record", () => null);
      connectTelemetry(new Client(bridge));
      setTelemetryEnabled(true);
      reportOutcome(r.kind, { state: r.state, error: r.state === "failed" ? refused : null, exitError: null, hostKeyRefused: r.hostKey ?? false });
      await settle();
      assert.deepEqual(recorded(bridge), r.sent);
    });
  test("a second SSH terminal reports the feature no more, the login again for the backend to measure once", async () => {
    resetTelemetryForTests();
    const bridge = new FakeBridge().handle("telemetry_record", () => null);
    connectTelemetry(new Client(bridge));
    setTelemetryEnabled(true);
    const open = { state: "open" as const, error: null, exitError: null, hostKeyRefused: false };
    reportOutcome("ssh", open);
    reportOutcome("ssh", open);
    await settle();
    assert.deepEqual(
      recorded(bridge).map((c) => (c as { name: string }).name),
      ["feature_used", "first_connection_succeeded", "first_connection_succeeded"],
    );
  });
});
