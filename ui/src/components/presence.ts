// Who else works on a shared server now: the replies of team_presence_list read into chips and
// "Also here" lines, and the set of this window's tabs that team_presence_report receives.
import { localTime } from "./dates";

export const PRESENCE_REFRESH_MS = 30_000;

export type PresenceKind = "terminal" | "files";

export interface PresenceMember {
  user_id: string;
  email: string;
  kind: PresenceKind;
  started_at: string;
}

const isKind = (v: unknown): v is PresenceKind => v === "terminal" || v === "files";

// Server id to its other members, from team_presence_list; anything malformed is left out.
export function readPresence(raw: unknown): Map<string, PresenceMember[]> {
  const out = new Map<string, PresenceMember[]>();
  if (!Array.isArray(raw)) return out;
  for (const row of raw) {
    if (typeof row !== "object" || row === null) continue;
    const r = row as Record<string, unknown>;
    if (typeof r.server_id !== "string" || !Array.isArray(r.members)) continue;
    const members: PresenceMember[] = [];
    for (const m of r.members) {
      if (typeof m !== "object" || m === null) continue;
      const o = m as Record<string, unknown>;
      if (typeof o.user_id !== "string" || typeof o.email !== "string" || !isKind(o.kind) || typeof o.started_at !== "string") continue;
      members.push({ user_id: o.user_id, email: o.email, kind: o.kind, started_at: o.started_at });
    }
    if (members.length > 0) out.set(r.server_id, members);
  }
  return out;
}

export interface PresenceChip {
  initials: string;
  title: string;
}

// Up to two letters from the e-mail's local part: "ana.lopez@" gives "AL", "w@" gives "W".
export function initials(email: string): string {
  const local = email.split("@")[0] ?? "";
  const words = local.split(/[._+-]+/).filter((w) => w !== "");
  const letters = words.length >= 2 ? words[0]!.charAt(0) + words[1]!.charAt(0) : (words[0] ?? email).slice(0, 1);
  return letters.toUpperCase() || "?";
}

// One chip per member (a member with both kinds is one person), at most three, then "+{n}".
export function presenceChips(members: readonly PresenceMember[], time: (v: string) => string = localTime): { chips: PresenceChip[]; more: string | null } {
  const byMember = new Map<string, PresenceMember[]>();
  for (const m of members) {
    const list = byMember.get(m.email) ?? [];
    list.push(m);
    byMember.set(m.email, list);
  }
  const all = [...byMember.entries()].map(([email, list]) => ({
    initials: initials(email),
    title: list.map((m) => `${email} — ${m.kind} since ${time(m.started_at)}`).join("\n"),
  }));
  return { chips: all.slice(0, 3), more: all.length > 3 ? `+${all.length - 3}` : null };
}

// "Also here: w@example.test (terminal), w@example.test (files)", or null with nobody else.
export function alsoHere(members: readonly PresenceMember[]): string | null {
  const seen = new Set<string>();
  const parts: string[] = [];
  for (const m of members) {
    const text = `${m.email} (${m.kind})`;
    if (seen.has(text)) continue;
    seen.add(text);
    parts.push(text);
  }
  return parts.length === 0 ? null : `Also here: ${parts.join(", ")}`;
}

// One open tab as the Terminals and Files models give it: a saved server's id, or null for a
// local shell or a connection that was never saved.
export interface OpenTab {
  serverId: string | null;
  kind: PresenceKind;
}

// What this window reports: saved servers only, each (server, kind) once, in a stable order.
export function reportSet(tabs: readonly OpenTab[], window: string): { sessions: { server_id: string; kind: PresenceKind }[]; window: string } {
  const keys = new Set<string>();
  const sessions: { server_id: string; kind: PresenceKind }[] = [];
  for (const t of tabs) {
    if (!t.serverId) continue;
    const key = `${t.serverId}\u0000${t.kind}`;
    if (keys.has(key)) continue;
    keys.add(key);
    sessions.push({ server_id: t.serverId, kind: t.kind });
  }
  sessions.sort((a, b) => (a.server_id < b.server_id ? -1 : a.server_id > b.server_id ? 1 : a.kind < b.kind ? -1 : a.kind > b.kind ? 1 : 0));
  return { sessions, window };
}

// The Terminals model's share of the report: every SSH pane of a saved server (Mosh and container
// shells are SSH panes too); local shells, serial and Telnet consoles and unsaved connections are
// left out.
export function terminalPresence(panes: readonly { kind?: string; serverId: string }[], saved: (serverId: string) => boolean): OpenTab[] {
  return panes.filter((p) => (p.kind ?? "ssh") === "ssh" && p.serverId !== "" && saved(p.serverId)).map((p) => ({ serverId: p.serverId, kind: "terminal" }));
}

export const REPORT_DELAY_MS = 500;

export interface ReportTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}
const REAL_TIMERS: ReportTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// What this window has open, gathered from its models (terminals, files) and sent as one set
// 500 ms after it last changed; the same set is not sent twice unless asked (after an unlock, when
// the backend refused the reports made while locked).
export class PresenceReporter {
  private readonly sources = new Map<string, readonly OpenTab[]>();
  private timer: unknown = null;
  private sent: string | null = null;
  private latest: string | null = null;

  constructor(
    private readonly send: (sessions: { server_id: string; kind: PresenceKind }[]) => Promise<unknown>,
    private readonly timers: ReportTimers = REAL_TIMERS,
  ) {}

  set(source: string, tabs: readonly OpenTab[]): void {
    this.sources.set(source, tabs);
    // The models call this on every change of theirs (a title, a notice): only a change of the
    // set restarts the wait, or a busy terminal would hold the report back for ever.
    const key = JSON.stringify(this.current());
    if (key === this.latest) return;
    this.latest = key;
    this.schedule();
  }

  // Sends the current set again, at once.
  resend(): void {
    this.sent = null;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.flush();
  }

  private current() {
    return reportSet([...this.sources.values()].flat(), "").sessions;
  }

  private schedule(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.flush();
    }, REPORT_DELAY_MS);
  }

  private flush(): void {
    const sessions = this.current();
    const key = JSON.stringify(sessions);
    if (key === this.sent) return;
    this.sent = key;
    this.send(sessions).catch(() => {
      // Refused (locked) or lost: the next change or unlock sends it again.
      if (this.sent === key) {
        this.sent = null;
        this.latest = null;
      }
    });
  }
}
