// One terminal widget: xterm with its fit, search, Unicode 11 widths and, while it is shown and a
// WebGL2 context can be had, the WebGL renderer (a hidden widget keeps xterm's DOM renderer, which
// draws nothing while hidden, so that only the panes on screen hold a context and its glyph
// textures); the terminal settings applied, links, the scrollback's lines kept in shared blocks
// (their empty maps shared too), xterm's decoding buffer made small again after a flood, and the
// fonts loaded on first use from the page's own assets. It is made only once the terminal
// library has loaded (xterm_loader.ts).
import type { FitAddon } from "@xterm/addon-fit";
import type { SearchAddon } from "@xterm/addon-search";
import type { WebglAddon } from "@xterm/addon-webgl";
import type { ITheme, Terminal } from "@xterm/xterm";
import type { AppSettings, TerminalFont } from "@klv/commands";
import { zoomedSize } from "./font_zoom";
import { OutputPacer, type PacedLane } from "./output_pacer";
import type { TermScreen } from "./terminal_session";
import { echoed, type LineFollower } from "./typed_line";
import { loadedXterm, type XtermLibrary } from "./xterm_loader";

export const SCROLLBACK = 10_000;
const RESIZE_DEBOUNCE_MS = 50;
// A widget hidden this long gives its WebGL context back (switching tabs back and forth quickly
// keeps it).
const RELEASE_HIDDEN_MS = 1000;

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

// The WebGL canvas keeps its drawing buffer between frames. Composited without DMA-BUF (which is
// how the window starts) and with GL drawn in software, WebKit shows a canvas whose buffer is not
// kept one frame late: each painted frame showed the one before it, so the last output (the
// prompt after sign-in, a command's last lines) stayed unpainted until something drew again. A
// kept buffer is copied for display rather than swapped, which shows the frame just drawn.
const KEEP_DRAWING_BUFFER = true;

// The window's terminals share one pacer: a flooding pane leaves the page turns for the others.
const PACER = new OutputPacer();

// Whether the data xterm hands on next came from the user. xterm marks its own data as user input
// (keys, pastes, compositions, mouse reports) just before it passes it on, and its answers to the
// remote's queries not; the mark is not part of its public interface, so without it all data
// counts as typed, as it did before the distinction was made.
function userInputProbe(term: Terminal): () => boolean {
  const core = (term as unknown as { _core?: { coreService?: { onUserInput?: (fn: () => void) => unknown } } })._core;
  const onUserInput = core?.coreService?.onUserInput;
  if (typeof onUserInput !== "function") return () => true;
  let marked = false;
  onUserInput.call(core!.coreService, () => (marked = true));
  return () => {
    const was = marked;
    marked = false;
    return was;
  };
}

let webgl2: boolean | null = null;
// Whether the window gives WebGL2 contexts: asked once, and the probe's context given back.
function webgl2Available(): boolean {
  if (webgl2 === null) {
    const probe = document.createElement("canvas").getContext("webgl2");
    webgl2 = probe !== null;
    probe?.getExtension("WEBGL_lose_context")?.loseContext();
  }
  return webgl2;
}

export interface ViewHandlers {
  // `typed`: the bytes come from the user (keys, a paste, a composition), not from the terminal
  // answering the remote (a cursor position or device report), which only its own session may get.
  onData(bytes: Uint8Array, typed: boolean): void;
  onTitle(title: string): void;
  onResize(cols: number, rows: number): void;
  // A paste from the keyboard or the mouse, before it reaches the terminal.
  onPaste(text: string): void;
  onFocus(): void;
  // Output handed to the terminal, a bell, and a notice sequence (OSC 9 or 777) with its text:
  // true when it was one (command notices, notices.ts).
  onOutput?(): void;
  onBell?(): void;
  onNotice?(osc: 9 | 777, data: string): boolean;
}

const encoder = new TextEncoder();
const URL_PATTERN = /\bhttps?:\/\/[^\s"'<>`]+[^\s"'<>`.,;:!?)\]]/g;

// xterm brings its scroll bar up to date on every line that scrolls (a million times for
// `seq 1 1000000`), with new state and event objects each time; once per frame is enough, since
// the screen itself is drawn from the buffer. The scroll bar's own calls (with a position) still
// go through at once. Left alone when xterm is not built that way.
function coalesceViewportSync(term: Terminal): void {
  const viewport = (term as unknown as { _core?: { _viewport?: { _sync?: (...args: unknown[]) => void } } })._core?._viewport;
  const sync = viewport?._sync;
  if (!viewport || typeof sync !== "function") return;
  let queued = false;
  viewport._sync = (...args: unknown[]) => {
    if (args.length > 0) return sync.apply(viewport, args);
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      try {
        sync.call(viewport);
      } catch {
        // The terminal was disposed meanwhile.
      }
    });
  };
}

// xterm keeps each line's cells in a typed array of its own, 12 bytes a cell. JavaScriptCore
// spends about 2.7 KiB on each such array of a 151-column line (1.8 KiB of cells): a filled
// scrollback of 10,000 lines took 27 MiB where its cells are 17.3, while the same lines as views
// into shared blocks of BLOCK_LINES lines take 18. So the lines that scroll into the normal
// buffer (the scrollback's lines, whose arrays stay for as long as they do: once the scrollback
// is full xterm reuses its oldest line, copying into the same array) are made in blocks of their
// terminal's own; every other line keeps an array of its own. A line that changes its width leaves
// its block for an array of its own, since xterm grows a line within its array's buffer, which
// would be the whole block; a block goes once none of its lines is left, at the latest with its
// terminal. Left alone when xterm is not built that way.
const BLOCK_LINES = 64;

interface LineBlocks {
  block: ArrayBuffer | null;
  used: number;
}
interface BufferLineInternals {
  _data: Uint32Array;
  _combined: object;
  _extendedAttrs: object;
  length: number;
  clone(): BufferLineInternals;
  resize(cols: number, fill: unknown): boolean;
  cleanupMemory(): number;
}
const blockBuffers = new WeakSet<ArrayBufferLike>();
const NO_CELLS = new Uint32Array(0);
// The blocks of the terminal whose line is scrolling into its normal buffer, while it does.
let scrollingInto: LineBlocks | null = null;
let linesPatched = false;

function inBlock(data: Uint32Array): boolean {
  return blockBuffers.has(data.buffer);
}

function blockCopy(blocks: LineBlocks, data: Uint32Array): Uint32Array {
  const bytes = data.byteLength;
  if (!blocks.block || blocks.block.byteLength - blocks.used < bytes) {
    blocks.block = new ArrayBuffer(bytes * BLOCK_LINES);
    blocks.used = 0;
    blockBuffers.add(blocks.block);
  }
  const copy = new Uint32Array(blocks.block, blocks.used, data.length);
  blocks.used += bytes;
  copy.set(data);
  return copy;
}

function patchBufferLines(line: BufferLineInternals): boolean {
  if (linesPatched) return true;
  const proto = Object.getPrototypeOf(line) as BufferLineInternals;
  const { clone, resize, cleanupMemory } = proto;
  if (!(line._data instanceof Uint32Array) || typeof clone !== "function" || typeof resize !== "function" || typeof cleanupMemory !== "function") return false;
  linesPatched = true;
  proto.clone = function (this: BufferLineInternals) {
    const blocks = scrollingInto;
    if (!blocks || this._data.byteLength === 0) return clone.call(this);
    // The copy goes into the block; xterm's own clone copies no cells.
    const data = this._data;
    this._data = NO_CELLS;
    let copy: BufferLineInternals;
    try {
      copy = clone.call(this);
    } finally {
      this._data = data;
    }
    copy._data = blockCopy(blocks, data);
    return copy;
  };
  proto.resize = function (this: BufferLineInternals, cols: number, fill: unknown) {
    if (inBlock(this._data)) {
      // Nothing to free in a line of the right width.
      if (cols === this.length) return false;
      this._data = new Uint32Array(this._data);
    }
    return resize.call(this, cols, fill);
  };
  proto.cleanupMemory = function (this: BufferLineInternals) {
    return inBlock(this._data) ? 0 : cleanupMemory.call(this);
  };
  return true;
}

// Besides its cells, every xterm line has two maps of its own, of the combined characters and of
// the extended attributes (underline styles and colours, links) by column, each an object of
// 64 bytes; nearly every line of a scrollback has neither. A line that scrolls into the scrollback
// with an empty map takes NO_ENTRIES in its place, one object for every terminal: 1.2 MiB fewer
// objects for a filled scrollback of 10,000 lines. xterm writes these maps only through the
// line's own methods on a line of the screen (the parser, erasing, which gives the line new maps)
// or on every line while the terminal is resized (the new width's cells, the reflow); the oldest
// line, when xterm reuses it for a new one at the bottom, gets new maps from its copy. So a line of
// the scrollback is written again only by a resize, which may also bring lines back onto the
// screen: every line gets maps of its own before a resize and those still empty in the scrollback
// share again after it.
const NO_ENTRIES: object = {};

function hasEntries(map: object): boolean {
  for (const _ in map) return true;
  return false;
}

function shareEmptyMaps(line: BufferLineInternals | undefined): void {
  if (!line) return;
  if (line._combined !== NO_ENTRIES && !hasEntries(line._combined)) line._combined = NO_ENTRIES;
  if (line._extendedAttrs !== NO_ENTRIES && !hasEntries(line._extendedAttrs)) line._extendedAttrs = NO_ENTRIES;
}

function ownMaps(line: BufferLineInternals | undefined): void {
  if (!line) return;
  if (line._combined === NO_ENTRIES) line._combined = {};
  if (line._extendedAttrs === NO_ENTRIES) line._extendedAttrs = {};
}

function scrollbackInBlocks(term: Terminal): void {
  type Scroll = (eraseAttr: unknown, isWrapped?: boolean) => void;
  type Resize = (cols: number, rows: number) => void;
  interface Buffer {
    scrollTop: number;
    ybase: number;
    lines: { length: number; get(i: number): BufferLineInternals | undefined };
  }
  interface BufferService {
    cols: number;
    rows: number;
    scroll?: Scroll;
    resize?: Resize;
    buffer?: Buffer;
    buffers?: { normal?: Buffer };
  }
  const service = (term as unknown as { _core?: { _bufferService?: BufferService } })._core?._bufferService;
  const scroll = service?.scroll;
  const resize = service?.resize;
  const first = service?.buffers?.normal?.lines.get(0);
  if (!service || typeof scroll !== "function" || !first || !patchBufferLines(first)) return;
  const blocks: LineBlocks = { block: null, used: 0 };
  // The maps are shared only where a resize can give them back.
  const shareMaps = typeof resize === "function" && typeof first._combined === "object" && typeof first._extendedAttrs === "object";
  service.scroll = (eraseAttr: unknown, isWrapped?: boolean) => {
    const buffer = service.buffer;
    // A line added at the bottom of the normal buffer while the top of its screen moves up into the
    // scrollback (a scroll region from the first row), not one scrolled within a region.
    scrollingInto = buffer !== undefined && buffer === service.buffers?.normal && buffer.scrollTop === 0 ? blocks : null;
    try {
      scroll.call(service, eraseAttr, isWrapped);
      // The line that left the top of the screen.
      if (scrollingInto && shareMaps) shareEmptyMaps(buffer!.lines.get(buffer!.ybase - 1));
    } finally {
      scrollingInto = null;
    }
  };
  if (!shareMaps) return;
  service.resize = (cols: number, rows: number) => {
    const normal = service.buffers?.normal;
    if (!normal || (cols === service.cols && rows === service.rows)) return resize.call(service, cols, rows);
    for (let i = 0; i < normal.lines.length; ++i) ownMaps(normal.lines.get(i));
    try {
      resize.call(service, cols, rows);
    } finally {
      const after = service.buffers?.normal;
      if (after) for (let i = 0; i < after.ybase; ++i) shareEmptyMaps(after.lines.get(i));
    }
  };
}

// Objects of a closed pane whose memory has not been collected yet, by kind ("terminal" for the
// widgets' xterm; the manager adds its own): what the terminals benchmark and the window tests read
// to tell whether something in the page still holds a closed pane.
const uncollected = new Map<string, number>();
const collected =
  typeof FinalizationRegistry === "undefined" ? null : new FinalizationRegistry<string>((kind) => uncollected.set(kind, (uncollected.get(kind) ?? 0) - 1));
export function awaitCollection(kind: string, value: object): void {
  if (!collected) return;
  uncollected.set(kind, (uncollected.get(kind) ?? 0) + 1);
  collected.register(value, kind);
}
export function awaitingCollection(): Record<string, number> {
  return Object.fromEntries(uncollected);
}
export function widgetsAwaitingCollection(): number {
  return uncollected.get("terminal") ?? 0;
}

// A closed widget's buffers, canvases and WebGL context, and the context a hidden widget gave
// back (WebKit keeps a lost context's memory until its canvas is collected), are garbage that the
// page's collector would only come to once the page allocates enough again, which an idle window
// may never do: the window's own web process module (app/web_process/) gives the page a call for
// a full collection, made once shortly after the last of a burst of closes or releases.
const COLLECT_AFTER_MS = 500;
let collectTimer: ReturnType<typeof setTimeout> | null = null;
function collectSoon(): void {
  const collect = (window as unknown as { __klvCollectGarbage?: () => void }).__klvCollectGarbage;
  if (typeof collect !== "function") return;
  if (collectTimer) clearTimeout(collectTimer);
  collectTimer = setTimeout(() => {
    collectTimer = null;
    collect();
  }, COLLECT_AFTER_MS);
}

// Painting costs more than parsing where WebGL is drawn in software: while output floods in, a
// pane is painted at most every BULK_PAINT_MS (xterm would paint every frame), typed echoes and
// small output on the next frame as before. At 50 ms, painting still took a fifth of a long
// `seq`; at 100 ms the painted pane parses as fast as one never painted. Left alone when xterm is
// not built that way.
const BULK_PAINT_MS = 100;
const BULK_SLICE = 16 * 1024;
const BULK_HOLD_MS = 100;
function throttlePainting(term: Terminal, flooding: () => boolean): void {
  type Refresh = (start: number, end: number, isRedrawOnly?: boolean) => void;
  const render = (term as unknown as { _core?: { _renderService?: { refreshRows?: Refresh } } })._core?._renderService;
  const refresh = render?.refreshRows;
  if (!render || typeof refresh !== "function") return;
  let last = 0;
  let held: { start: number; end: number; redrawOnly: boolean } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  render.refreshRows = (start: number, end: number, isRedrawOnly = false) => {
    const now = performance.now();
    if (held) {
      start = Math.min(start, held.start);
      end = Math.max(end, held.end);
      isRedrawOnly = isRedrawOnly && held.redrawOnly;
    }
    if (!flooding() || now - last >= BULK_PAINT_MS) {
      held = null;
      last = now;
      refresh.call(render, start, end, isRedrawOnly);
      return;
    }
    held = { start, end, redrawOnly: isRedrawOnly };
    timer ??= setTimeout(
      () => {
        timer = null;
        const rows = held;
        held = null;
        last = performance.now();
        if (rows) refresh.call(render, rows.start, rows.end, rows.redrawOnly);
      },
      BULK_PAINT_MS - (now - last),
    );
  };
}

// xterm decodes every write into one buffer of its terminal's, which grows with the largest write
// up to 128 Ki codes (512 KiB) and keeps that size: after a flood, whose slices the pacer makes
// hundreds of KiB large, every terminal that took one held the largest buffer for good. A while
// after its last large write the buffer goes back to xterm's first size (the next large write
// grows it again), unless xterm paused within a write, whose rest is still in it. Left alone when
// xterm is not built that way.
const PARSE_BUFFER_CODES = 4096;
const SHRINK_PARSE_BUFFER_MS = 1000;
function shrinkParseBuffer(term: Terminal): void {
  type InputHandler = { _parseBuffer?: unknown; _parseStack?: { paused?: unknown } };
  const handler = (term as unknown as { _core?: { _inputHandler?: InputHandler } })._core?._inputHandler;
  const buffer = handler?._parseBuffer;
  if (!handler || !(buffer instanceof Uint32Array) || buffer.length <= PARSE_BUFFER_CODES || handler._parseStack?.paused !== false) return;
  handler._parseBuffer = new Uint32Array(PARSE_BUFFER_CODES);
}

export class XtermView implements TermScreen {
  readonly element: HTMLDivElement;
  readonly term: Terminal;
  renderer: Renderer = "dom";
  private readonly library: XtermLibrary;
  private readonly fit: FitAddon;
  readonly search: SearchAddon;
  private webgl: WebglAddon | null = null;
  // The WebGL context was lost for good: the DOM renderer stays.
  private webglFailed = false;
  private opened = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private releaseTimer: ReturnType<typeof setTimeout> | null = null;
  private shrinkTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly observer: ResizeObserver;
  private readonly visibility: IntersectionObserver | null;
  private lane: PacedLane;
  // Replayed writes the parser has not finished yet.
  private replaying = 0;
  private floodingUntil = 0;
  private size = { cols: 0, rows: 0 };
  // The settings' font size and the window's zoom over it.
  private baseFontSize: number;
  private zoom = 0;
  // In the page's layout (the observer), and in the tab that is shown: a hidden tab's grid is only
  // made invisible, which the observer does not see.
  private intersecting = true;
  private tabShown = true;

  // `fixed`: the terminal keeps this size whatever its container's (a recording's player); the
  // container scrolls.
  constructor(
    settings: AppSettings | null,
    private readonly handlers: ViewHandlers,
    private fixed: { cols: number; rows: number } | null = null,
  ) {
    this.library = loadedXterm();
    this.fit = new this.library.FitAddon();
    this.search = new this.library.SearchAddon();
    this.element = document.createElement("div");
    this.element.className = "term-host";
    this.baseFontSize = settings?.terminal_font_size ?? 13;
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
    scrollbackInBlocks(this.term);
    this.lane = PACER.lane(this.pacedScreen());
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new this.library.Unicode11Addon());
    this.term.unicode.activeVersion = "11";
    const typed = userInputProbe(this.term);
    this.term.onData((text) => handlers.onData(encoder.encode(text), typed()));
    this.term.onBinary((text) => {
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i) & 0xff;
      handlers.onData(bytes, typed());
    });
    this.term.onTitleChange((title) => handlers.onTitle(title));
    // A replayed backlog's bells and notices were given when it first arrived.
    this.term.onBell(() => this.replaying === 0 && handlers.onBell?.());
    this.term.parser.registerOscHandler(9, (data) => this.replaying > 0 || (handlers.onNotice?.(9, data) ?? false));
    this.term.parser.registerOscHandler(777, (data) => this.replaying > 0 || (handlers.onNotice?.(777, data) ?? false));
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
    // Shown: part of the page, in the shown tab and screen (a hidden tab's grid is not displayed).
    this.visibility =
      typeof IntersectionObserver === "undefined"
        ? null
        : new IntersectionObserver((entries) => {
            const last = entries[entries.length - 1];
            if (!last) return;
            this.intersecting = last.isIntersecting;
            this.shown(this.intersecting && this.tabShown);
          });
    void loadFont(FONTS[settings?.terminal_font ?? "jetbrains_mono"] ?? FONTS.jetbrains_mono).then(() => this.remeasure());
  }

  // Puts the widget into a pane's container (again after the screen was shown anew).
  mount(container: HTMLElement): void {
    if (this.element.parentElement !== container) container.appendChild(this.element);
    if (!this.opened) {
      this.opened = true;
      this.term.open(this.element);
      coalesceViewportSync(this.term);
      throttlePainting(this.term, () => performance.now() < this.floodingUntil);
      this.observer.observe(this.element);
      if (this.visibility) this.visibility.observe(this.element);
      else this.useWebgl();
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
    this.handlers.onOutput?.();
    PACER.write(this.lane, data, done);
  }
  // Not output that arrived now: the quiet timer is not started by it.
  replay(data: Uint8Array, done: () => void): void {
    this.replaying += 1;
    PACER.write(
      this.lane,
      data,
      () => {
        this.replaying -= 1;
        done();
      },
      true,
    );
  }
  // After the output before it.
  note(text: string): void {
    PACER.write(this.lane, encoder.encode(`\r\n\x1b[0m${text}\r\n`), () => undefined);
  }
  // What was queued goes with the screen it was for.
  reset(): void {
    PACER.forget(this.lane);
    // The forgotten writes' callbacks never run.
    this.replaying = 0;
    this.lane = PACER.lane(this.pacedScreen());
    this.term.reset();
  }

  // Whether the widget's tab is the one shown.
  setTabShown(shown: boolean): void {
    if (shown === this.tabShown) return;
    this.tabShown = shown;
    this.shown(this.intersecting && shown);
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
    this.baseFontSize = settings.terminal_font_size;
    this.term.options.fontSize = zoomedSize(this.baseFontSize, this.zoom);
    this.term.options.lineHeight = settings.terminal_line_height_percent / 100;
    this.term.options.cursorStyle = settings.terminal_cursor_style;
    this.term.options.theme = themeFor(settings.terminal_background_opacity_percent);
    this.term.options.fontFamily = familyOf(settings.terminal_font);
    this.refit();
    void loadFont(font).then(() => this.remeasure());
  }

  // The cell measured again once the face is there: until then xterm measured a fallback face,
  // whose cells may be of another size. xterm measures only when the family changes, so the same
  // list is given with a trailing space (which CSS ignores) or without it.
  private remeasure(): void {
    const family = this.term.options.fontFamily ?? "";
    this.term.options.fontFamily = family.endsWith(" ") ? family.trimEnd() : `${family} `;
    this.refit();
  }

  // The window's font zoom: the terminal is measured again and its new size sent on.
  setZoom(zoom: number): void {
    if (zoom === this.zoom) return;
    this.zoom = zoom;
    this.term.options.fontSize = zoomedSize(this.baseFontSize, zoom);
    this.refit();
  }

  // On screen: in the page's layout and in the tab that is shown.
  get inView(): boolean {
    return this.element.isConnected && this.intersecting && this.tabShown;
  }

  // The last line of the screen (not the scrollback above it) that is not blank, with the rows
  // it wrapped from.
  lastScreenLine(): string {
    const buffer = this.term.buffer.active;
    for (let y = buffer.baseY + this.term.rows - 1; y >= buffer.baseY; --y) {
      if ((buffer.getLine(y)?.translateToString(true).trim() ?? "") === "") continue;
      let text = "";
      for (let row = y; row >= 0; --row) {
        const line = buffer.getLine(row);
        text = (line?.translateToString(true) ?? "") + text;
        if (!line?.isWrapped) break;
      }
      return text.trim();
    }
    return "";
  }

  // The line at the cursor up to the cursor, with the rows it wrapped from: what a prompt shows of
  // the line being typed (text a shell suggests after the cursor is left out).
  cursorLine(): string {
    const buffer = this.term.buffer.active;
    let y = buffer.baseY + buffer.cursorY;
    let text = buffer.getLine(y)?.translateToString(false, 0, buffer.cursorX) ?? "";
    while (y > 0 && buffer.getLine(y)?.isWrapped) {
      y -= 1;
      text = (buffer.getLine(y)?.translateToString(false) ?? "") + text;
    }
    return text;
  }

  // Follows the buffer in view from the line at the cursor: the lines finished after it so far.
  follow(): LineFollower {
    const marker = this.term.registerMarker(0);
    const buffer = this.term.buffer.active;
    return {
      finished: (from = 0) => {
        if (marker.isDisposed || marker.line < 0) return null;
        // (Markers belong to one buffer: while the other is shown nothing of this one finishes.)
        if (this.term.buffer.active !== buffer) return [];
        const cursor = buffer.baseY + buffer.cursorY;
        let y = marker.line;
        while (y > 0 && buffer.getLine(y)?.isWrapped) --y;
        const lines: string[] = [];
        // Lines before `from` are only counted: their text is not read again.
        let index = 0;
        let text = "";
        for (let row = y; row <= cursor; ++row) {
          const line = buffer.getLine(row);
          if (row > y && !line?.isWrapped) {
            if (index >= from) lines.push(text);
            index += 1;
            text = "";
          }
          if (index >= from) text += line?.translateToString(true) ?? "";
        }
        return lines;
      },
      moved: () => {
        if (marker.isDisposed || marker.line < 0 || this.term.buffer.active !== buffer) return true;
        const cursor = buffer.baseY + buffer.cursorY;
        for (let row = marker.line + 1; row <= cursor; ++row) if (!buffer.getLine(row)?.isWrapped) return true;
        return false;
      },
      dispose: () => marker.dispose(),
    };
  }

  onParsed(listener: () => void): { dispose(): void } {
    return this.term.onWriteParsed(listener);
  }

  // Resolves true once the line at the cursor ends with `text`, false after `ms` without it.
  untilEchoed(text: string, ms: number): Promise<boolean> {
    return new Promise((resolve) => {
      if (echoed(text, this.cursorLine())) return resolve(true);
      const finish = (seen: boolean) => {
        sub.dispose();
        clearTimeout(timer);
        resolve(seen);
      };
      const sub = this.term.onWriteParsed(() => {
        if (echoed(text, this.cursorLine())) finish(true);
      });
      const timer = setTimeout(() => finish(false), ms);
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
    if (this.releaseTimer) clearTimeout(this.releaseTimer);
    if (this.shrinkTimer) clearTimeout(this.shrinkTimer);
    this.observer.disconnect();
    this.visibility?.disconnect();
    PACER.forget(this.lane);
    this.dropWebgl();
    // The buffers go first: whatever may still hold the widget then holds an empty terminal, not
    // its scrollback of tens of MiB.
    this.term.reset();
    this.term.dispose();
    this.element.remove();
    awaitCollection("terminal", this.term);
    awaitCollection("widget", this);
    awaitCollection("element", this.element);
    collectSoon();
  }

  // What the pacer writes to; a full slice marks the pane as flooding for a moment.
  private pacedScreen() {
    return {
      write: (data: Uint8Array, done: () => void) => {
        if (data.length >= BULK_SLICE) this.floodingUntil = performance.now() + BULK_HOLD_MS;
        if (data.length > PARSE_BUFFER_CODES) {
          if (this.shrinkTimer) clearTimeout(this.shrinkTimer);
          this.shrinkTimer = setTimeout(() => {
            this.shrinkTimer = null;
            shrinkParseBuffer(this.term);
          }, SHRINK_PARSE_BUFFER_MS);
        }
        this.term.write(data, done);
      },
    };
  }

  // Shown again: WebGL at once. Hidden: the context goes after a moment.
  private shown(visible: boolean): void {
    this.lane.shown = visible;
    if (this.releaseTimer) clearTimeout(this.releaseTimer);
    this.releaseTimer = null;
    if (visible) {
      this.useWebgl();
      return;
    }
    if (this.webgl)
      this.releaseTimer = setTimeout(() => {
        this.releaseTimer = null;
        this.dropWebgl();
        collectSoon();
      }, RELEASE_HIDDEN_MS);
  }

  // WebGL2 when the window can give a context, else the DOM renderer; the DOM renderer again
  // after a lost context.
  private useWebgl(): void {
    if (this.webgl || this.webglFailed || !this.opened) return;
    if (!webgl2Available()) {
      this.webglFailed = true;
      return;
    }
    try {
      const addon = new this.library.WebglAddon(KEEP_DRAWING_BUFFER);
      addon.onContextLoss(() => {
        if (this.webgl !== addon) return;
        this.webglFailed = true;
        this.dropWebgl();
      });
      this.term.loadAddon(addon);
      this.webgl = addon;
      this.renderer = "webgl";
    } catch {
      // No WebGL2 in this window: the DOM renderer it is.
      this.webglFailed = true;
      this.webgl = null;
      this.renderer = "dom";
    }
  }

  // Back to the DOM renderer; the context is given back now rather than whenever its canvas is
  // collected.
  private dropWebgl(): void {
    const addon = this.webgl;
    if (!addon) return;
    this.webgl = null;
    this.renderer = "dom";
    const canvases = Array.from(this.element.querySelectorAll("canvas"));
    addon.dispose();
    for (const canvas of canvases) {
      if (canvas.isConnected) continue;
      const gl = canvas.getContext("webgl2") as WebGL2RenderingContext | null;
      // A lost context keeps its drawing buffer for a restore: shrunk first, it keeps a pixel.
      canvas.width = 1;
      canvas.height = 1;
      gl?.getExtension("WEBGL_lose_context")?.loseContext();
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

  // A fixed-size terminal's new size.
  setFixedSize(cols: number, rows: number): void {
    this.fixed = { cols, rows };
    if (this.term.cols !== cols || this.term.rows !== rows) this.term.resize(cols, rows);
  }

  private fitNow(): void {
    if (this.fixed) {
      this.setFixedSize(this.fixed.cols, this.fixed.rows);
      return;
    }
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
