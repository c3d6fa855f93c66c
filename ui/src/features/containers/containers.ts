// The Containers screen's logic: which changes ask first and when the operator types the server's
// name, the containers grouped by compose project with the filter, the log panel over a
// docker_logs channel (lines kept up to a limit, standard error marked, pause, clear, search,
// stop and cancel on close), the stats timer that samples only while shown and unlocked, the
// selection of dangling images, the age texts, and the names a hostile engine gives, shown escaped
// with their actions held back. Each server's state lives in one
// ContainersTab that outlives the screen, so a lock screen or another server's tab loses nothing.
import type { Container, DockerImage, StreamSummary } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";
import { isProduction } from "../../components/server_filter";
import { featureUsed } from "../../components/telemetry";

export type ContainerAction = "start" | "stop" | "restart" | "inspect";
export type ComposeAction = "up" | "stop" | "restart" | "pull";
export type Change =
  | { kind: "container"; action: ContainerAction; name: string }
  | { kind: "compose"; action: ComposeAction; name: string }
  | { kind: "remove_dangling"; count: number };

export interface Confirmation {
  // The question asked first, or null when the change runs at once.
  question: string | null;
  // The name the operator types before the change runs (a production server), or null.
  typeName: string | null;
  // What is sent as productionConfirmed once the question is answered.
  productionConfirmed: boolean;
}

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

// Stop and restart take a container away; compose up, stop and restart change a project; the
// removal deletes images. On a production server those need the typed name as well.
export function confirmation(change: Change, server: { name: string; environment: string }): Confirmation {
  const production = isProduction(server.environment);
  let asks = false;
  let question = "";
  if (change.kind === "container") {
    asks = change.action === "stop" || change.action === "restart";
    question = `${capital(change.action)} ${change.name} on ${server.name}?`;
  } else if (change.kind === "compose") {
    asks = change.action !== "pull";
    question = `${change.action === "up" ? "Bring up" : capital(change.action)} ${change.name} on ${server.name}?`;
  } else {
    asks = true;
    question = `Remove ${change.count} dangling image${change.count === 1 ? "" : "s"} on ${server.name}?`;
  }
  if (!asks) return { question: null, typeName: null, productionConfirmed: false };
  return { question, typeName: production ? server.name : null, productionConfirmed: production };
}

// The change may run: without a typed name at once, else once the name is typed exactly.
export function canConfirm(c: Confirmation, typed: string): boolean {
  return c.typeName === null || typed === c.typeName;
}

// A name as the page shows it: control characters (C0, DEL and C1, so ESC, BEL, CSI and line
// feeds among them) and the backslash written as escapes, so that what a hostile engine names a
// container reads as text and never moves, colours or splits a line.
export function shownName(name: string): string {
  return name.replace(/[\u0000-\u001f\u007f-\u009f\\]/g, (c) => {
    if (c === "\\") return "\\\\";
    if (c === "\n") return "\\n";
    if (c === "\r") return "\\r";
    if (c === "\t") return "\\t";
    return `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`;
  });
}

// Why the container actions cannot take this name, or null when they can: the backend's own
// rule for a container name (2 to 256 ASCII letters, digits, "_", "." and "-", starting with a
// letter or digit), which it would refuse after the click.
export function actionRefusal(name: string): string | null {
  if (/^[A-Za-z0-9][A-Za-z0-9_.-]{1,255}$/.test(name)) return null;
  if (/[\u0000-\u001f\u007f-\u009f]/.test(name)) return "Its name holds control characters, which the container actions do not accept.";
  return "Its name is not one the container actions accept (letters, digits and _.-).";
}

// The engines the operator can choose between, Docker first: those that answered and the one
// shown; none when there is only one.
export function engineChoices(inv: { engine: string | null; engines: readonly string[] }): string[] {
  const all = ["docker", "podman"].filter((e) => inv.engines.includes(e) || e === inv.engine);
  return all.length >= 2 ? all : [];
}

// The line that says the list is not the engine tried first, or null.
export function passedOverText(inv: { engine: string | null; passed_over: string | null }): string | null {
  if (!inv.passed_over || !inv.engine || inv.passed_over === inv.engine) return null;
  return `${inv.passed_over} did not answer, so this is ${inv.engine}'s list.`;
}

// The argument that sends a command to the engine shown (none before the inventory reads).
export function engineArg(engine: string | null | undefined): { engine?: string } {
  return engine ? { engine } : {};
}

// The line over a list that left rows out.
export function droppedText(count: number, list = "container list"): string {
  return count === 1
    ? `1 row of the engine's ${list} could not be read and is not shown.`
    : `${count} rows of the engine's ${list} could not be read and are not shown.`;
}

const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

export interface ProjectGroup {
  project: string | null; // null: containers of no project
  containers: Container[];
}

// The containers whose name, image or project holds every word of the filter, grouped by
// compose project in name order, the containers of no project last; the engine's order inside.
export function groupByProject(containers: readonly Container[], filter: string): ProjectGroup[] {
  const words = asciiLower(filter).split(/\s+/).filter((w) => w !== "");
  const kept = containers.filter((c) => {
    if (words.length === 0) return true;
    const hay = asciiLower(`${c.name} ${c.image} ${c.compose_project ?? ""}`);
    return words.every((w) => hay.includes(w));
  });
  const groups = new Map<string | null, Container[]>();
  for (const c of kept) {
    const key = c.compose_project;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key)!.push(c);
  }
  const named = [...groups.keys()].filter((k): k is string => k !== null).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const out: ProjectGroup[] = named.map((project) => ({ project, containers: groups.get(project)! }));
  if (groups.has(null)) out.push({ project: null, containers: groups.get(null)! });
  return out;
}

// "12 s ago", "5 min ago", "2 h ago", "3 d ago"; a time ahead of now reads as "just now".
export function ageText(atMs: number, nowMs: number): string {
  const secs = Math.floor((nowMs - atMs) / 1000);
  if (secs < 1) return "just now";
  if (secs < 60) return `${secs} s ago`;
  if (secs < 3600) return `${Math.floor(secs / 60)} min ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)} h ago`;
  return `${Math.floor(secs / 86400)} d ago`;
}

// The line above the update insights.
export function updatesAgeText(updates: { checked_at_ms: number; cached: boolean }, nowMs: number): string {
  const age = `checked ${ageText(updates.checked_at_ms, nowMs)}`;
  return updates.cached ? `cached · ${age}` : age;
}

export function bytesText(n: number | null): string {
  if (n === null) return "–";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function shortId(id: string): string {
  return id.replace(/^sha256:/, "").slice(0, 12);
}

// The dangling images the operator chose for removal, among those the last listing gave.
export class DanglingSelection {
  private chosen = new Set<string>();
  constructor(private images: readonly DockerImage[] = []) {}

  // A new listing keeps the choices that are still dangling images.
  update(images: readonly DockerImage[]): void {
    this.images = images;
    const still = new Set(images.filter((i) => i.dangling).map((i) => i.id));
    this.chosen = new Set([...this.chosen].filter((id) => still.has(id)));
  }
  dangling(): DockerImage[] {
    return this.images.filter((i) => i.dangling);
  }
  toggle(id: string): void {
    if (!this.dangling().some((i) => i.id === id)) return;
    if (this.chosen.has(id)) this.chosen.delete(id);
    else this.chosen.add(id);
  }
  selectAll(): void {
    this.chosen = new Set(this.dangling().map((i) => i.id));
  }
  clear(): void {
    this.chosen.clear();
  }
  has(id: string): boolean {
    return this.chosen.has(id);
  }
  // The full ids in the listing's order.
  ids(): string[] {
    return this.dangling()
      .filter((i) => this.chosen.has(i.id))
      .map((i) => i.id);
  }
  shortIds(): string[] {
    return this.ids().map(shortId);
  }
}

export const LOG_TAIL_DEFAULT = 200;
export const LOG_TAIL_MAX = 10000;
export const LOG_KEEP = 10000;

export interface LogLine {
  text: string;
  stderr: boolean;
}

export interface LogOptions {
  tail: number;
  since: string;
  follow: boolean;
}

// One container's log stream: the frames of its docker_logs channel as lines, at most LOG_KEEP
// kept, and the summary once the backend ends it. Stop and close both cancel the run.
export class LogPanel {
  lines: LogLine[] = [];
  summary: StreamSummary | null = null;
  error: CommandError | null = null;
  running = false;
  paused = false;
  search = "";
  runId: string | null = null;
  // The engine the logs are read from; null for the server's own pick.
  engine: string | null = null;
  private partial = { stdout: "", stderr: "" };
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly client: Client,
    readonly serverId: string,
    readonly container: string,
    private readonly newId: () => string = () => crypto.randomUUID(),
    private readonly keep = LOG_KEEP,
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  // Starts a stream with a new run id; a running one is cancelled first.
  async start(options: LogOptions): Promise<void> {
    if (this.running) await this.stop();
    const runId = this.newId();
    this.runId = runId;
    this.lines = [];
    this.partial = { stdout: "", stderr: "" };
    this.summary = null;
    this.error = null;
    this.running = true;
    this.changed();
    const args: { runId: string; serverId: string; container: string; tail: number; follow: boolean; since?: string; engine?: string } = {
      runId,
      serverId: this.serverId,
      container: this.container,
      tail: options.tail,
      follow: options.follow,
      ...engineArg(this.engine),
    };
    if (options.since.trim() !== "") args.since = options.since;
    featureUsed("logs");
    try {
      const { reply } = await this.client.stream("docker_logs", "events", args, {
        onFrame: (frame) => {
          if (this.runId === runId && frame.kind === "json") this.take(frame.value);
        },
      });
      if (this.runId === runId) this.summary = reply;
    } catch (e) {
      if (this.runId === runId) this.error = decodeError(e);
    } finally {
      if (this.runId === runId) {
        this.running = false;
        this.changed();
      }
    }
  }

  // One frame's JSON value: an output piece (a piece may end inside a line), or the summary.
  take(value: unknown): void {
    if (typeof value !== "object" || value === null) return;
    const { event, data } = value as { event?: unknown; data?: Record<string, unknown> };
    if (event === "output" && data && typeof data.text === "string") {
      const stream = data.stream === "stderr" ? "stderr" : "stdout";
      const parts = (this.partial[stream] + data.text).split("\n");
      this.partial[stream] = parts.pop()!;
      this.push(parts.map((text) => ({ text, stderr: stream === "stderr" })));
    } else if (event === "finished") {
      const rest: LogLine[] = [];
      if (this.partial.stdout !== "") rest.push({ text: this.partial.stdout, stderr: false });
      if (this.partial.stderr !== "") rest.push({ text: this.partial.stderr, stderr: true });
      this.partial = { stdout: "", stderr: "" };
      this.push(rest);
      if (data) this.summary = data as unknown as StreamSummary;
    }
  }

  private push(lines: LogLine[]): void {
    if (lines.length === 0) return;
    this.lines.push(...lines);
    if (this.lines.length > this.keep) this.lines.splice(0, this.lines.length - this.keep);
    this.changed();
  }

  // The lines shown: those holding the search text (case ignored).
  shown(): LogLine[] {
    const s = asciiLower(this.search.trim());
    if (s === "") return this.lines;
    return this.lines.filter((l) => asciiLower(l.text).includes(s));
  }

  setPaused(paused: boolean): void {
    this.paused = paused;
    this.changed();
  }
  setSearch(search: string): void {
    this.search = search;
    this.changed();
  }
  clear(): void {
    this.lines = [];
    this.changed();
  }

  // Asks the backend to end the run; its summary then arrives.
  async stop(): Promise<void> {
    if (!this.running || this.runId === null) return;
    try {
      await this.client.call("docker_logs_cancel", { runId: this.runId });
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
    }
  }

  // Closing the panel (or the tab) ends the stream too.
  close(): void {
    void this.stop();
    this.listeners.clear();
  }
}

export const STATS_EVERY_MS = 5000;

export interface Timers {
  every(fn: () => void, ms: number): () => void;
}
export const realTimers: Timers = {
  every(fn, ms) {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
};

// Samples docker_stats every 5 s while the stats are shown, the app is unlocked and the
// operator has not paused; one sample at a time.
export class StatsSampler {
  shown = false;
  locked = false;
  paused = false;
  // The engine sampled; null for the server's own pick.
  engine: string | null = null;
  last: import("@klv/commands").DockerStats | null = null;
  error: CommandError | null = null;
  private stopTimer: (() => void) | null = null;
  private inFlight = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly client: Client,
    readonly serverId: string,
    private readonly timers: Timers = realTimers,
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  active(): boolean {
    return this.shown && !this.locked && !this.paused;
  }

  set(change: { shown?: boolean; locked?: boolean; paused?: boolean }): void {
    const same = (Object.keys(change) as (keyof typeof change)[]).every((k) => this[k] === change[k]);
    // Views set this on every paint: nothing changed, nothing to tell them.
    if (same) return;
    const was = this.active();
    Object.assign(this, change);
    const now = this.active();
    if (now && !was) {
      void this.sample();
      this.stopTimer = this.timers.every(() => void this.sample(), STATS_EVERY_MS);
    } else if (!now && was) {
      this.stopTimer?.();
      this.stopTimer = null;
    }
    this.changed();
  }

  async sample(): Promise<void> {
    if (this.inFlight || !this.active()) return;
    this.inFlight = true;
    try {
      this.last = await this.client.call("docker_stats", { serverId: this.serverId, ...engineArg(this.engine) });
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    } finally {
      this.inFlight = false;
      this.changed();
    }
  }

  dispose(): void {
    this.stopTimer?.();
    this.stopTimer = null;
    this.listeners.clear();
  }
}
