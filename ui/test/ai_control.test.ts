// AI Control's state against the fake bridge: the status line of every state, the permissions
// form sent as Permissions, an event replacing the status, a refusal on the port at its field,
// and the monitor's texts.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { AiControlMonitor, AiControlStatus, Permissions } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { AiControlStore, askEverything, clientText, keyringText, movedText, portOf, refusedText, statusText } from "../src/features/ai_control/ai_control";
import { domainError, FakeBridge } from "./fake_bridge";

function status(over: Partial<AiControlStatus> = {}): AiControlStatus {
  return { enabled: false, running: false, port: 47821, url: "http://127.0.0.1:47821/mcp", error: null, claude_code: null, moved_from_port: null, ...over };
}

function monitor(over: Partial<AiControlMonitor> = {}): AiControlMonitor {
  return { running: false, client: null, pending_approvals: 0, full_access: false, refused: null, sessions: [], activity: [], ...over };
}

describe("the status line", () => {
  const busy = "Port 47821 is used by another program (or another Kelvantrim window). Retrying…";
  const cases: [string, AiControlStatus | null, boolean, string][] = [
    ["off", status(), false, "Off"],
    ["listening", status({ enabled: true, running: true }), false, "Listening on http://127.0.0.1:47821/mcp"],
    ["waiting for the port", status({ enabled: true, error: busy }), false, busy],
    ["another bind failure", status({ enabled: true, error: "could not listen on 127.0.0.1:47821: Permission denied" }), false, "could not listen on 127.0.0.1:47821: Permission denied"],
    ["starting", status(), true, "Starting…"],
    ["on but not listening", status({ enabled: true }), false, "Not listening"],
  ];
  for (const [what, s, starting, text] of cases) test(what, () => assert.equal(statusText(s, starting), text));
  test("a move and a keyring error", () => {
    assert.equal(movedText(status({ moved_from_port: 47821 })), "Moved from port 47821, which was busy");
    assert.equal(movedText(status()), null);
    assert.equal(keyringText("locked"), "The OS keyring could not be read, so every action asks: locked");
    assert.equal(keyringText(null), null);
  });
});

describe("the store", () => {
  test("an event replaces the status; the form is sent as Permissions; a port refusal names its field", async () => {
    const bridge = new FakeBridge();
    const sent: unknown[] = [];
    bridge
      .handle("ai_control_status", () => status())
      .handle("ai_control_permissions_get", () => ({ permissions: askEverything(), keyring_error: "no keyring" }))
      .handle("ai_control_permissions_set", (args) => {
        sent.push(args);
        return args["permissions"];
      })
      .handle("ai_control_configure", (args) => {
        if (args["port"] === 80) throw domainError("validation.invalid_value", "the AI Control port must be between 1024 and 65535", { field: "port" });
        return status({ enabled: args["enabled"] as boolean, running: true, port: (args["port"] as number | null) ?? 47821 });
      });
    const store = new AiControlStore(new Client(bridge));
    await store.load();
    assert.equal(store.keyringError, "no keyring");
    assert.deepEqual(store.permissions, askEverything());

    bridge.emit("ai-control://status", status({ enabled: true, running: true, port: 5000, url: "http://127.0.0.1:5000/mcp" }));
    assert.equal(statusText(store.status), "Listening on http://127.0.0.1:5000/mcp");

    assert.equal(await store.applyPort(80), false);
    assert.equal(store.error?.context.field, "port");
    assert.equal(await store.applyPort(6000), true);
    assert.equal(store.status?.port, 6000);
    assert.equal(store.error, null);

    const p: Permissions = { ...askEverything(), read: "allow", input: "deny" };
    assert.equal(await store.savePermissions(p), true);
    assert.deepEqual(sent, [{ permissions: p }]);
    assert.equal(store.keyringError, null);
  });
  test("a port field reads only whole numbers", () => {
    assert.equal(portOf(" 5000 "), 5000);
    assert.equal(portOf("50.5"), null);
    assert.equal(portOf(""), null);
  });
});

describe("the monitor's texts", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  test("the last client", () => {
    assert.equal(clientText(monitor(), now), "No client yet");
    assert.match(clientText(monitor({ client: { name: "", version: "", last_seen_ms: now - 5000 } }), now), /^An unnamed client, last request /);
    assert.match(clientText(monitor({ client: { name: "claude-code", version: "2.1.0", last_seen_ms: now - 5000 } }), now), /^claude-code 2\.1\.0, last request /);
  });
  test("refusals in words", () => {
    assert.equal(refusedText(monitor()), null);
    assert.equal(refusedText(monitor({ refused: { count: 1, last: "other_user" } })), "Refused 1 connection from other OS users (latest: another user)");
    assert.equal(refusedText(monitor({ refused: { count: 2, last: "owner_unknown" } })), "Refused 2 connections from other OS users (latest: owner unknown)");
  });
});
