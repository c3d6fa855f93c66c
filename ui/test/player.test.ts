import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Bookmark, RecordingSummary } from "@klv/commands";
import { Client } from "../src/bridge/client";
import type { ReplayView, Shell } from "../src/components/context";
import { openPlayer, playerRequest } from "../src/features/recordings/player/open";
import { barFraction, clockText, IDLE_LIMIT_MS, nextPart, Player, readCast, Timeline, type PlayerClock, type ReplayScreen } from "../src/features/recordings/player/playback";
import { currentSession } from "../src/features/recordings/player/player_session";
import { FakeBridge } from "./fake_bridge";

const HEADER = '{"version":2,"width":80,"height":24,"timestamp":1700000000,"title":"web-1"}';
const cast = (...lines: string[]) => [HEADER, ...lines].join("\n") + "\n";

// A clock and timers that move only when the test says.
class ManualClock implements PlayerClock {
  t = 0;
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private ids = 0;
  now(): number {
    return this.t;
  }
  setTimer(fn: () => void, ms: number): unknown {
    const id = ++this.ids;
    this.timers.push({ at: this.t + ms, fn, id });
    return id;
  }
  clearTimer(handle: unknown): void {
    this.timers = this.timers.filter((x) => x.id !== handle);
  }
  // Moves on to `to`, running each timer due on the way at its own time.
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const first = this.timers[0];
      if (!first || first.at > end) break;
      this.timers.shift();
      this.t = Math.max(this.t, first.at);
      first.fn();
    }
    this.t = end;
  }
}

// A terminal that keeps what it was given; with `hold`, writes wait for `parse()`.
class FakeScreen implements ReplayScreen {
  log: string[] = [];
  text = "";
  size = "";
  hold = false;
  private waiting: (() => void)[] = [];
  reset(cols: number, rows: number): void {
    this.text = "";
    this.size = `${cols}x${rows}`;
    this.log.push(`reset ${this.size}`);
    this.waiting = [];
  }
  resize(cols: number, rows: number): void {
    this.size = `${cols}x${rows}`;
    this.log.push(`resize ${this.size}`);
  }
  write(text: string, done: () => void): void {
    this.text += text;
    this.log.push(`write ${JSON.stringify(text)}`);
    if (this.hold) this.waiting.push(done);
    else done();
  }
  parse(): void {
    for (const done of this.waiting.splice(0)) done();
  }
}

function playerOf(text: string) {
  const clock = new ManualClock();
  const screen = new FakeScreen();
  const player = new Player(readCast(text), screen, clock);
  return { clock, screen, player };
}

describe("reading the served text", () => {
  test("bad event lines are skipped, good ones kept in order", () => {
    const c = readCast(
      cast(
        "[0.5,\"o\",\"a\"]",
        "", // blank
        "not json",
        "[1.0,\"o\"]", // two elements
        "[1.0,\"o\",\"b\",\"extra\"]", // four
        "[-1,\"o\",\"neg\"]",
        "[\"1\",\"o\",\"str time\"]",
        "[1.5,\"o\",5]",
        "[2.0,\"r\",\"100x30\"]",
        "[2.5,\"o\",\"c\\u001b[0m\"]",
        "[3.0,\"o\",\"trunc", // a cut-off last line
      ),
    );
    assert.deepEqual(
      c.events.map((e) => [e.at, e.code, e.data]),
      [
        [500, "o", "a"],
        [2000, "r", "100x30"],
        [2500, "o", "c\x1b[0m"],
      ],
    );
    assert.equal(c.skipped, 7);
    assert.equal(c.durationMs, 2500);
    assert.deepEqual([c.width, c.height], [80, 24]);
  });

  test("a text without a usable header is refused", () => {
    for (const text of ["", "\n\n", "[0.1,\"o\",\"x\"]\n", '{"version":1,"width":80,"height":24}\n', '{"version":2,"height":24}\n', '{"version":2,"width":0,"height":24}\n', "{broken\n"])
      assert.throws(() => readCast(text), /recording/, JSON.stringify(text));
  });
});

describe("the schedule", () => {
  test("idle time over 2 s is shortened, the rest kept, and the mapping goes both ways", () => {
    const times = [1000, 1500, 11500, 12000];
    const plain = new Timeline(times, false);
    const skipping = new Timeline(times, true);
    assert.equal(plain.playLength, 12000);
    assert.equal(skipping.playLength, 1000 + 500 + IDLE_LIMIT_MS + 500);
    // Within the shortened pause the recording runs five times faster.
    assert.equal(skipping.toPlay(6500), 2500);
    assert.equal(skipping.fromPlay(2500), 6500);
    for (const t of [0, 700, 1500, 9000, 12000]) assert.ok(Math.abs(skipping.fromPlay(skipping.toPlay(t)) - t) < 1e-9);
    assert.equal(skipping.toPlay(99999), skipping.playLength);
  });

  test("output comes at its time divided by the speed, with pauses shortened", () => {
    const { clock, screen, player } = playerOf(cast('[1.0,"o","a"]', '[11.0,"o","b"]', '[12.0,"o","c"]'));
    player.setSpeed(2);
    player.play();
    clock.advance(499);
    assert.equal(screen.text, "");
    clock.advance(1);
    assert.equal(screen.text, "a");
    // The 10 s pause is played as 2 s, at 2×: 1 s.
    clock.advance(999);
    assert.equal(screen.text, "a");
    clock.advance(1);
    assert.equal(screen.text, "ab");
    assert.equal(player.state, "playing");
    clock.advance(500);
    assert.equal(screen.text, "abc");
    assert.equal(player.state, "ended");
    assert.equal(player.positionMs, 12000);
  });

  test("without idle skipping the pause is played whole; the speed keys stop at the ends", () => {
    const { clock, screen, player } = playerOf(cast('[1.0,"o","a"]', '[11.0,"o","b"]'));
    player.setSkipIdle(false);
    for (let i = 0; i < 5; ++i) player.stepSpeed(1);
    assert.equal(player.speed, 4);
    player.play();
    clock.advance(250);
    assert.equal(screen.text, "a");
    clock.advance(2499);
    assert.equal(screen.text, "a");
    clock.advance(1);
    assert.equal(screen.text, "ab");
    for (let i = 0; i < 5; ++i) player.stepSpeed(-1);
    assert.equal(player.speed, 0.5);
  });

  test("a speed change while playing keeps the position", () => {
    const { clock, player } = playerOf(cast('[10.0,"o","a"]'));
    player.setSkipIdle(false);
    player.play();
    clock.advance(1000);
    player.setSpeed(4);
    assert.equal(player.positionMs, 1000);
    clock.advance(1000);
    assert.equal(player.positionMs, 5000);
    player.pause();
    clock.advance(5000);
    assert.equal(player.positionMs, 5000);
  });

  test("seeking resets the screen and writes everything up to the time at once, resizes in between", () => {
    const { screen, player } = playerOf(cast('[0.0,"o","zero"]', '[1.0,"o","a"]', '[2.0,"r","100x30"]', '[3.0,"o","b"]', '[4.0,"i","typed"]', '[5.0,"o","c"]'));
    screen.log = [];
    player.seek(4000);
    assert.deepEqual(screen.log, ["reset 80x24", 'write "zeroa"', "resize 100x30", 'write "b"']);
    assert.equal(player.state, "paused");
    assert.equal(player.positionMs, 4000);
    // Back again: from the header's size.
    screen.log = [];
    player.seek(1500);
    assert.deepEqual(screen.log, ["reset 80x24", 'write "zeroa"']);
    assert.equal(screen.size, "80x24");
    // Out of range is held to the ends.
    player.seek(-5000);
    assert.equal(player.positionMs, 0);
    player.seek(1e9);
    assert.equal(player.positionMs, 5000);
    assert.equal(screen.text, "zeroabc");
  });

  test("a slow terminal gets what came due meanwhile in one write, and a seek drops what it still had", () => {
    const { clock, screen, player } = playerOf(cast('[0.1,"o","1"]', '[0.2,"o","2"]', '[0.3,"o","3"]', '[5.0,"o","4"]'));
    screen.hold = true;
    player.setSkipIdle(false);
    player.play();
    clock.advance(100);
    assert.equal(screen.text, "1");
    clock.advance(1000);
    assert.equal(screen.text, "1", "nothing more while the first write is parsed");
    screen.parse();
    assert.equal(screen.text, "123");
    // While "123" is parsed the player seeks: the old write's end is ignored.
    player.seek(5000);
    assert.equal(player.state, "seeking");
    screen.parse();
    assert.equal(screen.text, "1234");
    assert.equal(player.state, "ended");
  });

  test("play at the end starts again; Space toggles", () => {
    const { clock, screen, player } = playerOf(cast('[0.5,"o","x"]'));
    player.play();
    clock.advance(600);
    assert.equal(player.state, "ended");
    player.toggle();
    assert.equal(player.state, "playing");
    assert.equal(screen.text, "");
    clock.advance(500);
    assert.equal(screen.text, "x");
    player.seek(0);
    player.toggle();
    assert.equal(player.state, "playing");
    player.toggle();
    assert.equal(player.state, "paused");
  });

  test("the next part's marker is noticed when played, and the list is searched for that part", () => {
    const { clock, player } = playerOf(cast('[1.0,"o","x"]', '[1.0,"m","continued in the next part"]'));
    assert.equal(player.reachedNextPart, false);
    player.play();
    clock.advance(1000);
    assert.equal(player.reachedNextPart, true);
    player.seek(0);
    assert.equal(player.reachedNextPart, false);

    const row = (id: string, session: string | null, part: number) => ({ ...summary(id), session_id: session, part });
    const first = row("a", "s1", 1);
    const rows = [row("c", "s2", 2), row("b", "s1", 3), first, row("d", "s1", 2)];
    assert.equal(nextPart(first, rows)?.id, "d");
    assert.equal(nextPart(row("d", "s1", 2), rows)?.id, "b");
    assert.equal(nextPart(row("b", "s1", 3), rows), null);
    assert.equal(nextPart(row("x", null, 1), [row("y", null, 2)]), null);
  });

  test("bookmarks sit on the seek bar by their time, those past the end at the end", () => {
    const cases: [number, number, number][] = [
      [0, 10000, 0],
      [2500, 10000, 0.25],
      [10000, 10000, 1],
      [99999, 10000, 1],
      [500, 0, 0],
    ];
    for (const [at, duration, want] of cases) assert.equal(barFraction(at, duration), want, `${at} of ${duration}`);
    assert.deepEqual([clockText(0), clockText(65_400), clockText(3_723_000)], ["0:00", "1:05", "1:02:03"]);
  });
});

function summary(id: string, bookmarks: Bookmark[] = []): RecordingSummary {
  return {
    id,
    title: "web-1",
    kind: "ssh",
    session_id: null,
    server_id: null,
    server_name: "web-1",
    environment: null,
    shell: null,
    part: 1,
    started_at: "2026-01-01T00:00:00Z",
    duration_secs: 1,
    size_bytes: 100,
    width: 80,
    height: 24,
    active: false,
    bookmarks,
  };
}

// A shell over the fake bridge whose terminal is a FakeScreen.
function shellOver(bridge: FakeBridge) {
  const said: string[] = [];
  const closed: string[] = [];
  const screens: FakeScreen[] = [];
  const shell = {
    client: new Client(bridge),
    toast: (_kind: string, text: string) => said.push(text),
    fail: (e: unknown) => said.push(`failed: ${(e as { message?: string }).message ?? String(e)}`),
    openScreen: () => undefined,
    closeScreen: (id: string) => closed.push(id),
    terminals: {
      replayView: async (cols: number, rows: number) => {
        const screen = new FakeScreen();
        screen.reset(cols, rows);
        screens.push(screen);
        return Object.assign(screen, { cols, rows, element: null, mount() {}, bufferText: () => screen.text, screenText: () => screen.text, applySettings() {}, dispose() {} }) as unknown as ReplayView;
      },
    },
  } as unknown as Shell;
  return { shell, said, closed, screens };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the player's session over the bridge", () => {
  test("the served text is played in a terminal of the header's size; bookmark replies replace the list", async () => {
    const mark = (id: string, at: number, note: string): Bookmark => ({ id, at_ms: at, note, created_at: "2026-01-01T00:00:00Z" });
    const bridge = new FakeBridge()
      .handle("session_recording_read", () => cast('[0.0,"o","hello"]', '[1.0,"o","<b>x</b>"]').replace('"width":80', '"width":100'))
      .handle("session_recording_bookmark_add", (a) => [mark("m1", 0, "old"), mark("m2", a.atMs as number, a.note as string)])
      .handle("session_recording_bookmark_remove", () => [mark("m2", 1000, "n")]);
    const { shell, screens } = shellOver(bridge);
    openPlayer(shell, summary("r1", [mark("m1", 0, "old")]), []);
    const session = currentSession(shell)!;
    assert.equal(session.phase, "loading");
    assert.deepEqual(session.bookmarks.map((b) => b.id), ["m1"]);
    await settle();
    await settle();
    assert.equal(session.phase, "ready");
    assert.equal(screens[0]!.size, "100x24");
    assert.equal(screens[0]!.text, "hello");
    session.player!.seek(1000);
    await session.addBookmark("a <i>note</i>");
    const add = bridge.calls.find((c) => c.name === "session_recording_bookmark_add")!.args as Record<string, unknown>;
    assert.equal(add.atMs, 1000);
    assert.equal(add.recordingId, "r1");
    assert.deepEqual(session.bookmarks.map((b) => [b.id, b.note]), [["m1", "old"], ["m2", "a <i>note</i>"]]);
    await session.removeBookmark("m1");
    assert.deepEqual(session.bookmarks.map((b) => b.id), ["m2"]);
    // A refusal reaches the caller as the backend gave it, and the list stays.
    bridge.handle("session_recording_bookmark_add", () => {
      throw { code: "validation", message: "the note is longer than 500 characters", field: "bookmark" };
    });
    await assert.rejects(session.addBookmark("x".repeat(501)), /longer than 500/);
    assert.deepEqual(session.bookmarks.map((b) => b.id), ["m2"]);
  });

  test("Cancel while the text arrives closes the player, and the text arriving later makes no terminal", async () => {
    let arrive: (text: string) => void = () => undefined;
    const bridge = new FakeBridge().handle("session_recording_read", () => new Promise<string>((resolve) => (arrive = resolve)));
    const { shell, closed, screens } = shellOver(bridge);
    openPlayer(shell, summary("slow"), []);
    const session = currentSession(shell)!;
    await settle();
    assert.equal(session.phase, "loading");
    session.close();
    assert.deepEqual(closed, ["player"]);
    arrive(cast('[0.0,"o","late"]'));
    await settle();
    await settle();
    assert.equal(session.phase, "closed");
    assert.equal(session.player, null);
    assert.equal(screens.length, 0);
  });

  test("a recording that no longer exists closes the player with the backend's text", async () => {
    const bridge = new FakeBridge().handle("session_recording_read", () => {
      throw { code: "validation", message: "the recording no longer exists", field: "recording_id" };
    });
    const { shell, said, closed } = shellOver(bridge);
    openPlayer(shell, summary("gone"), []);
    const session = currentSession(shell)!;
    await settle();
    await settle();
    assert.equal(session.phase, "closed");
    assert.deepEqual(closed, ["player"]);
    assert.ok(said.some((t) => t.includes("the recording no longer exists")), said.join("|"));
  });

  test("a text that is not a recording closes the player; opening another recording replaces the first", async () => {
    const bridge = new FakeBridge().handle("session_recording_read", (a) => (a.recordingId === "bad" ? "garbage\n" : cast('[0.0,"o","ok"]')));
    const { shell, said, closed } = shellOver(bridge);
    openPlayer(shell, summary("bad"), []);
    const bad = currentSession(shell)!;
    await settle();
    await settle();
    assert.equal(bad.phase, "closed");
    assert.deepEqual(closed, ["player"]);
    assert.ok(said.some((t) => t.startsWith("This recording cannot be played")), said.join("|"));

    openPlayer(shell, summary("one"), []);
    const one = currentSession(shell)!;
    openPlayer(shell, summary("two"), []);
    assert.equal(one.phase, "closed", "the first gives way at once");
    const two = currentSession(shell)!;
    assert.equal(two.row.id, "two");
    assert.equal(playerRequest()?.row.id, "two");
    await settle();
    await settle();
    assert.equal(one.player, null, "the first one's text arriving late makes no terminal");
    assert.equal(two.phase, "ready");
  });
});
