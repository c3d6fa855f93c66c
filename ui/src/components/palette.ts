// The command palette's list: every action the page offers and every saved server, found by the
// words typed.
import type { Server } from "@klv/commands";

export interface Action {
  id: string;
  title: string;
  group: string;
  shortcut?: string;
  // Shown beside the title and found like it: a server's host, folder and tags.
  detail?: string;
  // What Enter does, named while the action is selected.
  hint?: string;
  // A second way to run it, with another key, named beside the hint.
  alternate?: { key: string; label: string; run(): void | Promise<void> };
  run(): void | Promise<void>;
}

// Actions whose title, group and detail hold every typed word (in any order, case ignored), those
// whose title starts with the first word first.
export function matchActions(actions: readonly Action[], query: string): Action[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return [...actions];
  const scored: { action: Action; score: number; index: number }[] = [];
  actions.forEach((action, index) => {
    const title = action.title.toLowerCase();
    const haystack = `${title} ${action.group.toLowerCase()} ${action.detail?.toLowerCase() ?? ""}`;
    if (!words.every((w) => haystack.includes(w))) return;
    const score = title.startsWith(words[0]!) ? 0 : title.includes(` ${words[0]!}`) ? 1 : 2;
    scored.push({ action, score, index });
  });
  scored.sort((a, b) => a.score - b.score || a.index - b.index);
  return scored.map((s) => s.action);
}

// The key that opens a server's editor from the palette (as in the server tree).
export const EDIT_KEY = "Ctrl+E";

export interface ServerOpeners {
  terminal(server: Server): void;
  editor(server: Server): void;
}

// A server as the palette lists it: Enter opens a terminal on it (the editor for a server without
// SSH), Ctrl+E its editor.
export function serverActions(servers: readonly Server[], open: ServerOpeners): Action[] {
  return servers.map((server) => {
    const folder = server.group_name?.trim() ?? "";
    const detail = [server.host, folder, server.tags.join(", ")].filter((part) => part !== "").join(" · ");
    const base = { id: `server-${server.id}`, title: server.name, group: "Server", detail };
    if (!server.protocols.includes("ssh")) return { ...base, hint: "opens the editor", run: () => open.editor(server) };
    return {
      ...base,
      hint: "opens a terminal",
      alternate: { key: EDIT_KEY, label: "opens the editor", run: () => open.editor(server) },
      run: () => open.terminal(server),
    };
  });
}
