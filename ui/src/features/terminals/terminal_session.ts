// One terminal's session with the backend: the output channel with its acknowledgements, the
// input queue, the numbered resizes and what happens when the channel ends. The screen (xterm in
// the window, a fake in the tests) is behind `TermScreen`.
import type { ChannelHandle } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import type { Frame } from "../../bridge/frames";
import { concatBytes, fromBase64, toBase64 } from "../../components/bytes";
import type { SpawnOptions, TerminalBackend } from "./terminal_backend";

export interface TermScreen {
  // Writes output; `done` runs once the screen has processed it.
  write(data: Uint8Array, done: () => void): void;
  // Writes output the screen showed before (a re-attach's backlog): its bells and notices were
  // given the first time, so they are not given again.
  replay(data: Uint8Array, done: () => void): void;
  // A line of the page's own (the end of a session), on a fresh line.
  note(text: string): void;
  // Clears the screen and its scrollback before a replay.
  reset(): void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}
export const REAL_TIMERS: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

// How far the page may process ahead of its last acknowledgement before it sends another.
export const ACK_EVERY = 256 * 1024;
export const INPUT_PIECE = 16 * 1024;
export const BUSY_RETRY_MS = 20;
export const INPUT_WAITING_MS = 2000;
export const ENDED_MESSAGE = "this terminal session has ended";

export type ChannelState = "starting" | "open" | "ended" | "moved" | "failed" | "closed";

// Where a new session is on its way to the first output: the open waits for the backend, which
// scans the host keys of a route the store does not trust yet before it starts ssh (ssh itself
// checks trusted ones); then ssh signs in, and the session is there once something arrives.
export type ConnectStage = "checking-host-key" | "signing-in";

export interface SessionView {
  state: ChannelState;
  exitCode: number | null;
  // Why the session ended when it failed (a console whose line went away), as the backend gives it.
  exitError: string | null;
  error: CommandError | null;
  // The open was refused because a host key is not trusted, or ssh refused the key the machine
  // offered: the review can follow.
  hostKeyRefused: boolean;
  inputWaiting: boolean;
  processed: number;
  // A new session's stage until its first output; null otherwise.
  stage: ConnectStage | null;
}

// Resize numbers: started at the page's load time in microseconds, so a reloaded page (or another
// window) always numbers above what an earlier page sent, and strictly increasing within a page.
export class ResizeSeq {
  private last: number;
  constructor(private readonly now: () => number = Date.now) {
    this.last = now() * 1000;
  }
  next(): number {
    this.last = Math.max(this.last + 1, this.now() * 1000);
    return this.last;
  }
}
export const PAGE_RESIZE_SEQ = new ResizeSeq();

export class TerminalSession {
  private channel: ChannelHandle | null = null;
  private generation = 0;
  private view: SessionView = { state: "starting", exitCode: null, exitError: null, error: null, hostKeyRefused: false, inputWaiting: false, processed: 0, stage: null };
  private readonly listeners = new Set<(view: SessionView) => void>();
  // Output: bytes handed to the screen whose callback has not come yet, and the acknowledgement.
  private pendingWrites = 0;
  private acked = 0;
  private ackInFlight = false;
  // Input: what waits to be sent, and the piece being sent (kept whole across busy retries).
  private queue: Uint8Array[] = [];
  private sending: Uint8Array | null = null;
  private writeInFlight = false;
  private retryTimer: unknown = null;
  private waitingTimer: unknown = null;
  // Waits for an unlock: the backend refused while locked.
  private held = false;
  private reattaching = false;
  private lostWhileStarting = false;
  // Output of the current spawn has arrived.
  private received = false;
  private openAfterUnlock: "spawn" | "attach" | null = null;
  private size: { cols: number; rows: number };

  constructor(
    private readonly backend: TerminalBackend,
    private readonly screen: TermScreen,
    readonly sessionId: string,
    readonly options: SpawnOptions,
    size: { cols: number; rows: number },
    private readonly seq: ResizeSeq = PAGE_RESIZE_SEQ,
    private readonly timers: Timers = REAL_TIMERS,
  ) {
    this.size = { ...size };
  }

  get current(): SessionView {
    return this.view;
  }

  subscribe(fn: (view: SessionView) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Opens a new session on the server.
  async spawn(): Promise<void> {
    const output = this.openChannel();
    this.received = false;
    this.update({ stage: "checking-host-key" });
    try {
      await this.backend.spawn(this.sessionId, this.options, this.size.cols, this.size.rows, output);
    } catch (e) {
      this.dropChannel();
      const error = decodeError(e);
      if (this.waitForUnlock(error, "spawn")) return;
      this.update({ state: "failed", error, hostKeyRefused: error.context.field === "host_identity", stage: null });
      return;
    }
    this.opened(this.received ? null : "signing-in");
  }

  // Takes over a running session (after a reload, in another window, or from the sessions list).
  async attach(): Promise<void> {
    const output = this.openChannel();
    try {
      await this.backend.attach(this.sessionId, output);
    } catch (e) {
      this.dropChannel();
      const error = decodeError(e);
      if (this.waitForUnlock(error, "attach")) return;
      if (error.message === ENDED_MESSAGE) this.update({ state: "ended", error: null, stage: null });
      else this.update({ state: "failed", error, stage: null });
      return;
    }
    this.opened(null);
  }

  // Typed or pasted bytes, in order; never dropped while the session runs.
  input(bytes: Uint8Array): void {
    if (this.view.state !== "open" && this.view.state !== "starting") return;
    if (bytes.length === 0) return;
    this.queue.push(bytes);
    this.pump();
  }

  // The pane's new size; sent at once with the next number.
  resize(cols: number, rows: number): void {
    this.size = { cols, rows };
    if (this.view.state !== "open") return;
    void this.backend.resize(this.sessionId, cols, rows, this.seq.next()).catch(() => undefined);
  }

  // After an unlock: what the lock held back goes out now, or the open it refused runs again.
  resume(): void {
    const open = this.openAfterUnlock;
    this.openAfterUnlock = null;
    if (open === "spawn") void this.spawn();
    else if (open === "attach") void this.attach();
    if (!this.held) return;
    this.held = false;
    this.maybeAck();
    this.pump();
  }

  // A locked workspace refuses the open; the pane waits for the unlock rather than failing.
  private waitForUnlock(error: CommandError, open: "spawn" | "attach"): boolean {
    if (error.code !== "app.locked" || this.view.state !== "starting") return false;
    this.openAfterUnlock = open;
    if (this.view.stage !== null) this.update({ stage: null });
    return true;
  }

  // Closing the pane ends the session.
  async close(): Promise<void> {
    this.stop("closed");
    await this.backend.close(this.sessionId).catch(() => undefined);
  }

  // The pane goes away without ending the session (it moved to another window).
  release(): void {
    this.stop("closed");
  }

  private stop(state: ChannelState): void {
    this.dropChannel();
    this.clearInputTimers();
    this.queue = [];
    this.sending = null;
    this.update({ state, inputWaiting: false, stage: null });
  }

  private openChannel(): string {
    this.dropChannel();
    const generation = this.generation;
    this.pendingWrites = 0;
    const id = crypto.randomUUID();
    this.channel = this.backend.openChannel(id, {
      onFrame: (frame) => generation === this.generation && this.frame(frame, generation),
      onEnd: () => generation === this.generation && this.channelEnded(),
    });
    return id;
  }

  // Stops reading the current channel; its late frames and write callbacks are ignored.
  private dropChannel(): void {
    this.generation += 1;
    const channel = this.channel;
    this.channel = null;
    if (channel) void channel.close().catch(() => undefined);
  }

  private opened(stage: ConnectStage | null): void {
    if (this.view.state === "starting" || this.view.state === "failed") this.update({ state: "open", error: null, stage });
    // The pane's size may have changed while the call ran, and an earlier window may have
    // left the session at its own size.
    this.resize(this.size.cols, this.size.rows);
    this.pump();
    if (this.lostWhileStarting) {
      this.lostWhileStarting = false;
      this.channelEnded();
    }
  }

  private frame(frame: Frame, generation: number): void {
    if (frame.kind === "binary") {
      const length = frame.data.length;
      if (length > 0 && !this.received) {
        this.received = true;
        if (this.view.stage !== null) this.update({ stage: null });
      }
      this.pendingWrites += 1;
      this.screen.write(frame.data, () => {
        if (generation !== this.generation) return;
        this.pendingWrites -= 1;
        this.view.processed += length;
        this.maybeAck();
      });
      return;
    }
    const value = frame.value as Record<string, unknown> | null;
    if (value && typeof value === "object" && "replay" in value) {
      this.reattaching = false;
      const sent = typeof value.sent === "number" ? value.sent : 0;
      // The backend counts everything sent so far as acknowledged when it hands the channel over.
      this.view.processed = sent;
      this.acked = sent;
      this.screen.reset();
      const replay = typeof value.replay === "string" ? fromBase64(value.replay) : new Uint8Array(0);
      if (this.view.stage !== null) this.update({ stage: null });
      if (replay.length > 0) {
        this.pendingWrites += 1;
        this.screen.replay(replay, () => {
          if (generation === this.generation) {
            this.pendingWrites -= 1;
            this.maybeAck();
          }
        });
      }
    } else if (value && typeof value === "object" && "exit" in value) {
      const code = typeof value.exit === "number" ? value.exit : null;
      // ssh refused a host key: the pane fails as a refused open does, and the review can follow.
      if (typeof value.refused === "object" && value.refused !== null) {
        const error = decodeError(value.refused);
        this.dropChannel();
        this.clearInputTimers();
        this.queue = [];
        this.sending = null;
        this.update({ state: "failed", exitCode: code, error, hostKeyRefused: error.context.field === "host_identity", inputWaiting: false, stage: null });
        return;
      }
      const exitError = typeof value.error === "string" && value.error !== "" ? value.error : null;
      this.screen.note(exitError !== null ? `[session ended: ${exitError}]` : code === null ? "[session ended]" : `[session ended: exit code ${code}]`);
      this.dropChannel();
      this.clearInputTimers();
      this.queue = [];
      this.sending = null;
      this.update({ state: "ended", exitCode: code, exitError, inputWaiting: false, stage: null });
    } else if (value && typeof value === "object" && value.moved === true) {
      this.screen.note("[moved to another window]");
      this.dropChannel();
      this.clearInputTimers();
      this.update({ state: "moved", inputWaiting: false, stage: null });
    }
  }

  // An end with neither an exit nor a move: the session may still run, so take it over once.
  private channelEnded(): void {
    this.channel = null;
    this.generation += 1;
    if (this.view.state === "starting") {
      this.lostWhileStarting = true;
      return;
    }
    if (this.view.state !== "open" || this.reattaching) {
      if (this.view.state === "open")
        this.update({ state: "failed", error: new CommandError("channel.ended", "the terminal's output channel ended"), stage: null });
      return;
    }
    this.reattaching = true;
    void this.attach();
  }

  private maybeAck(): void {
    if (this.ackInFlight || this.held) return;
    const processed = this.view.processed;
    if (processed <= this.acked) return;
    if (processed - this.acked < ACK_EVERY && this.pendingWrites > 0) return;
    this.ackInFlight = true;
    this.backend.ack(this.sessionId, processed).then(
      () => {
        this.ackInFlight = false;
        this.acked = Math.max(this.acked, processed);
        this.maybeAck();
      },
      (e) => {
        this.ackInFlight = false;
        if (decodeError(e).code === "app.locked") this.held = true;
      },
    );
  }

  private pump(): void {
    // A busy retry is due: nothing overtakes the bytes it will send.
    if (this.writeInFlight || this.held || this.retryTimer !== null || this.view.state !== "open") return;
    if (!this.sending) {
      if (this.queue.length === 0) return;
      this.sending = this.takePiece();
      this.startWaitingTimer();
    }
    const piece = this.sending;
    this.writeInFlight = true;
    this.backend.write(this.sessionId, toBase64(piece)).then(
      () => {
        this.writeInFlight = false;
        this.sending = null;
        this.clearInputTimers();
        if (this.view.inputWaiting) this.update({ inputWaiting: false });
        this.pump();
      },
      (e) => {
        this.writeInFlight = false;
        const error = decodeError(e);
        if (error.code === "remote.pty_busy") {
          this.retryTimer = this.timers.setTimeout(() => {
            this.retryTimer = null;
            this.pump();
          }, BUSY_RETRY_MS);
        } else if (error.code === "app.locked") {
          this.held = true;
        } else {
          // The session is gone: nothing more can be typed into it.
          this.sending = null;
          this.queue = [];
          this.clearInputTimers();
          this.update({ error, inputWaiting: false });
        }
      },
    );
  }

  // Everything queued, up to one piece; a larger paste goes out over several writes.
  private takePiece(): Uint8Array {
    const parts: Uint8Array[] = [];
    let size = 0;
    while (this.queue.length > 0 && size < INPUT_PIECE) {
      const next = this.queue[0]!;
      const room = INPUT_PIECE - size;
      if (next.length <= room) {
        parts.push(next);
        size += next.length;
        this.queue.shift();
      } else {
        parts.push(next.subarray(0, room));
        this.queue[0] = next.subarray(room);
        size += room;
      }
    }
    return concatBytes(parts);
  }

  private startWaitingTimer(): void {
    if (this.waitingTimer !== null) return;
    this.waitingTimer = this.timers.setTimeout(() => {
      this.waitingTimer = null;
      this.update({ inputWaiting: true });
    }, INPUT_WAITING_MS);
  }

  private clearInputTimers(): void {
    if (this.retryTimer !== null) this.timers.clearTimeout(this.retryTimer);
    if (this.waitingTimer !== null) this.timers.clearTimeout(this.waitingTimer);
    this.retryTimer = null;
    this.waitingTimer = null;
  }

  private update(change: Partial<SessionView>): void {
    this.view = { ...this.view, ...change };
    for (const fn of this.listeners) fn(this.view);
  }
}
