// The terminals of one window: their tabs and panes, each pane's widget, session and record
// toggle. It outlives the terminals screen (switching screens, the lock screen), so a terminal
// keeps its state and output while it is not shown; it keeps the window's terminals in
// sessionStorage and takes them over again after a reload.
import type { AppSettings, Server } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { startAgentTabs } from "./agent_tabs";
import { BroadcastGroup, broadcastCandidates, type BroadcastCandidate } from "./broadcast";
import { stepZoom, storedZoom, storeZoom, type ZoomStep } from "./font_zoom";
import { AwayTabs, isLocal, LOCAL_ONLY_HERE, localSpec, sameShell, sessionStore } from "./local_shells";
import { oneLine, reviewPaste, type PasteDecision } from "./paste";
import { consoleSpec, consoleTitle, isConsole, kindOfProtocol, splitRefusal, type ConsolePaneKind } from "./consoles";
import { RecordingControl } from "./recording";
import { failureClass, featureUsed, report } from "../../components/telemetry";
import { PaneHistory } from "./typed_line";
import { PaneNotices, type NoticeWindow } from "./notices";
import { clientBackend, kindOf, type LocalShells, type PaneKind, type SessionRecord, type SpawnOptions, type TerminalBackend } from "./terminal_backend";
import { REAL_TIMERS, TerminalSession, type SessionView } from "./terminal_session";
import {
  activeTab,
  addTab,
  cyclePane,
  cycleTabs,
  focusPane,
  NO_TERM_TABS,
  newSessionId,
  newTabKey,
  nextCopy,
  numbered,
  removePane,
  removeTab,
  renameTab,
  restoreTabs,
  splitTab,
  storeTabs,
  tabOf,
  terminalTabPayload,
  type PaneSpec,
  type SplitDirection,
  type TermTab,
  type TermTabs,
} from "./terminal_tabs";
import { loadXterm, xtermLibrary } from "./xterm_loader";
import { awaitCollection, awaitingCollection, widgetsAwaitingCollection, XtermView, type ViewHandlers } from "./xterm_view";
import { isProductionServer } from "../../components/server_filter";
import { recentFirst } from "../../components/recent";
import { defaultConsole } from "../../components/consoles";

const STORAGE_KEY = "klv.terminals";
// This window is a detached one (kept across its reloads), and the local tabs the main window moved out.
const DETACHED_KEY = "klv.detached";
const AWAY_KEY = "klv.terminals.away";
// After the page's load event: past its first calls and first paint.
const PRELOAD_DELAY_MS = 300;

// How a reviewed paste goes in: as it is, with its line breaks removed, or not at all.
export type PasteChoice = "paste" | "oneLine" | "cancel";

export interface PendingPaste {
  sessionId: string;
  text: string;
  decision: Exclude<PasteDecision, { action: "paste" }>;
}

export class Pane {
  readonly view: XtermView;
  readonly session: TerminalSession;
  readonly recording: RecordingControl;
  readonly notices: PaneNotices;
  subtitle = "";
  startedAt = new Date();
  findOpen = false;
  pendingStart: "spawn" | "attach" | null = null;
  // The open was refused for a host key that is not trusted, and the review has not been
  // answered: it shows whenever this pane is the one in view.
  reviewWanted = false;
  // The session's refusal has asked for the review already; answering it ends the asking.
  refusalSeen = false;
  // A session this pane opened (not one it attached to) whose outcome is still to be reported.
  outcomeUnreported = false;
  // The command lines typed here, for a terminal on a saved server (a local shell keeps none).
  readonly history: PaneHistory | null;
  // The line being typed and this session's submitted lines, as AI suggestions send them (every
  // pane, a local shell too).
  readonly aiLine: PaneHistory;
  readonly aiSubmitted: string[] = [];

  constructor(
    readonly spec: PaneSpec,
    owner: Terminals,
    settings: AppSettings | null,
  ) {
    this.view = new XtermView(settings, {
      onData: (bytes, typed) => {
        // Typed into a broadcasting terminal: to every terminal of its group, each of which follows
        // the line in its own history. Read before the bytes go out, so that an Enter is judged by
        // what each terminal shows now.
        if (typed) for (const pane of owner.typedInto(spec.sessionId)) pane.history?.typed(bytes);
        if (typed) this.aiLine.typed(bytes);
        if (!typed || !owner.broadcast.send(spec.sessionId, bytes)) this.session.input(bytes);
      },
      onTitle: (title) => {
        this.subtitle = title;
        owner.changed();
      },
      onResize: (cols, rows) => this.session.resize(cols, rows),
      onPaste: (text) => void owner.paste(spec.sessionId, text),
      onFocus: () => owner.focus(spec.sessionId, false),
      onOutput: () => this.notices.output(),
      onBell: () => this.notices.bell(),
      onNotice: (osc, data) => (osc === 9 ? this.notices.osc9(data) : this.notices.osc777(data)),
    });
    this.notices = new PaneNotices(owner.noticeWindow, {
      inView: () => this.view.inView && document.visibilityState !== "hidden",
      title: () => consoleTitle(spec, owner.serverName(spec.serverId), owner.servers.get(spec.serverId)),
      lastLine: () => this.view.lastScreenLine(),
    });
    this.notices.subscribe(() => owner.changed());
    if (spec.notifyQuiet) this.notices.setQuiet(true);
    if (owner.zoom !== 0) this.view.setZoom(owner.zoom);
    this.session = new TerminalSession(owner.backend, this.view, spec.sessionId, optionsOf(spec), { cols: 80, rows: 24 });
    this.recording = new RecordingControl(owner.backend, spec.sessionId);
    this.history = hasHistory(spec)
      ? new PaneHistory(
          this.view,
          // A line the backend does not keep (a secret in it, the policy off) comes back as null.
          (command) => void owner.backend.historyRecord(spec.serverId, command).catch(() => undefined),
        )
      : null;
    // Lines count once the terminal has echoed them, as for the command history.
    this.aiLine = new PaneHistory(this.view, (command) => {
      this.aiSubmitted.push(command);
      if (this.aiSubmitted.length > AI_SUBMITTED_KEPT) this.aiSubmitted.shift();
    });
    this.session.subscribe((view) => {
      this.view.setInputEnabled(view.state === "open" || view.state === "starting");
      owner.sessionChanged(this, view);
    });
    this.recording.subscribe(() => owner.changed());
  }

  get state(): SessionView {
    return this.session.current;
  }

  // Text put at the prompt for the operator (a chosen suggestion), through the input queue; no
  // Enter follows.
  typeText(text: string): void {
    this.history?.inserted(text);
    this.aiLine.inserted(text);
    this.session.input(ENCODER.encode(text));
  }

  // A command from the history at the prompt, through the session's input queue; with `run` an
  // Enter follows once the terminal shows it, as if typed.
  insertCommand(command: string, run: boolean): void {
    this.history?.inserted(command);
    this.aiLine.inserted(command);
    this.session.input(ENCODER.encode(command));
    if (!run) return;
    void this.view.untilEchoed(command, ECHO_WAIT_MS).then(() => {
      const enter = ENCODER.encode("\r");
      this.history?.typed(enter);
      this.session.input(enter);
    });
  }
}

const ENCODER = new TextEncoder();
// The submitted lines a pane keeps for AI suggestions (the backend sends at most 20).
const AI_SUBMITTED_KEPT = 50;
// How long Ctrl+Enter in the history waits for the command's echo before it sends the Enter anyway.
const ECHO_WAIT_MS = 2000;

// Terminals on a saved server keep a command history; a local shell has none.
export function hasHistory(spec: PaneSpec): boolean {
  return !isLocal(spec) && spec.serverId !== "";
}

export function optionsOf(spec: PaneSpec): SpawnOptions {
  const options: SpawnOptions = { serverId: spec.serverId };
  if (spec.kind !== undefined) options.kind = spec.kind;
  if (spec.shell !== undefined) options.shell = spec.shell;
  if (spec.username !== undefined) options.username = spec.username;
  if (spec.sshInstead) options.sshInstead = true;
  if (spec.container !== undefined) options.container = spec.container;
  if (spec.engine !== undefined) options.engine = spec.engine;
  return options;
}


// The servers the terminal picker offers, the recently opened first, each matching every word of
// the query: only those with a terminal to open (SSH, telnet or a serial console), so a server
// reached by FTP alone is not offered.
export function pickerServers(servers: readonly Server[], recent: readonly { server_id: string }[], query: string): Server[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  return recentFirst(
    servers.filter((s) => defaultConsole(s) !== null),
    recent,
  ).filter((s) => words.every((w) => `${s.name} ${s.host} ${s.group_name ?? ""}`.toLowerCase().includes(w)));
}
// The words of an agent's terminal that waits for its host keys to be reviewed.
export function agentReviewText(serverName: string): string {
  return `An AI agent's terminal to ${serverName} waits for you to review the server's host keys.`;
}

export class Terminals {
  readonly backend: TerminalBackend;
  readonly broadcast: BroadcastGroup;
  tabs: TermTabs = NO_TERM_TABS;
  readonly panes = new Map<string, Pane>();
  servers = new Map<string, Server>();
  recent: SessionRecord[] = [];
  pendingPaste: PendingPaste | null = null;
  settings: AppSettings | null = null;
  // Counts the changes, so that a view that subscribes after it rendered can tell that it missed one.
  version = 0;
  // Set by the frame: shows the Terminals screen, for a review an agent's terminal waits on.
  showTerminals: (() => void) | null = null;
  // The pane that takes the keyboard once it is in the page: one the user has just opened.
  private focusWhenMounted: string | null = null;
  // The "Connect to…" picker is open.
  picker = false;
  // The font zoom of every pane of this window, in pixels over the settings' size.
  zoom = storedZoom();
  private readonly listeners = new Set<() => void>();
  private readonly movedAway = new Set<() => void>();
  private locked = false;
  // A window that was handed its first tabs by another: no local shell opens in it.
  detached = sessionStore(DETACHED_KEY).get() === "1";
  localShells: LocalShells | null = null;
  private readonly away = new AwayTabs(sessionStore(AWAY_KEY));
  // Local panes that came back from a closed window; one whose shell has ended meanwhile goes.
  private readonly returning = new Set<string>();
  // What the panes' command notices need of the window (notices.ts).
  readonly noticeWindow: NoticeWindow = {
    timers: REAL_TIMERS,
    // Monotonic: a clock set back must not hold notices back.
    now: () => performance.now(),
    focused: () => typeof document !== "undefined" && document.hasFocus(),
    // Off in the settings: no notice at all, neither on the desktop nor in the window; none while
    // locked, when the backend refuses them.
    enabled: () => this.settings?.desktop_notifications_enabled !== false && !this.locked,
    notify: (title, body) => this.backend.notify(title, body),
    toast: (text) => this.tell(text),
  };

  constructor(
    readonly client: Client,
    private readonly fail: (error: unknown) => void,
    // A note for the operator in the window (a toast).
    private readonly tell: (text: string) => void = () => undefined,
  ) {
    this.backend = clientBackend(client);
    this.broadcast = new BroadcastGroup(this.backend, (id) => this.runningSession(id), () => this.changed());
    client.on("session-recording-policy-applied", (ids) => {
      for (const id of Array.isArray(ids) ? ids : []) if (typeof id === "string") void this.panes.get(id)?.recording.refresh();
      void this.loadRecent();
    });
    startAgentTabs(client, this);
    if (typeof navigator !== "undefined" && navigator.webdriver) this.installTestHooks();
    // The terminal library is read soon after the page has loaded, so that the first terminal
    // rarely waits for it.
    if (typeof window !== "undefined")
      window.addEventListener("load", () => setTimeout(() => loadXterm().catch(() => undefined), PRELOAD_DELAY_MS), { once: true });
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Called after a tab has left this window for another.
  onMovedAway(fn: () => void): () => void {
    this.movedAway.add(fn);
    return () => this.movedAway.delete(fn);
  }

  changed(): void {
    this.version += 1;
    this.save();
    for (const fn of this.listeners) fn();
  }

  async loadServers(): Promise<Server[]> {
    try {
      const list = await this.client.call("servers_list");
      this.servers = new Map(list.map((s) => [s.id, s]));
      this.changed();
      return list;
    } catch (e) {
      if (decodeError(e).code !== "app.locked") this.fail(e);
      return [...this.servers.values()];
    }
  }

  async loadRecent(): Promise<void> {
    try {
      this.recent = await this.backend.sessions();
      this.changed();
    } catch (e) {
      if (decodeError(e).code !== "app.locked") this.fail(e);
    }
  }

  serverName(serverId: string): string {
    return this.servers.get(serverId)?.name ?? serverId;
  }

  setPicker(open: boolean): void {
    this.picker = open;
    this.changed();
  }

  // ---- opening ----

  open(server: Server, options: { username?: string; sshInstead?: boolean; container?: string; engine?: string } = {}): void {
    this.servers.set(server.id, server);
    const key = newTabKey();
    const spec = this.newSpec(key, server.id, options);
    this.tabs = addTab(this.tabs, [spec], "columns", key);
    this.focusWhenMounted = spec.sessionId;
    this.start(spec, "spawn");
  }

  // The tabs an AI agent asks for: one pane each, marked as the agent's; the tab's key.
  opensAgentTabs(): boolean {
    return !this.detached;
  }

  openAgentSsh(server: Server): string {
    this.servers.set(server.id, server);
    const key = newTabKey();
    const spec: PaneSpec = { ...this.newSpec(key, server.id, {}), agent: true };
    this.tabs = addTab(this.tabs, [spec], "columns", key);
    this.focusWhenMounted = spec.sessionId;
    this.start(spec, "spawn");
    return key;
  }

  // The agent no longer waits for this tab: its panes are the operator's, and what they connect
  // later (after a host-key review, a reconnect) is not the agent's either.
  disownAgentTab(tabId: string): void {
    const tab = this.tabs.tabs.find((t) => t.key === tabId);
    if (!tab || !tab.panes.some((p) => p.agent)) return;
    this.tabs = {
      ...this.tabs,
      tabs: this.tabs.tabs.map((t) => (t.key !== tabId ? t : { ...t, panes: t.panes.map(({ agent: _gone, ...rest }) => rest) })),
    };
    this.save();
    this.changed();
  }

  // Whether the pane is the agent's: as its tab says, which a disowned tab no longer does.
  agentOwned(sessionId: string): boolean {
    return tabOf(this.tabs, sessionId)?.panes.find((p) => p.sessionId === sessionId)?.agent === true;
  }

  async openAgentLocal(shell: string | undefined): Promise<string> {
    const defaultName = shell ? "" : ((this.localShells ?? (await this.loadLocalShells()))?.defaultShell ?? "sh");
    const key = newTabKey();
    const spec: PaneSpec = { ...localSpec(key, shell, defaultName), agent: true };
    this.tabs = addTab(this.tabs, [spec], "columns", key);
    this.focusWhenMounted = spec.sessionId;
    this.start(spec, "spawn");
    return key;
  }

  // A serial or telnet console that the server's profile describes, in a new tab.
  openConsole(server: Server, kind: ConsolePaneKind): void {
    this.servers.set(server.id, server);
    const key = newTabKey();
    const spec = consoleSpec(this.tabs, key, server.id, server.name, kind);
    this.tabs = addTab(this.tabs, [spec], "columns", key);
    this.focusWhenMounted = spec.sessionId;
    this.start(spec, "spawn");
  }

  split(direction: SplitDirection): void {
    const tab = activeTab(this.tabs);
    const from = tab?.panes[tab.active];
    if (!tab || !from) return;
    const refusal = splitRefusal(from);
    if (refusal) {
      this.fail(new CommandError("terminal.split", refusal));
      return;
    }
    if (!this.canOpen(from)) {
      this.fail(new CommandError("terminal.split", LOCAL_ONLY_HERE));
      return;
    }
    const spec = isConsole(from.kind)
      ? consoleSpec(this.tabs, tab.key, from.serverId, this.serverName(from.serverId), from.kind)
      : isLocal(from)
      ? sameShell(tab.key, from)
      : this.newSpec(tab.key, from.serverId, { ...(from.username !== undefined ? { username: from.username } : {}), ...(from.sshInstead ? { sshInstead: true } : {}) });
    const next = splitTab(this.tabs, tab.key, spec, direction);
    if (!next) {
      this.fail(new CommandError("terminal.split", "A tab holds at most four panes."));
      return;
    }
    this.tabs = next;
    this.focusWhenMounted = spec.sessionId;
    this.start(spec, "spawn");
  }

  // Reconnect after an end, or retry a refused open: a new session with the same options, in
  // the same place.
  reconnect(sessionId: string): void {
    const old = this.panes.get(sessionId);
    if (!old) return;
    if (!this.canOpen(old.spec)) {
      this.fail(new CommandError("terminal.reconnect", LOCAL_ONLY_HERE));
      return;
    }
    const kept = tabOf(this.tabs, sessionId)?.panes.find((p) => p.sessionId === sessionId) ?? old.spec;
    const spec: PaneSpec = { ...kept, sessionId: newSessionId(tabOf(this.tabs, sessionId)?.key ?? newTabKey(), old.spec.kind) };
    const inView = this.activePane() === old;
    this.disposePane(sessionId);
    this.tabs = replacePane(this.tabs, sessionId, spec);
    if (inView) this.focusWhenMounted = spec.sessionId;
    this.start(spec, "spawn");
  }

  // Takes over a session that runs with no pane here (the sessions list, a reload, a move); a
  // console keeps its kind, read from the session's protocol.
  attachHere(sessionId: string, serverId: string, protocol?: string): void {
    if (this.panes.has(sessionId)) {
      this.tabs = focusPane(this.tabs, sessionId);
      this.changed();
      return;
    }
    const kind = kindOfProtocol(protocol);
    const spec = numbered(this.tabs, { sessionId, ...(kind ? { kind } : {}), serverId, title: this.serverName(serverId) });
    this.tabs = addTab(this.tabs, [spec]);
    this.start(spec, "attach");
  }

  // The terminals of a reloaded page (this window's sessionStorage), or of a moved tab.
  restore(): void {
    let stored: string | null = null;
    try {
      stored = sessionStorage.getItem(STORAGE_KEY);
    } catch {
      stored = null;
    }
    this.receive(restoreTabs(stored).tabs);
  }

  receive(tabs: TermTab[]): void {
    for (const tab of tabs) {
      const panes: PaneSpec[] = [];
      for (const p of tab.panes.filter((p) => !this.panes.has(p.sessionId))) {
        // Numbered against this window's terminals and the tab's panes before it.
        const seen = { tabs: [...this.tabs.tabs, { ...tab, panes }], active: this.tabs.active };
        panes.push(numbered(seen, p));
      }
      if (panes.length === 0) continue;
      // A tab that comes back to a window which has one of its key (it was moved out and back
      // while a copy stayed) gets a key of its own.
      const key = this.tabs.tabs.some((t) => t.key === tab.key) ? newTabKey() : tab.key;
      this.tabs = { tabs: [...this.tabs.tabs, { ...tab, key, panes, active: Math.min(tab.active, panes.length - 1) }], active: key };
      for (const spec of panes) this.start(spec, "attach");
    }
    this.changed();
  }

  private newSpec(tabKey: string, serverId: string, options: { username?: string; sshInstead?: boolean; container?: string; engine?: string }): PaneSpec {
    const spec: PaneSpec = { sessionId: newSessionId(tabKey, "ssh"), serverId, title: this.serverName(serverId) };
    const copy = nextCopy(this.tabs, serverId);
    if (copy > 1) spec.copy = copy;
    if (options.username !== undefined && options.username !== "") spec.username = options.username;
    if (options.sshInstead) spec.sshInstead = true;
    if (options.container !== undefined && options.container !== "") {
      spec.container = options.container;
      if (options.engine !== undefined && options.engine !== "") spec.engine = options.engine;
    }
    return spec;
  }

  private start(spec: PaneSpec, how: "spawn" | "attach"): void {
    if (!xtermLibrary()) {
      // The first terminal waits for the terminal library; its tab shows without a pane until then.
      loadXterm().then(
        () => {
          if (!this.panes.has(spec.sessionId) && tabOf(this.tabs, spec.sessionId)) this.start(spec, how);
        },
        (e) => this.fail(e),
      );
      return;
    }
    const pane = new Pane(spec, this, this.settings);
    pane.pendingStart = how;
    this.panes.set(spec.sessionId, pane);
    this.changed();
    // The session opens at its widget's size once the pane's component has mounted it; a pane
    // that is not shown opens at the default size and is resized when it is.
    setTimeout(() => this.launch(pane), 1000);
  }

  // The pane's component has put the widget into the page and fitted it.
  mounted(sessionId: string): void {
    const pane = this.panes.get(sessionId);
    if (!pane) return;
    if (this.focusWhenMounted === sessionId) {
      this.focusWhenMounted = null;
      if (this.activePane() === pane) pane.view.focus();
    }
    this.launch(pane);
  }

  private launch(pane: Pane): void {
    const how = pane.pendingStart;
    if (!how || !this.panes.has(pane.spec.sessionId)) return;
    pane.pendingStart = null;
    pane.outcomeUnreported = how === "spawn";
    if (pane.view.cols > 0 && pane.view.rows > 0) pane.session.resize(pane.view.cols, pane.view.rows);
    const run = how === "spawn" ? pane.session.spawn() : pane.session.attach();
    void run.then(() => {
      if (this.returning.delete(pane.spec.sessionId) && pane.state.state === "ended") {
        this.closePane(pane.spec.sessionId);
        return;
      }
      if (pane.state.state === "open") void pane.recording.refresh();
      this.changed();
    });
  }

  sessionChanged(pane: Pane, view: SessionView): void {
    // A refused open, or ssh's refusal of a host key at the start: the review, once per session.
    if (view.state === "failed" && view.hostKeyRefused && !pane.refusalSeen) {
      pane.refusalSeen = true;
      pane.reviewWanted = true;
      if (this.agentOwned(pane.spec.sessionId)) this.bringReview(pane);
    }
    if (view.state !== "open" && view.state !== "starting") this.broadcast.leave(pane.spec.sessionId);
    if (pane.outcomeUnreported && (view.state === "open" || view.state === "failed")) {
      pane.outcomeUnreported = false;
      reportOutcome(kindOf(pane.spec), view);
    }
    this.changed();
  }

  // ---- local shells ----

  // This window was handed its first tabs by another: from now on, and after its reloads, it
  // opens no local shell.
  markDetached(): void {
    this.detached = true;
    sessionStore(DETACHED_KEY).set("1");
  }

  // Whether a pane of this target may open here: a local shell only in the main window.
  canOpen(spec: PaneSpec): boolean {
    return !(isLocal(spec) && this.detached);
  }

  async loadLocalShells(): Promise<LocalShells | null> {
    try {
      this.localShells = await this.backend.localShells();
      this.changed();
    } catch (e) {
      if (decodeError(e).code !== "app.locked") this.fail(e);
    }
    return this.localShells;
  }

  // A shell on this computer in a new tab: `shell` as chosen, this computer's default without it.
  async openLocal(shell?: string): Promise<void> {
    if (this.detached) {
      this.fail(new CommandError("terminal.local", LOCAL_ONLY_HERE));
      return;
    }
    const defaultName = shell ? "" : ((this.localShells ?? (await this.loadLocalShells()))?.defaultShell ?? "sh");
    const key = newTabKey();
    const spec = localSpec(key, shell, defaultName);
    this.tabs = addTab(this.tabs, [spec], "columns", key);
    this.focusWhenMounted = spec.sessionId;
    this.start(spec, "spawn");
  }

  // A window this one moved local tabs to has closed: its local shells run on, and come back
  // here in tabs of their own. Returns how many tabs came back.
  windowClosed(label: string): number {
    const before = this.tabs.tabs.length;
    const tabs = this.away.take(label);
    for (const tab of tabs) for (const p of tab.panes) if (!this.panes.has(p.sessionId)) this.returning.add(p.sessionId);
    this.receive(tabs);
    return this.tabs.tabs.length - before;
  }

  // ---- broadcast input ----

  private runningSession(sessionId: string): TerminalSession | undefined {
    const pane = this.panes.get(sessionId);
    return pane && (pane.state.state === "open" || pane.state.state === "starting") ? pane.session : undefined;
  }

  // The panes that what is typed into `sessionId` reaches: its broadcast group's, or its own.
  typedInto(sessionId: string): Pane[] {
    const ids = this.broadcast.joined && this.broadcast.includes(sessionId) ? this.broadcast.members.map((m) => m.sessionId) : [sessionId];
    return ids.flatMap((id) => this.panes.get(id) ?? []);
  }

  broadcastCandidates(): BroadcastCandidate[] {
    return broadcastCandidates(
      this.tabs,
      (id) => this.runningSession(id) !== undefined,
      (id) => ({ name: this.serverName(id), production: isProductionServer(this.servers.get(id)) }),
    );
  }

  // Ctrl+Shift+B: ends the group, or opens the choice with the current tab's terminals checked.
  toggleBroadcast(): void {
    if (this.broadcast.joined) this.broadcast.stop();
    else if (this.broadcast.dialog) this.broadcast.cancel();
    else this.broadcast.open((activeTab(this.tabs)?.panes ?? []).map((p) => p.sessionId));
  }

  // ---- the host-key review ----

  // The review of the pane in view: the active pane of the shown tab, when its open waits for one.
  // A review never shows over another pane; each waits for its own pane to be shown.
  get review(): { serverId: string; serverName: string; sessionId: string } | null {
    const pane = this.activePane();
    if (!pane?.reviewWanted) return null;
    return { serverId: pane.spec.serverId, serverName: this.serverName(pane.spec.serverId), sessionId: pane.spec.sessionId };
  }

  // An agent's terminal waits on the operator, as an approval does, while its host keys are not
  // trusted: its review is brought to the front of the window, and said on the desktop when the
  // window is not in use, rather than waiting on a screen nobody has open.
  private bringReview(pane: Pane): void {
    const text = agentReviewText(this.serverName(pane.spec.serverId));
    this.tabs = focusPane(this.tabs, pane.spec.sessionId);
    this.showTerminals?.();
    this.tell(text);
    if (typeof document !== "undefined" && !document.hasFocus()) void this.backend.notify("Host keys to review", text);
  }

  openReview(sessionId: string): void {
    const pane = this.panes.get(sessionId);
    if (!pane) return;
    pane.reviewWanted = true;
    this.tabs = focusPane(this.tabs, sessionId);
    this.changed();
  }

  // The review of the pane `sessionId` is over: trusted, its open runs again in the same place.
  reviewFinished(sessionId: string, trusted: boolean): void {
    const pane = this.panes.get(sessionId);
    if (!pane) return;
    pane.reviewWanted = false;
    this.changed();
    if (trusted) this.reconnect(sessionId);
    else this.focusActive();
  }

  // ---- panes and tabs ----

  closePane(sessionId: string): void {
    const pane = this.panes.get(sessionId);
    if (!pane) return;
    // The recent connections show it closed once the backend has closed it.
    void pane.session.close().then(() => this.loadRecent());
    const inView = this.activePane() === pane;
    this.disposePane(sessionId);
    this.tabs = removePane(this.tabs, sessionId);
    this.changed();
    // The keys go to the pane that is highlighted now.
    if (inView) this.focusActive();
  }

  closeTab(key: string): void {
    const tab = this.tabs.tabs.find((t) => t.key === key);
    if (!tab) return;
    for (const p of tab.panes) {
      void this.panes.get(p.sessionId)?.session.close();
      this.disposePane(p.sessionId);
    }
    this.tabs = removeTab(this.tabs, key);
    this.changed();
  }

  // The tab leaves this window without ending its sessions; the other window attaches them.
  // `to` names a new window the tab goes to: the main window takes its local shells back when
  // that window closes.
  async moveTab(key: string, hand: (payload: string) => Promise<unknown>, to?: string): Promise<void> {
    const tab = this.tabs.tabs.find((t) => t.key === key);
    if (!tab) return;
    try {
      await hand(terminalTabPayload(tab));
    } catch (e) {
      this.fail(e);
      return;
    }
    if (to !== undefined && !this.detached) this.away.movedOut(to, tab);
    for (const p of tab.panes) {
      this.panes.get(p.sessionId)?.session.release();
      this.disposePane(p.sessionId);
    }
    this.tabs = removeTab(this.tabs, key);
    this.changed();
    for (const fn of this.movedAway) fn();
  }

  // The operator's name for a tab; an empty one gives the tab its title back.
  renameTab(key: string, name: string): void {
    this.tabs = renameTab(this.tabs, key, name);
    this.changed();
  }

  // The window's font zoom, applied to every pane; each sends its new size on.
  zoomBy(step: ZoomStep): void {
    const base = this.settings?.terminal_font_size ?? 13;
    const next = stepZoom(this.zoom, base, step);
    if (next === this.zoom) return;
    this.zoom = next;
    storeZoom(next);
    for (const pane of this.panes.values()) pane.view.setZoom(next);
    this.changed();
  }

  showTab(key: string): void {
    this.tabs = { ...this.tabs, active: key };
    this.changed();
    this.focusActive();
  }

  cycleTab(step: number): void {
    this.tabs = cycleTabs(this.tabs, step);
    this.changed();
    this.focusActive();
  }

  cyclePane(step: number): void {
    this.tabs = cyclePane(this.tabs, step);
    this.changed();
    this.focusActive();
  }

  focus(sessionId: string, moveFocus = true): void {
    const tab = tabOf(this.tabs, sessionId);
    const already = tab && this.tabs.active === tab.key && tab.panes[tab.active]?.sessionId === sessionId;
    if (!already) {
      this.tabs = focusPane(this.tabs, sessionId);
      this.changed();
    }
    if (moveFocus) this.panes.get(sessionId)?.view.focus();
  }

  activePane(): Pane | null {
    const tab = activeTab(this.tabs);
    const spec = tab?.panes[tab.active];
    return spec ? (this.panes.get(spec.sessionId) ?? null) : null;
  }

  focusActive(): void {
    queueMicrotask(() => this.activePane()?.view.focus());
  }

  private disposePane(sessionId: string): void {
    const pane = this.panes.get(sessionId);
    if (!pane) return;
    pane.notices.dispose();
    pane.history?.dispose();
    pane.aiLine.dispose();
    pane.view.dispose();
    this.panes.delete(sessionId);
    awaitCollection("pane", pane);
    awaitCollection("session", pane.session);
  }

  // ---- copy and paste ----

  private paneOr(sessionId?: string): Pane | null {
    return sessionId === undefined ? this.activePane() : (this.panes.get(sessionId) ?? null);
  }

  async copy(sessionId?: string): Promise<void> {
    const pane = this.paneOr(sessionId);
    const text = pane?.view.term.getSelection() ?? "";
    if (text === "") return;
    try {
      await this.client.call("clipboard_write_text", { text });
    } catch (e) {
      this.fail(e);
    }
  }

  async pasteFromClipboard(sessionId?: string): Promise<void> {
    const pane = this.paneOr(sessionId);
    if (!pane) return;
    try {
      const text = await this.client.call("clipboard_read_text");
      await this.paste(pane.spec.sessionId, text);
    } catch (e) {
      this.fail(e);
    }
  }

  // Every paste is reviewed; one without findings goes in at once.
  async paste(sessionId: string, text: string): Promise<void> {
    const pane = this.panes.get(sessionId);
    if (!pane || text === "") return;
    const decision = await reviewPaste(this.backend, text);
    if (decision.action === "paste") pane.view.paste(text);
    else if (decision.action === "failed") this.fail(new CommandError("paste.review", decision.message));
    else {
      this.pendingPaste = { sessionId, text, decision };
      this.changed();
    }
  }

  finishPaste(choice: PasteChoice): void {
    const pending = this.pendingPaste;
    this.pendingPaste = null;
    this.changed();
    if (!pending) return;
    const pane = this.panes.get(pending.sessionId);
    if (choice === "paste") pane?.view.paste(pending.text);
    else if (choice === "oneLine") pane?.view.paste(oneLine(pending.text));
    pane?.view.focus();
  }

  // ---- settings and the lock ----

  applySettings(settings: AppSettings | null): void {
    this.settings = settings;
    if (settings) for (const pane of this.panes.values()) pane.view.applySettings(settings);
  }

  setLocked(locked: boolean): void {
    const unlocked = this.locked && !locked;
    this.locked = locked;
    if (unlocked) for (const pane of this.panes.values()) pane.session.resume();
  }

  // The pane's "Notify when quiet", kept with its tab so that a reload or a move keeps it.
  setNotifyQuiet(sessionId: string, on: boolean): void {
    const pane = this.panes.get(sessionId);
    if (!pane) return;
    pane.notices.setQuiet(on);
    this.tabs = {
      ...this.tabs,
      tabs: this.tabs.tabs.map((t) => ({
        ...t,
        panes: t.panes.map((p) => {
          if (p.sessionId !== sessionId) return p;
          const { notifyQuiet: _off, ...rest } = p;
          return on ? { ...rest, notifyQuiet: true as const } : rest;
        }),
      })),
    };
    this.save();
    this.changed();
  }

  private save(): void {
    try {
      sessionStorage.setItem(STORAGE_KEY, storeTabs(this.tabs));
    } catch {
      // A page without storage keeps its terminals until it reloads.
    }
  }

  // Under automation only: what the terminal benchmarks time inside the page, so that the
  // driver's round trips stay out of the figures.
  private benchHooks() {
    const encoder = new TextEncoder();
    return {
      // `seq 1 lines` as the remote terminal sends it, written straight into a fresh terminal of
      // the pane's place, font and renderer in 32 KiB pieces, each after the previous one's
      // callback; timed to the last callback.
      // With `offscreen`, the same terminal placed outside the window: parsed, never painted.
      ceiling: async (sessionId: string, lines: number, offscreen = false) => {
        const pane = this.panes.get(sessionId);
        if (!pane) return null;
        const box = pane.view.element.getBoundingClientRect();
        const host = document.createElement("div");
        const left = offscreen ? -10 * box.width - 1000 : box.left;
        host.style.cssText = `position:fixed;left:${left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;z-index:1000`;
        document.body.appendChild(host);
        const view = new XtermView(this.settings, NO_HANDLERS);
        view.mount(host);
        await document.fonts.ready;
        view.term.resize(pane.view.cols, pane.view.rows);
        let text = "";
        for (let i = 1; i <= lines; ++i) text += `${i}\r\n`;
        const bytes = encoder.encode(text);
        const start = performance.now();
        for (let at = 0; at < bytes.length; at += BENCH_PIECE) await new Promise<void>((done) => view.write(bytes.subarray(at, at + BENCH_PIECE), done));
        const result = { ms: performance.now() - start, bytes: bytes.length, renderer: view.renderer, cols: view.cols, rows: view.rows };
        view.dispose();
        host.remove();
        return result;
      },
      // Types the text and resolves once the session has ended and every byte before its end
      // has been through the terminal: the time from the input, and the terminal's shape.
      untilEnded: (sessionId: string, text: string) =>
        new Promise((resolve) => {
          const pane = this.panes.get(sessionId);
          if (!pane) return resolve(null);
          const start = performance.now();
          let stop: (() => void) | null = null;
          stop = pane.session.subscribe((view) => {
            if (view.state !== "ended" || !stop) return;
            stop();
            stop = null;
            pane.view.write(new Uint8Array(0), () =>
              resolve({ ms: performance.now() - start, tail: pane.view.bufferText().split("\n").slice(-3), renderer: pane.view.renderer, cols: pane.view.cols, rows: pane.view.rows }),
            );
          });
          pane.session.input(encoder.encode(text));
        }),
      // Types `key` and resolves with the milliseconds until the cursor's line ends with `suffix`.
      echo: (sessionId: string, key: string, suffix: string) =>
        new Promise((resolve) => {
          const pane = this.panes.get(sessionId);
          if (!pane) return resolve(null);
          const start = performance.now();
          const buffer = () => pane.view.term.buffer.active;
          const sub = pane.view.term.onWriteParsed(() => {
            const line = buffer().getLine(buffer().baseY + buffer().cursorY)?.translateToString(true) ?? "";
            if (!line.endsWith(suffix)) return;
            sub.dispose();
            resolve(performance.now() - start);
          });
          pane.session.input(encoder.encode(key));
        }),
      // Types `key` into `from` as the keyboard does (so into its broadcast group, if it has one)
      // and resolves with the milliseconds until the cursor's line of each pane of `ids` ends with
      // `suffix`, in the order of `ids` (at once for no ids).
      keyEcho: (from: string, ids: string[], key: string, suffix: string) =>
        new Promise((resolve) => {
          const times: number[] = ids.map(() => -1);
          let left = ids.length;
          const start = performance.now();
          ids.forEach((id, i) => {
            const term = this.panes.get(id)?.view.term;
            if (!term) return;
            const sub = term.onWriteParsed(() => {
              const buffer = term.buffer.active;
              if (!(buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true) ?? "").endsWith(suffix)) return;
              sub.dispose();
              times[i] = performance.now() - start;
              if (--left === 0) resolve(times);
            });
          });
          this.panes.get(from)?.view.term.input(key, true);
          if (left === 0) resolve(times);
        }),
      // The longest time between two painted frames over the next `ms` milliseconds.
      frameGap: (ms: number) =>
        new Promise((resolve) => {
          let last = performance.now();
          const end = last + ms;
          let worst = 0;
          const tick = (t: number) => {
            worst = Math.max(worst, t - last);
            last = t;
            if (t < end) requestAnimationFrame(tick);
            else resolve(worst);
          };
          requestAnimationFrame(tick);
        }),
    };
  }

  // Under automation only: what the end-to-end tests read.
  private installTestHooks(): void {
    const hooks = {
      panes: () =>
        [...this.panes.values()].map((p) => ({
          sessionId: p.spec.sessionId,
          kind: kindOf(p.spec),
          serverId: p.spec.serverId,
          state: p.state.state,
          stage: p.state.stage,
          reviewWanted: p.reviewWanted,
          exitCode: p.state.exitCode,
          processed: p.state.processed,
          renderer: p.view.renderer,
          font: p.view.term.options.fontFamily ?? "",
          cols: p.view.cols,
          rows: p.view.rows,
          fontSize: p.view.term.options.fontSize ?? 0,
          selection: p.view.term.getSelection(),
          recording: p.recording.state?.recording ?? null,
          notifyQuiet: p.notices.quiet,
        })),
      text: (sessionId: string) => this.panes.get(sessionId)?.view.bufferText() ?? null,
      type: (sessionId: string, text: string) => this.panes.get(sessionId)?.session.input(new TextEncoder().encode(text)),
      // Selects the last line of the buffer that reads `text`, as a drag of the mouse would.
      select: (sessionId: string, text: string) => {
        const term = this.panes.get(sessionId)?.view.term;
        const buffer = term?.buffer.active;
        if (!term || !buffer) return false;
        for (let y = buffer.length - 1; y >= 0; --y) {
          const line = buffer.getLine(y)?.translateToString(true) ?? "";
          if (line.trim() !== text) continue;
          term.select(line.indexOf(text), y, text.length);
          return true;
        }
        return false;
      },
      disposedUncollected: () => widgetsAwaitingCollection(),
      awaitingCollection: () => awaitingCollection(),
      tabs: () => this.tabs.tabs.map((t) => ({ key: t.key, active: t.key === this.tabs.active, sessions: t.panes.map((p) => p.sessionId), name: t.name ?? null })),
      ...this.benchHooks(),
    };
    // Other screens add their own hooks to the same object.
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    Object.assign((w.__klvTest ??= {}), hooks);
  }
}

const NO_HANDLERS: ViewHandlers = { onData() {}, onTitle() {}, onResize() {}, onPaste() {}, onFocus() {} };
const BENCH_PIECE = 32 * 1024;

function replacePane(state: TermTabs, sessionId: string, spec: PaneSpec): TermTabs {
  return { ...state, tabs: state.tabs.map((t) => ({ ...t, panes: t.panes.map((p) => (p.sessionId === sessionId ? spec : p)) })) };
}

// The usage reports of a terminal this page opened: its kind once it works, the class of its
// refusal when it does not; an SSH login that worked also lets the backend measure the first one.
export function reportOutcome(kind: PaneKind, view: Pick<SessionView, "state" | "error" | "exitError" | "hostKeyRefused">): void {
  if (view.state === "open") {
    featureUsed(kind === "local" ? "local-terminal" : kind);
    if (kind === "ssh") report("first_connection_succeeded", {});
  } else if (kind !== "local") {
    report("connection_failed", { failure_class: failureClass(view.error ?? view.exitError, view.hostKeyRefused) });
  }
}
