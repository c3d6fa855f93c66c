// Terminal output handed to the screens a slice at a time, so that one pane's flood never holds
// the page for long: a screen gets its next slice only after it has parsed the previous one and
// the page has had a turn in between (a typing pane's echo, a painted frame), and a slice is sized
// to be parsed in about `targetMs` (8 ms by default, xterm's own slices being 12 ms). Every screen with output waiting gets one slice per turn,
// those on screen first. The callbacks of the writes a slice completes run, in order, once that
// slice is parsed.

export interface PacedScreen {
  // Parses `data`; `done` once it has.
  write(data: Uint8Array, done: () => void): void;
}

export interface PacerOptions {
  // Runs `fn` as a task of its own, after what is queued now.
  later?: (fn: () => void) => void;
  now?: () => number;
  targetMs?: number;
  firstSlice?: number;
  minSlice?: number;
  maxSlice?: number;
}

interface Piece {
  data: Uint8Array;
  done: () => void;
  // Its callback must run before anything after it is parsed: it ends the write it is in.
  alone: boolean;
}

// One screen's queue.
export class PacedLane {
  shown = true;
  readonly queue: Piece[] = [];
  // Bytes of the first piece already handed over.
  offset = 0;
  busy = false;
  slice: number;
  constructor(
    readonly screen: PacedScreen,
    slice: number,
  ) {
    this.slice = slice;
  }
}

// A task after the ones already queued, without the clamping of nested timers.
function messageTask(): (fn: () => void) => void {
  if (typeof MessageChannel === "undefined") return (fn) => void setTimeout(fn, 0);
  const channel = new MessageChannel();
  const waiting: (() => void)[] = [];
  channel.port1.onmessage = () => waiting.shift()?.();
  return (fn) => {
    waiting.push(fn);
    channel.port2.postMessage(null);
  };
}

export class OutputPacer {
  private readonly lanes = new Set<PacedLane>();
  private scheduled = false;
  private readonly later: (fn: () => void) => void;
  private readonly now: () => number;
  private readonly targetMs: number;
  private readonly firstSlice: number;
  private readonly minSlice: number;
  private readonly maxSlice: number;

  constructor(options: PacerOptions = {}) {
    this.later = options.later ?? messageTask();
    this.now = options.now ?? (() => performance.now());
    this.targetMs = options.targetMs ?? 8;
    this.firstSlice = options.firstSlice ?? 32 * 1024;
    this.minSlice = options.minSlice ?? 4 * 1024;
    this.maxSlice = options.maxSlice ?? 512 * 1024;
  }

  lane(screen: PacedScreen): PacedLane {
    const lane = new PacedLane(screen, this.firstSlice);
    this.lanes.add(lane);
    return lane;
  }

  // The lane's screen is gone: what it still had is dropped, its callbacks never run.
  forget(lane: PacedLane): void {
    this.lanes.delete(lane);
    lane.queue.length = 0;
    lane.offset = 0;
  }

  write(lane: PacedLane, data: Uint8Array, done: () => void, alone = false): void {
    if (!this.lanes.has(lane)) return;
    lane.queue.push({ data, done, alone });
    this.kick();
  }

  // Bytes waiting in the lane, not yet handed to its screen.
  waiting(lane: PacedLane): number {
    let bytes = lane.offset === 0 ? 0 : -lane.offset;
    for (const piece of lane.queue) bytes += piece.data.length;
    return bytes;
  }

  private kick(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    this.later(() => {
      this.scheduled = false;
      this.turn();
    });
  }

  private turn(): void {
    const ready = [...this.lanes].filter((l) => !l.busy && l.queue.length > 0);
    ready.sort((a, b) => Number(b.shown) - Number(a.shown));
    for (const lane of ready) this.feed(lane);
  }

  private feed(lane: PacedLane): void {
    const parts: Uint8Array[] = [];
    const dones: (() => void)[] = [];
    let size = 0;
    while (lane.queue.length > 0 && size < lane.slice) {
      const piece = lane.queue[0]!;
      const room = lane.slice - size;
      const left = piece.data.length - lane.offset;
      if (left <= room) {
        parts.push(lane.offset === 0 ? piece.data : piece.data.subarray(lane.offset));
        size += left;
        dones.push(piece.done);
        lane.queue.shift();
        lane.offset = 0;
        if (piece.alone) break;
      } else {
        parts.push(piece.data.subarray(lane.offset, lane.offset + room));
        size += room;
        lane.offset += room;
      }
    }
    const finish = () => {
      for (const done of dones) done();
    };
    if (size === 0) {
      // Only empty writes: they follow everything before them, which is parsed.
      finish();
      this.kick();
      return;
    }
    const bytes = parts.length === 1 ? parts[0]! : join(parts, size);
    lane.busy = true;
    // The screen parses its writes in order within one task: an empty write just before the
    // slice marks when the parsing began, so that the wait for that task is not counted.
    let start = this.now();
    lane.screen.write(EMPTY, () => (start = this.now()));
    lane.screen.write(bytes, () => {
      if (!this.lanes.has(lane)) return;
      lane.busy = false;
      const ms = this.now() - start;
      // The next slice sized from this one's parsing pace.
      const rate = size / Math.max(ms, 0.25);
      lane.slice = Math.min(this.maxSlice, Math.max(this.minSlice, Math.round(rate * this.targetMs)));
      finish();
      if (lane.queue.length > 0) this.kick();
    });
  }
}

const EMPTY = new Uint8Array(0);

function join(parts: Uint8Array[], size: number): Uint8Array {
  const out = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
