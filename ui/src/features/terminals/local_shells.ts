// Shells on this computer in the terminal tabs: what the picker offers, the pane a new local
// shell gets, and the local tabs the main window has moved out to other windows.
//
// A local shell has no row in the session history, so once the window that shows it is gone,
// nothing else could find it again. Hence local shells open only in the main window, and the
// main window keeps the local panes it moves out: when that window closes, it takes them back.
import type { LocalShells } from "./terminal_backend";
import { newSessionId, readTerminalTabs, terminalTabPayload, type PaneSpec, type TermTab } from "./terminal_tabs";

// Where a local shell runs, as its title and the sessions panel name it.
export const THIS_COMPUTER = "this computer";
export const LOCAL_ONLY_HERE = "Shells on this computer open only in the main window.";

export interface ShellChoice {
  name: string;
  isDefault: boolean;
}

// The installed shells, the default first and the others in the order given.
export function shellChoices(list: LocalShells): ShellChoice[] {
  const others = list.shells.filter((name) => name !== list.defaultShell);
  return [{ name: list.defaultShell, isDefault: true }, ...others.map((name) => ({ name, isDefault: false }))];
}

// The name of the shell a program path runs: what follows its last "/" or "\".
export function shellName(shell: string): string {
  const trimmed = shell.trim();
  return trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
}

export function localTitle(name: string): string {
  return `${name} · ${THIS_COMPUTER}`;
}

// A new local shell's pane in the tab `tabKey`: `shell` as chosen, missing for the default, whose
// name (`defaultName`) its title shows.
export function localSpec(tabKey: string, shell: string | undefined, defaultName: string): PaneSpec {
  const spec: PaneSpec = { sessionId: newSessionId(tabKey, "local"), kind: "local", serverId: "", title: localTitle(shell ? shellName(shell) : defaultName) };
  if (shell) spec.shell = shell;
  return spec;
}

// Another pane of the same local shell as `from` (a split), in the tab `tabKey`.
export function sameShell(tabKey: string, from: PaneSpec): PaneSpec {
  const spec: PaneSpec = { sessionId: newSessionId(tabKey, "local"), kind: "local", serverId: "", title: from.title };
  if (from.shell) spec.shell = from.shell;
  return spec;
}

export function isLocal(spec: { kind?: string }): boolean {
  return spec.kind === "local";
}

// The tab with its local panes only; null when it has none.
function localPart(tab: TermTab): TermTab | null {
  const panes = tab.panes.filter(isLocal);
  if (panes.length === 0) return null;
  return { ...tab, panes, active: Math.min(tab.active, panes.length - 1) };
}

// The local tabs this window has moved out, by the window they went to. Kept in the window's
// sessionStorage (through `store`), so that a reload of the main window forgets none.
export class AwayTabs {
  private away = new Map<string, string[]>();

  constructor(private readonly store: { get(): string | null; set(text: string): void } = NO_STORE) {
    try {
      const value: unknown = JSON.parse(store.get() ?? "{}");
      if (typeof value === "object" && value !== null)
        for (const [label, payloads] of Object.entries(value as Record<string, unknown>))
          if (Array.isArray(payloads)) this.away.set(label, payloads.filter((p): p is string => typeof p === "string"));
    } catch {
      // Nothing readable was kept: nothing is away.
    }
  }

  // `tab` has gone to the window `label`: its local panes are remembered.
  // A pane that came back and goes out again belongs to its new window only.
  movedOut(label: string, tab: TermTab): void {
    const local = localPart(tab);
    if (!local) return;
    const ids = new Set(local.panes.map((p) => p.sessionId));
    for (const [other, payloads] of this.away) {
      const left = payloads.flatMap(readTerminalTabs).flatMap((t) => {
        const kept = { ...t, panes: t.panes.filter((p) => !ids.has(p.sessionId)) };
        return kept.panes.length > 0 ? [terminalTabPayload({ ...kept, active: Math.min(kept.active, kept.panes.length - 1) })] : [];
      });
      if (left.length > 0) this.away.set(other, left);
      else this.away.delete(other);
    }
    this.away.set(label, [...(this.away.get(label) ?? []), terminalTabPayload(local)]);
    this.save();
  }

  // The window `label` has closed: the local tabs it had from here, forgotten from now on.
  take(label: string): TermTab[] {
    const payloads = this.away.get(label);
    if (!payloads) return [];
    this.away.delete(label);
    this.save();
    return payloads.flatMap(readTerminalTabs);
  }

  get labels(): string[] {
    return [...this.away.keys()];
  }

  private save(): void {
    this.store.set(JSON.stringify(Object.fromEntries(this.away)));
  }
}

const NO_STORE = { get: () => null, set: () => undefined };

// The window's sessionStorage under `key`; a page without it keeps nothing.
export function sessionStore(key: string): { get(): string | null; set(text: string): void } {
  return {
    get: () => {
      try {
        return sessionStorage.getItem(key);
      } catch {
        return null;
      }
    },
    set: (text) => {
      try {
        sessionStorage.setItem(key, text);
      } catch {
        // Kept until the page reloads.
      }
    },
  };
}
