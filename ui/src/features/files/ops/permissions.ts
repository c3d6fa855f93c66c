// The Permissions dialog's model: the boxes and the octal field kept in step, the owner and group
// fields (only root may change them; Kelvantrim does not use sudo), "Apply to everything inside"
// with its count, and the production confirmation. Only what changed is sent.
import type { PermissionsProbe, RemoteStat } from "@klv/commands";
import type { CommandError } from "../../../bridge/errors";
import { isProduction } from "../../../components/server_filter";

export const COUNT_CAP = 100_001;
export const ONLY_ROOT = "only root can change the owner or group; Kelvantrim does not use sudo";
export const PRODUCTION_CONFIRMATION = "I confirm this change on a production server";

// The boxes in the order the dialog shows them: owner, group, others, then the special bits.
export const BOXES = [
  { who: "owner", what: "read", bit: 0o400 },
  { who: "owner", what: "write", bit: 0o200 },
  { who: "owner", what: "execute", bit: 0o100 },
  { who: "group", what: "read", bit: 0o040 },
  { who: "group", what: "write", bit: 0o020 },
  { who: "group", what: "execute", bit: 0o010 },
  { who: "others", what: "read", bit: 0o004 },
  { who: "others", what: "write", bit: 0o002 },
  { who: "others", what: "execute", bit: 0o001 },
  { who: "special", what: "set-user-id", bit: 0o4000 },
  { who: "special", what: "set-group-id", bit: 0o2000 },
  { who: "special", what: "sticky", bit: 0o1000 },
] as const;

export function octalText(mode: number): string {
  return (mode & 0o7777).toString(8).padStart(4, "0");
}
export function parseOctal(text: string): number | null {
  return /^[0-7]{3,4}$/.test(text) ? parseInt(text, 8) : null;
}

// "{n} entries", and "more than 100,000 entries" for the count's cap.
export function countLabel(n: number): string {
  if (n >= COUNT_CAP) return "more than 100,000 entries";
  return `${n.toLocaleString("en-US")} ${n === 1 ? "entry" : "entries"}`;
}

export type Count = { state: "idle" } | { state: "counting" } | { state: "done"; n: number } | { state: "failed"; error: CommandError };

export interface ChangeRequest {
  path: string;
  mode?: string;
  owner?: string;
  group?: string;
  recursive: boolean;
  production_confirmed: boolean;
}

export class PermissionsModel {
  readonly initialMode: number | null;
  mode: number;
  octal: string;
  owner: string;
  group: string;
  recursive = false;
  count: Count = { state: "idle" };
  confirmed = false;

  constructor(
    readonly path: string,
    readonly stat: Pick<RemoteStat, "kind" | "mode" | "permissions">,
    readonly probe: PermissionsProbe,
    readonly environment: string | null,
  ) {
    this.initialMode = stat.mode ? parseOctal(stat.mode) : null;
    this.mode = this.initialMode ?? 0;
    this.octal = this.initialMode === null ? "" : octalText(this.mode);
    this.owner = probe.owner ?? "";
    this.group = probe.group ?? "";
  }

  get isFolder(): boolean {
    return this.stat.kind === "dir";
  }
  get ownerEnabled(): boolean {
    return this.probe.root && this.probe.shell;
  }
  get ownerNote(): string | null {
    return this.ownerEnabled ? null : ONLY_ROOT;
  }
  // Recursion needs the server's shell.
  get recursionOffered(): boolean {
    return this.isFolder && this.probe.shell;
  }
  get octalValid(): boolean {
    return parseOctal(this.octal) !== null;
  }
  has(bit: number): boolean {
    return (this.mode & bit) !== 0;
  }
  toggle(bit: number): void {
    this.mode ^= bit;
    this.octal = octalText(this.mode);
  }
  setOctal(text: string): void {
    this.octal = text;
    const parsed = parseOctal(text);
    if (parsed !== null) this.mode = parsed;
  }
  setRecursive(on: boolean): void {
    this.recursive = on && this.recursionOffered;
    if (!this.recursive) this.count = { state: "idle" };
  }

  private ownerChanged(): boolean {
    return this.ownerEnabled && this.owner.trim() !== "" && this.owner.trim() !== (this.probe.owner ?? "");
  }
  private groupChanged(): boolean {
    return this.ownerEnabled && this.group.trim() !== "" && this.group.trim() !== (this.probe.group ?? "");
  }
  // The mode goes when it changed, and always for a whole tree (what is inside may differ).
  private modeSent(): boolean {
    return this.octalValid && (this.recursive || this.mode !== this.initialMode);
  }

  get needsConfirmation(): boolean {
    return isProduction(this.environment) && (this.recursive || this.ownerChanged() || this.groupChanged());
  }

  // What the dialog sends, or nothing when nothing would change.
  change(): ChangeRequest | null {
    const out: ChangeRequest = { path: this.path, recursive: this.recursive, production_confirmed: this.needsConfirmation && this.confirmed };
    if (this.modeSent()) out.mode = octalText(this.mode);
    if (this.ownerChanged()) out.owner = this.owner.trim();
    if (this.groupChanged()) out.group = this.group.trim();
    if (out.mode === undefined && out.owner === undefined && out.group === undefined) return null;
    return out;
  }

  get applyLabel(): string {
    if (this.recursive && this.count.state === "done") return `Apply to ${countLabel(this.count.n)}`;
    return "Apply";
  }
  // The question before a change of a whole tree.
  get question(): string | null {
    if (!this.recursive || this.count.state !== "done") return null;
    return `Change ${countLabel(this.count.n)} under ${this.path}?`;
  }
  get canApply(): boolean {
    if (this.change() === null) return false;
    if (this.octal !== "" && !this.octalValid) return false;
    if (this.recursive && this.count.state !== "done") return false;
    return !this.needsConfirmation || this.confirmed;
  }
}

// Where a refusal goes in the dialog: beside the field its context names.
export function refusalPlace(error: CommandError): "confirmation" | "owner" | "mode" | "general" {
  const field = error.context.field ?? "";
  if (field === "production_confirmed") return "confirmation";
  if (/ is not a valid (owner|group) name or id$/.test(error.message) || error.message.startsWith("only root can change")) return "owner";
  if (error.message.startsWith("chmod mode")) return "mode";
  return "general";
}
