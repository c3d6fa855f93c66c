// The Incidents screen's data apart from its views: the list with its filters, the new-incident
// form (filled from an alert or a diagnosis), the open incident with its status moves, notes and
// timeline filters, the collections from servers (for an incident or on their own), and the
// incidents colleagues shared. The model outlives the screen and the lock screen.
import type { CrossHostView, Incident, IncidentDetail, SharedIncident, SharedIncidentDetail, SourceReport, TimelineEntry } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";
import type { AlertSource, DiagnosisSource } from "../../components/incident_hub";
import { Notifier } from "../../components/page_model";

export const FOCUS_RELOAD_MS = 2000;
export const NOTE_LIMIT = 8000;
export const SERVER_LIMIT = 20;
export const STATUSES = ["open", "investigating", "mitigated", "resolved"] as const;
export const SEVERITIES = ["critical", "high", "medium", "low"] as const;

export interface Move {
  to: string;
  label: string;
}

// The moves the status graph allows from a status, as the page's buttons.
export function allowedMoves(status: string): Move[] {
  switch (status) {
    case "open":
      return [
        { to: "investigating", label: "Start investigating" },
        { to: "mitigated", label: "Mark mitigated" },
        { to: "resolved", label: "Resolve" },
      ];
    case "investigating":
      return [
        { to: "mitigated", label: "Mark mitigated" },
        { to: "resolved", label: "Resolve" },
      ];
    case "mitigated":
      return [
        { to: "investigating", label: "Start investigating" },
        { to: "resolved", label: "Resolve" },
      ];
    case "resolved":
      return [{ to: "investigating", label: "Reopen" }];
    default:
      return [];
  }
}

// Characters as the backend counts them: Unicode scalar values, spaces included.
export function noteLength(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

export function sourceText(incident: Pick<Incident, "source" | "source_ref">): string {
  if (incident.source === "alert") return "from an alert";
  if (incident.source === "recipe") return `from a diagnosis: ${incident.source_ref ?? ""}`;
  return "by hand";
}

// "web-1, db-1 +3": the first two names and how many more.
export function serversText(names: readonly string[]): string {
  const shown = names.slice(0, 2).join(", ");
  return names.length > 2 ? `${shown} +${names.length - 2}` : shown;
}

export type KindGroup = "alerts" | "health" | "diagnoses" | "runbooks" | "audit" | "notes";

export const KIND_GROUPS: readonly { id: KindGroup; label: string }[] = [
  { id: "alerts", label: "Alerts" },
  { id: "health", label: "Health" },
  { id: "diagnoses", label: "Diagnoses" },
  { id: "runbooks", label: "Runbooks" },
  { id: "audit", label: "Audit" },
  { id: "notes", label: "Notes and status" },
];

export function kindGroup(kind: string): KindGroup | null {
  switch (kind) {
    case "alert":
    case "alert_ack":
      return "alerts";
    case "health":
    case "services":
      return "health";
    case "evidence":
    case "diagnosis":
      return "diagnoses";
    case "runbook":
      return "runbooks";
    case "audit":
      return "audit";
    case "note":
    case "status":
      return "notes";
    default:
      return null;
  }
}

export interface TimelineFilter {
  groups: ReadonlySet<KindGroup>; // empty: every kind
  serverId: string; // "": every server
}

export function filterTimeline(entries: readonly TimelineEntry[], filter: TimelineFilter): TimelineEntry[] {
  return entries.filter((e) => {
    if (filter.serverId !== "" && e.server_id !== filter.serverId) return false;
    if (filter.groups.size === 0) return true;
    const g = kindGroup(e.kind);
    return g !== null && filter.groups.has(g);
  });
}

const RANKS = ["health", "services", "alert", "evidence", "diagnosis", "alert_ack", "audit", "runbook", "status", "note"];

export function kindRank(kind: string): number {
  const i = RANKS.indexOf(kind);
  return i < 0 ? RANKS.length : i;
}

// The backend's timeline order: the time to the millisecond (unreadable last), the kind's rank,
// then the id byte by byte.
export function compareEntries(a: Pick<TimelineEntry, "at" | "kind" | "id">, b: Pick<TimelineEntry, "at" | "kind" | "id">): number {
  const ms = (at: string) => {
    const t = Date.parse(at);
    return Number.isNaN(t) ? Number.MAX_SAFE_INTEGER : t;
  };
  const d = ms(a.at) - ms(b.at);
  if (d !== 0) return d < 0 ? -1 : 1;
  const r = kindRank(a.kind) - kindRank(b.kind);
  if (r !== 0) return r;
  return bytesCompare(a.id, b.id);
}

function bytesCompare(a: string, b: string): number {
  const x = new TextEncoder().encode(a);
  const y = new TextEncoder().encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]! < y[i]! ? -1 : 1;
  return x.length - y.length;
}

// "server clock +5.2 s" for an offset in milliseconds.
export function offsetText(ms: number): string {
  const s = Math.round(Math.abs(ms) / 100) / 10;
  return `server clock ${ms < 0 && s > 0 ? "-" : "+"}${s.toFixed(1)} s`;
}

export interface ListFilter {
  status: string;
  severity: string;
  serverId: string;
}

export function filterIncidents(list: readonly Incident[], f: ListFilter): Incident[] {
  return list.filter((i) => (f.status === "" || i.status === f.status) && (f.severity === "" || i.severity === f.severity) && (f.serverId === "" || i.server_ids.includes(f.serverId)));
}

// A local date and time of an <input type="datetime-local"> as RFC 3339 with the local offset;
// empty stays empty ("now").
export function localInputToRfc3339(value: string): string {
  if (value.trim() === "") return "";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  const pad = (n: number) => String(Math.trunc(Math.abs(n))).padStart(2, "0");
  const off = -d.getTimezoneOffset();
  const sign = off < 0 ? "-" : "+";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${sign}${pad(off / 60)}:${pad(off % 60)}`;
}

export interface NewForm {
  title: string;
  severity: string;
  owner: string;
  serverIds: string[];
  startedAt: string; // local date and time, "" for now
  alert: AlertSource | null;
  diagnosis: DiagnosisSource | null;
}

export function newForm(source: { alert?: AlertSource; diagnosis?: DiagnosisSource } = {}): NewForm {
  const alert = source.alert ?? null;
  const diagnosis = source.diagnosis ?? null;
  const title = alert ? alert.message : diagnosis ? `${diagnosis.recipe}${diagnosis.cause ? `: ${diagnosis.cause}` : ""}` : "";
  const first = alert?.serverId ?? diagnosis?.serverId;
  return { title, severity: "", owner: "", serverIds: first ? [first] : [], startedAt: "", alert, diagnosis };
}

// The server the form was opened from, which stays first and cannot be removed.
export function fixedServer(form: NewForm): string | null {
  return form.alert?.serverId ?? form.diagnosis?.serverId ?? null;
}

export function formInput(form: NewForm) {
  const owner = form.owner.trim();
  return {
    title: form.title,
    severity: form.severity,
    owner: owner === "" ? null : owner,
    server_ids: form.serverIds,
    started_at: form.alert || form.diagnosis ? null : localInputToRfc3339(form.startedAt),
    alert_id: form.alert?.alertId ?? null,
    recipe_run_id: form.diagnosis?.runId ?? null,
  };
}

export const COLLECT_SERVER_LIMIT = 10;
export const OFFSET_FLAG_MS = 2000;
const MINUTE = 60_000;

// A local "YYYY-MM-DDTHH:MM:SS" for a datetime-local field.
export function localInput(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// The incident's window for a collection: 30 minutes before its start to 15 minutes after its
// resolution, or now while it is unresolved.
export function incidentWindow(incident: Pick<Incident, "started_at" | "resolved_at">, now: number): { from: number; to: number } {
  const start = Date.parse(incident.started_at);
  const resolved = incident.resolved_at ? Date.parse(incident.resolved_at) : NaN;
  return { from: start - 30 * MINUTE, to: Number.isNaN(resolved) ? now : Math.min(now, resolved + 15 * MINUTE) };
}

// What one source gave, in words.
export function sourceStateText(s: Pick<SourceReport, "state" | "message" | "events">): string {
  const message = s.message ?? "";
  switch (s.state) {
    case "ok":
      return "ok";
    case "limited":
      return "200 lines, older ones left out";
    case "timed_out":
      return "timed out";
    case "unavailable":
      return `not installed: ${message}`;
    case "failed":
      return `failed: ${message}`;
    case "stopped":
      return "stopped";
    default:
      return s.state;
  }
}

// The host's clock offset, flagged from 2 s either way.
export function hostOffsetText(ms: number | null): { text: string; flagged: boolean } {
  if (ms === null) return { text: "clock unknown", flagged: false };
  return { text: offsetText(ms), flagged: Math.abs(ms) >= OFFSET_FLAG_MS };
}

// The incident's timeline and a collected one as one list, in the backend's order; an entry
// present in both is shown once.
export function mergeTimelines(a: readonly TimelineEntry[], b: readonly TimelineEntry[]): TimelineEntry[] {
  const seen = new Set<string>();
  const out: TimelineEntry[] = [];
  for (const e of [...a, ...b]) {
    if (seen.has(e.id)) continue;
    seen.add(e.id);
    out.push(e);
  }
  return out.sort(compareEntries);
}

function newRunId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `run-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// One collection from servers: its form, the run while it goes on, its result.
export class Collection {
  serverIds: string[] = [];
  from = "";
  to = "";
  runId: string | null = null;
  startedAt = 0;
  result: CrossHostView | null = null;
  error: CommandError | null = null;
  merged = false;

  constructor(
    private readonly client: Client,
    private readonly changed: () => void,
    private readonly now: () => number,
  ) {}

  get running(): boolean {
    return this.runId !== null;
  }

  setServers(ids: readonly string[]): void {
    this.serverIds = [...ids];
  }
  setWindow(from: number, to: number): void {
    this.from = localInput(from);
    this.to = localInput(to);
  }

  elapsedSeconds(): number {
    return this.running ? Math.max(0, Math.floor((this.now() - this.startedAt) / 1000)) : 0;
  }

  async collect(): Promise<void> {
    if (this.running) return;
    const runId = newRunId();
    this.runId = runId;
    this.startedAt = this.now();
    this.error = null;
    this.changed();
    try {
      const view = await this.client.call("cross_host_collect", {
        runId,
        serverIds: this.serverIds,
        from: localInputToRfc3339(this.from),
        to: localInputToRfc3339(this.to),
      });
      if (this.runId === runId) {
        this.result = view;
        this.merged = false;
      }
    } catch (e) {
      if (this.runId === runId) this.error = decodeError(e);
    }
    if (this.runId === runId) this.runId = null;
    this.changed();
  }

  async cancel(): Promise<void> {
    const runId = this.runId;
    if (!runId) return;
    try {
      await this.client.call("diagnostics_cancel", { runId });
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
    }
  }

  state() {
    return { running: this.running, runId: this.runId, serverIds: this.serverIds, from: this.from, to: this.to, error: this.error, merged: this.merged };
  }
}

export type Tab = "incidents" | "timeline" | "shared";

export class IncidentsModel extends Notifier {
  tab: Tab = "incidents";
  list: readonly Incident[] = [];
  loaded = false;
  error: CommandError | null = null;
  filter: ListFilter = { status: "", severity: "", serverId: "" };
  selected = 0;
  form: NewForm | null = null;
  formError: CommandError | null = null;
  saving = false;
  detail: IncidentDetail | null = null;
  detailError: CommandError | null = null;
  note = "";
  noteError: CommandError | null = null;
  timelineFilter: { groups: Set<KindGroup>; serverId: string } = { groups: new Set(), serverId: "" };
  openNote: string | null = null; // the id of the note shown whole
  editing: { title: string; severity: string; owner: string; serverIds: string[] } | null = null;
  editError: CommandError | null = null;
  confirmDelete = false;
  addingDiagnosis: DiagnosisSource | null = null;
  shared: readonly SharedIncident[] = [];
  sharedLoaded = false;
  sharedDetail: SharedIncidentDetail | null = null;
  sharedError: CommandError | null = null;
  // The collection of the open incident, and the Server timeline tab's own.
  readonly incidentCollection: Collection;
  readonly serverTimeline: Collection;
  private collectionFor: string | null = null;
  // The last reply of the list or of an incident's page, and its first frame after (the window
  // benchmark reads them under automation).
  marks: { what: "list" | "page"; replied: number; rendered: number | null } | null = null;
  private lastLoad = -Infinity;

  constructor(
    readonly client: Client,
    private readonly now: () => number = () => Date.now(),
  ) {
    super();
    this.incidentCollection = new Collection(client, () => this.changed(), now);
    this.serverTimeline = new Collection(client, () => this.changed(), now);
    const hour = 60 * MINUTE;
    this.serverTimeline.setWindow(now() - hour, now());
  }

  shown(): Incident[] {
    return filterIncidents(this.list, this.filter);
  }

  async load(): Promise<void> {
    try {
      this.list = await this.client.call("incidents_list");
      this.mark("list");
      this.loaded = true;
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    }
    this.lastLoad = this.now();
    this.changed();
  }

  focused(): Promise<void> | null {
    return this.now() - this.lastLoad >= FOCUS_RELOAD_MS ? this.load() : null;
  }

  setTab(tab: Tab): void {
    this.tab = tab;
    const t = this.serverTimeline;
    if (tab === "timeline" && !t.running && !t.result) t.setWindow(this.now() - 60 * MINUTE, this.now());
    this.changed();
    if (tab === "shared") void this.loadShared();
  }

  startNew(source: { alert?: AlertSource; diagnosis?: DiagnosisSource } = {}): void {
    this.form = newForm(source);
    this.formError = null;
    this.changed();
  }
  cancelNew(): void {
    this.form = null;
    this.formError = null;
    this.changed();
  }

  async create(): Promise<void> {
    if (!this.form || this.saving) return;
    this.saving = true;
    this.changed();
    try {
      const detail = await this.client.call("incident_create", { input: formInput(this.form) });
      this.form = null;
      this.formError = null;
      this.show(detail);
      await this.load();
    } catch (e) {
      this.formError = decodeError(e);
    }
    this.saving = false;
    this.changed();
  }

  private mark(what: "list" | "page"): void {
    this.marks = { what, replied: typeof performance !== "undefined" ? performance.now() : 0, rendered: null };
  }

  private show(detail: IncidentDetail): void {
    this.mark("page");
    this.detail = detail;
    this.detailError = null;
    // Another incident's collection form starts from that incident; a running one goes on.
    const c = this.incidentCollection;
    if (this.collectionFor !== detail.incident.id && !c.running) {
      this.collectionFor = detail.incident.id;
      c.setServers(detail.incident.server_ids.slice(0, COLLECT_SERVER_LIMIT));
      const w = incidentWindow(detail.incident, this.now());
      c.setWindow(w.from, w.to);
      c.result = null;
      c.error = null;
      c.merged = false;
    }
    this.changed();
  }

  // The incident's timeline, or merged with the collected one when asked.
  shownTimeline(): TimelineEntry[] {
    const own = this.detail?.timeline ?? [];
    const c = this.incidentCollection;
    const base = c.merged && c.result ? mergeTimelines(own, c.result.timeline) : own;
    return filterTimeline(base, this.timelineFilter);
  }

  async open(id: string): Promise<void> {
    this.editing = null;
    this.confirmDelete = false;
    this.openNote = null;
    try {
      this.show(await this.client.call("incident_get", { id }));
    } catch (e) {
      this.detailError = decodeError(e);
      this.changed();
    }
  }
  close(): void {
    this.detail = null;
    this.editing = null;
    this.confirmDelete = false;
    this.changed();
    void this.load();
  }

  // A change of the open incident: its reply is the new detail; the list is read again.
  private async change(run: () => Promise<IncidentDetail>, onError: (e: CommandError) => void): Promise<boolean> {
    try {
      this.show(await run());
      void this.load();
      return true;
    } catch (e) {
      onError(decodeError(e));
      this.changed();
      return false;
    }
  }

  move(to: string): Promise<boolean> {
    const id = this.detail?.incident.id;
    if (!id) return Promise.resolve(false);
    return this.change(
      () => this.client.call("incident_set_status", { id, status: to }),
      (e) => (this.detailError = e),
    );
  }

  async addNote(): Promise<void> {
    const id = this.detail?.incident.id;
    if (!id) return;
    const ok = await this.change(
      () => this.client.call("incident_add_note", { id, text: this.note }),
      (e) => (this.noteError = e),
    );
    if (ok) {
      this.note = "";
      this.noteError = null;
      this.changed();
    }
  }

  startEdit(): void {
    const i = this.detail?.incident;
    if (!i) return;
    this.editing = { title: i.title, severity: i.severity, owner: i.owner ?? "", serverIds: [...i.server_ids] };
    this.editError = null;
    this.changed();
  }
  async saveEdit(): Promise<void> {
    const id = this.detail?.incident.id;
    const e = this.editing;
    if (!id || !e) return;
    const ok = await this.change(
      () => this.client.call("incident_update", { id, input: { title: e.title, severity: e.severity, owner: e.owner.trim() === "" ? null : e.owner.trim(), server_ids: e.serverIds } }),
      (err) => (this.editError = err),
    );
    if (ok) {
      this.editing = null;
      this.changed();
    }
  }

  async remove(): Promise<void> {
    const id = this.detail?.incident.id;
    if (!id) return;
    try {
      await this.client.call("incident_delete", { id });
      this.detail = null;
      this.confirmDelete = false;
      await this.load();
    } catch (e) {
      this.detailError = decodeError(e);
      this.confirmDelete = false;
      this.changed();
    }
  }

  async addDiagnosisTo(id: string): Promise<void> {
    const run = this.addingDiagnosis;
    if (!run) return;
    const ok = await this.change(
      () => this.client.call("incident_add_recipe", { id, recipeRunId: run.runId }),
      (e) => (this.detailError = e),
    );
    if (ok) {
      this.addingDiagnosis = null;
      this.changed();
    }
  }

  timeline(): TimelineEntry[] {
    return this.shownTimeline();
  }

  async loadShared(): Promise<void> {
    try {
      this.shared = await this.client.call("incidents_shared_list");
      this.sharedLoaded = true;
      this.sharedError = null;
    } catch (e) {
      this.sharedError = decodeError(e);
    }
    this.changed();
  }
  async openShared(itemId: string): Promise<void> {
    try {
      this.sharedDetail = await this.client.call("incident_shared_get", { itemId });
      this.sharedError = null;
    } catch (e) {
      this.sharedError = decodeError(e);
    }
    this.changed();
  }
}

let model: IncidentsModel | null = null;

// The page's one model; it reads again on focus once its last read is 2 s old.
export function incidentsModel(client: Client): IncidentsModel {
  if (model && model.client === client) return model;
  const m = new IncidentsModel(client);
  model = m;
  if (typeof window !== "undefined") {
    window.addEventListener("focus", () => {
      if (m.loaded) void m.focused();
    });
  }
  return m;
}
