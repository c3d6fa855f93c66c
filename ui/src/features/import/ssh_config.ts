// The OpenSSH config source: the aliases the config names, each resolved with `ssh -G`, turned
// into candidates the page builds itself (the backend has no reader for this source), in the
// same shape as a file's preview so that the rest of the import is the same.
import type { ImportCandidate, ImportPreview } from "@klv/commands";
import type { Client } from "../../bridge/client";

export interface SshConfigOutput {
  code: number | null;
  stdout: string;
  stderr: string;
}

// The reply of ssh_config_list and ssh_config_resolve.
export function readSshConfigOutput(raw: unknown): SshConfigOutput {
  const r = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  return {
    code: typeof r.code === "number" ? r.code : null,
    stdout: typeof r.stdout === "string" ? r.stdout : "",
    stderr: typeof r.stderr === "string" ? r.stderr : "",
  };
}

// A pattern with a wildcard, a negation or a character class names no single host.
export function usableAlias(pattern: string): boolean {
  return pattern !== "" && !/[*?![]/.test(pattern);
}

// The listed patterns, each once, in the order found.
export function listedPatterns(output: SshConfigOutput): string[] {
  const seen = new Set<string>();
  for (const line of output.stdout.split("\n")) {
    const p = line.trim();
    if (p !== "") seen.add(p);
  }
  return [...seen];
}

// The home folder a config path lies in (".../home/.ssh/config" gives ".../home").
export function homeOf(configPath: string): string {
  const parts = configPath.split("/");
  return parts.slice(0, Math.max(1, parts.length - 2)).join("/") || "/";
}

function expandHome(path: string, home: string): string {
  return path.startsWith("~/") ? `${home.replace(/\/+$/, "")}/${path.slice(2)}` : path;
}

// The `key value` lines of `ssh -G`; keys lower-case as the client prints them.
function settings(stdout: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const line of stdout.split("\n")) {
    const at = line.indexOf(" ");
    if (at <= 0) continue;
    const key = line.slice(0, at).toLowerCase();
    const value = line.slice(at + 1).trim();
    (out.get(key) ?? out.set(key, []).get(key)!).push(value);
  }
  return out;
}

export const SSH_CONFIG_NOTE = "Imported from OpenSSH config.";
export const PROXY_COMMAND_NOTE = "Its OpenSSH config uses a ProxyCommand, which was not imported.";

interface Resolved {
  alias: string;
  output: SshConfigOutput;
}

// Candidates from the resolved aliases: bastions (ProxyJump entries that are other aliases of
// this import) come before the aliases that use them, and each candidate's route names them.
export function candidatesFromResolved(resolved: readonly Resolved[], home: string, keyPaths: readonly string[]): ImportPreview {
  const aliases = new Set(resolved.map((r) => r.alias));
  const known = new Set(keyPaths);
  interface Draft {
    alias: string;
    candidate: ImportCandidate;
    jumps: string[];
  }
  const drafts = new Map<string, Draft>();
  for (const { alias, output } of resolved) {
    const candidate: ImportCandidate = {
      name: alias,
      host: "",
      protocol: "ssh",
      port: 22,
      username: "",
      private_key_path: null,
      tags: ["ssh_config"],
      group_name: null,
      environment: null,
      notes: SSH_CONFIG_NOTE,
      problem: null,
      route: [],
      profile: null,
    };
    const jumps: string[] = [];
    if (output.code !== 0) {
      candidate.problem = `ssh -G failed: ${failureLine(output.stderr) ?? `exit code ${output.code ?? "none"}`}`;
    } else {
      const s = settings(output.stdout);
      const first = (key: string) => s.get(key)?.[0] ?? "";
      candidate.host = first("hostname");
      candidate.username = first("user");
      const port = Number.parseInt(first("port") || "22", 10);
      candidate.port = Number.isInteger(port) && port >= 1 && port <= 65535 ? port : 22;
      const key = (s.get("identityfile") ?? []).map((p) => expandHome(p, home)).find((p) => known.has(p));
      candidate.private_key_path = key ?? null;
      const proxyCommand = first("proxycommand");
      if (proxyCommand !== "" && !asciiNone(proxyCommand)) candidate.notes = `${SSH_CONFIG_NOTE} ${PROXY_COMMAND_NOTE}`;
      const jump = first("proxyjump");
      if (jump !== "" && !asciiNone(jump)) {
        for (const entry of jump.split(",").map((e) => e.trim()).filter((e) => e !== "")) {
          if (aliases.has(entry) && entry !== alias) jumps.push(entry);
          else {
            candidate.problem = `it uses ProxyJump ${entry}, which is not one of the imported aliases`;
            break;
          }
        }
      }
      if (candidate.problem === null && candidate.host === "") candidate.problem = "ssh -G printed no host name";
    }
    drafts.set(alias, { alias, candidate, jumps });
  }

  // Bastions first: each alias after the aliases it jumps through; a loop is a problem.
  const order: Draft[] = [];
  const placed = new Set<string>();
  const place = (d: Draft, path: string[]) => {
    if (placed.has(d.alias)) return;
    if (path.includes(d.alias)) {
      d.candidate.problem ??= `its ProxyJump chain loops through ${d.alias}`;
      return;
    }
    for (const j of d.jumps) place(drafts.get(j)!, [...path, d.alias]);
    if (placed.has(d.alias)) return;
    placed.add(d.alias);
    order.push(d);
  };
  for (const d of drafts.values()) place(d, []);
  const at = new Map(order.map((d, i) => [d.alias, i]));
  for (const d of order) d.candidate.route = d.jumps.flatMap((j) => (at.has(j) && at.get(j)! < at.get(d.alias)! ? [at.get(j)!] : []));
  // A candidate whose bastion cannot be imported cannot be either.
  for (const d of order) {
    if (d.candidate.problem !== null) continue;
    const bad = d.candidate.route.map((i) => order[i]!.candidate).find((c) => c.problem !== null);
    // The bastion is named by its alias, the name the config and the import list show.
    if (bad) d.candidate.problem = `its bastion ${bad.name} cannot be imported: ${bad.problem}`;
  }
  return { format: "ssh_config", candidates: order.map((d) => d.candidate), left_out: 0 };
}

// The line of a failed `ssh -G` that says what is wrong: ssh reports a bad option on its own
// line ("…/config line 3: Bad configuration option: foo") and ends with a summary that names
// none ("…/config: terminating, 1 bad configuration options"); without such a line, the last.
export function failureLine(stderr: string): string | undefined {
  const lines = stderr.split("\n").map((l) => l.trim()).filter((l) => l !== "");
  const named = lines.find((l) => /\bline \d+: /.test(l) || /\b(?:bad configuration|unsupported) option\b/i.test(l));
  return named ?? lines.filter((l) => !/: terminating, \d+ bad configuration options?$/.test(l)).pop() ?? lines[lines.length - 1];
}

function asciiNone(value: string): boolean {
  return value.toLowerCase() === "none";
}

// Runs `work` over `items` with at most `limit` at a time, keeping the items' order.
export async function limited<T, R>(items: readonly T[], limit: number, work: (item: T) => Promise<R>): Promise<R[]> {
  const out: R[] = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await work(items[i]!);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return out;
}

// The whole source: list, resolve four at a time, and build the candidates. A resolve refused
// by the backend (not a failed `ssh -G`, which is a reply) becomes that alias's problem.
export async function previewSshConfig(client: Client, configPath: string): Promise<{ preview: ImportPreview; patterns: string[] }> {
  const [listed, keys] = await Promise.all([client.call("ssh_config_list"), client.call("ssh_keys_list")]);
  const patterns = listedPatterns(readSshConfigOutput(listed));
  const keyPaths = Array.isArray(keys) ? keys.flatMap((k) => (typeof (k as { path?: unknown })?.path === "string" ? [(k as { path: string }).path] : [])) : [];
  const usable = patterns.filter(usableAlias);
  const resolved = await limited(usable, 4, async (alias) => {
    try {
      return { alias, output: readSshConfigOutput(await client.call("ssh_config_resolve", { alias })) };
    } catch (e) {
      return { alias, output: { code: null, stdout: "", stderr: e instanceof Error ? e.message : String(e) } };
    }
  });
  return { preview: candidatesFromResolved(resolved, homeOf(configPath), keyPaths), patterns };
}
