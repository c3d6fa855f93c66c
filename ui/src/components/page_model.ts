// The mechanics the page's hand-written models share: the listeners told of every change, one
// load at a time, and the read again when the window gets focus back.

// A focused window reads again once the last read is this old.
export const FOCUS_RELOAD_MS = 2000;

// Calls back on every change and hands back the unsubscribe (what `useSubscription` takes).
// A listener may unsubscribe itself, or another not yet called, while it is being told.
export class Notifier {
  private readonly listeners = new Set<() => void>();

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  changed(): void {
    for (const fn of this.listeners) fn();
  }
}

// A second load asked while one is in flight: "join" hands back the one in flight; "queue" hands
// it back too and reads once more after it, so what changed meanwhile is read.
export type SecondLoad = "join" | "queue";

export abstract class PageModel extends Notifier {
  private lastLoad: number;
  private inflight: Promise<void> | null = null;
  private again = false;

  protected constructor(
    protected readonly now: () => number = () => Date.now(),
    private readonly second: SecondLoad = "join",
    // Before the first load: 0 lets focus wait 2 s after the clock's start, -Infinity never waits.
    lastLoad = 0,
  ) {
    super();
    this.lastLoad = lastLoad;
  }

  // The read itself: the model keeps what it read or the error it met. Its first steps run at
  // once, inside `load()`.
  protected abstract read(): Promise<void>;

  // The listeners are told once the load is over and a new one may start; a read that throws
  // still ends the flight and rejects this load's promise.
  load(): Promise<void> {
    if (this.inflight) {
      if (this.second === "queue") this.again = true;
      return this.inflight;
    }
    const work = (async () => {
      try {
        do {
          this.again = false;
          await this.read();
          this.lastLoad = this.now();
        } while (this.again);
      } finally {
        this.inflight = null;
        this.changed();
      }
    })();
    this.inflight = work;
    return work;
  }

  // The load in flight, if one is.
  protected get inFlight(): Promise<void> | null {
    return this.inflight;
  }

  // Window focus: a load once the last one ended at least 2 s ago, else nothing.
  focused(): Promise<void> | null {
    return this.now() - this.lastLoad >= FOCUS_RELOAD_MS ? this.load() : null;
  }
}
