// Broadcast input: what the operator types into one terminal of a group goes to every terminal of
// the group. The backend decides whether a group may form (the organisation's policy, and an
// explicit confirmation where production servers or the organisation ask for one) and audits it;
// the input itself still reaches each terminal through its own session's queue, so each keeps its
// order and its own busy retries, and a slow terminal holds up only itself.
import { decodeError, type CommandError } from "../../bridge/errors";
import { kindOf, type TerminalBackend } from "./terminal_backend";
import { paneTitle, tabTitle, type TermTabs } from "./terminal_tabs";

// A terminal of this window that a group may hold: an SSH pane that runs (or is starting).
export interface BroadcastCandidate {
  sessionId: string;
  serverId: string;
  // The pane's title: the server's name, numbered among this window's terminals of the server.
  title: string;
  production: boolean;
  tabKey: string;
  tab: string;
}

// This window's SSH panes that run, tab by tab, each tab's panes in their order.
export function broadcastCandidates(
  tabs: TermTabs,
  running: (sessionId: string) => boolean,
  server: (serverId: string) => { name: string; production: boolean },
): BroadcastCandidate[] {
  const out: BroadcastCandidate[] = [];
  for (const tab of tabs.tabs) {
    const name = tabTitle(tab, (id) => server(id).name);
    for (const spec of tab.panes) {
      if (kindOf(spec) !== "ssh" || !running(spec.sessionId)) continue;
      const s = server(spec.serverId);
      out.push({ sessionId: spec.sessionId, serverId: spec.serverId, title: paneTitle(spec, s.name), production: s.production, tabKey: tab.key, tab: name });
    }
  }
  return out;
}

export interface BroadcastMember {
  sessionId: string;
  serverId: string;
}

// Where a member's input goes: its session's queue. The group finds it through a lookup that
// gives nothing for a terminal that no longer runs.
export interface InputSink {
  input(bytes: Uint8Array): void;
}

export type BroadcastDialog =
  // The terminals to choose from; `checked` holds session ids.
  | { step: "choose"; checked: ReadonlySet<string>; busy: boolean; error: CommandError | null }
  // The backend asks for a confirmation; `production` names the production servers (possibly none:
  // the organisation asks for one whenever input goes to several servers).
  | { step: "confirm"; members: BroadcastMember[]; production: string[]; busy: boolean; error: CommandError | null };

export class BroadcastGroup {
  // The joined group, in the order it was chosen; empty when there is none.
  private group: BroadcastMember[] = [];
  dialog: BroadcastDialog | null = null;
  // Counts the dialogs, so that a reply that comes after its dialog was closed is dropped.
  private round = 0;

  constructor(
    private readonly backend: Pick<TerminalBackend, "broadcastJoin">,
    private readonly sink: (sessionId: string) => InputSink | undefined,
    private readonly changed: () => void,
  ) {}

  get members(): readonly BroadcastMember[] {
    return this.group;
  }

  get joined(): boolean {
    return this.group.length >= 2;
  }

  includes(sessionId: string): boolean {
    return this.group.some((m) => m.sessionId === sessionId);
  }

  // Opens the choice with the group's members and `also` checked (the current tab's terminals, or
  // the pane whose button was pressed). With a group joined, what Start sends asks again for the
  // whole group, new members with the old.
  open(also: readonly string[]): void {
    this.round += 1;
    const checked = new Set([...this.group.map((m) => m.sessionId), ...also]);
    this.dialog = { step: "choose", checked, busy: false, error: null };
    this.changed();
  }

  toggle(sessionId: string): void {
    const d = this.dialog;
    if (d?.step !== "choose" || d.busy) return;
    const checked = new Set(d.checked);
    if (!checked.delete(sessionId)) checked.add(sessionId);
    this.dialog = { ...d, checked, error: null };
    this.changed();
  }

  cancel(): void {
    if (!this.dialog) return;
    this.round += 1;
    this.dialog = null;
    this.changed();
  }

  // Start: the checked terminals among `candidates` (the dialog's list, in its order), one server
  // id per terminal, so a server open twice counts twice.
  async start(candidates: readonly BroadcastCandidate[]): Promise<void> {
    const d = this.dialog;
    if (d?.step !== "choose" || d.busy) return;
    const members = candidates.filter((c) => d.checked.has(c.sessionId)).map((c) => ({ sessionId: c.sessionId, serverId: c.serverId }));
    if (members.length < 2) return;
    await this.ask(members, false);
  }

  // "Broadcast to {n} terminals" in the confirmation: the same group again, confirmed.
  async confirm(): Promise<void> {
    const d = this.dialog;
    if (d?.step !== "confirm" || d.busy) return;
    await this.ask(d.members, true);
  }

  private async ask(members: BroadcastMember[], confirmed: boolean): Promise<void> {
    const round = this.round;
    this.dialog = { ...this.dialog!, busy: true, error: null };
    this.changed();
    let reply: Awaited<ReturnType<TerminalBackend["broadcastJoin"]>>;
    try {
      reply = await this.backend.broadcastJoin(members.map((m) => m.serverId), confirmed);
    } catch (e) {
      if (round !== this.round || !this.dialog) return;
      this.dialog = { ...this.dialog, busy: false, error: decodeError(e) };
      this.changed();
      return;
    }
    if (round !== this.round || !this.dialog) return;
    if (reply.status === "confirm") {
      this.dialog = { step: "confirm", members, production: reply.production ?? [], busy: false, error: null };
      this.changed();
      return;
    }
    // A terminal that ended while the backend was asked is not part of the group.
    const live = members.filter((m) => this.sink(m.sessionId) !== undefined);
    this.dialog = null;
    this.group = live.length >= 2 ? live : [];
    this.changed();
  }

  // Stop, or Ctrl+Shift+B while broadcasting: the group ends, each terminal keeps its own input.
  stop(): void {
    if (this.group.length === 0) return;
    this.group = [];
    this.changed();
  }

  // A terminal that ended, moved away or closed leaves; a group of fewer than two ends.
  leave(sessionId: string): void {
    let change = false;
    if (this.includes(sessionId)) {
      const rest = this.group.filter((m) => m.sessionId !== sessionId);
      this.group = rest.length >= 2 ? rest : [];
      change = true;
    }
    const d = this.dialog;
    if (d?.step === "choose" && d.checked.has(sessionId)) {
      const checked = new Set(d.checked);
      checked.delete(sessionId);
      this.dialog = { ...d, checked };
      change = true;
    } else if (d?.step === "confirm" && d.members.some((m) => m.sessionId === sessionId) && !d.busy) {
      // What was confirmed would no longer be the group: the choice shows again.
      this.dialog = { step: "choose", checked: new Set(d.members.map((m) => m.sessionId).filter((id) => id !== sessionId)), busy: false, error: null };
      change = true;
    }
    if (change) this.changed();
  }

  // Input typed into `from`: to every member's own queue when `from` is in the group, in the
  // group's order. False when `from` is not broadcasting, so its input goes to it alone.
  send(from: string, bytes: Uint8Array): boolean {
    if (!this.joined || !this.includes(from)) return false;
    for (const m of this.group) this.sink(m.sessionId)?.input(bytes);
    return true;
  }
}
