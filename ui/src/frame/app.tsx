// The frame every screen lives in: the navigation rail, the tabs of the main area, the status
// line, toasts and the command palette (Ctrl+K); the locked screen over everything while the app
// lock is engaged.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { AppLockState, AppSettings, Server, SessionRecord } from "@klv/commands";
import type { Client } from "../bridge/client";
import { CommandError, decodeError } from "../bridge/errors";
import { CopyDetails } from "../components/error_line";
import { ShellContext, useShell, type ScreenId, type Shell, type TerminalRequests, type Toast, type ToastKind } from "../components/context";
import { LockedScreen } from "../features/app_lock/locked";
import { transfersUnlocked, watchTransfers } from "../features/files/transfer_watch";
import { jobStore } from "../features/files/transfers";
import type { InventorySource } from "../features/alerts/alerts";
import { folderPaths } from "../features/servers/tree";
import { requestAccount, SESSION_ENDED_TEXT, signInModel } from "../features/account/sign_in";
import { requestLookup } from "../features/connect/connect";
import { remoteViewTitle } from "../features/connect/calls";
import { HostBanner } from "../features/connect/host_banner";
import { IncomingCallDialog } from "../features/connect/incoming_dialog";
import { existingSyncModel, paletteEntries as syncPaletteEntries, requestSync } from "../features/sync/sync";
import { countSyncApplied } from "../features/sync/sync";
import { takeServersFile, watchServersFile } from "../features/import/servers_file";
import { DashboardScreen } from "../features/dashboard/dashboard_screen";
import { editServer, inventoryStore, inventoryUnlocked, routeInventory } from "../features/servers/inventory";
import { AiApprovalCards, AiStatusChips } from "../features/ai_control/approval_card";
import { ExportDialog } from "../features/servers/export";
import { AiExplainHost, requestAiExplain } from "../components/ai_explain";
import { PromptDialog } from "../features/sign_in/prompt_dialog";
import { PromptCenter } from "../features/sign_in/prompts";
import { readTerminalTabs } from "../features/terminals/terminal_tabs";
import { Terminals } from "../features/terminals/terminals";
import { makeReplayView } from "../features/terminals/replay_view";
import { closePlayer, playerTitle } from "../features/recordings/player/open";
import { handleEdits, requestEdit } from "../components/editor_hub";
import { request as hubRequest, type HubRequests } from "../components/inventory_hub";
import { handleHealth, openHealth } from "../components/health_hub";
import { openIncident, openServerTimeline } from "../components/incident_hub";
import { connectTelemetry, featureUsed, setTelemetryEnabled, type Feature } from "../components/telemetry";
import { LazyScreen } from "./lazy_screen";
import { after, hubRoad, installPieceHooks, PIECES, routeLazily, type Loadable, type Piece } from "./screen_loading";
import { matchActions, serverActions, type Action } from "../components/palette";
import { aiControlStore } from "../features/ai_control/ai_control";
import { splitRecent } from "../components/recent";
import { activeScreen, closeTab, cycleTab, detachedLabel, NO_TABS, openTab, readTabsPayload, tabsPayload, type Tabs } from "../components/tabs";
import { terminalPresence } from "../components/presence";
import { presenceReporter } from "../components/presence_live";

// The alerting screens read names, folders and the production mark from the page's one inventory.
function inventorySource(client: Shell["client"]): InventorySource {
  const store = inventoryStore(client);
  return {
    servers: () => store.current.servers,
    folders: () => folderPaths(store.current.items),
    ensureLoaded: () => store.ensureLoaded(),
    reload: () => store.reload(),
    subscribe: (fn) => store.subscribe(() => fn()),
  };
}
function WithInventory({ screen }: { screen: (inventory: InventorySource) => preact.JSX.Element }) {
  const shell = useShell();
  const inventory = useMemo(() => inventorySource(shell.client), [shell.client]);
  return screen(inventory);
}

// What a screen's render gets from the frame beside the Shell.
interface Frame {
  terminals: Terminals;
}

interface ScreenInfo {
  title: string;
  rail: string; // the rail section
  short: string; // the rail's two-letter mark
  render: (frame: Frame) => preact.JSX.Element;
}

// A screen of a piece loaded on first open; keyed by the screen, so that two screens never share
// one loader's state.
function lazy<M>(id: ScreenId, title: string, piece: Loadable<M>, render: (module: M, frame: Frame) => preact.JSX.Element): (frame: Frame) => preact.JSX.Element {
  return (frame) => <LazyScreen key={id} piece={piece} title={title} render={(module) => render(module, frame)} />;
}

function screen<M>(id: ScreenId, title: string, rail: string, short: string, piece: Loadable<M>, render: (module: M, frame: Frame) => preact.JSX.Element): ScreenInfo {
  return { title, rail, short, render: lazy(id, title, piece, render) };
}

const SCREEN_INFO: Record<ScreenId, ScreenInfo> = {
  // The first screen of a workspace with servers: in the start script.
  dashboard: { title: "Dashboard", rail: "Overview", short: "DB", render: () => <DashboardScreen /> },
  terminals: screen("terminals", "Terminals", "Connections", "TE", PIECES.terminals, (m, frame) => (
    <m.TerminalsContext.Provider value={frame.terminals}>
      <m.TerminalsScreen />
    </m.TerminalsContext.Provider>
  )),
  recordings: screen("recordings", "Recordings", "Connections", "RE", PIECES.recordings, (m) => <m.RecordingsScreen />),
  files: screen("files", "Files", "Connections", "FI", after(PIECES.filesState, PIECES.files), (m) => <m.FilesScreen />),
  servers: screen("servers", "Servers", "Inventory", "SV", PIECES.servers, (m) => <m.ServersScreen />),
  server_editor: screen("server_editor", "Server editor", "Inventory", "SE", PIECES.serverEditor, (m) => <m.ServerEditorScreen />),
  audit: screen("audit", "Audit log", "Operations", "AL", PIECES.audit, (m) => <m.AuditScreen />),
  policy: screen("policy", "Policy", "Operations", "PO", PIECES.policy, (m) => <m.PolicyScreen />),
  preflight: screen("preflight", "Runtime check", "Tools", "RC", PIECES.preflight, (m) => <m.PreflightScreen />),
  settings: screen("settings", "Settings", "Settings", "ST", PIECES.settings, (m) => <m.SettingsScreen />),
  lock: screen("lock", "App lock", "Settings", "LK", PIECES.appLock, (m) => <m.AppLockScreen />),
  access: screen("access", "Access", "Inventory", "AC", PIECES.access, (m) => <m.AccessScreen />),
  ssh_config: screen("ssh_config", "SSH config", "Inventory", "SC", PIECES.sshConfig, (m) => <m.SshConfigScreen />),
  import: screen("import", "Import", "Inventory", "IM", after(PIECES.importWizard, PIECES.import), (m) => <m.ImportScreen />),
  player: screen("player", "Playback", "Connections", "PB", PIECES.player, (m) => <m.PlayerScreen />),
  network_tools: screen("network_tools", "Network tools", "Tools", "NT", after(PIECES.networkToolsState, PIECES.networkTools), (m) => <m.NetworkToolsScreen />),
  mcp_servers: screen("mcp_servers", "MCP servers", "Tools", "MC", PIECES.mcp, (m) => <m.McpServersScreen />),
  ai_control: screen("ai_control", "AI Control", "Tools", "AI", PIECES.aiControl, (m) => <m.AiControlScreen />),
  editor: screen("editor", "Editor", "Connections", "ED", PIECES.editor, (m) => <m.EditorScreen />),
  tunnels: screen("tunnels", "Tunnels", "Connections", "TU", PIECES.tunnels, (m) => <m.TunnelsScreen />),
  server_tools: screen("server_tools", "Server inspection", "Operations", "SI", PIECES.serverTools, (m) => <m.ServerToolsScreen />),
  alerts: screen("alerts", "Alerts", "Operations", "AA", PIECES.alerts, (m) => <WithInventory screen={(inv) => <m.AlertsScreen inventory={inv} />} />),
  alert_rules: screen("alert_rules", "Alert rules", "Operations", "AR", PIECES.alertRules, (m) => <WithInventory screen={(inv) => <m.AlertRulesScreen inventory={inv} />} />),
  maintenance: screen("maintenance", "Maintenance", "Operations", "MW", PIECES.maintenance, (m) => <WithInventory screen={(inv) => <m.MaintenanceScreen inventory={inv} />} />),
  alert_delivery: screen("alert_delivery", "Alert delivery", "Operations", "AD", PIECES.alertDelivery, (m) => <m.DeliveryScreen />),
  runbooks: screen("runbooks", "Runbooks", "Automation", "RB", PIECES.runbooks, (m) => <m.RunbooksScreen />),
  runbook_runs: screen("runbook_runs", "Runbook runs", "Automation", "RR", PIECES.runbookRuns, (m) => <m.RunsScreen />),
  schedules: screen("schedules", "Schedules", "Automation", "SH", PIECES.schedules, (m) => <m.SchedulesScreen />),
  approvals: screen("approvals", "Approvals", "Automation", "AP", PIECES.approvals, (m) => <m.ApprovalsScreen />),
  containers: screen("containers", "Containers", "Operations", "CO", PIECES.containers, (m) => <m.ContainersScreen />),
  multi_host: screen("multi_host", "Multi-host runs", "Automation", "MH", after(PIECES.multiHostState, PIECES.multiHost), (m) => <m.MultiHostScreen />),
  host_compare: screen("host_compare", "Compare hosts", "Automation", "CH", after(PIECES.hostCompareState, PIECES.hostCompare), (m) => <m.HostCompareScreen />),
  checks: screen("checks", "Checks", "Operations", "CK", PIECES.checks, (m) => <m.ChecksScreen />),
  diagnostics: screen("diagnostics", "Diagnostics", "Operations", "DG", PIECES.diagnostics, (m) => <m.DiagnosticsScreen />),
  incidents: screen("incidents", "Incidents", "Operations", "IN", PIECES.incidents, (m) => <WithInventory screen={(inv) => <m.IncidentsScreen inventory={inv} />} />),
  health: screen("health", "Health", "Operations", "HE", PIECES.health, (m) => <WithInventory screen={(inv) => <m.HealthScreen inventory={inv} />} />),
  account: screen("account", "Account", "Settings", "AT", PIECES.account, (m) => <m.AccountScreen />),
  sync: screen("sync", "Sync", "Settings", "SY", PIECES.sync, (m) => <m.SyncScreen />),
  organization: screen("organization", "Organization", "Team", "OR", PIECES.organization, (m) => <m.OrganizationScreen />),
  connect: screen("connect", "Connect", "Connections", "CN", PIECES.connect, (m) => <m.ConnectScreen />),
  remote_view: screen("remote_view", "Remote view", "Connections", "RV", PIECES.remoteView, (m) => <m.RemoteViewScreen />),
  snippets: screen("snippets", "Snippets", "Automation", "SN", PIECES.snippets, (m) => <m.SnippetsScreen />),
  backup: screen("backup", "Backup", "Settings", "BK", PIECES.backup, (m) => <m.BackupScreen />),
  updates: screen("updates", "Updates", "Settings", "UP", PIECES.updates, (m) => <m.UpdatesScreen />),
};
// Screens that show what another screen opened in them, and so are neither opened from the
// palette nor moved to another window: the recordings player.
// The background update check waits this long after the window is ready.
const UPDATE_CHECK_DELAY_MS = 60_000;
const OPENED_BY_OTHERS: readonly ScreenId[] = ["player", "editor", "remote_view"];
// The usage report a screen counts as, when it is shown; terminals report by the kind they open.
const SCREEN_FEATURES: Partial<Record<ScreenId, Feature>> = {
  dashboard: "dashboard",
  containers: "containers",
  tunnels: "tunnels",
  network_tools: "network-tools",
  runbooks: "runbook-studio",
  audit: "operations",
  alerts: "operations",
  alert_rules: "operations",
  maintenance: "operations",
  incidents: "operations",
  health: "operations",
  checks: "operations",
  server_tools: "operations",
  access: "organization",
  policy: "organization",
  organization: "organization",
};
function tabTitle(screen: ScreenId): string {
  if (screen === "remote_view") return remoteViewTitle();
  return screen === "player" ? playerTitle() : SCREEN_INFO[screen].title;
}
const RAIL: readonly { section: string; screens: ScreenId[] }[] = [
  { section: "Overview", screens: ["dashboard"] },
  { section: "Connections", screens: ["terminals", "files", "recordings", "tunnels", "connect"] },
  { section: "Inventory", screens: ["servers", "access", "ssh_config", "import"] },
  { section: "Operations", screens: ["audit", "policy", "server_tools", "alerts", "alert_rules", "maintenance", "alert_delivery", "containers", "diagnostics", "incidents", "checks", "health"] },
  { section: "Automation", screens: ["runbooks", "runbook_runs", "schedules", "approvals", "multi_host", "host_compare", "snippets"] },
  { section: "Team", screens: ["organization"] },
  { section: "Tools", screens: ["preflight", "mcp_servers", "ai_control", "network_tools"] },
  { section: "Settings", screens: ["settings", "lock", "account", "sync", "backup", "updates"] },
];
const TOAST_MS = 6000;
const TOUCH_EVERY_MS = 30000;

// Toasts of one line each: a longer text is cut with "…" and shown whole on a click.
function Toasts({ toasts, dismiss }: { toasts: Toast[]; dismiss: (id: number) => void }) {
  const [open, setOpen] = useState<number | null>(null);
  const [whole, setWhole] = useState<number | null>(null);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div class={`toast ${t.kind}${whole === t.id ? " whole" : ""}`} key={t.id} data-kind={t.kind}>
          <span class="toast-text" title={whole === t.id ? undefined : t.text} onClick={() => setWhole(whole === t.id ? null : t.id)}>
            {t.text}
          </span>
          {t.action && (
            <button type="button" class="link toast-action" onClick={() => t.action?.run()}>
              {t.action.label}
            </button>
          )}
          {t.error && (
            <button type="button" class="link" onClick={() => setOpen(open === t.id ? null : t.id)}>
              {open === t.id ? "Hide details" : "Details"}
            </button>
          )}
          <button type="button" class="close" aria-label="Dismiss" onClick={() => dismiss(t.id)}>
            ×
          </button>
          {t.error && open === t.id && (
            <>
              <ul class="error-details">
                {t.error.details.map((line) => (
                  <li key={line}>{line}</li>
                ))}
              </ul>
              <CopyDetails error={t.error} />
            </>
          )}
        </div>
      ))}
    </div>
  );
}

// At most this many matches are put in the list; typing more words narrows it.
const PALETTE_SHOWN = 50;

function Palette({ actions, close }: { actions: Action[]; close: () => void }) {
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const matched = useMemo(() => matchActions(actions, query), [actions, query]);
  const found = matched.length > PALETTE_SHOWN ? matched.slice(0, PALETTE_SHOWN) : matched;
  const selected = found[Math.min(at, found.length - 1)];
  useEffect(() => input.current?.focus(), []);
  useEffect(() => setAt(0), [query]);
  useLayoutEffect(() => list.current?.querySelector("li.selected")?.scrollIntoView({ block: "nearest" }), [at]);
  const run = (action: Action | undefined, alternate = false) => {
    if (!action) return;
    close();
    void (alternate && action.alternate ? action.alternate.run() : action.run());
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setAt(Math.min(at + 1, found.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setAt(Math.max(at - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      run(selected);
    } else if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "e" && selected?.alternate) {
      // Ctrl+E, the palette's EDIT_KEY: the selected server's editor.
      e.preventDefault();
      run(selected, true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      close();
    }
  };
  return (
    <div class="palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div class="palette" role="dialog" aria-modal="true" aria-label="Command palette">
        <input
          ref={input}
          id="palette-input"
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={selected ? `action-${selected.id}` : undefined}
          aria-describedby="palette-hint"
          placeholder="Type an action or a server…"
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
          onKeyDown={onKey}
        />
        <ul id="palette-list" role="listbox" ref={list}>
          {found.map((action, i) => (
            <li
              key={action.id}
              id={`action-${action.id}`}
              role="option"
              aria-selected={action === selected}
              class={action === selected ? "selected" : ""}
              data-group={action.group}
              onMouseEnter={() => setAt(i)}
              onClick={() => run(action)}
            >
              <span class="action-group">{action.group}</span>
              <span class="title">{action.title}</span>
              {action.detail && <span class="action-detail">{action.detail}</span>}
              {action.shortcut && <kbd>{action.shortcut}</kbd>}
            </li>
          ))}
          {found.length === 0 && <li class="muted">No action or server matches.</li>}
          {matched.length > found.length && <li class="muted more">{matched.length - found.length} more; type more to narrow the list.</li>}
        </ul>
        <p class="palette-hint" id="palette-hint" aria-live="polite">
          {selected?.hint && (
            <>
              <kbd>Enter</kbd> {selected.hint}
            </>
          )}
          {selected?.alternate && (
            <>
              {" · "}
              <kbd>{selected.alternate.key}</kbd> {selected.alternate.label}
            </>
          )}
        </p>
      </div>
    </div>
  );
}

// `firstLock`: the lock state when the page asked for it before rendering the frame.
export function App({ client, firstLock }: { client: Client; firstLock?: Promise<AppLockState> }) {
  const [lock, setLock] = useState<AppLockState | null>(null);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [tabs, setTabs] = useState<Tabs>(NO_TABS);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [jobs, setJobs] = useState<{ id: number; label: string }[]>([]);
  const [palette, setPalette] = useState(false);
  // "{r} transferring · {q} queued" while any transfer job is queued or running.
  const [transferLine, setTransferLine] = useState<string | null>(null);
  const [detached, setDetached] = useState(false);
  const [ready, setReady] = useState(false);
  const nextId = useRef(1);
  const lastTouch = useRef(0);
  const failRef = useRef<(e: unknown) => void>(() => undefined);
  const toastRef = useRef<(kind: ToastKind, text: string) => void>(() => undefined);
  const terminals = useMemo(() => new Terminals(client, (e) => failRef.current(e), (text) => toastRef.current("info", text)), [client]);
  const settingsNow = useRef<AppSettings | null>(null);
  settingsNow.current = settings;
  // What other screens may ask of the terminals: a new one, and which servers have live ones.
  const terminalRequests = useMemo<TerminalRequests>(
    () => ({
      open: (server, options) => terminals.open(server, options ?? {}),
      openConsole: (server, kind) => terminals.openConsole(server, kind),
      subscribe: (fn) => terminals.subscribe(fn),
      focusSession: (sessionId) => {
        if (!terminals.tabs.tabs.some((t) => t.panes.some((p) => p.sessionId === sessionId))) return false;
        terminals.focus(sessionId);
        return true;
      },
      replayView: (cols, rows) => makeReplayView(settingsNow.current, cols, rows),
      openCounts: () => {
        const counts = new Map<string, number>();
        for (const tab of terminals.tabs.tabs)
          for (const spec of tab.panes) {
            // A pane waiting for the terminal library has no session yet: it is starting.
            const state = terminals.panes.get(spec.sessionId)?.state.state ?? "starting";
            if (state === "starting" || state === "open") counts.set(spec.serverId, (counts.get(spec.serverId) ?? 0) + 1);
          }
        return counts;
      },
    }),
    [terminals],
  );
  // The palette's servers and the session history that puts the recently opened first, read each
  // time the palette opens.
  const [quick, setQuick] = useState<{ servers: readonly Server[]; history: readonly SessionRecord[] }>({ servers: [], history: [] });
  const prompts = useMemo(() => new PromptCenter(client), [client]);
  const account = useMemo(() => signInModel({ client, toast: (text) => toastRef.current("info", text) }), [client]);
  const [signedIn, setSignedIn] = useState(false);
  // "account-session-ended", in every window: a banner until it is dismissed or the user signs in.
  const [sessionEnded, setSessionEnded] = useState(false);

  const toast = useCallback((kind: ToastKind, text: string, error?: CommandError) => {
    const id = nextId.current++;
    setToasts((list) => [...list.slice(-4), { id, kind, text, ...(error ? { error } : {}) }]);
    if (kind !== "error") setTimeout(() => setToasts((list) => list.filter((t) => t.id !== id)), TOAST_MS);
  }, []);
  const fail = useCallback(
    (e: unknown) => {
      const error = decodeError(e);
      toast("error", error.message, error);
    },
    [toast],
  );
  failRef.current = fail;
  toastRef.current = toast;
  // An error toast is over once the command it was about succeeds.
  useEffect(
    () =>
      client.onSuccess((command) =>
        setToasts((list) => (list.some((t) => t.kind === "error" && t.error?.command === command) ? list.filter((t) => !(t.kind === "error" && t.error?.command === command)) : list)),
      ),
    [client],
  );
  // The lock state from a call already made: shown, or its failure told.
  const applyLock = useCallback(async (asked: Promise<AppLockState>): Promise<AppLockState | null> => {
    try {
      const state = await asked;
      setLock(state);
      return state;
    } catch (e) {
      fail(e);
      return null;
    }
  }, []);
  const refreshLock = useCallback(() => applyLock(client.call("app_lock_state")), [client, applyLock]);
  const loadSettings = useCallback(async () => {
    try {
      setSettings(await client.call("settings_get"));
    } catch (e) {
      // Locked: the settings are read again after the unlock.
      if (decodeError(e).code !== "app.locked") fail(e);
    }
  }, [client]);
  const track = useCallback(<T,>(label: string, work: Promise<T>): Promise<T> => {
    const id = nextId.current++;
    setJobs((list) => [...list, { id, label }]);
    return work.finally(() => setJobs((list) => list.filter((j) => j.id !== id)));
  }, []);
  const openScreen = useCallback((screen: ScreenId) => setTabs((t) => openTab(t, screen)), []);
  // An agent's terminal whose host keys wait for review brings the Terminals screen forward.
  terminals.showTerminals = () => openScreen("terminals");
  const closeScreen = useCallback(
    (screen: ScreenId) =>
      setTabs((t) => {
        const tab = t.open.find((x) => x.screen === screen);
        return tab ? closeTab(t, tab.key) : t;
      }),
    [],
  );

  const takeTabs = useCallback(async (): Promise<number> => {
    try {
      const payloads = await client.call("workspace_tabs_take");
      let count = 0;
      for (const text of payloads) {
        for (const screen of readTabsPayload(text)) {
          setTabs((t) => openTab(t, screen));
          count += 1;
        }
        // Moved terminals are taken over here; the window that sent them has let them go.
        const moved = readTerminalTabs(text);
        if (moved.length > 0) {
          terminals.receive(moved);
          setTabs((t) => openTab(t, "terminals"));
          count += moved.length;
        }
      }
      return count;
    } catch (e) {
      // Locked: the tabs wait in their inbox until the unlock.
      if (decodeError(e).code !== "app.locked") fail(e);
      return 0;
    }
  }, [client]);

  // The settings, and the tabs handed to this window before it opened (a detached window is
  // one that was handed tabs); the main window starts on the dashboard, or on the servers when there are none.
  const opened = useRef(false);
  const openWorkspace = useCallback(async () => {
    opened.current = true;
    // The terminals this window had before a reload come back first.
    terminals.restore();
    const reloaded = terminals.tabs.tabs.length > 0;
    const [, arrived, servers] = await Promise.all([loadSettings(), takeTabs(), terminals.loadServers(), prompts.load()]);
    // A detached window that reloads knows it still is one.
    if (arrived > 0 || terminals.detached) {
      setDetached(true);
      terminals.markDetached();
    }
    if (reloaded) setTabs((t) => openTab(t, "terminals"));
    // A workspace with servers opens on the dashboard; an empty one on Servers, to add the first.
    else if (arrived === 0) setTabs((t) => (t.open.length === 0 ? openTab(t, servers.length > 0 ? "dashboard" : "servers") : t));
  }, [loadSettings, takeTabs]);

  // Start: the lock state and the workspace, asked as soon as the frame is rendered rather than
  // after its first paint, so that the backend's answers are on their way while the window paints.
  useLayoutEffect(() => {
    const offs = [
      client.on("app-lock-engaged", () => void refreshLock()),
      client.on("settings://changed", (s) => setSettings(s)),
      client.on("workspace-tabs-arrived", () => void takeTabs()),
      // A window this one moved local shells to has closed: they come back here.
      client.on("workspace-window-closed", (label) => {
        if (terminals.windowClosed(label) > 0) setTabs((t) => openTab(t, "terminals"));
        // A closed window reports nothing more: what it had open is cleared here.
        void client.call("team_presence_report", { sessions: [], window: label }).catch(() => undefined);
      }),
      client.on("tray://action", (a) => toast("info", `“${a.action}” is not available in this version.`)),
      client.on("account-session-ended", () => {
        setSessionEnded(true);
        account.sessionEndedElsewhere();
      }),
      account.subscribe(() => {
        if (account.phase === "signed_in" || account.phase === "waiting") setSessionEnded(false);
        setSignedIn(account.phase === "signed_in");
      }),
    ];
    prompts.start();
    // The requests other screens make of the lazily loaded features: kept until the piece is
    // there, which then routes them itself.
    offs.push(watchServersFile(client, fail));
    const openImport = () => openScreen("import");
    offs.push(routeLazily(hubRoad("openImport"), PIECES.importWizard, openImport, (m) => m.routeImportRequests(client, openImport)));
    offs.push(routeInventory(client, openScreen));
    offs.push(countSyncApplied(client));
    const lazily = <K extends keyof HubRequests, M>(kind: K, id: ScreenId, piece: Piece<M>, route: (m: M) => () => void) =>
      offs.push(routeLazily(hubRoad(kind), piece, () => openScreen(id), route));
    lazily("openFiles", "files", PIECES.filesState, (m) => m.routeFiles(client, openScreen));
    lazily("openNetworkTools", "network_tools", PIECES.networkToolsState, (m) => m.routeNetworkTools(client, openScreen));
    lazily("runOnServers", "multi_host", PIECES.multiHostState, (m) => m.routeMultiHost(client, openScreen));
    lazily("compareServers", "host_compare", PIECES.hostCompareState, (m) => m.routeHostCompare(client, openScreen));
    lazily("openTunnels", "tunnels", PIECES.tunnels, (m) => m.routeTunnels(openScreen));
    lazily("openServerTools", "server_tools", PIECES.serverTools, (m) => m.routeServerTools(openScreen));
    lazily("runRunbook", "runbooks", PIECES.runbooks, (m) => m.routeRunbooks(openScreen));
    lazily("openContainers", "containers", PIECES.containers, (m) => m.routeContainers(openScreen));
    lazily("openChecks", "checks", PIECES.checks, (m) => m.routeChecks(client, openScreen));
    offs.push(routeLazily({ listen: handleHealth, send: openHealth }, PIECES.health, () => openScreen("health"), (m) => m.routeHealth(client, openScreen)));
    offs.push(
      routeLazily({ listen: handleEdits, send: requestEdit }, PIECES.editor, () => openScreen("editor"), (m) => m.routeEdits({ client, openScreen })),
    );
    offs.push(watchTransfers(client, (text) => toast("error", text)));
    const transfers = jobStore(client);
    offs.push(transfers.subscribe(() => setTransferLine(transfers.counts())));
    const unbusy = client.onBusy(() => undefined);
    // Under WebDriver only: the window tests' hooks into the player, in place before the page
    // says it is ready.
    const automated = typeof navigator !== "undefined" && navigator.webdriver;
    if (automated) installPieceHooks();
    const hooks = automated ? PIECES.playerHooks.load().then((m) => m.installPlayerHooks(() => shellNow.current), fail) : Promise.resolve();
    void (async () => {
      // Asked together, to spare round trips; a locked workspace refuses the other two, which
      // are asked again after the unlock.
      const [state] = await Promise.all([firstLock ? applyLock(firstLock) : refreshLock(), openWorkspace(), hooks]);
      if (state?.locked) opened.current = false;
      setReady(true);
    })();
    return () => {
      offs.forEach((off) => off());
      prompts.stop();
      unbusy();
    };
  }, [client]);

  // After an unlock: a locked start opens the workspace now; otherwise the settings are read
  // again, as they may have changed in another window meanwhile.
  const wasLocked = useRef(false);
  useEffect(() => {
    if (wasLocked.current && lock && !lock.locked) {
      void (opened.current ? loadSettings() : openWorkspace());
      inventoryUnlocked();
      transfersUnlocked(client);
      PIECES.filesState.loaded?.filesUnlocked(client);
      // Prompts that waited for the unlock, and the terminals' held-back acknowledgements and input.
      void prompts.load();
      void takeServersFile(client).catch(fail);
      // The tabs reported while locked were refused.
      presenceReporter(client).resend();
    }
    if (lock) terminals.setLocked(lock.locked);
    if (lock) account.setLocked(lock.locked);
    // A sync set-up in progress forgets its recovery key while the workspace is locked.
    if (lock) existingSyncModel()?.setLocked(lock.locked);
    // Whether this computer is signed in, for the palette's "Sign out".
    if (lock && !lock.locked) void account.refresh();
    // Nothing said before the lock stays on the locked screen.
    if (lock?.locked && !wasLocked.current) setToasts([]);
    wasLocked.current = lock?.locked === true;
  }, [lock?.locked]);
  useEffect(() => {
    if (ready) document.body.dataset.ready = "true";
  }, [ready]);
  // The terminals of saved servers are tabs open on them, as the team sees it.
  useEffect(() => {
    const push = () =>
      presenceReporter(client).set(
        "terminals",
        terminalPresence(
          terminals.tabs.tabs.flatMap((t) => t.panes),
          (id) => terminals.servers.has(id),
        ),
      );
    push();
    return terminals.subscribe(push);
  }, [terminals]);
  // The Files screen reports the server it browses while its tab is open, shown or not.
  const filesOpen = tabs.open.some((t) => t.screen === "files");
  useEffect(() => {
    if (!filesOpen) presenceReporter(client).set("files", []);
  }, [filesOpen]);
  // With "Check for updates" on, one check a minute after the window is ready; only an available
  // update is said, a failed check says nothing.
  const checkUpdates = ready && !detached && settings?.automatic_update_checks === true;
  useEffect(() => {
    if (!checkUpdates) return;
    const timer = setTimeout(() => {
      client.call("app_update_check", {}).then(
        (status) => {
          if (!status.available || status.version === null) return;
          const id = nextId.current++;
          const text = `Kelvantrim ${status.version} is available.`;
          setToasts((list) => [...list.slice(-4), { id, kind: "info", text, action: { label: "Open Updates", run: () => openScreen("updates") } }]);
        },
        () => undefined,
      );
    }, UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [checkUpdates]);
  useEffect(() => terminals.applySettings(settings), [settings]);

  // A detached window closes itself once the last of its tabs has moved to another window: no
  // screen tab is left but an empty Terminals screen.
  const tabsNow = useRef(tabs);
  tabsNow.current = tabs;
  const detachedNow = useRef(detached);
  detachedNow.current = detached;
  const closeIfEmptied = useCallback((left: Tabs) => {
    if (!detachedNow.current || terminals.tabs.tabs.length > 0) return;
    if (left.open.every((t) => t.screen === "terminals")) window.close();
  }, []);
  useEffect(() => terminals.onMovedAway(() => closeIfEmptied(tabsNow.current)), [terminals]);

  // A tab leaves this window once the backend has taken it: to a new window, or back to "main".
  const moveTab = useCallback(
    async (screen: ScreenId, hand: (tabs: string) => Promise<unknown>) => {
      try {
        await hand(tabsPayload([screen]));
        const tab = tabsNow.current.open.find((x) => x.screen === screen);
        const left = tab ? closeTab(tabsNow.current, tab.key) : tabsNow.current;
        setTabs(left);
        closeIfEmptied(left);
      } catch (e) {
        fail(e);
      }
    },
    [client],
  );
  const detach = (screen: ScreenId) =>
    moveTab(screen, (tabs) => client.call("workspace_window_open", { label: detachedLabel(crypto.randomUUID()), tabs }));
  const sendBack = (screen: ScreenId) => moveTab(screen, (tabs) => client.call("workspace_tabs_send", { label: "main", tabs }));
  const lockNow = useCallback(async () => {
    try {
      await client.call("app_lock_engage");
      await refreshLock();
    } catch (e) {
      fail(e);
    }
  }, [client]);

  // Kept in a ref: a screen sets them while it renders, and the palette reads them when it opens.
  const screenActions = useRef<{ owner: object | null; list: Action[] }>({ owner: null, list: [] });
  const setScreenActions = useCallback((owner: object, list: Action[] | null) => {
    if (list) screenActions.current = { owner, list };
    else if (screenActions.current.owner === owner) screenActions.current = { owner: null, list: [] };
  }, []);
  const shell: Shell = { client, toast, fail, openScreen, closeScreen, lock, refreshLock, settings, settingsSaved: setSettings, track, setScreenActions, terminals: terminalRequests, detached };
  const current = activeScreen(tabs);
  useEffect(() => connectTelemetry(client), [client]);
  useEffect(() => setTelemetryEnabled(settings?.telemetry_enabled === true), [settings]);
  useEffect(() => {
    const feature = current ? SCREEN_FEATURES[current] : undefined;
    if (feature) featureUsed(feature);
  }, [current, settings]);
  const shellNow = useRef(shell);
  shellNow.current = shell;
  // The player's recording goes with its tab.
  useEffect(() => {
    if (!tabs.open.some((t) => t.screen === "player")) closePlayer();
  }, [tabs]);

  const serverEntries = useMemo(() => {
    const { recent, rest } = splitRecent(quick.servers, quick.history);
    const opener = {
      terminal: (server: Server) => {
        terminals.open(server);
        openScreen("terminals");
      },
      editor: (server: Server) => void editServer(client, server.id, openScreen),
    };
    return { recent: serverActions(recent, opener), rest: serverActions(rest, opener) };
  }, [quick]);
  const actions = (() => {
    const list: Action[] = (Object.keys(SCREEN_INFO) as ScreenId[]).filter((id) => !OPENED_BY_OTHERS.includes(id)).map((id) => ({
      id: `open-${id}`,
      title: `Open ${SCREEN_INFO[id].title}`,
      group: SCREEN_INFO[id].rail,
      run: () => openScreen(id),
    }));
    list.push({
      id: "connect-to",
      title: "Connect to…",
      group: "Terminal",
      shortcut: "Ctrl+Shift+T",
      run: () => {
        openScreen("terminals");
        terminals.setPicker(true);
      },
    });
    list.push({ id: "backup-export", title: "Back up the workspace…", group: "Settings", run: () => openScreen("backup") });
    list.push({ id: "backup-import", title: "Restore the workspace from a backup…", group: "Settings", run: () => openScreen("backup") });
    list.push({ id: "updates-check", title: "Check for updates", group: "Settings", run: () => openScreen("updates") });
    list.push({ id: "run-runbook", title: "Run runbook…", group: "Automation", run: () => openScreen("runbooks") });
    list.push({ id: "ai-explain", title: "Explain a command with AI…", group: "Terminal", run: () => requestAiExplain({ command: null, shell: null, os_family: null }) });
    const withLibrary = (action: "new" | "import") => () => {
      openScreen("runbooks");
      void PIECES.runbooks.load().then((m) => m.requestLibrary(action), () => undefined);
    };
    list.push({ id: "runbook-new", title: "New runbook", group: "Automation", run: withLibrary("new") });
    list.push({ id: "runbook-import", title: "Import runbook…", group: "Automation", run: withLibrary("import") });
    list.push({ id: "runbook-runs-open", title: "Runbook runs", group: "Automation", run: () => openScreen("runbook_runs") });
    list.push({
      id: "schedule-new",
      title: "New schedule",
      group: "Automation",
      run: () => {
        void PIECES.schedules.load().then((m) => {
          m.requestNewSchedule();
          openScreen("schedules");
        }, () => openScreen("schedules"));
      },
    });
    list.push({ id: "schedules-open", title: "Schedules", group: "Automation", run: () => openScreen("schedules") });
    list.push({ id: "approvals-open", title: "Approvals", group: "Automation", run: () => openScreen("approvals") });
    list.push({ id: "organization-open", title: "Organization", group: "Team", run: () => openScreen("organization") });
    list.push({
      id: "organization-key-pins",
      title: "Key pins",
      group: "Team",
      run: () => void PIECES.organization.load().then((m) => (m.requestTab("pins"), openScreen("organization")), () => openScreen("organization")),
    });
    list.push({
      id: "organization-shared-library",
      title: "Shared library",
      group: "Team",
      run: () => void PIECES.organization.load().then((m) => (m.requestTab("library"), openScreen("organization")), () => openScreen("organization")),
    });
    for (const [id, title] of [
      ["organization-admin", "Administration"],
      ["organization-invite", "Invite to organization…"],
      ["organization-audit-trail", "Organization audit trail"],
    ] as const)
      list.push({
        id,
        title,
        group: "Team",
        run: () => void PIECES.organization.load().then((m) => (m.requestTab("admin"), openScreen("organization")), () => openScreen("organization")),
      });
    for (const [id, title, tab, dialog] of [
      ["organization-new-grant", "New grant…", "grants", "new"],
      ["organization-access-requests", "Access requests", "requests", null],
      ["organization-request-access", "Request access…", "access", null],
      ["organization-inventory-add", "Add server to organization inventory…", "inventory", null],
      ["organization-revoke-all", "Revoke all grants…", "grants", "revoke-all"],
    ] as const)
      list.push({
        id,
        title,
        group: "Team",
        run: () =>
          void PIECES.organization.load().then((m) => {
            m.requestTab(tab);
            if (dialog) m.requestGrantsDialog(dialog);
            openScreen("organization");
          }, () => openScreen("organization")),
      });
    list.push({ id: "snippets-open", title: "Snippets", group: "Automation", run: () => openScreen("snippets") });
    list.push({
      id: "schedule-run-now",
      title: "Run schedule now…",
      group: "Automation",
      run: () => {
        void PIECES.schedules.load().then((m) => {
          m.requestRunNow();
          openScreen("schedules");
        }, () => openScreen("schedules"));
      },
    });
    list.push({ id: "new-health-check", title: "New health check", group: "Operations", run: () => hubRequest("openChecks", { editor: "health" }) });
    list.push({ id: "new-certificate-check", title: "New certificate check", group: "Operations", run: () => hubRequest("openChecks", { editor: "certificate" }) });
    list.push({ id: "new-incident", title: "New incident…", group: "Operations", run: () => (openScreen("incidents"), openIncident()) });
    list.push({ id: "server-timeline", title: "Collect a server timeline…", group: "Operations", run: () => (openScreen("incidents"), openServerTimeline()) });
    list.push({ id: "test-alert-delivery", title: "Test alert delivery…", group: "Operations", run: () => openScreen("alert_delivery") });
    list.push({
      id: "browse-files-on",
      title: "Browse files on…",
      group: "Connections",
      run: () => {
        openScreen("files");
        requestAnimationFrame(() => (document.getElementById("remote-server") as HTMLSelectElement | null)?.focus());
      },
    });
    list.push({
      id: "containers-on",
      title: "Containers on…",
      group: "Operations",
      run: () => {
        openScreen("containers");
        requestAnimationFrame(() => (document.getElementById("ct-server") as HTMLSelectElement | null)?.focus());
      },
    });
    list.push({
      id: "health-of",
      title: "Health of…",
      group: "Operations",
      run: () => {
        openScreen("health");
        requestAnimationFrame(() => (document.getElementById("health-server-filter") as HTMLInputElement | null)?.focus());
      },
    });
    list.push({
      id: "health-collect-now",
      title: "Collect health now",
      group: "Operations",
      run: () => {
        openScreen("health");
        void PIECES.health.load().then((m) => m.collectNow(client), () => undefined);
      },
    });
    // The run's state comes with its piece; a piece that fails to load shows on its screen.
    const withMultiHost = (fn: (m: typeof import("../features/multi_host/multi_host")) => void) =>
      PIECES.multiHostState.load().then(fn, () => openScreen("multi_host"));
    list.push({ id: "multi-host-new", title: "New multi-host run", group: "Automation", run: () => withMultiHost((m) => {
      m.multiHostModel(client).newRun();
      openScreen("multi_host");
    }) });
    list.push({ id: "multi-host-cancel", title: "Cancel multi-host run", group: "Automation", run: () => withMultiHost((m) => {
      const model = m.multiHostModel(client);
      openScreen("multi_host");
      const shown = model.shownRun();
      if (shown && !shown.final) model.askCancel(true);
    }) });
    list.push({ id: "host-compare-open", title: "Compare hosts", group: "Automation", run: () => openScreen("host_compare") });
    const aiControl = aiControlStore(client);
    for (const on of [true, false])
      list.push({ id: `ai-control-${on ? "on" : "off"}`, title: `Turn AI Control ${on ? "on" : "off"}`, group: "AI Control", run: () => {
        openScreen("ai_control");
        void aiControl.setEnabled(on);
      } });
    if (lock?.configured) list.push({ id: "lock-now", title: "Lock now", group: "App lock", shortcut: "Ctrl+L", run: lockNow });
    list.push({ id: "account-sign-in-open", title: "Sign in…", group: "Account", run: () => (openScreen("account"), requestAccount("sign_in")) });
    if (signedIn) list.push({ id: "account-sign-out-open", title: "Sign out", group: "Account", run: () => (openScreen("account"), requestAccount("sign_out")) });
    for (const entry of syncPaletteEntries(account.status))
      list.push({ id: entry.id, title: entry.title, group: "Sync", run: () => (openScreen("sync"), requestSync(entry.action)) });
    list.push({ id: "connect-lookup-open", title: "Connect: look up a person…", group: "Connect", run: () => (openScreen("connect"), requestLookup()) });
    list.push({ id: "connect-status-open", title: "Connect status", group: "Connect", run: () => openScreen("connect") });
    list.push({ id: "connect-device-open", title: "Connect to a device…", group: "Connect", run: () => (openScreen("connect"), requestLookup()) });
    if (current) {
      list.push({ id: "close-tab", title: "Close tab", group: "Tabs", shortcut: "Ctrl+W", run: () => setTabs((t) => (t.active ? closeTab(t, t.active) : t)) });
      if (!OPENED_BY_OTHERS.includes(current))
        list.push(
          detached
            ? { id: "tab-back", title: "Move tab back to the main window", group: "Tabs", run: () => sendBack(current) }
            : { id: "tab-detach", title: "Move tab to a new window", group: "Tabs", run: () => detach(current) },
        );
      list.push({ id: "next-tab", title: "Next tab", group: "Tabs", shortcut: "Ctrl+Tab", run: () => setTabs((t) => cycleTab(t, 1)) });
    }
    // The servers, the recently opened before every action and the others after them.
    return [...serverEntries.recent, ...screenActions.current.list, ...list, ...serverEntries.rest];
  })();

  useEffect(() => {
    if (!palette) return;
    let live = true;
    const store = inventoryStore(client);
    void (async () => {
      const [, history] = await Promise.all([
        store.ensureLoaded(),
        client.call("sessions_list", { limit: 500 }).catch((e: unknown) => {
          if (decodeError(e).code !== "app.locked") fail(e);
          return [] as SessionRecord[];
        }),
      ]);
      if (live) setQuick({ servers: store.current.servers, history });
    })();
    return () => {
      live = false;
    };
  }, [palette, client]);

  // The keyboard: every action is reachable without the mouse.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const now = Date.now();
      if (now - lastTouch.current > TOUCH_EVERY_MS) {
        lastTouch.current = now;
        void client.call("app_lock_touch").catch(() => undefined);
      }
      if (lock?.locked) return;
      // In a terminal every key but the Ctrl+Shift shortcuts goes to the remote shell.
      if (e.target instanceof Element && e.target.closest(".xterm") && !(e.ctrlKey && e.shiftKey)) return;
      const ctrl = e.ctrlKey || e.metaKey;
      if (ctrl && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setPalette((p) => !p);
      } else if (ctrl && e.key.toLowerCase() === "w") {
        e.preventDefault();
        setTabs((t) => (t.active ? closeTab(t, t.active) : t));
      } else if (ctrl && (e.key === "Tab" || e.key === "PageDown" || e.key === "PageUp")) {
        e.preventDefault();
        setTabs((t) => cycleTab(t, e.key === "PageUp" || (e.key === "Tab" && e.shiftKey) ? -1 : 1));
      } else if (ctrl && e.key.toLowerCase() === "l" && lock?.configured) {
        e.preventDefault();
        void lockNow();
      }
    };
    const onPointer = () => {
      const now = Date.now();
      if (now - lastTouch.current > TOUCH_EVERY_MS) {
        lastTouch.current = now;
        void client.call("app_lock_touch").catch(() => undefined);
      }
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("pointerdown", onPointer);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pointerdown", onPointer);
    };
  }, [lock?.locked, lock?.configured]);

  // The tab strip scrolls rather than wrapping: the shown tab is brought into view whenever the
  // tabs change (a rail click on an open screen shows its tab), and the wheel scrolls it sideways.
  const tabStrip = useRef<HTMLDivElement>(null);
  // The rail scrolls on a short window: the shown screen's entry is kept in view.
  const rail = useRef<HTMLElement>(null);
  useLayoutEffect(() => rail.current?.querySelector("button.active")?.scrollIntoView({ block: "nearest" }), [tabs]);
  useLayoutEffect(() => tabStrip.current?.querySelector(".tab.active")?.scrollIntoView({ block: "nearest", inline: "nearest" }), [tabs]);
  const scrollTabs = (e: WheelEvent) => {
    const strip = tabStrip.current;
    if (!strip || e.deltaY === 0 || Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
    strip.scrollLeft += e.deltaY;
  };

  const openTransfers = () =>
    void PIECES.filesState.load().then(
      (m) => {
        m.filesStore(client).setPanelOpen(true);
        openScreen("files");
      },
      () => openScreen("files"),
    );
  const status = lock === null ? "Lock state unknown" : !lock.configured ? "No app lock" : lock.locked ? "Locked" : "Unlocked";

  return (
    <ShellContext.Provider value={shell}>
      {lock?.locked ? (
        <LockedScreen />
      ) : (
        <div class="frame">
          <nav class="rail" aria-label="Navigation" ref={rail}>
            <div class="brand" title={`${client.app.name} ${client.app.version}`}>
              K
            </div>
            {RAIL.map((part) => (
              <div class="rail-section" key={part.section} role="group" aria-label={part.section}>
                <span class="rail-title">{part.section}</span>
                {part.screens.map((id) => (
                  <button
                    type="button"
                    key={id}
                    id={`rail-${id}`}
                    class={current === id ? "active" : ""}
                    aria-current={current === id ? "page" : undefined}
                    title={SCREEN_INFO[id].title}
                    onClick={() => openScreen(id)}
                  >
                    <span class="mark" aria-hidden="true">
                      {SCREEN_INFO[id].short}
                    </span>
                    <span class="label">{SCREEN_INFO[id].title}</span>
                  </button>
                ))}
              </div>
            ))}
          </nav>
          <main class="main">
            {sessionEnded && (
              <div class="banner warning" id="account-session-banner" role="alert">
                <span>{SESSION_ENDED_TEXT}</span>
                <button
                  type="button"
                  id="account-session-banner-sign-in"
                  onClick={() => {
                    setSessionEnded(false);
                    openScreen("account");
                  }}
                >
                  Sign in
                </button>
              </div>
            )}
            <div class="tabs">
              <div class="tab-list" role="tablist" aria-label="Open screens" ref={tabStrip} onWheel={scrollTabs}>
                {tabs.open.map((tab) => (
                  <div class={`tab${tab.key === tabs.active ? " active" : ""}`} key={tab.key}>
                    <button type="button" role="tab" id={`tab-${tab.screen}`} aria-selected={tab.key === tabs.active} onClick={() => setTabs({ ...tabs, active: tab.key })}>
                      {tabTitle(tab.screen)}
                    </button>
                    {!OPENED_BY_OTHERS.includes(tab.screen) && (
                      <button
                        type="button"
                        class="tab-action"
                        title={detached ? "Move back to the main window" : "Move to a new window"}
                        aria-label={detached ? `Move ${SCREEN_INFO[tab.screen].title} back to the main window` : `Move ${SCREEN_INFO[tab.screen].title} to a new window`}
                        onClick={() => (detached ? sendBack(tab.screen) : detach(tab.screen))}
                      >
                        {detached ? "↩" : "↗"}
                      </button>
                    )}
                    <button type="button" class="tab-action" aria-label={`Close ${tabTitle(tab.screen)}`} onClick={() => setTabs(closeTab(tabs, tab.key))}>
                      ×
                    </button>
                  </div>
                ))}
              </div>
              <button type="button" class="palette-button" id="palette-button" onClick={() => setPalette(true)} title="Command palette (Ctrl+K)">
                Ctrl+K
              </button>
            </div>
            <div class={`content${current === "terminals" ? " full" : ""}`} role="tabpanel">
              {current ? (
                SCREEN_INFO[current].render({ terminals })
              ) : (
                <p class="empty">{detached ? "Every tab of this window has moved; you can close it." : "Open a screen from the rail or with Ctrl+K."}</p>
              )}
            </div>
          </main>
          <footer class="status-line">
            <span id="status-lock" class={lock?.locked ? "locked" : ""}>
              {status}
              {lock?.configured && !lock.locked && settings && settings.app_lock_timeout_minutes > 0
                ? ` · locks after ${settings.app_lock_timeout_minutes} min idle`
                : ""}
            </span>
            <span id="status-work" aria-live="polite">
              {jobs.length > 0 ? `${jobs[jobs.length - 1]!.label}…${jobs.length > 1 ? ` (+${jobs.length - 1})` : ""}` : "Idle"}
            </span>
            {transferLine && (
              <button type="button" class="link status-transfers" id="status-transfers" title="Show the transfers" onClick={openTransfers}>
                {transferLine}
              </button>
            )}
            <AiStatusChips />
            <HostBanner client={client} toast={toast} />
            <span class="version">
              {client.app.name} {client.app.version}
              {detached ? " · detached window" : ""}
            </span>
          </footer>
          <AiApprovalCards />
          {palette && <Palette actions={actions} close={() => setPalette(false)} />}
        </div>
      )}
      {!lock?.locked && <PromptDialog center={prompts} />}
      {!lock?.locked && <ExportDialog />}
      {!lock?.locked && !detached && <IncomingCallDialog client={client} />}
      {!lock?.locked && <AiExplainHost />}
      <Toasts toasts={lock?.locked ? toasts.filter((t) => t.kind !== "error") : toasts} dismiss={(id) => setToasts((list) => list.filter((t) => t.id !== id))} />
    </ShellContext.Provider>
  );
}
