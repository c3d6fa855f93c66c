import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { fromBase64 } from "../src/components/bytes";
import { BroadcastGroup, broadcastCandidates, type BroadcastCandidate } from "../src/features/terminals/broadcast";
import { clientBackend } from "../src/features/terminals/terminal_backend";
import { BUSY_RETRY_MS, ResizeSeq, TerminalSession } from "../src/features/terminals/terminal_session";
import type { TermTabs } from "../src/features/terminals/terminal_tabs";
import { domainError, FakeBridge } from "./fake_bridge";
import { deferred, FakeScreen, FakeTimers, message, settle } from "./terminal_fakes";

const BUSY = domainError("remote.pty_busy", "the terminal is not accepting input right now; try again");
const bytes = (text: string) => new TextEncoder().encode(text);

// Terminals of one window on the fake bridge, each a real session, and a group over them whose
// join calls the test answers.
async function world(panes: { sessionId: string; serverId: string }[]) {
  const bridge = new FakeBridge();
  const timers = new FakeTimers();
  for (const name of ["pty_spawn", "pty_resize", "pty_ack", "pty_close"]) bridge.handle(name, () => null);
  // The writes the backend took, and how many more writes it refuses as busy, per session.
  const accepted: { sessionId: string; text: string }[] = [];
  const busy = new Map<string, number>();
  bridge.handle("pty_write", (args) => {
    const { sessionId, data } = args as { sessionId: string; data: string };
    const left = busy.get(sessionId) ?? 0;
    if (left > 0) {
      busy.set(sessionId, left - 1);
      throw BUSY;
    }
    accepted.push({ sessionId, text: new TextDecoder().decode(fromBase64(data)) });
    return null;
  });
  const joins: { serverIds: string[]; confirmed: boolean }[] = [];
  let answer: (args: { serverIds: string[]; confirmed: boolean }) => unknown = () => ({ status: "joined" });
  bridge.handle("pty_broadcast_join", (args) => {
    const call = args as unknown as { serverIds: string[]; confirmed: boolean };
    joins.push(call);
    return answer(call);
  });
  const backend = clientBackend(new Client(bridge));
  const seq = new ResizeSeq(() => 1_700_000_000_000);
  const sessions = new Map<string, TerminalSession>();
  for (const p of panes) {
    const session = new TerminalSession(backend, new FakeScreen(), p.sessionId, { serverId: p.serverId }, { cols: 80, rows: 24 }, seq, timers);
    await session.spawn();
    sessions.set(p.sessionId, session);
  }
  const running = (id: string) => {
    const s = sessions.get(id);
    return s && (s.current.state === "open" || s.current.state === "starting") ? s : undefined;
  };
  const group = new BroadcastGroup(backend, running, () => undefined);
  const candidates: BroadcastCandidate[] = panes.map((p) => ({ ...p, title: p.serverId, production: false, tabKey: "t", tab: "t" }));
  // What the backend took from a session, in the order taken.
  const written = (id: string) =>
    accepted
      .filter((a) => a.sessionId === id)
      .map((a) => a.text)
      .join("");
  // The session's channel tells it the remote ended.
  const end = (id: string) => {
    const spawn = bridge.calls.filter((c) => c.name === "pty_spawn" && (c.args as { sessionId: string }).sessionId === id).at(-1)!;
    message(bridge, (spawn.args as { output: string }).output, { exit: 0 });
    group.leave(id);
  };
  return {
    bridge,
    timers,
    sessions,
    group,
    candidates,
    joins,
    written,
    end,
    busy,
    answer: (fn: typeof answer) => (answer = fn),
  };
}

const THREE = [
  { sessionId: "a", serverId: "prod-1" },
  { sessionId: "b", serverId: "prod-1" },
  { sessionId: "c", serverId: "stage-1" },
];

async function joined(w: Awaited<ReturnType<typeof world>>, ids = ["a", "b", "c"]) {
  w.group.open(ids);
  await w.group.start(w.candidates);
  assert.equal(w.group.joined, true);
}

describe("joining", () => {
  test("Start asks once with one server id per checked terminal, repeats kept, and a join makes the group", async () => {
    const w = await world(THREE);
    w.group.open(["a", "c"]);
    w.group.toggle("b");
    assert.equal(w.group.dialog?.step, "choose");
    await w.group.start(w.candidates);
    assert.deepEqual(w.joins, [{ serverIds: ["prod-1", "prod-1", "stage-1"], confirmed: false }]);
    assert.equal(w.group.dialog, null);
    assert.deepEqual(
      w.group.members.map((m) => m.sessionId),
      ["a", "b", "c"],
    );
  });

  test("fewer than two checked terminals ask nothing", async () => {
    const w = await world(THREE);
    w.group.open(["a"]);
    await w.group.start(w.candidates);
    w.group.toggle("a");
    await w.group.start(w.candidates);
    assert.deepEqual(w.joins, []);
    assert.equal(w.group.joined, false);
  });

  // Each case: the production names of the "confirm" reply.
  for (const production of [["prod-1"], []])
    test(`"confirm" with ${production.length} production names asks again, confirmed, before the group forms`, async () => {
      const w = await world(THREE);
      w.answer(({ confirmed }) => (confirmed ? { status: "joined" } : { status: "confirm", production }));
      w.group.open(["a", "b", "c"]);
      await w.group.start(w.candidates);
      const d = w.group.dialog;
      assert.ok(d?.step === "confirm");
      assert.deepEqual(d.production, production);
      assert.equal(d.members.length, 3);
      assert.equal(w.group.joined, false, "nothing is broadcast before the confirmation");
      assert.equal(w.group.send("a", bytes("x")), false);
      await w.group.confirm();
      assert.deepEqual(
        w.joins.map((j) => j.confirmed),
        [false, true],
      );
      assert.deepEqual(w.joins[1]!.serverIds, ["prod-1", "prod-1", "stage-1"]);
      assert.equal(w.group.joined, true);
      assert.equal(w.group.dialog, null);
    });

  test("a refusal stays in the dialog as given, with its correlation id, and no group forms", async () => {
    const w = await world(THREE);
    w.answer(() => {
      throw domainError("policy.denied", "Multi-host runs are switched off by your organization's policy.", { field: "execution.multi_host" });
    });
    w.group.open(["a", "b"]);
    await w.group.start(w.candidates);
    const d = w.group.dialog;
    assert.ok(d?.step === "choose");
    assert.equal(d.error?.message, "Multi-host runs are switched off by your organization's policy.");
    assert.ok(d.error?.details.includes("correlation id: 6f1c2a7e-0000-4000-8000-000000000001"));
    assert.equal(d.busy, false);
    assert.equal(w.group.joined, false);
  });

  test("a reply that comes after Cancel is dropped", async () => {
    const w = await world(THREE);
    const reply = deferred();
    w.answer(() => reply.promise);
    w.group.open(["a", "b"]);
    const started = w.group.start(w.candidates);
    await settle();
    assert.equal(w.group.dialog?.busy, true);
    w.group.cancel();
    reply.resolve({ status: "joined" });
    await started;
    assert.equal(w.group.joined, false);
    assert.equal(w.group.dialog, null);
  });

  test("adding a terminal asks again for the whole group; until it is joined the old group stays", async () => {
    const w = await world(THREE);
    await joined(w, ["a", "c"]);
    w.group.open(["b"]);
    const d = w.group.dialog;
    assert.ok(d?.step === "choose");
    assert.deepEqual([...d.checked].sort(), ["a", "b", "c"]);
    w.answer(() => ({ status: "confirm", production: ["prod-1"] }));
    await w.group.start(w.candidates);
    assert.deepEqual(w.joins.at(-1), { serverIds: ["prod-1", "prod-1", "stage-1"], confirmed: false });
    assert.deepEqual(
      w.group.members.map((m) => m.sessionId),
      ["a", "c"],
    );
    w.group.cancel();
    assert.deepEqual(
      w.group.members.map((m) => m.sessionId),
      ["a", "c"],
    );
  });
});

describe("the group", () => {
  test("typed input goes to every member once, and after Stop to the pane typed into alone", async () => {
    const w = await world(THREE);
    await joined(w, ["a", "b"]);
    assert.equal(w.group.send("a", bytes("ls\r")), true);
    assert.equal(w.group.send("c", bytes("pwd\r")), false, "a pane outside the group keeps its input");
    await settle();
    assert.deepEqual(["a", "b", "c"].map(w.written), ["ls\r", "ls\r", ""]);
    w.group.stop();
    assert.equal(w.group.joined, false);
    assert.equal(w.group.send("b", bytes("x")), false);
  });

  test("a member that ends leaves; fewer than two end the group", async () => {
    const w = await world(THREE);
    await joined(w);
    w.end("b");
    assert.equal(w.sessions.get("b")!.current.state, "ended");
    assert.deepEqual(
      w.group.members.map((m) => m.sessionId),
      ["a", "c"],
    );
    w.group.send("c", bytes("x"));
    await settle();
    assert.deepEqual(["a", "b", "c"].map(w.written), ["x", "", "x"]);
    w.end("a");
    assert.equal(w.group.joined, false);
    assert.deepEqual(w.group.members, []);
    assert.equal(w.group.send("c", bytes("y")), false);
  });

  test("a terminal that ends while the join is asked is not in the group", async () => {
    const w = await world(THREE);
    const reply = deferred();
    w.answer(() => reply.promise);
    w.group.open(["a", "b", "c"]);
    const started = w.group.start(w.candidates);
    await settle();
    w.end("c");
    reply.resolve({ status: "joined" });
    await started;
    assert.deepEqual(
      w.group.members.map((m) => m.sessionId),
      ["a", "b"],
    );
  });

  test("a member that ends while the confirmation shows sends the choice back without it", async () => {
    const w = await world(THREE);
    w.answer(() => ({ status: "confirm", production: ["prod-1"] }));
    w.group.open(["a", "b", "c"]);
    await w.group.start(w.candidates);
    w.end("b");
    const d = w.group.dialog;
    assert.ok(d?.step === "choose");
    assert.deepEqual([...d.checked].sort(), ["a", "c"]);
  });

  test("with one member busy each member gets the input in its order, the others at once", async () => {
    const w = await world(THREE);
    await joined(w);
    w.busy.set("b", 3);
    for (const [from, key] of [["a", "e"], ["b", "c"], ["c", "h"], ["a", "o"], ["b", "\r"]] as const) w.group.send(from, bytes(key));
    await settle();
    assert.equal(w.written("a"), "echo\r");
    assert.equal(w.written("c"), "echo\r");
    assert.equal(w.written("b"), "", "the busy member holds its input");
    for (let i = 0; i < 3; ++i) {
      w.timers.advance(BUSY_RETRY_MS);
      await settle();
    }
    assert.equal(w.written("b"), "echo\r");
    assert.equal(w.busy.get("b"), 0);
  });
});

test("the candidates: this window's running SSH panes, tab by tab, with title, production badge and tab", () => {
  const tabs: TermTabs = {
    active: "t2",
    tabs: [
      {
        key: "t1",
        split: "columns",
        active: 0,
        panes: [
          { sessionId: "t1:1", serverId: "p", title: "prod" },
          { sessionId: "local-t1:2", kind: "local", serverId: "", title: "bash" },
          { sessionId: "t1:3", serverId: "p", title: "prod", copy: 2 },
        ],
      },
      {
        key: "t2",
        split: "columns",
        active: 0,
        name: "<b>mine</b>",
        panes: [
          { sessionId: "t2:1", kind: "ssh", serverId: "s", title: "stage" },
          { sessionId: "t2:2", kind: "telnet", serverId: "s", title: "stage" },
          { sessionId: "t2:3", serverId: "s", title: "stage", copy: 2 },
        ],
      },
    ],
  };
  const servers: Record<string, { name: string; production: boolean }> = { p: { name: "prod", production: true }, s: { name: "stage", production: false } };
  const got = broadcastCandidates(tabs, (id) => id !== "t2:3", (id) => servers[id]!);
  assert.deepEqual(
    got.map((c) => [c.sessionId, c.serverId, c.title, c.production, c.tab]),
    [
      ["t1:1", "p", "prod", true, "prod"],
      ["t1:3", "p", "prod (2)", true, "prod"],
      ["t2:1", "s", "stage", false, "<b>mine</b>"],
    ],
  );
});
