// The shared library's logic: checked readers of what the shared-item commands answer, the words
// for the user's access levels, which actions an item offers, the texts of a runbook's version
// list and the publish choice between a new item and an update of a shared one of the same name.
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";
import { Notifier } from "../../components/page_model";

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Rec) : {});
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const strings = (v: unknown): string[] => list(v).flatMap((s) => (typeof s === "string" ? [s] : []));

export interface SharedVersion {
  number: number;
  author: string;
  created_at: string;
  plan_hash: string;
  content_yaml: string | null;
  restored_from: number | null;
}

export interface SharedItem {
  item_id: string;
  kind: "runbook" | "snippet";
  name: string;
  description: string;
  content: string;
  tags: string[];
  versions: SharedVersion[];
  permissions: string[];
}

export interface SharedLibrary {
  vault_id: string | null;
  permissions: string[];
}

export function readVersion(raw: unknown): SharedVersion | null {
  const v = rec(raw);
  const number = num(v.number);
  if (number === null) return null;
  return {
    number,
    author: str(v.author) ?? "",
    created_at: str(v.created_at) ?? "",
    plan_hash: str(v.plan_hash) ?? "",
    content_yaml: str(v.content_yaml),
    restored_from: num(v.restored_from),
  };
}

export function readItem(raw: unknown): SharedItem | null {
  const v = rec(raw);
  const id = str(v.item_id);
  const kind = str(v.kind);
  if (!id || (kind !== "runbook" && kind !== "snippet")) return null;
  return {
    item_id: id,
    kind,
    name: str(v.name) ?? "",
    description: str(v.description) ?? "",
    content: str(v.content) ?? "",
    tags: strings(v.tags),
    versions: list(v.versions).flatMap((x) => {
      const r = readVersion(x);
      return r ? [r] : [];
    }),
    permissions: strings(v.permissions),
  };
}

export function readItems(raw: unknown): SharedItem[] {
  return list(raw).flatMap((x) => {
    const r = readItem(x);
    return r ? [r] : [];
  });
}

export function readLibrary(raw: unknown): SharedLibrary {
  const v = rec(raw);
  return { vault_id: str(v.vault_id), permissions: strings(v.permissions) };
}

export { permissionWords } from "../../components/shared_items";

export interface ItemActions {
  copy: boolean;
  publish: boolean;
  remove: boolean;
  versions: boolean;
  restore: boolean;
  permissions: boolean;
}

// What an item offers: copying with "use", changes with "edit", the version list for a runbook
// anyone may view, and resource permissions for administrators.
export function itemActions(item: SharedItem, admin: boolean): ItemActions {
  const has = (l: string) => item.permissions.includes(l);
  const runbook = item.kind === "runbook";
  return {
    copy: has("use"),
    publish: has("edit"),
    remove: has("edit"),
    versions: runbook && item.permissions.length > 0,
    restore: runbook && has("edit"),
    permissions: admin && runbook,
  };
}

// The lines of one version as the list shows them (the time is rendered by the page).
export function versionFacts(v: SharedVersion): string[] {
  const out = [`version ${v.number}`, v.author || "unknown author"];
  if (v.plan_hash) out.push(`plan ${v.plan_hash.slice(0, 12)}`);
  if (v.restored_from !== null) out.push(`restored from version ${v.restored_from}`);
  if (v.content_yaml === null) out.push("YAML no longer kept");
  return out;
}

export function restoreQuestion(item: SharedItem, number: number): string {
  const next = (item.versions[0]?.number ?? 0) + 1;
  return `Make version ${number} current again? It is recorded as version ${next}.`;
}

export function removeQuestion(name: string, org: string): string {
  return `Remove ${name} from ${org}? Every member loses it at their next sync.`;
}

export function emptyLibraryLines(org: string, admin: boolean): string[] {
  const lines = [`Nothing is shared in ${org} yet.`];
  if (admin) lines.push("Publishing the first item creates the shared library.");
  return lines;
}

export { publishChoices, type PublishChoice } from "../../components/shared_items";

// The Organization screen's Shared library tab: one organisation at a time.
export class SharedLibraryModel extends Notifier {
  org: string | null = null;
  library: SharedLibrary | null = null;
  items: SharedItem[] | null = null;
  error: CommandError | null = null;
  notice: string | null = null;
  busy = false;

  constructor(private readonly client: Client) {
    super();
  }

  async choose(org: string): Promise<void> {
    this.org = org;
    this.library = null;
    this.items = null;
    this.notice = null;
    this.changed();
    await this.load();
  }

  async load(): Promise<void> {
    const org = this.org;
    if (!org) return;
    try {
      const [library, items] = await Promise.all([
        this.client.call("access_shared_library", { orgId: org }),
        this.client.call("access_shared_list", { orgId: org }),
      ]);
      if (this.org !== org) return;
      this.library = readLibrary(library);
      this.items = readItems(items);
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    }
    this.changed();
  }

  // One action at a time; its refusal is shown as the service or the backend gave it.
  private async act(run: () => Promise<string | null>): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.error = null;
    this.notice = null;
    this.changed();
    let ok = true;
    try {
      this.notice = await run();
    } catch (e) {
      this.error = decodeError(e);
      ok = false;
    }
    this.busy = false;
    this.changed();
    await this.load();
    return ok;
  }

  copy(item: SharedItem): Promise<boolean> {
    return this.act(async () => {
      await this.client.call("access_shared_duplicate", { orgId: this.org ?? "", itemId: item.item_id });
      return `${item.name} was copied into your library.`;
    });
  }
  publish(kind: SharedItem["kind"], localId: string, itemId: string | null): Promise<boolean> {
    return this.act(async () => {
      const shared = readItem(await this.client.call("access_shared_publish", { orgId: this.org ?? "", kind, localId, itemId }));
      return shared ? `${shared.name} is shared.` : null;
    });
  }
  restore(item: SharedItem, number: number): Promise<boolean> {
    return this.act(async () => {
      await this.client.call("access_shared_restore", { orgId: this.org ?? "", itemId: item.item_id, number });
      return `Version ${number} of ${item.name} is current again.`;
    });
  }
  remove(item: SharedItem): Promise<boolean> {
    return this.act(async () => {
      await this.client.call("access_shared_remove", { orgId: this.org ?? "", itemId: item.item_id });
      return `${item.name} was removed.`;
    });
  }

  snapshot(): Record<string, unknown> {
    return {
      org: this.org,
      library: this.library,
      items: this.items,
      error: this.error ? { code: this.error.code, message: this.error.message } : null,
      notice: this.notice,
      busy: this.busy,
    };
  }
}
