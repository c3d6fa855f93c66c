// The Account screen's logic: whether this computer is signed in (sync_status, whose phase
// "unavailable" means signed out) with the organisation from policy_status, and the device-code
// sign-in: the challenge is started, its code shown and its address opened once, and the
// challenge polled every `interval` seconds with one call in flight until it is authorized,
// refused or expired. The challenge stays in sessionStorage so that a reload goes on waiting;
// polling pauses while the workspace is locked. Sign-out and the end of a session the service
// ended come back to signed out. One model per page outlives the screen.
import type { AccountSyncStatus, SignInStart } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { localTime } from "../../components/dates";
import { Notifier } from "../../components/page_model";

export const DEFAULT_DEVICE_NAME = "Kelvantrim Desktop";
export const DEVICE_NAME_LIMIT = 80;
export const EXPIRED_TEXT = "Sign-in expired. Start sign-in again.";
export const SESSION_ENDED_TEXT = "Your Kelvantrim session has ended. Sign in again to continue.";
export const SIGN_OUT_QUESTION =
  "Sign out of Kelvantrim on this device? Encrypted sync is turned off here and its synced SSH key files are removed from this computer; your servers and their settings stay.";
export const NOT_CONFIGURED_TEXT = "The Kelvantrim account service is not configured in this build, so this computer cannot sign in.";
export const STORAGE_KEY = "klv.account.challenge";
// How long after the window regains focus the status is read again.
export const FOCUS_REFRESH_MS = 2000;

export interface Organization {
  name: string;
  role: string | null;
  team: string | null;
}

export interface Challenge {
  challengeId: string;
  userCode: string;
  verificationUri: string;
  verificationUriComplete: string;
  // Wall time in milliseconds when the challenge ends, and the polling interval in seconds.
  expiresAt: number;
  interval: number;
}

export type Phase = "loading" | "signed_out" | "starting" | "waiting" | "expired" | "signed_in";

// What the model needs from the page: the backend, the clock and timers, the session storage and
// the navigation that hands an address to the desktop's browser.
export interface SignInHost {
  client: Client;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  storage?: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  navigate?: (url: string) => void;
  toast?: (text: string) => void;
}

// The Unicode scalar values of a text, as the backend counts the device name.
export function scalarLength(text: string): number {
  return [...text].length;
}

// The sync line of a signed-in device, from the status phase.
export function syncLine(status: AccountSyncStatus | null): string {
  if (!status) return "";
  switch (status.phase) {
    case "on":
      return status.last_sync_at ? `Encrypted sync is on; last synced ${localTime(status.last_sync_at)}.` : "Encrypted sync is on; not synced yet.";
    case "needs_unlock":
      return "Encrypted sync is set up for this account, not unlocked on this device.";
    case "off":
      return "Encrypted sync is off on this device.";
    default:
      return "";
  }
}

// The details under the sync line: the pending count, the last error and the servers using
// synced keys, each only when there is something to say.
export function syncDetails(status: AccountSyncStatus | null): string[] {
  if (!status || status.phase === "unavailable") return [];
  const out: string[] = [];
  if (status.pending > 0) out.push(`${status.pending} change${status.pending === 1 ? "" : "s"} waiting to sync`);
  if (status.last_error) out.push(`Last error: ${status.last_error}`);
  if (status.synced_key_users > 0) out.push(`${status.synced_key_users} server${status.synced_key_users === 1 ? " uses" : "s use"} synced SSH keys`);
  return out;
}

function text(v: unknown): string | null {
  return typeof v === "string" && v !== "" ? v : null;
}
function record(v: unknown): Record<string, unknown> {
  return typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {};
}

export function readOrganization(policy: unknown): Organization | null {
  const org = record(policy).organization;
  if (org === null || org === undefined) return null;
  const o = record(org);
  return { name: text(o.name) ?? text(o.id) ?? "", role: text(o.role), team: text(record(o.team).name) };
}

function readChallenge(raw: string | null): Challenge | null {
  if (!raw) return null;
  try {
    const c = JSON.parse(raw) as Record<string, unknown>;
    if (typeof c.challengeId !== "string" || typeof c.userCode !== "string" || typeof c.verificationUri !== "string" || typeof c.verificationUriComplete !== "string" || typeof c.expiresAt !== "number" || typeof c.interval !== "number")
      return null;
    return c as unknown as Challenge;
  } catch {
    return null;
  }
}

export class SignInModel extends Notifier {
  phase: Phase = "loading";
  status: AccountSyncStatus | null = null;
  organization: Organization | null = null;
  // The name this device signs in under (the last one used here, else the host name) and the
  // signed-in account's e-mail.
  device: { name: string; email: string | null } | null = null;
  challenge: Challenge | null = null;
  // A refusal of the start, of a poll (shown under the code while polling goes on) or of the
  // sign-out, as the backend gave it.
  error: CommandError | null = null;
  pollError: string | null = null;
  polls = 0;
  sessionEnded = false;
  private inFlight = false;
  private locked = false;
  private timer: unknown = null;
  private readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private readonly storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  private readonly navigate: (url: string) => void;
  private readonly toast: (text: string) => void;

  constructor(private readonly host: SignInHost) {
    super();
    this.now = host.now ?? (() => Date.now());
    this.setTimer = host.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = host.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    this.storage = host.storage === undefined ? (typeof sessionStorage === "undefined" ? null : sessionStorage) : host.storage;
    this.navigate = host.navigate ?? ((url) => (window.location.href = url));
    this.toast = host.toast ?? (() => undefined);
    // A reload while waiting goes on with the same challenge.
    const kept = readChallenge(this.storage?.getItem(STORAGE_KEY) ?? null);
    if (kept) {
      this.challenge = kept;
      this.phase = "waiting";
      this.schedule();
    }
  }

  get client(): Client {
    return this.host.client;
  }

  // Seconds left of the challenge.
  secondsLeft(): number {
    return this.challenge ? Math.max(0, Math.ceil((this.challenge.expiresAt - this.now()) / 1000)) : 0;
  }

  // Reads whether this device is signed in, and the organisation. A waiting challenge keeps
  // its screen.
  async refresh(): Promise<void> {
    try {
      const [status, policy, device] = await Promise.all([
        this.client.call("sync_status"),
        this.client.call("policy_status").catch(() => null),
        this.client.call("license_device").catch(() => null),
      ]);
      this.status = status;
      this.organization = readOrganization(policy);
      this.device = device ? { name: device.device_name, email: device.email ?? null } : null;
      if (this.phase !== "waiting" && this.phase !== "starting") this.phase = status.phase === "unavailable" ? (this.phase === "expired" ? "expired" : "signed_out") : "signed_in";
      if (status.phase !== "unavailable") this.sessionEnded = false;
    } catch (e) {
      const error = decodeError(e);
      // Locked: read again after the unlock.
      if (error.code !== "app.locked") this.error = error;
      if (this.phase === "loading") this.phase = "signed_out";
    }
    this.changed();
  }

  async start(deviceName: string): Promise<void> {
    if (this.phase === "starting" || this.phase === "waiting") return;
    this.phase = "starting";
    this.error = null;
    this.pollError = null;
    this.changed();
    const name = deviceName.trim();
    try {
      const started: SignInStart = await this.client.call("license_sign_in_start", name === "" ? {} : { deviceName: name });
      this.challenge = {
        challengeId: started.challenge_id,
        userCode: started.user_code,
        verificationUri: started.verification_uri,
        verificationUriComplete: started.verification_uri_complete,
        expiresAt: this.now() + started.expires_in * 1000,
        interval: Math.max(1, started.interval),
      };
      this.polls = 0;
      this.phase = "waiting";
      this.storage?.setItem(STORAGE_KEY, JSON.stringify(this.challenge));
      this.openPage();
      this.schedule();
    } catch (e) {
      this.error = decodeError(e);
      this.phase = "signed_out";
    }
    this.changed();
  }

  // Hands the sign-in page to the desktop's browser (the shell's navigation guard does).
  openPage(): void {
    if (this.challenge) this.navigate(this.challenge.verificationUriComplete);
  }

  // Stops polling; the challenge ends by itself in the backend.
  cancel(): void {
    this.stopTimer();
    this.forget();
    this.phase = "signed_out";
    this.pollError = null;
    this.changed();
  }

  // Polling pauses while the workspace is locked and goes on after the unlock.
  setLocked(locked: boolean): void {
    if (this.locked === locked) return;
    this.locked = locked;
    if (locked) this.stopTimer();
    else if (this.phase === "waiting") this.schedule();
  }

  // Another window or the backend said the session ended.
  sessionEndedElsewhere(): void {
    this.sessionEnded = true;
    if (this.phase === "signed_in" || this.phase === "loading") this.phase = "signed_out";
    this.changed();
    void this.refresh();
  }

  dismissSessionEnded(): void {
    this.sessionEnded = false;
    this.changed();
  }

  async signOut(): Promise<boolean> {
    this.error = null;
    try {
      await this.client.call("license_sign_out");
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
      return false;
    }
    this.phase = "signed_out";
    this.changed();
    await this.refresh();
    return true;
  }

  private forget(): void {
    this.challenge = null;
    this.storage?.removeItem(STORAGE_KEY);
  }

  private stopTimer(): void {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    this.stopTimer();
    if (!this.challenge || this.locked) return;
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.tick();
    }, this.challenge.interval * 1000);
  }

  // One poll, unless one is still in flight; then the next is scheduled.
  async tick(): Promise<void> {
    const challenge = this.challenge;
    if (!challenge || this.phase !== "waiting" || this.locked) return;
    if (this.now() >= challenge.expiresAt) return this.expire();
    if (this.inFlight) return this.schedule();
    this.inFlight = true;
    this.polls += 1;
    try {
      const answer = await this.client.call("license_sign_in_poll", { challengeId: challenge.challengeId });
      if (this.challenge !== challenge || this.phase !== "waiting") return;
      if (answer.state === "authorized") {
        this.forget();
        this.pollError = null;
        this.sessionEnded = false;
        // The status is read before the signed-in screen is shown, so that it appears whole.
        this.phase = "loading";
        this.changed();
        await this.refresh();
        this.phase = "signed_in";
        this.toast("Signed in");
        this.changed();
        return;
      }
      this.pollError = null;
    } catch (e) {
      if (this.challenge !== challenge || this.phase !== "waiting") return;
      const error = decodeError(e);
      if (error.code === "account.sign_in_ended") return this.expire();
      if (error.code === "account.erasure_pending") {
        this.stopTimer();
        this.forget();
        this.error = error;
        this.phase = "signed_out";
        this.changed();
        return;
      }
      // Locked meanwhile: polling resumes after the unlock.
      if (error.code !== "app.locked") this.pollError = error.message;
    } finally {
      this.inFlight = false;
    }
    this.changed();
    this.schedule();
  }

  private expire(): void {
    this.stopTimer();
    this.forget();
    this.phase = "expired";
    this.pollError = null;
    this.changed();
  }
}

let shared: SignInModel | null = null;
// The page's one model.
export function signInModel(host: SignInHost): SignInModel {
  if (!shared || shared.client !== host.client) shared = new SignInModel(host);
  return shared;
}

// What the palette asks of the Account screen, run once it is shown.
type Request = "sign_in" | "sign_out";
let pending: Request | null = null;
const requestListeners = new Set<(r: Request) => void>();
export function requestAccount(r: Request): void {
  pending = r;
  for (const fn of requestListeners) fn(r);
}
export function takeAccountRequest(fn: (r: Request) => void): () => void {
  requestListeners.add(fn);
  if (pending) {
    const r = pending;
    pending = null;
    fn(r);
  }
  return () => requestListeners.delete(fn);
}
export function clearAccountRequest(): void {
  pending = null;
}
