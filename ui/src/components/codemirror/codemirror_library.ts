// The entry of editor.js: CodeMirror with what the editor uses, handed to the page through one
// global (see codemirror_loader.ts), so that the page's own script does not carry it.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { json } from "@codemirror/lang-json";
import { yaml } from "@codemirror/lang-yaml";
import { ensureSyntaxTree, HighlightStyle, StreamLanguage, syntaxHighlighting, syntaxTreeAvailable, type StreamParser } from "@codemirror/language";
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
import { EditorState, Prec, RangeSet, StateEffect, StateField, type Extension } from "@codemirror/state";
import { tags } from "@lezer/highlight";
import { Decoration, type DecorationSet, drawSelection, EditorView, gutter, GutterMarker, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers, runScopeHandlers, ViewPlugin, type ViewUpdate } from "@codemirror/view";
import { cancelIdleCallback, CODEMIRROR_GLOBAL, type CodeMirrorLibrary, type EditorHandle, type EditorMark, type EditorOptions, type EditorMode, holdBackgroundParse, requestIdleCallback } from "./codemirror_loader";
import { KeptText } from "./kept_text";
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

// The parse ahead of the view, done while the page is idle in pieces that each end with a whole
// tree. CodeMirror's own background slices stop wherever their time runs out and keep the parse
// half done; the next change then finishes that parse and parses again up to where it had got,
// inside the key's own transaction (tens of milliseconds with a long text, on the first key after
// opening most of all). A piece here is small enough to end well inside an idle slice, so a key
// finds the text parsed up to the end of a piece and only reuses that tree. CodeMirror's slices
// wait while it goes (holdBackgroundParse); it goes as far ahead as they do, and then they only
// hand the finished tree to the view, which highlights with it as before. Nothing is drawn here.
const PARSE_AHEAD = 100_000;
const PIECE = 4096;
// A piece is given far more time than it takes, so that it ends with a whole tree: a parse left
// half done is what the next key would pay for.
const PIECE_TIMEOUT_MS = 100;
const parseAhead = ViewPlugin.fromClass(
  class {
    private idle = -1;
    private release: (() => void) | null = null;
    private destroyed = false;
    // Where the parsed text is known to reach (lowered by a change before it).
    private reached = 0;
    // It starts after the first frame with the text, so that it is no part of opening.
    private readonly frame: number;
    constructor(readonly view: EditorView) {
      this.frame = requestAnimationFrame(() => this.schedule());
    }
    update(update: ViewUpdate): void {
      if (update.docChanged) {
        let first = this.reached;
        update.changes.iterChangedRanges((fromA) => (first = Math.min(first, fromA)));
        this.reached = first;
      }
      if (update.docChanged || update.viewportChanged) this.schedule();
    }
    schedule(): void {
      if (this.destroyed || this.idle !== -1) return;
      this.release ??= holdBackgroundParse();
      this.idle = requestIdleCallback((deadline) => this.step(deadline), { own: true });
    }
    step(deadline: { timeRemaining(): number }): void {
      this.idle = -1;
      const { state } = this.view;
      const target = Math.min(state.doc.length, this.view.viewport.to + PARSE_AHEAD);
      while (deadline.timeRemaining() > 0) {
        if (this.reached >= target || syntaxTreeAvailable(state, target)) return this.done();
        const upto = Math.min(target, this.reached + PIECE);
        // A parse that cannot get there (a language that skips part of the text) is left to
        // CodeMirror's own slices.
        if (!syntaxTreeAvailable(state, upto) && !ensureSyntaxTree(state, upto, PIECE_TIMEOUT_MS)) return this.done();
        this.reached = upto;
      }
      this.schedule();
    }
    done(): void {
      this.release?.();
      this.release = null;
    }
    destroy(): void {
      this.destroyed = true;
      cancelAnimationFrame(this.frame);
      if (this.idle !== -1) cancelIdleCallback(this.idle);
      this.done();
    }
  },
);

function cursorOf(state: EditorState): { line: number; column: number } {
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  return { line: line.number, column: head - line.from + 1 };
}

function extensions(options: EditorOptions): Extension {
  return [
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
    options.mode === "plain" ? [] : parseAhead,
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
  ];
}

// A key no binding names: its keydown runs through the keymap and does nothing.
const unboundKey = () => new KeyboardEvent("keydown", { key: "Unidentified" });
const WARM_TEXT = "name: warm-up\nsteps:\n  - name: one\n    command: uptime\n";

// The first key typed into an editor ran, besides its own work, much of CodeMirror's code for the
// first time in this page (its keymap built, the change read from the page, the transaction, the
// view's update): about twenty milliseconds that no later key pays. Once an editor is shown and
// the page is idle, a small editor of the same kind that is never in the page takes that path:
// a keydown through its keymap, keys typed and deleted as transactions, and one typed as the
// browser types it, into the editor's text in the page, which CodeMirror reads back. The shown
// editor only builds its keymap, with a key that nothing is bound to.
function warmUp(view: EditorView, options: EditorOptions): void {
  const idle = () => undefined;
  const scratch = new EditorView({
    state: EditorState.create({ doc: WARM_TEXT, extensions: extensions({ ...options, text: WARM_TEXT, readOnly: false, onChange: idle, onCursor: idle, onSave: idle }) }),
    parent: document.createElement("div"),
  });
  runScopeHandlers(scratch, unboundKey(), "editor");
  for (let i = 0; i < 3; i++) {
    scratch.dispatch(scratch.state.replaceSelection("#"), { userEvent: "input.type", scrollIntoView: true });
    scratch.dispatch({ changes: { from: 0, to: 1 }, userEvent: "delete.backward", scrollIntoView: true });
  }
  const text = document.createTreeWalker(scratch.contentDOM, NodeFilter.SHOW_TEXT).nextNode();
  if (text) text.nodeValue = `#${text.nodeValue ?? ""}`;
  // CodeMirror reads the change when the page's mutation records come, before this continues.
  void Promise.resolve().then(() => scratch.destroy());
  runScopeHandlers(view, unboundKey(), "editor");
}

function createEditor(parent: HTMLElement, options: EditorOptions): EditorHandle {
  // The text the page reads on each key (kept_text.ts): its listener comes first, so that the
  // page's own finds the change there.
  let kept: KeptText | null = null;
  const keep = Prec.highest(
    EditorView.updateListener.of((update) => {
      if (update.docChanged) kept?.changed(update.changes, update.state.doc);
    }),
  );
  const state = EditorState.create({ doc: options.text, extensions: [keep, extensions(options)] });
  kept = new KeptText(options.text, state.doc, state.lineBreak);
  const text = () => kept!.read(view.state.doc);
  const view = new EditorView({ state, parent });
  // After the first frame with the text, so that the warm-up is no part of opening; a text shown
  // to be read takes no typed keys.
  let destroyed = false;
  let warming = -1;
  const frame =
    options.readOnly === true
      ? -1
      : requestAnimationFrame(() => {
          warming = requestIdleCallback(
            () => {
              warming = -1;
              if (!destroyed) warmUp(view, options);
            },
            { own: true },
          );
        });
  return {
    text,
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
    lineOfPath: (path: string) => lineOfPath(text(), path),
    destroy: () => {
      destroyed = true;
      if (frame >= 0) cancelAnimationFrame(frame);
      if (warming >= 0) cancelIdleCallback(warming);
      view.destroy();
    },
    element: view.dom,
  };
}

const library: CodeMirrorLibrary = { createEditor };
(globalThis as Record<string, unknown>)[CODEMIRROR_GLOBAL] = library;
