// The words of a Connect session on this computer's screens: why a session ended, the calling
// and comparing lines, the caller's name, and the sharing banner.

const END_TEXTS: Record<string, string> = {
  peer_ended: "The other computer ended the session.",
  peer_locked: "The other computer was locked.",
  local_ended: "You ended the session.",
  connection_failed: "The other computer could not be reached, directly or through the relay.",
  connection_lost: "The connection to the other computer was lost.",
  capture_failed: "The other computer could not capture its screen.",
  verification_failed: "The session could not be verified.",
  failed: "The session failed.",
  app_locked: "This computer was locked.",
  app_lock_reset: "This computer's lock was reset.",
  app_exit: "Kelvantrim was closed.",
  signed_out: "You signed out of Kelvantrim.",
  offline: "Connect went offline.",
  cancelled: "The call was cancelled.",
  declined: "The call was declined.",
  expired: "No answer: the call was not answered in time.",
};

// The end of a session in words; a refusal carries the service's own reason.
export function endText(reason: string, serviceReason?: string | null): string {
  if (reason === "rejected") return serviceReason ? `The call was refused: ${serviceReason}` : "The call was refused.";
  return END_TEXTS[reason] ?? `The session ended (${reason}).`;
}

export function callingText(name: string, device: string): string {
  return `Calling ${name} on ${device}…`;
}

export function compareText(sas: string): string {
  return `Compare this code with the other computer: ${sas}`;
}

export interface Caller {
  display_name?: string | null;
  handle?: string | null;
  email?: string | null;
}

// The caller as a person reads it: the display name, else the handle, else the e-mail.
export function callerName(from: Caller): string {
  for (const v of [from.display_name, from.handle, from.email]) if (v && v.trim() !== "") return v;
  return "Someone";
}

export function wantsText(mode: string): string {
  return mode === "control" ? "wants to view and control" : "wants to view";
}

export function bannerText(peer: string, sas: string, path: string | null): string {
  return `Your screen is shared with ${peer} · ${sas}${path ? ` · ${path}` : ""}`;
}

// The strip's words while this screen is shared: who, and whether they only see it.
export function sharingText(share: { peer: string; control: boolean }): string {
  return share.control ? `${share.peer} is viewing and controlling this screen` : `${share.peer} is viewing this screen`;
}

export function statsText(s: { fps: number; kbps: number; rtt_ms: number }): string {
  return `${s.fps} fps · ${s.kbps} kbit/s · ${s.rtt_ms} ms`;
}

// ---- one Remote view session, as the viewer's events move it on ----

export type ViewState = "calling" | "connecting" | "connected" | "ended";

export interface HostDisplay {
  index: number;
  name: string;
  width: number;
  height: number;
}

export interface ViewSession {
  key: string; // this page's own name for the session, before the service names it
  sessionId: string | null;
  name: string;
  device: string;
  mode: "control" | "view";
  state: ViewState;
  sas: string | null;
  path: string | null;
  hostname: string | null;
  os: string | null;
  displays: HostDisplay[];
  display: number;
  format: { width: number; height: number; codec: string } | null;
  stats: { fps: number; kbps: number; rtt_ms: number } | null;
  permissions: { control: boolean; clipboard: boolean };
  cursor: { x: number; y: number; visible: boolean } | null;
  hostClipboard: string | null;
  endReason: string | null;
  endDetail: string | null;
  lastSeq: number | null;
  expiresAt: number | null; // while ringing, ms since the epoch
}

export function newSession(key: string, name: string, device: string, mode: "control" | "view"): ViewSession {
  return {
    key,
    sessionId: null,
    name,
    device,
    mode,
    state: "calling",
    sas: null,
    path: null,
    hostname: null,
    os: null,
    displays: [],
    display: 0,
    format: null,
    stats: null,
    permissions: { control: false, clipboard: false },
    cursor: null,
    hostClipboard: null,
    endReason: null,
    endDetail: null,
    lastSeq: null,
    expiresAt: null,
  };
}

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown, fallback = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const obj = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

function readPermissions(v: unknown): { control: boolean; clipboard: boolean } {
  const p = obj(v);
  return { control: p.control === true, clipboard: p.clipboard === true };
}

// One JSON frame of the session's events channel applied. An ended session stays ended, and
// what an event leaves out keeps its last value; an unknown event changes nothing.
export function applyEvent(s: ViewSession, value: unknown, now = Date.now()): ViewSession {
  if (s.state === "ended") return s;
  const e = obj(value);
  switch (e.type) {
    case "ringing":
      return { ...s, expiresAt: expiryOf(e, now) ?? s.expiresAt };
    case "connected": {
      const info = obj(e.host_info);
      const displays = (Array.isArray(info.displays) ? info.displays : []).map((d) => {
        const o = obj(d);
        return { index: num(o.index), name: str(o.name) ?? "", width: num(o.width), height: num(o.height) };
      });
      return {
        ...s,
        state: "connected",
        expiresAt: null,
        sas: str(e.sas) ?? s.sas,
        path: str(e.path) ?? s.path,
        hostname: str(info.hostname),
        os: str(info.os),
        displays,
        display: num(info.active_display, s.display),
        permissions: info.permissions !== undefined ? readPermissions(info.permissions) : s.permissions,
      };
    }
    case "connecting":
      return { ...s, state: "connecting", sas: str(e.sas) ?? s.sas };
    case "video_format":
      return { ...s, display: num(e.display, s.display), format: { width: num(e.width), height: num(e.height), codec: str(e.codec) ?? "jpeg" } };
    case "cursor":
      return { ...s, cursor: { x: num(e.x), y: num(e.y), visible: e.visible === true } };
    case "clipboard":
      return typeof e.text === "string" ? { ...s, hostClipboard: e.text } : s;
    case "permissions":
      return { ...s, permissions: readPermissions(e) };
    case "stats":
      return { ...s, stats: { fps: num(e.fps), kbps: num(e.kbps), rtt_ms: num(e.rtt_ms) }, path: str(e.path) ?? s.path };
    case "ended":
      return ended(s, str(e.reason) ?? "failed", str(e.detail) ?? str(e.message));
    // A call that never connected: cancelled, declined, unanswered, offline, or refused by the
    // other computer or the service, whose reason is then shown as given.
    case "rejected": {
      const reason = str(e.reason) ?? "declined";
      return reason in END_TEXTS ? ended(s, reason) : ended(s, "rejected", reason);
    }
    default:
      return s;
  }
}

export function ended(s: ViewSession, reason: string, detail: string | null = null): ViewSession {
  if (s.state === "ended") return s;
  return { ...s, state: "ended", endReason: reason, endDetail: detail, cursor: null };
}

// The line the view shows for its state: the call, the code to compare, or the end in words.
export function stateLine(s: ViewSession): string | null {
  if (s.state === "calling") return callingText(s.name, s.device);
  if (s.state === "connecting") return s.sas ? compareText(s.sas) : callingText(s.name, s.device);
  if (s.state === "ended") return endText(s.endReason ?? "failed", s.endDetail);
  return null;
}

// The tab's title: the person and the device.
export function sessionTitle(s: ViewSession): string {
  return `${s.name} · ${s.device}`;
}

// Input goes to the host only while the session shows the picture and the host grants control.
export function sendsInput(s: ViewSession): boolean {
  return s.state === "connected" && s.mode === "control" && s.permissions.control;
}

// ---- calls to this computer, waiting in turn ----

export interface IncomingCall {
  sessionId: string;
  mode: "control" | "view";
  caller: string;
  device: string;
  platform: string;
  sameAccount: boolean;
  expiresAt: number | null; // ms since the epoch
}

export const MAX_WAITING_CALLS = 3;

// When a ringing call expires: `expires_in` seconds from now, or an `expires_at` time.
function expiryOf(e: Record<string, unknown>, now: number): number | null {
  if (typeof e.expires_in === "number" && Number.isFinite(e.expires_in)) return now + e.expires_in * 1000;
  const at = str(e.expires_at);
  return at !== null && !Number.isNaN(Date.parse(at)) ? Date.parse(at) : null;
}

// A "connect://incoming" payload, or null when it names no session.
export function readIncoming(value: unknown, now: number): IncomingCall | null {
  const e = obj(value);
  const sessionId = str(e.session_id);
  if (!sessionId) return null;
  const peer = obj(e.from);
  const expiresAt = expiryOf(e, now);
  return {
    sessionId,
    mode: e.mode === "control" ? "control" : "view",
    caller: callerName(peer as Caller),
    device: str(peer.device_name) ?? "an unnamed device",
    platform: str(peer.platform) ?? "",
    sameAccount: peer.same_account === true,
    expiresAt,
  };
}

// A new call waits behind those already shown; a repeat of one is not added twice, and beyond
// three the newest is not shown (the service lets it expire).
export function queueCall(calls: IncomingCall[], call: IncomingCall): IncomingCall[] {
  if (calls.some((c) => c.sessionId === call.sessionId)) return calls;
  if (calls.length >= MAX_WAITING_CALLS) return calls;
  return [...calls, call];
}

export function dropCall(calls: IncomingCall[], sessionId: string): IncomingCall[] {
  return calls.filter((c) => c.sessionId !== sessionId);
}

// A call of ours that rang to its end without an answer is over: it ends as unanswered however
// long the service takes to say so.
export function rangOut(s: ViewSession, now: number): ViewSession {
  return s.state === "calling" && s.expiresAt !== null && now >= s.expiresAt ? ended(s, "expired") : s;
}

// The calls to this computer still ringing: one whose time is up is no longer offered.
export function ringingCalls(calls: IncomingCall[], now: number): IncomingCall[] {
  const left = calls.filter((c) => c.expiresAt === null || now < c.expiresAt);
  return left.length === calls.length ? calls : left;
}

export function timeLeftText(expiresAt: number | null, now: number): string {
  if (expiresAt === null) return "";
  const s = Math.max(0, Math.ceil((expiresAt - now) / 1000));
  return `${s} s left`;
}

// ---- this computer's shared screen ----

export interface HostShare {
  sessionId: string;
  state: string; // "connecting", "active" or "ended"
  peer: string;
  sas: string;
  path: string | null;
  control: boolean;
  clipboard: boolean;
  viewOnly: boolean;
  reason: string | null;
}

export function readHostShare(value: unknown): HostShare | null {
  const e = obj(value);
  const sessionId = str(e.session_id);
  if (!sessionId) return null;
  const p = readPermissions(e.permissions);
  const peer = obj(e.peer);
  const device = str(peer.device_name);
  return {
    sessionId,
    state: str(e.state) ?? "connecting",
    peer: callerName(peer as Caller) + (device ? ` (${device})` : ""),
    sas: str(e.sas) ?? "",
    path: str(e.path),
    control: p.control,
    clipboard: p.clipboard,
    viewOnly: e.view_only === true,
    reason: str(e.reason),
  };
}
