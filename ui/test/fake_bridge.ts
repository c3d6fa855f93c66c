// A stand-in for window.__klv: commands answered by handlers the test gives, events delivered on
// demand, channels fed batch by batch, dialogs answered from a queue. Everything the client sent
// is recorded.
import { webcrypto } from "node:crypto";
import type { FileDialogOptions, RawBridge } from "../src/bridge/client";

// The page calls crypto.randomUUID() as browsers offer it; Node 18 has it only as webcrypto.
if (!(globalThis as { crypto?: unknown }).crypto) Object.defineProperty(globalThis, "crypto", { value: webcrypto });

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeChannel {
  id: string;
  data(bytes: Uint8Array): void;
  end(error?: unknown): void;
  closed: boolean;
}

export class FakeBridge implements RawBridge {
  readonly app = { name: "Kelvantrim", version: "0.8.0" };
  readonly calls: { name: string; args: unknown }[] = [];
  readonly dialogs: { kind: "open" | "save"; options: FileDialogOptions }[] = [];
  readonly channels = new Map<string, FakeChannel>();
  dialogAnswers: unknown[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown, name: string) => void>>();

  // `answer` returns the reply, or throws what the bridge rejects with (a DomainError object or
  // a text).
  handle(name: string, answer: Handler): this {
    this.handlers.set(name, answer);
    return this;
  }

  invoke(name: string, args: unknown): Promise<unknown> {
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) return Promise.reject(`Command ${name} not found`);
    return new Promise((resolve, reject) => {
      queueMicrotask(() => {
        try {
          resolve(handler(args as Record<string, unknown>));
        } catch (e) {
          reject(e);
        }
      });
    });
  }

  listen(name: string, fn: (payload: unknown, name: string) => void): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  emit(name: string, payload: unknown): void {
    for (const fn of this.listeners.get(name) ?? []) fn(payload, name);
  }

  listenerCount(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  channel(id: string, onData: (bytes: Uint8Array) => void, onEnd: (error?: unknown) => void) {
    const channel: FakeChannel = {
      id,
      closed: false,
      data: (bytes) => onData(bytes),
      end: (error) => (error === undefined ? onEnd() : onEnd(error)),
    };
    this.channels.set(id, channel);
    return {
      close: async () => {
        channel.closed = true;
      },
    };
  }

  openFile(options: FileDialogOptions): Promise<unknown> {
    this.dialogs.push({ kind: "open", options });
    return Promise.resolve(this.dialogAnswers.shift() ?? null);
  }
  saveFile(options: FileDialogOptions): Promise<unknown> {
    this.dialogs.push({ kind: "save", options });
    return Promise.resolve(this.dialogAnswers.shift() ?? null);
  }
}

// A DomainError object as the backend serialises it.
export function domainError(code: string, message: string, context: Record<string, string> = {}) {
  return { code, message, retryable: false, correlation_id: "6f1c2a7e-0000-4000-8000-000000000001", context };
}
