// The Tunnels screen's logic: the saved tunnels with their policies in list order, the new-tunnel
// form and the Tunnel it sends, the forward as the backend writes it, the order moves, the
// reconcile report, and the tunnel test's reply. No status event exists, so the screen reads the
// list again on show, every 5 s while shown, on focus and after each action.
import type { Tunnel, TunnelIn, TunnelPolicy, TunnelReconcileReport, TunnelView } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { localTime } from "../../components/dates";

export const POLL_MS = 5000;
export const MIN_INTERVAL = 5;
export const MAX_INTERVAL = 300;

export type TunnelKind = "local" | "remote" | "dynamic";
export const KINDS: { id: TunnelKind; label: string }[] = [
  { id: "local", label: "Local (-L)" },
  { id: "remote", label: "Remote (-R)" },
  { id: "dynamic", label: "Dynamic SOCKS (-D)" },
];

export { forwardText } from "../../components/names";

export interface TunnelForm {
  serverId: string;
  kind: TunnelKind;
  listenHost: string;
  listenPort: string;
  targetHost: string;
  targetPort: string;
}

export function newTunnelForm(serverId = ""): TunnelForm {
  return { serverId, kind: "local", listenHost: "127.0.0.1", listenPort: "", targetHost: "", targetPort: "" };
}

// A port as typed: 1 to 65535 in decimal, nothing else.
export function readPort(text: string): number | null {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export interface FormProblem {
  field: keyof TunnelForm;
  message: string;
}

// The Tunnel that tunnel_start takes (an empty id: a new tunnel), or the field the page already
// knows to be wrong. The backend checks everything again.
export function tunnelFromForm(form: TunnelForm): TunnelIn | FormProblem {
  if (form.serverId === "") return { field: "serverId", message: "choose an SSH server" };
  const listen = readPort(form.listenPort);
  if (listen === null) return { field: "listenPort", message: "a port from 1 to 65535" };
  const host = form.listenHost.trim() === "" ? "127.0.0.1" : form.listenHost.trim();
  if (form.kind === "dynamic")
    return { id: "", server_id: form.serverId, type: form.kind, local_host: host, local_port: listen, remote_host: null, remote_port: null };
  if (form.targetHost.trim() === "") return { field: "targetHost", message: "the host to forward to" };
  const target = readPort(form.targetPort);
  if (target === null) return { field: "targetPort", message: "a port from 1 to 65535" };
  return { id: "", server_id: form.serverId, type: form.kind, local_host: host, local_port: listen, remote_host: form.targetHost.trim(), remote_port: target };
}

export function isProblem(v: TunnelIn | FormProblem): v is FormProblem {
  return "field" in v && "message" in v && !("server_id" in v);
}

export function policySummary(p: TunnelPolicy | undefined): string {
  if (!p) return "manual";
  const parts = [p.autostart ? "autostart" : "manual"];
  if (p.auto_reconnect) parts.push(`reconnect, every ${p.health_interval_secs} s`);
  return parts.join(" · ");
}

// The interval field of the policy dialog: a whole number of seconds from 5 to 300.
export function readInterval(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= MIN_INTERVAL && n <= MAX_INTERVAL ? n : null;
}

// The whole order with `id` moved one place up (-1) or down (+1); the same order at an end.
export function moved(ids: readonly string[], id: string, delta: -1 | 1): string[] {
  const at = ids.indexOf(id);
  const to = at + delta;
  if (at < 0 || to < 0 || to >= ids.length) return [...ids];
  const next = [...ids];
  [next[at], next[to]] = [next[to]!, next[at]!];
  return next;
}

// A tunnel the last quit ended reads "closed" with the quit time; every other status as it is.
export function statusText(t: Pick<TunnelView, "status" | "ended_at">): string {
  return t.status === "closed" && t.ended_at ? `closed · ${localTime(t.ended_at)}` : t.status;
}

export function reconcileText(r: TunnelReconcileReport): string {
  return `${r.active} active, ${r.restarted} restarted, ${r.failed} failed, ${r.stopped} stopped`;
}

export interface TunnelCheck {
  state: string;
  side: string;
  endpoint: string;
  method: string | null;
  latency_ms: number | null;
  error: string | null;
}
export interface TunnelTestReport {
  listener: TunnelCheck;
  target: TunnelCheck;
}

function readCheck(v: unknown): TunnelCheck | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  const text = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : null);
  const state = text("state");
  const side = text("side");
  if (state === null || side === null) return null;
  return {
    state,
    side,
    endpoint: text("endpoint") ?? "",
    method: text("method"),
    latency_ms: typeof o.latency_ms === "number" ? o.latency_ms : null,
    error: text("error"),
  };
}

// The reply of tunnel_test, checked; null when it is not a report.
export function readTestReport(v: unknown): TunnelTestReport | null {
  if (typeof v !== "object" || v === null) return null;
  const listener = readCheck((v as Record<string, unknown>).listener);
  const target = readCheck((v as Record<string, unknown>).target);
  return listener && target ? { listener, target } : null;
}

const CHECK_STATES: Record<string, string> = {
  ok: "reachable",
  failed: "not reachable",
  cannot_test: "cannot be tested",
  not_running: "the tunnel is not running",
  not_applicable: "nothing to test",
};
const CHECK_SIDES: Record<string, string> = { local: "from this computer", server: "from the server" };

// One side of a test in words: whether it was reached, from where, the address, the time and the
// error (how the server probed it, its shell or nc, is not the operator's concern).
export function checkText(c: TunnelCheck): string {
  const parts = [CHECK_STATES[c.state] ?? c.state, CHECK_SIDES[c.side] ?? c.side];
  if (c.endpoint) parts.push(c.endpoint);
  if (c.latency_ms !== null) parts.push(`${c.latency_ms} ms`);
  if (c.error) parts.push(c.error);
  return parts.join(" · ");
}

export interface TunnelRow {
  tunnel: TunnelView;
  policy: TunnelPolicy | undefined;
}

export interface TunnelsView {
  rows: TunnelRow[];
  loaded: boolean;
  error: unknown;
}

// The list and its policies, read together; the rows keep the backend's order.
export async function loadTunnels(client: Client): Promise<TunnelRow[]> {
  const [tunnels, policies] = await Promise.all([client.call("tunnels_list"), client.call("tunnel_policies_list")]);
  const byId = new Map(policies.map((p) => [p.tunnel_id, p]));
  return tunnels.map((t) => ({ tunnel: t, policy: byId.get(t.id) }));
}

// tunnel_test, which the page's command types may not list yet: the reply is read through
// readTestReport.
export async function testTunnel(client: Client, id: string): Promise<TunnelTestReport> {
  const call = client.call as unknown as (name: string, args: unknown) => Promise<unknown>;
  const reply = await call.call(client, "tunnel_test", { id });
  const report = readTestReport(reply);
  if (!report) throw new Error("the tunnel test gave an answer this page cannot read");
  return report;
}

// The whole order with `id` dropped on the row of `onto`: it takes that row's place, the rows
// between moving by one.
export function droppedOn(ids: readonly string[], id: string, onto: string): string[] {
  const from = ids.indexOf(id);
  const to = ids.indexOf(onto);
  if (from < 0 || to < 0 || from === to) return [...ids];
  const next = ids.filter((x) => x !== id);
  next.splice(to, 0, id);
  return next;
}
