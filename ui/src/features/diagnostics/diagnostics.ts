// The Diagnostics screen's logic: the chosen server, the quick checks with their run, the recipes
// this build can run with their targets, a recipe run's plan and streamed evidence merged with
// its reply, the next steps in words, and the service follow-ups (logs, restart). It outlives the
// screen and the lock screen, so switching screens or locking loses no result.
import type { CheckOutput, CommandOutput, DiagnosticsRun, Evidence, NextStep, RecipeRun, Server } from "@klv/commands";
import type { ChannelHandle, Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import type { Frame } from "../../bridge/frames";

export type CheckId = "tools" | "oom" | "errors" | "failed" | "network" | "ports" | "diskio" | "containers";

// The quick checks in the order they run.
export const QUICK_CHECKS: readonly { id: CheckId; label: string; description: string }[] = [
  { id: "tools", label: "Tools", description: "which of the tools these checks use are installed" },
  { id: "oom", label: "Out-of-memory kills", description: "kernel messages of this boot about processes killed for memory" },
  { id: "errors", label: "Recent errors", description: "the last 40 journal entries of error priority or worse" },
  { id: "failed", label: "Failed units", description: "failed systemd units with the last lines of the first three" },
  { id: "network", label: "Network", description: "addresses, routes and the resolver configuration" },
  { id: "ports", label: "Listening ports", description: "TCP and UDP sockets that listen, with their processes" },
  { id: "diskio", label: "Disk I/O", description: "two samples of the block-device counters a second apart" },
  { id: "containers", label: "Containers", description: "the containers of Docker, Podman and a CRI runtime" },
];

// The checks ticked when the screen opens: every one but the disk I/O sample, which waits a
// second between its two readings and says little on a quiet server.
export const DEFAULT_CHECKS: readonly CheckId[] = ["tools", "oom", "errors", "failed", "network", "ports", "containers"];

export type TargetKind = "none" | "container" | "unit";

// The recipes this build can run.
export const RECIPES: readonly { id: string; title: string; target: TargetKind; hint: string }[] = [
  { id: "disk_full", title: "Disk full", target: "none", hint: "" },
  { id: "container_restart_loop", title: "Container restart loop", target: "container", hint: "all containers when empty" },
  { id: "service_down", title: "Service down", target: "unit", hint: "nginx or nginx.service" },
];

// The container engines a container recipe can ask; "" lets the server pick as the Containers
// screen does (the first that answers, Docker first).
export const ENGINES: readonly { value: "" | "docker" | "podman"; label: string }[] = [
  { value: "", label: "The first that answers" },
  { value: "docker", label: "Docker" },
  { value: "podman", label: "Podman" },
];

// The arguments of a recipe run: the target of a recipe that takes one, the engine of one about
// containers when one was chosen.
export function recipeArgs(recipe: string, targets: Readonly<Record<string, string>>, engine: string): { target: string | null; engine?: string } {
  const info = recipeInfo(recipe);
  const target = info && info.target !== "none" ? (targets[recipe] ?? "") : null;
  return info?.target === "container" && engine !== "" ? { target, engine } : { target };
}

export function recipeInfo(id: string) {
  return RECIPES.find((r) => r.id === id) ?? null;
}

// What each check of a recipe looks at, in words; the id stays beside it for a search.
const PROBE_WORDS: Record<string, string> = {
  unit_state: "Service state",
  unit_logs: "Service log",
  failed_units: "Failed units",
  disk_space: "Disk space",
  disk_inodes: "Inodes",
  big_dirs: "Largest folders",
  journal_size: "Journal size",
  deleted_open: "Deleted files still open",
  docker_df: "Docker disk use",
  container_list: "Containers",
  container_restarts: "Container restarts",
  container_logs: "Container logs",
};

// The causes a recipe can name, in words.
const CAUSE_WORDS: Record<string, string> = {
  disk_space_full: "A filesystem is full",
  inodes_full: "A filesystem has no inodes left",
  deleted_open: "Deleted files are still held open",
  journal_large: "The system journal is large",
  docker_reclaimable: "Docker holds space it could free",
  container_oom: "A container ran out of memory",
  container_crash: "A container keeps crashing",
  container_unhealthy: "A container fails its health check",
  unit_missing: "The service does not exist",
  unit_crashing: "The service keeps crashing",
  unit_stopped: "The service is stopped",
  failed_dependency: "A unit it needs has failed",
};

// Recipes a next step may name that this build cannot run yet.
const OTHER_RECIPES: Record<string, string> = {
  high_memory: "high memory use",
  high_cpu: "high CPU load",
  clock_drift: "the clock drifting",
  dns_failure: "name resolution failing",
  http_502: "bad-gateway errors",
  port_unreachable: "a port that cannot be reached",
};

// An id without words of its own: its parts as words ("disk_space" reads "Disk space").
function spelled(id: string): string {
  const words = id.replace(/[_-]+/g, " ").trim();
  return words === "" ? id : words[0]!.toUpperCase() + words.slice(1);
}

export function probeWords(id: string): string {
  return PROBE_WORDS[id] ?? QUICK_CHECKS.find((c) => c.id === id)?.label ?? spelled(id);
}

export function causeWords(id: string): string {
  return CAUSE_WORDS[id] ?? spelled(id);
}

export const QUICK_LIMIT_SECS = 90;
export const RECIPE_LIMIT_SECS = 120;

// The exit code's badge: 127 a missing tool, 124 and 143 a time-out, none a check cut off.
export function exitBadge(code: number | null): string {
  if (code === null) return "did not finish";
  if (code === 127) return "tool missing";
  if (code === 124 || code === 143) return "timed out";
  return String(code);
}

// A quick check as its pane shows it. A check that does not apply to the server (failed units
// where systemd does not run) says so with its reason, and is neither a pass nor a failure.
const NOT_APPLICABLE = "!not-applicable ";
export function checkView(check: CheckOutput): { badge: string; tone: "ok" | "warn" | "none"; output: string } {
  if (check.exit_code === 0 && check.output.startsWith(NOT_APPLICABLE)) {
    return { badge: "not applicable", tone: "none", output: check.output.slice(NOT_APPLICABLE.length).trim() + "." };
  }
  return { badge: exitBadge(check.exit_code), tone: check.exit_code === 0 ? "ok" : "warn", output: check.output };
}

const REASON_WORDS: Record<string, string> = {
  partial: "did not finish",
  timeout: "timed out",
  dependency: "tool missing",
  permission: "not permitted",
  none: "nothing to examine",
};

export function reasonWords(reason: string | null): string | null {
  return reason === null ? null : (REASON_WORDS[reason] ?? reason);
}

export function stoppedText(stopped: string | null, limitSecs: number): string | null {
  if (stopped === "cancelled") return "Cancelled";
  if (stopped === "timed_out") return `Timed out after ${limitSecs} s`;
  if (stopped === "failed") return "Did not complete";
  return null;
}

export function outcomeText(outcome: string): string {
  if (outcome === "cause") return "Likely cause found";
  if (outcome === "healthy") return "Healthy";
  return "Inconclusive";
}

// A probe as the "planned" message announces it, with its command as shown.
export interface PlannedProbe {
  id: string;
  command: string;
}

// One channel message of a recipe run, read with checks; anything else is passed over.
export type RecipeEvent = { type: "planned"; probes: PlannedProbe[] } | { type: "evidence"; evidence: Evidence };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
function isPlanned(v: unknown): v is PlannedProbe {
  return isObject(v) && typeof v.id === "string" && typeof v.command === "string";
}
function isEvidence(v: unknown): v is Evidence {
  return (
    isObject(v) &&
    typeof v.probe === "string" &&
    typeof v.command === "string" &&
    typeof v.output === "string" &&
    typeof v.verdict === "string" &&
    typeof v.detail === "string" &&
    typeof v.truncated === "boolean" &&
    (v.exit_code === null || typeof v.exit_code === "number") &&
    (v.reason === null || typeof v.reason === "string")
  );
}

export function readRecipeEvent(value: unknown): RecipeEvent | null {
  if (!isObject(value)) return null;
  if (value.type === "planned" && Array.isArray(value.probes) && value.probes.every(isPlanned)) return { type: "planned", probes: value.probes };
  if (value.type === "evidence" && isEvidence(value.evidence)) return { type: "evidence", evidence: value.evidence };
  return null;
}

export interface ProbeRow {
  id: string;
  command: string;
  evidence: Evidence | null;
  running: boolean;
}

// The probes as the screen lists them: the plan in order with the evidence of each (the reply's
// when it came, which also holds the probes cut off that were never announced), the first probe
// without evidence marked running while the run goes on; evidence of a probe the plan did not
// list comes after it.
export function probeRows(planned: readonly PlannedProbe[] | null, streamed: readonly Evidence[], result: RecipeRun | null, active: boolean): ProbeRow[] {
  const evidence = result ? result.evidence : streamed;
  const byId = new Map(evidence.map((e) => [e.probe, e]));
  const rows: ProbeRow[] = [];
  let marked = false;
  for (const p of planned ?? []) {
    const e = byId.get(p.id) ?? null;
    const running = active && !marked && e === null;
    if (running) marked = true;
    rows.push({ id: p.id, command: p.command, evidence: e, running });
    byId.delete(p.id);
  }
  for (const e of evidence) if (byId.has(e.probe)) rows.push({ id: e.probe, command: e.command, evidence: e, running: false });
  return rows;
}

// A next step as the screen offers it.
export type StepView =
  | { kind: "terminal"; text: string }
  | { kind: "recipe"; recipe: string; text: string }
  | { kind: "service_logs"; unit: string; text: string }
  | { kind: "service_restart"; unit: string; text: string }
  | { kind: "text"; text: string };

export function stepView(step: NextStep, serverName: string): StepView {
  const target = step.target ?? "";
  const filter = step.filter ? ` for "${step.filter}"` : "";
  switch (step.action) {
    case "terminal":
      return { kind: "terminal", text: `Open a terminal on ${serverName} and look closer.` };
    case "recipe": {
      const info = recipeInfo(target);
      if (info) return { kind: "recipe", recipe: info.id, text: `Run the "${info.title}" recipe on ${serverName}.` };
      return { kind: "text", text: `Look into ${OTHER_RECIPES[target] ?? (target ? spelled(target).toLowerCase() : "another problem")} next; that recipe cannot run in this build yet.` };
    }
    case "service_logs":
      return { kind: "service_logs", unit: target, text: `Read the last 200 journal lines of ${target}.` };
    case "service_restart":
      return { kind: "service_restart", unit: target, text: `Restart ${target}.` };
    case "services":
      return { kind: "text", text: `Look through the services of ${serverName} (Server inspection, Services).` };
    case "disk_usage":
      return { kind: "text", text: `Find what fills the disk with the disk-usage view of ${serverName} (Server inspection).` };
    case "logs_journal":
      return { kind: "text", text: `Search the system journal of ${serverName}${filter}.` };
    case "logs_file":
      return { kind: "text", text: `Search the log file ${target || "of the service"} on ${serverName}${filter}.` };
    case "network_tools":
      return { kind: "text", text: `Check the network from the Network tools screen (Tools).` };
    case "runbook":
      return { kind: "text", text: `Follow a runbook for this problem, if your team keeps one (Automation).` };
    default:
      return { kind: "text", text: `${step.action}${target ? ` ${target}` : ""}${filter}` };
  }
}

// The SSH servers whose name, user@host:port or environment holds the filter, in list order.
export function sshServers(servers: readonly Server[], filter: string): Server[] {
  const f = filter.trim().toLowerCase();
  return servers.filter((s) => s.protocols.includes("ssh") && (f === "" || s.name.toLowerCase().includes(f) || address(s).toLowerCase().includes(f)));
}

export function address(s: Server): string {
  return `${s.username}@${s.host}:${s.port}`;
}

export interface QuickRun {
  runId: string;
  startedAt: number;
  cancelling: boolean;
}
export interface RecipeRunning {
  runId: string;
  recipe: string;
  startedAt: number;
  cancelling: boolean;
  channel: ChannelHandle | null;
}
export interface Followup {
  title: string;
  output: CommandOutput | null;
  error: CommandError | null;
}

// A refusal of the page itself, worded as the backend words its own, on the field it names.
function pageRefusal(field: string, message: string): CommandError {
  return new CommandError("validation.invalid_value", message, null, false, { field });
}

export class DiagnosticsModel {
  serverId: string | null = null;
  tab: "quick" | "recipes" = "quick";
  // Quick checks.
  chosen = new Set<CheckId>(DEFAULT_CHECKS);
  quickRunning: QuickRun | null = null;
  quickResult: DiagnosticsRun | null = null;
  quickError: CommandError | null = null;
  // Recipes.
  recipe = RECIPES[0]!.id;
  targets: Record<string, string> = {};
  engine: "" | "docker" | "podman" = "";
  recipeRunning: RecipeRunning | null = null;
  planned: PlannedProbe[] | null = null;
  streamed: Evidence[] = [];
  recipeResult: RecipeRun | null = null;
  recipeError: CommandError | null = null;
  channelEnded = false;
  // The server and recipe the shown run was for.
  shownServer: string | null = null;
  followup: Followup | null = null;

  private readonly listeners = new Set<() => void>();

  constructor(
    readonly client: Client,
    private readonly now: () => number = () => Date.now(),
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  choose(serverId: string | null): void {
    this.serverId = serverId;
    this.changed();
  }
  setTab(tab: "quick" | "recipes"): void {
    this.tab = tab;
    this.changed();
  }
  toggle(id: CheckId): void {
    if (this.chosen.has(id)) this.chosen.delete(id);
    else this.chosen.add(id);
    this.changed();
  }
  selectAll(on: boolean): void {
    this.chosen = new Set(on ? QUICK_CHECKS.map((c) => c.id) : []);
    this.changed();
  }
  setRecipe(id: string): void {
    this.recipe = id;
    this.changed();
  }
  setTarget(recipe: string, text: string): void {
    this.targets = { ...this.targets, [recipe]: text };
    this.changed();
  }
  setEngine(engine: "" | "docker" | "podman"): void {
    this.engine = engine;
    this.changed();
  }

  elapsedSecs(): number {
    const run = this.tab === "quick" ? this.quickRunning : this.recipeRunning;
    return run ? Math.max(0, Math.floor((this.now() - run.startedAt) / 1000)) : 0;
  }

  async runChecks(): Promise<void> {
    if (this.quickRunning) return;
    this.quickError = null;
    if (!this.serverId) return this.refuseQuick(pageRefusal("serverId", "choose a server"));
    const checks = QUICK_CHECKS.map((c) => c.id).filter((id) => this.chosen.has(id));
    const runId = this.newId();
    this.quickRunning = { runId, startedAt: this.now(), cancelling: false };
    this.quickResult = null;
    this.changed();
    try {
      this.quickResult = await this.client.call("diagnostics_run", { runId, serverId: this.serverId, checks });
    } catch (e) {
      this.quickError = decodeError(e);
    } finally {
      this.quickRunning = null;
      this.changed();
    }
  }

  private refuseQuick(error: CommandError): void {
    this.quickError = error;
    this.changed();
  }

  // Runs `recipe` on the chosen server, or on `serverId` (a next step's recipe runs on the
  // server of the run it came from).
  async runRecipe(recipe: string = this.recipe, serverId: string | null = null): Promise<void> {
    if (this.recipeRunning) return;
    if (serverId !== null) this.serverId = serverId;
    this.recipe = recipe;
    this.recipeError = null;
    if (!this.serverId) {
      this.recipeError = pageRefusal("serverId", "choose a server");
      return this.changed();
    }
    const chosen = recipeArgs(recipe, this.targets, this.engine);
    const runId = this.newId();
    const running: RecipeRunning = { runId, recipe, startedAt: this.now(), cancelling: false, channel: null };
    this.recipeRunning = running;
    this.planned = null;
    this.streamed = [];
    this.recipeResult = null;
    this.channelEnded = false;
    this.shownServer = this.serverId;
    this.followup = null;
    this.changed();
    const onFrame = (frame: Frame) => {
      if (frame.kind !== "json") return;
      const event = readRecipeEvent(frame.value);
      if (!event || this.recipeRunning !== running) return;
      if (event.type === "planned") this.planned = event.probes;
      else this.streamed = [...this.streamed, event.evidence];
      this.changed();
    };
    const onEnd = () => {
      if (this.recipeRunning === running) {
        this.channelEnded = true;
        this.changed();
      }
    };
    try {
      const args = { runId, serverId: this.serverId, recipe, ...chosen };
      const { reply } = await this.client.stream("diagnostic_recipe_run", "events", args, { onFrame, onEnd });
      this.recipeResult = reply;
    } catch (e) {
      this.recipeError = decodeError(e);
    } finally {
      this.recipeRunning = null;
      this.changed();
    }
  }

  // Asks the backend to stop the run in progress; false when none runs.
  async cancel(): Promise<boolean> {
    const run = this.tab === "quick" ? this.quickRunning : this.recipeRunning;
    if (!run) return false;
    run.cancelling = true;
    this.changed();
    try {
      return await this.client.call("diagnostics_cancel", { runId: run.runId });
    } catch (e) {
      if (this.tab === "quick") this.quickError = decodeError(e);
      else this.recipeError = decodeError(e);
      this.changed();
      return false;
    }
  }

  rows(): ProbeRow[] {
    return probeRows(this.planned, this.streamed, this.recipeResult, this.recipeRunning !== null);
  }

  // The unit's last journal lines, read only.
  async serviceLogs(unit: string): Promise<void> {
    await this.followupCall(`Last journal lines of ${unit}`, unit, "logs");
  }
  // The restart itself, once the operator confirmed it.
  async serviceRestart(unit: string): Promise<void> {
    await this.followupCall(`Restart of ${unit}`, unit, "restart");
  }
  private async followupCall(title: string, unit: string, action: "logs" | "restart"): Promise<void> {
    const serverId = this.shownServer ?? this.serverId;
    if (!serverId) return;
    this.followup = { title, output: null, error: null };
    this.changed();
    try {
      const output = await this.client.call("service_action", { serverId, unit, action });
      this.followup = { title, output, error: null };
    } catch (e) {
      this.followup = { title, output: null, error: decodeError(e) };
    }
    this.changed();
  }

  // For the window tests.
  snapshot(): unknown {
    return {
      serverId: this.serverId,
      tab: this.tab,
      chosen: [...this.chosen],
      quick: { running: this.quickRunning ? { ...this.quickRunning } : null, result: this.quickResult, error: errorView(this.quickError) },
      recipe: {
        recipe: this.recipe,
        engine: this.engine,
        running: this.recipeRunning ? { runId: this.recipeRunning.runId, recipe: this.recipeRunning.recipe, cancelling: this.recipeRunning.cancelling } : null,
        planned: this.planned,
        streamed: this.streamed,
        result: this.recipeResult,
        error: errorView(this.recipeError),
        channelEnded: this.channelEnded,
      },
      followup: this.followup ? { title: this.followup.title, output: this.followup.output, error: errorView(this.followup.error) } : null,
    };
  }
}

function errorView(e: CommandError | null) {
  return e ? { code: e.code, message: e.message, field: e.context.field ?? null } : null;
}

export type { CheckOutput };

let model: DiagnosticsModel | null = null;

export function diagnosticsModel(client: Client): DiagnosticsModel {
  if (!model || model.client !== client) model = new DiagnosticsModel(client);
  return model;
}
