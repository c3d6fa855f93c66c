// The player's logic without a terminal: reading the asciicast text the backend serves, the
// schedule that maps the wall clock onto the recording's time (speed and shortened pauses),
// seeking, the places of bookmarks on the seek bar and the next part of a recording.
import type { RecordingSummary } from "@klv/commands";

export interface CastEvent {
  // Milliseconds since the start of the part.
  at: number;
  code: string;
  data: string;
}

export interface Cast {
  width: number;
  height: number;
  events: CastEvent[];
  // Lines after the header that were not events and were left out.
  skipped: number;
  // The time of the last event.
  durationMs: number;
}

// The recorder's marker at the end of a part that has a successor.
export const NEXT_PART_MARKER = "continued in the next part";

export class CastError extends Error {}

// The header line, then one event per line; a line that is not a [time, code, data] array with
// a finite time of 0 or more is skipped, as is a blank one. Times that go back are kept in file
// order but never move the schedule backwards.
export function readCast(text: string): Cast {
  let start = 0;
  let header: unknown = undefined;
  // The first line that is not blank is the header.
  while (start < text.length) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    const line = text.slice(start, end);
    start = end + 1;
    if (line.trim() === "") continue;
    try {
      header = JSON.parse(line);
    } catch {
      throw new CastError("the recording's first line is not a header");
    }
    break;
  }
  if (typeof header !== "object" || header === null || Array.isArray(header)) throw new CastError("the recording has no header");
  const { version, width, height } = header as { version?: unknown; width?: unknown; height?: unknown };
  if (version !== 2) throw new CastError("the recording is not an asciicast version 2 file");
  if (!isSize(width) || !isSize(height)) throw new CastError("the recording's header has no terminal size");
  const events: CastEvent[] = [];
  let skipped = 0;
  let last = 0;
  while (start < text.length) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    const line = text.slice(start, end);
    start = end + 1;
    if (line.trim() === "") continue;
    const event = readEvent(line);
    if (!event) {
      skipped += 1;
      continue;
    }
    // A time earlier than the one before it is played at the one before it.
    event.at = Math.max(event.at, last);
    last = event.at;
    events.push(event);
  }
  return { width, height, events, skipped, durationMs: last };
}

function isSize(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 65535;
}

function readEvent(line: string): CastEvent | null {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return null;
  }
  if (!Array.isArray(value) || value.length !== 3) return null;
  const [time, code, data] = value as unknown[];
  if (typeof time !== "number" || !Number.isFinite(time) || time < 0) return null;
  if (typeof code !== "string" || typeof data !== "string") return null;
  return { at: time * 1000, code, data };
}

// "COLSxROWS" of a resize event, or null.
export function readSize(data: string): { cols: number; rows: number } | null {
  const m = /^(\d{1,5})x(\d{1,5})$/.exec(data);
  if (!m) return null;
  const cols = Number(m[1]);
  const rows = Number(m[2]);
  return cols >= 1 && rows >= 1 && cols <= 65535 && rows <= 65535 ? { cols, rows } : null;
}

// ---- the schedule ----

export const SPEEDS: readonly number[] = [0.5, 1, 2, 4];
// With idle time skipped, no pause between two events lasts longer than this.
export const IDLE_LIMIT_MS = 2000;

// The recording's time against play time (before the speed): equal, or with every pause longer
// than IDLE_LIMIT_MS shortened to it. Within a shortened pause the recording's time runs faster,
// so the seek bar still crosses it.
export class Timeline {
  // Break points: the recording's times and the play times they map to.
  private readonly rec: number[] = [0];
  private readonly play: number[] = [0];

  constructor(times: readonly number[], skipIdle: boolean) {
    for (const t of times) {
      const prev = this.rec[this.rec.length - 1]!;
      if (t <= prev) continue;
      const gap = t - prev;
      this.rec.push(t);
      this.play.push(this.play[this.play.length - 1]! + (skipIdle ? Math.min(gap, IDLE_LIMIT_MS) : gap));
    }
  }

  get playLength(): number {
    return this.play[this.play.length - 1]!;
  }

  toPlay(t: number): number {
    return map(t, this.rec, this.play);
  }

  fromPlay(p: number): number {
    return map(p, this.play, this.rec);
  }
}

// Piecewise linear from `from` to `to` (both increasing, equal lengths), clamped at the ends.
function map(x: number, from: number[], to: number[]): number {
  const n = from.length;
  if (x <= from[0]!) return to[0]!;
  if (x >= from[n - 1]!) return to[n - 1]!;
  let lo = 0;
  let hi = n - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (from[mid]! <= x) lo = mid;
    else hi = mid;
  }
  const f0 = from[lo]!;
  const f1 = from[hi]!;
  return to[lo]! + ((x - f0) / (f1 - f0)) * (to[hi]! - to[lo]!);
}

// What the player draws on: a terminal that is reset to a size, resized, and written to, each
// write's `done` once it has been parsed.
export interface ReplayScreen {
  reset(cols: number, rows: number): void;
  resize(cols: number, rows: number): void;
  write(text: string, done: () => void): void;
}

export interface PlayerClock {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export const systemClock: PlayerClock = {
  now: () => performance.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export type PlayState = "paused" | "playing" | "seeking" | "ended";

type Op = { text: string } | { cols: number; rows: number };

// Seeking over more output than this says "Seeking…" while it is written.
export const LARGE_SEEK_BYTES = 256 * 1024;

export class Player {
  state: PlayState = "paused";
  speed = 1;
  skipIdle = true;
  // The output of the last seek, in UTF-16 units: the screen shows "Seeking…" when it is large.
  seekingChars = 0;
  // The recording's marker of a next part has been played.
  reachedNextPart = false;
  // Output the screen has parsed since the last reset, in UTF-16 units.
  parsedChars = 0;
  private timeline: Timeline;
  private next = 0; // the first event not yet handed to the screen
  private paused = 0; // the position while not playing
  private anchorWall = 0;
  private anchorPlay = 0;
  private timer: unknown = null;
  private writing = false;
  // Bumped by every reset of the screen: callbacks of writes before it are ignored.
  private generation = 0;
  private resumeAfterSeek = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly cast: Cast,
    private readonly screen: ReplayScreen,
    private readonly clock: PlayerClock = systemClock,
  ) {
    this.timeline = new Timeline(this.times(), this.skipIdle);
    this.seek(0);
  }

  get durationMs(): number {
    return this.cast.durationMs;
  }

  // The recording's time now, in milliseconds.
  get positionMs(): number {
    if (this.state !== "playing") return this.paused;
    const played = this.anchorPlay + (this.clock.now() - this.anchorWall) * this.speed;
    return Math.min(this.timeline.fromPlay(played), this.durationMs);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  play(): void {
    if (this.state === "playing") return;
    if (this.state === "seeking") {
      this.resumeAfterSeek = true;
      return;
    }
    if (this.state === "ended" || this.paused >= this.durationMs) {
      this.seek(0);
      // seek(0) writes what lies at 0 and comes back here once it is written.
      if ((this.state as PlayState) === "seeking") {
        this.resumeAfterSeek = true;
        return;
      }
    }
    this.start();
  }

  pause(): void {
    if (this.state === "seeking") {
      this.resumeAfterSeek = false;
      return;
    }
    if (this.state !== "playing") return;
    this.paused = this.positionMs;
    this.state = "paused";
    this.stopTimer();
    this.changed();
  }

  toggle(): void {
    if (this.state === "playing" || (this.state === "seeking" && this.resumeAfterSeek)) this.pause();
    else this.play();
  }

  setSpeed(speed: number): void {
    if (!SPEEDS.includes(speed) || speed === this.speed) return;
    this.reanchor(() => (this.speed = speed));
  }

  // One step along SPEEDS (-1 slower, +1 faster), kept at the ends.
  stepSpeed(step: number): void {
    const at = SPEEDS.indexOf(this.speed);
    this.setSpeed(SPEEDS[Math.max(0, Math.min(SPEEDS.length - 1, at + step))]!);
  }

  setSkipIdle(skip: boolean): void {
    if (skip === this.skipIdle) return;
    this.reanchor(() => {
      this.skipIdle = skip;
      this.timeline = new Timeline(this.times(), skip);
    });
  }

  // The screen starts again from the header's size and gets everything up to `ms` at once; a
  // playing recording goes on from there once it is written.
  seek(ms: number): void {
    const target = Math.max(0, Math.min(this.durationMs, Number.isFinite(ms) ? ms : 0));
    const wasPlaying = this.state === "playing" || (this.state === "seeking" && this.resumeAfterSeek);
    this.stopTimer();
    this.generation += 1;
    this.writing = false;
    this.screen.reset(this.cast.width, this.cast.height);
    this.parsedChars = 0;
    this.next = 0;
    this.reachedNextPart = false;
    this.paused = target;
    const ops = this.take(target);
    this.seekingChars = ops.reduce((n, op) => n + ("text" in op ? op.text.length : 0), 0);
    this.state = "seeking";
    this.resumeAfterSeek = wasPlaying;
    this.changed();
    this.run(ops, () => {
      this.seekingChars = 0;
      if (this.resumeAfterSeek && target < this.durationMs) this.start();
      else {
        this.state = wasPlaying && target >= this.durationMs ? "ended" : "paused";
        this.changed();
      }
    });
  }

  // Stops every timer; the screen's pending callbacks are ignored from now on.
  dispose(): void {
    this.stopTimer();
    this.generation += 1;
    this.listeners.clear();
  }

  private times(): number[] {
    return this.cast.events.map((e) => e.at);
  }

  private reanchor(change: () => void): void {
    if (this.state !== "playing") {
      change();
      this.changed();
      return;
    }
    const position = this.positionMs;
    change();
    this.anchorWall = this.clock.now();
    this.anchorPlay = this.timeline.toPlay(position);
    this.stopTimer();
    this.pump();
    this.changed();
  }

  private start(): void {
    this.state = "playing";
    this.anchorWall = this.clock.now();
    this.anchorPlay = this.timeline.toPlay(this.paused);
    this.changed();
    this.pump();
  }

  // Hands the screen what is due; one batch at a time, the next once it is parsed, so that a
  // terminal that falls behind gets what came due meanwhile in one piece.
  private pump(): void {
    if (this.state !== "playing" || this.writing) return;
    const position = this.positionMs;
    const ops = this.take(position);
    if (ops.length > 0 || this.next < this.cast.events.length) {
      if (ops.length > 0) {
        this.writing = true;
        this.run(ops, () => {
          this.writing = false;
          this.pump();
        });
        return;
      }
      this.wait(this.cast.events[this.next]!.at);
      return;
    }
    if (position >= this.durationMs) {
      this.paused = this.durationMs;
      this.state = "ended";
      this.stopTimer();
      this.changed();
    } else this.wait(this.durationMs);
  }

  private wait(at: number): void {
    this.stopTimer();
    const played = this.anchorPlay + (this.clock.now() - this.anchorWall) * this.speed;
    const ms = Math.max(0, (this.timeline.toPlay(at) - played) / this.speed);
    this.timer = this.clock.setTimer(() => {
      this.timer = null;
      this.pump();
    }, Math.ceil(ms));
  }

  private stopTimer(): void {
    if (this.timer !== null) this.clock.clearTimer(this.timer);
    this.timer = null;
  }

  // The screen's work for every event up to `position`: output runs joined, resizes between them.
  private take(position: number): Op[] {
    const ops: Op[] = [];
    const events = this.cast.events;
    let text: string[] = [];
    const flush = () => {
      if (text.length > 0) ops.push({ text: text.join("") });
      text = [];
    };
    while (this.next < events.length && events[this.next]!.at <= position) {
      const e = events[this.next]!;
      this.next += 1;
      if (e.code === "o") text.push(e.data);
      else if (e.code === "r") {
        const size = readSize(e.data);
        if (size) {
          flush();
          ops.push(size);
        }
      } else if (e.code === "m" && e.data === NEXT_PART_MARKER) this.reachedNextPart = true;
    }
    flush();
    return ops;
  }

  // Runs the ops in order (a resize only after the output before it is parsed), then `done`,
  // unless the screen was reset meanwhile.
  private run(ops: Op[], done: () => void): void {
    const generation = this.generation;
    let i = 0;
    const step = () => {
      if (generation !== this.generation) return;
      while (i < ops.length) {
        const op = ops[i++]!;
        if ("text" in op) {
          this.screen.write(op.text, () => {
            if (generation === this.generation) this.parsedChars += op.text.length;
            step();
          });
          return;
        }
        this.screen.resize(op.cols, op.rows);
      }
      done();
    };
    step();
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }
}

// ---- the seek bar, the time and the next part ----

// Where a position sits on the seek bar, from 0 to 1; bookmarks past the end sit at the end.
export function barFraction(ms: number, durationMs: number): number {
  if (!(durationMs > 0)) return 0;
  return Math.max(0, Math.min(1, ms / durationMs));
}

// "0:05", "1:02:03".
export function clockText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const s = total % 60;
  const m = Math.floor(total / 60) % 60;
  const h = Math.floor(total / 3600);
  const ss = String(s).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// "512 bytes", "1.5 KiB", "64.0 MiB".
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  const units = ["KiB", "MiB", "GiB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

// The part after `row` of the same session, when the list holds it.
export function nextPart(row: RecordingSummary, rows: readonly RecordingSummary[]): RecordingSummary | null {
  if (!row.session_id) return null;
  return rows.find((r) => r.session_id === row.session_id && r.part === row.part + 1) ?? null;
}

export const NOTE_LIMIT = 500;
// The note's length as the backend counts it: Unicode characters after trimming.
export function noteLength(note: string): number {
  return [...note.trim()].length;
}
