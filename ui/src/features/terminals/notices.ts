// Command notices: a terminal the operator is not watching (its pane not in view, or the window
// without focus) tells the desktop when its command wants attention: on a bell, on a notice the
// remote sends (OSC 9, or OSC 777 "notify"), or, with the pane's "Notify when quiet" on, once its
// output has stopped for a while. The notice's title is always the pane's own title, so that a
// remote cannot pose as another terminal; its body is the remote's text or the last line on screen.
// The rules are here, without xterm or the window: the pane and the window come in as functions,
// the timers and the clock are injected.
import type { Timers } from "./terminal_session";

// At most one notice per pane in this time, whatever the remote rings.
export const NOTICE_EVERY_MS = 5000;
// Output followed by this much quiet is a command that has finished (with the toggle on).
export const QUIET_AFTER_MS = 10_000;
// What of a remote's text goes to the backend, which shows far less: enough for any notice, and
// the bridge message stays small whatever the remote sends.
export const NOTICE_TEXT_LIMIT = 16 * 1024;

export interface NoticeWindow {
  timers: Timers;
  now(): number;
  // The window has the keyboard focus.
  focused(): boolean;
  // Notices may be given: the settings allow desktop notices (the backend checks again) and the
  // app is not locked.
  enabled(): boolean;
  // Whether the desktop showed the notice.
  notify(title: string, body: string): Promise<boolean>;
  // A notice the desktop did not show, told inside the window instead.
  toast(text: string): void;
}

export interface NoticePane {
  // The pane is on screen: its tab shown, in the shown screen, in a visible window.
  inView(): boolean;
  title(): string;
  // The last line of the screen that is not blank ("" when there is none).
  lastLine(): string;
}

// The text of an OSC 9 notice ("ESC ] 9 ; text BEL"), or null when it is none: an empty text, or
// one of the numbered OSC 9 commands of other terminals (such as "4;1;50", a progress report),
// which are not notices.
export function osc9Text(data: string): string | null {
  if (data.trim() === "" || /^[0-9]+(;|$)/.test(data)) return null;
  return data;
}

// The text of an OSC 777 notice ("ESC ] 777 ; notify ; title ; body BEL"), or null for another
// OSC 777 command or an empty notice. The remote's title is part of the text, never the notice's
// title.
export function osc777Text(data: string): string | null {
  const [command, ...rest] = data.split(";");
  if (command !== "notify") return null;
  const title = rest[0] ?? "";
  const body = rest.slice(1).join(";");
  const text = [title, body].filter((t) => t.trim() !== "").join(": ");
  return text === "" ? null : text;
}

function limited(text: string): string {
  return text.length > NOTICE_TEXT_LIMIT ? text.slice(0, NOTICE_TEXT_LIMIT) : text;
}

// The notices of one pane.
export class PaneNotices {
  private lastAt: number | null = null;
  private quietTimer: unknown = null;
  private lastOutputAt = 0;
  private quietOn = false;
  private disposed = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly window: NoticeWindow,
    private readonly pane: NoticePane,
  ) {}

  get quiet(): boolean {
    return this.quietOn;
  }

  // The pane's "Notify when quiet" toggle.
  setQuiet(on: boolean): void {
    if (on === this.quietOn) return;
    this.quietOn = on;
    if (!on) this.stopQuietTimer();
    for (const fn of this.listeners) fn();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  bell(): void {
    this.raise(this.pane.lastLine());
  }

  // The handlers of the OSC 9 and OSC 777 sequences: true when the sequence was a notice.
  osc9(data: string): boolean {
    const text = osc9Text(data);
    if (text === null) return false;
    this.raise(text);
    return true;
  }
  osc777(data: string): boolean {
    const text = osc777Text(data);
    if (text === null) return false;
    this.raise(text);
    return true;
  }

  // The pane received output: with the toggle on, the quiet time starts again. (One timer waits,
  // and looks at the last output when it runs, so that a flood sets no timer per chunk.)
  output(): void {
    if (!this.quietOn || this.disposed) return;
    this.lastOutputAt = this.window.now();
    if (this.quietTimer === null) this.waitQuiet(QUIET_AFTER_MS);
  }

  private waitQuiet(ms: number): void {
    this.quietTimer = this.window.timers.setTimeout(() => {
      this.quietTimer = null;
      const quietFor = this.window.now() - this.lastOutputAt;
      if (quietFor < QUIET_AFTER_MS) this.waitQuiet(QUIET_AFTER_MS - quietFor);
      else this.raise(this.pane.lastLine());
    }, ms);
  }

  dispose(): void {
    this.disposed = true;
    this.stopQuietTimer();
    this.listeners.clear();
  }

  private stopQuietTimer(): void {
    if (this.quietTimer !== null) this.window.timers.clearTimeout(this.quietTimer);
    this.quietTimer = null;
  }

  private raise(body: string): void {
    const w = this.window;
    if (this.disposed || !w.enabled()) return;
    if (this.pane.inView() && w.focused()) return;
    const now = w.now();
    if (this.lastAt !== null && now - this.lastAt < NOTICE_EVERY_MS) return;
    this.lastAt = now;
    const title = this.pane.title();
    const text = limited(body.trim());
    // Not shown on the desktop, and the operator is in the window: told here instead. A refused
    // call (the app locked meanwhile) tells nothing, so that no terminal text shows over the lock.
    w.notify(title, text).then(
      (shown) => {
        if (!shown && w.focused()) w.toast(text === "" ? title : `${title}: ${text}`);
      },
      () => undefined,
    );
  }
}
