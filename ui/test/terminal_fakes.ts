// What the terminal tests share: a screen whose write callbacks the test releases, timers the
// test advances, and a way to let pending promises settle.
import { encodeFrame } from "../src/bridge/frames";
import type { Timers, TermScreen } from "../src/features/terminals/terminal_session";
import type { FakeBridge } from "./fake_bridge";

export class FakeScreen implements TermScreen {
  readonly written: Uint8Array[] = [];
  readonly notes: string[] = [];
  resets = 0;
  // Write callbacks not yet released, oldest first.
  private readonly waiting: (() => void)[] = [];

  write(data: Uint8Array, done: () => void): void {
    this.written.push(data);
    this.waiting.push(done);
  }
  replay(data: Uint8Array, done: () => void): void {
    this.replayed += 1;
    this.write(data, done);
  }
  replayed = 0;
  note(text: string): void {
    this.notes.push(text);
  }
  reset(): void {
    this.resets += 1;
  }
  // Releases the oldest `n` callbacks (all by default), as xterm does once it has parsed them.
  release(n = this.waiting.length): void {
    for (const done of this.waiting.splice(0, n)) done();
  }
  get unreleased(): number {
    return this.waiting.length;
  }
  text(): string {
    return this.written.map((b) => new TextDecoder().decode(b)).join("");
  }
}

export class FakeTimers implements Timers {
  now = 0;
  private readonly due: { at: number; fn: () => void; handle: number }[] = [];
  private next = 1;
  setTimeout(fn: () => void, ms: number): unknown {
    const handle = this.next++;
    this.due.push({ at: this.now + ms, fn, handle });
    return handle;
  }
  clearTimeout(handle: unknown): void {
    const at = this.due.findIndex((d) => d.handle === handle);
    if (at >= 0) this.due.splice(at, 1);
  }
  // Moves the clock on, running what falls due in order.
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      this.due.sort((a, b) => a.at - b.at);
      const first = this.due[0];
      if (!first || first.at > end) break;
      this.due.shift();
      this.now = first.at;
      first.fn();
    }
    this.now = end;
  }
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 10; ++i) await new Promise((resolve) => setImmediate(resolve));
}

// The frames a channel carries, as the backend sends them.
export function output(bridge: FakeBridge, channel: string, bytes: Uint8Array | string): void {
  const data = typeof bytes === "string" ? new TextEncoder().encode(bytes) : bytes;
  bridge.channels.get(channel)!.data(encodeFrame({ kind: "binary", data }));
}
export function message(bridge: FakeBridge, channel: string, value: unknown): void {
  bridge.channels.get(channel)!.data(encodeFrame({ kind: "json", value }));
}

// A reply the test gives later.
export function deferred<T = unknown>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
