// The editor's tabs without the page: one tab per open server file, what `sftp_text_open` gave
// (the text with its version, or why it cannot be edited), the unsaved mark, the saves with the
// version the tab holds, and the answers to a conflict. The text itself lives in the tab's view
// once there is one (`attach`), so that a keystroke in a large file copies nothing.
import type { TextVersion } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError } from "../../bridge/errors";
import type { EditorMode } from "../../components/codemirror/codemirror_loader";
import { readTextOpen, readTextSave, type TextOpen, type TextSave } from "./replies";
import { Notifier } from "../../components/page_model";

export type LineSeparator = "\n" | "\r\n";
export type TabState = "loading" | "text" | "too_large" | "binary" | "not_utf8" | "failed";
export type ConflictChoice = "overwrite" | "reload" | "copy" | "keep";

// The separator of the first line break; LF for a file without one.
export function lineSeparatorOf(text: string): LineSeparator {
  const at = text.indexOf("\n");
  return at > 0 && text[at - 1] === "\r" ? "\r\n" : "\n";
}

export function separatorName(separator: LineSeparator): string {
  return separator === "\r\n" ? "CRLF" : "LF";
}

const MODES: Record<string, EditorMode> = {
  json: "json",
  yaml: "yaml",
  yml: "yaml",
  sh: "shell",
  bash: "shell",
  zsh: "shell",
  ini: "properties",
  conf: "properties",
  cfg: "properties",
  properties: "properties",
  env: "properties",
  toml: "toml",
  py: "python",
  js: "javascript",
  mjs: "javascript",
  ts: "javascript",
  xml: "xml",
  html: "xml",
  svg: "xml",
  diff: "diff",
  patch: "diff",
  sql: "sql",
};

// The highlighting a file gets from its name.
export function modeOf(path: string): EditorMode {
  const name = path.slice(path.lastIndexOf("/") + 1).toLowerCase();
  if (name === "dockerfile" || name.startsWith("dockerfile.")) return "dockerfile";
  if (name.endsWith(".bashrc") || name === ".profile") return "shell";
  if (path.includes("/nginx/") && name.endsWith(".conf")) return "nginx";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? (MODES[name.slice(dot + 1)] ?? "plain") : "plain";
}

export function sizeLabel(bytes: number): string {
  const units = ["bytes", "KiB", "MiB", "GiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${bytes} bytes`;
  return `${Number.isInteger(value) ? value : value.toFixed(1)} ${units[unit]}`;
}

export function tooLargeText(size: number, limit: number): string {
  return `${sizeLabel(size)} is more than the ${sizeLabel(limit)} the editor opens (Settings → Editor)`;
}

export const CONFLICT_TEXT = "This file changed on the server since you opened it.";
export const RELOAD_WARNING = "Your changes in this tab are lost.";

export interface EditorTab {
  key: string;
  serverId: string;
  serverName: string;
  path: string;
  state: TabState;
  version: TextVersion | null;
  separator: LineSeparator;
  mode: EditorMode;
  dirty: boolean;
  saving: boolean;
  // The conflict dialog is open for this tab.
  conflict: boolean;
  error: CommandError | null;
  size: number | null;
  limit: number | null;
  lastSaved: number | null;
  // The text as opened, until a view holds it.
  text: string;
  // Bumped when the text is replaced from the server (a reload), so that the view takes it.
  generation: number;
  // When the open was asked, answered and its first lines painted (for the window benchmark).
  marks: { asked: number; replied: number | null; shown: number | null };
}

export interface TextSource {
  text(): string;
}

function asError(e: unknown): CommandError {
  return e instanceof CommandError ? e : new CommandError("internal.unexpected", String(e));
}

export class EditorModel extends Notifier {
  tabs: EditorTab[] = [];
  active: string | null = null;
  // The tab whose close waits for an answer (it has unsaved changes).
  closing: string | null = null;
  private readonly sources = new Map<string, TextSource>();
  // The text as last opened or saved, against which a save finds that nothing changed.
  private readonly stored = new Map<string, string>();
  private counter = 0;

  constructor(
    private readonly client: Client,
    private readonly now: () => number = () => Date.now(),
  ) {
    super();
  }

  tab(key: string | null): EditorTab | null {
    return this.tabs.find((t) => t.key === key) ?? null;
  }
  activeTab(): EditorTab | null {
    return this.tab(this.active);
  }

  // Opens the file in a tab of its own, or shows the tab it already has.
  async open(serverId: string, serverName: string, path: string): Promise<EditorTab> {
    const existing = this.tabs.find((t) => t.serverId === serverId && t.path === path);
    if (existing) {
      this.active = existing.key;
      this.changed();
      return existing;
    }
    this.counter += 1;
    const tab: EditorTab = {
      key: `edit-${this.counter}`,
      serverId,
      serverName,
      path,
      state: "loading",
      version: null,
      separator: "\n",
      mode: modeOf(path),
      dirty: false,
      saving: false,
      conflict: false,
      error: null,
      size: null,
      limit: null,
      lastSaved: null,
      text: "",
      generation: 0,
      marks: { asked: performance.now(), replied: null, shown: null },
    };
    this.tabs = [...this.tabs, tab];
    this.active = tab.key;
    this.changed();
    await this.load(tab);
    return tab;
  }

  private async load(tab: EditorTab): Promise<void> {
    try {
      const opened = readTextOpen(await this.client.call("sftp_text_open", { serverId: tab.serverId, path: tab.path }));
      tab.marks.replied = performance.now();
      this.take(tab, opened);
    } catch (e) {
      tab.state = "failed";
      tab.error = asError(e);
    }
    this.changed();
  }

  private take(tab: EditorTab, opened: TextOpen): void {
    tab.error = null;
    if (opened.kind === "text") {
      tab.state = "text";
      tab.text = opened.content;
      this.stored.set(tab.key, opened.content);
      tab.version = opened.version;
      tab.size = opened.version.size;
      tab.separator = lineSeparatorOf(opened.content);
      tab.dirty = false;
      tab.generation += 1;
    } else if (opened.kind === "too_large") {
      tab.state = "too_large";
      tab.size = opened.size;
      tab.limit = opened.limit;
    } else {
      tab.state = opened.kind;
    }
  }

  // The tab's view holds its text from now on.
  attach(key: string, source: TextSource | null): void {
    if (source) this.sources.set(key, source);
    else this.sources.delete(key);
  }

  text(key: string): string {
    const tab = this.tab(key);
    if (!tab) return "";
    return this.sources.get(key)?.text() ?? tab.text;
  }

  // The view's text changed (every edit, so nothing here copies it).
  edited(key: string): void {
    const tab = this.tab(key);
    if (!tab || tab.dirty) return;
    tab.dirty = true;
    this.changed();
  }

  // Without a view (the tests): the text itself.
  setText(key: string, text: string): void {
    const tab = this.tab(key);
    if (!tab) return;
    tab.text = text;
    this.edited(key);
  }

  // "unchanged": the text is the one last opened or saved, so nothing is written (an overwrite
  // after a conflict is always written).
  async save(key: string, overwrite = false): Promise<TextSave["kind"] | "failed" | "unchanged" | null> {
    const tab = this.tab(key);
    if (!tab || tab.state !== "text" || !tab.version || tab.saving) return null;
    const content = this.text(key);
    if (!overwrite && content === this.stored.get(key)) {
      if (tab.dirty) {
        tab.dirty = false;
        this.changed();
      }
      return "unchanged";
    }
    tab.saving = true;
    tab.error = null;
    this.changed();
    try {
      const saved = readTextSave(await this.client.call("sftp_text_save", { serverId: tab.serverId, path: tab.path, content, expected: tab.version, overwrite }));
      if (saved.kind === "conflict") {
        tab.conflict = true;
        return "conflict";
      }
      tab.version = saved.version;
      tab.size = saved.version.size;
      tab.text = content;
      this.stored.set(key, content);
      tab.conflict = false;
      tab.lastSaved = this.now();
      // Edits made while the save was under way are not in it.
      tab.dirty = this.text(key) !== content;
      return "saved";
    } catch (e) {
      // The text and the unsaved mark stay; the backend's message says why.
      tab.error = asError(e);
      return "failed";
    } finally {
      tab.saving = false;
      this.changed();
    }
  }

  // One of the conflict dialog's answers. "copy" puts the tab's text on the clipboard and keeps
  // the dialog; "reload" is asked first by the page ("Your changes in this tab are lost.").
  async resolve(key: string, choice: ConflictChoice): Promise<void> {
    const tab = this.tab(key);
    if (!tab) return;
    if (choice === "copy") {
      await this.client.call("clipboard_write_text", { text: this.text(key) });
      return;
    }
    tab.conflict = false;
    this.changed();
    if (choice === "overwrite") await this.save(key, true);
    else if (choice === "reload") await this.reload(key);
  }

  async reload(key: string): Promise<void> {
    const tab = this.tab(key);
    if (!tab) return;
    try {
      this.take(tab, readTextOpen(await this.client.call("sftp_text_open", { serverId: tab.serverId, path: tab.path })));
    } catch (e) {
      tab.error = asError(e);
    }
    this.changed();
  }

  // Closes a saved tab at once; a tab with unsaved changes asks first (`closing`).
  close(key: string, confirmed = false): boolean {
    const tab = this.tab(key);
    if (!tab) return false;
    if (tab.dirty && !confirmed) {
      this.closing = key;
      this.changed();
      return false;
    }
    const at = this.tabs.indexOf(tab);
    this.tabs = this.tabs.filter((t) => t !== tab);
    this.sources.delete(key);
    this.stored.delete(key);
    if (this.closing === key) this.closing = null;
    if (this.active === key) this.active = this.tabs[Math.min(at, this.tabs.length - 1)]?.key ?? null;
    this.changed();
    return true;
  }

  cancelClose(): void {
    this.closing = null;
    this.changed();
  }

  select(key: string): void {
    if (!this.tab(key)) return;
    this.active = key;
    this.changed();
  }

  snapshot(): Record<string, unknown> {
    return {
      active: this.active,
      closing: this.closing,
      tabs: this.tabs.map((t) => ({
        key: t.key,
        serverId: t.serverId,
        path: t.path,
        state: t.state,
        text: t.state === "text" ? this.text(t.key) : null,
        dirty: t.dirty,
        version: t.version,
        separator: separatorName(t.separator),
        saving: t.saving,
        conflict: t.conflict,
        error: t.error?.message ?? null,
        size: t.size,
        limit: t.limit,
        lastSaved: t.lastSaved,
        marks: t.marks,
      })),
    };
  }
}

let shared: EditorModel | null = null;
// The window's one editor, which outlives its screen and the lock screen.
export function editorModel(client: Client): EditorModel {
  shared ??= new EditorModel(client);
  return shared;
}
