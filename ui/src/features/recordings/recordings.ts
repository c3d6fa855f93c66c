// The Recordings screen without its view: the texts of the header and the rows, the filter, the
// keys, and the list's state with its export and delete steps.
import type { RecordingList, RecordingSummary } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";
import type { ToastKind } from "../../components/context";
import { localTime } from "../../components/dates";
import { recordingText } from "../../components/names";
import { Notifier } from "../../components/page_model";

export const SHARE_REQUIRED_TEXT = "Your organization requires recordings of production servers to be shared and kept";
export const STOP_FIRST_TEXT = "Stop the recording before deleting it.";

// The text of a plain member whose organisation made no vault for them yet.
export function noVaultText(org: string): string {
  return `${org} has no vault for you yet: an owner or admin sets it up when they give you access to a server. Ask them, then try again.`;
}

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

// "512 B", "1.5 KiB", "12 KiB", "500 MiB", "2 GiB": binary units, as the storage cap is counted.
export function sizeText(bytes: number): string {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${bytes} B`;
  const shown = value < 10 && Math.round(value * 10) % 10 !== 0 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${units[unit]}`;
}

// "0:07", "12:30", "1:02:03", to the nearest second.
export function durationText(secs: number): string {
  const whole = Math.max(0, Math.round(Number.isFinite(secs) ? secs : 0));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// The kind as the operator calls it; a local shell names its shell.
export function kindLabel(r: Pick<RecordingSummary, "kind" | "shell">): string {
  switch (r.kind) {
    case "ssh":
      return "SSH";
    case "serial":
      return "serial";
    case "telnet":
      return "telnet";
    case "local":
      return r.shell ? `local shell (${r.shell})` : "local shell";
    default:
      return r.kind;
  }
}

// The header: "{n} recordings · {total} of {cap} · kept {days} days · recording is {policy}", and
// the organisation's sharing rule when it holds.
export function headerLines(list: RecordingList): { summary: string; share: string | null } {
  const summary = [
    plural(list.recordings.length, "recording", "recordings"),
    `${sizeText(list.total_bytes)} of ${sizeText(list.cap_bytes)}`,
    `kept ${plural(list.retention_days, "day", "days")}`,
    `recording is ${list.policy}`,
  ].join(" · ");
  return { summary, share: list.share_required ? SHARE_REQUIRED_TEXT : null };
}

export interface RowText {
  title: string;
  kind: string;
  server: string;
  started: string;
  duration: string;
  size: string;
  // "part 2" for a later part, else null.
  part: string | null;
  // "3 bookmarks", or null without any.
  bookmarks: string | null;
  // "recording now" while the recorder still writes it.
  active: string | null;
}

export function rowText(r: RecordingSummary): RowText {
  return {
    title: r.title,
    kind: kindLabel(r),
    server: r.server_name ?? "",
    started: localTime(r.started_at),
    duration: durationText(r.duration_secs),
    size: sizeText(r.size_bytes),
    part: r.part >= 2 ? `part ${r.part}` : null,
    bookmarks: r.bookmarks.length > 0 ? plural(r.bookmarks.length, "bookmark", "bookmarks") : null,
    active: r.active ? "recording now" : null,
  };
}

// Every word of the filter must be found, ignoring case, in the title, the server's name or the
// kind (its label or its stored name).
export function matchesFilter(r: RecordingSummary, filter: string): boolean {
  const words = filter.toLocaleLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return true;
  const fields = [r.title, r.server_name ?? "", kindLabel(r), r.kind].map((f) => f.toLocaleLowerCase());
  return words.every((w) => fields.some((f) => f.includes(w)));
}

export function filterRows(rows: readonly RecordingSummary[], filter: string): RecordingSummary[] {
  return rows.filter((r) => matchesFilter(r, filter));
}

export function deleteQuestion(r: RecordingSummary): string {
  return `Delete the recording ${recordingText(r)}? Its bookmarks go with it. This cannot be undone.`;
}

export type ExportFormat = "cast" | "txt";

function two(n: number): string {
  return String(n).padStart(2, "0");
}

// "{title} {started}.cast" or ".txt", as a name the save dialog can propose: the start in local
// time without colons, and no slash or control character from the title.
export function exportName(r: Pick<RecordingSummary, "title" | "started_at">, format: ExportFormat): string {
  const title = r.title.replace(/[\u0000-\u001f\u007f]/g, "").replace(/\//g, "-").trim() || "recording";
  const d = new Date(r.started_at);
  const started = Number.isNaN(d.getTime())
    ? r.started_at.replace(/[/:]/g, "-")
    : `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}-${two(d.getMinutes())}-${two(d.getSeconds())}`;
  return `${title} ${started}.${format}`;
}

export const EXPORT_DIALOG: Record<ExportFormat, { title: string; filter: { name: string; patterns: string[] } }> = {
  cast: { title: "Export the recording as asciicast", filter: { name: "Asciicast recordings", patterns: ["*.cast"] } },
  txt: { title: "Export the recording as text", filter: { name: "Text files", patterns: ["*.txt", "*.log"] } },
};

// What the model needs of the frame's shell.
export interface RecordingsHost {
  client: Client;
  toast(kind: ToastKind, text: string, error?: CommandError): void;
  fail(error: unknown): void;
  track<T>(label: string, work: Promise<T>): Promise<T>;
}

export interface DeleteAsk {
  row: RecordingSummary;
  busy: boolean;
  error: CommandError | null;
}

// The list as the screen shows it: loaded on opening, again on the policy event and after each
// change; the filter, the selected row (kept by id across loads), and the delete question.
export class RecordingsModel extends Notifier {
  list: RecordingList | null = null;
  error: CommandError | null = null;
  filter = "";
  selected: string | null = null;
  asking: DeleteAsk | null = null;
  // Why sharing a row failed, shown on that row until it is tried again.
  shareErrors: Record<string, string> = {};
  sharing: string | null = null;
  private loads = 0;

  constructor(
    private readonly host: RecordingsHost,
    private readonly play: (row: RecordingSummary, rows: readonly RecordingSummary[]) => void,
  ) {
    super();
  }

  // Loads the list and follows the policy event; returns the function that stops following.
  start(): () => void {
    const off = this.host.client.on("session-recording-policy-applied", () => void this.load());
    void this.load();
    return off;
  }

  get rows(): RecordingSummary[] {
    return filterRows(this.list?.recordings ?? [], this.filter);
  }

  // The selected row among the shown ones.
  get current(): RecordingSummary | null {
    return this.rows.find((r) => r.id === this.selected) ?? null;
  }

  // Shares the recording with the organisation; a refusal stays on its row.
  async share(row: RecordingSummary): Promise<void> {
    if (this.sharing) return;
    this.sharing = row.id;
    const { [row.id]: _old, ...rest } = this.shareErrors;
    this.shareErrors = rest;
    this.changed();
    try {
      await this.host.client.call("session_recording_share", { recordingId: row.id });
      this.host.toast("info", `${row.title} is shared with ${this.list?.share?.org_name ?? "your organization"}.`);
    } catch (e) {
      this.shareErrors = { ...this.shareErrors, [row.id]: decodeError(e).message };
    }
    this.sharing = null;
    await this.load();
  }

  // Only the answer to the latest request is shown.
  async load(): Promise<void> {
    const mine = ++this.loads;
    try {
      const list = await this.host.client.call("session_recordings_list");
      if (mine !== this.loads) return;
      this.list = list;
      this.error = null;
    } catch (e) {
      if (mine !== this.loads) return;
      this.error = decodeError(e);
    }
    this.changed();
  }

  setFilter(text: string): void {
    this.filter = text;
    this.changed();
  }

  select(id: string): void {
    this.selected = id;
    this.changed();
  }

  // A key on the list (or, for the arrows and Enter, in the filter field): true when it was used.
  key(key: string, inFilter: boolean): boolean {
    const rows = this.rows;
    const at = rows.findIndex((r) => r.id === this.selected);
    if (key === "ArrowDown" || key === "ArrowUp") {
      if (rows.length === 0) return true;
      const next = at < 0 ? (key === "ArrowDown" ? 0 : rows.length - 1) : Math.min(rows.length - 1, Math.max(0, at + (key === "ArrowDown" ? 1 : -1)));
      this.select(rows[next]!.id);
      return true;
    }
    const row = at < 0 ? null : rows[at]!;
    if (key === "Enter") {
      if (row) this.playRow(row);
      return row !== null;
    }
    if (key === "Delete" && !inFilter) {
      if (row) this.askDelete(row);
      return row !== null;
    }
    return false;
  }

  playRow(row: RecordingSummary): void {
    this.play(row, this.list?.recordings ?? [row]);
  }

  async exportAs(row: RecordingSummary, format: ExportFormat): Promise<void> {
    try {
      const dialog = EXPORT_DIALOG[format];
      const path = await this.host.client.saveFile({ title: dialog.title, suggestedName: exportName(row, format), filters: [dialog.filter] });
      if (path === null) return;
      await this.host.track("Exporting the recording", this.host.client.call("session_recording_export", { recordingId: row.id, path, format }));
      this.host.toast("success", `Exported to ${path}`);
    } catch (e) {
      this.host.fail(e);
    }
  }

  // A recording being written cannot be deleted: its row says why instead of asking.
  askDelete(row: RecordingSummary): void {
    if (row.active) {
      this.host.toast("info", STOP_FIRST_TEXT);
      return;
    }
    this.asking = { row, busy: false, error: null };
    this.changed();
  }

  cancelDelete(): void {
    this.asking = null;
    this.changed();
  }

  // A refusal stays in the question as the backend gave it; the list is read again either way,
  // since a refusal may come from a recording that has changed or gone meanwhile.
  async confirmDelete(): Promise<void> {
    const ask = this.asking;
    if (!ask || ask.busy) return;
    this.asking = { ...ask, busy: true, error: null };
    this.changed();
    try {
      await this.host.client.call("session_recording_delete", { recordingId: ask.row.id });
      if (this.asking?.row.id === ask.row.id) this.asking = null;
    } catch (e) {
      if (this.asking?.row.id === ask.row.id) this.asking = { row: ask.row, busy: false, error: decodeError(e) };
    }
    this.changed();
    await this.load();
  }

}
