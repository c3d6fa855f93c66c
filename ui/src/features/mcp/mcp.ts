// The MCP servers screen's logic: the list of registered servers, the editor's form and what it
// sends (secret values only when the operator replaced them, never read back), the probe, the
// catalogue with its tabs, and the calls with their last result. A late answer of a call the
// operator stopped waiting for is dropped.
import type { McpCatalog, McpProbeResult, McpServerInputIn, McpServerProfile, McpTransportKind } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { Notifier } from "../../components/page_model";

// Variable names whose values the redactor masks (every header and the token are masked too).
export const SENSITIVE_WORDS = ["TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASS", "KEY", "AUTH", "CREDENTIAL", "COOKIE", "SESSION"];
export const MASK_NOTE =
  "Masked in results, errors and logs: variables whose names hold TOKEN, SECRET, PASSWORD, PASSWD, PASS, KEY, AUTH, CREDENTIAL, COOKIE or SESSION; every header; the token.";
export const TRANSPORT_WARNING = "Saving removes the stored variables (or headers and token) of the other transport.";
export const PROBE_PROGRESS = "Connecting… (up to 15 s, then up to 60 s for its lists)";
export const CALL_LIMIT_SECS = 45;
export const FIELDS = ["name", "args", "env", "headers", "bearerToken", "url", "command", "cwd", "servers", "id"];

export function isSensitiveName(name: string): boolean {
  const upper = name.replace(/[a-z]/g, (c) => c.toUpperCase());
  return SENSITIVE_WORDS.some((w) => upper.includes(w));
}

// "2 variables, 1 header, token"; empty when nothing is stored.
export function secretSummary(p: Pick<McpServerProfile, "envKeys" | "headerNames" | "hasBearerToken">): string {
  const parts: string[] = [];
  const n = (count: number, one: string) => `${count} ${one}${count === 1 ? "" : "s"}`;
  if (p.envKeys.length) parts.push(n(p.envKeys.length, "variable"));
  if (p.headerNames.length) parts.push(n(p.headerNames.length, "header"));
  if (p.hasBearerToken) parts.push("token");
  return parts.join(", ");
}

export interface SecretRow {
  name: string;
  value: string;
}

export interface Form {
  id: string | null;
  name: string;
  transport: McpTransportKind;
  enabled: boolean;
  command: string;
  argsText: string;
  cwd: string;
  url: string;
  // The stored names, shown without values.
  envKeys: string[];
  headerNames: string[];
  hasBearerToken: boolean;
  // The replacement tables, open only when the operator chose to replace the stored map.
  env: SecretRow[] | null;
  headers: SecretRow[] | null;
  token: string;
  clearSecrets: boolean;
  // The transport the profile was saved with (null for a new one).
  savedTransport: McpTransportKind | null;
}

export function emptyForm(): Form {
  return {
    id: null, name: "", transport: "stdio", enabled: true, command: "", argsText: "", cwd: "", url: "",
    envKeys: [], headerNames: [], hasBearerToken: false, env: null, headers: null, token: "", clearSecrets: false, savedTransport: null,
  };
}

export function formOf(p: McpServerProfile): Form {
  return {
    ...emptyForm(),
    id: p.id, name: p.name, transport: p.transport, enabled: p.enabled, command: p.command ?? "", argsText: p.args.join("\n"),
    cwd: p.cwd ?? "", url: p.url ?? "", envKeys: [...p.envKeys], headerNames: [...p.headerNames], hasBearerToken: p.hasBearerToken,
    savedTransport: p.transport,
  };
}

// "Replace variables…": the stored names with empty values.
export function replacementTable(names: readonly string[]): SecretRow[] {
  return names.map((name) => ({ name, value: "" }));
}

// What the editor sends: each line of the arguments is one argument, kept exactly; a replaced
// table is sent whole (rows without a name dropped); a blank token keeps the stored one.
export function inputOf(form: Form): McpServerInputIn {
  const map = (rows: SecretRow[] | null) => (rows === null ? null : Object.fromEntries(rows.filter((r) => r.name !== "").map((r) => [r.name, r.value])));
  const optional = (text: string) => (text.trim() === "" ? null : text);
  const args = form.argsText === "" ? [] : form.argsText.split("\n");
  return {
    id: form.id,
    name: form.name,
    transport: form.transport,
    enabled: form.enabled,
    command: form.transport === "stdio" ? optional(form.command) : null,
    args: form.transport === "stdio" ? args : [],
    cwd: form.transport === "stdio" ? optional(form.cwd) : null,
    url: form.transport === "http" ? optional(form.url) : null,
    env: form.transport === "stdio" ? map(form.env) : null,
    headers: form.transport === "http" ? map(form.headers) : null,
    bearerToken: form.transport === "http" && form.token.trim() !== "" ? form.token : null,
    clearSecrets: form.clearSecrets,
  };
}

export function transportWarning(form: Form): string | null {
  return form.savedTransport !== null && form.savedTransport !== form.transport ? TRANSPORT_WARNING : null;
}

// The field a refusal names, when the editor has it; otherwise it is shown under the form.
export function fieldOf(error: CommandError | null): string | null {
  const field = error?.context.field;
  return field && FIELDS.includes(field) ? field : null;
}

// The arguments editor's first text: {} or the schema's required properties with empty values
// of their types.
export function argumentsSkeleton(schema: unknown): string {
  const s = typeof schema === "object" && schema !== null ? (schema as Record<string, unknown>) : {};
  const required = Array.isArray(s.required) ? s.required.filter((r): r is string => typeof r === "string") : [];
  if (required.length === 0) return "{}";
  const props = typeof s.properties === "object" && s.properties !== null ? (s.properties as Record<string, unknown>) : {};
  const empty: Record<string, unknown> = { string: "", number: 0, integer: 0, boolean: false, array: [], object: {} };
  const out: Record<string, unknown> = {};
  for (const name of required) {
    const p = props[name];
    const type = typeof p === "object" && p !== null ? (p as Record<string, unknown>).type : undefined;
    out[name] = typeof type === "string" && type in empty ? empty[type] : null;
  }
  return JSON.stringify(out, null, 2);
}

// The arguments as typed: a JSON object, or the page's refusal.
export function parseArguments(text: string): { value: Record<string, unknown> } | { error: string } {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { error: `not valid JSON: ${(e as Error).message}` };
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return { error: "tool arguments must be a JSON object" };
  return { value: v as Record<string, unknown> };
}

// The names of a URI template's {name} parts, in order, once each.
export function templateNames(template: string): string[] {
  const names: string[] = [];
  for (const m of template.matchAll(/\{([^{}]+)\}/g)) {
    const name = m[1] ?? "";
    if (!names.includes(name)) names.push(name);
  }
  return names;
}

// The template with every {name} replaced by its value, percent-encoded.
export function fillTemplate(template: string, values: Record<string, string>): string {
  return template.replace(/\{([^{}]+)\}/g, (_, name: string) => encodeURIComponent(values[name] ?? ""));
}

export type Tab = "tools" | "resources" | "resourceTemplates" | "prompts";
export const TABS: readonly { id: Tab; label: string }[] = [
  { id: "tools", label: "Tools" },
  { id: "resources", label: "Resources" },
  { id: "resourceTemplates", label: "Resource templates" },
  { id: "prompts", label: "Prompts" },
];

export type LastResult =
  | { kind: "tool"; name: string; value: unknown }
  | { kind: "resource"; uri: string; value: unknown }
  | { kind: "prompt"; name: string; value: unknown };

export interface Waiting {
  what: string;
  startedAt: number;
  limitSecs: number;
  token: number;
}

export class McpModel extends Notifier {
  servers: McpServerProfile[] = [];
  listError: CommandError | null = null;
  selected = 0;
  form: Form | null = null;
  formError: CommandError | null = null;
  probe: McpProbeResult | null = null;
  probeId: string | null = null;
  probeError: CommandError | null = null;
  catalog: McpCatalog | null = null;
  catalogId: string | null = null;
  catalogError: CommandError | null = null;
  tab: Tab = "tools";
  waiting: Waiting | null = null;
  result: LastResult | null = null;
  resultError: CommandError | null = null;
  private tokens = 0;

  constructor(
    readonly client: Client,
    private readonly now: () => number = () => Date.now(),
  ) {
    super();
  }

  async load(): Promise<void> {
    try {
      this.servers = await this.client.call("mcp_servers_list");
      this.listError = null;
      this.selected = Math.min(this.selected, Math.max(0, this.servers.length - 1));
    } catch (e) {
      this.listError = decodeError(e);
    }
    this.changed();
  }

  move(by: number): void {
    if (this.servers.length === 0) return;
    this.selected = Math.max(0, Math.min(this.servers.length - 1, this.selected + by));
    this.changed();
  }

  edit(p: McpServerProfile | null): void {
    this.form = p ? formOf(p) : emptyForm();
    this.formError = null;
    this.changed();
  }
  setForm(change: Partial<Form>): void {
    if (!this.form) return;
    this.form = { ...this.form, ...change };
    this.changed();
  }
  closeEditor(): void {
    this.form = null;
    this.formError = null;
    this.changed();
  }

  // Saves the form; a refusal keeps everything typed.
  async save(): Promise<McpServerProfile | null> {
    const form = this.form;
    if (!form) return null;
    try {
      const saved = await this.client.call("mcp_server_save", { input: inputOf(form) });
      this.form = null;
      this.formError = null;
      await this.load();
      this.selected = Math.max(0, this.servers.findIndex((s) => s.id === saved.id));
      this.changed();
      return saved;
    } catch (e) {
      this.formError = decodeError(e);
      this.changed();
      return null;
    }
  }

  async remove(id: string): Promise<boolean> {
    try {
      await this.client.call("mcp_server_delete", { id });
      if (this.catalogId === id) this.catalog = this.catalogId = null;
      await this.load();
      return true;
    } catch (e) {
      this.listError = decodeError(e);
      this.changed();
      return false;
    }
  }

  // Secret values typed into the editor go when the workspace locks; the rest of the form stays.
  forgetTypedSecrets(): void {
    if (!this.form) return;
    const blank = (rows: SecretRow[] | null) => (rows ? rows.map((r) => ({ ...r, value: "" })) : null);
    this.form = { ...this.form, token: "", env: blank(this.form.env), headers: blank(this.form.headers) };
    this.changed();
  }

  elapsedSecs(): number {
    return this.waiting ? Math.max(0, Math.floor((this.now() - this.waiting.startedAt) / 1000)) : 0;
  }

  // "Stop waiting": the backend ends the call within its limits; its answer is dropped.
  stopWaiting(): void {
    this.waiting = null;
    this.changed();
  }

  private async wait<T>(what: string, limitSecs: number, work: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false; error: CommandError } | null> {
    const token = ++this.tokens;
    this.waiting = { what, startedAt: this.now(), limitSecs, token };
    this.changed();
    try {
      const value = await work();
      if (this.waiting?.token !== token) return null;
      return { ok: true, value };
    } catch (e) {
      if (this.waiting?.token !== token) return null;
      return { ok: false, error: decodeError(e) };
    } finally {
      if (this.waiting?.token === token) this.waiting = null;
      this.changed();
    }
  }

  async runProbe(id: string): Promise<void> {
    this.probe = null;
    this.probeError = null;
    this.probeId = id;
    const r = await this.wait("probe", 78, () => this.client.call("mcp_probe", { id }));
    if (!r) return;
    if (r.ok) this.probe = r.value;
    else this.probeError = r.error;
    this.changed();
  }

  async browse(id: string): Promise<void> {
    this.catalogError = null;
    const r = await this.wait("catalog", 78, () => this.client.call("mcp_catalog", { id }));
    if (!r) return;
    if (r.ok) {
      this.catalog = r.value;
      this.catalogId = id;
    } else {
      this.catalogError = r.error;
    }
    this.changed();
  }

  setTab(tab: Tab): void {
    this.tab = tab;
    this.changed();
  }

  private pageRefusal(field: string, message: string): void {
    this.result = null;
    this.resultError = new CommandError("validation.invalid_value", message, null, false, { field });
    this.changed();
  }

  private async call(result: (value: unknown) => LastResult, work: () => Promise<unknown>): Promise<void> {
    this.resultError = null;
    const r = await this.wait("call", CALL_LIMIT_SECS + 18, work);
    if (!r) return;
    if (r.ok) {
      this.result = result(r.value);
    } else {
      this.result = null;
      this.resultError = r.error;
    }
    this.changed();
  }

  async callTool(id: string, name: string, argumentsText: string): Promise<void> {
    const parsed = parseArguments(argumentsText);
    if ("error" in parsed) return this.pageRefusal("arguments", parsed.error);
    await this.call((value) => ({ kind: "tool", name, value }), () => this.client.call("mcp_call_tool", { id, name, arguments: parsed.value }));
  }

  async readResource(id: string, uri: string): Promise<void> {
    await this.call((value) => ({ kind: "resource", uri, value }), () => this.client.call("mcp_read_resource", { id, uri }));
  }

  async getPrompt(id: string, name: string, args: Record<string, string> | null): Promise<void> {
    await this.call((value) => ({ kind: "prompt", name, value }), () => this.client.call("mcp_get_prompt", { id, name, arguments: args }));
  }

  snapshot(): unknown {
    return {
      servers: this.servers.map((s) => ({ id: s.id, name: s.name, transport: s.transport, enabled: s.enabled, secrets: secretSummary(s) })),
      tab: this.tab,
      catalog: this.catalog ? { tools: this.catalog.tools.length, resources: this.catalog.resources.length, resourceTemplates: this.catalog.resourceTemplates.length, prompts: this.catalog.prompts.length, errors: this.catalog.errors } : null,
      probe: this.probe,
      result: this.result,
      error: this.resultError ? { code: this.resultError.code, message: this.resultError.message, field: this.resultError.context.field ?? null } : null,
      formError: this.formError ? { message: this.formError.message, field: this.formError.context.field ?? null } : null,
      waiting: this.waiting ? this.waiting.what : null,
    };
  }
}

let model: McpModel | null = null;

export function mcpModel(client: Client): McpModel {
  if (!model || model.client !== client) model = new McpModel(client);
  return model;
}
