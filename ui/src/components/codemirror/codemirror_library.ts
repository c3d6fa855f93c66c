// The entry of editor.js: CodeMirror with what the editor uses, handed to the page through one
// global (see codemirror_loader.ts), so that the page's own script does not carry it.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { json } from "@codemirror/lang-json";
import { yaml } from "@codemirror/lang-yaml";
import { HighlightStyle, StreamLanguage, syntaxHighlighting, type StreamParser } from "@codemirror/language";
import { diff } from "@codemirror/legacy-modes/mode/diff";
import { dockerFile } from "@codemirror/legacy-modes/mode/dockerfile";
import { javascript } from "@codemirror/legacy-modes/mode/javascript";
import { nginx } from "@codemirror/legacy-modes/mode/nginx";
import { properties } from "@codemirror/legacy-modes/mode/properties";
import { python } from "@codemirror/legacy-modes/mode/python";
import { shell } from "@codemirror/legacy-modes/mode/shell";
import { standardSQL } from "@codemirror/legacy-modes/mode/sql";
import { toml } from "@codemirror/legacy-modes/mode/toml";
import { xml } from "@codemirror/legacy-modes/mode/xml";
import { gotoLine, highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { EditorState, RangeSet, StateEffect, StateField, type Extension } from "@codemirror/state";
import { tags } from "@lezer/highlight";
import { Decoration, type DecorationSet, drawSelection, EditorView, gutter, GutterMarker, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers } from "@codemirror/view";
import { CODEMIRROR_GLOBAL, type CodeMirrorLibrary, type EditorHandle, type EditorMark, type EditorOptions, type EditorMode } from "./codemirror_loader";
import { lineOfPath } from "./yaml_paths";

const LEGACY: Record<Exclude<EditorMode, "json" | "yaml" | "plain">, StreamParser<unknown>> = {
  shell: shell as StreamParser<unknown>,
  properties: properties as StreamParser<unknown>,
  nginx: nginx as StreamParser<unknown>,
  toml: toml as StreamParser<unknown>,
  python: python as StreamParser<unknown>,
  javascript: javascript as StreamParser<unknown>,
  xml: xml as StreamParser<unknown>,
  dockerfile: dockerFile as StreamParser<unknown>,
  diff: diff as StreamParser<unknown>,
  sql: standardSQL as StreamParser<unknown>,
};

function language(mode: EditorMode): Extension {
  if (mode === "plain") return [];
  if (mode === "json") return json();
  if (mode === "yaml") return yaml();
  return StreamLanguage.define(LEGACY[mode]);
}

// The page's dark colours (style.css), and highlighting readable on them.
const theme = EditorView.theme(
  {
    "&": { color: "var(--text)", backgroundColor: "var(--bg)", height: "100%" },
    ".cm-content": { caretColor: "var(--text)" },
    ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--text)" },
    ".cm-gutters": { backgroundColor: "var(--panel)", color: "var(--muted)", borderRight: "1px solid var(--line)" },
    ".cm-activeLine": { backgroundColor: "#ffffff0a" },
    ".cm-activeLineGutter": { backgroundColor: "var(--panel-2)" },
    "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection": { backgroundColor: "#2d4f7c" },
    ".cm-panels": { backgroundColor: "var(--panel)", color: "var(--text)" },
    ".cm-panels.cm-panels-top": { borderBottom: "1px solid var(--line)" },
    ".cm-searchMatch": { backgroundColor: "#72a1ff33", outline: "1px solid #72a1ff66" },
    ".cm-searchMatch.cm-searchMatch-selected": { backgroundColor: "#72a1ff66" },
    ".cm-selectionMatch": { backgroundColor: "#aafe661a" },
    ".cm-issue-line": { backgroundColor: "#f07a6b1f" },
    ".cm-issue-gutter .cm-gutterElement": { color: "#f07a6b", padding: "0 2px" },
    ".cm-textfield": { backgroundColor: "var(--bg)", color: "var(--text)", border: "1px solid var(--line)" },
  },
  { dark: true },
);
const highlight = HighlightStyle.define([
  { tag: [tags.keyword, tags.operatorKeyword, tags.modifier], color: "#c792ea" },
  { tag: [tags.propertyName, tags.attributeName, tags.definition(tags.variableName)], color: "#82aaff" },
  { tag: [tags.string, tags.special(tags.string), tags.regexp], color: "#c3e88d" },
  { tag: [tags.number, tags.bool, tags.null, tags.atom], color: "#f78c6c" },
  { tag: [tags.comment, tags.meta], color: "#7f8ba0", fontStyle: "italic" },
  { tag: [tags.tagName, tags.typeName, tags.className], color: "#ffcb6b" },
  { tag: [tags.variableName, tags.name], color: "#e6ebf2" },
  { tag: [tags.heading, tags.strong], fontWeight: "bold" },
  { tag: tags.inserted, color: "#7fd69a" },
  { tag: tags.deleted, color: "#f07a6b" },
  { tag: tags.invalid, color: "#f07a6b" },
]);

// The issue marks: a line class and a gutter marker per marked line, both titled with the
// line's messages; replaced whole by each setMarks.
class IssueMarker extends GutterMarker {
  constructor(readonly message: string) {
    super();
  }
  override eq(other: GutterMarker): boolean {
    return other instanceof IssueMarker && other.message === this.message;
  }
  override toDOM(): Node {
    const el = document.createElement("span");
    el.className = "cm-issue-marker";
    el.textContent = "●";
    el.title = this.message;
    return el;
  }
}
const setMarksEffect = StateEffect.define<readonly EditorMark[]>();
interface MarkSets {
  lines: DecorationSet;
  gutter: RangeSet<GutterMarker>;
}
function markSets(state: EditorState, marks: readonly EditorMark[]): MarkSets {
  const byLine = new Map<number, string[]>();
  for (const m of marks) if (m.line >= 1 && m.line <= state.doc.lines) byLine.set(m.line, [...(byLine.get(m.line) ?? []), m.message]);
  const lines = [...byLine.keys()].sort((a, b) => a - b);
  const at = (n: number) => state.doc.line(n).from;
  return {
    lines: Decoration.set(lines.map((n) => Decoration.line({ class: "cm-issue-line", attributes: { title: byLine.get(n)!.join("\n") } }).range(at(n)))),
    gutter: RangeSet.of(lines.map((n) => new IssueMarker(byLine.get(n)!.join("\n")).range(at(n)))),
  };
}
const marksField = StateField.define<MarkSets>({
  create: () => ({ lines: Decoration.none, gutter: RangeSet.empty }),
  update(value, tr) {
    let next: MarkSets = tr.docChanged ? { lines: value.lines.map(tr.changes), gutter: value.gutter.map(tr.changes) } : value;
    for (const e of tr.effects) if (e.is(setMarksEffect)) next = markSets(tr.state, e.value);
    return next;
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.lines),
});
const issueGutter = gutter({ class: "cm-issue-gutter", markers: (view) => view.state.field(marksField).gutter });

function createEditor(parent: HTMLElement, options: EditorOptions): EditorHandle {
  const cursorOf = (state: EditorState) => {
    const head = state.selection.main.head;
    const line = state.doc.lineAt(head);
    return { line: line.number, column: head - line.from + 1 };
  };
  const state = EditorState.create({
    doc: options.text,
    extensions: [
      // The file's own line separator: lines split on it and joined with it, so a save changes
      // only what was edited.
      EditorState.lineSeparator.of(options.separator),
      marksField,
      issueGutter,
      lineNumbers(),
      highlightActiveLineGutter(),
      highlightActiveLine(),
      drawSelection(),
      history(),
      search({ top: true }),
      highlightSelectionMatches(),
      theme,
      syntaxHighlighting(highlight),
      language(options.mode),
      EditorState.readOnly.of(options.readOnly === true),
      EditorView.editable.of(options.readOnly !== true),
      keymap.of([
        { key: "Mod-s", preventDefault: true, run: () => (options.onSave(), true) },
        { key: "Mod-g", preventDefault: true, run: gotoLine },
        ...searchKeymap,
        ...historyKeymap,
        ...defaultKeymap,
        indentWithTab,
      ]),
      EditorView.updateListener.of((update) => {
        if (update.docChanged) options.onChange();
        if (update.selectionSet || update.docChanged) options.onCursor(cursorOf(update.state));
      }),
    ],
  });
  const view = new EditorView({ state, parent });
  return {
    text: () => view.state.sliceDoc(),
    setText: (text: string) => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } }),
    focus: () => view.focus(),
    cursor: () => cursorOf(view.state),
    type: (text: string) => view.dispatch(view.state.replaceSelection(text), { userEvent: "input.type", scrollIntoView: true }),
    setMarks: (marks: readonly EditorMark[]) => view.dispatch({ effects: setMarksEffect.of(marks) }),
    revealLine: (line: number) => {
      const n = Math.min(Math.max(1, line), view.state.doc.lines);
      const at = view.state.doc.line(n).from;
      view.dispatch({ selection: { anchor: at }, effects: EditorView.scrollIntoView(at, { y: "center" }) });
      view.focus();
    },
    lineOfPath: (path: string) => lineOfPath(view.state.sliceDoc(), path),
    destroy: () => view.destroy(),
    element: view.dom,
  };
}

const library: CodeMirrorLibrary = { createEditor };
(globalThis as Record<string, unknown>)[CODEMIRROR_GLOBAL] = library;
