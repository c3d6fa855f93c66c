// The AI approval cards' state against the fake bridge: the approval events as cards in their
// order, Approve armed only 600 ms after a card shows, late answers, full access, the reasons in
// words, the time left, and the monitor's folded-line rule.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { ActivityEntry, AiControlMonitor, ApprovalRequest } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { foldActivity, MAX_ACTIVITY } from "../src/features/ai_control/ai_control";
import { ApprovalQueue, reasonsText, reasonText, timeLeft, waitingText } from "../src/features/ai_control/approvals";
import { domainError, FakeBridge } from "./fake_bridge";

function request(id: string, expires: number, over: Partial<ApprovalRequest> = {}): ApprovalRequest {
  return { id, action: "read", title: `Read ${id}`, detail: "read_screen (screen)", detail_chars: 20, reasons: ["permission"], expires_at_ms: expires, ...over };
}

function monitor(over: Partial<AiControlMonitor> = {}): AiControlMonitor {
  return { running: true, client: null, pending_approvals: 0, full_access: false, refused: null, sessions: [], activity: [], ...over };
}

function world(pending: ApprovalRequest[] = []) {
  const bridge = new FakeBridge();
  let now = 1_000_000;
  const answered: unknown[] = [];
  bridge
    .handle("ai_control_pending_approvals", () => pending)
    .handle("ai_control_monitor", () => monitor())
    .handle("ai_control_approval_respond", (args) => {
      answered.push(args);
      return args["requestId"] !== "gone";
    })
    .handle("ai_control_full_access", (args) => {
      if (args["enabled"] === true && args["requestId"] === "off") throw domainError("validation.invalid_value", "AI Control is turned off", { field: "enabled" });
      return args["enabled"];
    })
    .handle("ai_control_revoke_full_access", () => false);
  const queue = new ApprovalQueue(new Client(bridge), () => now);
  return { bridge, queue, answered, advance: (ms: number) => (now += ms) };
}

describe("the cards", () => {
  test("events add and remove cards, oldest first, each once", async () => {
    const { bridge, queue } = world([request("b", 60_000)]);
    await queue.load();
    bridge.emit("ai-control://approval", request("a", 50_000));
    bridge.emit("ai-control://approval", request("c", 70_000));
    bridge.emit("ai-control://approval", request("c", 70_000));
    assert.deepEqual(queue.requests.map((r) => r.id), ["a", "b", "c"]);
    assert.equal(queue.positionText(), "1 of 3");
    queue.step(-1);
    assert.equal(queue.current()?.id, "c");
    bridge.emit("ai-control://approval-resolved", { id: "a", approved: false });
    assert.equal(queue.current()?.id, "c", "the shown card stays shown when an earlier one ends");
    assert.equal(queue.positionText(), "2 of 2");
    bridge.emit("ai-control://approval-resolved", { id: "c", approved: true });
    assert.equal(queue.current()?.id, "b");
    assert.equal(queue.positionText(), null);
    queue.fold(true);
    assert.equal(queue.folded, true);
    bridge.emit("ai-control://approval-resolved", { id: "b", approved: true });
    assert.equal(queue.current(), null);
    assert.equal(queue.folded, false, "no chip for nothing");
  });

  test("Approve is armed 600 ms after the card shows, not after the request came", async () => {
    const { bridge, queue, answered, advance } = world();
    bridge.emit("ai-control://approval", request("a", 50_000));
    advance(5000);
    assert.equal(queue.armsIn("a"), 600, "not shown yet");
    queue.shown("a");
    advance(599);
    assert.equal(queue.armsIn("a"), 1);
    assert.equal(await queue.respond("a", true), true);
    assert.deepEqual(answered, [], "an early click approves nothing");
    advance(1);
    assert.equal(queue.armsIn("a"), 0);
    queue.shown("a");
    assert.equal(queue.armsIn("a"), 0, "showing it again does not re-arm it");
    assert.equal(await queue.respond("a", true), true);
    assert.deepEqual(answered, [{ requestId: "a", approved: true }]);
    assert.equal(queue.requests.length, 0);
  });

  test("Decline needs no wait; a late answer removes the card and says so", async () => {
    const { bridge, queue, answered } = world();
    bridge.emit("ai-control://approval", request("a", 50_000));
    bridge.emit("ai-control://approval", request("gone", 60_000));
    assert.equal(await queue.respond("a", false), true);
    assert.deepEqual(answered, [{ requestId: "a", approved: false }]);
    assert.equal(await queue.respond("gone", false), false);
    assert.equal(queue.requests.length, 0);
  });

  test("full access from a card, the event, the revoke and the refusal while off", async () => {
    const { bridge, queue, advance } = world();
    bridge.emit("ai-control://approval", request("a", 50_000));
    assert.equal(await queue.grantFullAccess("a"), true);
    assert.equal(queue.fullAccess, true);
    assert.equal(queue.fullAccessSince, 1_000_000);
    assert.equal(queue.requests.length, 0);
    advance(1000);
    bridge.emit("ai-control://full-access", true);
    assert.equal(queue.fullAccessSince, 1_000_000, "already on: the time it began stays");
    bridge.emit("ai-control://full-access", false);
    assert.equal(queue.fullAccess, false);
    assert.equal(queue.fullAccessSince, null);
    await assert.rejects(queue.grantFullAccess("off"), /turned off/);
    assert.equal(queue.fullAccess, false);
    bridge.emit("ai-control://full-access", true);
    await queue.revokeFullAccess();
    assert.equal(queue.fullAccess, false);
  });

  test("a list read while events come keeps what arrived and drops what ended meanwhile", async () => {
    const { bridge, queue } = world([request("old", 40_000), request("ending", 45_000)]);
    const loading = queue.load();
    // The events come before the list's answer does.
    bridge.emit("ai-control://approval", request("new", 50_000));
    bridge.emit("ai-control://approval-resolved", { id: "ending", approved: false });
    await loading;
    assert.deepEqual(queue.requests.map((r) => r.id), ["old", "new"]);
  });

  test("a locked workspace leaves the cards as they are", async () => {
    const { bridge, queue } = world();
    bridge.handle("ai_control_pending_approvals", () => {
      throw domainError("app.locked", "locked");
    });
    bridge.emit("ai-control://approval", request("a", 50_000));
    await queue.load();
    assert.equal(queue.requests.length, 1);
  });
});

describe("the words", () => {
  test("every reason", () => {
    const cases: [ApprovalRequest["reasons"][number], string][] = [
      ["new_connection", "a new connection"],
      ["destructive", "destructive"],
      ["production", "a production server"],
      ["permission", "your permissions ask"],
      ["not_opened_by_agent", "a terminal the agent did not open"],
      ["local_terminal", "a terminal on this computer"],
    ];
    for (const [reason, words] of cases) assert.equal(reasonText(reason), words);
    assert.equal(reasonsText(["destructive", "production"]), "destructive · a production server");
  });
  test("the time left and the chip", () => {
    const cases: [number, string][] = [
      [50_000, "0:50"],
      [61_200, "1:02"],
      [1, "0:01"],
      [0, "0:00"],
      [-5000, "0:00"],
    ];
    for (const [left, text] of cases) assert.equal(timeLeft(10_000 + left, 10_000), text);
    assert.equal(waitingText(1), "1 AI approval waiting");
    assert.equal(waitingText(3), "3 AI approvals waiting");
  });
});

describe("the activity list", () => {
  const line = (tool: string, count: number, session?: string, at = 1): ActivityEntry => ({
    at_ms: at,
    tool,
    summary: `${tool} summary`,
    ...(session ? { session_id: session } : {}),
    outcome: "ok",
    count,
  });
  test("a folded repeat replaces the newest line; anything else comes first", () => {
    const cases: [string, ActivityEntry[], ActivityEntry, string[]][] = [
      ["empty", [], line("list_servers", 1), ["list_servers×1"]],
      ["folded", [line("list_servers", 2), line("read_screen", 1, "s")], line("list_servers", 3), ["list_servers×3", "read_screen×1"]],
      ["same tool, count not grown", [line("list_servers", 1)], line("list_servers", 1), ["list_servers×1", "list_servers×1"]],
      ["other session", [line("read_screen", 1, "s1")], line("read_screen", 2, "s2"), ["read_screen×2", "read_screen×1"]],
      ["other tool", [line("list_servers", 1)], line("list_sessions", 2), ["list_sessions×2", "list_servers×1"]],
    ];
    for (const [what, list, entry, want] of cases)
      assert.deepEqual(
        foldActivity(list, entry).map((e) => `${e.tool}×${e.count}`),
        want,
        what,
      );
  });
  test("at most 200 lines", () => {
    let list: ActivityEntry[] = [];
    for (let i = 0; i < MAX_ACTIVITY + 5; i++) list = foldActivity(list, line(`t${i}`, 1));
    assert.equal(list.length, MAX_ACTIVITY);
    assert.equal(list[0]!.tool, `t${MAX_ACTIVITY + 4}`);
  });
});
