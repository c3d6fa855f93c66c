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
  expired: "The call was not answered in time.",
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

export function statsText(s: { fps: number; kbps: number; rtt_ms: number }): string {
  return `${s.fps} fps · ${s.kbps} kbit/s · ${s.rtt_ms} ms`;
}
