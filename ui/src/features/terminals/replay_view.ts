// The read-only terminal a recording is played in: the terminals' own widget at a fixed size,
// without input.
import type { AppSettings } from "@klv/commands";
import type { ReplayView } from "../../components/context";
import { XtermView, type ViewHandlers } from "./xterm_view";
import { loadXterm } from "./xterm_loader";

const IGNORED: ViewHandlers = { onData() {}, onTitle() {}, onResize() {}, onPaste() {}, onFocus() {} };
const encoder = new TextEncoder();

export async function makeReplayView(settings: AppSettings | null, cols: number, rows: number): Promise<ReplayView> {
  await loadXterm();
  const view = new XtermView(settings, IGNORED, { cols, rows });
  view.setInputEnabled(false);
  return {
    element: view.element,
    get cols() {
      return view.cols;
    },
    get rows() {
      return view.rows;
    },
    mount: (container) => view.mount(container),
    reset: (c, r) => {
      view.reset();
      view.setFixedSize(c, r);
    },
    resize: (c, r) => view.setFixedSize(c, r),
    write: (text, done) => view.write(encoder.encode(text), done),
    bufferText: () => view.bufferText(),
    screenText: () => {
      const buffer = view.term.buffer.active;
      const lines: string[] = [];
      for (let y = buffer.baseY; y < buffer.baseY + view.rows; ++y) {
        const line = buffer.getLine(y);
        if (!line) continue;
        const text = line.translateToString(true);
        if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
        else lines.push(text);
      }
      while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
      return lines.join("\n");
    },
    applySettings: (s) => view.applySettings(s),
    dispose: () => view.dispose(),
  };
}
