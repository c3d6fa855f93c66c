import { createContext } from "preact";
import { useContext, useEffect, useRef } from "preact/hooks";
import type { Action } from "./palette";
import type { AppLockState, AppSettings, Server } from "@klv/commands";
import type { Client } from "../bridge/client";
import type { CommandError } from "../bridge/errors";

export type ToastKind = "info" | "success" | "error";
export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  error?: CommandError;
  // A button beside the text, such as "Open Updates".
  action?: { label: string; run: () => void };
}

export interface Shell {
  client: Client;
  toast(kind: ToastKind, text: string, error?: CommandError): void;
  // Shows a refusal as the backend gave it.
  fail(error: unknown): void;
  openScreen(id: ScreenId): void;
  // Closes the screen's tab, if it is open.
  closeScreen(id: ScreenId): void;
  lock: AppLockState | null;
  refreshLock(): Promise<AppLockState | null>;
  settings: AppSettings | null;
  settingsSaved(settings: AppSettings): void;
  // Long work under way, shown in the status line: a label per job.
  track<T>(label: string, work: Promise<T>): Promise<T>;
  // The shown screen's own actions, listed in the command palette.
  // `owner` tells screens apart: a screen that goes clears only its own.
  setScreenActions(owner: object, actions: Action[] | null): void;
  // The terminals of this window, which outlive the terminals screen: what other features may ask
  // of them. The terminals screen reads the whole manager from its own TerminalsContext.
  terminals: TerminalRequests;
  // This window was opened for tabs moved out of the main window.
  detached: boolean;
}

export interface TerminalRequests {
  // Opens a terminal on the server in a new tab (a shell in one of its containers when given, of
  // the engine given: the one the Containers screen showed it from).
  open(server: Server, options?: { container?: string; engine?: string }): void;
  // Opens the server's telnet or serial console in a new tab.
  openConsole(server: Server, kind: "telnet" | "serial"): void;
  // How many live terminals (starting or open) each server has in this window.
  openCounts(): ReadonlyMap<string, number>;
  // Calls `fn` whenever this window's terminals change; returns the function that stops it.
  subscribe(fn: () => void): () => void;
  // Brings the tab of the session forward; false when no pane of this window holds it.
  focusSession(sessionId: string): boolean;
  // A read-only terminal of this size in the settings' font, once the terminal library is loaded.
  replayView(cols: number, rows: number): Promise<ReplayView>;
}

// A terminal that only shows what it is given (a recording's player). Its size is its own, not
// its container's.
export interface ReplayView {
  readonly element: HTMLElement;
  readonly cols: number;
  readonly rows: number;
  mount(container: HTMLElement): void;
  // Empties the terminal at a size; what was queued for it is dropped.
  reset(cols: number, rows: number): void;
  resize(cols: number, rows: number): void;
  // `done` once the text has been parsed.
  write(text: string, done: () => void): void;
  // The whole buffer, and the rows on screen only, as lines with wrapped rows joined.
  bufferText(): string;
  screenText(): string;
  applySettings(settings: AppSettings): void;
  dispose(): void;
}

export type ScreenId =
  | "dashboard"
  | "terminals"
  | "recordings"
  | "files"
  | "servers"
  | "server_editor"
  | "audit"
  | "policy"
  | "preflight"
  | "settings"
  | "lock"
  | "access"
  | "ssh_config"
  | "import"
  | "player"
  | "network_tools"
  | "mcp_servers"
  | "ai_control"
  | "editor"
  | "tunnels"
  | "server_tools"
  | "alerts"
  | "alert_rules"
  | "maintenance"
  | "alert_delivery"
  | "runbooks"
  | "runbook_runs"
  | "schedules"
  | "approvals"
  | "containers"
  | "multi_host"
  | "host_compare"
  | "diagnostics"
  | "incidents"
  | "checks"
  | "health"
  | "account"
  | "sync"
  | "organization"
  | "connect"
  | "remote_view"
  | "snippets"
  | "backup"
  | "updates";

export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error("useShell outside the shell");
  return shell;
}

// Lists a screen's actions in the palette while it is shown. `actions` is read again on every
// render, so its functions see the screen's current state.
export function useScreenActions(actions: Action[]): void {
  const shell = useShell();
  const owner = useRef({}).current;
  shell.setScreenActions(owner, actions);
  useEffect(() => () => shell.setScreenActions(owner, null), []);
}
