// The recording the player shows: its text while it arrives, then the terminal, the schedule and
// the bookmarks. It outlives the screen's component (a tab that is not shown is not rendered)
// and goes when the player's tab closes or another recording takes its place.
import type { Bookmark, RecordingSummary } from "@klv/commands";
import type { ReplayView, Shell } from "../../../components/context";
import { onPlayerRequest, openPlayer, playerRequest, type PlayerRequest } from "./open";
import { CastError, nextPart, Player, readCast } from "./playback";

export type Phase = "loading" | "ready" | "closed";

export class PlayerSession {
  phase: Phase = "loading";
  player: Player | null = null;
  view: ReplayView | null = null;
  bookmarks: Bookmark[];
  readonly row: RecordingSummary;
  readonly rows: readonly RecordingSummary[];
  readonly serial: number;
  // Set for a recording shared with the organisation: played from its vault copy, bookmarks read-only.
  readonly sharedItem: string | null;
  private readonly listeners = new Set<() => void>();
  private stopPlayer: (() => void) | null = null;

  constructor(
    private readonly shell: Shell,
    request: PlayerRequest,
  ) {
    this.row = request.row;
    this.rows = request.rows;
    this.serial = request.serial;
    this.sharedItem = request.sharedItem ?? null;
    this.bookmarks = [...request.row.bookmarks];
    void this.load();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  get next(): RecordingSummary | null {
    return nextPart(this.row, this.rows);
  }

  playNext(): void {
    const next = this.next;
    if (next) openPlayer(this.shell, next, this.rows);
  }

  // Cancel while loading, or an error: the player closes.
  close(): void {
    if (this.phase === "closed") return;
    this.dispose();
    this.shell.closeScreen("player");
  }

  dispose(): void {
    this.phase = "closed";
    this.stopPlayer?.();
    this.player?.dispose();
    this.view?.dispose();
    this.player = null;
    this.view = null;
    this.changed();
    this.listeners.clear();
  }

  // The note is stored at the position shown; the reply is the whole new list.
  async addBookmark(note: string): Promise<void> {
    if (this.sharedItem) return;
    const at = Math.round(this.player?.positionMs ?? 0);
    this.bookmarks = await this.shell.client.call("session_recording_bookmark_add", { recordingId: this.row.id, atMs: at, note });
    this.changed();
  }

  async removeBookmark(id: string): Promise<void> {
    if (this.sharedItem) return;
    this.bookmarks = await this.shell.client.call("session_recording_bookmark_remove", { recordingId: this.row.id, bookmarkId: id });
    this.changed();
  }

  private async load(): Promise<void> {
    let text: string;
    try {
      text = this.sharedItem
        ? await this.shell.client.call("session_recording_shared_read", { itemId: this.sharedItem })
        : await this.shell.client.call("session_recording_read", { recordingId: this.row.id });
    } catch (e) {
      if (this.phase === "closed") return;
      this.shell.fail(e);
      this.close();
      return;
    }
    if (this.phase === "closed") return;
    try {
      const cast = readCast(text);
      text = "";
      const view = await this.shell.terminals.replayView(cast.width, cast.height);
      if (this.phase !== "loading") {
        view.dispose();
        return;
      }
      this.view = view;
      this.player = new Player(cast, view);
      this.stopPlayer = this.player.subscribe(() => this.changed());
      this.phase = "ready";
      this.changed();
    } catch (e) {
      if ((this.phase as Phase) === "closed") return;
      if (e instanceof CastError) this.shell.toast("error", `This recording cannot be played: ${e.message}.`);
      else this.shell.fail(e);
      this.close();
    }
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }
}

let current: PlayerSession | null = null;

// The session of the window's player request, made the first time it is asked for.
export function currentSession(shell: Shell): PlayerSession | null {
  const request = playerRequest();
  if (!request) return null;
  if (current?.serial !== request.serial) {
    current?.dispose();
    current = new PlayerSession(shell, request);
  }
  return current;
}

// A recording that gives way to another, or a closed tab, stops at once.
onPlayerRequest(() => {
  const request = playerRequest();
  if (current && current.serial !== request?.serial) {
    current.dispose();
    current = null;
  }
});

// Under automation only: what the window tests read and do.
export function installPlayerHooks(shell: () => Shell): void {
  const hooks = {
    // Opens the player on a recording of the list, as its Play does; or on the row given, which
    // the list need not hold (a recording deleted meanwhile).
    openPlayer: async (which: string | RecordingSummary) => {
      const list = await shell().client.call("session_recordings_list");
      const row = typeof which === "string" ? list.recordings.find((r) => r.id === which) : which;
      if (!row) return false;
      openPlayer(shell(), row, list.recordings);
      return true;
    },
    // Moves the player to a time, as a click on the seek bar does.
    playerSeek: (ms: number) => current?.player?.seek(ms),
    // For the player's benchmark, timed inside the page: from Play at the start to the first
    // painted frame with output and to the end, at the speed set.
    playerTimed: () =>
      new Promise((resolve) => {
        const p = current?.player;
        if (!p) return resolve(null);
        p.seek(0);
        const waitSeek = () => {
          if (p.state === "seeking") return void requestAnimationFrame(waitSeek);
          const start = performance.now();
          let first: number | null = null;
          p.play();
          const frame = (t: number) => {
            if (first === null && p.parsedChars > 0) first = Math.max(t, performance.now()) - start;
            if (p.state === "ended") return resolve({ firstFrameMs: first, endMs: performance.now() - start, chars: p.parsedChars, speed: p.speed });
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        };
        waitSeek();
      }),
    // The same output written straight into a fresh terminal of the player's size and place, in
    // 32 KiB pieces, each after the previous one was parsed: the ceiling of the replay.
    playerCeiling: async () => {
      const s = current;
      const p = s?.player;
      if (!s || !p || !s.view) return null;
      const text = p.cast.events.filter((e) => e.code === "o").map((e) => e.data).join("");
      const box = s.view.element.getBoundingClientRect();
      const host = document.createElement("div");
      host.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;z-index:1000`;
      document.body.appendChild(host);
      const view = await shell().terminals.replayView(p.cast.width, p.cast.height);
      view.mount(host);
      await document.fonts.ready;
      const start = performance.now();
      const PIECE = 32 * 1024;
      for (let at = 0; at < text.length; at += PIECE) await new Promise<void>((done) => view.write(text.slice(at, at + PIECE), done));
      const ms = performance.now() - start;
      view.dispose();
      host.remove();
      return { ms, chars: text.length };
    },
    player: () => {
      const s = current;
      if (!s || !playerRequest()) return null;
      const p = s.player;
      return {
        id: s.row.id,
        phase: s.phase,
        state: p?.state ?? null,
        positionMs: p ? Math.round(p.positionMs) : null,
        durationMs: p ? Math.round(p.durationMs) : null,
        speed: p?.speed ?? null,
        skipIdle: p?.skipIdle ?? null,
        cols: s.view?.cols ?? null,
        rows: s.view?.rows ?? null,
        text: s.view?.bufferText() ?? null,
        screen: s.view?.screenText() ?? null,
        bookmarks: s.bookmarks,
      };
    },
  };
  const w = window as unknown as { __klvTest?: Record<string, unknown> };
  Object.assign((w.__klvTest ??= {}), hooks);
}
