import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import {
  checkText,
  droppedOn,
  forwardText,
  loadTunnels,
  moved,
  newTunnelForm,
  policySummary,
  readInterval,
  readTestReport,
  reconcileText,
  statusText,
  testTunnel,
  tunnelFromForm,
  type TunnelForm,
} from "../src/features/tunnels/tunnels";
import { localTime } from "../src/components/dates";
import { FakeBridge } from "./fake_bridge";

const form = (more: Partial<TunnelForm>): TunnelForm => ({ ...newTunnelForm("s1"), ...more });

describe("the new-tunnel form", () => {
  test("becomes the Tunnel that tunnel_start takes, with an empty id", () => {
    assert.deepEqual(tunnelFromForm(form({ listenPort: "8080", targetHost: " db.internal ", targetPort: "5432" })), {
      id: "",
      server_id: "s1",
      type: "local",
      local_host: "127.0.0.1",
      local_port: 8080,
      remote_host: "db.internal",
      remote_port: 5432,
    });
    // A dynamic forward has no target, whatever the hidden fields still hold.
    assert.deepEqual(tunnelFromForm(form({ kind: "dynamic", listenHost: "", listenPort: "1080", targetHost: "x", targetPort: "1" })), {
      id: "",
      server_id: "s1",
      type: "dynamic",
      local_host: "127.0.0.1",
      local_port: 1080,
      remote_host: null,
      remote_port: null,
    });
  });

  test("names the field it already knows to be wrong", () => {
    const cases: { form: TunnelForm; field: string }[] = [
      { form: form({ serverId: "", listenPort: "8080", targetHost: "db", targetPort: "1" }), field: "serverId" },
      { form: form({ listenPort: "0", targetHost: "db", targetPort: "1" }), field: "listenPort" },
      { form: form({ listenPort: "65536", targetHost: "db", targetPort: "1" }), field: "listenPort" },
      { form: form({ listenPort: "80a", targetHost: "db", targetPort: "1" }), field: "listenPort" },
      { form: form({ listenPort: "8080", targetHost: "  ", targetPort: "1" }), field: "targetHost" },
      { form: form({ listenPort: "8080", targetHost: "db", targetPort: "" }), field: "targetPort" },
    ];
    for (const c of cases) assert.equal((tunnelFromForm(c.form) as { field: string }).field, c.field, JSON.stringify(c.form));
  });

  test("writes the forward as the backend does", () => {
    const t = { type: "local", local_host: null, local_port: 8080, remote_host: "[::1]", remote_port: 5432 };
    assert.equal(forwardText(t), "local 127.0.0.1:8080 -> [::1]:5432");
    assert.equal(forwardText({ ...t, type: "dynamic", local_host: "0.0.0.0", remote_host: null, remote_port: null }), "dynamic 0.0.0.0:8080");
  });
});

describe("the list and its actions", () => {
  test("reads tunnels and policies together, in the backend's order", async () => {
    const view = (id: string) => ({ id, server_id: "s1", type: "local", local_host: null, local_port: 1, remote_host: "h", remote_port: 2, status: "stopped", created_at: "x", started_at: null, last_error: null });
    const bridge = new FakeBridge()
      .handle("tunnels_list", () => [view("b"), view("a")])
      .handle("tunnel_policies_list", () => [{ tunnel_id: "a", autostart: true, auto_reconnect: true, health_interval_secs: 30, updated_at: "x" }]);
    const rows = await loadTunnels(new Client(bridge));
    assert.deepEqual(rows.map((r) => r.tunnel.id), ["b", "a"]);
    assert.equal(policySummary(rows[0]!.policy), "manual");
    assert.equal(policySummary(rows[1]!.policy), "autostart · reconnect, every 30 s");
  });

  test("moves one tunnel and sends the whole order", () => {
    assert.deepEqual(moved(["a", "b", "c"], "b", -1), ["b", "a", "c"]);
    assert.deepEqual(moved(["a", "b", "c"], "b", 1), ["a", "c", "b"]);
    assert.deepEqual(moved(["a", "b", "c"], "a", -1), ["a", "b", "c"]);
    assert.deepEqual(moved(["a", "b", "c"], "c", 1), ["a", "b", "c"]);
    assert.deepEqual(moved(["a"], "x", 1), ["a"]);
    // A drop takes the place of the row it lands on.
    assert.deepEqual(droppedOn(["a", "b", "c", "d"], "d", "b"), ["a", "d", "b", "c"]);
    assert.deepEqual(droppedOn(["a", "b", "c", "d"], "a", "c"), ["b", "c", "a", "d"]);
    assert.deepEqual(droppedOn(["a", "b"], "a", "a"), ["a", "b"]);
    assert.deepEqual(droppedOn(["a", "b"], "x", "a"), ["a", "b"]);
  });

  test("takes a health interval of 5 to 300 whole seconds", () => {
    for (const [text, want] of [["5", 5], ["300", 300], [" 30 ", 30], ["4", null], ["301", null], ["2.5", null], ["", null]] as const)
      assert.equal(readInterval(text), want, text);
  });

  test("reports a reconcile run in one line", () => {
    assert.equal(reconcileText({ active: 2, restarted: 1, failed: 1, stopped: 0, failures: [{ tunnel_id: "a", reason: "x" }] }), "2 active, 1 restarted, 1 failed, 0 stopped");
  });

  test("a tunnel the quit ended reads closed with the quit time, the others their status", () => {
    const at = "2026-12-28T07:40:12.5+00:00";
    const cases: [Parameters<typeof statusText>[0], string][] = [
      [{ status: "closed", ended_at: at }, `closed · ${localTime(at)}`],
      [{ status: "closed", ended_at: null }, "closed"],
      [{ status: "interrupted", ended_at: null }, "interrupted"],
      [{ status: "active", ended_at: null }, "active"],
    ];
    for (const [t, want] of cases) assert.equal(statusText(t), want);
    assert.notEqual(localTime(at), at);
  });

  test("reads the tunnel test's report and refuses anything else", async () => {
    const report = {
      listener: { state: "ok", side: "local", endpoint: "127.0.0.1:8080", method: null, latency_ms: 1, error: null },
      target: { state: "failed", side: "server", endpoint: "db:5432", method: "bash", latency_ms: null, error: "<b>refused</b>" },
    };
    const bridge = new FakeBridge().handle("tunnel_test", (a) => (a.id === "t1" ? report : { nope: 1 }));
    const client = new Client(bridge);
    const got = await testTunnel(client, "t1");
    assert.equal(checkText(got.listener), "reachable · from this computer · 127.0.0.1:8080 · 1 ms");
    // Texts of the server stay as they came, to be shown as text.
    assert.equal(checkText(got.target), "not reachable · from the server · db:5432 · <b>refused</b>");
    await assert.rejects(testTunnel(client, "t2"));
    assert.equal(readTestReport(null), null);
    assert.deepEqual(bridge.calls.map((c) => c.args), [{ id: "t1" }, { id: "t2" }]);
  });
});
