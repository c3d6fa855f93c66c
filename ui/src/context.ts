import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { AppLockState, AppSettings } from "@klv/commands";
import type { Client } from "./bridge/client";
import type { CommandError } from "./bridge/errors";

export type ToastKind = "info" | "success" | "error";
export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  error?: CommandError;
}

export interface Shell {
  client: Client;
  toast(kind: ToastKind, text: string, error?: CommandError): void;
  // Shows a refusal as the backend gave it.
  fail(error: unknown): void;
  openScreen(id: ScreenId): void;
  lock: AppLockState | null;
  refreshLock(): Promise<AppLockState | null>;
  settings: AppSettings | null;
  settingsSaved(settings: AppSettings): void;
  // Long work under way, shown in the status line: a label per job.
  track<T>(label: string, work: Promise<T>): Promise<T>;
}

export type ScreenId = "audit" | "policy" | "preflight" | "settings" | "lock";

export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error("useShell outside the shell");
  return shell;
}
