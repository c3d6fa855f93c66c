// The terminal commands as the terminal panes use them: one place that names them, so that the
// rest of the terminal code does not depend on how the client spells a call.
import type { PasteRisk, SessionRecord, SessionRecordingState } from "@klv/commands";
import type { ChannelHandle, ChannelHandlers, Client } from "../../bridge/client";

export type { PasteRisk, SessionRecord, SessionRecordingState };

export interface SpawnOptions {
  serverId: string;
  username?: string;
  sshInstead?: boolean;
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
  return {
    openChannel: (id, handlers) => client.openChannel(id, handlers),
    spawn: async (sessionId, options, cols, rows, output) => {
      await client.call("pty_spawn", {
        sessionId,
        serverId: options.serverId,
        cols,
        rows,
        output,
        ...(options.username !== undefined ? { username: options.username } : {}),
        ...(options.sshInstead ? { sshInstead: true } : {}),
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
  };
}
