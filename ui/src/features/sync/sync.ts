// The Sync screen's logic: the status of encrypted sync (read on open, after an unlock, on focus
// after 2 s, every 5 s while shown and every second while a pass runs or for 60 s after "Sync
// now"), the set-up and recovery-key wizard (passphrase, the key shown once, two of its groups
// typed back), unlock with its countdown after too many wrong attempts, and the controls (sync
// now, turn off here, reset, change passphrase). The recovery key and the passphrases live only
// in this model, never in storage, and are forgotten on confirm, cancel, expiry or a lock.
import type { AccountSyncStatus, RecoveryChallenge } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { localTime, timeAgo } from "../../components/dates";
import { checkPassphrase } from "./passphrase_strength";
import { plural } from "../../components/plural";
import { Notifier } from "../../components/page_model";

export const FOCUS_REFRESH_MS = 2000;
export const POLL_MS = 5000;
export const FAST_POLL_MS = 1000;
export const AFTER_SYNC_NOW_MS = 60000;

export const UNAVAILABLE_TEXT = "Sign in to Kelvantrim to use encrypted sync.";
export const KEY_ADVICE =
  "Write this key down and keep it apart from this computer. It is shown only now; with it you can unlock sync if you forget the passphrase.";
export const COPY_WARNING = "Anything copied can be read by other programs; paste it where it is kept, then copy something else.";
export const PROMPT_TEXT = "Encrypted sync is set up for your account. Unlock it on this device.";
export const NOT_UNLOCKED_TEXT = "Sync is set up for your account but not unlocked on this device.";
export const ON_TEXT = "Encrypted sync is on.";
export const INTERRUPTED_TEXT = "The lock interrupted set-up before the recovery key was confirmed; nothing was uploaded. Start again.";
export const RESET_QUESTION =
  "Reset encrypted sync for your whole account? Every synced item is deleted from the service, and every device must set up or unlock sync again. Servers and settings on this computer stay.";
export const ENABLED_TOAST = "Encrypted sync is on";
export const REPLACED_TOAST = "Recovery key replaced; the old one no longer works.";

export function turnOffQuestion(servers: number): string {
  return `Turn sync off on this device? The account key leaves this computer's keyring and the synced SSH key files are removed; ${plural(servers, "server uses", "servers use")} them and cannot connect from here until you unlock sync again. Your servers and settings stay, and your other devices keep syncing.`;
}
export function throttledText(seconds: number): string {
  return `Too many wrong attempts. Try again in ${seconds} s.`;
}

export type View = "status" | "wizard" | "unlock" | "passphrase" | "turn_off" | "reset";
export type WizardKind = "setup" | "recovery";
export type UnlockMethod = "passphrase" | "recovery_key";

export interface Wizard {
  kind: WizardKind;
  step: 1 | 2 | 3;
  recoveryKey: string | null;
  groups: [number, number] | null;
}

export interface SyncHost {
  client: Client;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  toast?: (text: string) => void;
}

// The lines of the status view, each only when there is something to say.
export function statusLines(status: AccountSyncStatus | null, now: number = Date.now()): string[] {
  if (!status || status.phase !== "on") return [];
  const out = [ON_TEXT];
  out.push(status.last_sync_at ? `Last synced ${timeAgo(status.last_sync_at, now)} (${localTime(status.last_sync_at)})` : "Not synced yet");
  if (status.syncing) out.push("Syncing…");
  if (status.pending > 0) out.push(`${status.pending} change${status.pending === 1 ? "" : "s"} waiting to sync`);
  if (status.offline) out.push("Offline: retrying later");
  if (status.synced_key_users > 0) out.push(`${status.synced_key_users} server${status.synced_key_users === 1 ? " uses" : "s use"} synced SSH keys`);
  return out;
}

// What the last error offers: turning sync off after a reset elsewhere, nothing otherwise.
export function errorAction(status: AccountSyncStatus | null): "turn_off" | null {
  return status?.last_error_code === "sync.reset_elsewhere" ? "turn_off" : null;
}

const FAILURE_KINDS: Record<string, string> = {
  ssh_key: "SSH key",
  identity: "Identity",
  server: "Server",
  credential: "Credential",
  jump_host: "Jump host",
  bastion_route: "Bastion route",
  snippet: "Command snippet",
  runbook: "Runbook",
};
export function failureKind(kind: string | null | undefined): string {
  if (!kind) return "Item";
  return FAILURE_KINDS[kind] ?? kind;
}

export interface PaletteEntry {
  id: string;
  title: string;
  action: "open" | "sync_now" | "setup" | "unlock" | "turn_off" | "reset" | "recovery" | "passphrase";
}
// The palette's entries for the phase.
export function paletteEntries(status: AccountSyncStatus | null): PaletteEntry[] {
  const out: PaletteEntry[] = [{ id: "sync-open", title: "Encrypted sync", action: "open" }];
  switch (status?.phase) {
    case "off":
      out.push({ id: "sync-setup", title: "Set up encrypted sync…", action: "setup" });
      break;
    case "needs_unlock":
      out.push({ id: "sync-unlock", title: "Unlock sync…", action: "unlock" });
      out.push({ id: "sync-reset", title: "Reset encrypted sync…", action: "reset" });
      break;
    case "on":
      out.push({ id: "sync-now", title: "Sync now", action: "sync_now" });
      out.push({ id: "sync-turn-off", title: "Turn sync off on this device…", action: "turn_off" });
      out.push({ id: "sync-reset", title: "Reset encrypted sync…", action: "reset" });
      out.push({ id: "sync-recovery", title: "Replace recovery key…", action: "recovery" });
      out.push({ id: "sync-passphrase", title: "Change sync passphrase…", action: "passphrase" });
      break;
  }
  return out;
}

export const REPEAT_DIFFERS = "The two passphrases differ: type the same one twice.";
export const BOTH_GROUPS = "Type both groups of the recovery key.";

// Why Continue stays off under the repeated passphrase, once what was typed there can no longer
// become the passphrase (a repeat still being typed, a prefix of it, says nothing yet).
export function repeatProblem(passphrase: string, repeat: string): string | null {
  if (repeat === "" || repeat === passphrase || passphrase.startsWith(repeat)) return null;
  return REPEAT_DIFFERS;
}

// Whether Continue may be pressed on the passphrase step.
export function canContinue(passphrase: string, repeat: string): boolean {
  return checkPassphrase(passphrase) === null && passphrase === repeat;
}

export class SyncModel extends Notifier {
  status: AccountSyncStatus | null = null;
  view: View = "status";
  wizard: Wizard | null = null;
  // The refusal of the last action, beside the field it belongs to.
  error: CommandError | null = null;
  notice: string | null = null;
  busy = false;
  // Wall time (ms) until which unlocking waits after too many wrong attempts.
  throttledUntil = 0;
  private shown = false;
  private locked = false;
  private interrupted = false;
  private fastUntil = 0;
  private timer: unknown = null;
  private readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private readonly toast: (text: string) => void;

  constructor(private readonly host: SyncHost) {
    super();
    this.now = host.now ?? (() => Date.now());
    this.setTimer = host.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = host.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    this.toast = host.toast ?? (() => undefined);
  }

  get client(): Client {
    return this.host.client;
  }

  // --- status and polling ----------------------------------------------------------------

  async refresh(refresh = false): Promise<void> {
    if (this.locked) return;
    try {
      this.status = await this.client.call("sync_status", refresh ? { refresh: true } : {});
      if (this.view === "unlock" && this.status.phase !== "needs_unlock") this.view = "status";
    } catch (e) {
      const error = decodeError(e);
      if (error.code !== "app.locked") this.error = error;
    }
    this.changed();
    this.schedule();
  }

  // The screen is shown or hidden: polling runs only while it is shown.
  setShown(shown: boolean): void {
    this.shown = shown;
    if (shown) void this.refresh();
    else this.stopTimer();
  }

  private stopTimer(): void {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }
  private schedule(): void {
    this.stopTimer();
    if (!this.shown || this.locked) return;
    const fast = this.status?.syncing === true || this.now() < this.fastUntil;
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.refresh();
    }, fast ? FAST_POLL_MS : POLL_MS);
  }

  // The workspace locked or unlocked. A lock forgets what the wizard held; after the unlock the
  // backend's pending item is dropped too and the interruption is said.
  setLocked(locked: boolean): void {
    if (locked === this.locked) return;
    this.locked = locked;
    if (locked) {
      this.stopTimer();
      if (this.wizard) {
        this.interrupted = this.wizard.recoveryKey !== null || this.wizard.step > 1;
        this.forget();
        this.view = "status";
      }
      this.changed();
      return;
    }
    if (this.interrupted) {
      this.interrupted = false;
      this.notice = INTERRUPTED_TEXT;
      void this.client.call("sync_setup_cancel").catch(() => undefined);
    }
    void this.refresh();
  }

  // --- the wizard ------------------------------------------------------------------------

  open(view: View, kind: WizardKind = "setup"): void {
    this.error = null;
    this.notice = null;
    this.view = view;
    this.wizard = view === "wizard" ? { kind, step: 1, recoveryKey: null, groups: null } : null;
    this.changed();
  }
  close(): void {
    this.error = null;
    this.view = "status";
    this.forget();
    this.changed();
  }
  private forget(): void {
    this.wizard = null;
  }

  private challenge(c: RecoveryChallenge): void {
    this.wizard = { kind: this.wizard?.kind ?? "setup", step: 2, recoveryKey: c.recovery_key, groups: [c.confirm_groups[0] ?? 0, c.confirm_groups[1] ?? 1] };
  }

  private async act<T>(fn: () => Promise<T>): Promise<T | undefined> {
    this.busy = true;
    this.error = null;
    this.changed();
    try {
      return await fn();
    } catch (e) {
      this.error = decodeError(e);
      if (this.error.code === "sync.throttled") {
        const n = Number(this.error.context.retry_after_secs ?? "1");
        this.throttledUntil = this.now() + Math.max(1, n) * 1000;
      }
      return undefined;
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  async begin(passphrase: string): Promise<void> {
    const kind = this.wizard?.kind ?? "setup";
    const c = await this.act(() => this.client.call(kind === "setup" ? "sync_setup_begin" : "sync_recovery_begin", { passphrase }));
    if (c && this.wizard) this.challenge(c);
    this.changed();
  }
  written(): void {
    if (this.wizard) this.wizard = { ...this.wizard, step: 3 };
    this.error = null;
    this.changed();
  }
  showKeyAgain(): void {
    if (this.wizard) this.wizard = { ...this.wizard, step: 2 };
    this.error = null;
    this.changed();
  }
  startAgain(): void {
    if (this.wizard) this.wizard = { kind: this.wizard.kind, step: 1, recoveryKey: null, groups: null };
    this.error = null;
    this.changed();
  }
  async confirm(answers: [string, string]): Promise<boolean> {
    const kind = this.wizard?.kind ?? "setup";
    // Empty groups are no answer: nothing is sent, so no attempt is spent on them.
    if (answers.some((a) => a.trim() === "")) {
      this.error = new CommandError("validation.invalid_value", BOTH_GROUPS, null, false, { field: "answers" });
      this.changed();
      return false;
    }
    const done = await this.act(async () => {
      if (kind === "setup") this.status = await this.client.call("sync_setup_confirm", { answers });
      else await this.client.call("sync_recovery_confirm", { answers });
      return true;
    });
    if (!done) {
      // An expired item cannot be confirmed any more: its key is forgotten.
      if (this.error?.code === "sync.expired" && this.wizard) this.wizard = { ...this.wizard, recoveryKey: null };
      this.changed();
      return false;
    }
    this.forget();
    this.view = "status";
    this.toast(kind === "setup" ? ENABLED_TOAST : REPLACED_TOAST);
    this.changed();
    if (kind === "recovery") void this.refresh();
    return true;
  }
  async cancel(): Promise<void> {
    this.forget();
    this.view = "status";
    this.error = null;
    this.changed();
    await this.client.call("sync_setup_cancel").catch(() => undefined);
  }

  // --- unlock ----------------------------------------------------------------------------

  throttleLeft(): number {
    return Math.max(0, Math.ceil((this.throttledUntil - this.now()) / 1000));
  }
  async unlock(method: UnlockMethod, secret: string): Promise<boolean> {
    const status = await this.act(() => this.client.call("sync_unlock", { method, secret }));
    if (!status) return false;
    this.status = status;
    this.view = "status";
    this.changed();
    return true;
  }
  async skipUnlock(): Promise<void> {
    const status = await this.act(() => this.client.call("sync_skip_unlock"));
    if (status) this.status = status;
    this.changed();
  }

  // --- controls --------------------------------------------------------------------------

  async syncNow(): Promise<void> {
    const status = await this.act(() => this.client.call("sync_now"));
    if (status) this.status = status;
    this.fastUntil = this.now() + AFTER_SYNC_NOW_MS;
    this.schedule();
    this.changed();
  }
  async turnOff(): Promise<boolean> {
    const status = await this.act(() => this.client.call("sync_disable"));
    if (!status) return false;
    this.status = status;
    this.view = "status";
    this.changed();
    return true;
  }
  async reset(confirmation: string): Promise<boolean> {
    const status = await this.act(() => this.client.call("sync_reset", { confirmation }));
    if (!status) return false;
    this.status = status;
    this.view = "status";
    this.changed();
    return true;
  }
  // A palette entry's action.
  request(r: SyncRequest): void {
    switch (r) {
      case "sync_now":
        void this.syncNow();
        break;
      case "setup":
        this.open("wizard", "setup");
        break;
      case "recovery":
        this.open("wizard", "recovery");
        break;
      case "unlock":
      case "turn_off":
      case "reset":
      case "passphrase":
        this.open(r);
        break;
      default:
        break;
    }
  }

  async changePassphrase(current: string, next: string, repair: boolean): Promise<boolean> {
    const done = await this.act(async () => {
      await this.client.call("sync_change_passphrase", { current, next, repair });
      return true;
    });
    if (!done) return false;
    this.view = "status";
    this.toast("The sync passphrase was changed.");
    this.changed();
    return true;
  }
}

// The "sync-applied" events this page has seen since it started, whichever screen was open.
let appliedSeen = 0;
export function countSyncApplied(client: Client): () => void {
  return client.on("sync-applied", () => {
    appliedSeen += 1;
  });
}
export function syncAppliedSeen(): number {
  return appliedSeen;
}

let shared: SyncModel | null = null;
// The page's one model; it outlives the screen.
export function syncModel(host: SyncHost): SyncModel {
  shared ??= new SyncModel(host);
  return shared;
}
export function existingSyncModel(): SyncModel | null {
  return shared;
}

// What the palette asked of the screen, kept until the screen takes it.
export type SyncRequest = PaletteEntry["action"];
let pendingRequest: SyncRequest | null = null;
const requestListeners = new Set<(r: SyncRequest) => void>();
export function requestSync(r: SyncRequest): void {
  pendingRequest = r;
  for (const fn of requestListeners) {
    pendingRequest = null;
    fn(r);
  }
}
export function takeSyncRequest(fn: (r: SyncRequest) => void): () => void {
  requestListeners.add(fn);
  if (pendingRequest) {
    const r = pendingRequest;
    pendingRequest = null;
    fn(r);
  }
  return () => requestListeners.delete(fn);
}
