// The server editor's and the bulk edit's forms, and what each sends. A save of an existing
// server always carries the links stored for it (its identity and the values it keeps as its
// own), changed only where the user changed them: a save without them would unlink the server,
// and its folder's defaults would then overwrite its own values.
import type { BulkEditIn, Server, ServerInputIn, ServerLinksInput, SshOptions } from "@klv/commands";
import type { CommandError } from "../../bridge/errors";
import { utf8 } from "../../components/bytes";
import type { HintSource, Inherited } from "./overview";

export const PROTOCOLS = ["ssh", "sftp", "ftp", "rdp", "vnc", "telnet", "serial", "anydesk"] as const;
// The protocols as the operator reads them.
export const PROTOCOL_LABELS: Record<(typeof PROTOCOLS)[number], string> = {
  ssh: "SSH",
  sftp: "SFTP",
  ftp: "FTP",
  rdp: "RDP",
  vnc: "VNC",
  telnet: "Telnet",
  serial: "Serial",
  anydesk: "AnyDesk",
};
export const NOTES_LIMIT = 64 * 1024;
export const SHORT_PASSWORD_BYTES = 4;

export const DEFAULT_SSH_OPTIONS: SshOptions = {
  forward_agent: false,
  keepalive_secs: null,
  startup_command: null,
  certificate_path: null,
  identity_agent: null,
  forward_x11: null,
};

export interface EditorForm {
  input: ServerInputIn & { id: string | null };
  links: ServerLinksInput;
  // What was stored when the editor opened, for a save that keeps it where nothing changed.
  storedLinks: ServerLinksInput;
  // Write-only: sent once as the server's secret, then cleared.
  password: string;
  proxyPassword: string;
  // The bastion route as saved server ids, in order; null until the route was read.
  route: string[] | null;
  storedRoute: string[] | null;
  origin: string | null;
  // The texts of fields typed as free text (tags, environment variables) while they are edited,
  // so that a half-typed list keeps its separators; absent, the field shows the parsed value.
  texts: { tags?: string; env_vars?: string; numbers?: Partial<Record<NumberField, string>> };
}

// ---- what the editor checks before it sends ----

export const NAME_LIMIT = 200;
const U32 = 4294967295;

// The editor's number boxes: what each may hold and how its problem reads.
export type NumberField = "port" | "ftp_port" | "rdp_port" | "vnc_port" | "telnet_port" | "baud_rate" | "keepalive_secs" | "proxy_port";
interface NumberRule {
  label: string;
  min: number;
  max: number;
  optional: boolean;
  unit?: string;
}
export const NUMBER_RULES: Record<NumberField, NumberRule> = {
  port: { label: "Port", min: 1, max: 65535, optional: false },
  ftp_port: { label: "FTP port", min: 1, max: 65535, optional: true },
  rdp_port: { label: "RDP port", min: 1, max: 65535, optional: true },
  vnc_port: { label: "VNC port", min: 1, max: 65535, optional: true },
  telnet_port: { label: "Telnet port", min: 1, max: 65535, optional: true },
  baud_rate: { label: "Baud rate", min: 1, max: U32, optional: false },
  keepalive_secs: { label: "Keep-alive", min: 0, max: U32, optional: true, unit: " seconds" },
  proxy_port: { label: "Proxy port", min: 1, max: 65535, optional: false },
};

export function numberProblem(field: NumberField, text: string): string | null {
  const rule = NUMBER_RULES[field];
  const trimmed = text.trim();
  if (trimmed === "" && rule.optional) return null;
  const value = /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
  if (Number.isSafeInteger(value) && value >= rule.min && value <= rule.max) return null;
  return `${rule.label} must be a number from ${rule.min} to ${rule.max}${rule.unit ?? ""}`;
}

// The number a box holds: null for an empty optional box, undefined while it holds no valid number.
export function numberValue(field: NumberField, text: string): number | null | undefined {
  if (numberProblem(field, text) !== null) return undefined;
  return text.trim() === "" ? null : Number(text.trim());
}

// The boxes the form shows now, with the text each holds (typed, or the stored value).
export function shownNumbers(form: EditorForm): Partial<Record<NumberField, string>> {
  const input = form.input;
  const typed = form.texts.numbers ?? {};
  const text = (field: NumberField, value: number | null | undefined) => typed[field] ?? (value === null || value === undefined ? "" : String(value));
  const protocols = input.protocols ?? [];
  const ssh = input.ssh_options as SshOptions | null | undefined;
  const consoleOptions = input.console_options;
  const out: Partial<Record<NumberField, string>> = { port: text("port", input.port), keepalive_secs: text("keepalive_secs", ssh?.keepalive_secs) };
  if (protocols.includes("ftp")) out.ftp_port = text("ftp_port", input.ftp_port);
  if (protocols.includes("rdp")) out.rdp_port = text("rdp_port", input.rdp_port);
  if (protocols.includes("vnc")) out.vnc_port = text("vnc_port", input.vnc_port);
  if (protocols.includes("telnet")) out.telnet_port = text("telnet_port", consoleOptions?.telnet_port);
  if (protocols.includes("serial") && consoleOptions?.serial) out.baud_rate = text("baud_rate", consoleOptions.serial.baud_rate);
  if (ssh?.proxy) out.proxy_port = text("proxy_port", ssh.proxy.port);
  return out;
}

// Every problem of the form at once, by field: what the backend would refuse, said at the field.
// `given`: the values an identity or a folder gives, which the form may leave empty.
export function editorProblems(form: EditorForm, given: { username: boolean; environment: boolean } = { username: false, environment: false }): Record<string, string> {
  const problems: Record<string, string> = {};
  const name = form.input.name.trim();
  if (name === "") problems.name = "Name is required";
  else if ([...name].length > NAME_LIMIT) problems.name = `Name is at most ${NAME_LIMIT} characters (now ${[...name].length})`;
  if (form.input.host.trim() === "") problems.host = "Host is required";
  if ((form.input.username ?? "").trim() === "" && !given.username) problems.username = "Username is required";
  if ((form.input.environment ?? "").trim() === "" && !given.environment) problems.environment = "Environment is required";
  for (const [field, text] of Object.entries(shownNumbers(form)) as [NumberField, string][]) {
    const problem = numberProblem(field, text);
    if (problem) problems[field] = problem;
  }
  return problems;
}

// The other saved server of the same name, if any: two may share a name, but not by accident.
export function sameName(form: EditorForm, servers: readonly Pick<Server, "id" | "name">[]): string | null {
  const name = form.input.name.trim().toLowerCase();
  if (name === "") return null;
  const other = servers.find((s) => s.id !== form.input.id && s.name.trim().toLowerCase() === name);
  return other ? `Another server is named ${other.name}` : null;
}

export function emptyInput(): EditorForm["input"] {
  return {
    id: null,
    name: "",
    host: "",
    port: 22,
    ftp_port: null,
    rdp_port: null,
    vnc_port: null,
    anydesk_id: null,
    username: "",
    protocols: ["ssh"],
    auth_type: "key",
    private_key_path: null,
    tags: [],
    group_name: null,
    environment: "dev",
    notes: null,
    ssh_options: { ...DEFAULT_SSH_OPTIONS },
    console_options: { telnet_port: null, serial: null },
    appearance: { icon: null, color: null },
    monitoring_links: {},
  };
}

export function formFromServer(server: Server, links: ServerLinksInput): EditorForm {
  const input: EditorForm["input"] = {
    id: server.id,
    name: server.name,
    host: server.host,
    port: server.port,
    ftp_port: server.ftp_port,
    rdp_port: server.rdp_port,
    vnc_port: server.vnc_port,
    anydesk_id: server.anydesk_id,
    username: server.username,
    protocols: [...server.protocols],
    auth_type: server.auth_type,
    private_key_path: server.private_key_path,
    tags: [...server.tags],
    group_name: server.group_name,
    environment: server.environment,
    notes: server.notes,
    ssh_options: structuredClone(server.ssh_options),
    console_options: structuredClone(server.console_options),
    appearance: { ...server.appearance },
    monitoring_links: { ...server.monitoring_links },
  };
  const stored = { identity_id: links.identity_id, overrides: [...links.overrides] };
  return { input, links: { ...stored, overrides: [...stored.overrides] }, storedLinks: stored, password: "", proxyPassword: "", route: null, storedRoute: null, origin: null, texts: {} };
}

export function newForm(draft: Partial<ServerInputIn> = {}, links?: ServerLinksInput, origin?: string): EditorForm {
  const stored = links ? { identity_id: links.identity_id ?? null, overrides: [...(links.overrides ?? [])] } : { identity_id: null, overrides: [] };
  return {
    input: { ...emptyInput(), ...draft, id: null },
    links: { ...stored, overrides: [...stored.overrides] },
    storedLinks: stored,
    password: "",
    proxyPassword: "",
    route: [],
    storedRoute: [],
    origin: origin ?? null,
    texts: {},
  };
}

// "Keep my value" for one field: the override is set, or dropped.
export function setKeep(form: EditorForm, field: Inherited, keep: boolean): EditorForm {
  const set = new Set(form.links.overrides);
  if (keep) set.add(field);
  else set.delete(field);
  return { ...form, links: { ...form.links, overrides: [...set].sort() } };
}

// A value typed over one that a folder or the identity gives becomes the server's own: without
// the override the save would take the given value again.
export function keepTyped(form: EditorForm, field: Inherited, sources: Record<Inherited, HintSource>): EditorForm {
  return sources[field].kind === "own" ? form : setKeep(form, field, true);
}

export function setIdentity(form: EditorForm, identityId: string | null): EditorForm {
  return { ...form, links: { ...form.links, identity_id: identityId } };
}

export function tagsFromText(text: string): string[] {
  const out: string[] = [];
  for (const t of text.split(",").map((x) => x.trim())) if (t !== "" && !out.includes(t)) out.push(t);
  return out;
}

// "NAME=value" lines; blank lines are skipped, a line without "=" is a name with an empty value.
export function envVarsFromText(text: string): { name: string; value: string }[] {
  return text
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => {
      const at = l.indexOf("=");
      return at < 0 ? { name: l.trim(), value: "" } : { name: l.slice(0, at).trim(), value: l.slice(at + 1) };
    });
}

export interface SaveCall {
  input: ServerInputIn;
  links: ServerLinksInput;
}

// The arguments of server_save. The password goes as `secret` only when typed; left empty, the
// stored password stays.
export function saveArgs(form: EditorForm): SaveCall {
  const input: ServerInputIn = { ...form.input };
  if (!input.group_name || input.group_name.trim() === "") input.group_name = null;
  if (form.password !== "") input.secret = form.password;
  return { input, links: { identity_id: form.links.identity_id, overrides: [...form.links.overrides].sort() } };
}

// A password this short cannot be told apart from ordinary text, so logs and recordings cannot
// hide it.
export function passwordTooShort(password: string): boolean {
  return password !== "" && utf8(password).length < SHORT_PASSWORD_BYTES;
}

export function routeChanged(form: EditorForm): boolean {
  if (form.route === null) return false;
  const before = form.storedRoute ?? [];
  return form.route.length !== before.length || form.route.some((id, i) => id !== before[i]);
}

// Where a refusal's message goes: beside the field its context names, or at the top.
export function errorField(error: CommandError | null): string | null {
  if (!error) return null;
  const field = error.context.field;
  return field && field !== "server" ? field : null;
}

// ---- bulk edit ----

export const BULK_LIMIT = 5000;
export const BULK_LIMIT_TEXT = "a bulk edit changes 1 to 5000 servers";

export interface Switched<T> {
  on: boolean;
  value: T;
}

export interface BulkForm {
  addTags: Switched<string>;
  removeTags: Switched<string>;
  folder: Switched<string>;
  environment: Switched<string>;
  port: Switched<string>;
  username: Switched<string>;
  identity: Switched<string>;
  route: Switched<string[]>;
  compression: Switched<boolean>;
  forwardAgent: Switched<boolean>;
  legacyAlgorithms: Switched<boolean>;
  keepalive: Switched<string>;
}

const off = <T>(value: T): Switched<T> => ({ on: false, value });

export function emptyBulkForm(): BulkForm {
  return {
    addTags: off(""),
    removeTags: off(""),
    folder: off(""),
    environment: off(""),
    port: off("22"),
    username: off(""),
    identity: off(""),
    route: off([]),
    compression: off(false),
    forwardAgent: off(false),
    legacyAlgorithms: off(false),
    keepalive: off(""),
  };
}

// The switched-on changes the backend would refuse, by change.
export function bulkProblems(form: BulkForm): Record<string, string> {
  const problems: Record<string, string> = {};
  if (form.port.on) {
    const problem = numberProblem("port", form.port.value);
    if (problem) problems.port = problem;
  }
  if (form.keepalive.on) {
    const problem = numberProblem("keepalive_secs", form.keepalive.value);
    if (problem) problems.keepalive = problem;
  }
  return problems;
}

// Only the switched-on changes; an empty folder takes the servers out of their folders, an
// empty identity unlinks them.
export function bulkEdit(form: BulkForm): BulkEditIn {
  const edit: BulkEditIn = {};
  if (form.addTags.on) edit.add_tags = tagsFromText(form.addTags.value);
  if (form.removeTags.on) edit.remove_tags = tagsFromText(form.removeTags.value);
  if (form.folder.on) edit.group_name = form.folder.value.trim();
  if (form.environment.on) edit.environment = form.environment.value.trim();
  if (form.port.on) edit.port = Number(form.port.value);
  if (form.username.on) edit.username = form.username.value.trim();
  if (form.identity.on) edit.identity_id = form.identity.value;
  if (form.route.on) edit.route = [...form.route.value];
  const ssh: NonNullable<BulkEditIn["ssh_options"]> = {};
  if (form.compression.on) ssh.compression = form.compression.value;
  if (form.forwardAgent.on) ssh.forward_agent = form.forwardAgent.value;
  if (form.legacyAlgorithms.on) ssh.legacy_algorithms = form.legacyAlgorithms.value;
  if (form.keepalive.on) ssh.keepalive_secs = form.keepalive.value.trim() === "" ? null : Number(form.keepalive.value);
  if (Object.keys(ssh).length > 0) edit.ssh_options = ssh;
  return edit;
}

export function bulkSummary(counts: { updated: number; managed: number }): string {
  const text = `${counts.updated} servers updated`;
  return counts.managed > 0 ? `${text}; ${counts.managed} managed by an organization left unchanged` : text;
}

// ---- delete ----

// Ten names, then "and N more".
export function namesText(names: readonly string[]): string {
  const shown = names.slice(0, 10).join(", ");
  return names.length > 10 ? `${shown} and ${names.length - 10} more` : shown;
}

export function rewriteSummary(report: { updated: string[]; failed: { name: string; message: string }[] }): string {
  const text = `${report.updated.length} servers updated`;
  return report.failed.length > 0 ? `${text}, ${report.failed.length} not updated` : text;
}
