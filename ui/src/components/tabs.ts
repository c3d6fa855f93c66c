// The open tabs of a window, and the text form in which tabs move between windows (the backend
// carries it without reading it).
import type { ScreenId } from "./context";

export const SCREENS: readonly ScreenId[] = [
  "dashboard",
  "terminals",
  "recordings",
  "files",
  "servers",
  "server_editor",
  "audit",
  "policy",
  "preflight",
  "settings",
  "lock",
  "access",
  "ssh_config",
  "import",
  "network_tools",
  "mcp_servers",
  "editor",
  "tunnels",
  "server_tools",
  "runbooks",
  "approvals",
  "containers",
  "diagnostics",
  "checks",
  "health",
  "account",
  "sync",
  "snippets",
];

export interface Tab {
  key: string;
  screen: ScreenId;
}
export interface Tabs {
  open: Tab[];
  active: string | null;
}

export const NO_TABS: Tabs = { open: [], active: null };

let counter = 0;
function newKey(screen: ScreenId): string {
  counter += 1;
  return `${screen}-${counter}`;
}

// At most this many screen tabs stay open: a new one beyond them closes the oldest that holds no
// work of its own (the terminals, the editor's files and the player keep theirs).
export const MAX_TABS = 12;
const KEPT: readonly ScreenId[] = ["terminals", "editor", "player"];

// One tab per screen: opening a screen that is open already shows its tab.
export function openTab(tabs: Tabs, screen: ScreenId): Tabs {
  const existing = tabs.open.find((t) => t.screen === screen);
  if (existing) return { ...tabs, active: existing.key };
  const tab = { key: newKey(screen), screen };
  let open = [...tabs.open, tab];
  while (open.length > MAX_TABS) {
    const oldest = open.find((t) => t !== tab && !KEPT.includes(t.screen));
    if (!oldest) break;
    open = open.filter((t) => t !== oldest);
  }
  return { open, active: tab.key };
}

// Closing the shown tab shows its right neighbour, or its left one at the end.
export function closeTab(tabs: Tabs, key: string): Tabs {
  const at = tabs.open.findIndex((t) => t.key === key);
  if (at < 0) return tabs;
  const open = tabs.open.filter((t) => t.key !== key);
  if (tabs.active !== key) return { open, active: tabs.active };
  const next = open[Math.min(at, open.length - 1)];
  return { open, active: next ? next.key : null };
}

// The tab `step` places after (or before, when negative) the shown one, wrapping round.
export function cycleTab(tabs: Tabs, step: number): Tabs {
  if (tabs.open.length === 0) return tabs;
  const at = Math.max(0, tabs.open.findIndex((t) => t.key === tabs.active));
  const n = tabs.open.length;
  return { ...tabs, active: tabs.open[(((at + step) % n) + n) % n]!.key };
}

export function activeScreen(tabs: Tabs): ScreenId | null {
  return tabs.open.find((t) => t.key === tabs.active)?.screen ?? null;
}

// ---- moving tabs between windows ----

export const TABS_FORMAT = 1;
const FORMAT = TABS_FORMAT;

export function tabsPayload(screens: ScreenId[]): string {
  return JSON.stringify({ format: FORMAT, tabs: screens.map((screen) => ({ screen })) });
}

// The screens of a payload another window sent; what this page does not know is dropped.
export function readTabsPayload(text: string): ScreenId[] {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (typeof value !== "object" || value === null) return [];
  const { format, tabs } = value as { format?: unknown; tabs?: unknown };
  if (format !== FORMAT || !Array.isArray(tabs)) return [];
  const screens: ScreenId[] = [];
  for (const tab of tabs) {
    const screen = (tab as { screen?: unknown } | null)?.screen;
    if (typeof screen === "string" && (SCREENS as readonly string[]).includes(screen) && !screens.includes(screen as ScreenId))
      screens.push(screen as ScreenId);
  }
  return screens;
}

// "detached-" and 1 to 48 lower-case letters, digits or dashes: the labels the backend opens.
export function detachedLabel(uuid: string): string {
  return `detached-${uuid.toLowerCase().replace(/[^a-z0-9-]/g, "").slice(0, 48)}`;
}
