// The models' shared mechanics: one load at a time (a second joins, or queues one more read),
// a read that throws ends its flight, the listeners told once the flight is over, a listener that
// unsubscribes while being told, and the read again on focus once the last is 2 s old.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { FOCUS_RELOAD_MS, Notifier, PageModel, type SecondLoad } from "../src/components/page_model";

// A model whose every read waits until the test lets it end (or fail).
class Gated extends PageModel {
  reads = 0;
  private gates: { end: () => void; fail: (e: Error) => void }[] = [];
  private readonly time: { now: number };

  constructor(second: SecondLoad = "join", lastLoad?: number, time = { now: 0 }) {
    super(() => time.now, second, lastLoad);
    this.time = time;
  }
  set clock(now: number) {
    this.time.now = now;
  }

  protected read(): Promise<void> {
    this.reads += 1;
    return new Promise((end, fail) => this.gates.push({ end, fail }));
  }
  end(): void {
    this.gates.shift()?.end();
  }
  fail(e: Error): void {
    this.gates.shift()?.fail(e);
  }
  get waiting(): number {
    return this.gates.length;
  }
}

const settle = () => new Promise((r) => setImmediate(r));

describe("one load at a time", () => {
  const cases: { name: string; second: SecondLoad; asked: number; reads: number }[] = [
    { name: "a second and third load join the one in flight", second: "join", asked: 3, reads: 1 },
    { name: "loads asked during one in flight queue one more read after it", second: "queue", asked: 3, reads: 2 },
    { name: "one load alone reads once either way", second: "queue", asked: 1, reads: 1 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const m = new Gated(c.second);
      let told = 0;
      m.subscribe(() => (told += 1));
      const loads = Array.from({ length: c.asked }, () => m.load());
      assert.equal(m.reads, 1, "one read starts at once");
      for (const p of loads) assert.equal(p, loads[0], "every caller is handed the flight in flight");
      let ended = false;
      void loads[0]!.then(() => (ended = true));
      for (let i = 0; i < c.reads; i++) {
        await settle();
        assert.equal(ended, false, "the flight is not over while a read is waiting");
        assert.equal(told, 0, "nobody is told before the flight is over");
        m.end();
      }
      await loads[0]!;
      assert.equal(m.reads, c.reads);
      assert.equal(told, 1, "the listeners are told once, after the last read");
      assert.equal(m.waiting, 0);
    });
  }

  test("a read that throws ends its flight: the load rejects, listeners are told, the next load reads again", async () => {
    const m = new Gated("queue");
    let told = 0;
    m.subscribe(() => (told += 1));
    const first = m.load();
    const joined = m.load();
    m.fail(new Error("the backend went away"));
    await assert.rejects(first, /the backend went away/);
    await assert.rejects(joined, /the backend went away/);
    assert.equal(told, 1);
    assert.equal(m.reads, 1, "a queued read does not run after a read that threw");
    const next = m.load();
    assert.notEqual(next, first, "a new flight, not the failed one handed back");
    assert.equal(m.reads, 2);
    m.end();
    await next;
    assert.equal(told, 2);
  });

  test("a listener that loads when told starts a new flight rather than joining the ending one", async () => {
    const m = new Gated("join");
    let again: Promise<void> | null = null;
    const first = m.load();
    const off = m.subscribe(() => {
      off();
      again = m.load();
    });
    m.end();
    await first;
    assert.notEqual(again, null);
    assert.notEqual(again, first);
    assert.equal(m.reads, 2);
    m.end();
    await again;
  });
});

describe("listeners", () => {
  test("one that unsubscribes itself, or one not yet told, while being told", () => {
    const n = new Notifier();
    const heard: string[] = [];
    const offA = n.subscribe(() => {
      heard.push("a");
      offA();
    });
    const offB = n.subscribe(() => {
      heard.push("b");
      offC();
    });
    const offC = n.subscribe(() => heard.push("c"));
    n.subscribe(() => heard.push("d"));
    n.changed();
    assert.deepEqual(heard, ["a", "b", "d"], "c was unsubscribed before its turn; d is still told");
    n.changed();
    assert.deepEqual(heard, ["a", "b", "d", "b", "d"], "a unsubscribed itself and is not told again");
    offB();
    n.changed();
    assert.deepEqual(heard.slice(5), ["d"]);
  });
});

describe("the read again on focus", () => {
  // [what, last load before the first (undefined: the default), the clock when the load ends, the clock on focus, reads]
  const cases: [string, number | undefined, number | null, number, boolean][] = [
    ["before any load, with the clock under 2 s from its start", undefined, null, FOCUS_RELOAD_MS - 1, false],
    ["before any load, when the model never waits", -Infinity, null, 0, true],
    ["just under 2 s after the last load ended", undefined, 10_000, 10_000 + FOCUS_RELOAD_MS - 1, false],
    ["2 s after the last load ended", undefined, 10_000, 10_000 + FOCUS_RELOAD_MS, true],
  ];
  for (const [what, initial, loadedAt, focusAt, reads] of cases) {
    test(what, async () => {
      const m = new Gated("join", initial);
      if (loadedAt !== null) {
        m.clock = loadedAt;
        const p = m.load();
        m.end();
        await p;
      }
      const before = m.reads;
      m.clock = focusAt;
      const p = m.focused();
      assert.equal(p !== null, reads);
      assert.equal(m.reads - before, reads ? 1 : 0);
      m.end();
      await p;
    });
  }

  test("focus during a load joins it", async () => {
    const m = new Gated("queue", -Infinity);
    const p = m.load();
    assert.equal(m.focused(), p);
    m.end();
    await settle();
    m.end();
    await p;
    assert.equal(m.reads, 2, "a queued model reads once more, as for any load asked meanwhile");
  });
});
