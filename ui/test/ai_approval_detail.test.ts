// How a card splits a request's detail: typed input into the agent's description and the line that
// really runs (or the warning that it cannot be known), a command into its command line, anything
// else as given; a description holding a blank line of its own is never split.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { ApprovalRequest } from "@klv/commands";
import { detailParts } from "../src/features/ai_control/approval_detail";

const WARNING =
  "This runs a line edited with cursor, history, completion or other control keys, or one that re-runs a command from the shell history; Kelvantrim cannot tell what it contains. Typed so far: ls";

test("the parts of a card's detail", () => {
  const cases: [ApprovalRequest["action"], string, ReturnType<typeof detailParts>][] = [
    ["send_input", "[enter]\n\nThis runs the line: rm -rf ~/klv-x", { kind: "input", description: "[enter]", runs: "rm -rf ~/klv-x", warning: null }],
    ["send_input", `[up] [enter]\n\n${WARNING}`, { kind: "input", description: "[up] [enter]", runs: null, warning: WARNING }],
    ["send_input", "uname -n [enter]", { kind: "input", description: "uname -n [enter]", runs: null, warning: null }],
    // The whole line may itself hold the opening's words.
    ["send_input", "[enter]\n\nThis runs the line: echo 'This runs the line: x'", { kind: "input", description: "[enter]", runs: "echo 'This runs the line: x'", warning: null }],
    // A blank line in the agent's own text, with or without a paragraph after it: shown whole.
    ["send_input", "a\n\nb [enter]\n\nThis runs the line: ab", { kind: "input", description: "a\n\nb [enter]\n\nThis runs the line: ab", runs: null, warning: null }],
    ["send_input", "echo\n\nsomething else", { kind: "input", description: "echo\n\nsomething else", runs: null, warning: null }],
    ["run_command", "echo hi\u27e8U+200B\u27e9", { kind: "command", line: "echo hi\u27e8U+200B\u27e9" }],
    ["run_command", "a\n\nThis runs the line: b", { kind: "command", line: "a\n\nThis runs the line: b" }],
    ["read", "read_screen (screen)\n\nThis runs the line: x", { kind: "plain", text: "read_screen (screen)\n\nThis runs the line: x" }],
  ];
  for (const [action, detail, want] of cases) assert.deepEqual(detailParts({ action, detail }), want, detail);
});
