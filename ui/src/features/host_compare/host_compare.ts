// The Compare hosts screen's logic: the request from the chosen servers and the three lists, and
// the grid set from the answer: one column per server, rows for the system, the kernel, each
// package, kernel parameter and file, then the units and ports that only some servers have. The
// kinds of missing values stay apart, and cells that differ are marked.
import type { HostCompareRequest, HostCompareResult, HostFacts, Server } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { handle } from "../../components/inventory_hub";
import { Notifier } from "../../components/page_model";

export const MIN_SERVERS = 2;
export const MAX_SERVERS = 5;

export function lines(text: string): string[] {
  return text.split("\n").map((l) => l.replace(/\r$/, ""));
}

export function compareRequest(serverIds: readonly string[], packages: string, sysctls: string, files: string): HostCompareRequest {
  return { serverIds: [...serverIds], packages: lines(packages), sysctls: lines(sysctls), files: lines(files) };
}

export interface Cell {
  // What the cell shows (a digest shortened) and what a copy takes (the whole text).
  text: string;
  full: string;
  // A missing value of some kind, shown apart from real values.
  missing: boolean;
}

export interface Row {
  key: string;
  group: "system" | "kernel" | "package" | "sysctl" | "file" | "unit" | "port";
  label: string;
  // One cell per server; null for a server without facts.
  cells: (Cell | null)[];
  differ: boolean;
}

export interface Grid {
  columns: { serverId: string; name: string; error: string | null }[];
  rows: Row[];
}

const value = (text: string): Cell => ({ text, full: text, missing: false });
const missing = (text: string): Cell => ({ text, full: text, missing: true });

function digestCell(result: string): Cell {
  if (result === "directory" || result === "missing" || result === "unreadable") return missing(result);
  return { text: result.length > 12 ? `${result.slice(0, 12)}…` : result, full: result, missing: false };
}

function differ(cells: (Cell | null)[]): boolean {
  const present = cells.filter((c): c is Cell => c !== null);
  return present.some((c) => c.full !== present[0]!.full || c.missing !== present[0]!.missing);
}

function sortedUnion(lists: (readonly string[] | null)[]): string[] {
  const all = new Set<string>();
  for (const l of lists) for (const x of l ?? []) all.add(x);
  return [...all].sort();
}

// The grid of an answer; `names` gives the servers' display names by id.
export function buildGrid(results: readonly HostCompareResult[], names: ReadonlyMap<string, string>, request: HostCompareRequest): Grid {
  const columns = results.map((r) => ({ serverId: r.serverId, name: names.get(r.serverId) ?? r.serverId, error: r.error }));
  const facts: (HostFacts | null)[] = results.map((r) => r.facts);
  const rows: Row[] = [];
  const add = (key: string, group: Row["group"], label: string, cell: (f: HostFacts) => Cell) => {
    const cells = facts.map((f) => (f ? cell(f) : null));
    rows.push({ key, group, label, cells, differ: differ(cells) });
  };
  add("system", "system", "System", (f) => (f.os === null ? missing("unknown") : value(f.os)));
  add("kernel", "kernel", "Kernel", (f) => (f.kernel === null ? missing("unknown") : value(f.kernel)));
  const wanted = (list: string[]) => [...new Set(list.map((x) => x.trim()).filter((x) => x !== ""))];
  for (const p of wanted(request.packages))
    add(`package:${p}`, "package", p, (f) => {
      if (Object.keys(f.packages).length === 0) return missing("no package manager");
      const v = f.packages[p];
      return v === undefined || v === null ? missing("not installed") : value(v);
    });
  for (const k of wanted(request.sysctls))
    add(`sysctl:${k}`, "sysctl", k, (f) => {
      if (!(k in f.sysctls)) return missing("unreadable");
      const v = f.sysctls[k];
      return v === null || v === undefined ? missing("no such key") : value(v);
    });
  for (const path of wanted(request.files)) add(`file:${path}`, "file", path, (f) => (path in f.files ? digestCell(f.files[path]!) : missing("unreadable")));
  const withFacts = facts.filter((f): f is HostFacts => f !== null);
  for (const unit of sortedUnion(withFacts.map((f) => f.units))) {
    if (withFacts.every((f) => f.units?.includes(unit))) continue;
    add(`unit:${unit}`, "unit", unit, (f) => (f.units === null ? missing("no systemd") : f.units.includes(unit) ? value("enabled") : missing("not enabled")));
  }
  for (const port of sortedUnion(withFacts.map((f) => f.ports))) {
    if (withFacts.every((f) => f.ports?.includes(port))) continue;
    add(`port:${port}`, "port", port, (f) => (f.ports === null ? missing("no ss or netstat") : f.ports.includes(port) ? value("listening") : missing("not listening")));
  }
  return { columns, rows };
}

export function visibleRows(grid: Grid, onlyDifferences: boolean): Row[] {
  return onlyDifferences ? grid.rows.filter((r) => r.differ) : grid.rows;
}

export function probingText(count: number): string {
  return `Probing ${count} server${count === 1 ? "" : "s"}…`;
}

export class HostCompareModel extends Notifier {
  selected: string[] = [];
  packages = "";
  sysctls = "";
  files = "";
  onlyDifferences = false;
  probing = false;
  error: CommandError | null = null;
  grid: Grid | null = null;

  constructor(readonly client: Client) {
    super();
  }

  set(change: Partial<Pick<HostCompareModel, "selected" | "packages" | "sysctls" | "files" | "onlyDifferences">>): void {
    Object.assign(this, change);
    this.changed();
  }

  toggle(id: string, on: boolean, order: readonly Server[]): void {
    const chosen = new Set(this.selected);
    if (on) chosen.add(id);
    else chosen.delete(id);
    this.set({ selected: order.filter((s) => chosen.has(s.id)).map((s) => s.id) });
  }

  async compare(servers: readonly Server[]): Promise<void> {
    if (this.probing) return;
    this.error = null;
    if (this.selected.length < MIN_SERVERS || this.selected.length > MAX_SERVERS) {
      this.error = new CommandError("validation.invalid_value", "choose 2 to 5 servers", null, false, { field: "serverIds" });
      this.changed();
      return;
    }
    const request = compareRequest(this.selected, this.packages, this.sysctls, this.files);
    this.probing = true;
    this.changed();
    try {
      const results = await this.client.call("host_compare", { request });
      this.grid = buildGrid(results, new Map(servers.map((s) => [s.id, s.name])), request);
    } catch (e) {
      this.error = decodeError(e);
    } finally {
      this.probing = false;
      this.changed();
    }
  }
}

let model: HostCompareModel | null = null;

export function hostCompareModel(client: Client): HostCompareModel {
  if (!model || model.client !== client) model = new HostCompareModel(client);
  return model;
}

// "Compare 3 servers…" from the Servers screen.
export function routeHostCompare(client: Client, openScreen: (id: "host_compare") => void): () => void {
  return handle("compareServers", ({ ids }) => {
    hostCompareModel(client).set({ selected: ids });
    openScreen("host_compare");
  });
}
