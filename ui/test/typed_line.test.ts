// The line typed at a terminal's prompt: which keys keep it known, which make it unknown, and
// which lines count at Enter (only one the terminal echoed, so nothing typed at a password prompt).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { PaneHistory, TypedLine } from "../src/features/terminals/typed_line";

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

describe("a pane's history", () => {
  test("each echoed line is recorded once, from bytes split inside a character", () => {
    const recorded: string[] = [];
    let screen = "";
    const history = new PaneHistory(() => screen, (command) => recorded.push(command));
    const bytes = new TextEncoder().encode("echo é");
    history.typed(bytes.subarray(0, bytes.length - 1));
    history.typed(bytes.subarray(bytes.length - 1));
    assert.equal(history.current, "echo é");
    screen = "user@web-1:~$ echo é";
    history.typed(new TextEncoder().encode("\r"));
    screen = "é";
    history.typed(new TextEncoder().encode("read -s x\r"));
    screen = "";
    history.typed(new TextEncoder().encode("hunter2\r"));
    assert.deepEqual(recorded, ["echo é"]);
  });
});
