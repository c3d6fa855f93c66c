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
  // The target under review (bastions come first, in route order); empty while loading and
  // when done.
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
  private hops: string[] = [];
  // The route position inspected next: a hop's index, or the number of hops for the server.
  private next = 0;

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

  // Reads the route, then inspects each hop in order, then the server. A target behind a hop
  // can only be reached once the hop is trusted, so the review stops at the first untrusted one
  // and goes on after it is trusted.
  async load(): Promise<void> {
    this.update({ phase: "loading", busy: true, error: null, notice: null, targets: [] });
    try {
      const route = await this.client.call("server_route_get", { serverId: this.serverId });
      this.hops = route.hops.map((h) => h.name);
      this.next = 0;
      await this.advance();
    } catch (e) {
      this.update({ phase: "failed", busy: false, error: decodeError(e) });
    }
  }

  private async advance(): Promise<void> {
    while (this.next <= this.hops.length) {
      const hop = this.next < this.hops.length ? this.next : null;
      const report = readReport(
        hop === null
          ? await this.client.call("ssh_host_identity_inspect", { serverId: this.serverId })
          : await this.client.call("ssh_route_hop_identity_inspect", { serverId: this.serverId, hop }),
      );
      if (report.status !== "trusted") {
        const name = hop === null ? this.serverName : this.hops[hop]!;
        this.update({ phase: "review", targets: [{ hop, name, report }], busy: false });
        return;
      }
      this.next += 1;
    }
    this.update({ phase: "done", targets: [], busy: false });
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
        this.next += 1;
        await this.advance();
      } else {
        this.update({ targets: [{ ...target, report }], busy: false });
      }
    } catch (e) {
      const error = decodeError(e);
      if (error.message === NO_MATCH) {
        // The host's keys changed since they were shown: show what it offers now.
        await this.reinspect(error.message);
      } else {
        this.update({ busy: false, error });
      }
    }
  }

  // Trusts nothing.
  refuse(): void {
    this.update({ phase: "refused", busy: false });
  }

  private async reinspect(notice: string): Promise<void> {
    try {
      this.update({ notice });
      await this.advance();
    } catch (e) {
      this.update({ busy: false, error: decodeError(e), notice });
    }
  }

  private update(change: Partial<ReviewView>): void {
    this.view = { ...this.view, ...change };
    for (const fn of this.listeners) fn(this.view);
  }
}
