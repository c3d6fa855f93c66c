// The Network tools screen's logic: the inputs of the six tools, the port list reader, one run
// at a time with its run id, elapsed time against its limit and its cancel, and the last result
// or refusal of each tool. It outlives the screen, so a lock screen in between loses nothing.
import type { DnsLookupResult, HttpCheck, PingResult, PortScanResult, TcpProbeResult, TracerouteResult } from "@klv/commands";
import type { Client } from "../../bridge/client";
import type { Frame } from "../../bridge/frames";
import { CommandError, decodeError } from "../../bridge/errors";
import { handle } from "../../components/inventory_hub";
import { Notifier } from "../../components/page_model";

export type ToolId = "ping" | "traceroute" | "dns" | "probe" | "scan" | "http";

export const TOOLS: readonly { id: ToolId; label: string; fromServer: boolean }[] = [
  { id: "ping", label: "Ping", fromServer: true },
  { id: "traceroute", label: "Traceroute", fromServer: true },
  { id: "dns", label: "DNS lookup", fromServer: false },
  { id: "probe", label: "TCP probe", fromServer: false },
  { id: "scan", label: "Port scan", fromServer: true },
  { id: "http", label: "HTTP check", fromServer: true },
];

export const SCAN_AUDIT_NOTE = "Port scans are recorded in the audit log.";

// "22, 80, 8000-8010": every port in the order written, ranges expanded, repeats kept (the
// backend counts what was asked in its audit entry and removes repeats itself).
export function parsePorts(text: string): { ports: number[] } | { error: string } {
  const ports: number[] = [];
  const parts = text.split(/[,\s]+/).filter((p) => p !== "");
  if (parts.length === 0) return { error: "choose at least one port" };
  for (const part of parts) {
    const m = /^(\d{1,5})(?:-(\d{1,5}))?$/.exec(part);
    if (!m) return { error: `"${part}" is not a port or a range of ports such as 8000-8010` };
    const from = Number(m[1]);
    const to = m[2] === undefined ? from : Number(m[2]);
    if (from > 65535 || to > 65535) return { error: "ports must be between 1 and 65535" };
    if (to < from) return { error: `the range ${part} ends before it starts` };
    for (let p = from; p <= to; p++) ports.push(p);
  }
  return { ports };
}

// The backend's time limit of a run in seconds, or null for a run it bounds otherwise (a scan
// from this computer: 1.5 s per round of 50 ports; DNS lookup and probe are short).
export function timeLimitSecs(tool: ToolId, count: number, waitSecs: number, fromServer: boolean): number | null {
  if (tool === "ping") return count * (waitSecs + 1) + 20;
  if (tool === "traceroute") return 120;
  if (tool === "scan" && fromServer) return 90;
  // The whole request is bounded at 12 s here; a server run is stopped after 60 s.
  if (tool === "http") return fromServer ? 60 : 12;
  return null;
}

export function stoppedText(stopped: string | null | undefined): string | null {
  if (stopped === "cancelled") return "Cancelled";
  if (stopped === "timed_out") return "Timed out";
  return null;
}

export type Outcome =
  | { tool: "ping"; result: PingResult }
  | { tool: "traceroute"; result: TracerouteResult }
  | { tool: "dns"; result: DnsLookupResult; recordType: DnsRecordType }
  | { tool: "probe"; result: TcpProbeResult }
  | { tool: "scan"; result: PortScanResult; server: string | null }
  | { tool: "http"; result: HttpCheck; server: string | null };

export interface Running {
  tool: ToolId;
  runId: string | null;
  startedAt: number;
  limitSecs: number | null;
  cancelling: boolean;
  // What a ping has printed so far, shown until its result comes.
  live: string;
}

// The text of an output frame of a streamed run ({"event":"output","data":{"text":...}}), or
// null for any other frame.
export function outputText(value: unknown): string | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as { event?: unknown; data?: { text?: unknown } };
  return v.event === "output" && typeof v.data?.text === "string" ? v.data.text : null;
}

export interface Inputs {
  tool: ToolId;
  host: string;
  count: string;
  waitSecs: string;
  port: string;
  ports: string;
  url: string;
  // A saved SSH server's id, or "" for this computer.
  runFrom: string;
  // The DNS lookup's record type: A keeps the IPv4 answers, AAAA the IPv6 ones, "any" both.
  recordType: DnsRecordType;
}

export type DnsRecordType = "any" | "A" | "AAAA";
export const DNS_RECORD_TYPES: readonly { id: DnsRecordType; label: string }[] = [
  { id: "any", label: "A and AAAA" },
  { id: "A", label: "A (IPv4)" },
  { id: "AAAA", label: "AAAA (IPv6)" },
];

// The answers of a lookup of that record type (the resolver answers both).
export function addressesOf(addresses: readonly string[], type: DnsRecordType): string[] {
  if (type === "any") return [...addresses];
  return addresses.filter((a) => a.includes(":") === (type === "AAAA"));
}

// A refusal of the page itself, worded as the backend words its own, on the field it names.
function pageRefusal(field: string, message: string): CommandError {
  return new CommandError("validation.invalid_value", message, null, false, { field });
}

function whole(field: string, text: string): number | CommandError {
  const t = text.trim();
  if (!/^\d{1,9}$/.test(t)) return pageRefusal(field, `${field} must be a whole number`);
  return Number(t);
}

export class NetworkToolsModel extends Notifier {
  inputs: Inputs = { tool: "ping", host: "", count: "4", waitSecs: "1", port: "22", ports: "22, 80, 443", url: "", runFrom: "", recordType: "any" };
  running: Running | null = null;
  results: Partial<Record<ToolId, Outcome>> = {};
  errors: Partial<Record<ToolId, CommandError>> = {};

  constructor(
    readonly client: Client,
    private readonly now: () => number = () => Date.now(),
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {
    super();
  }

  set(change: Partial<Inputs>): void {
    this.inputs = { ...this.inputs, ...change };
    this.changed();
  }

  // "Network tools…" from elsewhere: the host filled in, and the server to run from when given.
  prefill(host: string | undefined, serverId?: string): void {
    const change: Partial<Inputs> = {};
    if (host !== undefined) change.host = host;
    if (serverId !== undefined) change.runFrom = serverId;
    this.set(change);
  }

  fromServer(tool: ToolId = this.inputs.tool): boolean {
    return this.inputs.runFrom !== "" && TOOLS.find((t) => t.id === tool)!.fromServer;
  }

  elapsedSecs(): number {
    return this.running ? Math.max(0, Math.floor((this.now() - this.running.startedAt) / 1000)) : 0;
  }

  // Runs the chosen tool; nothing while another run goes on. The result or the refusal is kept
  // for the tool.
  async run(): Promise<void> {
    if (this.running) return;
    const tool = this.inputs.tool;
    const host = this.inputs.host;
    const serverId = this.fromServer(tool) ? this.inputs.runFrom : null;
    let work: () => Promise<Outcome>;
    let limit: number | null = null;
    let runId: string | null = null;
    delete this.errors[tool];
    if (tool === "ping") {
      const count = whole("count", this.inputs.count);
      const wait = whole("waitSecs", this.inputs.waitSecs);
      const bad = [count, wait].find((v) => v instanceof CommandError) as CommandError | undefined;
      if (bad) return this.refuse(tool, bad);
      runId = this.newId();
      const id = runId;
      limit = timeLimitSecs(tool, count as number, wait as number, serverId !== null);
      // Each reply shows as it comes; the result replaces it at the end.
      const onFrame = (frame: Frame) => {
        const text = frame.kind === "json" ? outputText(frame.value) : null;
        if (text === null || this.running?.runId !== id) return;
        this.running.live += text;
        this.changed();
      };
      work = async () => {
        const args = { runId: id, serverId, host, count: count as number, waitSecs: wait as number };
        const { reply } = await this.client.stream("network_ping", "onOutput", args, { onFrame });
        return { tool, result: reply };
      };
    } else if (tool === "traceroute") {
      runId = this.newId();
      const id = runId;
      limit = timeLimitSecs(tool, 0, 0, serverId !== null);
      work = async () => ({ tool, result: await this.client.call("network_traceroute", { runId: id, serverId, host }) });
    } else if (tool === "dns") {
      const recordType = this.inputs.recordType;
      work = async () => {
        const found = await this.client.call("network_dns_lookup", { host });
        return { tool, result: { ...found, addresses: addressesOf(found.addresses, recordType) }, recordType };
      };
    } else if (tool === "probe") {
      const port = whole("port", this.inputs.port);
      if (port instanceof CommandError) return this.refuse(tool, port);
      if (port > 65535) return this.refuse(tool, pageRefusal("port", "port must be between 1 and 65535"));
      work = async () => ({ tool, result: await this.client.call("network_tcp_probe", { host, port }) });
    } else if (tool === "http") {
      const url = this.inputs.url;
      limit = timeLimitSecs(tool, 0, 0, serverId !== null);
      runId = this.newId();
      const id = runId;
      work = async () => ({ tool, result: await this.client.call("network_http_check", { runId: id, serverId, url }), server: serverId });
    } else {
      const parsed = parsePorts(this.inputs.ports);
      if ("error" in parsed) return this.refuse(tool, pageRefusal("ports", parsed.error));
      runId = this.newId();
      const id = runId;
      limit = timeLimitSecs(tool, 0, 0, serverId !== null);
      work = async () => ({
        tool,
        result: await this.client.call("network_port_scan", { runId: id, serverId, host, ports: parsed.ports }),
        server: serverId,
      });
    }
    this.running = { tool, runId, startedAt: this.now(), limitSecs: limit, cancelling: false, live: "" };
    this.changed();
    try {
      const outcome = await work();
      this.results[tool] = outcome;
    } catch (e) {
      this.errors[tool] = decodeError(e);
    } finally {
      this.running = null;
      this.changed();
    }
  }

  private refuse(tool: ToolId, error: CommandError): void {
    this.errors[tool] = error;
    this.changed();
  }

  // Asks the backend to stop the run; false when nothing cancellable runs (or it had ended).
  async cancel(): Promise<boolean> {
    const run = this.running;
    if (!run || run.runId === null) return false;
    run.cancelling = true;
    this.changed();
    try {
      return await this.client.call("network_tool_cancel", { runId: run.runId });
    } catch (e) {
      this.errors[run.tool] = decodeError(e);
      this.changed();
      return false;
    }
  }

  // For the window tests.
  snapshot(): unknown {
    return {
      inputs: { ...this.inputs },
      running: this.running ? { ...this.running } : null,
      results: { ...this.results },
      errors: Object.fromEntries(Object.entries(this.errors).map(([k, e]) => [k, { code: e!.code, message: e!.message, field: e!.context.field ?? null }])),
    };
  }
}

let model: NetworkToolsModel | null = null;

export function networkToolsModel(client: Client): NetworkToolsModel {
  if (!model || model.client !== client) model = new NetworkToolsModel(client);
  return model;
}

// "Network tools…" from elsewhere (the Servers screen's detail pane). Returns the function that
// stops routing.
export function routeNetworkTools(client: Client, openScreen: (id: "network_tools") => void): () => void {
  return handle("openNetworkTools", ({ host, serverId }) => {
    networkToolsModel(client).prefill(host, serverId);
    openScreen("network_tools");
  });
}

// The parts of the timing bar of an HTTP check: connect, TLS and the wait for the first byte,
// each with its share of the whole in percent. The first byte is measured from the request's own
// start, so only what it adds beyond connect and TLS is its part.
export interface TimingPart {
  id: "connect" | "tls" | "wait";
  label: string;
  ms: number;
  percent: number;
}

export function timingBar(check: Pick<HttpCheck, "connectMs" | "tlsMs" | "firstByteMs">): TimingPart[] {
  const connect = check.connectMs ?? 0;
  const tls = check.tlsMs ?? 0;
  const first = check.firstByteMs ?? 0;
  const wait = Math.max(0, first - connect - tls);
  const parts: { id: TimingPart["id"]; label: string; ms: number }[] = [
    { id: "connect", label: "Connect", ms: connect },
    { id: "tls", label: "TLS", ms: tls },
    { id: "wait", label: "First byte", ms: wait },
  ];
  const total = parts.reduce((n, p) => n + p.ms, 0);
  return parts.filter((p) => p.ms > 0).map((p) => ({ ...p, percent: total > 0 ? (p.ms * 100) / total : 0 }));
}

// Whole days from `now` to `endMs`, rounded down.
export function daysLeft(endMs: number, now: number): number {
  return Math.floor((endMs - now) / 86_400_000);
}
