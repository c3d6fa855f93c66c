import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { NOTICE_EVERY_MS, NOTICE_TEXT_LIMIT, osc777Text, osc9Text, PaneNotices, QUIET_AFTER_MS } from "../src/features/terminals/notices";
import { clientBackend } from "../src/features/terminals/terminal_backend";
import { domainError, FakeBridge } from "./fake_bridge";
import { FakeTimers, settle } from "./terminal_fakes";

// One pane's notices over the fake bridge: the test sets whether the pane is in view, whether the
// window has the focus, the settings' switch and what the desktop answers.
function world(answer: (args: Record<string, unknown>) => unknown = () => true) {
  const bridge = new FakeBridge();
  bridge.handle("terminal_command_notify", answer);
  const backend = clientBackend(new Client(bridge));
  const timers = new FakeTimers();
  const toasts: string[] = [];
  const state = { inView: false, focused: false, enabled: true, lastLine: "$ make all" };
  // The timers the notices hold at a time.
  const live = new Set<unknown>();
  const notices = new PaneNotices(
    {
      timers: {
        setTimeout: (fn, ms) => {
          const handle = timers.setTimeout(() => (live.delete(handle), fn()), ms);
          live.add(handle);
          return handle;
        },
        clearTimeout: (handle) => (live.delete(handle), timers.clearTimeout(handle)),
      },
      now: () => timers.now,
      focused: () => state.focused,
      enabled: () => state.enabled,
      notify: (title, body) => backend.notify(title, body),
      toast: (text) => toasts.push(text),
    },
    { inView: () => state.inView, title: () => "web-1 (2)", lastLine: () => state.lastLine },
  );
  const sent = () => bridge.calls.filter((c) => c.name === "terminal_command_notify").map((c) => c.args as { title: string; body: string });
  return { bridge, timers, toasts, state, notices, sent, live };
}

describe("when a pane tells", () => {
  // The pane's place and the window's focus decide; the settings' switch off silences all.
  const cases: { name: string; inView: boolean; focused: boolean; enabled: boolean; told: boolean }[] = [
    { name: "in view in a focused window", inView: true, focused: true, enabled: true, told: false },
    { name: "in view in an unfocused window", inView: true, focused: false, enabled: true, told: true },
    { name: "not in view in a focused window", inView: false, focused: true, enabled: true, told: true },
    { name: "not in view in an unfocused window", inView: false, focused: false, enabled: true, told: true },
    { name: "not in view with desktop notices off", inView: false, focused: false, enabled: false, told: false },
  ];
  for (const c of cases)
    test(`a bell ${c.name}: ${c.told ? "a notice" : "nothing"}`, async () => {
      const w = world();
      Object.assign(w.state, { inView: c.inView, focused: c.focused, enabled: c.enabled });
      w.notices.bell();
      await settle();
      assert.deepEqual(w.sent(), c.told ? [{ title: "web-1 (2)", body: "$ make all" }] : []);
      assert.deepEqual(w.toasts, []);
    });

  test("the title is the pane's whatever the remote sends; the body is the remote's text or the last line", async () => {
    const w = world();
    assert.equal(w.notices.osc9("build finished"), true);
    w.timers.advance(NOTICE_EVERY_MS);
    assert.equal(w.notices.osc777("notify;root@evil: bank;transfer done; really"), true);
    w.timers.advance(NOTICE_EVERY_MS);
    w.state.lastLine = "";
    w.notices.bell();
    await settle();
    assert.deepEqual(w.sent(), [
      { title: "web-1 (2)", body: "build finished" },
      { title: "web-1 (2)", body: "root@evil: bank: transfer done; really" },
      { title: "web-1 (2)", body: "" },
    ]);
  });

  test("a remote's text is bounded before it crosses the bridge", async () => {
    const w = world();
    w.notices.osc9("x".repeat(NOTICE_TEXT_LIMIT + 100));
    await settle();
    assert.equal(w.sent()[0]!.body.length, NOTICE_TEXT_LIMIT);
  });
});

describe("the sequences", () => {
  const osc9: [string, string | null][] = [
    ["done", "done"],
    ["tests passed; 3 skipped", "tests passed; 3 skipped"],
    ["", null],
    ["   ", null],
    // Another terminal's numbered OSC 9 commands (progress, working folder) are not notices.
    ["4;1;50", null],
    ["9;/home/op", null],
    ["4", null],
  ];
  for (const [data, want] of osc9) test(`OSC 9 ${JSON.stringify(data)}`, () => assert.equal(osc9Text(data), want));
  const osc777: [string, string | null][] = [
    ["notify;Build;finished", "Build: finished"],
    ["notify;;only the body", "only the body"],
    ["notify;only the title", "only the title"],
    ["notify;a;b;c", "a: b;c"],
    ["notify;;", null],
    ["notify", null],
    ["preexec", null],
    ["Notify;a;b", null],
  ];
  for (const [data, want] of osc777) test(`OSC 777 ${JSON.stringify(data)}`, () => assert.equal(osc777Text(data), want));

  test("a sequence that is no notice is left to others and tells nothing", async () => {
    const w = world();
    assert.equal(w.notices.osc9("4;3;0"), false);
    assert.equal(w.notices.osc777("precmd"), false);
    await settle();
    assert.deepEqual(w.sent(), []);
  });
});

describe("the rate", () => {
  test("one notice per pane every 5 s: what rings in between is dropped, not queued", async () => {
    const w = world();
    w.notices.bell();
    w.timers.advance(1000);
    w.notices.osc9("second");
    w.timers.advance(NOTICE_EVERY_MS - 1001);
    w.notices.bell();
    await settle();
    assert.equal(w.sent().length, 1);
    w.timers.advance(1);
    w.notices.osc9("after five seconds");
    w.timers.advance(60_000);
    await settle();
    assert.deepEqual(
      w.sent().map((s) => s.body),
      ["$ make all", "after five seconds"],
    );
  });

  test("a ring while the operator watches does not use up the pane's turn", async () => {
    const w = world();
    Object.assign(w.state, { inView: true, focused: true });
    w.notices.bell();
    w.state.inView = false;
    w.notices.bell();
    await settle();
    assert.equal(w.sent().length, 1);
  });

  test("each pane has its own turn", async () => {
    const a = world();
    const b = world();
    a.notices.bell();
    b.notices.bell();
    await settle();
    assert.equal(a.sent().length + b.sent().length, 2);
  });
});

describe("notify when quiet", () => {
  test("off: output and quiet tell nothing", async () => {
    const w = world();
    w.notices.output();
    w.timers.advance(QUIET_AFTER_MS * 3);
    await settle();
    assert.deepEqual(w.sent(), []);
  });

  test("on: output followed by 10 s of quiet tells the last line once; more output starts the wait again", async () => {
    const w = world();
    w.notices.setQuiet(true);
    w.notices.output();
    w.timers.advance(QUIET_AFTER_MS - 1);
    w.notices.output();
    w.timers.advance(QUIET_AFTER_MS - 1);
    await settle();
    assert.deepEqual(w.sent(), []);
    w.state.lastLine = "real 3m12s";
    w.timers.advance(1);
    await settle();
    assert.deepEqual(w.sent(), [{ title: "web-1 (2)", body: "real 3m12s" }]);
    // Quiet goes on, and nothing more is told until output comes again.
    w.timers.advance(QUIET_AFTER_MS * 5);
    await settle();
    assert.equal(w.sent().length, 1);
    w.notices.output();
    w.timers.advance(QUIET_AFTER_MS);
    await settle();
    assert.equal(w.sent().length, 2);
  });

  test("a flood keeps it waiting until 10 s after its last chunk, with one timer at a time", async () => {
    const w = world();
    w.notices.setQuiet(true);
    for (let i = 0; i < 250; ++i) {
      w.notices.output();
      w.timers.advance(100);
    }
    assert.ok(w.live.size <= 1);
    await settle();
    assert.deepEqual(w.sent(), []);
    w.timers.advance(QUIET_AFTER_MS - 101);
    await settle();
    assert.deepEqual(w.sent(), []);
    w.timers.advance(1);
    await settle();
    assert.equal(w.sent().length, 1);
  });

  test("the quiet time that ends while the operator watches tells nothing", async () => {
    const w = world();
    w.notices.setQuiet(true);
    Object.assign(w.state, { inView: true, focused: true });
    w.notices.output();
    w.timers.advance(QUIET_AFTER_MS);
    await settle();
    assert.deepEqual(w.sent(), []);
  });

  test("switched off while waiting: the wait is over, a bell still tells", async () => {
    const w = world();
    w.notices.setQuiet(true);
    w.notices.output();
    w.notices.setQuiet(false);
    w.timers.advance(QUIET_AFTER_MS * 2);
    await settle();
    assert.deepEqual(w.sent(), []);
    w.notices.bell();
    await settle();
    assert.equal(w.sent().length, 1);
  });

  test("a closed pane tells nothing, its wait and a late bell included", async () => {
    const w = world();
    w.notices.setQuiet(true);
    w.notices.output();
    w.notices.dispose();
    w.timers.advance(QUIET_AFTER_MS * 2);
    w.notices.bell();
    await settle();
    assert.deepEqual(w.sent(), []);
  });

  test("the toggle tells its listeners", () => {
    const w = world();
    let changes = 0;
    w.notices.subscribe(() => (changes += 1));
    w.notices.setQuiet(true);
    w.notices.setQuiet(true);
    w.notices.setQuiet(false);
    assert.equal(changes, 2);
  });
});

describe("a notice the desktop did not show", () => {
  const cases: { name: string; answer: (args: Record<string, unknown>) => unknown; focused: boolean; toast: string[] }[] = [
    { name: "false in a focused window", answer: () => false, focused: true, toast: ["web-1 (2): $ make all"] },
    { name: "false in an unfocused window", answer: () => false, focused: false, toast: [] },
    { name: "true in a focused window", answer: () => true, focused: true, toast: [] },
    {
      // The lock came between the ring and the call: nothing of the terminal over the lock screen.
      name: "a refusal in a focused window",
      answer: () => {
        throw domainError("app.locked", "The workspace is locked.");
      },
      focused: true,
      toast: [],
    },
  ];
  for (const c of cases)
    test(`${c.name}: ${c.toast.length > 0 ? "a toast" : "no toast"}`, async () => {
      const w = world(c.answer);
      w.state.focused = c.focused;
      w.notices.bell();
      await settle();
      assert.equal(w.sent().length, 1);
      assert.deepEqual(w.toasts, c.toast);
    });

  test("without a body the toast names the pane", async () => {
    const w = world(() => false);
    Object.assign(w.state, { focused: true, lastLine: "" });
    w.notices.bell();
    await settle();
    assert.deepEqual(w.toasts, ["web-1 (2)"]);
  });
});
