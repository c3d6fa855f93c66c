// The health checks of the Checks screen: the list grouped by server, a check's target in
// words, the strip of its last results, the editor's form and its input, and the model that
// reads, saves, runs and deletes them. Checks are never edited: "Copy as new" fills the editor.
import type { CheckResult, CheckSpec, CheckSpecIn, HealthCheck, HealthCheckInputIn } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { PageModel } from "../../components/page_model";

export const CHECKS_PER_SERVER = 20;

export type Kind = CheckSpec["kind"];

export interface HealthForm {
  serverId: string;
  name: string;
  kind: Kind;
  method: "GET" | "HEAD";
  url: string;
  expectedStatus: string;
  bodyContains: string;
  timeoutSecs: string;
  host: string;
  port: string;
  dnsName: string;
  recordType: "A" | "AAAA";
  expected: string;
  command: string;
  outputRegex: string;
  commandTimeoutSecs: string;
  changesNothing: boolean;
}

export const EMPTY_HEALTH_FORM: HealthForm = {
  serverId: "",
  name: "",
  kind: "http",
  method: "GET",
  url: "",
  expectedStatus: "200",
  bodyContains: "",
  timeoutSecs: "10",
  host: "",
  port: "",
  dnsName: "",
  recordType: "A",
  expected: "",
  command: "",
  outputRegex: "",
  commandTimeoutSecs: "10",
  changesNothing: false,
};

// A number field: the whole number, or the refusal at the top of the form (as the backend gives
// its own, on `health_check`).
function whole(text: string, what: string): number | CommandError {
  const t = text.trim();
  if (!/^\d{1,9}$/.test(t)) return new CommandError("validation.invalid_value", `${what} must be a whole number`, null, false, { field: "health_check" });
  return Number(t);
}

// The form as the backend reads it.
export function healthInput(form: HealthForm): HealthCheckInputIn | CommandError {
  let spec: CheckSpecIn;
  if (form.kind === "http") {
    const status = whole(form.expectedStatus, "the expected status");
    if (status instanceof CommandError) return status;
    const timeout = whole(form.timeoutSecs, "the timeout");
    if (timeout instanceof CommandError) return timeout;
    spec = { kind: "http", method: form.method, url: form.url, expected_status: status, body_contains: form.method === "HEAD" || form.bodyContains === "" ? null : form.bodyContains, timeout_secs: timeout };
  } else if (form.kind === "tcp") {
    const port = whole(form.port, "the port");
    if (port instanceof CommandError) return port;
    spec = { kind: "tcp", host: form.host, port };
  } else if (form.kind === "dns") {
    spec = { kind: "dns", name: form.dnsName, record_type: form.recordType, expected: form.expected.trim() === "" ? null : form.expected };
  } else {
    const timeout = whole(form.commandTimeoutSecs, "the timeout");
    if (timeout instanceof CommandError) return timeout;
    spec = { kind: "command", command: form.command, output_regex: form.outputRegex === "" ? null : form.outputRegex, timeout_secs: timeout, changes_nothing: form.changesNothing };
  }
  return { server_id: form.serverId, name: form.name, spec };
}

// The editor filled in from a saved check, for "Copy as new".
export function formOf(check: HealthCheck): HealthForm {
  const f: HealthForm = { ...EMPTY_HEALTH_FORM, serverId: check.server_id, name: check.name, kind: check.spec.kind };
  const s = check.spec;
  if (s.kind === "http") return { ...f, method: s.method, url: s.url, expectedStatus: String(s.expected_status), bodyContains: s.body_contains ?? "", timeoutSecs: String(s.timeout_secs) };
  if (s.kind === "tcp") return { ...f, host: s.host, port: String(s.port) };
  if (s.kind === "dns") return { ...f, dnsName: s.name, recordType: s.record_type, expected: s.expected ?? "" };
  return { ...f, command: s.command, outputRegex: s.output_regex ?? "", commandTimeoutSecs: String(s.timeout_secs), changesNothing: s.changes_nothing };
}

// What the check does, in words.
export function targetSummary(spec: CheckSpec): string {
  if (spec.kind === "http") {
    const text = spec.body_contains !== null ? `, text "${spec.body_contains}"` : "";
    return `${spec.method} ${spec.url} expects ${spec.expected_status}${text}`;
  }
  if (spec.kind === "tcp") return `TCP ${spec.host}:${spec.port}`;
  if (spec.kind === "dns") return `DNS ${spec.record_type} ${spec.name}${spec.expected !== null ? ` = ${spec.expected}` : ""}`;
  return `command \`${spec.command}\`${spec.output_regex !== null ? `, output matches \`${spec.output_regex}\`` : ""}`;
}

// The strip of the last results, oldest first as they happened: a mark per result, red for a
// failure, its height the latency as a share of the largest (a result without one is low).
export interface Mark {
  ok: boolean;
  heightPercent: number;
  title: string;
}

export function strip(recent: readonly CheckResult[]): Mark[] {
  const max = Math.max(1, ...recent.map((r) => r.latency_ms ?? 0));
  return [...recent].reverse().map((r) => ({
    ok: r.ok,
    heightPercent: r.latency_ms === null ? 15 : Math.max(15, Math.round((r.latency_ms * 100) / max)),
    title: `${r.ok ? "pass" : "fail"}${r.latency_ms !== null ? `, ${r.latency_ms} ms` : ""}: ${r.detail}`,
  }));
}

export interface ServerGroup {
  serverId: string;
  serverName: string;
  checks: HealthCheck[];
}

// In the backend's order (server name, then check name), one group per server.
export function byServer(checks: readonly HealthCheck[]): ServerGroup[] {
  const groups: ServerGroup[] = [];
  for (const c of checks) {
    let g = groups.find((x) => x.serverId === c.server_id);
    if (!g) groups.push((g = { serverId: c.server_id, serverName: c.server_name, checks: [] }));
    g.checks.push(c);
  }
  return groups;
}

export class HealthChecksModel extends PageModel {
  checks: HealthCheck[] = [];
  loaded = false;
  error: CommandError | null = null;
  editorOpen = false;
  form: HealthForm = { ...EMPTY_HEALTH_FORM };
  formError: CommandError | null = null;
  saving = false;
  running = new Set<string>();
  runErrors = new Map<string, CommandError>();
  confirmDelete: string | null = null;

  constructor(
    readonly client: Client,
    now: () => number = () => Date.now(),
  ) {
    super(now);
  }

  protected async read(): Promise<void> {
    try {
      this.checks = await this.client.call("health_checks_list");
      this.loaded = true;
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    }
  }

  openEditor(form?: Partial<HealthForm>): void {
    this.editorOpen = true;
    this.formError = null;
    if (form) this.form = { ...EMPTY_HEALTH_FORM, ...form };
    this.changed();
  }
  copyAsNew(check: HealthCheck): void {
    this.openEditor(formOf(check));
  }
  closeEditor(): void {
    this.editorOpen = false;
    this.form = { ...EMPTY_HEALTH_FORM };
    this.formError = null;
    this.changed();
  }
  setForm(change: Partial<HealthForm>): void {
    this.form = { ...this.form, ...change };
    this.changed();
  }

  async save(): Promise<HealthCheck | null> {
    const input = healthInput(this.form);
    if (input instanceof CommandError) {
      this.formError = input;
      this.changed();
      return null;
    }
    this.saving = true;
    this.formError = null;
    this.changed();
    try {
      const saved = await this.client.call("health_check_save", { input });
      this.editorOpen = false;
      this.form = { ...EMPTY_HEALTH_FORM };
      return saved;
    } catch (e) {
      this.formError = decodeError(e);
      return null;
    } finally {
      this.saving = false;
      await this.load();
    }
  }

  async run(id: string): Promise<void> {
    if (this.running.has(id)) return;
    this.running.add(id);
    this.runErrors.delete(id);
    this.changed();
    try {
      await this.client.call("health_check_run", { id });
    } catch (e) {
      this.runErrors.set(id, decodeError(e));
    } finally {
      this.running.delete(id);
      await this.load();
    }
  }

  askDelete(id: string | null): void {
    this.confirmDelete = id;
    this.changed();
  }

  async remove(id: string): Promise<void> {
    this.confirmDelete = null;
    try {
      await this.client.call("health_check_delete", { id });
    } catch (e) {
      this.error = decodeError(e);
    }
    await this.load();
  }

  snapshot(): unknown {
    return {
      loaded: this.loaded,
      checks: this.checks,
      form: { ...this.form },
      editorOpen: this.editorOpen,
      formError: this.formError ? { code: this.formError.code, message: this.formError.message, field: this.formError.context.field ?? null } : null,
      running: [...this.running],
      runErrors: Object.fromEntries([...this.runErrors].map(([k, e]) => [k, e.message])),
    };
  }
}

let model: HealthChecksModel | null = null;

export function healthChecksModel(client: Client): HealthChecksModel {
  if (model && model.client === client) return model;
  const m = new HealthChecksModel(client);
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
