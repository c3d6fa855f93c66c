// The Connect screen's logic: the texts of the status, where each refusal is shown, and the rows
// of a lookup. Every text from the service is kept as text.
import type { ConnectStatus, LookupResult } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError } from "../../bridge/errors";

export const NO_SERVICE_TEXT = "Connect needs the Kelvantrim account service, which this build does not use.";
export const SIGNED_OUT_TEXT = "Sign in to Kelvantrim to use Connect.";
export const NOT_FOUND_TEXT = "No one with that username or e-mail.";
export const OWN_HINT = "The verification code is still shown";

export interface StatusView {
  marks: { available: boolean; signedIn: boolean; online: boolean };
  // The main line, when the status calls for one.
  notice: string | null;
  // Offer the Account screen.
  signIn: boolean;
  computer: string | null;
  known: string | null;
  problem: string | null;
}

export function statusView(s: ConnectStatus | null): StatusView {
  const marks = { available: s?.available ?? false, signedIn: s?.signed_in ?? false, online: s?.online ?? false };
  if (!s) return { marks, notice: null, signIn: false, computer: null, known: null, problem: null };
  const notice = !s.available ? NO_SERVICE_TEXT : !s.signed_in ? SIGNED_OUT_TEXT : null;
  const computer = s.online && s.device_name !== null ? `This computer: ${s.device_name}` : null;
  let known: string | null = null;
  if (s.online && (s.display_name !== null || s.handle !== null)) {
    const name = s.display_name ?? s.handle ?? "";
    known = s.handle !== null ? `Known to Connect as ${name} (@${s.handle})` : `Known to Connect as ${name}`;
  }
  return { marks, notice, signIn: s.available && !s.signed_in, computer, known, problem: s.error };
}

export type RefusalField = "handle" | "display_name" | "top";

// Where a refusal of the profile form is shown.
export function profileField(code: string, message: string): RefusalField {
  if (code === "connect.invalid_handle" || code === "connect.handle_taken") return "handle";
  if (code === "connect.invalid" && message.startsWith("A display name")) return "display_name";
  return "top";
}

export function lookupFailureText(code: string, message: string): string {
  return code === "connect.not_found" ? NOT_FOUND_TEXT : message;
}

export interface DeviceRow {
  id: string;
  name: string;
  platform: string;
  self: boolean;
}

export function personLine(result: LookupResult): { name: string | null; handle: string | null } {
  return { name: result.user.display_name, handle: result.user.handle !== null ? `@${result.user.handle}` : null };
}

export function deviceRows(result: LookupResult): DeviceRow[] {
  return result.devices.map((d) => ({ id: d.device_id, name: d.device_name, platform: d.platform, self: d.is_self }));
}

// The palette's "look up a person": the screen takes it when it opens, or at once when open.
let lookupWanted = false;
let lookupListener: (() => void) | null = null;
export function requestLookup(): void {
  if (lookupListener) lookupListener();
  else lookupWanted = true;
}
export function takeLookupRequest(fn: () => void): () => void {
  lookupListener = fn;
  if (lookupWanted) {
    lookupWanted = false;
    fn();
  }
  return () => {
    if (lookupListener === fn) lookupListener = null;
  };
}

// A permission the operator can still give in the system's settings.
export function offersSettings(permission: string | undefined): boolean {
  return permission === "denied" || permission === "unknown";
}

// Opens the system's privacy settings for one permission: null when they opened, else the
// refusal's words for the row.
export async function openPrivacySettings(client: Client, kind: "screen" | "accessibility"): Promise<string | null> {
  try {
    await client.call("connect_open_privacy_settings", { kind });
    return null;
  } catch (e) {
    return e instanceof CommandError ? e.message : String(e);
  }
}

// What was typed in the profile form, kept beyond the screen's life: locking the workspace or
// going to another screen unmounts it, and the typing must not be lost. Set apart once saved, so
// that the next opening shows the service's profile again.
export const profileDraft = { handle: "", displayName: "", edited: false };
export function editProfileDraft(handle: string, displayName: string): void {
  profileDraft.handle = handle;
  profileDraft.displayName = displayName;
  profileDraft.edited = true;
}
export function settleProfileDraft(): void {
  profileDraft.edited = false;
}
