// The command history popup against the fake bridge: the server's lines, the filter, the keys
// (arrows, Enter, Ctrl+Enter, Escape) and clearing the server's history.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { timeAgo } from "../src/components/dates";
import { HistoryPopupState, matchHistory, removedText, usedText } from "../src/features/terminals/history";
import { clientBackend } from "../src/features/terminals/terminal_backend";
import { domainError, FakeBridge } from "./fake_bridge";

const LINES = [
  { command: "echo two", count: 1, last_used: 3000 },
  { command: "systemctl status nginx", count: 4, last_used: 2000 },
  { command: "echo one", count: 2, last_used: 1000 },
];

async function popup(bridge = new FakeBridge().handle("terminal_history_list", () => LINES)) {
  const state = new HistoryPopupState(clientBackend(new Client(bridge)), "srv-1");
  await state.load();
  return { bridge, state };
}

const key = (k: string, mods: { ctrlKey?: boolean; altKey?: boolean } = {}) => ({ key: k, ctrlKey: mods.ctrlKey ?? false, altKey: mods.altKey ?? false });

describe("the popup's lines", () => {
  test("are the server's, in the backend's order", async () => {
    const { bridge, state } = await popup();
    assert.deepEqual(bridge.calls, [{ name: "terminal_history_list", args: { serverId: "srv-1" } }]);
    assert.deepEqual(state.shown.map((e) => e.command), ["echo two", "systemctl status nginx", "echo one"]);
    assert.equal(usedText(4), "used 4×");
  });

  const filters: [string, string[]][] = [
    ["", ["echo two", "systemctl status nginx", "echo one"]],
    ["  ", ["echo two", "systemctl status nginx", "echo one"]],
    ["ECHO", ["echo two", "echo one"]],
    ["one echo", ["echo one"]],
    ["nginx stat", ["systemctl status nginx"]],
    ["reboot", []],
  ];
  for (const [query, want] of filters)
    test(`filtered by "${query}"`, () => assert.deepEqual(matchHistory(LINES, query).map((e) => e.command), want));

  test("a refused list shows the refusal and no lines", async () => {
    const bridge = new FakeBridge().handle("terminal_history_list", () => {
      throw domainError("app.locked", "the workspace is locked");
    });
    const { state } = await popup(bridge);
    assert.deepEqual(state.shown, []);
    assert.equal(state.error?.message, "the workspace is locked");
    assert.deepEqual(state.key(key("Enter")), { kind: "moved" });
  });
});

describe("the popup's keys", () => {
  test("arrows move within the shown lines; Enter takes the selected one, Ctrl+Enter runs it", async () => {
    const { state } = await popup();
    assert.deepEqual(state.key(key("ArrowUp")), { kind: "moved" });
    assert.equal(state.at, 0);
    for (let i = 0; i < 5; ++i) state.key(key("ArrowDown"));
    assert.equal(state.selected?.command, "echo one");
    assert.deepEqual(state.key(key("Enter")), { kind: "insert", command: "echo one", run: false });
    state.key(key("ArrowUp"));
    assert.deepEqual(state.key(key("Enter", { ctrlKey: true })), { kind: "insert", command: "systemctl status nginx", run: true });
    assert.equal(state.key(key("Enter", { altKey: true })), null);
    assert.equal(state.key(key("a")), null);
    assert.deepEqual(state.key(key("Escape")), { kind: "close" });
  });

  test("a new filter selects its first line; one that matches nothing takes nothing", async () => {
    const { state } = await popup();
    state.key(key("ArrowDown"));
    state.key(key("ArrowDown"));
    state.setQuery("echo");
    assert.equal(state.at, 0);
    assert.deepEqual(state.key(key("Enter")), { kind: "insert", command: "echo two", run: false });
    state.key(key("ArrowDown"));
    state.key(key("ArrowDown"));
    assert.equal(state.selected?.command, "echo one");
    state.setQuery("nothing like it");
    assert.deepEqual(state.key(key("ArrowDown")), { kind: "moved" });
    assert.equal(state.selected, null);
    assert.deepEqual(state.key(key("Enter", { ctrlKey: true })), { kind: "moved" });
  });

  test("Escape during the confirmation takes the question back, not the popup", async () => {
    const { state } = await popup();
    state.askClear(true);
    assert.equal(state.key(key("Enter")), null);
    assert.deepEqual(state.key(key("Escape")), { kind: "moved" });
    assert.equal(state.confirming, false);
    assert.deepEqual(state.key(key("Escape")), { kind: "close" });
  });
});

describe("clearing the server's history", () => {
  test("removes the server's lines and says how many", async () => {
    const bridge = new FakeBridge().handle("terminal_history_list", () => LINES).handle("terminal_history_clear", () => 3);
    const { state } = await popup(bridge);
    state.askClear(true);
    assert.equal(await state.clear(), 3);
    assert.deepEqual(bridge.calls.at(-1), { name: "terminal_history_clear", args: { serverId: "srv-1" } });
    assert.deepEqual(state.shown, []);
    assert.equal(state.confirming, false);
    assert.equal(removedText(3), "3 commands removed");
  });

  test("a refusal keeps the lines and shows it", async () => {
    const bridge = new FakeBridge()
      .handle("terminal_history_list", () => LINES)
      .handle("terminal_history_clear", () => {
        throw domainError("validation.terminal_history", "server id must be 1-128 characters");
      });
    const { state } = await popup(bridge);
    assert.equal(await state.clear(), null);
    assert.equal(state.shown.length, 3);
    assert.equal(state.error?.message, "server id must be 1-128 characters");
    assert.equal(state.busy, false);
  });
});

describe("how long ago", () => {
  const now = Date.UTC(2026, 0, 31, 12, 0, 0);
  const cases: [number, string][] = [
    [now + 5000, "just now"],
    [now - 59_999, "just now"],
    [now - 60_000, "1 minute ago"],
    [now - 59 * 60_000, "59 minutes ago"],
    [now - 3_600_000, "1 hour ago"],
    [now - 25 * 3_600_000, "1 day ago"],
    [now - 30 * 86_400_000, "30 days ago"],
  ];
  for (const [at, want] of cases) test(want, () => assert.equal(timeAgo(at, now), want));
  test("beyond a month, the local time", () => assert.match(timeAgo(now - 40 * 86_400_000, now), /2025/));
});
