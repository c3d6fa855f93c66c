// The Health snapshot's listening sockets, read from the lines `ss -tulpen` (or `ss -tuln`)
// printed on the server: one row per socket with its protocol, address, port and program, in
// place of the tool's own columns. A line that does not read as a socket is kept as it came.

export interface ListeningSocket {
  protocol: string;
  // "all addresses" for a wildcard, else the address as ss printed it (IPv6 without brackets).
  address: string;
  port: string;
  // "sshd (pid 812)", "sshd, systemd", or "" when ss could not name it (not root, or -tuln).
  program: string;
}

export type PortRow = { socket: ListeningSocket } | { raw: string };

const WILDCARDS = new Set(["*", "0.0.0.0", "[::]", "::", "[::]%lo"]);

// "users:(("sshd",pid=812,fd=3),("sshd",pid=900,fd=3))" to "sshd (pid 812, 900)".
function programOf(rest: string): string {
  const users = /users:\(\((.*)\)\)/.exec(rest);
  if (!users) return "";
  const byName = new Map<string, string[]>();
  for (const m of users[1]!.matchAll(/"((?:[^"\\]|\\.)*)",pid=(\d+)/g)) {
    const pids = byName.get(m[1]!) ?? [];
    if (!pids.includes(m[2]!)) pids.push(m[2]!);
    byName.set(m[1]!, pids);
  }
  return [...byName].map(([name, pids]) => `${name} (pid ${pids.join(", ")})`).join(", ");
}

// "0.0.0.0:22", "[::]:22", "127.0.0.53%lo:53", "*:68", "[fe80::1]%eth0:546" to address and port.
function splitLocal(local: string): { address: string; port: string } | null {
  const colon = local.lastIndexOf(":");
  if (colon <= 0 || colon === local.length - 1) return null;
  const port = local.slice(colon + 1);
  let address = local.slice(0, colon);
  if (port !== "*" && !/^\d+$/.test(port)) return null;
  if (WILDCARDS.has(address)) return { address: "all addresses", port };
  const zone = /^(.*?)(%[^\]]*)?$/.exec(address)!;
  address = zone[1]!;
  if (address.startsWith("[") && address.endsWith("]")) address = address.slice(1, -1);
  if (address === "::" || address === "0.0.0.0" || address === "*") return { address: "all addresses", port };
  return { address: address + (zone[2] ?? ""), port };
}

export function listeningRows(lines: readonly string[]): PortRow[] {
  const rows: PortRow[] = [];
  for (const line of lines) {
    const t = line.trim();
    if (t === "" || /^Netid\s/.test(t) || /^State\s/.test(t)) continue;
    const f = t.split(/\s+/);
    // Netid State Recv-Q Send-Q Local:Port Peer:Port [Process …]
    const local = f.length >= 6 && /^\d+$/.test(f[2]!) && /^\d+$/.test(f[3]!) ? splitLocal(f[4]!) : null;
    if (!local) {
      rows.push({ raw: t });
      continue;
    }
    rows.push({ socket: { protocol: f[0]!, ...local, program: programOf(f.slice(6).join(" ")) } });
  }
  return rows;
}
