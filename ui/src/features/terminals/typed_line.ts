// The line being typed at a terminal's prompt, as far as the keys tell it, and the command lines
// worth remembering. Only what the operator typed is followed: printable text, Backspace, Ctrl+U
// and Ctrl+C keep the line known; a key that moves the cursor or makes the shell fill something in
// (arrows, Tab, Ctrl+R, any other control or escape sequence) makes it unknown until the next
// Enter. At Enter a known, non-empty line counts only when the line at the terminal's cursor ends
// with it, that is, when the terminal echoed it: what is typed at a password prompt, which does
// not echo, is never taken.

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
  // cursor (wrapped rows joined); returns the lines to remember, in order.
  feed(text: string, cursorLine: () => string): string[] {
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
        const line = this.line;
        this.line = "";
        if (line !== null && line.trim() !== "" && echoed(line, cursorLine())) taken.push(line.trimEnd());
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

// A pane's side of the history: what its keys typed, and a call for each line the terminal echoed.
export class PaneHistory {
  private readonly line = new TypedLine();
  private readonly decoder = new TextDecoder();

  constructor(
    private readonly cursorLine: () => string,
    private readonly record: (command: string) => void,
  ) {}

  typed(bytes: Uint8Array): void {
    for (const command of this.line.feed(this.decoder.decode(bytes, { stream: true }), this.cursorLine)) this.record(command);
  }

  inserted(text: string): void {
    this.line.insert(text);
  }

  get current(): string | null {
    return this.line.current;
  }
}
