// The Health screen's model, which outlives the screen and the lock screen: the chosen server,
// the range, the latest snapshot taken in this window, the live refresh, the recorded history as
// chart series with their breaks, and the disk forecasts in words.
import type { AppSettings, DiskForecast, HealthPoint, HealthSnapshot } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";

export type RangeId = "1h" | "6h" | "24h" | "7d";
export const RANGES: readonly { id: RangeId; label: string; secs: number }[] = [
  { id: "1h", label: "1 h", secs: 3600 },
  { id: "6h", label: "6 h", secs: 6 * 3600 },
  { id: "24h", label: "24 h", secs: 24 * 3600 },
  { id: "7d", label: "7 d", secs: 7 * 86400 },
];
// Samples are at least this far apart, and at most this many are kept per server.
export const SAMPLE_FLOOR_SECS = 30;
export const MAX_SAMPLES = 20160;
export const MIN_GAP_SECS = 90;
// History read again on focus when it was read longer ago than this.
export const FOCUS_REREAD_MS = 2000;

export function rangeSecs(range: RangeId): number {
  return RANGES.find((r) => r.id === range)?.secs ?? 86400;
}

// How many samples the range can hold at the sampling floor.
export function historyLimit(range: RangeId): number {
  return Math.min(MAX_SAMPLES, Math.ceil(rangeSecs(range) / SAMPLE_FLOOR_SECS));
}

// The backend's rule: 90 s, or twice the monitor's interval when it is on and that is longer.
export function continuityGap(settings: Pick<AppSettings, "background_health_enabled" | "background_health_interval_secs"> | null): number {
  if (!settings || !settings.background_health_enabled) return MIN_GAP_SECS;
  const twice = 2 * settings.background_health_interval_secs;
  return twice >= MIN_GAP_SECS + 1 ? twice : MIN_GAP_SECS;
}

export interface HistorySeries {
  x: number[];
  cpu: (number | null)[];
  mem: (number | null)[];
  swap: (number | null)[];
  load: (number | null)[];
  rx: (number | null)[];
  tx: (number | null)[];
  disk: (number | null)[];
  failed: (number | null)[];
}

// The longest spacing that is no hole: twice the samples' own usual spacing (the median of their
// distances), never below 90 s. It is judged from the samples, not from the monitor's interval
// now: samples stored every 2 minutes stay one line after the monitor was turned off.
export function spacingGap(times: readonly number[]): number {
  const apart: number[] = [];
  for (let i = 1; i < times.length; i++) apart.push(times[i]! - times[i - 1]!);
  if (apart.length === 0) return MIN_GAP_SECS;
  apart.sort((a, b) => a - b);
  const mid = Math.floor(apart.length / 2);
  const median = apart.length % 2 === 1 ? apart[mid]! : (apart[mid - 1]! + apart[mid]!) / 2;
  return Math.max(MIN_GAP_SECS, 2 * median);
}

// The samples inside the range ending now, oldest first, with a break (null in every series)
// between two samples farther apart than their spacing allows (`spacingGap`).
export function historySeries(points: readonly HealthPoint[], range: RangeId, nowMs: number): HistorySeries {
  const from = nowMs / 1000 - rangeSecs(range);
  const kept = points
    .map((p) => ({ p, t: Date.parse(p.sampled_at) / 1000 }))
    .filter(({ t }) => Number.isFinite(t) && t >= from)
    .sort((a, b) => a.t - b.t);
  const gapSecs = spacingGap(kept.map(({ t }) => t));
  const s: HistorySeries = { x: [], cpu: [], mem: [], swap: [], load: [], rx: [], tx: [], disk: [], failed: [] };
  const push = (t: number, p: HealthPoint | null) => {
    s.x.push(t);
    s.cpu.push(p ? p.cpu_percent : null);
    s.mem.push(p ? p.mem_percent : null);
    s.swap.push(p ? p.swap_percent : null);
    s.load.push(p ? p.load1 : null);
    s.rx.push(p ? p.net_rx_rate : null);
    s.tx.push(p ? p.net_tx_rate : null);
    s.disk.push(p ? p.max_disk_percent : null);
    s.failed.push(p ? p.failed_services : null);
  };
  let previous: number | null = null;
  for (const { p, t } of kept) {
    if (previous !== null && Math.trunc(t - previous) > gapSecs) push((previous + t) / 2, null);
    push(t, p);
    previous = t;
  }
  return s;
}

export function uptimeWords(secs: number): string {
  const days = Math.floor(secs / 86400);
  const hours = Math.floor((secs % 86400) / 3600);
  const minutes = Math.floor((secs % 3600) / 60);
  const parts: string[] = [];
  if (days) parts.push(`${days} day${days === 1 ? "" : "s"}`);
  if (hours) parts.push(`${hours} h`);
  if (minutes || parts.length === 0) parts.push(`${minutes} min`);
  return parts.join(" ");
}

export function kibText(kib: number): string {
  if (kib >= 1024 * 1024) return `${(kib / (1024 * 1024)).toFixed(1)} GiB`;
  if (kib >= 1024) return `${(kib / 1024).toFixed(1)} MiB`;
  return `${kib} KiB`;
}

const days = (d: number) => d.toFixed(2);

export interface ForecastWords {
  latest: string;
  full: string;
  ninety: string;
  confidence: string;
  growth: string;
  span: string;
  points: string;
}

export function forecastWords(f: DiskForecast): ForecastWords {
  const common = {
    latest: `${f.latest_percent.toFixed(2)} %`,
    span: `${f.span_hours.toFixed(1)} h`,
    points: String(f.hours_sampled),
    growth: f.slope_per_day === null ? "–" : `${f.slope_per_day >= 0 ? "+" : ""}${f.slope_per_day.toFixed(2)} points a day`,
    confidence: f.confidence ?? "–",
  };
  if (f.status === "insufficient_data")
    return { ...common, full: `not enough data yet (12 hourly points over 2 days needed; ${f.hours_sampled} over ${Math.floor(f.span_hours)} h so far)`, ninety: "–" };
  if (f.status === "not_growing") return { ...common, full: "not growing", ninety: "–" };
  return {
    ...common,
    full: f.days_to_100 === null ? "not full within a year" : f.days_to_100 === 0 ? "already full" : `full in about ${days(f.days_to_100)} days`,
    ninety: f.days_to_90 === null ? "not within a year" : f.days_to_90 === 0 ? "already over 90 %" : `90 % in about ${days(f.days_to_90)} days`,
  };
}

// The live refresh: health_collect again every `intervalMs` while `running()`; it stops on the
// first refusal or error and says why.
export interface LiveTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}
const REAL_TIMERS: LiveTimers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

export class LiveLoop {
  private handle: unknown = null;
  active = false;
  constructor(
    private readonly collect: () => Promise<void>,
    private readonly stopped: (error: CommandError | null) => void,
    private readonly timers: LiveTimers = REAL_TIMERS,
  ) {}
  start(intervalMs: number): void {
    if (this.active) return;
    this.active = true;
    const tick = async () => {
      this.handle = null;
      if (!this.active) return;
      try {
        await this.collect();
      } catch (e) {
        this.stop(decodeError(e));
        return;
      }
      if (this.active) this.handle = this.timers.set(() => void tick(), Math.max(500, intervalMs));
    };
    void tick();
  }
  stop(error: CommandError | null = null): void {
    if (!this.active) return;
    this.active = false;
    if (this.handle !== null) this.timers.clear(this.handle);
    this.handle = null;
    this.stopped(error);
  }
}

export class HealthModel {
  serverId: string | null = null;
  range: RangeId = "24h";
  // The latest snapshot taken in this window, per server; the backend keeps none.
  readonly snapshots = new Map<string, { snapshot: HealthSnapshot; tookMs: number; live: boolean }>();
  history: HealthPoint[] = [];
  historyOf: string | null = null;
  historyReadAt = 0;
  forecasts: DiskForecast[] = [];
  osNames: Record<string, string> = {};
  collecting = false;
  // A Stop asked of the collection in flight, until it answers.
  stopping = false;
  error: CommandError | null = null;
  // The run id of the collection in flight, which Stop names.
  private inFlight: string | null = null;
  // Live refreshes answered since the start.
  liveRuns = 0;
  readonly live: LiveLoop;
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly client: Client,
    private readonly now: () => number = () => Date.now(),
    timers?: LiveTimers,
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {
    this.live = new LiveLoop(
      () => this.collectOnce("health_collect"),
      (error) => {
        if (error) this.error = error;
        // Stopping live also stops the collection it has in flight.
        else void this.stop();
        this.changed();
      },
      timers,
    );
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }
  changed(): void {
    for (const fn of [...this.listeners]) fn();
  }

  snapshot(): { snapshot: HealthSnapshot; tookMs: number; live: boolean } | null {
    return (this.serverId && this.snapshots.get(this.serverId)) || null;
  }

  choose(id: string): void {
    if (id === this.serverId) return;
    this.live.stop();
    this.serverId = id;
    this.error = null;
    this.history = [];
    this.forecasts = [];
    this.changed();
    void this.read();
  }

  setRange(range: RangeId): void {
    if (range === this.range) return;
    this.range = range;
    this.changed();
    void this.read();
  }

  private async collectOnce(command: "health_collect" | "operator_health_collect"): Promise<void> {
    const id = this.serverId;
    if (!id) return;
    const started = this.now();
    const runId = this.newId();
    this.inFlight = runId;
    let snapshot: HealthSnapshot;
    try {
      snapshot = await this.client.call(command, { serverId: id, runId });
    } finally {
      if (this.inFlight === runId) {
        this.inFlight = null;
        this.stopping = false;
      }
    }
    this.snapshots.set(id, { snapshot, tookMs: this.now() - started, live: command === "health_collect" });
    if (command === "health_collect") this.liveRuns += 1;
    this.error = null;
    this.changed();
  }

  // Collect now: recorded, then the history and forecasts read again.
  async collect(): Promise<void> {
    if (!this.serverId || this.collecting) return;
    this.collecting = true;
    this.error = null;
    this.changed();
    try {
      await this.collectOnce("operator_health_collect");
      await this.read();
    } catch (e) {
      this.error = decodeError(e);
    } finally {
      this.collecting = false;
      this.changed();
    }
  }

  // Stops the collection in flight (a probe that does not end on the server, such as a df on a
  // dead mount); it then answers that it was stopped.
  async stop(): Promise<void> {
    const runId = this.inFlight;
    if (runId === null || this.stopping) return;
    this.stopping = true;
    this.changed();
    try {
      await this.client.call("health_collect_cancel", { runId });
    } catch (e) {
      this.stopping = false;
      this.error = decodeError(e);
      this.changed();
    }
  }

  toggleLive(intervalMs: number): void {
    if (this.live.active) this.live.stop();
    else {
      this.error = null;
      this.live.start(intervalMs);
    }
    this.changed();
  }

  // History (the range's worth at the sampling floor), forecasts and OS names.
  async read(): Promise<void> {
    const id = this.serverId;
    if (!id) return;
    this.historyReadAt = this.now();
    try {
      const [history, forecasts, names] = await Promise.all([
        this.client.call("health_history_list", { serverId: id, limit: historyLimit(this.range) }),
        this.client.call("health_disk_forecasts", { serverId: id }),
        this.client.call("health_os_names"),
      ]);
      if (this.serverId !== id) return;
      this.history = history;
      this.historyOf = id;
      this.forecasts = forecasts;
      this.osNames = names;
    } catch (e) {
      this.error = decodeError(e);
    }
    this.changed();
  }

  focused(): void {
    if (this.serverId && this.now() - this.historyReadAt > FOCUS_REREAD_MS) void this.read();
  }

  // What the window tests read.
  testView(): Record<string, unknown> {
    const taken = this.snapshot();
    return {
      serverId: this.serverId,
      range: this.range,
      collecting: this.collecting,
      stopping: this.stopping,
      live: this.live.active,
      liveRuns: this.liveRuns,
      collectedAt: taken?.snapshot.collected_at_ms ?? null,
      ratesAvailable: taken?.snapshot.rates_available ?? null,
      history: this.historyOf === this.serverId ? this.history.length : 0,
      forecasts: this.forecasts.length,
      error: this.error ? { code: this.error.code, message: this.error.message } : null,
    };
  }

  series(): HistorySeries {
    return historySeries(this.historyOf === this.serverId ? this.history : [], this.range, this.now());
  }
}

let model: HealthModel | null = null;

export function healthModel(client: Client): HealthModel {
  if (model && model.client === client) return model;
  const m = new HealthModel(client);
  model = m;
  if (typeof window !== "undefined") {
    window.addEventListener("focus", () => m.focused());
    window.addEventListener("blur", () => m.live.stop());
  }
  return m;
}
