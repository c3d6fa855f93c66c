// The Diagnostics screen's logic: the chosen server, the quick checks with their run, the recipes
// with their targets, a recipe run's plan and streamed evidence merged with its reply, the next
// steps in words with where each leads, the service follow-ups (logs, restart) and the log panel
// that follows a log file or the journal filtered on a step's words. It outlives the screen and
// the lock screen, so switching screens or locking loses no result.
import type { CheckOutput, CommandOutput, DiagnosticsRun, Evidence, NextStep, RecipeRun, Server } from "@klv/commands";
import type { AiAction, AiAnswer } from "../../components/ai_action";
import type { ChannelHandle, Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import type { Frame } from "../../bridge/frames";
import { FollowedLog } from "../../components/followed_log";
import { Notifier } from "../../components/page_model";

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

export type TargetKind = "none" | "container" | "unit" | "port" | "host";

// The recipes.
export const RECIPES: readonly { id: string; title: string; target: TargetKind; hint: string }[] = [
  { id: "disk_full", title: "Disk full", target: "none", hint: "" },
  { id: "container_restart_loop", title: "Container restart loop", target: "container", hint: "all containers when empty" },
  { id: "service_down", title: "Service down", target: "unit", hint: "nginx or nginx.service" },
  { id: "port_unreachable", title: "Port unreachable", target: "port", hint: "1 to 65535" },
  { id: "http_502", title: "HTTP 502 from nginx", target: "none", hint: "" },
  { id: "dns_failure", title: "Name does not resolve", target: "host", hint: "example.com when empty" },
  { id: "high_cpu", title: "High CPU", target: "none", hint: "" },
  { id: "high_memory", title: "High memory", target: "none", hint: "" },
  { id: "clock_drift", title: "Clock drift", target: "none", hint: "" },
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

// The label of a recipe's target field.
export function targetLabel(kind: TargetKind): string {
  if (kind === "unit") return "Service unit";
  if (kind === "container") return "Container (optional)";
  if (kind === "port") return "Port";
  if (kind === "host") return "Host name";
  return "";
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
  port_listen: "Listeners on the port",
  port_connect: "Local connection",
  firewall: "Firewall rules",
  nginx_state: "nginx state",
  nginx_errors: "nginx upstream errors",
  nginx_upstreams: "nginx upstreams",
  listeners: "Listening ports",
  upstream_sockets: "Upstream sockets",
  cpu_load: "Load per processor",
  cpu_split: "Processor time",
  top_cpu: "Busiest process since it started",
  mem_usage: "Available memory",
  top_mem: "Largest process",
  oom_kills: "Out-of-memory kills",
  mem_pressure: "Memory pressure",
  clock_offset: "Clock offset",
  time_sync: "Time synchronisation",
  ntp_status: "Time daemon",
  resolv_conf: "Resolver configuration",
  name_lookup: "System lookup",
  hosts_file: "Hosts file",
  dns_query: "Name servers",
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
  port_not_listening: "Nothing listens on the port",
  port_loopback_only: "The port listens on loopback only",
  port_firewall: "The server's firewall blocks the port",
  port_unresponsive: "The port listens but refuses connections",
  port_path: "The network path to the port is suspect",
  nginx_down: "nginx is not running",
  upstream_down: "An upstream is down",
  upstream_timeout: "Upstreams time out",
  upstream_closed: "Upstreams close connections",
  upstream_permission: "nginx may not reach an upstream",
  cpu_one_process: "One process takes the processors",
  cpu_iowait: "Processors wait for the disks",
  cpu_steal: "The hypervisor takes processor time",
  cpu_overloaded: "The processors are overloaded",
  oom_killed: "Processes were killed for memory",
  memory_one_process: "One process takes the memory",
  memory_exhausted: "Memory is nearly exhausted",
  memory_pressure: "Memory is under pressure",
  clock_off: "The clock is off",
  local_clock_off: "This computer's clock may be off",
  ntp_disabled: "Time synchronisation is switched off",
  ntp_unsynced: "The clock is not synchronised",
  dns_no_nameserver: "No name server is configured",
  dns_hosts_override: "The hosts file decides this name",
  dns_nxdomain: "The name does not exist",
  dns_unreachable: "A name server does not answer",
  dns_server_error: "The name servers fail or refuse",
  dns_nss: "The system's lookup fails where DNS answers",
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

// A next step as the screen offers it, with where it leads.
export type StepView =
  | { kind: "terminal"; text: string }
  | { kind: "recipe"; recipe: string; text: string }
  | { kind: "service_logs"; unit: string; text: string }
  | { kind: "service_restart"; unit: string; text: string }
  | { kind: "server_tools"; tab: "services" | "disk"; text: string }
  | { kind: "network_tools"; host: string; text: string }
  | { kind: "log"; path: string | null; filter: string | null; text: string }
  | { kind: "runbook"; text: string }
  | { kind: "text"; text: string };

// `host` is what Network tools opens on: the name a DNS run looked up, else the server's host.
export function stepView(step: NextStep, serverName: string, host = ""): StepView {
  const target = step.target ?? "";
  const filter = step.filter ? ` for "${step.filter}"` : "";
  switch (step.action) {
    case "terminal":
      return { kind: "terminal", text: `Open a terminal on ${serverName} and look closer.` };
    case "recipe": {
      const info = recipeInfo(target);
      if (info) return { kind: "recipe", recipe: info.id, text: `Run the "${info.title}" recipe on ${serverName}.` };
      return { kind: "text", text: `Look into ${target ? spelled(target).toLowerCase() : "another problem"} next.` };
    }
    case "service_logs":
      return { kind: "service_logs", unit: target, text: `Read the last 200 journal lines of ${target}.` };
    case "service_restart":
      return { kind: "service_restart", unit: target, text: `Restart ${target}.` };
    case "services":
      return { kind: "server_tools", tab: "services", text: `Look through the services of ${serverName} (Server inspection, Services).` };
    case "disk_usage":
      return { kind: "server_tools", tab: "disk", text: `Find what fills the disk with the disk-usage view of ${serverName} (Server inspection).` };
    case "logs_journal":
      return { kind: "log", path: null, filter: step.filter, text: `Follow the system journal of ${serverName}${filter}.` };
    case "logs_file":
      if (!target) return { kind: "text", text: `Search the log file of the service on ${serverName}${filter}.` };
      return { kind: "log", path: target, filter: step.filter, text: `Follow the log file ${target} on ${serverName}${filter}.` };
    case "network_tools":
      return { kind: "network_tools", host, text: `Check the network${host ? ` to ${host}` : ""} from the Network tools screen.` };
    case "runbook":
      return { kind: "runbook", text: `Follow a runbook for this problem on ${serverName} (Runbooks).` };
    default:
      return { kind: "text", text: `${step.action}${target ? ` ${target}` : ""}${filter}` };
  }
}

// The lines the log panel keeps from a followed log.
export const LOG_PANEL_LINES = 200;

// The lines holding `filter`, ASCII letters compared without case; every line without a filter.
export function filteredLines(lines: readonly string[], filter: string | null): string[] {
  if (!filter) return [...lines];
  const lower = (t: string) => t.replace(/[A-Z]/g, (c) => c.toLowerCase());
  const f = lower(filter);
  return lines.filter((l) => lower(l).includes(f));
}

// The log panel: a log file (`path`) or the journal (`path` null) of a server, followed, shown
// filtered on a next step's words until the operator asks for every line.
export interface LogPanel {
  runId: string;
  serverId: string;
  path: string | null;
  filter: string | null;
  showAll: boolean;
  log: FollowedLog;
  running: boolean;
  error: CommandError | null;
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

export type DiagnosticsTab = "quick" | "recipes" | "ask";

export const QUESTION_LIMIT = 1000;
export const MAX_ASKED_RUNS = 5;

export interface FinishedRun {
  runId: string;
  serverId: string;
  run: RecipeRun;
}

// Ask AI: a question about the chosen server, the checks the model proposes (run as recipes), and
// its answer from the evidence of finished runs, each claim citing evidence ids.
export class AskAi {
  question = "";
  plan: Extract<AiAnswer, { kind: "troubleshoot_plan" }> | null = null;
  answer: Extract<AiAnswer, { kind: "troubleshoot" }> | null = null;
  // The finished recipe runs of this screen, newest last, and those ticked for the answer.
  runs: FinishedRun[] = [];
  ticked = new Set<string>();

  constructor(private readonly changed: () => void) {}

  setQuestion(text: string): void {
    this.question = text;
    this.changed();
  }
  finished(serverId: string, runId: string, run: RecipeRun): void {
    this.runs = [...this.runs.filter((r) => r.runId !== runId), { runId, serverId, run }].slice(-16);
    if (this.ticked.size < MAX_ASKED_RUNS) this.ticked.add(runId);
    this.changed();
  }
  // The finished runs on `serverId`, at most five, newest first.
  runsOn(serverId: string | null): FinishedRun[] {
    return this.runs.filter((r) => r.serverId === serverId).reverse().slice(0, MAX_ASKED_RUNS);
  }
  toggle(runId: string): void {
    if (this.ticked.has(runId)) this.ticked.delete(runId);
    else if (this.ticked.size < MAX_ASKED_RUNS) this.ticked.add(runId);
    this.changed();
  }
  planAction(): AiAction {
    return { kind: "troubleshoot_plan", question: this.question };
  }
  answerAction(serverId: string): AiAction {
    return { kind: "troubleshoot", server_id: serverId, question: this.question, run_ids: this.runsOn(serverId).filter((r) => this.ticked.has(r.runId)).map((r) => r.runId) };
  }
  took(answer: AiAnswer): void {
    if (answer.kind === "troubleshoot_plan") this.plan = answer;
    if (answer.kind === "troubleshoot") this.answer = answer;
    this.changed();
  }
  // Where an evidence id of the answer points: the run and probe it came from.
  cited(id: string): { run_id: string; probe: string } | null {
    return this.answer?.evidence.find((e) => e.id === id) ?? null;
  }
}

export class DiagnosticsModel extends Notifier {
  serverId: string | null = null;
  tab: DiagnosticsTab = "quick";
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
  // The run id of the shown result, which an incident can take up.
  recipeRunId: string | null = null;
  recipeError: CommandError | null = null;
  channelEnded = false;
  // The server and recipe the shown run was for.
  shownServer: string | null = null;
  followup: Followup | null = null;
  logPanel: LogPanel | null = null;
  // The Ask AI tab.
  readonly ask = new AskAi(() => this.changed());

  constructor(
    readonly client: Client,
    private readonly now: () => number = () => Date.now(),
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {
    super();
  }

  choose(serverId: string | null): void {
    this.serverId = serverId;
    this.changed();
  }
  setTab(tab: DiagnosticsTab): void {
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
    // The log panel belonged to the run shown before.
    this.stopLog();
    this.logPanel = null;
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
      this.recipeRunId = runId;
      if (this.shownServer) this.ask.finished(this.shownServer, runId, reply);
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

  // Follows `path` (the journal when null) on the server of the shown run, showing the lines that
  // hold `filter`. A panel already open stops its stream first.
  openLog(path: string | null, filter: string | null): void {
    const serverId = this.shownServer ?? this.serverId;
    if (!serverId) return;
    this.stopLog();
    const panel: LogPanel = { runId: this.newId(), serverId, path, filter, showAll: false, log: new FollowedLog(LOG_PANEL_LINES), running: true, error: null };
    this.logPanel = panel;
    this.changed();
    const args: Record<string, unknown> = { runId: panel.runId, serverId, lines: LOG_PANEL_LINES };
    if (path !== null) args.path = path;
    this.client
      .stream("logs_stream", "onEvent", args, {
        onFrame: (frame) => {
          if (frame.kind === "json" && panel.log.take(frame.value) && this.logPanel === panel) this.changed();
        },
      })
      .catch((e) => {
        panel.error = decodeError(e);
      })
      .finally(() => {
        panel.running = false;
        if (this.logPanel === panel) this.changed();
      });
  }
  showAllLines(): void {
    if (!this.logPanel) return;
    this.logPanel.showAll = true;
    this.changed();
  }
  // Ends the panel's stream on the server; the lines stay shown.
  stopLog(): void {
    const panel = this.logPanel;
    if (!panel || !panel.running) return;
    void this.client.call("snippet_cancel", { runId: panel.runId }).catch(() => undefined);
  }
  closeLog(): void {
    this.stopLog();
    this.logPanel = null;
    this.changed();
  }
  logLines(): string[] {
    const panel = this.logPanel;
    if (!panel) return [];
    return filteredLines(panel.log.lines, panel.showAll ? null : panel.filter);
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
      ask: { question: this.ask.question, plan: this.ask.plan, answer: this.ask.answer, runs: this.ask.runs.map((r) => r.runId), ticked: [...this.ask.ticked] },
      followup: this.followup ? { title: this.followup.title, output: this.followup.output, error: errorView(this.followup.error) } : null,
      logPanel: this.logPanel
        ? {
            path: this.logPanel.path,
            journal: this.logPanel.path === null,
            filter: this.logPanel.filter,
            showAll: this.logPanel.showAll,
            running: this.logPanel.running,
            lines: this.logLines(),
            received: this.logPanel.log.lines.length,
            error: errorView(this.logPanel.error),
          }
        : null,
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
