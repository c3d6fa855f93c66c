// The terminal commands as the terminal panes use them: one place that names them, so that the
// rest of the terminal code does not depend on how the client spells a call.
import type { BroadcastJoin, LocalShells, PasteRisk, SerialPortSummary, SessionRecord, SessionRecordingState, TerminalHistoryEntry } from "@klv/commands";
import type { ChannelHandle, ChannelHandlers, Client } from "../../bridge/client";

export type { BroadcastJoin, LocalShells, PasteRisk, SerialPortSummary, SessionRecord, SessionRecordingState, TerminalHistoryEntry };

// What a pane runs: an SSH terminal on a server, a shell on this computer, or a console (serial
// port or telnet) that a server profile describes.
export type PaneKind = "ssh" | "local" | "serial" | "telnet";

export interface SpawnOptions {
  // Missing for the panes kept before there were other kinds: those are SSH terminals.
  kind?: PaneKind;
  // Empty for a local shell.
  serverId: string;
  username?: string;
  sshInstead?: boolean;
  // A shell in this container of the server, of this engine ("docker" or "podman") when given.
  container?: string;
  engine?: string;
  // A local shell's program as the operator chose it; missing for this computer's default.
  shell?: string;
}

export function kindOf(options: { kind?: PaneKind }): PaneKind {
  return options.kind ?? "ssh";
}

export interface TerminalBackend {
  openChannel(id: string, handlers: ChannelHandlers): ChannelHandle;
  spawn(sessionId: string, options: SpawnOptions, cols: number, rows: number, output: string): Promise<void>;
  attach(sessionId: string, output: string): Promise<void>;
  write(sessionId: string, data: string): Promise<void>;
  resize(sessionId: string, cols: number, rows: number, seq: number): Promise<void>;
  ack(sessionId: string, processed: number): Promise<void>;
  close(sessionId: string): Promise<void>;
  recordingState(sessionId: string): Promise<SessionRecordingState>;
  recordingStart(sessionId: string): Promise<SessionRecordingState>;
  recordingStop(sessionId: string): Promise<SessionRecordingState>;
  sessions(): Promise<SessionRecord[]>;
  pasteReview(text: string): Promise<PasteRisk[]>;
  localShells(): Promise<LocalShells>;
  serialPorts(): Promise<SerialPortSummary[]>;
  broadcastJoin(serverIds: string[], confirmed: boolean): Promise<BroadcastJoin>;
  // Whether the desktop showed the notice.
  notify(title: string, body: string): Promise<boolean>;
  // A server's command history: a line the terminal echoed (null when it is not kept), the lines
  // most recent first, and the number of lines removed.
  historyRecord(serverId: string, command: string): Promise<TerminalHistoryEntry | null>;
  historyList(serverId: string): Promise<TerminalHistoryEntry[]>;
  historyClear(serverId: string): Promise<number>;
}

export function clientBackend(client: Client): TerminalBackend {
  return {
    openChannel: (id, handlers) => client.openChannel(id, handlers),
    spawn: async (sessionId, options, cols, rows, output) => {
      const kind = kindOf(options);
      if (kind === "local") {
        await client.call("pty_spawn_local", { sessionId, cols, rows, output, ...(options.shell ? { shell: options.shell } : {}) });
        return;
      }
      if (kind === "serial" || kind === "telnet") {
        await client.call(kind === "serial" ? "pty_spawn_serial" : "pty_spawn_telnet", { sessionId, serverId: options.serverId, cols, rows, output });
        return;
      }
      await client.call("pty_spawn", {
        sessionId,
        serverId: options.serverId,
        cols,
        rows,
        output,
        ...(options.username !== undefined ? { username: options.username } : {}),
        ...(options.sshInstead ? { sshInstead: true } : {}),
        ...(options.container !== undefined ? { container: options.container } : {}),
        ...(options.container !== undefined && options.engine !== undefined ? { engine: options.engine } : {}),
      });
    },
    attach: async (sessionId, output) => void (await client.call("pty_attach", { sessionId, output })),
    write: async (sessionId, data) => void (await client.call("pty_write", { sessionId, data })),
    resize: async (sessionId, cols, rows, seq) => void (await client.call("pty_resize", { sessionId, cols, rows, seq })),
    ack: async (sessionId, processed) => void (await client.call("pty_ack", { sessionId, processed })),
    close: async (sessionId) => void (await client.call("pty_close", { sessionId })),
    recordingState: (sessionId) => client.call("session_recording_state", { sessionId }),
    recordingStart: (sessionId) => client.call("session_recording_start", { sessionId }),
    recordingStop: (sessionId) => client.call("session_recording_stop", { sessionId }),
    sessions: () => client.call("sessions_list"),
    pasteReview: (text) => client.call("terminal_paste_review", { text }),
    localShells: () => client.call("local_shell_list", {}),
    serialPorts: () => client.call("serial_ports_list", {}),
    broadcastJoin: (serverIds, confirmed) => client.call("pty_broadcast_join", { serverIds, confirmed }),
    notify: (title, body) => client.call("terminal_command_notify", { title, body }),
    historyRecord: (serverId, command) => client.call("terminal_history_record", { serverId, command }),
    historyList: (serverId) => client.call("terminal_history_list", { serverId }),
    historyClear: (serverId) => client.call("terminal_history_clear", { serverId }),
  };
}
