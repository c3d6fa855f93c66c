import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { fromBase64, toBase64 } from "../src/components/bytes";
import { clientBackend } from "../src/features/terminals/terminal_backend";
import { ACK_EVERY, BUSY_RETRY_MS, INPUT_PIECE, INPUT_WAITING_MS, ResizeSeq, TerminalSession } from "../src/features/terminals/terminal_session";
import { domainError, FakeBridge } from "./fake_bridge";
import { deferred, FakeScreen, FakeTimers, message, output, settle } from "./terminal_fakes";

const BUSY = domainError("remote.pty_busy", "the terminal is not accepting input right now; try again");
const LOCKED = domainError("app.locked", "The workspace is locked.");

function world() {
  const bridge = new FakeBridge();
  const screen = new FakeScreen();
  const timers = new FakeTimers();
  let clock = 1_700_000_000_000;
  const seq = new ResizeSeq(() => clock);
  bridge.handle("pty_spawn", () => null).handle("pty_attach", () => null).handle("pty_resize", () => null);
  bridge.handle("pty_ack", () => null).handle("pty_write", () => null).handle("pty_close", () => null);
  const session = new TerminalSession(clientBackend(new Client(bridge)), screen, "s-1", { serverId: "srv-1" }, { cols: 80, rows: 24 }, seq, timers);
  const calls = (name: string) => bridge.calls.filter((c) => c.name === name).map((c) => c.args as Record<string, unknown>);
  // The channel of the latest spawn or attach.
  const channel = () => {
    const last = bridge.calls.filter((c) => c.name === "pty_spawn" || c.name === "pty_attach").at(-1)!;
    return (last.args as { output: string }).output;
  };
  return { bridge, screen, timers, session, calls, channel, tick: (ms: number) => (clock += ms) };
}

describe("opening", () => {
  test("spawn passes the session, server, size and a fresh channel that is read before the call, then resizes once", async () => {
    const w = world();
    await w.session.spawn();
    const [spawn] = w.calls("pty_spawn");
    assert.deepEqual({ ...spawn, output: undefined }, { sessionId: "s-1", serverId: "srv-1", cols: 80, rows: 24, output: undefined });
    assert.match(String(spawn!.output), /^[0-9a-f-]{36}$/);
    assert.ok(w.bridge.channels.has(String(spawn!.output)));
    assert.equal(w.calls("pty_resize").length, 1);
    assert.equal(w.session.current.state, "open");
  });

  const refusals: [string, ReturnType<typeof domainError>, boolean][] = [
    ["an untrusted host key offers the review", domainError("validation.invalid_value", "SSH host identity is not trusted.", { field: "host_identity" }), true],
    ["a refused user name is shown as given", domainError("validation.invalid_value", "username must not start with '-'", { field: "username" }), false],
  ];
  for (const [name, error, review] of refusals)
    test(name, async () => {
      const w = world();
      w.bridge.handle("pty_spawn", () => {
        throw error;
      });
      await w.session.spawn();
      assert.equal(w.session.current.state, "failed");
      assert.equal(w.session.current.error?.message, error.message);
      assert.equal(w.session.current.hostKeyRefused, review);
      assert.ok(w.bridge.channels.get(w.channel())!.closed, "the refused open's channel is closed");
      assert.equal(w.calls("pty_resize").length, 0);
    });
});

describe("the stage of an open", () => {
  // Each case: what happens after the spawn was asked, and the stages seen on the way.
  const cases: [string, (w: ReturnType<typeof world>, spawned: ReturnType<typeof deferred>) => Promise<void>, (string | null)[], string][] = [
    ["the host key is checked until the backend answers, then ssh signs in until the first output", async (w, spawned) => {
      spawned.resolve(null);
      await settle();
      output(w.bridge, w.channel(), "Last login");
      await settle();
    }, ["checking-host-key", "signing-in", null], "open"],
    ["output before the backend's answer leaves no sign-in stage behind", async (w, spawned) => {
      output(w.bridge, w.channel(), "$ ");
      await settle();
      spawned.resolve(null);
      await settle();
    }, ["checking-host-key", null], "open"],
    ["a refused open ends the stage with the refusal", async (_w, spawned) => {
      spawned.reject(domainError("validation.invalid_value", "SSH host identity is not trusted.", { field: "host_identity" }));
      await settle();
    }, ["checking-host-key", null], "failed"],
    ["an open the lock holds back shows no stage while it waits", async (_w, spawned) => {
      spawned.reject(LOCKED);
      await settle();
    }, ["checking-host-key", null], "starting"],
  ];
  for (const [name, run, stages, state] of cases)
    test(name, async () => {
      const w = world();
      const spawned = deferred();
      w.bridge.handle("pty_spawn", () => spawned.promise);
      const seen: (string | null)[] = [];
      w.session.subscribe((v) => {
        if (seen.at(-1) !== v.stage) seen.push(v.stage);
      });
      assert.equal(w.session.current.stage, null, "no stage before the open is asked");
      const opening = w.session.spawn();
      await settle();
      await run(w, spawned);
      await opening;
      assert.deepEqual(seen, stages);
      assert.equal(w.session.current.state, state);
    });

  test("an attach has no stage", async () => {
    const w = world();
    const seen = new Set<string | null>();
    w.session.subscribe((v) => seen.add(v.stage));
    await w.session.attach();
    assert.deepEqual([...seen], [null]);
  });
});

describe("acknowledgement", () => {
  test("a new session counts from 0 and acknowledges when the write queue drains", async () => {
    const w = world();
    await w.session.spawn();
    output(w.bridge, w.channel(), "abc");
    output(w.bridge, w.channel(), "defgh");
    w.screen.release(1);
    await settle();
    assert.deepEqual(w.calls("pty_ack"), [], "one write still waits: no acknowledgement yet");
    w.screen.release();
    await settle();
    assert.deepEqual(w.calls("pty_ack"), [{ sessionId: "s-1", processed: 8 }]);
  });

  test("an attach counts from the replay's sent, and the replay's own bytes are not counted again", async () => {
    const w = world();
    await w.session.attach();
    message(w.bridge, w.channel(), { replay: toBase64(new TextEncoder().encode("old output")), sent: 5000 });
    output(w.bridge, w.channel(), "new");
    w.screen.release();
    await settle();
    assert.equal(w.screen.text(), "old outputnew");
    assert.equal(w.screen.resets, 1);
    assert.deepEqual(w.calls("pty_ack"), [{ sessionId: "s-1", processed: 5003 }]);
  });

  test("every 256 KiB processed is acknowledged while writes still wait, with one call in flight", async () => {
    const w = world();
    const replies: ReturnType<typeof deferred>[] = [];
    w.bridge.handle("pty_ack", () => {
      const d = deferred();
      replies.push(d);
      return d.promise;
    });
    await w.session.spawn();
    const chunk = new Uint8Array(64 * 1024);
    for (let i = 0; i < 12; ++i) output(w.bridge, w.channel(), chunk);
    w.screen.release(4); // 256 KiB processed, 8 chunks still waiting
    await settle();
    assert.deepEqual(w.calls("pty_ack").map((a) => a.processed), [ACK_EVERY]);
    w.screen.release(6); // 640 KiB, while the first call is still out
    await settle();
    assert.equal(w.calls("pty_ack").length, 1, "at most one acknowledgement in flight");
    replies[0]!.resolve(null);
    await settle();
    assert.deepEqual(w.calls("pty_ack").map((a) => a.processed), [ACK_EVERY, 10 * 64 * 1024]);
    replies[1]!.resolve(null);
    w.screen.release();
    await settle();
    assert.deepEqual(w.calls("pty_ack").map((a) => a.processed), [ACK_EVERY, 10 * 64 * 1024, 12 * 64 * 1024]);
  });

  test("acknowledgements refused while locked go out at once after the unlock", async () => {
    const w = world();
    let locked = true;
    w.bridge.handle("pty_ack", () => {
      if (locked) throw LOCKED;
      return null;
    });
    await w.session.spawn();
    output(w.bridge, w.channel(), "1234");
    w.screen.release();
    await settle();
    output(w.bridge, w.channel(), "56");
    w.screen.release();
    await settle();
    assert.equal(w.calls("pty_ack").length, 1, "no retry while locked");
    locked = false;
    w.session.resume();
    await settle();
    assert.deepEqual(w.calls("pty_ack").at(-1), { sessionId: "s-1", processed: 6 });
  });
});

describe("input", () => {
  const typed = (w: ReturnType<typeof world>) =>
    w.calls("pty_write").map((a) => new TextDecoder().decode(fromBase64(String(a.data))));

  test("one write in flight; what is typed meanwhile goes in the next one, in order", async () => {
    const w = world();
    const first = deferred();
    let n = 0;
    w.bridge.handle("pty_write", () => (n++ === 0 ? first.promise : null));
    await w.session.spawn();
    w.session.input(new TextEncoder().encode("l"));
    w.session.input(new TextEncoder().encode("s"));
    w.session.input(new TextEncoder().encode(" -la"));
    await settle();
    assert.deepEqual(typed(w), ["l"]);
    first.resolve(null);
    await settle();
    assert.deepEqual(typed(w), ["l", "s -la"]);
  });

  test("a busy terminal gets the same bytes again after 20 ms, input typed meanwhile after them; waiting 2 s shows it", async () => {
    const w = world();
    let busy = 3;
    w.bridge.handle("pty_write", () => {
      if (busy-- > 0) throw BUSY;
      return null;
    });
    await w.session.spawn();
    w.session.input(new TextEncoder().encode("echo 1"));
    await settle();
    w.session.input(new TextEncoder().encode("\r"));
    w.timers.advance(BUSY_RETRY_MS - 1);
    await settle();
    assert.equal(typed(w).length, 1, "no retry before 20 ms");
    for (let i = 0; i < 3; ++i) {
      w.timers.advance(BUSY_RETRY_MS);
      await settle();
    }
    assert.deepEqual(typed(w), ["echo 1", "echo 1", "echo 1", "echo 1", "\r"]);
    assert.equal(w.session.current.inputWaiting, false);

    busy = Number.POSITIVE_INFINITY;
    w.session.input(new TextEncoder().encode("x"));
    for (let t = 0; t < INPUT_WAITING_MS; t += BUSY_RETRY_MS) {
      w.timers.advance(BUSY_RETRY_MS);
      await settle();
    }
    assert.equal(w.session.current.inputWaiting, true, "the pane says input waits");
    busy = 0;
    w.timers.advance(BUSY_RETRY_MS);
    await settle();
    assert.equal(w.session.current.inputWaiting, false);
    const distinct = typed(w).filter((t, i, all) => i === 0 || all[i - 1] !== t);
    assert.deepEqual(distinct, ["echo 1", "\r", "x"], "retries repeat the same bytes and nothing overtakes them");
  });

  test("a paste goes out in pieces of at most 16 KiB, whole and in order", async () => {
    const w = world();
    await w.session.spawn();
    const text = Array.from({ length: 40_000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
    w.session.input(new TextEncoder().encode(text));
    w.session.input(new TextEncoder().encode("!"));
    await settle();
    const pieces = w.calls("pty_write").map((a) => fromBase64(String(a.data)));
    assert.ok(pieces.every((p) => p.length <= INPUT_PIECE));
    assert.equal(pieces.length, 3);
    assert.equal(pieces.map((p) => new TextDecoder().decode(p)).join(""), text + "!");
  });

  test("input refused while locked waits and goes out after the unlock", async () => {
    const w = world();
    let locked = true;
    w.bridge.handle("pty_write", () => {
      if (locked) throw LOCKED;
      return null;
    });
    await w.session.spawn();
    w.session.input(new TextEncoder().encode("a"));
    await settle();
    w.session.input(new TextEncoder().encode("b"));
    await settle();
    locked = false;
    w.session.resume();
    await settle();
    assert.deepEqual(typed(w), ["a", "a", "b"]);
  });

  test("input typed before the session opened goes out once it is open", async () => {
    const w = world();
    const spawned = deferred();
    w.bridge.handle("pty_spawn", () => spawned.promise);
    const opening = w.session.spawn();
    w.session.input(new TextEncoder().encode("early"));
    await settle();
    assert.deepEqual(typed(w), []);
    spawned.resolve(null);
    await opening;
    await settle();
    assert.deepEqual(typed(w), ["early"]);
  });
});

describe("resize", () => {
  test("numbers rise strictly within a page, and a reloaded page numbers above every earlier one", () => {
    let clock = 1_700_000_000_000;
    const first = new ResizeSeq(() => clock);
    const earlier = [first.next(), first.next(), first.next()];
    assert.ok(earlier[0]! >= 1_700_000_000_000 * 1000 && earlier[1]! > earlier[0]! && earlier[2]! > earlier[1]!);
    // Hundreds of resizes in the page's last millisecond, then a reload a millisecond later.
    for (let i = 0; i < 500; ++i) earlier.push(first.next());
    clock += 1;
    const reloaded = new ResizeSeq(() => clock);
    assert.ok(reloaded.next() > Math.max(...earlier));
    // A clock that stands still never repeats a number.
    const a = reloaded.next();
    assert.ok(reloaded.next() > a);
  });

  test("each resize of a session goes out with a higher number, the first right after the attach", async () => {
    const w = world();
    await w.session.attach();
    w.session.resize(100, 30);
    w.session.resize(120, 40);
    await settle();
    const sent = w.calls("pty_resize");
    assert.deepEqual(sent.map((r) => [r.cols, r.rows]), [[80, 24], [100, 30], [120, 40]]);
    assert.ok((sent[1]!.seq as number) > (sent[0]!.seq as number) && (sent[2]!.seq as number) > (sent[1]!.seq as number));
  });
});

describe("the end of a channel", () => {
  const exits: [unknown, string][] = [
    [0, "[session ended: exit code 0]"],
    [130, "[session ended: exit code 130]"],
    [null, "[session ended]"],
  ];
  for (const [code, note] of exits)
    test(`an exit message with ${code} ends the session and its input`, async () => {
      const w = world();
      await w.session.spawn();
      output(w.bridge, w.channel(), "bye\r\n");
      message(w.bridge, w.channel(), { exit: code });
      await settle();
      assert.equal(w.session.current.state, "ended");
      assert.equal(w.session.current.exitCode, code);
      assert.deepEqual(w.screen.notes, [note]);
      w.session.input(new TextEncoder().encode("ignored"));
      await settle();
      assert.deepEqual(w.calls("pty_write"), []);
    });

  test("ssh's refusal of a host key fails the session as a refused open, with its review", async () => {
    const w = world();
    await w.session.spawn();
    output(w.bridge, w.channel(), "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\r\nHost key verification failed.\r\n");
    const refusal = domainError("validation.invalid_value", "SSH host identity has changed for bastion 'b-1' (hop 1 of the route).", { field: "host_identity" });
    message(w.bridge, w.channel(), { exit: 255, refused: refusal });
    await settle();
    assert.equal(w.session.current.state, "failed");
    assert.equal(w.session.current.hostKeyRefused, true);
    assert.equal(w.session.current.error?.message, refusal.message);
    assert.equal(w.session.current.error?.context.field, "host_identity");
    assert.deepEqual(w.screen.notes, [], "the pane's refusal says it, not an end note");
    w.session.input(new TextEncoder().encode("ignored"));
    await settle();
    assert.deepEqual(w.calls("pty_write"), []);
    assert.deepEqual(w.calls("pty_attach"), [], "a refused session is not taken over again");
  });

  test("a moved channel says so and does nothing more", async () => {
    const w = world();
    await w.session.spawn();
    message(w.bridge, w.channel(), { moved: true });
    w.bridge.channels.get(w.channel())!.end();
    await settle();
    assert.equal(w.session.current.state, "moved");
    assert.deepEqual(w.screen.notes, ["[moved to another window]"]);
    assert.deepEqual(w.calls("pty_attach"), []);
    assert.deepEqual(w.calls("pty_close"), []);
  });

  test("a silent end takes the session over once, on a new channel", async () => {
    const w = world();
    await w.session.spawn();
    const first = w.channel();
    output(w.bridge, first, "a");
    w.bridge.channels.get(first)!.end();
    await settle();
    const attaches = w.calls("pty_attach");
    assert.equal(attaches.length, 1);
    assert.notEqual(attaches[0]!.output, first);
    message(w.bridge, w.channel(), { replay: toBase64(new TextEncoder().encode("a")), sent: 1 });
    output(w.bridge, w.channel(), "b");
    w.screen.release();
    await settle();
    assert.equal(w.session.current.state, "open");
    assert.equal(w.calls("pty_ack").at(-1)?.processed, 2);
  });

  test("a second silent end before anything arrived fails the pane instead of looping", async () => {
    const w = world();
    await w.session.spawn();
    w.bridge.channels.get(w.channel())!.end();
    await settle();
    w.bridge.channels.get(w.channel())!.end();
    await settle();
    assert.equal(w.calls("pty_attach").length, 1);
    assert.equal(w.session.current.state, "failed");
  });

  test("an open refused while locked waits for the unlock and then runs", async () => {
    const w = world();
    let locked = true;
    w.bridge.handle("pty_attach", () => {
      if (locked) throw LOCKED;
      return null;
    });
    await w.session.attach();
    assert.equal(w.session.current.state, "starting");
    locked = false;
    w.session.resume();
    await settle();
    assert.equal(w.calls("pty_attach").length, 2);
    assert.equal(w.session.current.state, "open");
  });

  test("a session the backend no longer has is marked ended", async () => {
    const w = world();
    w.bridge.handle("pty_attach", () => {
      throw domainError("validation.invalid_value", "this terminal session has ended", { field: "session_id" });
    });
    await w.session.attach();
    assert.equal(w.session.current.state, "ended");
    assert.equal(w.session.current.error, null);
  });

  test("closing calls pty_close; releasing for a move does not", async () => {
    const closed = world();
    await closed.session.spawn();
    await closed.session.close();
    assert.deepEqual(closed.calls("pty_close"), [{ sessionId: "s-1" }]);
    assert.ok(closed.bridge.channels.get(closed.channel())!.closed);
    const moved = world();
    await moved.session.spawn();
    moved.session.release();
    await settle();
    assert.deepEqual(moved.calls("pty_close"), []);
    assert.ok(moved.bridge.channels.get(moved.channel())!.closed);
  });
});
