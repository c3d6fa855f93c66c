// The SFTP pane's search of the shown folder, by name, by text inside files, or both. Each search
// runs under a fresh run id, which Cancel names; the hits replace the listing until "Back to
// folder". Only the latest search's answer is shown.
import type { SearchHit, SearchResult } from "@klv/commands";
import type { Client } from "../../../bridge/client";
import { CommandError } from "../../../bridge/errors";
import { Notifier } from "../../../components/page_model";

export type SearchPhase = "idle" | "running" | "done" | "failed";

// Under which field a refusal shows: the backend names "request" for both patterns, so the text
// tells them apart; everything else shows under the whole search.
export function refusalField(error: CommandError): "name" | "content" | "search" {
  if (error.context.field !== "request") return "search";
  if (error.message.startsWith("the name")) return "name";
  if (error.message.startsWith("the text")) return "content";
  return "search";
}

export function stoppedText(stopped: SearchResult["stopped"]): string | null {
  if (stopped === "cancelled") return "Stopped: cancelled";
  if (stopped === "timed_out") return "Stopped: the search took longer than 2 minutes";
  return null;
}

export const TRUNCATED_TEXT = "500 shown; more matched";

// The folder and the name of a hit, for "open its folder with the hit selected".
export function hitPlace(hit: SearchHit): { folder: string; name: string } {
  const path = hit.path.length > 1 ? hit.path.replace(/\/+$/, "") : hit.path;
  const at = path.lastIndexOf("/");
  if (at <= 0) return { folder: "/", name: path.slice(at + 1) };
  return { folder: path.slice(0, at), name: path.slice(at + 1) };
}

export class SearchModel extends Notifier {
  name = "";
  content = "";
  phase: SearchPhase = "idle";
  // The folder the hits are from, and the run the page is waiting for.
  folder: string | null = null;
  runId: string | null = null;
  hits: SearchHit[] = [];
  truncated = false;
  stopped: SearchResult["stopped"] = null;
  error: CommandError | null = null;
  // The fields are shown in the pane's toolbar.
  barOpen = false;
  // The hits replace the listing while this is true.
  showing = false;
  cursor = 0;
  // When the latest answer came and when its rows were painted (for the window benchmark).
  marks: { replied: number | null; shown: number | null } = { replied: null, shown: null };
  private serial = 0;

  constructor(
    private readonly client: Client,
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {
    super();
  }

  openBar(open = true): void {
    this.barOpen = open;
    this.changed();
  }

  setName(text: string): void {
    this.name = text;
    this.changed();
  }
  setContent(text: string): void {
    this.content = text;
    this.changed();
  }

  async run(serverId: string, folder: string): Promise<void> {
    const serial = ++this.serial;
    const runId = this.newId();
    this.runId = runId;
    this.folder = folder;
    this.phase = "running";
    this.error = null;
    this.hits = [];
    this.truncated = false;
    this.stopped = null;
    this.cursor = 0;
    this.showing = true;
    this.marks = { replied: null, shown: null };
    this.changed();
    try {
      const result = await this.client.call("sftp_search", { serverId, runId, request: { path: folder, name: this.name, content: this.content } });
      if (serial !== this.serial) return;
      this.hits = result.hits;
      this.truncated = result.truncated;
      this.stopped = result.stopped;
      this.phase = "done";
      this.marks.replied = performance.now();
    } catch (e) {
      if (serial !== this.serial) return;
      this.error = e instanceof CommandError ? e : new CommandError("internal.unexpected", String(e));
      this.phase = "failed";
      // A refusal of the fields keeps the folder in view, the text under the fields.
      if (this.error.code === "validation.invalid_value") this.showing = false;
    } finally {
      if (serial === this.serial) this.runId = null;
      this.changed();
    }
  }

  // Tells the running search to stop; its answer brings the hits so far.
  async cancel(): Promise<boolean> {
    const runId = this.runId;
    if (!runId || this.phase !== "running") return false;
    return this.client.call("sftp_search_cancel", { runId });
  }

  // Back to the listing; a running search is told to stop.
  back(): void {
    if (this.phase === "running") void this.cancel().catch(() => undefined);
    this.showing = false;
    this.changed();
  }

  moveCursor(delta: number): void {
    if (this.hits.length === 0) return;
    this.cursor = Math.max(0, Math.min(this.hits.length - 1, this.cursor + delta));
    this.changed();
  }

  hitAtCursor(): SearchHit | null {
    return this.hits[this.cursor] ?? null;
  }

  snapshot(): Record<string, unknown> {
    return {
      name: this.name,
      content: this.content,
      phase: this.phase,
      folder: this.folder,
      runId: this.runId,
      showing: this.showing,
      barOpen: this.barOpen,
      hits: this.hits.map((h) => ({ path: h.path, is_dir: h.is_dir })),
      truncated: this.truncated,
      stopped: this.stopped,
      error: this.error?.message ?? null,
      cursor: this.cursor,
      marks: this.marks,
    };
  }
}

let shared: SearchModel | null = null;
// The window's one search, which outlives the Files screen and the lock screen.
export function searchModel(client: Client): SearchModel {
  shared ??= new SearchModel(client);
  return shared;
}
