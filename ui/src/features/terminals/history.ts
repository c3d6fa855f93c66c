// The command history popup of a terminal pane, without its view: the server's lines from the
// backend, the filter, the selection and what each key does, and the clearing of the server's
// history after the operator confirmed it.
import { decodeError, type CommandError } from "../../bridge/errors";
import type { TerminalBackend, TerminalHistoryEntry } from "./terminal_backend";
import { Notifier } from "../../components/page_model";

export const HISTORY_SHORTCUT = "Ctrl+Shift+H";

export function usedText(count: number): string {
  return `used ${count}×`;
}

export function removedText(n: number): string {
  return `${n} commands removed`;
}

// The lines holding every word of the filter, ASCII case ignored, in the backend's order (the most
// recent first).
export function matchHistory(entries: readonly TerminalHistoryEntry[], query: string): TerminalHistoryEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return [...entries];
  return entries.filter((e) => {
    const text = e.command.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

export interface HistoryKeyEvent {
  key: string;
  ctrlKey: boolean;
  altKey?: boolean;
  metaKey?: boolean;
}

// What a key in the popup asks for: the command put at the prompt (and run, with Ctrl+Enter), the
// popup closed, or nothing more than a new selection.
export type HistoryAction = { kind: "insert"; command: string; run: boolean } | { kind: "close" } | { kind: "moved" };

export class HistoryPopupState extends Notifier {
  // Null while the list is being read.
  entries: TerminalHistoryEntry[] | null = null;
  error: CommandError | null = null;
  query = "";
  at = 0;
  // "Clear this server's history" waits for its confirmation.
  confirming = false;
  busy = false;

  constructor(
    private readonly backend: Pick<TerminalBackend, "historyList" | "historyClear">,
    readonly serverId: string,
  ) {
    super();
  }

  async load(): Promise<void> {
    try {
      this.entries = await this.backend.historyList(this.serverId);
      this.error = null;
    } catch (e) {
      this.entries = this.entries ?? [];
      this.error = decodeError(e);
    }
    this.at = 0;
    this.changed();
  }

  get shown(): TerminalHistoryEntry[] {
    return matchHistory(this.entries ?? [], this.query);
  }

  get selected(): TerminalHistoryEntry | null {
    const shown = this.shown;
    return shown.length === 0 ? null : shown[Math.min(this.at, shown.length - 1)]!;
  }

  setQuery(query: string): void {
    this.query = query;
    this.at = 0;
    this.changed();
  }

  select(index: number): void {
    this.at = Math.max(0, Math.min(index, this.shown.length - 1));
    this.changed();
  }

  // A key pressed in the popup (its filter has the focus); null for a key it leaves alone.
  key(e: HistoryKeyEvent): HistoryAction | null {
    if (e.altKey || e.metaKey) return null;
    if (this.confirming) {
      if (e.key !== "Escape") return null;
      this.confirming = false;
      this.changed();
      return { kind: "moved" };
    }
    const count = this.shown.length;
    switch (e.key) {
      case "Escape":
        return { kind: "close" };
      case "ArrowDown":
        this.select(Math.min(this.at, count - 1) + 1);
        return { kind: "moved" };
      case "ArrowUp":
        this.select(Math.min(this.at, count - 1) - 1);
        return { kind: "moved" };
      case "Enter": {
        const chosen = this.selected;
        if (!chosen) return { kind: "moved" };
        return { kind: "insert", command: chosen.command, run: e.ctrlKey };
      }
      default:
        return null;
    }
  }

  askClear(ask: boolean): void {
    this.confirming = ask;
    this.changed();
  }

  // After the confirmation: the server's lines removed; the number removed, or null when refused.
  async clear(): Promise<number | null> {
    this.busy = true;
    this.changed();
    try {
      const removed = await this.backend.historyClear(this.serverId);
      this.entries = [];
      this.at = 0;
      this.error = null;
      return removed;
    } catch (e) {
      this.error = decodeError(e);
      return null;
    } finally {
      this.busy = false;
      this.confirming = false;
      this.changed();
    }
  }

}
