// The terminals screen: the servers to open, the terminal tabs with their split panes, the
// sessions panel, and the host-key and paste reviews.
import type { Server } from "@klv/commands";
import { createContext } from "preact";
import { useContext, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useScreenActions, useShell } from "../../components/context";
import { localTime, utcTime } from "../../components/dates";
import { focusOnOpen } from "../../components/dialog_focus";
import { defaultConsole, enabledConsoles, type ConsoleKind } from "../../components/consoles";
import { HostReviewDialog } from "../../components/host_review_dialog";
import { PasteReviewDialog } from "./paste_review";
import { BROADCAST_SHORTCUT, BroadcastBar, BroadcastDialogs } from "./broadcast_dialog";
import { HISTORY_SHORTCUT } from "./history";
import { HistoryPopup } from "./history_popup";
import { AiSuggestPopup } from "./ai_suggest_popup";
import { onAiSuggestRequest, requestAiSuggest, shellOf } from "./ai_suggest";
import { requestAiExplain } from "../../components/ai_explain";
import type { Action } from "../../components/palette";
import { detachedLabel } from "../../components/tabs";
import type { ConnectStage } from "./terminal_session";
import { zoomKey } from "./font_zoom";
import { localShellActions, ThisComputer } from "./local_shell_picker";
import { THIS_COMPUTER } from "./local_shells";
import { gridShape, MAX_TAB_NAME, paneTitle, tabTitle, type TermTab } from "./terminal_tabs";
import { isProductionServer } from "../../components/server_filter";
import { pickerServers, type Pane, type Terminals } from "./terminals";
import { consoleTitle, isConsole, splitRefusal, TELNET_BADGE, TELNET_WARNING } from "./consoles";
import { serverAddress } from "../../components/server_address";
import { alsoHere, type PresenceMember } from "../../components/presence";
import { usePresence } from "../../components/presence_live";
import { SHARED_NOTE_ACTION, SharedNoteDialog, useHasSharedNote } from "../../components/shared_note_dialog";

// The window's terminal manager, which the frame makes and provides to the screens.
export const TerminalsContext = createContext<Terminals | null>(null);

// Renders again on every change of the manager. The manager changes on its own (an open refused,
// a session's output), also between this view's render and its subscription: a pane mounted in
// the same render starts its open at once, and a quick refusal would otherwise go unseen until
// something else changed. So the subscription is made with the layout, and a change it missed is
// taken at once.
export function useTerminals(terminals: Terminals): number {
  const [version, setVersion] = useState(terminals.version);
  useLayoutEffect(() => {
    const update = () => setVersion(terminals.version);
    const off = terminals.subscribe(update);
    update();
    return off;
  }, [terminals]);
  return version;
}

// "Connecting to web-1…" over a pane until its session has output, with the stage it is in once
// that takes longer than a moment.
const STAGE_AFTER_MS = 800;
const STAGE_TEXT: Record<ConnectStage, string> = {
  "checking-host-key": "Checking the host key…",
  "signing-in": "Signing in…",
};

function Connecting({ name, stage }: { name: string; stage: ConnectStage | null }) {
  const [late, setLate] = useState(false);
  useEffect(() => {
    setLate(false);
    const timer = setTimeout(() => setLate(true), STAGE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [stage]);
  return (
    <div class="pane-overlay pane-connecting" role="status">
      <span class="spinner" aria-hidden="true" />
      <span class="pane-connecting-text">Connecting to {name}…</span>
      {late && stage && <span class="muted pane-stage">{STAGE_TEXT[stage]}</span>}
    </div>
  );
}

const PICKER_BUTTONS: Record<ConsoleKind, { cls: string; label: string }> = {
  ssh: { cls: "open-terminal", label: "Open terminal" },
  telnet: { cls: "open-telnet", label: "Telnet" },
  serial: { cls: "open-serial", label: "Serial console" },
};

// The servers to open a terminal on: a filter, the list (arrows and Enter), and the options.
export function ServerPicker({ terminals, onOpened, autoFocus }: { terminals: Terminals; onOpened?: () => void; autoFocus?: boolean }) {
  const [servers, setServers] = useState<Server[] | null>(null);
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const [username, setUsername] = useState("");
  const [sshInstead, setSshInstead] = useState(false);
  const filter = useRef<HTMLInputElement>(null);
  useEffect(() => {
    void terminals.loadServers().then(setServers);
    void terminals.loadRecent();
    if (autoFocus) filter.current?.focus();
  }, [terminals]);
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  // The recently opened first, as in the command palette.
  const shown = pickerServers(servers ?? [], terminals.recent, query);
  const selected = shown[Math.min(at, shown.length - 1)];
  const open = (server: Server | undefined) => {
    if (!server) return;
    terminals.open(server, { username: username.trim() === "" ? undefined : username, sshInstead: sshInstead && server.ssh_options.mosh === true });
    onOpened?.();
  };
  // A server row's buttons, one per terminal its profile offers; Enter opens the first.
  const openKind = (server: Server | undefined, kind: ConsoleKind | null) => {
    if (!server || !kind) return;
    if (kind === "ssh") return open(server);
    terminals.openConsole(server, kind);
    onOpened?.();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setAt(Math.min(at + 1, shown.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setAt(Math.max(at - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (selected) openKind(selected, defaultConsole(selected));
    }
  };
  return (
    <div class="server-picker" onKeyDown={onKey}>
      <div class="picker-options">
        <input ref={filter} id="server-filter" placeholder="Find a server…" value={query} onInput={(e) => (setQuery(e.currentTarget.value), setAt(0))} />
        <label>
          Connect as…
          <input id="connect-as" value={username} autocomplete="off" spellcheck={false} placeholder="the server's user" onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        {selected?.ssh_options.mosh && (
          <label class="flag">
            <input type="checkbox" id="ssh-instead" checked={sshInstead} onChange={(e) => setSshInstead(e.currentTarget.checked)} /> Use SSH instead of Mosh
          </label>
        )}
      </div>
      <ThisComputer terminals={terminals} words={words} onOpened={onOpened} />
      {servers === null ? (
        <p class="muted">Loading servers…</p>
      ) : servers.length === 0 ? (
        <p class="muted">No servers yet. Add one with “kelvantrim add”.</p>
      ) : (
        <ul class="server-list" role="listbox" aria-label="Servers">
          {shown.map((s, i) => (
            <li key={s.id} role="option" aria-selected={s === selected} class={s === selected ? "selected" : ""} data-server={s.id} onMouseEnter={() => setAt(i)}>
              <span class="server-name">{s.name}</span>
              {isProductionServer(s) && <span class="badge production">production</span>}
              <span class="muted mono">
                {serverAddress(s)}
              </span>
              {enabledConsoles(s).map((kind) => (
                <button type="button" key={kind} class={PICKER_BUTTONS[kind].cls} onClick={() => openKind(s, kind)}>
                  {PICKER_BUTTONS[kind].label}
                </button>
              ))}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function FindBar({ pane, close }: { pane: Pane; close: () => void }) {
  const [query, setQuery] = useState("");
  const [missing, setMissing] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const find = (back: boolean) => {
    if (query === "") return;
    setMissing(!(back ? pane.view.search.findPrevious(query) : pane.view.search.findNext(query)));
  };
  return (
    <div class="find-bar">
      <input
        ref={input}
        class="find-input"
        placeholder="Find in scrollback"
        value={query}
        onInput={(e) => (setQuery(e.currentTarget.value), setMissing(false))}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            find(e.shiftKey);
          } else if (e.key === "Escape") {
            e.preventDefault();
            pane.view.search.clearDecorations();
            close();
          }
        }}
      />
      {missing && <span class="find-missing muted">No match</span>}
      <button type="button" onClick={() => find(true)} aria-label="Previous match">
        ↑
      </button>
      <button type="button" onClick={() => find(false)} aria-label="Next match">
        ↓
      </button>
      <button type="button" onClick={close} aria-label="Close find">
        ×
      </button>
    </div>
  );
}

interface MenuItem {
  id: string;
  label: string;
  shortcut?: string;
  disabled?: boolean;
  run: () => unknown;
}

// A menu at the pointer: arrows move between its entries, Enter runs one, Escape or a click
// elsewhere closes it.
function ContextMenu({ at, items, label, close }: { at: { x: number; y: number }; items: MenuItem[]; label: string; close: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState(at);
  useLayoutEffect(() => {
    const menu = box.current;
    if (!menu) return;
    // Kept inside the window.
    const r = menu.getBoundingClientRect();
    setPlace({ x: Math.max(0, Math.min(at.x, window.innerWidth - r.width - 4)), y: Math.max(0, Math.min(at.y, window.innerHeight - r.height - 4)) });
    menu.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
  }, [at.x, at.y]);
  const onKey = (e: KeyboardEvent) => {
    const buttons = [...(box.current?.querySelectorAll<HTMLButtonElement>("button:not([disabled])") ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") close();
    else if (e.key === "ArrowDown") buttons[(at + 1) % buttons.length]?.focus();
    else if (e.key === "ArrowUp") buttons[(at - 1 + buttons.length) % buttons.length]?.focus();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div class="menu-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()} onContextMenu={(e) => (e.preventDefault(), close())}>
      <div ref={box} class="menu term-menu" role="menu" aria-label={label} style={{ left: `${place.x}px`, top: `${place.y}px` }} onKeyDown={onKey}>
        {items.map((item) => (
          <button
            type="button"
            role="menuitem"
            key={item.id}
            data-item={item.id}
            disabled={item.disabled}
            onClick={() => {
              void item.run();
              close();
            }}
          >
            <span>{item.label}</span>
            {item.shortcut && <kbd class="muted">{item.shortcut}</kbd>}
          </button>
        ))}
      </div>
    </div>
  );
}

// The pane's "Notify when quiet": a desktop notice once its output has stopped for a while while
// the operator is not watching it.
function QuietToggle({ pane, terminals }: { pane: Pane; terminals: Terminals }) {
  const on = pane.notices.quiet;
  return (
    <button
      type="button"
      class={`quiet-toggle${on ? " on" : ""}`}
      aria-pressed={on}
      title="A desktop notice when this terminal's output stops for 10 seconds while you are not watching it"
      onClick={() => terminals.setNotifyQuiet(pane.spec.sessionId, !on)}
    >
      Notify when quiet
    </button>
  );
}

// Beside the record toggle once it has stopped a recording.
function ShowRecordings() {
  const shell = useShell();
  return (
    <button type="button" class="show-recordings" onClick={() => shell.openScreen("recordings")}>
      Show in Recordings
    </button>
  );
}

function PaneView({ pane, terminals, active, shown, present }: { pane: Pane; terminals: Terminals; active: boolean; shown: boolean; present?: PresenceMember[] }) {
  const shell = useShell();
  const host = useRef<HTMLDivElement>(null);
  const [details, setDetails] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const id = pane.spec.sessionId;
  useLayoutEffect(() => {
    pane.view.mount(host.current!);
    terminals.mounted(id);
  }, [pane]);
  useLayoutEffect(() => pane.view.setTabShown(shown), [pane, shown]);
  const v = pane.state;
  const rec = pane.recording.view;
  const server = terminals.servers.get(pane.spec.serverId);
  const menuItems = (): MenuItem[] => [
    { id: "copy", label: "Copy", shortcut: "Ctrl+Shift+C", disabled: !pane.view.term.hasSelection(), run: () => terminals.copy(id) },
    { id: "paste", label: "Paste", shortcut: "Ctrl+Shift+V", run: () => terminals.pasteFromClipboard(id) },
    { id: "select-all", label: "Select all", run: () => (pane.view.term.selectAll(), pane.view.focus()) },
    { id: "find", label: "Find…", shortcut: "Ctrl+Shift+F", run: () => ((pane.findOpen = true), terminals.changed()) },
    { id: "clear", label: "Clear", run: () => (pane.view.term.clear(), pane.view.focus()) },
    ...(shell.settings?.ai_suggestions_enabled
      ? [
          { id: "ai-suggest", label: "AI suggestions", shortcut: "Ctrl+Shift+Space", run: () => requestAiSuggest(id) },
          {
            id: "ai-explain",
            label: "Explain with AI…",
            disabled: !pane.view.term.hasSelection() && !pane.aiLine.current?.trim(),
            run: () =>
              requestAiExplain({
                command: pane.view.term.hasSelection() ? pane.view.term.getSelection() : (pane.aiLine.current ?? ""),
                shell: shellOf({ kind: pane.spec.kind ?? "ssh", program: pane.spec.shell ?? null }),
                os_family: pane.spec.kind === "local" ? "linux" : null,
              }),
          },
        ]
      : []),
  ];
  return (
    <div class={`pane${active ? " active" : ""}${terminals.broadcast.includes(id) ? " broadcasting-pane" : ""}`} data-session={id} data-state={v.state} onMouseDown={() => terminals.focus(id, false)}>
      <div class="pane-bar">
        <span class="pane-title">{consoleTitle(pane.spec, terminals.serverName(pane.spec.serverId), server)}</span>
        {isProductionServer(server) && <span class="badge production">production</span>}
        {pane.spec.kind === "telnet" && (
          <span class="badge unencrypted" title={TELNET_WARNING} aria-label={`${TELNET_BADGE}: ${TELNET_WARNING}`}>
            {TELNET_BADGE}
          </span>
        )}
        {terminals.agentOwned(pane.spec.sessionId) && (
          <span class="badge agent" title="Opened by an AI agent through AI Control">
            AI agent
          </span>
        )}
        {pane.subtitle && <span class="pane-subtitle">{pane.subtitle}</span>}
        {(pane.spec.kind ?? "ssh") === "ssh" && present && alsoHere(present) && (
          <span class="also-here" data-role="also-here">
            {alsoHere(present)}
          </span>
        )}
        {v.inputWaiting && <span class="warning input-waiting">input waiting</span>}
        {/* A click on the bar's buttons leaves the keyboard with the terminal. */}
        <span class="pane-tools" onMouseDown={(e) => (e.target as Element).closest("button") && e.preventDefault()}>
          <BroadcastBar pane={pane} terminals={terminals} />
          <button
            type="button"
            class={`record-toggle${rec.recording ? " on" : ""}`}
            aria-pressed={rec.recording}
            disabled={rec.disabled || v.state !== "open"}
            title={rec.title}
            onClick={() => {
              void pane.recording.toggle();
              terminals.focus(id);
            }}
          >
            {rec.recording ? "● Recording" : "○ Record"}
          </button>
          {pane.recording.stopped && !rec.recording && <ShowRecordings />}
          <QuietToggle pane={pane} terminals={terminals} />
          <button
            type="button"
            class="find-toggle"
            title="Find (Ctrl+Shift+F)"
            onClick={() => {
              pane.findOpen = !pane.findOpen;
              terminals.changed();
              // The find bar takes the keys while it is open; closed, the terminal has them again.
              if (!pane.findOpen) terminals.focus(id);
            }}
          >
            Find
          </button>
          <button type="button" class="pane-close" aria-label="Close pane" title="Close pane (Ctrl+Shift+W)" onClick={() => terminals.closePane(id)}>
            ×
          </button>
        </span>
      </div>
      {pane.recording.error && <p class="problem pane-note">{pane.recording.error.message}</p>}
      {pane.findOpen && <FindBar pane={pane} close={() => ((pane.findOpen = false), terminals.changed(), pane.view.focus())} />}
      <div
        class="pane-term"
        ref={host}
        onContextMenu={(e) => {
          e.preventDefault();
          terminals.focus(id, false);
          setMenu({ x: e.clientX, y: e.clientY });
        }}
      />
      {menu && (
        <ContextMenu
          at={menu}
          label="Terminal"
          items={menuItems()}
          close={() => {
            setMenu(null);
            if (!pane.findOpen) pane.view.focus();
          }}
        />
      )}
      {(v.state === "starting" || (v.stage !== null && !isConsole(pane.spec.kind))) &&
        // A console's line may stay silent until something is typed, and it has no host key or sign-in.
        (pane.spec.kind === "local" ? (
          <Connecting name={THIS_COMPUTER} stage={null} />
        ) : (
          <Connecting name={terminals.serverName(pane.spec.serverId)} stage={isConsole(pane.spec.kind) ? null : v.stage} />
        ))}
      {v.state === "failed" && v.error && (
        <div class="pane-overlay pane-error">
          <p class="pane-error-text">{v.error.message}</p>
          <div class="dialog-actions">
            {v.hostKeyRefused && (
              <button type="button" class="primary pane-review" onClick={() => terminals.openReview(id)}>
                Review host keys
              </button>
            )}
            <button type="button" class="pane-retry" disabled={!terminals.canOpen(pane.spec)} onClick={() => terminals.reconnect(id)}>
              Retry
            </button>
            <button type="button" onClick={() => terminals.closePane(id)}>
              Close
            </button>
            <button type="button" class="link" onClick={() => setDetails(!details)}>
              {details ? "Hide details" : "Details"}
            </button>
          </div>
          {details && (
            <ul class="error-details">
              {v.error.details.map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ul>
          )}
        </div>
      )}
      {v.state === "ended" && (
        <div class="pane-overlay pane-ended">
          <span>{v.exitError !== null ? `Session ended: ${v.exitError}.` : v.exitCode === null ? "Session ended." : `Session ended with exit code ${v.exitCode}.`}</span>
          <button type="button" class="primary pane-reconnect" disabled={!terminals.canOpen(pane.spec)} onClick={() => terminals.reconnect(id)}>
            Reconnect
          </button>
          <button type="button" onClick={() => terminals.closePane(id)}>
            Close
          </button>
        </div>
      )}
      {v.state === "moved" && (
        <div class="pane-overlay pane-moved">
          <span>moved to another window</span>
          <button type="button" onClick={() => terminals.closePane(id)}>
            Close
          </button>
        </div>
      )}
    </div>
  );
}

function tabFacts(terminals: Terminals, tab: TermTab) {
  const first = tab.panes[0]!;
  const panes = tab.panes.map((p) => terminals.panes.get(p.sessionId));
  const recording = panes.some((p) => p?.recording.state?.recording);
  const ended = panes.every((p) => p && (p.state.state === "ended" || p.state.state === "moved"));
  const subtitle = panes[tab.active]?.subtitle ?? "";
  const name = tab.name ?? consoleTitle(first, terminals.serverName(first.serverId), terminals.servers.get(first.serverId));
  return { name, production: isProductionServer(terminals.servers.get(first.serverId)), recording, ended, subtitle };
}

function SessionsPanel({ terminals }: { terminals: Terminals }) {
  useEffect(() => {
    void terminals.loadRecent();
  }, [terminals]);
  const here = [...terminals.panes.values()];
  return (
    <aside class="sessions-panel" aria-label="Sessions">
      <h3>Open here</h3>
      {here.length === 0 ? (
        <p class="muted">No terminal in this window.</p>
      ) : (
        <table class="sessions-here">
          <tbody>
            {here.map((p) => (
              <tr key={p.spec.sessionId} data-session={p.spec.sessionId}>
                <td>{consoleTitle(p.spec, terminals.serverName(p.spec.serverId), terminals.servers.get(p.spec.serverId))}</td>
                <td class="muted" title={utcTime(p.startedAt)}>{localTime(p.startedAt)}</td>
                <td>{p.state.state === "ended" ? (p.state.exitCode === null ? "ended" : `ended (${p.state.exitCode})`) : p.state.state === "open" ? "running" : p.state.state}</td>
                <td>{p.recording.state?.recording ? "● recording" : ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h3>
        Recent connections{" "}
        <button type="button" class="link" onClick={() => void terminals.loadRecent()}>
          Refresh
        </button>
      </h3>
      {terminals.recent.length === 0 ? (
        <p class="muted">No connection recorded yet.</p>
      ) : (
        <table class="sessions-recent">
          <thead>
            <tr>
              <th>Server</th>
              <th>Protocol</th>
              <th>Started</th>
              <th>Ended</th>
              <th>Status</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {terminals.recent.map((r) => (
              <tr key={r.id} data-session={r.id} data-status={r.status}>
                <td>{terminals.serverName(r.server_id)}</td>
                <td>{r.protocol}</td>
                <td title={utcTime(r.started_at)}>{localTime(r.started_at)}</td>
                <td title={utcTime(r.ended_at)}>{localTime(r.ended_at)}</td>
                <td>{r.status}</td>
                <td>
                  {r.status === "open" && !terminals.panes.has(r.id) && (
                    <button type="button" class="attach-here" onClick={() => terminals.attachHere(r.id, r.server_id, r.protocol)}>
                      Attach here
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </aside>
  );
}

// The tab's name in place, to edit: Enter (or leaving the field) keeps it, Escape keeps the old one.
function TabNameField({ name, done }: { name: string; done: (name: string | null) => void }) {
  const field = useRef<HTMLInputElement>(null);
  const finished = useRef(false);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (value: string | null) => {
    if (finished.current) return;
    finished.current = true;
    done(value);
  };
  return (
    <input
      ref={field}
      class="term-tab-rename"
      aria-label="Tab name"
      maxLength={MAX_TAB_NAME}
      defaultValue={name}
      spellcheck={false}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(e.currentTarget.value);
        else if (e.key === "Escape") finish(null);
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
      onBlur={(e) => finish(e.currentTarget.value)}
    />
  );
}

// The screen as the frame renders it: a component without state of its own, so that it renders
// only when the frame does. The frame passes this element as a child of the context's provider,
// which keeps it until the frame renders again; had the screen re-rendered itself, the element
// kept there would still hold the tree it rendered at the frame's last render (Preact keeps a
// component's first element for its parent and re-renders a copy), and with it the DOM and panes
// of tabs closed since, which then could never be collected.
export function TerminalsScreen() {
  return <TerminalsView />;
}

function TerminalsView() {
  const shell = useShell();
  const terminals = useContext(TerminalsContext);
  // Colleagues on the panes' shared servers.
  const present = usePresence(shell.client);
  if (!terminals) throw new Error("the terminals screen outside the frame");
  useTerminals(terminals);
  const [panel, setPanel] = useState(false);
  // The tab whose name is being edited, and the tab menu at the pointer.
  const [renaming, setRenaming] = useState<string | null>(null);
  const [tabMenu, setTabMenu] = useState<{ key: string; x: number; y: number } | null>(null);
  // The pane whose server's command history is open.
  const [historyOf, setHistoryOf] = useState<string | null>(null);
  const openHistory = () => {
    const pane = terminals.activePane();
    if (pane?.history) setHistoryOf(pane.spec.sessionId);
  };
  const historyPane = historyOf === null ? undefined : terminals.panes.get(historyOf);
  const [aiSuggestOf, setAiSuggestOf] = useState<string | null>(null);
  const aiOn = shell.settings?.ai_suggestions_enabled === true;
  const openAiSuggest = () => {
    const pane = terminals.activePane();
    if (pane && aiOn) setAiSuggestOf(pane.spec.sessionId);
  };
  const aiSuggestPane = aiSuggestOf === null ? undefined : terminals.panes.get(aiSuggestOf);
  useEffect(
    () =>
      onAiSuggestRequest((sessionId) => {
        const pane = sessionId === null ? terminals.activePane() : terminals.panes.get(sessionId);
        if (pane && shell.settings?.ai_suggestions_enabled) setAiSuggestOf(pane.spec.sessionId);
      }),
    [terminals, shell.settings],
  );
  const picker = terminals.picker;
  const setPicker = (open: boolean) => terminals.setPicker(open);
  const { tabs, active } = terminals.tabs;
  const review = terminals.review;

  const move = (tab: TermTab) => {
    if (shell.detached) return terminals.moveTab(tab.key, (payload) => shell.client.call("workspace_tabs_send", { label: "main", tabs: payload }));
    // The new window's label, so that its local shells come back here when it closes.
    const label = detachedLabel(crypto.randomUUID());
    return terminals.moveTab(tab.key, (payload) => shell.client.call("workspace_window_open", { label, tabs: payload }), label);
  };
  const activeTabNow = tabs.find((t) => t.key === active) ?? null;

  // The active pane's saved server, whose shared note the palette can open.
  const activeSpecNow = terminals.activePane()?.spec;
  const noteServer = activeSpecNow && (activeSpecNow.kind ?? "ssh") === "ssh" && terminals.servers.has(activeSpecNow.serverId) ? activeSpecNow.serverId : null;
  const hasSharedNote = useHasSharedNote(shell.client, noteServer);
  const [sharedNote, setSharedNote] = useState<string | null>(null);
  const actions: Action[] = [
    { id: "term-new", title: "New terminal…", group: "Terminal", shortcut: "Ctrl+Shift+T", run: () => setPicker(true) },
    { id: "term-sessions", title: panel ? "Hide the sessions panel" : "Show the sessions panel", group: "Terminal", run: () => setPanel(!panel) },
    ...localShellActions(terminals),
  ];
  if (activeTabNow) {
    // A split opens the same target again, which a serial port cannot serve: the split says why.
    const activeSpec = activeTabNow.panes[activeTabNow.active];
    const noSplit = activeSpec ? splitRefusal(activeSpec) : null;
    const splitNote = noSplit ? { detail: noSplit } : {};
    actions.push(
      { id: "term-split-columns", title: "Split the terminal side by side", group: "Terminal", shortcut: "Ctrl+Shift+E", ...splitNote, run: () => terminals.split("columns") },
      { id: "term-split-rows", title: "Split the terminal top and bottom", group: "Terminal", shortcut: "Ctrl+Shift+O", ...splitNote, run: () => terminals.split("rows") },
      { id: "term-close-pane", title: "Close the terminal pane", group: "Terminal", shortcut: "Ctrl+Shift+W", run: () => {
          const pane = terminals.activePane();
          if (pane) terminals.closePane(pane.spec.sessionId);
        },
      },
      { id: "term-next-tab", title: "Next terminal tab", group: "Terminal", shortcut: "Ctrl+Shift+PageDown", run: () => terminals.cycleTab(1) },
      { id: "term-prev-tab", title: "Previous terminal tab", group: "Terminal", shortcut: "Ctrl+Shift+PageUp", run: () => terminals.cycleTab(-1) },
      { id: "term-next-pane", title: "Next pane", group: "Terminal", shortcut: "Ctrl+Shift+→", run: () => terminals.cyclePane(1) },
      { id: "term-prev-pane", title: "Previous pane", group: "Terminal", shortcut: "Ctrl+Shift+←", run: () => terminals.cyclePane(-1) },
      { id: "term-find", title: "Find in the terminal", group: "Terminal", shortcut: "Ctrl+Shift+F", run: () => toggleFind() },
      { id: "term-copy", title: "Copy the selection", group: "Terminal", shortcut: "Ctrl+Shift+C", run: () => terminals.copy() },
      { id: "term-paste", title: "Paste into the terminal", group: "Terminal", shortcut: "Ctrl+Shift+V", run: () => terminals.pasteFromClipboard() },
      { id: "term-zoom-in", title: "Larger terminal font", group: "Terminal", shortcut: "Ctrl+=", run: () => terminals.zoomBy("in") },
      { id: "term-zoom-out", title: "Smaller terminal font", group: "Terminal", shortcut: "Ctrl+-", run: () => terminals.zoomBy("out") },
      { id: "term-zoom-reset", title: "Terminal font at its set size", group: "Terminal", shortcut: "Ctrl+0", run: () => terminals.zoomBy("reset") },
      { id: "term-rename", title: "Rename the terminal tab…", group: "Terminal", run: () => setRenaming(activeTabNow.key) },
      ...(terminals.activePane()?.history ? [{ id: "term-history", title: "Command history", group: "Terminal", shortcut: HISTORY_SHORTCUT, run: openHistory }] : []),
      {
        id: "term-move",
        title: shell.detached ? "Move the terminal tab back to the main window" : "Move the terminal tab to a new window",
        group: "Terminal",
        run: () => move(activeTabNow),
      },
    );
  }
  actions.push(
    terminals.broadcast.joined
      ? { id: "term-broadcast-stop", title: "Stop broadcasting input", group: "Terminal", shortcut: BROADCAST_SHORTCUT, run: () => terminals.broadcast.stop() }
      : { id: "term-broadcast", title: "Broadcast input to several terminals…", group: "Terminal", shortcut: BROADCAST_SHORTCUT, run: () => terminals.toggleBroadcast() },
  );
  if (terminals.broadcast.joined)
    actions.push({ id: "term-broadcast-add", title: "Add terminals to the broadcast…", group: "Terminal", run: () => terminals.broadcast.open([]) });
  if (shell.settings?.ai_suggestions_enabled)
    actions.push({ id: "term-ai-suggest", title: "AI suggestions", group: "Terminal", shortcut: "Ctrl+Shift+Space", run: () => requestAiSuggest(null) });
  if (noteServer && hasSharedNote)
    actions.push({ id: "term-shared-note", title: SHARED_NOTE_ACTION, group: "Terminal", run: () => setSharedNote(noteServer) });
  useScreenActions(actions);

  const toggleFind = () => {
    const pane = terminals.activePane();
    if (!pane) return;
    pane.findOpen = !pane.findOpen;
    terminals.changed();
  };

  // The application's shortcuts in the terminal screen: Ctrl+Shift and a key. Listening from the
  // layout, so that a key pressed right after the screen was switched to is not lost: a plain
  // effect runs only after the next frame, which a busy machine delays.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // The font zoom (Ctrl with "=", "-" or "0"), also from inside a terminal; a field keeps its keys.
      const zoom = zoomKey(e);
      const field = e.target instanceof HTMLElement && (e.target.tagName === "INPUT" || (e.target.tagName === "TEXTAREA" && !e.target.closest(".xterm")));
      if (zoom && !field) {
        e.preventDefault();
        e.stopPropagation();
        terminals.zoomBy(zoom);
        return;
      }
      if (!e.ctrlKey || !e.shiftKey || e.altKey) return;
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      const run: Record<string, () => unknown> = {
        t: () => setPicker(true),
        // A detached window opens no local shell: the key does nothing there.
        ...(terminals.detached ? {} : { l: () => terminals.openLocal() }),
        e: () => terminals.split("columns"),
        o: () => terminals.split("rows"),
        w: () => {
          const pane = terminals.activePane();
          if (pane) terminals.closePane(pane.spec.sessionId);
        },
        PageDown: () => terminals.cycleTab(1),
        PageUp: () => terminals.cycleTab(-1),
        ArrowRight: () => terminals.cyclePane(1),
        ArrowLeft: () => terminals.cyclePane(-1),
        f: toggleFind,
        c: () => terminals.copy(),
        v: () => terminals.pasteFromClipboard(),
        b: () => terminals.toggleBroadcast(),
        h: openHistory,
        " ": openAiSuggest,
      };
      const action = run[key];
      if (!action) return;
      e.preventDefault();
      e.stopPropagation();
      void action();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [terminals, aiOn]);
  useEffect(() => {
    terminals.focusActive();
  }, [terminals]);
  // The palette's local shells by name.
  useEffect(() => {
    if (!terminals.detached && !terminals.localShells) void terminals.loadLocalShells();
  }, [terminals]);

  return (
    <div class="terminals">
      <div class="term-tabs" role="tablist" aria-label="Terminals">
        {tabs.map((tab) => {
          const t = tabFacts(terminals, tab);
          const receiving = terminals.broadcast.joined && tab.panes.some((p) => terminals.broadcast.includes(p.sessionId));
          return (
            <div class={`term-tab${tab.key === active ? " active" : ""}${t.ended ? " ended" : ""}${receiving ? " receiving" : ""}`} key={tab.key} data-tab={tab.key}>
              {renaming === tab.key ? (
                <TabNameField
                  name={t.name}
                  done={(name) => {
                    setRenaming(null);
                    if (name !== null) terminals.renameTab(tab.key, name);
                    terminals.focusActive();
                  }}
                />
              ) : (
              <button
                type="button"
                role="tab"
                aria-selected={tab.key === active}
                class="term-tab-title"
                title="Double-click to rename"
                onClick={() => terminals.showTab(tab.key)}
                onDblClick={() => setRenaming(tab.key)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setTabMenu({ key: tab.key, x: e.clientX, y: e.clientY });
                }}
              >
                {t.recording && (
                  <span class="rec-dot" title="Recording">
                    ●
                  </span>
                )}
                {receiving && (
                  <span class="broadcast-mark" title="Receives the broadcast input" aria-label="broadcasting">
                    ⇶
                  </span>
                )}
                <span class="term-tab-name">{t.name}</span>
                {t.production && <span class="badge production">production</span>}
                {tab.panes.length > 1 && <span class="muted"> ×{tab.panes.length}</span>}
                {t.ended && <span class="muted"> (ended)</span>}
                {t.subtitle && <span class="term-tab-subtitle">{t.subtitle}</span>}
              </button>
              )}
              <button type="button" class="tab-action term-move" title={shell.detached ? "Move back to the main window" : "Move to a new window"} onClick={() => void move(tab)}>
                {shell.detached ? "↩" : "↗"}
              </button>
              <button type="button" class="tab-action" aria-label={`Close ${t.name}`} onClick={() => terminals.closeTab(tab.key)}>
                ×
              </button>
            </div>
          );
        })}
        <button type="button" class="term-new" id="terminal-new" title="New terminal (Ctrl+Shift+T)" onClick={() => setPicker(true)}>
          + Terminal
        </button>
        <button type="button" class={`term-sessions${panel ? " active" : ""}`} id="sessions-toggle" onClick={() => setPanel(!panel)}>
          Sessions
        </button>
      </div>
      <div class="term-body">
        <div class="term-area">
          {tabs.length === 0 && (
            <div class="term-empty">
              <h2>Open a terminal</h2>
              <ServerPicker terminals={terminals} />
            </div>
          )}
          {tabs.map((tab) => {
            const shape = gridShape(tab);
            return (
              <div
                key={tab.key}
                class={`term-grid${tab.key === active ? " shown" : ""}`}
                style={{ gridTemplateColumns: `repeat(${shape.cols}, minmax(0, 1fr))`, gridTemplateRows: `repeat(${shape.rows}, minmax(0, 1fr))` }}
              >
                {tab.panes.map((spec, i) => {
                  const pane = terminals.panes.get(spec.sessionId);
                  return pane ? (
                    <PaneView
                      key={spec.sessionId}
                      pane={pane}
                      terminals={terminals}
                      active={i === tab.active && tab.key === active}
                      shown={tab.key === active}
                      present={present.get(spec.serverId)}
                    />
                  ) : null;
                })}
              </div>
            );
          })}
        </div>
        {panel && <SessionsPanel terminals={terminals} />}
      </div>
      {picker && (
        <div class="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && setPicker(false)} onKeyDown={(e) => e.key === "Escape" && setPicker(false)}>
          <div ref={focusOnOpen} class="dialog wide" role="dialog" aria-modal="true" aria-label="Connect to a server">
            <h3>Connect to…</h3>
            <ServerPicker terminals={terminals} autoFocus onOpened={() => setPicker(false)} />
          </div>
        </div>
      )}
      {tabMenu && (
        <ContextMenu
          at={tabMenu}
          label="Terminal tab"
          close={() => setTabMenu(null)}
          items={[
            { id: "rename", label: "Rename tab…", run: () => setRenaming(tabMenu.key) },
            { id: "close", label: "Close tab", run: () => terminals.closeTab(tabMenu.key) },
          ]}
        />
      )}
      {review && (
        <HostReviewDialog
          key={review.sessionId}
          client={shell.client}
          serverId={review.serverId}
          serverName={review.serverName}
          onDone={(trusted) => terminals.reviewFinished(review.sessionId, trusted)}
        />
      )}
      <BroadcastDialogs terminals={terminals} />
      {sharedNote && <SharedNoteDialog serverId={sharedNote} name={terminals.serverName(sharedNote)} close={() => setSharedNote(null)} />}
      {historyPane && <HistoryPopup key={historyPane.spec.sessionId} pane={historyPane} terminals={terminals} close={() => setHistoryOf(null)} />}
      {aiSuggestPane && (
        <AiSuggestPopup
          key={aiSuggestPane.spec.sessionId}
          pane={aiSuggestPane}
          terminals={terminals}
          close={() => {
            setAiSuggestOf(null);
            terminals.focusActive();
          }}
        />
      )}
      {terminals.pendingPaste && <PasteReviewDialog pending={terminals.pendingPaste} finish={(choice) => terminals.finishPaste(choice)} />}
    </div>
  );
}
