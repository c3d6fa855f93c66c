// The review of a server's host keys before its first connection, or after a key changed: the
// route's bastions in order, then the server itself. Each target that is not trusted yet is shown
// with its keys; trusting sends exactly the fingerprints shown.
import type { Client } from "../bridge/client";
import { CommandError, decodeError } from "../bridge/errors";

export type IdentityStatus = "trusted" | "unknown" | "changed" | "removed";

export interface HostKey {
  type: string;
  fingerprint: string;
  trusted: boolean;
}

export interface HostIdentityReport {
  target: string;
  host: string;
  port: number;
  status: IdentityStatus;
  keys: HostKey[];
}

export interface ReviewTarget {
  // The route's hop index, or null for the server itself.
  hop: number | null;
  name: string;
  report: HostIdentityReport;
}

export type ReviewPhase = "loading" | "review" | "done" | "refused" | "failed";

export interface ReviewView {
  phase: ReviewPhase;
  // Targets still to be trusted, in route order (bastions first).
  targets: ReviewTarget[];
  busy: boolean;
  error: CommandError | null;
  // Shown over the first target after a trust that matched no current key.
  notice: string | null;
}

export const NO_MATCH = "none of these fingerprints matches the host's current keys; inspect it again";
const STATUSES: readonly string[] = ["trusted", "unknown", "changed", "removed"];

export function readReport(value: unknown): HostIdentityReport {
  const r = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  if (typeof r.host !== "string" || typeof r.port !== "number" || !Array.isArray(r.keys))
    throw new CommandError("reply.shape", "the host identity report has an unexpected shape");
  const status = typeof r.status === "string" && STATUSES.includes(r.status) ? (r.status as IdentityStatus) : "unknown";
  const keys = r.keys.map((k) => {
    const key = (k ?? {}) as Record<string, unknown>;
    return { type: String(key.type ?? ""), fingerprint: String(key.fingerprint ?? ""), trusted: key.trusted === true };
  });
  return { target: typeof r.target === "string" ? r.target : "", host: r.host, port: r.port, status, keys };
}

// A changed key is trusted only after the user types the host name: the key differs from the one
// trusted before, which is a reinstall or someone in the middle.
export function confirmationNeeded(target: ReviewTarget): boolean {
  return target.report.status === "changed";
}
export function confirmationMatches(target: ReviewTarget, typed: string): boolean {
  return typed.trim() === target.report.host;
}

export class HostReview {
  private view: ReviewView = { phase: "loading", targets: [], busy: false, error: null, notice: null };
  private readonly listeners = new Set<(view: ReviewView) => void>();

  constructor(
    private readonly client: Client,
    readonly serverId: string,
    private readonly serverName: string,
  ) {}

  get current(): ReviewView {
    return this.view;
  }

  subscribe(fn: (view: ReviewView) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Reads the route, then inspects each hop in order, then the server.
  async load(): Promise<void> {
    this.update({ phase: "loading", busy: true, error: null, notice: null });
    try {
      const route = await this.client.call("server_route_get", { serverId: this.serverId });
      const targets: ReviewTarget[] = [];
      for (let hop = 0; hop < route.hops.length; ++hop) {
        const report = readReport(await this.client.call("ssh_route_hop_identity_inspect", { serverId: this.serverId, hop }));
        if (report.status !== "trusted") targets.push({ hop, name: route.hops[hop]!.name, report });
      }
      const report = readReport(await this.client.call("ssh_host_identity_inspect", { serverId: this.serverId }));
      if (report.status !== "trusted") targets.push({ hop: null, name: this.serverName, report });
      this.update({ phase: targets.length === 0 ? "done" : "review", targets, busy: false });
    } catch (e) {
      this.update({ phase: "failed", busy: false, error: decodeError(e) });
    }
  }

  // Trusts the first target with the fingerprints it shows. `typed` is the host name the user
  // typed to confirm a changed key.
  async trust(typed = ""): Promise<void> {
    const target = this.view.targets[0];
    if (!target || this.view.busy) return;
    if (confirmationNeeded(target) && !confirmationMatches(target, typed)) {
      this.update({ error: new CommandError("validation.invalid_value", `Type the host name ${target.report.host} to trust its new key.`) });
      return;
    }
    const fingerprints = target.report.keys.map((k) => k.fingerprint);
    this.update({ busy: true, error: null, notice: null });
    try {
      const reply =
        target.hop === null
          ? await this.client.call("ssh_host_identity_trust", { serverId: this.serverId, fingerprints })
          : await this.client.call("ssh_route_hop_identity_trust", { serverId: this.serverId, hop: target.hop, fingerprints });
      const report = readReport(reply);
      if (report.status === "trusted") {
        const targets = this.view.targets.slice(1);
        this.update({ targets, busy: false, phase: targets.length === 0 ? "done" : "review" });
      } else {
        this.update({ targets: [{ ...target, report }, ...this.view.targets.slice(1)], busy: false });
      }
    } catch (e) {
      const error = decodeError(e);
      if (error.message === NO_MATCH) {
        // The host's keys changed since they were shown: show what it offers now.
        await this.reinspect(target, error.message);
      } else {
        this.update({ busy: false, error });
      }
    }
  }

  // Trusts nothing.
  refuse(): void {
    this.update({ phase: "refused", busy: false });
  }

  private async reinspect(target: ReviewTarget, notice: string): Promise<void> {
    try {
      const reply =
        target.hop === null
          ? await this.client.call("ssh_host_identity_inspect", { serverId: this.serverId })
          : await this.client.call("ssh_route_hop_identity_inspect", { serverId: this.serverId, hop: target.hop });
      const report = readReport(reply);
      const rest = this.view.targets.slice(1);
      const targets = report.status === "trusted" ? rest : [{ ...target, report }, ...rest];
      this.update({ targets, busy: false, notice, phase: targets.length === 0 ? "done" : "review" });
    } catch (e) {
      this.update({ busy: false, error: decodeError(e), notice });
    }
  }

  private update(change: Partial<ReviewView>): void {
    this.view = { ...this.view, ...change };
    for (const fn of this.listeners) fn(this.view);
  }
}
