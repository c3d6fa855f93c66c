// The panel's Claude Code part: the registration line of each outcome, and the connection command
// or its refusal read from the backend.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { AiControlStatus } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { AiControlStore, registrationText } from "../src/features/ai_control/ai_control";
import { domainError, FakeBridge } from "./fake_bridge";

function status(claude_code: AiControlStatus["claude_code"]): AiControlStatus {
  return { enabled: true, running: true, port: 47821, url: "http://127.0.0.1:47821/mcp", error: null, claude_code, moved_from_port: null };
}

describe("the registration line", () => {
  test("each outcome has its text, and none while a pass runs", () => {
    const cases: [AiControlStatus["claude_code"], string | null][] = [
      [null, null],
      [{ state: "registered" }, "Registered with Claude Code"],
      [{ state: "not_found" }, "Claude Code was not found; install it or run the command below in a terminal where it is installed"],
      [{ state: "failed", detail: "<b>scope is locked</b>" }, "Registration failed: <b>scope is locked</b>"],
    ];
    for (const [c, text] of cases) assert.equal(registrationText(status(c)), text);
    assert.equal(registrationText(null), null);
  });
});

describe("the connection command", () => {
  test("the command, then its refusal once there is no token", async () => {
    const bridge = new FakeBridge();
    let token = true;
    bridge.handle("ai_control_connection_command", () => {
      if (!token) throw domainError("validation.invalid_value", "turn AI Control on to create its access token", { field: "enabled" });
      return "claude mcp add-json --scope user kelvantrim '{}'";
    });
    const store = new AiControlStore(new Client(bridge));
    await store.readConnection();
    assert.equal(store.connection, "claude mcp add-json --scope user kelvantrim '{}'");
    assert.equal(store.connectionRefusal, null);
    token = false;
    await store.readConnection();
    assert.equal(store.connection, null);
    assert.equal(store.connectionRefusal, "turn AI Control on to create its access token");
  });
});
