// The Checks screen's logic and the HTTP check's timing bar: the certificate form to its input,
// the days-left marks, the sort by days left, the editor keeping what was typed through a
// refusal, Check now replacing its row, and the read on "operator-alerts-changed".
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { TlsCheck } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { CommandError } from "../src/bridge/errors";
import { certificateInput, ChecksModel, daysLeft, daysMark, EMPTY_CERTIFICATE_FORM, sortChecks, stateText, target } from "../src/features/checks/checks";
import { byServer, EMPTY_HEALTH_FORM, formOf, healthInput, strip, targetSummary } from "../src/features/checks/health";
import { timingBar } from "../src/features/network_tools/network_tools";
import type { HealthCheck } from "@klv/commands";
import { domainError, FakeBridge } from "./fake_bridge";

const DAY = 86_400_000;

function check(over: Partial<TlsCheck>): TlsCheck {
  return { id: "c1", serverId: "s1", host: "db.example", port: 443, sni: null, fromServer: false, createdAt: "2026-01-01T00:00:00+00:00", checkedAt: null, last: null, ...over };
}

describe("certificate checks", () => {
  test("the form becomes its input; a port that is no port is refused on its field", () => {
    assert.deepEqual(certificateInput({ serverId: "s1", host: " db ", port: " 8443 ", sni: "  ", fromServer: true }), {
      serverId: "s1",
      host: " db ",
      port: 8443,
      sni: null,
      fromServer: true,
    });
    assert.deepEqual(certificateInput({ ...EMPTY_CERTIFICATE_FORM, sni: " web.example " }), { serverId: "", host: "", port: 443, sni: "web.example", fromServer: false });
    for (const port of ["", "x", "70000", "-1"]) {
      const refused = certificateInput({ ...EMPTY_CERTIFICATE_FORM, port });
      assert.ok(refused instanceof CommandError, port);
      assert.equal(refused.context.field, "port");
      assert.equal(refused.message, "the port must be between 1 and 65535");
    }
  });

  test("days left round down and are marked at 30, 14 and 7 days and at expiry", () => {
    const now = Date.UTC(2026, 1, 1);
    assert.equal(daysLeft(now + 19 * DAY + 1, now), 19);
    assert.equal(daysLeft(now - 1, now), -1);
    const cases: [number, string | null][] = [
      [31, null],
      [30, "30"],
      [15, "30"],
      [14, "14"],
      [8, "14"],
      [7, "7"],
      [0, "7"],
      [-1, "expired"],
    ];
    for (const [days, mark] of cases) assert.equal(daysMark(days), mark, String(days));
  });

  test("targets, states and the sort by days left", () => {
    assert.equal(target(check({ host: "2001:db8::1", port: 8443 })), "[2001:db8::1]:8443");
    assert.equal(stateText(check({})), "not checked yet");
    assert.equal(stateText(check({ last: { state: "invalid", expiresAtMs: 5, detail: "x" } })), "invalid");
    const a = check({ id: "a" });
    const b = check({ id: "b", last: { state: "valid", expiresAtMs: 50, detail: null } });
    const c = check({ id: "c", last: { state: "valid", expiresAtMs: 10, detail: null } });
    assert.deepEqual(sortChecks([a, b, c], false).map((x) => x.id), ["a", "b", "c"]);
    assert.deepEqual(sortChecks([a, b, c], true).map((x) => x.id), ["c", "b", "a"]);
  });

  test("a refused save keeps what was typed; Check now replaces its row; alerts read again", async () => {
    const bridge = new FakeBridge();
    let listed = [check({ id: "old" })];
    bridge.handle("tls_checks_list", () => listed);
    bridge.handle("tls_check_save", (args) => {
      const input = args.input as { host: string };
      if (input.host === "-bad") throw domainError("validation.invalid_value", "enter a host name or IP address", { field: "host" });
      const saved = check({ id: "new", host: input.host });
      listed = [...listed, saved];
      return saved;
    });
    bridge.handle("tls_check_run", (args) => check({ id: String(args.id), checkedAt: "2026-02-01T00:00:00+00:00", last: { state: "valid", expiresAtMs: 9, detail: null } }));
    const model = new ChecksModel(new Client(bridge));
    await model.load();
    model.openEditor("s1");
    model.setForm({ host: "-bad", sni: "web.example" });
    assert.equal(await model.save(), null);
    assert.equal(model.formError?.context.field, "host");
    assert.deepEqual(model.form, { ...EMPTY_CERTIFICATE_FORM, serverId: "s1", host: "-bad", sni: "web.example" });

    model.setForm({ host: "db.example" });
    const saved = await model.save();
    assert.equal(saved?.id, "new");
    assert.equal(model.saved?.id, "new");
    assert.deepEqual(model.checks.map((c) => c.id), ["old", "new"]);

    await model.run("new");
    assert.equal(model.checks[1]!.last?.state, "valid");
    assert.equal(model.saved, null);

    const before = bridge.calls.filter((c) => c.name === "tls_checks_list").length;
    bridge.emit("operator-alerts-changed", null);
    await new Promise((r) => setTimeout(r, 0));
    // The model of this test is not the page's own, so only an explicit read counts here.
    await model.load();
    assert.equal(bridge.calls.filter((c) => c.name === "tls_checks_list").length, before + 1);
  });
});

describe("a certificate check at work", () => {
  test("runs under a run id of its own and is stopped by it; the row keeps what it had", async () => {
    const bridge = new FakeBridge();
    const before = check({ id: "c1", checkedAt: "2026-01-01T00:00:00+00:00", last: { state: "valid", expiresAtMs: 5, detail: null } });
    bridge.handle("tls_checks_list", () => [before]);
    let stop: (() => void) | null = null;
    bridge.handle("tls_check_run", () => new Promise((resolve) => (stop = () => resolve(before))));
    bridge.handle("tls_check_cancel", (args) => {
      assert.equal(args.runId, "run-1");
      stop?.();
      return true;
    });
    const model = new ChecksModel(new Client(bridge), () => 0, () => "run-1");
    await model.load();
    await model.cancel("c1"); // nothing runs yet: nothing is asked
    assert.equal(bridge.calls.filter((c) => c.name === "tls_check_cancel").length, 0);
    const run = model.run("c1");
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(bridge.calls.find((c) => c.name === "tls_check_run")?.args, { id: "c1", runId: "run-1" });
    assert.ok(model.running.has("c1"));
    const cancelled = model.cancel("c1");
    assert.ok(model.stopping.has("c1"));
    await cancelled;
    await run;
    assert.equal(model.running.size, 0);
    assert.equal(model.stopping.size, 0);
    assert.deepEqual(model.checks, [before]);
    assert.equal(model.error, null);
  });
});

describe("HTTP check timing bar", () => {
  test("connect, TLS and what the first byte adds, as shares of the whole", () => {
    assert.deepEqual(timingBar({ connectMs: 10, tlsMs: 30, firstByteMs: 100 }), [
      { id: "connect", label: "Connect", ms: 10, percent: 10 },
      { id: "tls", label: "TLS", ms: 30, percent: 30 },
      { id: "wait", label: "First byte", ms: 60, percent: 60 },
    ]);
    // Plain http from this computer: only the first byte is known.
    assert.deepEqual(timingBar({ connectMs: null, tlsMs: null, firstByteMs: 7 }), [{ id: "wait", label: "First byte", ms: 7, percent: 100 }]);
    assert.deepEqual(timingBar({ connectMs: null, tlsMs: null, firstByteMs: null }), []);
  });
});

describe("health checks", () => {
  test("targets in words", () => {
    assert.equal(targetSummary({ kind: "http", method: "GET", url: "https://db/health", expected_status: 200, body_contains: "ok", timeout_secs: 5 }), 'GET https://db/health expects 200, text "ok"');
    assert.equal(targetSummary({ kind: "http", method: "HEAD", url: "https://db/", expected_status: 204, body_contains: null, timeout_secs: 5 }), "HEAD https://db/ expects 204");
    assert.equal(targetSummary({ kind: "tcp", host: "db.internal", port: 5432 }), "TCP db.internal:5432");
    assert.equal(targetSummary({ kind: "dns", name: "db.internal", record_type: "A", expected: "10.0.0.7" }), "DNS A db.internal = 10.0.0.7");
    assert.equal(targetSummary({ kind: "dns", name: "db.internal", record_type: "AAAA", expected: null }), "DNS AAAA db.internal");
    assert.equal(targetSummary({ kind: "command", command: "systemctl is-active db", output_regex: "^active$", timeout_secs: 5, changes_nothing: false }), "command `systemctl is-active db`, output matches `^active$`");
  });

  test("each form becomes its input, and a saved check its form again", () => {
    const base = { ...EMPTY_HEALTH_FORM, serverId: "s1", name: "n" };
    assert.deepEqual(healthInput({ ...base, url: "https://db/", bodyContains: "ready" }), {
      server_id: "s1",
      name: "n",
      spec: { kind: "http", method: "GET", url: "https://db/", expected_status: 200, body_contains: "ready", timeout_secs: 10 },
    });
    // HEAD sends no expected text, whatever the disabled field still holds.
    assert.deepEqual((healthInput({ ...base, method: "HEAD", bodyContains: "ready" }) as { spec: unknown }).spec, {
      kind: "http",
      method: "HEAD",
      url: "",
      expected_status: 200,
      body_contains: null,
      timeout_secs: 10,
    });
    assert.deepEqual(healthInput({ ...base, kind: "tcp", host: "db", port: " 5432 " }), { server_id: "s1", name: "n", spec: { kind: "tcp", host: "db", port: 5432 } });
    assert.deepEqual(healthInput({ ...base, kind: "dns", dnsName: "db", recordType: "AAAA", expected: "  " }), { server_id: "s1", name: "n", spec: { kind: "dns", name: "db", record_type: "AAAA", expected: null } });
    assert.deepEqual(healthInput({ ...base, kind: "command", command: "ls", outputRegex: "", changesNothing: true }), {
      server_id: "s1",
      name: "n",
      spec: { kind: "command", command: "ls", output_regex: null, timeout_secs: 10, changes_nothing: true },
    });
    const refused = healthInput({ ...base, kind: "tcp", port: "x" });
    assert.ok(refused instanceof CommandError);
    assert.equal(refused.context.field, "health_check");
    const saved: HealthCheck = { id: "h", server_id: "s1", server_name: "srv", name: "n", spec: { kind: "tcp", host: "db", port: 1 }, created_at: "t", updated_at: "t", recent: [] };
    assert.deepEqual(formOf(saved), { ...base, kind: "tcp", host: "db", port: "1" });
  });

  test("the strip runs oldest first, red for failures, its height the latency", () => {
    const marks = strip([
      { checked_at: "3", ok: false, latency_ms: null, detail: "refused" },
      { checked_at: "2", ok: true, latency_ms: 50, detail: "ok" },
      { checked_at: "1", ok: true, latency_ms: 100, detail: "ok" },
    ]);
    assert.deepEqual(
      marks.map((m) => [m.ok, m.heightPercent]),
      [
        [true, 100],
        [true, 50],
        [false, 15],
      ],
    );
    assert.equal(marks[2]!.title, "fail: refused");
  });

  test("grouped by server in the backend's order", () => {
    const c = (id: string, server: string): HealthCheck => ({ id, server_id: server, server_name: server.toUpperCase(), name: id, spec: { kind: "tcp", host: "h", port: 1 }, created_at: "t", updated_at: "t", recent: [] });
    assert.deepEqual(
      byServer([c("a", "s1"), c("b", "s1"), c("c", "s2")]).map((g) => [g.serverName, g.checks.map((x) => x.id)]),
      [
        ["S1", ["a", "b"]],
        ["S2", ["c"]],
      ],
    );
  });
});
