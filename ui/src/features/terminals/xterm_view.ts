// One terminal widget: xterm with its fit, search, Unicode 11 widths and (when a WebGL2 context
// can be had) WebGL renderer, the terminal settings applied, links, and the fonts loaded on first
// use from the page's own assets. It is made only once the terminal library has loaded
// (xterm_loader.ts).
import type { FitAddon } from "@xterm/addon-fit";
import type { SearchAddon } from "@xterm/addon-search";
import type { WebglAddon } from "@xterm/addon-webgl";
import type { ITheme, Terminal } from "@xterm/xterm";
import type { AppSettings, TerminalFont } from "@klv/commands";
import type { TermScreen } from "./terminal_session";
import { loadedXterm, type XtermLibrary } from "./xterm_loader";

export const SCROLLBACK = 10_000;
const RESIZE_DEBOUNCE_MS = 50;

interface FontInfo {
  family: string;
  asset?: string;
}
const FONTS: Record<TerminalFont, FontInfo> = {
  jetbrains_mono: { family: "JetBrains Mono", asset: "jetbrains-mono" },
  fira_code: { family: "Fira Code", asset: "fira-code" },
  cascadia_code: { family: "Cascadia Code", asset: "cascadia-code" },
  ibm_plex_mono: { family: "IBM Plex Mono", asset: "ibm-plex-mono" },
  source_code_pro: { family: "Source Code Pro", asset: "source-code-pro" },
  dejavu_sans_mono: { family: "DejaVu Sans Mono" },
  system_mono: { family: "monospace" },
};

const loadedFonts = new Map<string, Promise<void>>();
// The regular and bold faces of a packaged font, fetched the first time a terminal uses it.
function loadFont(info: FontInfo): Promise<void> {
  if (!info.asset || typeof FontFace === "undefined") return Promise.resolve();
  let loading = loadedFonts.get(info.asset);
  if (!loading) {
    const faces = ["400", "700"].map((weight) => new FontFace(info.family, `url(fonts/${info.asset}-latin-${weight}-normal.woff2)`, { weight }));
    loading = Promise.all(faces.map((f) => f.load().then((face) => void document.fonts.add(face)))).then(
      () => undefined,
      () => undefined, // the fallback families stand in
    );
    loadedFonts.set(info.asset, loading);
  }
  return loading;
}

function familyOf(font: TerminalFont): string {
  const info = FONTS[font] ?? FONTS.jetbrains_mono;
  return info.family === "monospace" ? "monospace" : `"${info.family}", "DejaVu Sans Mono", monospace`;
}

function themeFor(opacityPercent: number): ITheme {
  const alpha = Math.max(0, Math.min(100, opacityPercent)) / 100;
  return {
    background: `rgba(14, 18, 25, ${alpha})`,
    foreground: "#e6ebf2",
    cursor: "#5aa9ff",
    selectionBackground: "#2b6fc080",
  };
}

export type Renderer = "webgl" | "dom";

export interface ViewHandlers {
  onData(bytes: Uint8Array): void;
  onTitle(title: string): void;
  onResize(cols: number, rows: number): void;
  // A paste from the keyboard or the mouse, before it reaches the terminal.
  onPaste(text: string): void;
  onFocus(): void;
}

const encoder = new TextEncoder();
const URL_PATTERN = /\bhttps?:\/\/[^\s"'<>`]+[^\s"'<>`.,;:!?)\]]/g;

export class XtermView implements TermScreen {
  readonly element: HTMLDivElement;
  readonly term: Terminal;
  renderer: Renderer = "dom";
  private readonly library: XtermLibrary;
  private readonly fit: FitAddon;
  readonly search: SearchAddon;
  private webgl: WebglAddon | null = null;
  private opened = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly observer: ResizeObserver;
  private size = { cols: 0, rows: 0 };

  constructor(
    settings: AppSettings | null,
    private readonly handlers: ViewHandlers,
  ) {
    this.library = loadedXterm();
    this.fit = new this.library.FitAddon();
    this.search = new this.library.SearchAddon();
    this.element = document.createElement("div");
    this.element.className = "term-host";
    this.term = new this.library.Terminal({
      scrollback: SCROLLBACK,
      allowProposedApi: true,
      allowTransparency: true,
      fontFamily: familyOf(settings?.terminal_font ?? "jetbrains_mono"),
      fontSize: settings?.terminal_font_size ?? 13,
      lineHeight: (settings?.terminal_line_height_percent ?? 100) / 100,
      cursorStyle: settings?.terminal_cursor_style ?? "block",
      theme: themeFor(settings?.terminal_background_opacity_percent ?? 100),
      cursorBlink: true,
    });
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new this.library.Unicode11Addon());
    this.term.unicode.activeVersion = "11";
    this.term.onData((text) => handlers.onData(encoder.encode(text)));
    this.term.onBinary((text) => {
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i) & 0xff;
      handlers.onData(bytes);
    });
    this.term.onTitleChange((title) => handlers.onTitle(title));
    // The application's own shortcuts (Ctrl+Shift) go to the page; every other key to the terminal.
    this.term.attachCustomKeyEventHandler((e) => !(e.ctrlKey && e.shiftKey && e.key.length > 0 && e.key !== "Shift" && e.key !== "Control"));
    this.term.registerLinkProvider({
      provideLinks: (y, callback) => {
        const line = this.term.buffer.active.getLine(y - 1)?.translateToString(true) ?? "";
        const links = [...line.matchAll(URL_PATTERN)].map((m) => ({
          range: { start: { x: m.index! + 1, y }, end: { x: m.index! + m[0].length, y } },
          text: m[0],
          activate: (event: MouseEvent, text: string) => {
            // The shell refuses the navigation and hands web addresses to the desktop's browser.
            if (event.ctrlKey) window.location.href = text;
          },
        }));
        callback(links.length > 0 ? links : undefined);
      },
    });
    // Every paste goes through the review first; xterm's own handler never sees it.
    this.element.addEventListener(
      "paste",
      (e) => {
        e.preventDefault();
        e.stopImmediatePropagation();
        const text = e.clipboardData?.getData("text/plain") ?? "";
        if (text !== "") handlers.onPaste(text);
      },
      true,
    );
    this.element.addEventListener("focusin", () => handlers.onFocus());
    this.observer = new ResizeObserver(() => this.scheduleFit());
    void loadFont(FONTS[settings?.terminal_font ?? "jetbrains_mono"] ?? FONTS.jetbrains_mono).then(() => this.refit());
  }

  // Puts the widget into a pane's container (again after the screen was shown anew).
  mount(container: HTMLElement): void {
    if (this.element.parentElement !== container) container.appendChild(this.element);
    if (!this.opened) {
      this.opened = true;
      this.term.open(this.element);
      this.useWebgl();
      this.observer.observe(this.element);
    }
    this.fitNow();
  }

  get cols(): number {
    return this.term.cols;
  }
  get rows(): number {
    return this.term.rows;
  }

  write(data: Uint8Array, done: () => void): void {
    this.term.write(data, done);
  }
  note(text: string): void {
    this.term.write(`\r\n\x1b[0m${text}\r\n`);
  }
  reset(): void {
    this.term.reset();
  }

  setInputEnabled(enabled: boolean): void {
    this.term.options.disableStdin = !enabled;
    this.term.options.cursorBlink = enabled;
  }

  focus(): void {
    this.term.focus();
  }

  paste(text: string): void {
    this.term.paste(text);
  }

  applySettings(settings: AppSettings): void {
    const font = FONTS[settings.terminal_font] ?? FONTS.jetbrains_mono;
    this.term.options.fontSize = settings.terminal_font_size;
    this.term.options.lineHeight = settings.terminal_line_height_percent / 100;
    this.term.options.cursorStyle = settings.terminal_cursor_style;
    this.term.options.theme = themeFor(settings.terminal_background_opacity_percent);
    this.term.options.fontFamily = familyOf(settings.terminal_font);
    this.refit();
    void loadFont(font).then(() => {
      // Measured again once the face is there.
      this.term.options.fontFamily = familyOf(settings.terminal_font);
      this.refit();
    });
  }

  // The buffer's text, line by line (the normal buffer, or the alternate one when shown).
  bufferText(): string {
    const buffer = this.term.buffer.active;
    const lines: string[] = [];
    for (let i = 0; i < buffer.length; ++i) {
      const line = buffer.getLine(i);
      if (!line) continue;
      const text = line.translateToString(true);
      if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
      else lines.push(text);
    }
    while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
    return lines.join("\n");
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.observer.disconnect();
    this.webgl?.dispose();
    this.term.dispose();
    this.element.remove();
  }

  // WebGL2 when the window can give a context, else the DOM renderer; the DOM renderer again
  // after a lost context.
  private useWebgl(): void {
    try {
      const probe = document.createElement("canvas").getContext("webgl2");
      if (!probe) return;
      const addon = new this.library.WebglAddon();
      addon.onContextLoss(() => {
        addon.dispose();
        this.webgl = null;
        this.renderer = "dom";
      });
      this.term.loadAddon(addon);
      this.webgl = addon;
      this.renderer = "webgl";
    } catch {
      this.webgl = null;
      this.renderer = "dom";
    }
  }

  private scheduleFit(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fitNow();
    }, RESIZE_DEBOUNCE_MS);
  }

  private refit(): void {
    if (this.opened) this.scheduleFit();
  }

  private fitNow(): void {
    if (!this.opened || !this.element.isConnected) return;
    const box = this.element.getBoundingClientRect();
    if (box.width < 10 || box.height < 10) return; // hidden: keep the last size
    try {
      this.fit.fit();
    } catch {
      return;
    }
    if (this.term.cols !== this.size.cols || this.term.rows !== this.size.rows) {
      this.size = { cols: this.term.cols, rows: this.term.rows };
      this.handlers.onResize(this.size.cols, this.size.rows);
    }
  }
}
