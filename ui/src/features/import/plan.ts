// The logic of an inventory import, kept out of the wizard's components: which saved server a
// candidate matches, the input a new candidate is saved with, what choosing a row brings along
// (its bastions), and the run itself in its fixed order (new servers bastions first, their routes,
// the updates, and last the batch record of the servers this import created).
import type { ImportCandidate, ImportPreview, InventoryFormat, Server, ServerInputIn, ServerLinksInputIn, SshOptions } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError } from "../../bridge/errors";
import { countBucket, report } from "../../components/telemetry";

export type RowAction = "add" | "update" | "skip";

export interface ImportOptions {
  // "Import into folder": each candidate's folder goes below this one.
  folder: string;
  // For candidates that name no user, and no environment.
  username: string;
  environment: string;
}

export const DEFAULT_OPTIONS: ImportOptions = { folder: "", username: "root", environment: "dev" };

// The source texts of the formats, for the summary of a batch ("3 servers from a CSV inventory").
export const FORMAT_SOURCE: Record<InventoryFormat, string> = {
  csv: "a CSV inventory",
  putty: "PuTTY",
  winscp: "WinSCP",
  mremoteng: "mRemoteNG",
  rdcman: "Remote Desktop Connection Manager",
  rdm: "Remote Desktop Manager",
  mobaxterm: "MobaXterm",
  termius: "Termius",
  royalts: "Royal TS",
  ansible: "an Ansible inventory",
  aws: "AWS EC2",
  azure: "Azure",
  gcp: "Google Cloud",
  digitalocean: "DigitalOcean",
  tailscale: "Tailscale",
  klvservers: "a Kelvantrim servers file",
  ssh_config: "OpenSSH config",
};

// The words under the count of a preview that left entries out (past the cap of one import), or
// null when it left none out.
export function leftOutNote(count: number | undefined): string | null {
  if (!count || count <= 0) return null;
  const what = count === 1 ? "1 more entry of the file was" : `${count} more entries of the file were`;
  return `${what} left out: one import takes at most 2000 servers. Split the file to import the rest.`;
}

export function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

// The port a saved server has for the candidate's protocol.
function portFor(server: Server, protocol: string): number | null {
  switch (protocol) {
    case "ssh":
      return server.port;
    case "rdp":
      return server.rdp_port;
    case "vnc":
      return server.vnc_port;
    case "telnet":
      return server.console_options?.telnet_port ?? null;
    default:
      return null;
  }
}

// The saved server a candidate would update: the same host (ASCII letters without case), the same
// port for its protocol and the same user name, unless the candidate names none.
export function findMatch(candidate: ImportCandidate, servers: readonly Server[]): Server | null {
  const host = asciiLower(candidate.host.trim());
  if (host === "") return null;
  for (const s of servers) {
    if (asciiLower(s.host.trim()) !== host) continue;
    if (portFor(s, candidate.protocol) !== candidate.port) continue;
    if (candidate.username !== "" && s.username !== candidate.username) continue;
    return s;
  }
  return null;
}

function joinFolder(parent: string, own: string | null): string | null {
  const base = parent.trim().replace(/^\/+|\/+$/g, "");
  const child = (own ?? "").trim().replace(/^\/+|\/+$/g, "");
  if (base === "") return child === "" ? null : child;
  return child === "" ? base : `${base}/${child}`;
}

// Whether a profile's SSH options set anything a default profile does not.
export function setsSshOptions(options: Partial<SshOptions> | null | undefined): boolean {
  if (!options) return false;
  return (
    options.forward_agent === true ||
    (options.keepalive_secs ?? null) !== null ||
    !!options.startup_command ||
    !!options.certificate_path ||
    !!options.identity_agent ||
    !!options.pkcs11_provider ||
    (options.forward_x11 ?? null) !== null ||
    options.legacy_algorithms === true ||
    options.compression === true ||
    (options.env_vars?.length ?? 0) > 0 ||
    options.proxy !== undefined ||
    options.mosh === true ||
    !!options.vpn_profile ||
    options.external_password !== undefined
  );
}

// The folder a candidate lands in under the options.
export function targetFolder(candidate: ImportCandidate, options: ImportOptions): string | null {
  return joinFolder(options.folder, candidate.group_name);
}

// A new candidate as it is saved: the input the preview validated, with the options applied, and
// links that mark what the source itself set, so that folder defaults fill only the rest.
export function candidateInput(candidate: ImportCandidate, options: ImportOptions): { input: ServerInputIn; links: ServerLinksInputIn } {
  const p = candidate.protocol;
  const profile = candidate.profile;
  const input: ServerInputIn = {
    id: null,
    name: candidate.name,
    host: candidate.host,
    port: p === "ssh" ? candidate.port : 22,
    rdp_port: p === "rdp" ? candidate.port : null,
    vnc_port: p === "vnc" ? candidate.port : null,
    username: candidate.username !== "" ? candidate.username : options.username,
    protocols: [p],
    auth_type: "key",
    private_key_path: candidate.private_key_path,
    tags: [...candidate.tags],
    group_name: targetFolder(candidate, options),
    environment: candidate.environment ?? options.environment,
    notes: candidate.notes,
    console_options: p === "telnet" ? { telnet_port: candidate.port, serial: null } : null,
  };
  if (profile) {
    input.protocols = [...profile.protocols];
    input.port = profile.port;
    input.rdp_port = profile.rdp_port;
    input.vnc_port = profile.vnc_port;
    input.console_options = profile.console_options ?? null;
    input.ssh_options = profile.ssh_options;
  }
  const overrides: string[] = [];
  if (candidate.username !== "") overrides.push("username");
  if (input.port !== 22) overrides.push("port");
  if (candidate.environment) overrides.push("environment");
  if (setsSshOptions(profile?.ssh_options)) overrides.push("ssh_options");
  return { input, links: { identity_id: null, overrides: overrides.sort() } };
}

// ---- the rows of a preview ----

export interface Row {
  index: number;
  candidate: ImportCandidate;
  match: Server | null;
  // The user's own choice; `chosen` adds the bastions that chosen rows route through.
  picked: boolean;
  chosen: boolean;
  neededAsBastion: boolean;
  action: RowAction;
}

export function buildRows(preview: ImportPreview, servers: readonly Server[]): Row[] {
  const rows = preview.candidates.map((candidate, index): Row => {
    const match = candidate.problem === null ? findMatch(candidate, servers) : null;
    const ok = candidate.problem === null;
    return { index, candidate, match, picked: ok, chosen: ok, neededAsBastion: false, action: match ? "update" : "add" };
  });
  return derive(rows);
}

// Every bastion of a chosen row (and theirs) is chosen too; a row with a problem never is.
function derive(rows: Row[]): Row[] {
  const needed = new Set<number>();
  const visit = (i: number) => {
    for (const hop of rows[i]?.candidate.route ?? []) {
      if (needed.has(hop) || !rows[hop]) continue;
      needed.add(hop);
      visit(hop);
    }
  };
  for (const r of rows) if (r.picked && r.candidate.problem === null) visit(r.index);
  return rows.map((r) => ({ ...r, neededAsBastion: needed.has(r.index), chosen: r.candidate.problem === null && (r.picked || needed.has(r.index)) }));
}

export function chooseRow(rows: Row[], index: number, picked: boolean): Row[] {
  const row = rows[index];
  if (!row || row.candidate.problem !== null) return rows;
  return derive(rows.map((r) => (r.index === index ? { ...r, picked } : r)));
}

export function setAction(rows: Row[], index: number, action: RowAction): Row[] {
  return rows.map((r) => (r.index === index && actionsOf(r).includes(action) ? { ...r, action } : r));
}

// The actions a row offers: a match may be updated, kept as it is or added as new; a bastion that
// matches may be updated or kept (its dependants then route through the saved server). "Keep as
// is" comes right after "Update existing", one arrow key away.
export function actionsOf(row: Row): RowAction[] {
  if (!row.match) return ["add"];
  return row.neededAsBastion ? ["update", "skip"] : ["update", "skip", "add"];
}

// ---- what an update changes ----

// Unicode White_Space, which the backend trims (String.prototype.trim also takes U+FEFF and
// leaves U+0085).
const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/;

export function trimWhiteSpace(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && WHITE_SPACE.test(text[start]!)) start++;
  while (end > start && WHITE_SPACE.test(text[end - 1]!)) end--;
  return text.slice(start, end);
}

// A folder path as the backend stores it: pieces trimmed, empty ones dropped.
export function normalFolder(path: string): string {
  return path
    .split("/")
    .map(trimWhiteSpace)
    .filter((p) => p !== "")
    .join("/");
}

export interface UpdateChanges {
  name: { from: string; to: string } | null;
  folder: { from: string | null; to: string } | null;
  tagsAdded: string[];
  notesAppended: boolean;
}

// What "Update existing" does to the matched server, as server_import_update merges it: a
// non-blank imported name and folder replace the saved ones, tags missing from the server are
// added, and the imported notes are appended unless the saved notes already hold them.
export function updateChanges(candidate: ImportCandidate, match: Server, options: ImportOptions): UpdateChanges {
  const name = trimWhiteSpace(candidate.name);
  const folder = normalFolder(targetFolder(candidate, options) ?? "");
  const tags = [...match.tags];
  const tagsAdded: string[] = [];
  for (const tag of candidate.tags)
    if (!tags.includes(tag)) {
      tags.push(tag);
      tagsAdded.push(tag);
    }
  // The imported notes end in a character that is not white space, so they are found in the
  // saved notes exactly when they are found in those notes without their trailing white space.
  const fresh = trimWhiteSpace(candidate.notes);
  const saved = match.notes ?? "";
  return {
    name: name !== "" && name !== match.name ? { from: match.name, to: name } : null,
    folder: folder !== "" && folder !== (match.group_name ?? "") ? { from: match.group_name, to: folder } : null,
    tagsAdded,
    notesAppended: fresh !== "" && !saved.includes(fresh),
  };
}

export function changesNothing(changes: UpdateChanges): boolean {
  return !changes.name && !changes.folder && changes.tagsAdded.length === 0 && !changes.notesAppended;
}

// ---- the run ----

export interface RowResult {
  index: number;
  kind: "added" | "updated" | "failed";
  serverId: string | null;
  message: string | null;
}

export interface RunCounts {
  added: number;
  updated: number;
  // Matched servers left as they were: nothing to change, or "Keep as is".
  unchanged: number;
  kept: number;
  failed: number;
}

export interface RunReport extends RunCounts {
  rows: RowResult[];
  // The new servers, recorded as one batch (null when nothing was added or the record failed).
  batchId: string | null;
  addedIds: string[];
  recordError: string | null;
}

// "3 added, 1 updated, 0 failed"; the servers left as they were are named when there are any.
export function summaryText(report: RunCounts): string {
  const parts = [`${report.added} added`, `${report.updated} updated`];
  if (report.unchanged > 0) parts.push(`${report.unchanged} unchanged`);
  if (report.kept > 0) parts.push(`${report.kept} kept as is`);
  parts.push(`${report.failed} failed`);
  return parts.join(", ");
}

// Rows to add, each after the bastions it routes through.
export function saveOrder(rows: readonly Row[]): number[] {
  const order: number[] = [];
  const placed = new Set<number>();
  const place = (i: number, path: Set<number>) => {
    if (placed.has(i) || path.has(i)) return;
    path.add(i);
    for (const hop of rows[i]?.candidate.route ?? []) if (rows[hop]?.chosen && rows[hop]!.action === "add") place(hop, path);
    placed.add(i);
    order.push(i);
  };
  for (const r of rows) if (r.chosen && r.action === "add") place(r.index, new Set());
  return order;
}

export async function runImport(
  client: Client,
  format: InventoryFormat,
  rows: readonly Row[],
  options: ImportOptions,
  progress: (done: number, total: number) => void = () => undefined,
): Promise<RunReport> {
  const adds = saveOrder(rows);
  // An update that would change nothing is not sent: the server stays as it is.
  const matched = rows.filter((r) => r.chosen && r.action === "update" && r.match);
  const unchanged = matched.filter((r) => changesNothing(updateChanges(r.candidate, r.match!, options))).length;
  const updates = matched.filter((r) => !changesNothing(updateChanges(r.candidate, r.match!, options))).map((r) => r.index);
  const kept = rows.filter((r) => r.chosen && r.action === "skip" && r.match).length;
  const total = adds.length + updates.length;
  let done = 0;
  const step = () => progress(++done, total);
  const results = new Map<number, RowResult>();
  // The saved server each row stands for: a new one, or the match it updates or skips to.
  const idOf = new Map<number, string>();
  for (const r of rows) if (r.chosen && r.action !== "add" && r.match) idOf.set(r.index, r.match.id);

  // 1. The new servers, bastions first.
  for (const i of adds) {
    const row = rows[i]!;
    const missing = row.candidate.route.find((hop) => !idOf.has(hop));
    if (missing !== undefined) {
      const hop = rows[missing];
      results.set(i, { index: i, kind: "failed", serverId: null, message: `its bastion ${hop?.candidate.name ?? missing} was not saved` });
      step();
      continue;
    }
    const { input, links } = candidateInput(row.candidate, options);
    try {
      const id = await client.call("server_save", { input, links });
      idOf.set(i, id);
      results.set(i, { index: i, kind: "added", serverId: id, message: null });
    } catch (e) {
      results.set(i, { index: i, kind: "failed", serverId: null, message: decodeError(e).message });
    }
    step();
  }
  // 2. Their routes, the candidates' indexes turned into the saved ids.
  for (const i of adds) {
    const row = rows[i]!;
    const result = results.get(i)!;
    if (result.kind !== "added" || row.candidate.route.length === 0) continue;
    try {
      await client.call("server_route_save", { serverId: result.serverId!, hops: row.candidate.route.map((hop) => idOf.get(hop)!) });
    } catch (e) {
      result.message = `Saved, but the route was not: ${decodeError(e).message}`;
    }
  }
  // 3. The updates of matching servers.
  for (const i of updates) {
    const row = rows[i]!;
    const c = row.candidate;
    try {
      await client.call("server_import_update", {
        id: row.match!.id,
        metadata: { name: c.name, tags: [...c.tags], group_name: targetFolder(c, options), notes: c.notes },
      });
      results.set(i, { index: i, kind: "updated", serverId: row.match!.id, message: null });
    } catch (e) {
      results.set(i, { index: i, kind: "failed", serverId: row.match!.id, message: decodeError(e).message });
    }
    step();
  }
  // 4. The batch: only the servers this import created, so that an undo never removes a server
  // that was there before. Last, so that the recorded stamps include the routes.
  const addedIds = adds.flatMap((i) => (results.get(i)?.kind === "added" ? [results.get(i)!.serverId!] : []));
  let batchId: string | null = null;
  let recordError: string | null = null;
  if (addedIds.length > 0) {
    try {
      batchId = await client.call("inventory_import_record", { format, serverIds: addedIds });
    } catch (e) {
      recordError = decodeError(e).message;
    }
  }
  const list = [...results.values()].sort((a, b) => a.index - b.index);
  const failed = list.filter((r) => r.kind === "failed").length;
  report("import_used", { format, count: countBucket(list.length - failed), success: failed === 0 && recordError === null ? "yes" : "no" });
  return {
    added: list.filter((r) => r.kind === "added").length,
    updated: list.filter((r) => r.kind === "updated").length,
    unchanged,
    kept,
    failed: list.filter((r) => r.kind === "failed").length,
    rows: list,
    batchId,
    addedIds,
    recordError,
  };
}

export function undoText(report: { removed: number; kept: number; failed: number }): string {
  return `${report.removed} removed, ${report.kept} kept because they changed since, ${report.failed} could not be removed`;
}
