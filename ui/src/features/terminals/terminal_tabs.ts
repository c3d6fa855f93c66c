// The terminal tabs of a window: each holds one terminal or up to four panes split in rows and
// columns, each pane its own session. Kept in sessionStorage so that a reloaded page takes its
// sessions over again, and carried in the tabs payload when a tab moves to another window.
import { TABS_FORMAT } from "../../components/tabs";
import type { PaneKind } from "./terminal_backend";

export interface PaneSpec {
  sessionId: string;
  // Missing in tabs kept before there were other kinds: an SSH terminal.
  kind?: PaneKind;
  // Empty for a local shell.
  serverId: string;
  // A local shell's program as chosen; missing for the default.
  shell?: string;
  title: string;
  username?: string;
  sshInstead?: boolean;
  // A shell in this container of the server, in place of the login shell, and the container's
  // engine when the Containers screen named it.
  container?: string;
  engine?: string;
  // The pane's number among this window's terminals of the same server: the second is shown as
  // "web-1 (2)". Missing for the first.
  copy?: number;
  // The pane's "Notify when quiet" is on; missing when off.
  notifyQuiet?: true;
  // An AI agent opened the pane through AI Control; missing for the operator's own.
  agent?: true;
}

export type SplitDirection = "columns" | "rows";
export const MAX_PANES = 4;

export interface TermTab {
  key: string;
  panes: PaneSpec[];
  split: SplitDirection;
  active: number;
  // The name the operator gave the tab, shown in place of its first pane's title.
  name?: string;
}

export interface TermTabs {
  tabs: TermTab[];
  active: string | null;
}

export const NO_TERM_TABS: TermTabs = { tabs: [], active: null };

let counter = 0;
const TAB_KEY = /^term-[0-9a-z]{1,16}-[0-9]{1,12}$/;
export function newTabKey(): string {
  counter += 1;
  return `term-${Date.now().toString(36)}-${counter}`;
}

// A session's id names the tab it was opened in, so that whoever reads the sessions (an agent
// looking for "this tab's shell") can find a tab's terminals by their prefix: "{tab key}:{UUID}",
// and "local-{tab key}:{UUID}" for a shell on this computer.
export function newSessionId(tabKey: string, kind: PaneKind | undefined): string {
  return `${kind === "local" ? "local-" : ""}${tabKey}:${crypto.randomUUID()}`;
}

export function addTab(state: TermTabs, panes: PaneSpec[], split: SplitDirection = "columns", key: string = newTabKey()): TermTabs {
  const tab: TermTab = { key, panes: panes.slice(0, MAX_PANES), split, active: 0 };
  return { tabs: [...state.tabs, tab], active: tab.key };
}

export function activeTab(state: TermTabs): TermTab | null {
  return state.tabs.find((t) => t.key === state.active) ?? null;
}

export function tabOf(state: TermTabs, sessionId: string): TermTab | null {
  return state.tabs.find((t) => t.panes.some((p) => p.sessionId === sessionId)) ?? null;
}

// A new pane beside the tab's others; a tab holds at most four. The first split sets the direction.
export function splitTab(state: TermTabs, key: string, pane: PaneSpec, split: SplitDirection): TermTabs | null {
  const tab = state.tabs.find((t) => t.key === key);
  if (!tab || tab.panes.length >= MAX_PANES) return null;
  const next: TermTab = { ...tab, panes: [...tab.panes, pane], split: tab.panes.length === 1 ? split : tab.split, active: tab.panes.length };
  return { ...state, tabs: state.tabs.map((t) => (t.key === key ? next : t)), active: key };
}

// Removes a pane; a tab without panes goes, and its right neighbour (else its left) is shown.
export function removePane(state: TermTabs, sessionId: string): TermTabs {
  const tab = tabOf(state, sessionId);
  if (!tab) return state;
  const panes = tab.panes.filter((p) => p.sessionId !== sessionId);
  if (panes.length > 0) {
    const next = { ...tab, panes, active: Math.min(tab.active, panes.length - 1) };
    return { ...state, tabs: state.tabs.map((t) => (t.key === tab.key ? next : t)) };
  }
  return removeTab(state, tab.key);
}

export function removeTab(state: TermTabs, key: string): TermTabs {
  const at = state.tabs.findIndex((t) => t.key === key);
  if (at < 0) return state;
  const tabs = state.tabs.filter((t) => t.key !== key);
  if (state.active !== key) return { tabs, active: state.active };
  const next = tabs[Math.min(at, tabs.length - 1)];
  return { tabs, active: next ? next.key : null };
}

export function cycleTabs(state: TermTabs, step: number): TermTabs {
  if (state.tabs.length === 0) return state;
  const at = Math.max(0, state.tabs.findIndex((t) => t.key === state.active));
  const n = state.tabs.length;
  return { ...state, active: state.tabs[(((at + step) % n) + n) % n]!.key };
}

export function cyclePane(state: TermTabs, step: number): TermTabs {
  const tab = activeTab(state);
  if (!tab) return state;
  const n = tab.panes.length;
  const next = { ...tab, active: (((tab.active + step) % n) + n) % n };
  return { ...state, tabs: state.tabs.map((t) => (t.key === tab.key ? next : t)) };
}

export function focusPane(state: TermTabs, sessionId: string): TermTabs {
  const tab = tabOf(state, sessionId);
  if (!tab) return state;
  const next = { ...tab, active: tab.panes.findIndex((p) => p.sessionId === sessionId) };
  return { tabs: state.tabs.map((t) => (t.key === tab.key ? next : t)), active: tab.key };
}

// ---- titles ----

// A tab's own name is at most as long as a server's.
export const MAX_TAB_NAME = 200;

// The lowest number that no other terminal of the server in this window has: 1 for the first,
// and a number freed by a closed terminal is given again.
export function nextCopy(state: TermTabs, serverId: string, except?: string): number {
  const used = new Set<number>();
  for (const tab of state.tabs)
    for (const p of tab.panes) if (p.serverId === serverId && p.sessionId !== except) used.add(p.copy ?? 1);
  let n = 1;
  while (used.has(n)) n += 1;
  return n;
}

// A pane numbered for this window: its own number when no other terminal of the server has it.
export function numbered(state: TermTabs, spec: PaneSpec): PaneSpec {
  const { copy: _old, ...rest } = spec;
  const mine = spec.copy ?? 1;
  const taken = state.tabs.some((t) => t.panes.some((p) => p.serverId === spec.serverId && p.sessionId !== spec.sessionId && (p.copy ?? 1) === mine));
  const n = taken ? nextCopy(state, spec.serverId, spec.sessionId) : mine;
  return n > 1 ? { ...rest, copy: n } : rest;
}

// "web-1", and "web-1 (2)" for the second terminal of the server.
export function paneTitle(spec: PaneSpec, serverName: string): string {
  // A shell on this computer keeps the title it was opened with: "bash · this computer".
  if (spec.kind === "local") return spec.title;
  if (spec.container !== undefined) return `${serverName} · ${spec.container}`;
  return spec.copy !== undefined && spec.copy > 1 ? `${serverName} (${spec.copy})` : serverName;
}

// The tab's own name, or its first pane's title.
export function tabTitle(tab: TermTab, serverName: (serverId: string) => string): string {
  if (tab.name !== undefined) return tab.name;
  const first = tab.panes[0];
  return first ? paneTitle(first, serverName(first.serverId)) : "";
}

// The name typed for a tab: trimmed and cut to MAX_TAB_NAME characters; empty gives the tab its
// title back.
export function renameTab(state: TermTabs, key: string, typed: string): TermTabs {
  const name = [...typed.trim()].slice(0, MAX_TAB_NAME).join("");
  return {
    ...state,
    tabs: state.tabs.map((t) => {
      if (t.key !== key) return t;
      const { name: _old, ...rest } = t;
      return name === "" ? rest : { ...rest, name };
    }),
  };
}

// Rows and columns of a tab's grid: side by side or stacked, four as two by two.
export function gridShape(tab: TermTab): { cols: number; rows: number } {
  const n = tab.panes.length;
  if (n === 4) return { cols: 2, rows: 2 };
  return tab.split === "columns" ? { cols: n, rows: 1 } : { cols: 1, rows: n };
}

// ---- reading what was stored or sent ----

function readPane(value: unknown): PaneSpec | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.sessionId !== "string" || typeof v.serverId !== "string" || v.sessionId === "") return null;
  const pane: PaneSpec = { sessionId: v.sessionId, serverId: v.serverId, title: typeof v.title === "string" ? v.title : "" };
  if (typeof v.username === "string") pane.username = v.username;
  if (v.sshInstead === true) pane.sshInstead = true;
  if (typeof v.container === "string" && v.container !== "") pane.container = v.container;
  if (pane.container !== undefined && (v.engine === "docker" || v.engine === "podman")) pane.engine = v.engine;
  if (v.kind === "ssh" || v.kind === "local" || v.kind === "serial" || v.kind === "telnet") pane.kind = v.kind;
  if (typeof v.shell === "string" && v.shell !== "") pane.shell = v.shell;
  if (typeof v.copy === "number" && Number.isInteger(v.copy) && v.copy > 1 && v.copy <= 1000) pane.copy = v.copy;
  if (v.notifyQuiet === true) pane.notifyQuiet = true;
  if (v.agent === true) pane.agent = true;
  return pane;
}

function readTab(value: unknown): TermTab | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (!Array.isArray(v.panes)) return null;
  const panes = v.panes.map(readPane).filter((p): p is PaneSpec => p !== null).slice(0, MAX_PANES);
  if (panes.length === 0) return null;
  const split: SplitDirection = v.split === "rows" ? "rows" : "columns";
  const active = typeof v.active === "number" && v.active >= 0 && v.active < panes.length ? Math.floor(v.active) : 0;
  // The key stays with the tab across a reload or a move: its sessions' ids name it.
  const key = typeof v.key === "string" && TAB_KEY.test(v.key) ? v.key : newTabKey();
  const tab: TermTab = { key, panes, split, active };
  if (typeof v.name === "string") {
    const name = [...v.name.trim()].slice(0, MAX_TAB_NAME).join("");
    if (name !== "") tab.name = name;
  }
  return tab;
}

function tabRecord(tab: TermTab): Record<string, unknown> {
  const record: Record<string, unknown> = { kind: "terminal", key: tab.key, panes: tab.panes, split: tab.split, active: tab.active };
  if (tab.name !== undefined) record.name = tab.name;
  return record;
}

// The form kept in sessionStorage.
export function storeTabs(state: TermTabs): string {
  const active = state.tabs.findIndex((t) => t.key === state.active);
  return JSON.stringify({ format: TABS_FORMAT, tabs: state.tabs.map(tabRecord), active });
}

export function restoreTabs(text: string | null): TermTabs {
  if (!text) return NO_TERM_TABS;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return NO_TERM_TABS;
  }
  const v = (value ?? {}) as { format?: unknown; tabs?: unknown; active?: unknown };
  if (v.format !== TABS_FORMAT || !Array.isArray(v.tabs)) return NO_TERM_TABS;
  const tabs = dedupe(v.tabs.map(readTab).filter((t): t is TermTab => t !== null));
  const at = typeof v.active === "number" ? v.active : 0;
  return { tabs, active: tabs[Math.min(Math.max(at, 0), tabs.length - 1)]?.key ?? null };
}

// A session belongs to one pane only.
function dedupe(tabs: TermTab[]): TermTab[] {
  const seen = new Set<string>();
  const out: TermTab[] = [];
  for (const tab of tabs) {
    const panes = tab.panes.filter((p) => !seen.has(p.sessionId) && seen.add(p.sessionId));
    if (panes.length > 0) out.push({ ...tab, panes, active: Math.min(tab.active, panes.length - 1) });
  }
  return out;
}

// The payload that moves one terminal tab to another window.
export function terminalTabPayload(tab: TermTab): string {
  return JSON.stringify({ format: TABS_FORMAT, tabs: [tabRecord(tab)] });
}

// The terminal tabs of a payload another window sent.
export function readTerminalTabs(text: string): TermTab[] {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  const v = (value ?? {}) as { format?: unknown; tabs?: unknown };
  if (v.format !== TABS_FORMAT || !Array.isArray(v.tabs)) return [];
  return dedupe(v.tabs.filter((t) => (t as { kind?: unknown } | null)?.kind === "terminal").map(readTab).filter((t): t is TermTab => t !== null));
}
