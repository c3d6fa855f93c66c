// The text the page reads from an editor (the checker's, the save's, the draft's), kept from the
// transactions' changes: after each edit it is the document's own text exactly, whether it is
// read on each key or once after a burst, through typing, deletes, a paste over a selection,
// undo and redo, a whole new text, and a separator of one or two characters.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { history, redo, undo } from "@codemirror/commands";
import { EditorSelection, EditorState, type Transaction } from "@codemirror/state";
import { KeptText } from "../src/components/codemirror/kept_text";

// A long runbook-like text: a change near its start or end must not shift the rest.
const RUNBOOK = "name: Large\ndescription: generated\nsteps:\n" + Array.from({ length: 300 }, (_, i) => `  - name: Step ${i}\n    command: uptime\n`).join("");

// An editor without a view: its state, the kept text told of each change as the update
// listener tells it, and the edits the page's keys make.
function editor(text: string, separator: "\n" | "\r\n") {
  let state = EditorState.create({ doc: text, extensions: [EditorState.lineSeparator.of(separator), history()] });
  const kept = new KeptText(text, state.doc, state.lineBreak);
  const dispatch = (tr: Transaction) => {
    state = tr.state;
    if (tr.docChanged) kept.changed(tr.changes, state.doc);
  };
  const at = (pos: number) => (pos < 0 ? state.doc.length + pos + 1 : pos);
  const edits = {
    type: (pos: number, s: string) => {
      for (const ch of s) {
        const p = at(pos);
        dispatch(state.update({ changes: { from: p, insert: ch }, selection: { anchor: p + 1 }, userEvent: "input.type" }));
        if (pos >= 0) pos++;
      }
    },
    backspace: (n: number) => {
      for (let i = 0; i < n; i++) {
        const head = state.selection.main.head;
        dispatch(state.update({ changes: { from: head - 1, to: head }, userEvent: "delete.backward" }));
      }
    },
    paste: (from: number, to: number, s: string) => {
      dispatch(state.update({ selection: EditorSelection.range(from, to) }));
      dispatch(state.update(state.replaceSelection(s), { userEvent: "input.paste" }));
    },
    replaceAll: (s: string) => dispatch(state.update({ changes: { from: 0, to: state.doc.length, insert: s } })),
    undo: () => void undo({ state, dispatch }),
    redo: () => void redo({ state, dispatch }),
  };
  return { kept, edits, state: () => state };
}

type Edits = ReturnType<typeof editor>["edits"];
const steps: [string, (e: Edits) => void][] = [
  ["a burst of keys at the start", (e) => e.type(0, "# x")],
  ["backspaces", (e) => e.backspace(3)],
  ["keys at the end", (e) => e.type(-1, "\non_failure: rollback\n")],
  ["a paste of lines over a selection", (e) => e.paste(12, 34, "description: pasted\r\nwith: more\nlines\n")],
  ["an undo", (e) => e.undo()],
  ["another undo", (e) => e.undo()],
  ["a redo", (e) => e.redo()],
  ["a whole new text", (e) => e.replaceAll("name: New\r\nsteps: []\n")],
  ["keys into the new text", (e) => e.type(5, "ly")],
  ["an undo back to the old text", (e) => e.undo()],
];

describe("the kept text", () => {
  for (const separator of ["\n", "\r\n"] as const) {
    const start = separator === "\n" ? RUNBOOK : RUNBOOK.replace(/\n/g, "\r\n");
    test(`read on each edit, with ${JSON.stringify(separator)} between lines`, () => {
      const { kept, edits, state } = editor(start, separator);
      assert.equal(kept.read(state().doc), start, "as opened");
      for (const [what, edit] of steps) {
        edit(edits);
        assert.equal(kept.read(state().doc), state().sliceDoc(), what);
        assert.equal(kept.read(state().doc), state().sliceDoc(), `${what}, read again`);
      }
    });
    test(`read once after all the edits (a checker asked after a pause), with ${JSON.stringify(separator)}`, () => {
      const { kept, edits, state } = editor(start, separator);
      for (const [, edit] of steps) edit(edits);
      const read = kept.read(state().doc);
      assert.equal(read, state().sliceDoc());
      edits.type(0, "#");
      edits.backspace(1);
      assert.equal(kept.read(state().doc), read, "a key typed and deleted");
    });
  }

  test("a text with carriage returns inside its lines keeps them, on a newline separator", () => {
    const start = "name: a\r\nsteps:\r\n  - command: uptime\r\n";
    const { kept, edits, state } = editor(start, "\n");
    edits.type(7, "b");
    assert.equal(kept.read(state().doc), "name: ab\r\nsteps:\r\n  - command: uptime\r\n");
  });

  test("read before the change reached it, the text is the document's, and the change is not applied twice", () => {
    let state = EditorState.create({ doc: RUNBOOK, extensions: [EditorState.lineSeparator.of("\n")] });
    const kept = new KeptText(RUNBOOK, state.doc, state.lineBreak);
    const tr = state.update({ changes: { from: 0, insert: "# " } });
    state = tr.state;
    assert.equal(kept.read(state.doc), `# ${RUNBOOK}`, "read first");
    kept.changed(tr.changes, state.doc);
    assert.equal(kept.read(state.doc), `# ${RUNBOOK}`, "then told");
    const next = state.update({ changes: { from: 0, to: 2 } });
    state = next.state;
    kept.changed(next.changes, state.doc);
    assert.equal(kept.read(state.doc), RUNBOOK, "and the next change applies");
  });
});
