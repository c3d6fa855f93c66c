// The terminal commands as the terminal panes use them: one place that names them, so that the
// rest of the terminal code does not depend on how the client spells a call.
import type { SessionRecordingState } from "@klv/commands";
import type { ChannelHandle, ChannelHandlers, Client } from "../bridge/client";

export type { SessionRecordingState };

export interface SpawnOptions {
  serverId: string;
  username?: string;
  sshInstead?: boolean;
}

export interface SessionRecord {
  id: string;
  server_id: string;
  protocol: string;
  started_at: string;
  ended_at: string | null;
  status: string;
}

export interface PasteRisk {
  kind: string;
  start: number;
  end: number;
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
}

export function clientBackend(client: Client): TerminalBackend {
  const call = async (name: string, args: Record<string, unknown>): Promise<unknown> =>
    (client.call as unknown as (n: string, a: Record<string, unknown>) => Promise<unknown>)(name, args);
  return {
    openChannel: (id, handlers) => client.openChannel(id, handlers),
    spawn: async (sessionId, options, cols, rows, output) => {
      const args: Record<string, unknown> = { sessionId, serverId: options.serverId, cols, rows, output };
      if (options.username !== undefined) args.username = options.username;
      if (options.sshInstead) args.sshInstead = true;
      await call("pty_spawn", args);
    },
    attach: async (sessionId, output) => void (await call("pty_attach", { sessionId, output })),
    write: async (sessionId, data) => void (await call("pty_write", { sessionId, data })),
    resize: async (sessionId, cols, rows, seq) => void (await call("pty_resize", { sessionId, cols, rows, seq })),
    ack: async (sessionId, processed) => void (await call("pty_ack", { sessionId, processed })),
    close: async (sessionId) => void (await call("pty_close", { sessionId })),
    recordingState: (sessionId) => client.call("session_recording_state", { sessionId }),
    recordingStart: (sessionId) => client.call("session_recording_start", { sessionId }),
    recordingStop: (sessionId) => client.call("session_recording_stop", { sessionId }),
    sessions: async () => (await call("sessions_list", {})) as SessionRecord[],
    pasteReview: async (text) => (await call("terminal_paste_review", { text })) as PasteRisk[],
  };
}
