// CodeMirror is bundled apart (editor.js, from codemirror_library.ts) and loaded when the first
// file or runbook opens in an editor, so that a window that never edits never reads it.
//
// This file also gives editor.js its idle callback: build.mjs binds CodeMirror's use of
// requestIdleCallback to the two functions at the end, while the page's global stays unset (the
// terminal library looks for the same name and would take a stand-in for the real thing).
// CodeMirror parses the rest of a long text in the background; without an idle callback it does so
// in slices of up to 100 ms, and a key typed during one waits for its end. Given a deadline it
// parses only as long as the deadline leaves (at least its own floor of 25 ms), with a pause of
// 100 ms between slices, and the callback here runs only once typing has paused, so that the
// slices and the redraw after a finished parse fall between bursts of keys, not between a key
// and its frame.

export type EditorMode = "plain" | "json" | "yaml" | "shell" | "properties" | "nginx" | "toml" | "python" | "javascript" | "xml" | "dockerfile" | "diff" | "sql";

export interface EditorOptions {
  text: string;
  separator: "\n" | "\r\n";
  mode: EditorMode;
  onChange(): void;
  onCursor(at: { line: number; column: number }): void;
  onSave(): void;
  // A text shown to be read, not edited (a built-in runbook).
  readOnly?: boolean;
}

// An issue shown on its line: a gutter marker and a line class, the message as their title.
export interface EditorMark {
  line: number;
  message: string;
}

export interface EditorHandle {
  // The whole text, lines joined with the file's separator.
  text(): string;
  setText(text: string): void;
  focus(): void;
  cursor(): { line: number; column: number };
  // Types text at the cursor as a keystroke would (the window benchmark's echo).
  type(text: string): void;
  // Replaces the issue marks (line numbers outside the text are left out).
  setMarks(marks: readonly EditorMark[]): void;
  // Moves the cursor to the line's start and scrolls it into view.
  revealLine(line: number): void;
  // The line of the YAML key an issue path names (see yaml_paths.ts).
  lineOfPath(path: string): number;
  destroy(): void;
  element: HTMLElement;
}

export interface CodeMirrorLibrary {
  createEditor(parent: HTMLElement, options: EditorOptions): EditorHandle;
}

export const CODEMIRROR_GLOBAL = "__klvCodeMirror";
const SCRIPT = "editor.js";

export function codeMirrorLibrary(): CodeMirrorLibrary | null {
  return ((globalThis as Record<string, unknown>)[CODEMIRROR_GLOBAL] as CodeMirrorLibrary | undefined) ?? null;
}

let loading: Promise<CodeMirrorLibrary> | null = null;

// Loads editor.js once; a failed load is tried again by the next call.
export function loadCodeMirror(): Promise<CodeMirrorLibrary> {
  const ready = codeMirrorLibrary();
  if (ready) return Promise.resolve(ready);
  if (!loading) {
    loading = new Promise<CodeMirrorLibrary>((resolve, reject) => {
      const script = document.createElement("script");
      script.src = SCRIPT;
      script.onload = () => {
        const library = codeMirrorLibrary();
        if (library) resolve(library);
        else reject(new Error("the editor library did not start"));
      };
      script.onerror = () => {
        script.remove();
        reject(new Error("the editor library could not be loaded"));
      };
      document.head.appendChild(script);
    });
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

// What one slice may take: CodeMirror's floor is above it, so its floor is the slice.
const SLICE_MS = 12;
// The page is busy for this long after a key, a pointer press or a turn of the wheel: the
// background parse waits for a pause in typing, so that neither its slices nor the redraw that a
// finished parse brings (tens of milliseconds with a long text) fall between a key and its frame.
// The caller's timeout is taken as at least LONGEST_WAIT_MS, so that steady typing puts the parse
// off for that long at most; what the view shows is parsed with each change anyway.
const QUIET_MS = 300;
const LONGEST_WAIT_MS = 2000;

interface Deadline {
  readonly didTimeout: boolean;
  timeRemaining(): number;
}

let lastInput = Number.NEGATIVE_INFINITY;
let listening = false;
function watchInput(): void {
  if (listening || typeof document === "undefined") return;
  listening = true;
  const mark = () => {
    lastInput = performance.now();
  };
  for (const type of ["keydown", "pointerdown", "wheel"]) document.addEventListener(type, mark, { capture: true, passive: true });
}

// Editors whose own parse ahead (codemirror_library.ts) is still going. CodeMirror's background
// slices wait for them: a slice stops wherever its time runs out and leaves the parse half done
// for the next key to finish, while the parse ahead leaves a whole tree after each piece. Once it
// is done, CodeMirror's slice finds the text parsed and hands the tree to the view.
let parsingAhead = 0;
export function holdBackgroundParse(): () => void {
  parsingAhead++;
  let held = true;
  return () => {
    if (held) parsingAhead--;
    held = false;
  };
}

let nextIdle = 1;
const idleTimers = new Map<number, ReturnType<typeof setTimeout>>();

// The callback runs as a task of its own once the page has had no input for QUIET_MS (or once
// the wait has lasted its timeout), after whatever input already waits.
// `own` marks the page's own idle work, which no parse ahead holds back.
export function requestIdleCallback(fn: (deadline: Deadline) => void, options?: { timeout?: number; own?: boolean }): number {
  watchInput();
  const id = nextIdle++;
  const asked = performance.now();
  const longest = Math.max(options?.timeout ?? 0, LONGEST_WAIT_MS);
  const wait = (ms: number) => {
    idleTimers.set(
      id,
      setTimeout(() => {
        const now = performance.now();
        const quiet = now - lastInput;
        const timedOut = now - asked >= longest;
        if (quiet < QUIET_MS && !timedOut) return wait(Math.min(QUIET_MS - quiet, longest - (now - asked)));
        if (parsingAhead > 0 && options?.own !== true && !timedOut) return wait(Math.min(QUIET_MS, longest - (now - asked)));
        idleTimers.delete(id);
        const end = performance.now() + SLICE_MS;
        fn({ didTimeout: timedOut, timeRemaining: () => Math.max(0, end - performance.now()) });
      }, ms),
    );
  };
  wait(0);
  return id;
}

export function cancelIdleCallback(id: number): void {
  const timer = idleTimers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  idleTimers.delete(id);
}
