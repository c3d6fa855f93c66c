import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { OutputPacer, type PacedScreen } from "../src/features/terminals/output_pacer";

// A page whose tasks the test runs one at a time, and screens that parse when the test says.
function world(options: { maxSlice?: number; minSlice?: number; firstSlice?: number } = {}) {
  const tasks: (() => void)[] = [];
  let clock = 0;
  const pacer = new OutputPacer({ later: (fn) => tasks.push(fn), now: () => clock, targetMs: 8, firstSlice: 1000, minSlice: 100, maxSlice: 4000, ...options });
  const log: string[] = [];
  class Screen implements PacedScreen {
    readonly slices: Uint8Array[] = [];
    private readonly parsing: (() => void)[] = [];
    constructor(readonly name: string) {}
    write(data: Uint8Array, done: () => void): void {
      if (data.length > 0) {
        this.slices.push(data);
        log.push(`${this.name}:${data.length}`);
      }
      this.parsing.push(done);
    }
    // Parses everything handed over, taking `ms` for the bytes.
    parse(ms = 1): void {
      for (const done of this.parsing.splice(0)) {
        done();
        clock += ms;
      }
    }
    get writing(): boolean {
      return this.parsing.length > 0;
    }
  }
  const run = () => {
    while (tasks.length > 0) tasks.shift()!();
  };
  return { pacer, Screen, run, log, tasks, tick: (ms: number) => (clock += ms) };
}

const bytes = (n: number, fill = 0x79) => new Uint8Array(n).fill(fill);

describe("pacing", () => {
  test("a piece written alone ends its slice: its callback runs before what follows is parsed", () => {
    const w = world();
    const screen = new w.Screen("replay");
    const lane = w.pacer.lane(screen);
    const done: string[] = [];
    w.pacer.write(lane, bytes(300), () => done.push("backlog"), true);
    w.pacer.write(lane, bytes(200), () => done.push("live"));
    w.run();
    assert.deepEqual(w.log, ["replay:300"], "the live bytes wait for the next slice");
    screen.parse(1);
    assert.deepEqual(done, ["backlog"]);
    w.run();
    screen.parse(1);
    assert.deepEqual(w.log, ["replay:300", "replay:200"]);
    assert.deepEqual(done, ["backlog", "live"]);
  });

  test("a flood goes over in slices, one at a time, each after the previous was parsed; callbacks run in order once their last byte is", () => {
    const w = world();
    const screen = new w.Screen("flood");
    const lane = w.pacer.lane(screen);
    const done: number[] = [];
    for (let i = 0; i < 5; ++i) w.pacer.write(lane, bytes(700, 0x30 + i), () => done.push(i));
    w.run();
    assert.deepEqual(w.log, ["flood:1000"]);
    assert.deepEqual(done, []);
    w.run();
    assert.equal(screen.slices.length, 1, "no second slice before the first is parsed");
    screen.parse(1); // 1000 bytes in 1 ms: the next slice is capped at maxSlice
    assert.deepEqual(done, [0]);
    w.run();
    assert.deepEqual(w.log, ["flood:1000", "flood:2500"]);
    screen.parse(1);
    w.run();
    screen.parse(1);
    assert.deepEqual(done, [0, 1, 2, 3, 4]);
    const all = new Uint8Array(screen.slices.reduce((n, s) => n + s.length, 0));
    let at = 0;
    for (const s of screen.slices) all.set(s, (at += s.length) - s.length);
    const want = new Uint8Array(3500);
    for (let i = 0; i < 5; ++i) want.fill(0x30 + i, i * 700, i * 700 + 700);
    assert.deepEqual(all, want, "every byte once, in order");
  });

  test("a slice is sized from the parsing pace: slow parsing gives smaller slices, never below the floor", () => {
    const w = world();
    const screen = new w.Screen("slow");
    const lane = w.pacer.lane(screen);
    w.pacer.write(lane, bytes(20_000), () => undefined);
    w.run();
    screen.parse(40); // 1000 bytes in 40 ms: 200 bytes in 8 ms
    w.run();
    assert.equal(screen.slices.at(-1)!.length, 200);
    screen.parse(1000);
    w.run();
    assert.equal(screen.slices.at(-1)!.length, 100);
  });

  test("another pane's echo goes over on the next turn, between two slices of a flood, and shown panes go first", () => {
    const w = world();
    const flood = new w.Screen("flood");
    const hidden = new w.Screen("hidden");
    const typing = new w.Screen("typing");
    const floodLane = w.pacer.lane(flood);
    const hiddenLane = w.pacer.lane(hidden);
    hiddenLane.shown = false;
    const typingLane = w.pacer.lane(typing);
    w.pacer.write(floodLane, bytes(100_000), () => undefined);
    w.pacer.write(hiddenLane, bytes(10), () => undefined);
    w.run();
    assert.deepEqual(w.log, ["flood:1000", "hidden:10"]);
    let echoed = false;
    w.pacer.write(typingLane, bytes(1), () => (echoed = true));
    w.run();
    assert.deepEqual(w.log.at(-1), "typing:1", "the echo does not wait for the flood's queue");
    typing.parse();
    assert.ok(echoed);
    assert.equal(w.pacer.waiting(floodLane), 99_000);
  });

  test("an empty write completes after what was queued before it; a forgotten lane drops its output and callbacks", () => {
    const w = world();
    const screen = new w.Screen("s");
    const lane = w.pacer.lane(screen);
    const order: string[] = [];
    w.pacer.write(lane, bytes(1500), () => order.push("data"));
    w.pacer.write(lane, bytes(0), () => order.push("end"));
    w.run();
    screen.parse();
    w.run();
    assert.deepEqual(order, []);
    screen.parse();
    w.run();
    assert.deepEqual(order, ["data", "end"]);

    const gone = w.pacer.lane(new w.Screen("gone"));
    let called = false;
    w.pacer.write(gone, bytes(5000), () => (called = true));
    w.pacer.forget(gone);
    w.pacer.write(gone, bytes(5), () => (called = true));
    w.run();
    assert.equal(called, false);
    assert.equal(w.pacer.waiting(gone), 0);
  });
});
