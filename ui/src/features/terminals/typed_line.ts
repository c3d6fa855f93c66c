// The line being typed at a terminal's prompt, as far as the keys tell it, and the command lines
// worth remembering. Only what the operator typed is followed: printable text, Backspace, Ctrl+U
// and Ctrl+C keep the line known; a key that moves the cursor or makes the shell fill something in
// (arrows, Tab, Ctrl+R, any other control or escape sequence) makes it unknown until the next
// Enter. A known, non-empty line counts only once the terminal has echoed it: what is typed at a
// password prompt, which does not echo, is never taken. Its echo may still be on its way at Enter
// (lines typed in one burst, a link with a long round trip), so a line not yet shown then waits
// for the terminal's rows that follow (see `PaneHistory`).

const ESC = "\x1b";
const PASTE_START = "\x1b[200~";
const PASTE_END = "\x1b[201~";

// Keys that end or empty the line.
const ENTER = "\r";
const CTRL_C = "\x03";
const CTRL_U = "\x15";
const BACKSPACE = new Set(["\x7f", "\b"]);

// True for a character that a shell's line editor takes as text: no C0 or C1 control, no DEL.
function printable(ch: string): boolean {
  const code = ch.codePointAt(0)!;
  return code >= 0x20 && code !== 0x7f && !(code >= 0x80 && code < 0xa0);
}

export class TypedLine {
  // The text since the last Enter, Ctrl+C or Ctrl+U; null while it is unknown.
  private line: string | null = "";

  get current(): string | null {
    return this.line;
  }

  // Takes typed text in order. At each Enter `cursorLine` is asked for the terminal's line at the
  // cursor (wrapped rows joined); returns the lines it already shows, in order. A known line it
  // does not show yet goes to `unshown` with what the cursor line showed at its Enter.
  // `atEnter` is told of every Enter, first.
  feed(text: string, cursorLine: () => string, unshown?: (line: string, shown: string) => void, atEnter?: () => void): string[] {
    const taken: string[] = [];
    let i = 0;
    while (i < text.length) {
      if (text.startsWith(PASTE_START, i)) {
        // A bracketed paste: text of one line is typed text; a paste with line breaks or other
        // controls in it leaves the line unknown.
        const end = text.indexOf(PASTE_END, i + PASTE_START.length);
        const body = text.slice(i + PASTE_START.length, end < 0 ? text.length : end);
        this.append(body);
        i = end < 0 ? text.length : end + PASTE_END.length;
        continue;
      }
      const ch = String.fromCodePoint(text.codePointAt(i)!);
      i += ch.length;
      if (ch === ENTER) {
        atEnter?.();
        const line = this.line;
        this.line = "";
        if (line !== null && line.trim() !== "") {
          const shown = cursorLine();
          if (echoed(line, shown)) taken.push(line.trimEnd());
          else unshown?.(line.trimEnd(), shown);
        }
      } else if (ch === CTRL_C) {
        this.line = "";
      } else if (ch === CTRL_U) {
        // The line is cleared up to the cursor: all of it, when the cursor is known to be at its end.
        if (this.line !== null) this.line = "";
      } else if (BACKSPACE.has(ch)) {
        if (this.line !== null) this.line = dropLast(this.line);
      } else if (ch === ESC) {
        // An arrow, a function key, Alt with a key, or a paste end without its start.
        this.line = null;
        i = escapeEnd(text, i);
      } else if (printable(ch)) {
        if (this.line !== null) this.line += ch;
      } else {
        // Tab, Ctrl+R, Ctrl+A, Ctrl+W and the other controls edit the line in ways the keys do not tell.
        this.line = null;
      }
    }
    return taken;
  }

  // Text put at the prompt by the page (a command taken from the history): typed text.
  insert(text: string): void {
    this.append(text);
  }

  private append(text: string): void {
    if (this.line === null) return;
    for (const ch of text) {
      if (!printable(ch)) {
        this.line = null;
        return;
      }
    }
    this.line += text;
  }
}

// Where the escape sequence whose ESC ends before `at` ends: a control sequence (ESC [ to its final
// byte), an SS3 key (ESC O and one more), or Alt with one key.
function escapeEnd(text: string, at: number): number {
  if (at >= text.length) return at;
  if (text[at] === "[") {
    let i = at + 1;
    while (i < text.length && !(text.charCodeAt(i) >= 0x40 && text.charCodeAt(i) <= 0x7e)) ++i;
    return Math.min(i + 1, text.length);
  }
  if (text[at] === "O") return Math.min(at + 2, text.length);
  return at + String.fromCodePoint(text.codePointAt(at)!).length;
}

function dropLast(line: string): string {
  const chars = [...line];
  chars.pop();
  return chars.join("");
}

// The terminal's line at the cursor shows the typed line at its end (trailing blanks are not
// shown by the terminal, so they are not compared).
export function echoed(typed: string, cursorLine: string): boolean {
  const want = typed.trimEnd();
  return want !== "" && cursorLine.trimEnd().endsWith(want);
}

// The terminal as the history reads it: the line at the cursor, and the lines that follow.
export interface HistoryScreen {
  // The line at the cursor up to the cursor, with the rows it wrapped from.
  cursorLine(): string;
  // Follows the terminal from the line at the cursor on.
  follow(): LineFollower;
  // Called each time the terminal has taken in more output.
  onParsed(listener: () => void): { dispose(): void };
}

export interface LineFollower {
  // The lines (wrapped rows joined) from the followed one up to the cursor's, which is not
  // finished and not given, from the `from`th on (only those are read); null once the followed
  // line has left the scrollback.
  finished(from?: number): string[] | null;
  // Whether the cursor has left the followed line.
  moved(): boolean;
  dispose(): void;
}

// A line typed before the terminal showed it.
interface Waiting {
  line: string;
  // For the first of the waiting lines only: what the line at the cursor showed at its Enter.
  // The echo lands right there, so that line, once finished, must be that text and the line.
  shownAtEnter: string | null;
}

// How many lines may wait for their echo, and how many finished lines a line typed after others
// may wait through: past that it is taken as never echoed.
const MAX_WAITING = 64;
const MAX_LINES_WAITED = 500;

// A pane's side of the history: what its keys typed, and a call for each line the terminal echoed.
// A line the terminal shows at its Enter counts at once. One it does not show yet waits: the first
// such line counts when the line it was typed on, once finished, is what that line showed at Enter
// followed by the typed line (a password prompt's line never is). Lines typed after it, before
// their echo came (a burst of commands), have no known place: each finished line after the first
// is taken as the echo of the longest waiting line it ends with, and the lines waiting before that
// one as never echoed.
export class PaneHistory {
  private readonly line = new TypedLine();
  private readonly decoder = new TextDecoder();
  private readonly waiting: Waiting[] = [];
  private follower: LineFollower | null = null;
  private parsed: { dispose(): void } | null = null;
  // The line of the last Enter, and whether the cursor was still on it at this Enter: then the
  // last line's echo or line break is still on its way, and this one's place is not known.
  private lastEnter: LineFollower | null = null;
  private inFlight = false;
  // Finished lines of the follower already judged, and the count of them when a line last matched.
  private judged = 0;
  private lastMatch = 0;

  constructor(
    private readonly screen: HistoryScreen,
    private readonly record: (command: string) => void,
  ) {}

  typed(bytes: Uint8Array): void {
    const text = this.decoder.decode(bytes, { stream: true });
    // While lines wait, a new one waits behind them even when shown: its line must not be taken for
    // theirs.
    const cursorLine = () => (this.waiting.length > 0 || this.inFlight ? "" : this.screen.cursorLine());
    const taken = this.line.feed(text, cursorLine, (line, shown) => this.wait(line, shown), () => this.enter());
    for (const command of taken) this.record(command);
  }

  inserted(text: string): void {
    this.line.insert(text);
  }

  get current(): string | null {
    return this.line.current;
  }

  // The lines still waiting for their echo.
  get pending(): number {
    return this.waiting.length;
  }

  dispose(): void {
    this.waiting.length = 0;
    this.stopFollowing();
    this.lastEnter?.dispose();
    this.lastEnter = null;
  }

  private enter(): void {
    this.inFlight = this.lastEnter !== null && !this.lastEnter.moved();
    this.lastEnter?.dispose();
    this.lastEnter = this.screen.follow();
  }

  private wait(line: string, shown: string): void {
    if (this.waiting.length >= MAX_WAITING) return;
    if (this.waiting.length === 0) {
      this.follower = this.screen.follow();
      this.parsed = this.screen.onParsed(() => this.judge());
      this.judged = 0;
      this.lastMatch = 0;
      this.waiting.push({ line, shownAtEnter: this.inFlight ? null : shown });
    } else {
      this.waiting.push({ line, shownAtEnter: null });
    }
  }

  private judge(): void {
    const lines = this.follower?.finished(this.judged) ?? null;
    if (lines === null) return this.drop();
    const first = this.judged;
    while (this.waiting.length > 0 && this.judged - first < lines.length) {
      const row = lines[this.judged - first]!;
      const head = this.waiting[0]!;
      if (head.shownAtEnter !== null) {
        // Not echoed, its line may still hold the next prompt and the echo of the lines after it
        // (a hidden answer ends without a line break): that line is judged again for them.
        this.waiting.shift();
        if (echoedAfter(head.line, head.shownAtEnter, row)) {
          this.judged += 1;
          this.take(head.line);
        }
        continue;
      }
      this.judged += 1;
      let best = -1;
      this.waiting.forEach((w, i) => {
        if (echoed(w.line, row) && (best < 0 || w.line.length > this.waiting[best]!.line.length)) best = i;
      });
      if (best >= 0) this.take(this.waiting.splice(0, best + 1).pop()!.line);
      else if (this.judged - this.lastMatch > MAX_LINES_WAITED) this.waiting.length = 0;
    }
    if (this.waiting.length === 0) this.stopFollowing();
  }

  private take(line: string): void {
    this.lastMatch = this.judged;
    this.record(line);
  }

  private drop(): void {
    this.waiting.length = 0;
    this.stopFollowing();
  }

  private stopFollowing(): void {
    this.parsed?.dispose();
    this.parsed = null;
    this.follower?.dispose();
    this.follower = null;
  }
}

// A finished line is the echo of `typed` at the place its Enter left it: what the line showed then,
// and after it nothing but (the rest of) the typed line.
export function echoedAfter(typed: string, shownAtEnter: string, finished: string): boolean {
  const before = shownAtEnter.trimEnd();
  const line = finished.trimEnd();
  if (!line.startsWith(before) || !echoed(typed, line)) return false;
  return line.length - before.length <= typed.trimEnd().length + (shownAtEnter.length - before.length);
}
