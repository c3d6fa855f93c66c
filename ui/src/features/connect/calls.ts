// The Remote view sessions of this window: each call's two channels, its state as the events
// move it on, and the canvas its pictures are drawn on, kept here so that a session goes on
// while its tab is not shown.
import type { InputEvent } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError } from "../../bridge/errors";
import { featureUsed } from "../../components/telemetry";
import { applyEvent, ended, newSession, rangOut, sessionTitle, type ViewSession } from "./session";
import { drawTiles, H264View, offeredCodecs, readFrame, readTiles, type TileCanvas, windowDecoder, windowH264 } from "./video";

interface Live {
  session: ViewSession;
  canvas: HTMLCanvasElement;
  close: () => void;
  h264: H264View | null;
  // Every video_format the session was sent, in order, for the test hooks.
  formats: unknown[];
}

const live = new Map<string, Live>();
const listeners = new Set<() => void>();
let shown: string | null = null;
let counter = 0;
let clientRef: Client | null = null;

function changed(): void {
  for (const fn of listeners) fn();
}

export function subscribe(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function sessions(): ViewSession[] {
  return [...live.values()].map((l) => l.session);
}
export function canvasOf(key: string): HTMLCanvasElement | null {
  return live.get(key)?.canvas ?? null;
}
export function shownSession(): string | null {
  return shown !== null && live.has(shown) ? shown : (sessions().at(-1)?.key ?? null);
}
export function showSession(key: string): void {
  shown = key;
  changed();
}

// The timer that ends each ringing call at its time, when no answer came.
const ringTimers = new Map<string, ReturnType<typeof setTimeout>>();

function watchRing(key: string, s: ViewSession): void {
  const old = ringTimers.get(key);
  if (old !== undefined) clearTimeout(old);
  ringTimers.delete(key);
  if (s.state !== "calling" || s.expiresAt === null) return;
  ringTimers.set(
    key,
    setTimeout(() => {
      ringTimers.delete(key);
      const l = live.get(key);
      if (!l || rangOut(l.session, Date.now()) === l.session) return;
      // The service is told the call is over before the session forgets its id.
      void cancelCall(key).catch(() => undefined);
      update(key, (x) => rangOut(x, Date.now()));
    }, Math.max(0, s.expiresAt - Date.now())),
  );
}

function update(key: string, fn: (s: ViewSession) => ViewSession): void {
  const l = live.get(key);
  if (!l) return;
  const next = fn(l.session);
  if (next === l.session) return;
  const rang = next.expiresAt !== l.session.expiresAt || next.state !== l.session.state;
  l.session = next;
  if (rang) watchRing(key, next);
  if (next.state === "ended") l.close();
  changed();
}

function ack(key: string, seq: number, arrived: number): void {
  const l = live.get(key);
  const id = l?.session.sessionId;
  if (!l || !id || !clientRef) return;
  l.session = { ...l.session, lastSeq: seq };
  void clientRef.call("connect_frame_ack", { sessionId: id, frameId: seq, decodeMs: Math.max(0, Math.round(performance.now() - arrived)) }).catch(() => undefined);
}

// Tiles are drawn in the order they came: each record waits for the one before it.
function drawer(key: string): (bytes: Uint8Array) => void {
  let chain: Promise<void> = Promise.resolve();
  return (bytes) => {
    const arrived = performance.now();
    const frame = readFrame(bytes);
    const l = live.get(key);
    if (!frame || !l) return;
    if (frame.codec === "h264") {
      l.h264?.push(frame, arrived);
      return;
    }
    const tiles = readTiles(frame.payload);
    if (typeof tiles === "string") return;
    chain = chain.then(async () => {
      const ctx = l.canvas.getContext("2d");
      if (ctx) await drawTiles(canvasTiles(ctx), tiles);
      ack(key, frame.seq, arrived);
    });
  };
}

// The tile drawing of a canvas's 2D context. The snapshot is one scratch canvas for every
// session: a payload's copies are taken from it and drawn without waiting in between.
let scratch: HTMLCanvasElement | null = null;
function canvasTiles(ctx: CanvasRenderingContext2D): TileCanvas {
  return {
    snapshot: (x, y, w, h) => {
      scratch ??= document.createElement("canvas");
      const shot = scratch;
      shot.width = w;
      shot.height = h;
      shot.getContext("2d")?.drawImage(ctx.canvas, x, y, w, h, 0, 0, w, h);
      return shot;
    },
    drawSnapshot: (shot, sx, sy, t) => ctx.drawImage(shot as HTMLCanvasElement, t.fromX - sx, t.fromY - sy, t.w, t.h, t.x, t.y, t.w, t.h),
    fill: (x, y, w, h, colour) => {
      ctx.fillStyle = colour;
      ctx.fillRect(x, y, w, h);
    },
    drawJpeg: async (jpeg, x, y) => {
      const image = await createImageBitmap(new Blob([jpeg as BlobPart], { type: "image/jpeg" }));
      ctx.drawImage(image, x, y);
      image.close();
    },
  };
}

function h264View(key: string, canvas: HTMLCanvasElement): H264View | null {
  const platform = windowH264();
  if (!platform) return null;
  return new H264View(
    platform,
    (picture) => canvas.getContext("2d")?.drawImage(picture as unknown as CanvasImageSource, 0, 0),
    (seq, arrived) => ack(key, seq, arrived),
  );
}

// Calls a device: opens the events and frames channels first, so nothing the session sends is
// missed, then starts the call. The session's tab shows the call from the first moment.
export async function startCall(client: Client, call: { user: string; deviceId: string; name: string; device: string; mode: "control" | "view" }): Promise<string> {
  clientRef = client;
  counter += 1;
  const key = `call-${counter}`;
  const canvas = document.createElement("canvas");
  canvas.className = "remote-canvas";
  canvas.tabIndex = 0;
  canvas.width = 0;
  canvas.height = 0;
  const entry: Live = { session: newSession(key, call.name, call.device, call.mode), canvas, close: () => undefined, h264: null, formats: [] };
  live.set(key, entry);
  shown = key;
  changed();
  const draw = drawer(key);
  const id = () => crypto.randomUUID();
  const events = client.openChannel(id(), {
    onFrame: (f) => {
      if (f.kind !== "json") return;
      const e = f.value as { type?: string; width?: number; height?: number };
      if (e.type === "video_format" && typeof e.width === "number" && typeof e.height === "number") {
        canvas.width = e.width;
        canvas.height = e.height;
        entry.formats.push(f.value);
      }
      update(key, (s) => applyEvent(s, f.value));
    },
    // Before the service named the session, a closed channel is the start's refusal, which the
    // call's own answer words; after it, the session is gone.
    onEnd: () => update(key, (s) => (s.sessionId === null ? s : ended(s, "connection_lost"))),
  });
  const frames = client.openChannel(id(), { onFrame: (f) => f.kind === "binary" && draw(f.data) });
  entry.close = () => {
    void events.close().catch(() => undefined);
    void frames.close().catch(() => undefined);
    entry.h264?.close();
    entry.h264 = null;
  };
  const codecs = await offeredCodecs(windowDecoder());
  if (codecs.includes("h264")) entry.h264 = h264View(key, canvas);
  try {
    const reply = (await client.call("connect_start", { user: call.user, deviceId: call.deviceId, mode: call.mode, codecs, events: events.id, frames: frames.id })) as { session_id?: unknown };
    const sessionId = typeof reply?.session_id === "string" ? reply.session_id : null;
    update(key, (s) => ({ ...s, sessionId }));
    featureUsed("remote-connect");
  } catch (e) {
    const err = e instanceof CommandError ? e : new CommandError("internal", String(e));
    update(key, (s) => ended(s, "rejected", err.message));
  }
  return key;
}

function sessionCall(key: string, fn: (c: Client, id: string) => Promise<unknown>): Promise<unknown> {
  const l = live.get(key);
  const id = l?.session.sessionId;
  if (!l || !id || !clientRef) return Promise.resolve();
  return fn(clientRef, id);
}

export const cancelCall = (key: string) => sessionCall(key, (c, sessionId) => c.call("connect_cancel", { sessionId }));
export const endSession = (key: string) => sessionCall(key, (c, sessionId) => c.call("connect_end", { sessionId }));
export const chooseDisplay = (key: string, index: number) => sessionCall(key, (c, sessionId) => c.call("connect_control", { sessionId, control: { t: "display", index } }));
export const chooseQuality = (key: string, value: "speed" | "balanced" | "quality") =>
  sessionCall(key, (c, sessionId) => c.call("connect_control", { sessionId, control: { t: "quality", value } }));
export const sendInput = (key: string, events: InputEvent[]) => sessionCall(key, (c, sessionId) => c.call("connect_input", { sessionId, events }));
export async function sendClipboard(key: string): Promise<void> {
  if (!clientRef) return;
  const text = await clientRef.call("clipboard_read_text");
  await sessionCall(key, (cl, sessionId) => cl.call("connect_clipboard", { sessionId, text }));
}
export async function copyHostClipboard(key: string): Promise<void> {
  const l = live.get(key);
  if (!l || l.session.hostClipboard === null || !clientRef) return;
  await clientRef.call("clipboard_write_text", { text: l.session.hostClipboard });
  update(key, (s) => ({ ...s, hostClipboard: null }));
}
export function closeSession(key: string): void {
  const l = live.get(key);
  if (!l) return;
  if (l.session.state !== "ended") void endSession(key).catch(() => undefined);
  l.close();
  live.delete(key);
  watchRing(key, ended(l.session, "local_ended"));
  changed();
}

// The tab's title: the shown session's person and device.
export function remoteViewTitle(): string {
  const key = shownSession();
  const s = sessions().find((x) => x.key === key);
  return s ? sessionTitle(s) : "Remote view";
}

// ---- test hooks: window.__klvTest.connect, under WebDriver only ----

// What the Connect screen, the call dialog and the banner show, each set by its own module.
export const hookParts: { screen: Record<string, unknown>; dialog: () => unknown; banner: () => unknown } = {
  screen: {},
  dialog: () => null,
  banner: () => null,
};

if (typeof navigator !== "undefined" && navigator.webdriver && typeof window !== "undefined") {
  const w = window as unknown as { __klvTest?: Record<string, unknown> };
  const hooks = (w.__klvTest ??= {});
  Object.defineProperty(hooks, "connect", {
    configurable: true,
    get: () => ({
      ...hookParts.screen,
      sessions: [...live.values()].map(({ session: s, canvas, formats }) => ({
        key: s.key,
        session_id: s.sessionId,
        state: s.state,
        end_reason: s.endReason,
        sas: s.sas,
        path: s.path,
        stats: s.stats,
        permissions: s.permissions,
        display: s.display,
        last_seq: s.lastSeq,
        codec: s.format?.codec ?? null,
        video_formats: formats,
        canvas: { width: canvas.width, height: canvas.height },
        host_clipboard: s.hostClipboard,
      })),
      shown: shownSession(),
      dialog: hookParts.dialog(),
      banner: hookParts.banner(),
    }),
  });
}
