// The Checks screen's logic: the saved certificate checks, read on show, after each action, on
// "operator-alerts-changed" and on focus once the last read is 2 s old; the editor of a new
// check, whose refusals stay beside their fields and which keeps what was typed; Check now and
// Delete per row. The model outlives the screen, so a lock screen in between loses nothing.
import type { TlsCheck, TlsCheckInputIn } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { PageModel } from "../../components/page_model";

export { FOCUS_RELOAD_MS } from "../../components/page_model";
const DAY_MS = 86_400_000;

export interface CertificateForm {
  serverId: string;
  host: string;
  port: string;
  sni: string;
  fromServer: boolean;
}

export const EMPTY_CERTIFICATE_FORM: CertificateForm = { serverId: "", host: "", port: "443", sni: "", fromServer: false };

// The form as the backend reads it, or the page's own refusal of the port, worded as the
// backend words its own.
export function certificateInput(form: CertificateForm): TlsCheckInputIn | CommandError {
  const port = form.port.trim();
  if (!/^\d{1,5}$/.test(port) || Number(port) > 65535) {
    return new CommandError("validation.invalid_value", "the port must be between 1 and 65535", null, false, { field: "port" });
  }
  const sni = form.sni.trim();
  return { serverId: form.serverId, host: form.host, port: Number(port), sni: sni === "" ? null : sni, fromServer: form.fromServer };
}

// Whole days from `now` to the end, rounded down (negative once it has passed).
export function daysLeft(endMs: number, now: number): number {
  return Math.floor((endMs - now) / DAY_MS);
}

// The mark of the days left: "expired", or the first day mark (7, 14, 30) they are within.
export type DaysMark = "expired" | "7" | "14" | "30" | null;
export function daysMark(days: number): DaysMark {
  if (days < 0) return "expired";
  if (days <= 7) return "7";
  if (days <= 14) return "14";
  if (days <= 30) return "30";
  return null;
}

// "valid", "invalid", "failed" or "not checked yet".
export function stateText(check: TlsCheck): string {
  return check.last ? check.last.state : "not checked yet";
}

// "db.example:443", "[2001:db8::1]:443".
export function target(check: Pick<TlsCheck, "host" | "port">): string {
  return check.host.includes(":") ? `[${check.host}]:${check.port}` : `${check.host}:${check.port}`;
}

// Oldest first as the backend lists them, or by the days left (the unknown last, ties kept).
export function sortChecks(checks: readonly TlsCheck[], byDaysLeft: boolean): TlsCheck[] {
  if (!byDaysLeft) return [...checks];
  const end = (c: TlsCheck) => c.last?.expiresAtMs ?? Number.POSITIVE_INFINITY;
  return [...checks].sort((a, b) => end(a) - end(b));
}

export class ChecksModel extends PageModel {
  tab: "health" | "certificates" = "health";
  checks: TlsCheck[] = [];
  loaded = false;
  error: CommandError | null = null;
  byDaysLeft = false;
  editorOpen = false;
  form: CertificateForm = { ...EMPTY_CERTIFICATE_FORM };
  formError: CommandError | null = null;
  saving = false;
  // The check the editor just saved, offered for Check now.
  saved: TlsCheck | null = null;
  running = new Set<string>();
  // The run id of each check running from this window, and those being stopped.
  private readonly runs = new Map<string, string>();
  stopping = new Set<string>();
  confirmDelete: string | null = null;

  constructor(
    readonly client: Client,
    now: () => number = () => Date.now(),
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {
    super(now);
  }

  protected async read(): Promise<void> {
    try {
      this.checks = await this.client.call("tls_checks_list");
      this.loaded = true;
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    }
  }

  setTab(tab: "health" | "certificates"): void {
    this.tab = tab;
    this.changed();
  }

  toggleSort(): void {
    this.byDaysLeft = !this.byDaysLeft;
    this.changed();
  }

  openEditor(serverId?: string): void {
    this.editorOpen = true;
    this.saved = null;
    if (serverId !== undefined) this.form = { ...this.form, serverId };
    this.changed();
  }
  closeEditor(): void {
    this.editorOpen = false;
    this.form = { ...EMPTY_CERTIFICATE_FORM };
    this.formError = null;
    this.saved = null;
    this.changed();
  }
  setForm(change: Partial<CertificateForm>): void {
    this.form = { ...this.form, ...change };
    this.changed();
  }

  async save(): Promise<TlsCheck | null> {
    const input = certificateInput(this.form);
    if (input instanceof CommandError) {
      this.formError = input;
      this.changed();
      return null;
    }
    this.saving = true;
    this.formError = null;
    this.changed();
    try {
      const saved = await this.client.call("tls_check_save", { input });
      this.saved = saved;
      this.form = { ...EMPTY_CERTIFICATE_FORM, serverId: this.form.serverId };
      return saved;
    } catch (e) {
      this.formError = decodeError(e);
      return null;
    } finally {
      this.saving = false;
      await this.load();
    }
  }

  // Runs the check and puts the returned check in its row.
  async run(id: string): Promise<void> {
    if (this.running.has(id)) return;
    this.running.add(id);
    const runId = this.newId();
    this.runs.set(id, runId);
    this.changed();
    try {
      // A stopped run returns the check as it stood.
      const after = await this.client.call("tls_check_run", { id, runId });
      this.checks = this.checks.map((c) => (c.id === id ? after : c));
      if (this.saved?.id === id) this.saved = null;
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    } finally {
      this.running.delete(id);
      this.runs.delete(id);
      this.stopping.delete(id);
      this.changed();
    }
  }

  // Stops the check's run from this window, if one is at work.
  async cancel(id: string): Promise<void> {
    const runId = this.runs.get(id);
    if (runId === undefined || this.stopping.has(id)) return;
    this.stopping.add(id);
    this.changed();
    try {
      await this.client.call("tls_check_cancel", { runId });
    } catch (e) {
      this.error = decodeError(e);
      this.stopping.delete(id);
      this.changed();
    }
  }

  askDelete(id: string | null): void {
    this.confirmDelete = id;
    this.changed();
  }

  async remove(id: string): Promise<void> {
    this.confirmDelete = null;
    try {
      await this.client.call("tls_check_delete", { id });
    } catch (e) {
      this.error = decodeError(e);
    }
    await this.load();
  }

  // For the window tests.
  snapshot(): unknown {
    return {
      loaded: this.loaded,
      checks: this.checks,
      form: { ...this.form },
      editorOpen: this.editorOpen,
      formError: this.formError ? { code: this.formError.code, message: this.formError.message, field: this.formError.context.field ?? null } : null,
      running: [...this.running],
      saved: this.saved?.id ?? null,
    };
  }
}

let model: ChecksModel | null = null;

// The page's one model; it reads again on "operator-alerts-changed" and on focus.
export function checksModel(client: Client): ChecksModel {
  if (model && model.client === client) return model;
  const m = new ChecksModel(client);
  model = m;
  client.on("operator-alerts-changed", () => {
    if (m.loaded) void m.load();
  });
  // Results the background monitor records appear while the screen is shown.
  client.on("health-monitor-changed", () => {
    if (m.loaded) void m.load();
  });
  if (typeof window !== "undefined") {
    window.addEventListener("focus", () => {
      if (m.loaded) void m.focused();
    });
  }
  return m;
}
