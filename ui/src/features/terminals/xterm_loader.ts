// xterm and its add-ons are most of the page's script, and only a terminal needs them: they are
// bundled apart (terminal.js, from xterm_library.ts) so that the window's first call does not wait
// for them to be read, and loaded when the first terminal opens, or soon after the page has
// loaded, whichever comes first.
import type { FitAddon } from "@xterm/addon-fit";
import type { SearchAddon } from "@xterm/addon-search";
import type { Unicode11Addon } from "@xterm/addon-unicode11";
import type { WebglAddon } from "@xterm/addon-webgl";
import type { Terminal } from "@xterm/xterm";

export interface XtermLibrary {
  Terminal: typeof Terminal;
  FitAddon: typeof FitAddon;
  SearchAddon: typeof SearchAddon;
  Unicode11Addon: typeof Unicode11Addon;
  WebglAddon: typeof WebglAddon;
}

// Where terminal.js leaves the library.
export const XTERM_GLOBAL = "__klvXterm";
const SCRIPT = "terminal.js";

// The library once terminal.js has run, else null.
export function xtermLibrary(): XtermLibrary | null {
  return ((globalThis as Record<string, unknown>)[XTERM_GLOBAL] as XtermLibrary | undefined) ?? null;
}

let loading: Promise<XtermLibrary> | null = null;

// Loads terminal.js once; a failed load is tried again by the next call.
export function loadXterm(): Promise<XtermLibrary> {
  const ready = xtermLibrary();
  if (ready) return Promise.resolve(ready);
  if (!loading) {
    loading = new Promise<XtermLibrary>((resolve, reject) => {
      const script = document.createElement("script");
      script.src = SCRIPT;
      script.onload = () => {
        const library = xtermLibrary();
        if (library) resolve(library);
        else reject(new Error("the terminal library did not start"));
      };
      script.onerror = () => {
        script.remove();
        reject(new Error("the terminal library could not be loaded"));
      };
      document.head.appendChild(script);
    });
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

// The library for code that runs only after it has loaded (a terminal's widget).
export function loadedXterm(): XtermLibrary {
  const library = xtermLibrary();
  if (!library) throw new Error("the terminal library is not loaded yet");
  return library;
}
