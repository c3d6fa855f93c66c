// The entry of editor.js: CodeMirror with what the editor uses, handed to the page through one
// global (see codemirror_loader.ts), so that the page's own script does not carry it.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { json } from "@codemirror/lang-json";
import { yaml } from "@codemirror/lang-yaml";
import { defaultHighlightStyle, StreamLanguage, syntaxHighlighting, type StreamParser } from "@codemirror/language";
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
import { EditorState, type Extension } from "@codemirror/state";
import { drawSelection, EditorView, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers } from "@codemirror/view";
import { CODEMIRROR_GLOBAL, type CodeMirrorLibrary, type EditorHandle, type EditorOptions, type EditorMode } from "./codemirror_loader";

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
      lineNumbers(),
      highlightActiveLineGutter(),
      highlightActiveLine(),
      drawSelection(),
      history(),
      search({ top: true }),
      highlightSelectionMatches(),
      syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
      language(options.mode),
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
    destroy: () => view.destroy(),
    element: view.dom,
  };
}

const library: CodeMirrorLibrary = { createEditor };
(globalThis as Record<string, unknown>)[CODEMIRROR_GLOBAL] = library;
