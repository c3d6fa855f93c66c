// The line typed at a terminal's prompt: which keys keep it known, which make it unknown, and
// which lines count at Enter (only one the terminal echoed, so nothing typed at a password prompt).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { type HistoryScreen, type LineFollower, PaneHistory, TypedLine } from "../src/features/terminals/typed_line";

// Each step types `keys` while the terminal's line at the cursor shows `shows`.
type Step = [keys: string, shows: string];

function run(steps: Step[]): string[] {
  const line = new TypedLine();
  const taken: string[] = [];
  for (const [keys, shows] of steps) taken.push(...line.feed(keys, () => shows));
  return taken;
}

describe("the typed line at Enter", () => {
  const cases: { name: string; steps: Step[]; want: string[] }[] = [
    { name: "an echoed line", steps: [["echo one", "$ echo one"], ["\r", "$ echo one"]], want: ["echo one"] },
    { name: "a password prompt shows nothing of what was typed", steps: [["hunter2\r", "Password: "]], want: [] },
    { name: "a line shown only in part", steps: [["echo secret\r", "$ echo sec"]], want: [] },
    { name: "an empty or blank line", steps: [["\r", "$ "], ["   \r", "$    "]], want: [] },
    { name: "trailing blanks are not compared and not kept", steps: [["ls -l  \r", "$ ls -l"]], want: ["ls -l"] },
    { name: "Backspace removes the last character", steps: [["echo onx\x7fe\r", "$ echo one"]], want: ["echo one"] },
    { name: "Backspace removes a whole character beyond the BMP", steps: [["echo 😀\x7fa\r", "$ echo a"]], want: ["echo a"] },
    { name: "Ctrl+H is Backspace too", steps: [["lsx\bx\b\r", "$ ls"]], want: ["ls"] },
    { name: "Ctrl+U clears a known line", steps: [["rm -rf /tmp/x\x15ls\r", "$ ls"]], want: ["ls"] },
    { name: "Ctrl+C clears even an unknown line", steps: [["\x1b[Amake\x03", "$ "], ["ls\r", "$ ls"]], want: ["ls"] },
    { name: "an arrow makes the line unknown until Enter", steps: [["ec", "$ ec"], ["\x1b[A", "$ make"], ["\r", "$ make"], ["ls\r", "$ ls"]], want: ["ls"] },
    { name: "an application-mode arrow too", steps: [["ls\x1bOD-a\r", "$ l-as"]], want: [] },
    { name: "Ctrl+U does not make an unknown line known", steps: [["\x1b[D\x15ls\r", "$ ls"]], want: [] },
    { name: "Tab completes out of sight", steps: [["ech\t", "$ echo "], ["one\r", "$ echo one"]], want: [] },
    { name: "Ctrl+R searches the shell's own history", steps: [["\x12dep\r", "(reverse-i-search)`dep': deploy"]], want: [] },
    { name: "Alt with a key (ESC and the key)", steps: [["echo a\x1bb\r", "$ echo a"]], want: [] },
    { name: "other controls (Ctrl+A, Ctrl+W)", steps: [["echo b\x01x\r", "$ xecho b"], ["echo c\x17d\r", "$ echo d"]], want: [] },
    { name: "text and Enter of a chunk after an arrow are read on", steps: [["\x1b[Bx\r", "$ x"], ["pwd\r", "$ pwd"]], want: ["pwd"] },
    { name: "several lines, each judged at its own Enter", steps: [["a\r", "$ a"], ["b\r", "b: not found"], ["c\r", "$ c"]], want: ["a", "c"] },
    { name: "characters of other scripts", steps: [["echo héllo 日本\r", "$ echo héllo 日本"]], want: ["echo héllo 日本"] },
    { name: "a bracketed paste of one line is typed text", steps: [["\x1b[200~echo pasted\x1b[201~", "$ echo pasted"], ["\r", "$ echo pasted"]], want: ["echo pasted"] },
    { name: "a bracketed paste of several lines leaves the line unknown", steps: [["\x1b[200~cd /\rls\x1b[201~", "ls"], ["\r", "$ ls"]], want: [] },
    { name: "a plain paste with its Enter in it is judged before its echo", steps: [["echo a\r", "$ "]], want: [] },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(run(c.steps), c.want));

  test("the terminal is asked for its line once per Enter, at the Enter", () => {
    const line = new TypedLine();
    const shown = ["$ one", "$ two"];
    let asked = 0;
    assert.deepEqual(line.feed("one\rtwo\r", () => shown[asked++]!), ["one", "two"]);
    assert.equal(asked, 2);
    assert.deepEqual(line.feed("three", () => shown[asked++]!), []);
    assert.equal(asked, 2);
  });

  test("text the page puts at the prompt counts as typed; into an unknown line it does not", () => {
    const line = new TypedLine();
    line.insert("echo two");
    assert.deepEqual(line.feed("\r", () => "$ echo two"), ["echo two"]);
    line.feed("\t", () => "");
    line.insert("echo two");
    assert.equal(line.current, null);
    line.insert("x\ny");
    assert.deepEqual(line.feed("\r", () => "$ echo two"), []);
    line.insert("a\rb");
    assert.equal(line.current, null);
  });
});

// A terminal of plain rows: what it has written, the cursor on its last row.
class FakeScreen implements HistoryScreen {
  rows = ["$ "];
  listeners = new Set<() => void>();
  followers = 0;

  cursorLine(): string {
    return this.rows[this.rows.length - 1]!;
  }

  follow(): LineFollower {
    const start = this.rows.length - 1;
    this.followers += 1;
    return {
      finished: (from = 0) => this.rows.slice(start + from, this.rows.length - 1),
      moved: () => this.rows.length - 1 > start,
      dispose: () => void (this.followers -= 1),
    };
  }

  onParsed(listener: () => void) {
    this.listeners.add(listener);
    return { dispose: () => void this.listeners.delete(listener) };
  }

  // Output as a shell writes it: text, "\n" for a line break.
  output(text: string): void {
    const [first, ...rest] = text.split("\n");
    this.rows[this.rows.length - 1] += first!;
    this.rows.push(...rest);
    for (const listener of [...this.listeners]) listener();
  }
}

function paneHistory() {
  const screen = new FakeScreen();
  const recorded: string[] = [];
  const history = new PaneHistory(screen, (command) => recorded.push(command));
  const type = (text: string) => history.typed(new TextEncoder().encode(text));
  return { screen, recorded, history, type };
}

describe("a pane's history", () => {
  test("each echoed line is recorded once, from bytes split inside a character", () => {
    const { screen, recorded, history } = paneHistory();
    const bytes = new TextEncoder().encode("echo é");
    history.typed(bytes.subarray(0, bytes.length - 1));
    history.typed(bytes.subarray(bytes.length - 1));
    assert.equal(history.current, "echo é");
    screen.output("echo é");
    history.typed(new TextEncoder().encode("\r"));
    screen.output("\né\n$ ");
    history.typed(new TextEncoder().encode("read -s x"));
    screen.output("read -s x");
    history.typed(new TextEncoder().encode("\r"));
    screen.output("\n");
    history.typed(new TextEncoder().encode("hunter2\r"));
    screen.output("$ ");
    assert.deepEqual(recorded, ["echo é", "read -s x"]);
  });

  // Each case types `keys` in one burst, then the terminal writes `output` (its echo and what the
  // commands print), possibly in several chunks.
  const bursts: { name: string; keys: string; output: string[]; want: string[] }[] = [
    {
      name: "three commands with their Enters in one burst",
      keys: "echo a\recho b\recho c\r",
      output: ["echo a\na\n$ echo b\nb\n$ echo c\nc\n$ "],
      want: ["echo a", "echo b", "echo c"],
    },
    {
      name: "the echo coming in small chunks",
      keys: "echo a\recho b\r",
      output: ["ec", "ho a", "\n", "a\n$ ", "echo", " b\nb", "\n$ "],
      want: ["echo a", "echo b"],
    },
    {
      name: "a line the shell never shows, between two it does",
      keys: "ls\rzz\rpwd\r",
      output: ["ls\nfile\n$ \n$ pwd\n/root\n$ "],
      want: ["ls", "pwd"],
    },
    {
      name: "a word typed at a password prompt, then a command that prints it",
      keys: "hunter2\recho hunter2\r",
      output: ["\n$ echo hunter2\nhunter2\n$ "],
      want: ["echo hunter2"],
    },
    {
      name: "the next prompt on the password prompt's own line",
      keys: "hunter2\r",
      output: ["$ echo hunter2\nhunter2\n$ "],
      want: [],
    },
    {
      name: "output that ends a line with the typed text is not its echo",
      keys: "secret\r",
      output: ["\nthe word was secret\n$ "],
      want: [],
    },
  ];
  for (const c of bursts) {
    test(c.name, () => {
      const { screen, recorded, history, type } = paneHistory();
      type(c.keys);
      for (const chunk of c.output) screen.output(chunk);
      assert.deepEqual(recorded, c.want);
      assert.equal(history.pending, 0);
      assert.equal(screen.followers, 1, "only the line of the last Enter is followed");
      assert.equal(screen.listeners.size, 0);
    });
  }

  test("a line typed at a password prompt is not taken for the echo of a later command on its line", () => {
    const { screen, recorded, type } = paneHistory();
    screen.rows = ["Password: "];
    type("hunter2\r");
    // No line break after a hidden answer: the next prompt and command share the line.
    screen.output("$ ");
    type("echo hunter2");
    screen.output("echo hunter2");
    type("\r");
    screen.output("\nhunter2\n$ ");
    assert.deepEqual(recorded, ["echo hunter2"]);
  });

  test("a line typed while the last one's line break is still on its way waits for its own echo", () => {
    const { screen, recorded, history, type } = paneHistory();
    type("echo a");
    screen.output("echo a");
    type("\r");
    // The cursor is still on "$ echo a": the next line's echo will land on a later line.
    type("echo b\r");
    assert.equal(history.pending, 1);
    screen.output("\na\n$ echo b\nb\n$ ");
    assert.deepEqual(recorded, ["echo a", "echo b"]);
    assert.equal(history.pending, 0);
  });

  test("the terminal followed only while a line waits, and a line shown at its Enter counts at once", () => {
    const { screen, recorded, history, type } = paneHistory();
    type("uptime");
    screen.output("uptime");
    type("\r");
    assert.deepEqual(recorded, ["uptime"]);
    assert.equal(screen.followers, 1);
    screen.output("\n12:00\n$ ");
    type("date\r");
    // The line that waits, and the line of the last Enter.
    assert.equal(screen.followers, 2);
    history.dispose();
    assert.equal(screen.followers, 0);
    assert.equal(screen.listeners.size, 0);
  });
});
