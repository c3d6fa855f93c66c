// The entry of terminal.js: xterm and the add-ons the terminals use, handed to the page through
// one global (see xterm_loader.ts).
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal } from "@xterm/xterm";
import { XTERM_GLOBAL, type XtermLibrary } from "./xterm_loader";

const library: XtermLibrary = { Terminal, FitAddon, SearchAddon, Unicode11Addon, WebglAddon };
(globalThis as Record<string, unknown>)[XTERM_GLOBAL] = library;
