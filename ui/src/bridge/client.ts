// The one typed client of the backend: command calls checked against the generated command
// table, refusals decoded into CommandError, events, channels and the shell's file dialogs.
import type { ActivityEntry, AiControlStatus, AppSettings, ApprovalRequest, CommandName, Commands, ConnectStatus, MultiHostRun, TransferJob, WatchInfo } from "@klv/commands";
import { CommandError, decodeError } from "./errors";
import { Frame, FrameError, FrameReader } from "./frames";

export interface FileFilter {
  name: string;
  patterns: string[];
}
export interface FileDialogOptions {
  title: string;
  suggestedName?: string;
  filters?: FileFilter[];
}

// window.__klv as the shell's bridge script defines it.
export interface RawBridge {
  readonly app: { readonly name: string; readonly version: string };
  invoke(name: string, args: unknown): Promise<unknown>;
  listen(name: string, fn: (payload: unknown, name: string) => void): () => void;
  channel(id: string, onData: (bytes: Uint8Array) => void, onEnd: (error?: unknown) => void): { close(): Promise<void> };
  openFile(options: FileDialogOptions): Promise<unknown>;
  saveFile(options: FileDialogOptions): Promise<unknown>;
}

// The events the backend sends, with their payloads.
export interface Events {
  "app-lock-engaged": null;
  "settings://changed": AppSettings;
  "tray://action": { action: "local-terminal" | "quick-connect" | "connect"; server_id?: string };
  "workspace-tabs-arrived": null;
  "workspace-window-closed": string;
  "ssh-auth://prompt": unknown;
  "ssh-auth://resolved": unknown;
  "session-recording-policy-applied": unknown;
  "servers-file://opened": null;
  // The whole job list, in the transfer queue's order.
  "transfer-jobs": TransferJob[];
  // The whole table of files edited outside, in the order they were opened.
  "external-edits": WatchInfo[];
  // Operator alerts, or the runbook runs they started, changed.
  "operator-alerts-changed": null;
  // What the background health monitor reports may have changed.
  "health-monitor-changed": null;
  // Schedules or their runs changed (a pass, a run's end, Run now).
  "runbook-schedules-changed": null;
  // The whole state of a multi-host run, after each of its steps.
  "multi-host-progress": MultiHostRun;
  // The account service no longer accepts this device's sign-in.
  "account-session-ended": null;
  // AI Control's status after a switch, a port move or a retry that bound.
  "ai-control://status": AiControlStatus;
  // A tool call waits for the operator's answer, or stopped waiting; full access turned on or
  // off; a finished tool call's monitor line.
  "ai-control://approval": ApprovalRequest;
  "ai-control://approval-resolved": { id: string; approved: boolean };
  "ai-control://full-access": boolean;
  "ai-control://activity": ActivityEntry;
  // An agent asks the main window for a tab (read by features/terminals/agent_tabs.ts).
  "ai-control://open": unknown;
  // The agent gave up waiting for the tab it asked for: the tab is the operator's.
  "ai-control://open-abandoned": unknown;
  // Connect: the status after every change, and the calls and hosted sessions of this computer.
  "connect://status": ConnectStatus;
  "connect://incoming": unknown;
  "connect://incoming-closed": { session_id: string; reason: string };
  "connect://host-session": unknown;
  // A sync pass applied something that arrived from another device.
  "sync-applied": null;
  // The team access pass changed granted servers, keys or vault contents.
  "team-access-changed": null;
  // A presence pass changed what the organisations' documents say.
  "team-presence-changed": null;
}
export type EventName = keyof Events;

export type Args<K extends CommandName> = Commands[K]["args"];
export type Reply<K extends CommandName> = Commands[K]["result"];

// A command whose arguments may all be left out can be called without them.
type ArgList<K extends CommandName> = Record<string, never> extends Args<K> ? [args?: Args<K>] : [args: Args<K>];

export interface ChannelHandle {
  readonly id: string;
  close(): Promise<void>;
}

export interface ChannelHandlers {
  onFrame(frame: Frame): void;
  // Once, when the channel ends: without an argument when the backend closed it.
  onEnd?(error?: Error): void;
}

// 1 to 64 ASCII letters, digits or "-": what the dispatcher takes as a channel id.
export function validChannelId(id: string): boolean {
  return /^[A-Za-z0-9-]{1,64}$/.test(id);
}

export class Client {
  private busy = 0;
  private readonly busyListeners = new Set<(count: number) => void>();
  private readonly successListeners = new Set<(command: string) => void>();

  constructor(private readonly raw: RawBridge) {}

  get app(): { name: string; version: string } {
    return { name: this.raw.app.name, version: this.raw.app.version };
  }

  // Calls a command; resolves with its reply, rejects with a CommandError.
  call<K extends CommandName>(name: K, ...args: ArgList<K>): Promise<Reply<K>> {
    return this.settle(name, args[0] ?? {}, () => this.raw.invoke(name, args[0] ?? {}));
  }

  // A call the page sent through the raw bridge before this client existed (public/first_call.js),
  // answered as call() answers it: the same reply, the same CommandError, the same listeners.
  adopt<K extends CommandName>(name: K, pending: Promise<unknown>, ...args: ArgList<K>): Promise<Reply<K>> {
    return this.settle(name, args[0] ?? {}, () => pending);
  }

  private async settle<K extends CommandName>(name: K, args: unknown, sent: () => Promise<unknown>): Promise<Reply<K>> {
    this.setBusy(+1);
    try {
      const reply = (await sent()) as Reply<K>;
      for (const fn of this.successListeners) fn(name);
      return reply;
    } catch (raw) {
      throw decodeError(raw, name, args);
    } finally {
      this.setBusy(-1);
    }
  }

  // Calls a streaming command: opens a channel with a fresh id, hands the id to the command as
  // `argument` (a JSON string) and reads the channel's frames. The channel is read before the
  // command runs, so no frame is missed; a refused command closes it.
  async stream<K extends CommandName>(
    name: K,
    argument: keyof Args<K> & string,
    args: Omit<Args<K>, typeof argument>,
    handlers: ChannelHandlers,
  ): Promise<{ reply: Reply<K>; channel: ChannelHandle }> {
    const channel = this.openChannel(crypto.randomUUID(), handlers);
    try {
      const full = { ...args, [argument]: channel.id } as unknown as Args<K>;
      const reply = await (this.call as (n: K, a: Args<K>) => Promise<Reply<K>>)(name, full);
      return { reply, channel };
    } catch (e) {
      // The refusal is the caller's at once: a command refused before it opened its channel has
      // nothing to close on the backend's side, and the close waits for an answer that never
      // comes.
      void channel.close().catch(() => undefined);
      throw e;
    }
  }

  // Reads channel `id` (opened by the backend) frame by frame.
  openChannel(id: string, handlers: ChannelHandlers): ChannelHandle {
    if (!validChannelId(id)) throw new CommandError("validation.invalid_value", "the output channel id must be 1 to 64 letters, digits or '-'");
    const reader = new FrameReader();
    let ended = false;
    let stream: { close(): Promise<void> } | null = null;
    const end = (error?: Error) => {
      if (ended) return;
      ended = true;
      handlers.onEnd?.(error);
    };
    stream = this.raw.channel(
      id,
      (bytes) => {
        if (ended) return;
        try {
          for (const frame of reader.push(bytes)) handlers.onFrame(frame);
        } catch (e) {
          end(e instanceof Error ? e : new FrameError(String(e)));
          void stream?.close();
        }
      },
      (error) => {
        if (error !== undefined) end(error instanceof Error ? error : new Error(String(error)));
        else if (reader.buffered > 0) end(new FrameError("the channel ended inside a frame"));
        else end();
      },
    );
    return {
      id,
      close: async () => {
        end();
        await stream?.close();
      },
    };
  }

  on<E extends EventName>(name: E, fn: (payload: Events[E]) => void): () => void {
    return this.raw.listen(name, (payload) => fn(payload as Events[E]));
  }

  // The shell's file dialogs: the chosen path, or null when the user cancelled.
  async saveFile(options: FileDialogOptions): Promise<string | null> {
    return this.dialog(() => this.raw.saveFile(options));
  }
  async openFile(options: FileDialogOptions): Promise<string | null> {
    return this.dialog(() => this.raw.openFile(options));
  }

  // How many calls are under way, for the status line.
  onBusy(fn: (count: number) => void): () => void {
    this.busyListeners.add(fn);
    return () => this.busyListeners.delete(fn);
  }

  // Every command that succeeded, by name: what an earlier refusal of it said is over.
  onSuccess(fn: (command: string) => void): () => void {
    this.successListeners.add(fn);
    return () => this.successListeners.delete(fn);
  }

  private async dialog(ask: () => Promise<unknown>): Promise<string | null> {
    try {
      const path = await ask();
      return typeof path === "string" && path !== "" ? path : null;
    } catch (raw) {
      throw decodeError(raw, null);
    }
  }

  private setBusy(delta: number): void {
    this.busy += delta;
    for (const fn of this.busyListeners) fn(this.busy);
  }
}

export function browserBridge(): RawBridge | null {
  const raw = (window as unknown as { __klv?: RawBridge }).__klv;
  return raw ?? null;
}
