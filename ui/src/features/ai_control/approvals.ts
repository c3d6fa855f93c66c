// The AI approvals of this window: the requests of AI agents' tool calls that wait for the
// operator, kept as the backend announces them ("ai-control://approval" adds one,
// "ai-control://approval-resolved" removes it, the list is read again at load, after an unlock and
// when the window gets the focus), the operator's answers, and the full-access flag. One copy per
// client, shared by the cards and the status-line chips.
import type { ApprovalRequest } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError } from "../../bridge/errors";
import { Notifier } from "../../components/page_model";

type Reason = ApprovalRequest["reasons"][number];

// A card's Approve works only this long after the card appeared, so that a click meant for what
// was under the pointer cannot approve.
export const ARM_AFTER_MS = 600;
export const ALREADY_ENDED = "This request had already ended.";
export const FULL_ACCESS_QUESTION =
  "Every action of every agent then runs without asking, destructive commands and production servers included, until you revoke it, lock the workspace or switch AI Control off.";

const REASONS: Record<Reason, string> = {
  new_connection: "a new connection",
  destructive: "destructive",
  production: "a production server",
  permission: "your permissions ask",
  not_opened_by_agent: "a terminal the agent did not open",
  local_terminal: "a terminal on this computer",
};

export function reasonText(reason: Reason): string {
  return REASONS[reason] ?? reason;
}

export function reasonsText(reasons: readonly Reason[]): string {
  return reasons.map(reasonText).join(" · ");
}

// What is left of a request, "m:ss", rounded up; 0:00 once it has lapsed.
export function timeLeft(expiresAtMs: number, now: number): string {
  const seconds = Math.ceil(Math.max(0, expiresAtMs - now) / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function waitingText(n: number): string {
  return n === 1 ? "1 AI approval waiting" : `${n} AI approvals waiting`;
}

// The monitor's line of the waiting requests.
export function approvalsLine(n: number): string {
  return n === 0 ? "No AI approval waiting" : waitingText(n);
}

export class ApprovalQueue extends Notifier {
  requests: ApprovalRequest[] = [];
  index = 0;
  folded = false;
  fullAccess = false;
  // When this window saw full access turn on; null when it was on before the window knew.
  fullAccessSince: number | null = null;
  // When this window first showed each request, on the page's clock.
  private readonly shownAt = new Map<string, number>();
  // The order of the events that added and ended requests, so that a list read while they came
  // neither drops a request that arrived meanwhile nor brings back one that ended.
  private seq = 0;
  private readonly arrived = new Map<string, number>();
  private readonly ended = new Map<string, number>();

  constructor(
    private readonly client: Client,
    private readonly now: () => number = () => Date.now(),
  ) {
    super();
    client.on("ai-control://approval", (r) => this.add(r));
    client.on("ai-control://approval-resolved", (r) => this.remove(r.id));
    client.on("ai-control://full-access", (on) => this.setFullAccess(on));
    if (typeof window === "undefined") return;
    window.addEventListener("focus", () => void this.load());
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    Object.defineProperty((w.__klvTest ??= {}), "aiApprovals", {
      configurable: true,
      get: () => ({ cards: this.requests.map((r) => ({ ...r })), index: this.index, folded: this.folded, fullAccess: this.fullAccess }),
    });
  }

  // The waiting requests and the flag as the backend has them now; nothing while locked.
  async load(): Promise<void> {
    try {
      const from = this.seq;
      const list = await this.client.call("ai_control_pending_approvals");
      const monitor = await this.client.call("ai_control_monitor");
      const newer = this.requests.filter((r) => (this.arrived.get(r.id) ?? 0) > from);
      this.requests = [];
      for (const r of list) if ((this.ended.get(r.id) ?? 0) <= from) this.insert(r);
      for (const r of newer) this.insert(r);
      for (const id of [...this.shownAt.keys()]) if (!this.requests.some((r) => r.id === id)) this.shownAt.delete(id);
      this.setFullAccess(monitor.full_access, false);
      this.index = Math.min(this.index, Math.max(0, this.requests.length - 1));
      this.changed();
    } catch (e) {
      if (decodeError(e).code !== "app.locked") throw e;
    }
  }

  private insert(r: ApprovalRequest): void {
    if (this.requests.some((x) => x.id === r.id)) return;
    // Oldest first, as the backend lists them.
    const at = this.requests.findIndex((x) => x.expires_at_ms > r.expires_at_ms);
    if (at < 0) this.requests.push(r);
    else this.requests.splice(at, 0, r);
  }

  private setFullAccess(on: boolean, notify = true): void {
    if (on && !this.fullAccess) this.fullAccessSince = this.now();
    if (!on) this.fullAccessSince = null;
    this.fullAccess = on;
    if (notify) this.changed();
  }

  private note(map: Map<string, number>, id: string): void {
    map.set(id, ++this.seq);
    // Only the order since the oldest list still being read matters: a few hundred suffice.
    if (map.size > 256) map.delete(map.keys().next().value as string);
  }

  add(r: ApprovalRequest): void {
    if (this.ended.has(r.id)) return;
    this.note(this.arrived, r.id);
    this.insert(r);
    this.changed();
  }

  remove(id: string): void {
    this.note(this.ended, id);
    const at = this.requests.findIndex((r) => r.id === id);
    if (at < 0) return;
    this.requests.splice(at, 1);
    this.shownAt.delete(id);
    if (this.index > at || this.index >= this.requests.length) this.index = Math.max(0, this.index - 1);
    if (this.requests.length === 0) this.folded = false;
    this.changed();
  }

  current(): ApprovalRequest | null {
    return this.requests[this.index] ?? null;
  }

  // "2 of 3" when several wait.
  positionText(): string | null {
    return this.requests.length > 1 ? `${this.index + 1} of ${this.requests.length}` : null;
  }

  step(by: 1 | -1): void {
    const n = this.requests.length;
    if (n === 0) return;
    this.index = (this.index + by + n) % n;
    this.changed();
  }

  fold(folded: boolean): void {
    this.folded = folded && this.requests.length > 0;
    this.changed();
  }

  // The card of this request is on show from now, unless it was before.
  shown(id: string): void {
    if (!this.shownAt.has(id)) this.shownAt.set(id, this.now());
  }

  // How long until Approve of the shown request works (0: it does now).
  armsIn(id: string): number {
    const at = this.shownAt.get(id);
    if (at === undefined) return ARM_AFTER_MS;
    return Math.max(0, at + ARM_AFTER_MS - this.now());
  }

  // The operator's answer; false when the request had already ended (its card is gone then).
  async respond(id: string, approved: boolean): Promise<boolean> {
    if (approved && this.armsIn(id) > 0) return true;
    const reached = await this.client.call("ai_control_approval_respond", { requestId: id, approved });
    this.remove(id);
    return reached;
  }

  // Approves the request and lets every later action go ahead without asking.
  async grantFullAccess(id: string | null): Promise<boolean> {
    const on = await this.client.call("ai_control_full_access", { enabled: true, requestId: id });
    this.setFullAccess(on, id === null);
    if (id !== null) this.remove(id);
    return on;
  }

  async revokeFullAccess(): Promise<void> {
    this.setFullAccess(await this.client.call("ai_control_revoke_full_access"));
  }
}

const queues = new WeakMap<Client, ApprovalQueue>();

export function approvalQueue(client: Client): ApprovalQueue {
  let q = queues.get(client);
  if (!q) {
    q = new ApprovalQueue(client);
    queues.set(client, q);
  }
  return q;
}
