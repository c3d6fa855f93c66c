// The import wizard's state, outside its components so that it outlives the screen and the lock
// screen: the source, the preview and its rows, the options, the run and its report, and the
// batches recorded since the application started ("Recent imports").
import type { ImportPreview, InventoryFormat, InventorySource, Server } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { handle, request } from "../../components/inventory_hub";
import { buildRows, chooseRow, DEFAULT_OPTIONS, FORMAT_SOURCE, runImport, setAction, summaryText, undoText, type ImportOptions, type Row, type RowAction, type RunCounts, type RunReport } from "./plan";
import { previewSshConfig } from "./ssh_config";
import { watchServersFile } from "./servers_file";

export type Source = { kind: "file"; path: string } | { kind: "ssh_config"; path: string } | { kind: "tailscale" };

export interface RecentImport {
  batchId: string;
  format: InventoryFormat;
  // The servers the batch created (what an undo removes).
  count: number;
  // What the import did, as its summary counts it.
  counts: RunCounts;
  at: string; // ISO time of the import
  undo: string | null; // the last undo's summary or refusal
}

export interface WizardView {
  phase: "source" | "loading" | "preview" | "running" | "done";
  source: Source | null;
  sources: InventorySource[];
  preview: ImportPreview | null;
  rows: Row[];
  // Patterns of the config that name no single host, listed but not offered.
  skippedPatterns: string[];
  options: ImportOptions;
  error: CommandError | null;
  progress: { done: number; total: number } | null;
  report: RunReport | null;
  summary: string | null;
  undo: string | null;
  recent: RecentImport[];
}

const STORAGE_KEY = "klv.recentImports";

function isRecentImport(r: unknown): r is RecentImport {
  const v = r as Partial<RecentImport> | null;
  const c = v?.counts as Partial<RunCounts> | undefined;
  return (
    typeof v?.batchId === "string" &&
    typeof v.format === "string" &&
    typeof c === "object" &&
    c !== null &&
    [c.added, c.updated, c.unchanged, c.kept, c.failed].every((n) => typeof n === "number")
  );
}

function loadRecent(): RecentImport[] {
  try {
    const value: unknown = JSON.parse(sessionStorage.getItem(STORAGE_KEY) ?? "[]");
    return Array.isArray(value) ? value.filter(isRecentImport) : [];
  } catch {
    return [];
  }
}

export function sourceLabel(source: Source | null): string {
  if (!source) return "";
  if (source.kind === "tailscale") return "the tailnet";
  return source.path;
}

export class ImportWizard {
  private view: WizardView;
  private readonly listeners = new Set<(view: WizardView) => void>();
  private servers: Server[] = [];

  constructor(private readonly client: Client) {
    this.view = {
      phase: "source",
      source: null,
      sources: [],
      preview: null,
      rows: [],
      skippedPatterns: [],
      options: { ...DEFAULT_OPTIONS },
      error: null,
      progress: null,
      report: null,
      summary: null,
      undo: null,
      recent: loadRecent(),
    };
  }

  get current(): WizardView {
    return this.view;
  }

  subscribe(fn: (view: WizardView) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  async loadSources(): Promise<void> {
    try {
      this.set({ sources: await this.client.call("inventory_import_sources") });
    } catch (e) {
      this.set({ error: decodeError(e) });
    }
  }

  reset(): void {
    this.set({ phase: "source", source: null, preview: null, rows: [], error: null, progress: null, report: null, summary: null, undo: null, skippedPatterns: [] });
  }

  // Reads the source into a preview; its refusal is kept for a retry.
  async open(source: Source): Promise<void> {
    this.set({ phase: "loading", source, preview: null, rows: [], error: null, report: null, summary: null, undo: null, progress: null, skippedPatterns: [] });
    try {
      const servers = this.client.call("servers_list");
      let preview: ImportPreview;
      let skipped: string[] = [];
      if (source.kind === "file") preview = await this.client.call("inventory_import_preview", { path: source.path });
      else if (source.kind === "tailscale") preview = await this.client.call("inventory_import_tailscale");
      else {
        const built = await previewSshConfig(this.client, source.path);
        preview = built.preview;
        skipped = built.patterns.filter((p) => !built.preview.candidates.some((c) => c.name === p));
      }
      this.servers = await servers;
      this.set({ phase: "preview", preview, rows: buildRows(preview, this.servers), skippedPatterns: skipped });
    } catch (e) {
      this.set({ phase: "source", error: decodeError(e) });
    }
  }

  retry(): Promise<void> {
    return this.view.source ? this.open(this.view.source) : Promise.resolve();
  }

  choose(index: number, chosen: boolean): void {
    this.set({ rows: chooseRow(this.view.rows, index, chosen) });
  }

  chooseAll(chosen: boolean): void {
    let rows = this.view.rows;
    for (const r of rows) rows = chooseRow(rows, r.index, chosen);
    this.set({ rows });
  }

  setAction(index: number, action: RowAction): void {
    this.set({ rows: setAction(this.view.rows, index, action) });
  }

  setOptions(options: Partial<ImportOptions>): void {
    this.set({ options: { ...this.view.options, ...options } });
  }

  async run(): Promise<RunReport | null> {
    const preview = this.view.preview;
    if (!preview || this.view.phase !== "preview") return null;
    this.set({ phase: "running", progress: { done: 0, total: 0 }, error: null });
    const report = await runImport(this.client, preview.format, this.view.rows, this.view.options, (done, total) => this.set({ progress: { done, total } }));
    let recent = this.view.recent;
    if (report.batchId) {
      const counts: RunCounts = { added: report.added, updated: report.updated, unchanged: report.unchanged, kept: report.kept, failed: report.failed };
      recent = [{ batchId: report.batchId, format: preview.format, count: report.addedIds.length, counts, at: new Date().toISOString(), undo: null }, ...recent];
      this.storeRecent(recent);
    }
    this.set({ phase: "done", report, recent, summary: summaryText(report) + (report.recordError ? `; the import was not recorded for undo: ${report.recordError}` : "") });
    if (report.added + report.updated > 0) request("inventoryChanged", { reason: `import from ${FORMAT_SOURCE[preview.format]}` });
    return report;
  }

  // Undoes a recorded batch: this run's, or one of the recent ones.
  async undo(batchId: string): Promise<string> {
    let text: string;
    try {
      text = undoText(await this.client.call("inventory_import_undo", { batchId }));
      request("inventoryChanged", { reason: "undo of an import" });
    } catch (e) {
      text = decodeError(e).message;
    }
    const recent = this.view.recent.map((r) => (r.batchId === batchId ? { ...r, undo: text } : r));
    this.storeRecent(recent);
    this.set({ recent, undo: this.view.report?.batchId === batchId ? text : this.view.undo });
    return text;
  }

  // The saved servers a row of the report stands for.
  importedIds(): string[] {
    return (this.view.report?.rows ?? []).flatMap((r) => (r.kind !== "failed" && r.serverId ? [r.serverId] : []));
  }

  private storeRecent(recent: RecentImport[]): void {
    try {
      sessionStorage.setItem(STORAGE_KEY, JSON.stringify(recent));
    } catch {
      // Without storage the list lives as long as the page.
    }
  }

  private set(part: Partial<WizardView>): void {
    this.view = { ...this.view, ...part };
    for (const fn of this.listeners) fn(this.view);
  }
}

// ---- routing: the one wizard of a window, and the servers file the desktop hands over ----

let wizard: ImportWizard | null = null;

export function importWizard(client: Client): ImportWizard {
  return (wizard ??= new ImportWizard(client));
}

// Routes "open the import" requests (a menu, the servers file) to the wizard and its screen.
export function routeImportRequests(client: Client, openScreen: () => void): () => void {
  return handle("openImport", (r) => {
    openScreen();
    const w = importWizard(client);
    if (r.path) void w.open({ kind: "file", path: r.path });
    else if (w.current.phase === "done") w.reset();
  });
}

// The requests and the servers file together, as a window that holds the wizard from its start.
export function routeImports(client: Client, openScreen: () => void, fail: (e: unknown) => void): () => void {
  const off = routeImportRequests(client, openScreen);
  const unwatch = watchServersFile(client, fail);
  return () => {
    off();
    unwatch();
  };
}
