// The SFTP pane's changing operations: the inline name row (New folder, New file, Rename,
// Duplicate) with Replace after its question, moves by drag, the delete dialog, Download to… and
// Upload a file here…, and the Permissions dialog. Each calls its command, shows a refusal as
// the backend gave it and lists the pane again. The context menu's items are a list others may
// add to.
import type { Server } from "@klv/commands";
import type { Client } from "../../../bridge/client";
import { CommandError, decodeError } from "../../../bridge/errors";
import type { FileEntry } from "../backend";
import { opensAsFolder, remoteJoin } from "../listing";
import type { PaneModel } from "../pane";
import { isProduction } from "../../../components/server_filter";
import { duplicateName, isAlreadyExists, remoteDeleteQuestion, renameSelection, replaceQuestion, typedNameRefusal, type RemoteDeleteQuestion } from "./names";
import { PermissionsModel } from "./permissions";
import { Notifier } from "../../../components/page_model";

export interface OpsHost {
  toast(kind: "info" | "success" | "error", text: string, error?: CommandError): void;
  fail(error: unknown): void;
  track<T>(label: string, work: Promise<T>): Promise<T>;
}

export type InlineKind = "folder" | "file" | "rename" | "duplicate";

export interface InlineAsk {
  kind: InlineKind;
  name: string;
  // The entry renamed or duplicated.
  source: FileEntry | null;
  selection: [number, number];
  busy: boolean;
  error: CommandError | null;
  // The rename's "{T} already exists": Replace resends with overwrite.
  replace: { from: string; to: string; question: string } | null;
}

export interface DeleteAsk {
  paths: string[];
  question: RemoteDeleteQuestion;
  typed: string;
  busy: boolean;
  error: CommandError | null;
}

export interface PermissionsAsk {
  model: PermissionsModel | null;
  loading: boolean;
  busy: boolean;
  error: CommandError | null;
  // The question before a tree is changed, once asked.
  asking: boolean;
}

// An item of the SFTP pane's context menu.
export interface MenuContext {
  ops: RemoteOps;
  pane: PaneModel;
  selected: FileEntry[];
  server: Server | null;
}
export interface MenuItem {
  id: string;
  label: string;
  shortcut?: string;
  enabled(ctx: MenuContext): boolean;
  run(ctx: MenuContext): void;
}

const one = (ctx: MenuContext) => ctx.selected.length === 1;
const some = (ctx: MenuContext) => ctx.selected.length > 0;
const aFile = (ctx: MenuContext) => one(ctx) && !opensAsFolder(ctx.selected[0]!);

const ITEMS: MenuItem[] = [
  { id: "new-folder", label: "New folder", shortcut: "F7", enabled: () => true, run: (c) => c.ops.startInline("folder") },
  { id: "new-file", label: "New file", shortcut: "Shift+F4", enabled: () => true, run: (c) => c.ops.startInline("file") },
  { id: "rename", label: "Rename", shortcut: "F2", enabled: one, run: (c) => c.ops.startInline("rename") },
  { id: "duplicate", label: "Duplicate", shortcut: "Ctrl+D", enabled: one, run: (c) => c.ops.startInline("duplicate") },
  { id: "download-to", label: "Download to…", enabled: aFile, run: (c) => void c.ops.downloadTo() },
  { id: "upload-here", label: "Upload a file here…", enabled: () => true, run: (c) => void c.ops.uploadHere() },
  { id: "permissions", label: "Permissions…", shortcut: "Alt+Enter", enabled: one, run: (c) => void c.ops.openPermissions() },
  { id: "delete", label: "Delete", shortcut: "Delete", enabled: some, run: (c) => c.ops.askDelete() },
];

// The menu's items in their order; an item added with the id of one there replaces it.
export function remoteMenuItems(): readonly MenuItem[] {
  return ITEMS;
}
export function addRemoteMenuItem(item: MenuItem, before?: string): void {
  const at = ITEMS.findIndex((i) => i.id === item.id);
  if (at >= 0) ITEMS.splice(at, 1);
  const to = before === undefined ? -1 : ITEMS.findIndex((i) => i.id === before);
  if (to < 0) ITEMS.push(item);
  else ITEMS.splice(to, 0, item);
}

export class RemoteOps extends Notifier {
  inline: InlineAsk | null = null;
  deleting: DeleteAsk | null = null;
  permissions: PermissionsAsk | null = null;
  menu: { x: number; y: number } | null = null;

  constructor(
    private readonly client: Client,
    private readonly host: OpsHost,
    private readonly pane: () => PaneModel | null,
    private readonly server: () => Server | null,
  ) {
    super();
  }

  private get serverId(): string | null {
    return this.server()?.id ?? null;
  }
  private selected(): FileEntry[] {
    return this.pane()?.selected() ?? [];
  }
  menuContext(): MenuContext | null {
    const pane = this.pane();
    return pane && { ops: this, pane, selected: this.selected(), server: this.server() };
  }

  openMenu(x: number, y: number): void {
    this.menu = { x, y };
    this.changed();
  }
  closeMenu(): void {
    if (!this.menu) return;
    this.menu = null;
    this.changed();
  }

  // ---- the inline name row ----

  startInline(kind: InlineKind): void {
    const pane = this.pane();
    if (!pane || pane.location === null) return;
    let source: FileEntry | null = null;
    let name = "";
    if (kind === "rename" || kind === "duplicate") {
      const chosen = this.selected();
      if (chosen.length !== 1) return;
      source = chosen[0]!;
      name = kind === "rename" ? source.name : duplicateName(source.name, pane.entries.map((e) => e.name));
    }
    const selection = kind === "rename" && source ? renameSelection(source.name, opensAsFolder(source)) : ([0, name.length] as [number, number]);
    this.inline = { kind, name, source, selection, busy: false, error: null, replace: null };
    this.menu = null;
    this.changed();
  }
  setInlineName(name: string): void {
    if (!this.inline) return;
    this.inline = { ...this.inline, name, error: null, replace: null };
    this.changed();
  }
  cancelInline(): void {
    this.inline = null;
    this.changed();
  }

  async submitInline(): Promise<boolean> {
    const ask = this.inline;
    const pane = this.pane();
    const serverId = this.serverId;
    if (!ask || ask.busy || !pane || pane.location === null || !serverId) return false;
    const folder = pane.location;
    const target = remoteJoin(folder, ask.name);
    if (ask.kind === "rename" && ask.source && ask.name === ask.source.name) {
      this.cancelInline();
      return true;
    }
    const refused = typedNameRefusal(ask.name);
    if (refused) {
      this.inline = { ...ask, error: new CommandError("validation.invalid_value", refused, null, false, { field: "path" }), replace: null };
      this.changed();
      return false;
    }
    this.inline = { ...ask, busy: true, error: null, replace: null };
    this.changed();
    try {
      if (ask.kind === "folder" || ask.kind === "file") {
        await this.client.call("sftp_create", { serverId, path: target, folder: ask.kind === "folder" });
      } else if (ask.kind === "rename") {
        await this.client.call("sftp_rename", { serverId, from: pane.pathOf(ask.source!.name), to: target, overwrite: false });
      } else {
        const from = pane.pathOf(ask.source!.name);
        // No command stops a duplicate: it shows in the status line until it answers.
        await this.host.track(`Duplicating ${ask.source!.name}`, this.client.call("sftp_duplicate", { serverId, from, to: target }));
      }
    } catch (e) {
      const error = decodeError(e);
      const replace =
        ask.kind === "rename" && isAlreadyExists(error.message) ? { from: pane.pathOf(ask.source!.name), to: target, question: replaceQuestion(ask.name) } : null;
      if (this.inline) this.inline = { ...this.inline, busy: false, error, replace };
      this.changed();
      return false;
    }
    this.inline = null;
    this.changed();
    await pane.refresh();
    pane.cursorTo(ask.name);
    return true;
  }

  async confirmReplace(): Promise<boolean> {
    const ask = this.inline;
    const serverId = this.serverId;
    const pane = this.pane();
    if (!ask?.replace || !serverId || !pane) return false;
    this.inline = { ...ask, busy: true };
    this.changed();
    try {
      await this.client.call("sftp_rename", { serverId, from: ask.replace.from, to: ask.replace.to, overwrite: true });
    } catch (e) {
      if (this.inline) this.inline = { ...this.inline, busy: false, error: decodeError(e), replace: null };
      this.changed();
      return false;
    }
    this.inline = null;
    this.changed();
    await pane.refresh();
    return true;
  }

  // Rows dragged onto a folder of the same pane move into it, each under its own name.
  async move(names: readonly string[], folder: string): Promise<void> {
    const pane = this.pane();
    const serverId = this.serverId;
    if (!pane || !serverId) return;
    for (const name of names) {
      const from = pane.pathOf(name);
      if (from === folder) continue;
      try {
        await this.client.call("sftp_rename", { serverId, from, to: remoteJoin(folder, name), overwrite: false });
      } catch (e) {
        this.host.fail(e);
        break;
      }
    }
    await pane.refresh();
  }

  // ---- delete ----

  askDelete(): void {
    const pane = this.pane();
    const chosen = this.selected();
    if (!pane || chosen.length === 0) return;
    const server = this.server();
    this.deleting = {
      paths: chosen.map((e) => pane.pathOf(e.name)),
      question: remoteDeleteQuestion(
        chosen.map((e) => e.name),
        server?.name ?? "the server",
        isProduction(server?.environment),
      ),
      typed: "",
      busy: false,
      error: null,
    };
    this.menu = null;
    this.changed();
  }
  setDeleteWord(typed: string): void {
    if (!this.deleting) return;
    this.deleting = { ...this.deleting, typed };
    this.changed();
  }
  cancelDelete(): void {
    this.deleting = null;
    this.changed();
  }
  async confirmDelete(): Promise<boolean> {
    const ask = this.deleting;
    const serverId = this.serverId;
    const pane = this.pane();
    if (!ask || ask.busy || !serverId || !pane) return false;
    if (ask.question.word !== null && ask.typed !== ask.question.word) return false;
    this.deleting = { ...ask, busy: true, error: null };
    this.changed();
    let ok = true;
    try {
      await this.host.track("Deleting", this.client.call("sftp_delete", { serverId, remotePaths: ask.paths }));
      this.deleting = null;
    } catch (e) {
      ok = false;
      this.deleting = { ...ask, busy: false, error: decodeError(e) };
    }
    this.changed();
    // What stayed, or went in part, shows in the listing.
    await pane.refresh();
    return ok;
  }

  // ---- one file to or from this computer ----

  async downloadTo(): Promise<void> {
    const pane = this.pane();
    const serverId = this.serverId;
    const chosen = this.selected();
    if (!pane || !serverId || chosen.length !== 1) return;
    const entry = chosen[0]!;
    try {
      const localPath = await this.client.saveFile({ title: "Download to", suggestedName: entry.name });
      if (localPath === null) return;
      await this.client.call("sftp_download", { serverId, remotePath: pane.pathOf(entry.name), localPath });
      this.host.toast("success", `Downloaded ${entry.name} to ${localPath}`);
    } catch (e) {
      this.host.fail(e);
    }
  }

  async uploadHere(): Promise<void> {
    const pane = this.pane();
    const serverId = this.serverId;
    if (!pane || !serverId || pane.location === null) return;
    const remoteDir = pane.location;
    try {
      const localPath = await this.client.openFile({ title: "Upload a file here" });
      if (localPath === null) return;
      await this.client.call("sftp_upload", { serverId, localPath, remoteDir });
      this.host.toast("success", `Uploaded ${localPath} to ${remoteDir}`);
    } catch (e) {
      this.host.fail(e);
    }
    await pane.refresh();
  }

  // ---- permissions ----

  async openPermissions(): Promise<void> {
    const pane = this.pane();
    const serverId = this.serverId;
    const chosen = this.selected();
    if (!pane || !serverId || chosen.length !== 1) return;
    const path = pane.pathOf(chosen[0]!.name);
    this.permissions = { model: null, loading: true, busy: false, error: null, asking: false };
    this.menu = null;
    this.changed();
    try {
      const [probe, stat] = await Promise.all([this.client.call("sftp_permissions_probe", { serverId, path }), this.client.call("sftp_stat", { serverId, path })]);
      if (!this.permissions) return;
      this.permissions = { ...this.permissions, loading: false, model: new PermissionsModel(path, stat, probe, this.server()?.environment ?? null) };
    } catch (e) {
      if (this.permissions) this.permissions = { ...this.permissions, loading: false, error: decodeError(e) };
    }
    this.changed();
  }
  // Calls fn on the model, then redraws.
  editPermissions(fn: (m: PermissionsModel) => void): void {
    const ask = this.permissions;
    if (!ask?.model) return;
    fn(ask.model);
    this.permissions = { ...ask, error: null, asking: false };
    this.changed();
  }
  async setRecursive(on: boolean): Promise<void> {
    const ask = this.permissions;
    const serverId = this.serverId;
    if (!ask?.model || !serverId) return;
    const model = ask.model;
    model.setRecursive(on);
    if (!model.recursive) return this.editPermissions(() => undefined);
    model.count = { state: "counting" };
    this.editPermissions(() => undefined);
    try {
      const n = await this.client.call("sftp_permissions_count", { serverId, path: model.path });
      if (model.recursive) model.count = { state: "done", n };
    } catch (e) {
      if (model.recursive) model.count = { state: "failed", error: decodeError(e) };
    }
    this.editPermissions(() => undefined);
  }
  closePermissions(): void {
    this.permissions = null;
    this.changed();
  }
  // Apply: a tree's change asks "Change {n} entries under {path}?" first.
  async applyPermissions(): Promise<boolean> {
    const ask = this.permissions;
    const serverId = this.serverId;
    const model = ask?.model;
    if (!ask || !model || ask.busy || !serverId || !model.canApply) return false;
    if (model.question && !ask.asking) {
      this.permissions = { ...ask, asking: true };
      this.changed();
      return false;
    }
    const change = model.change()!;
    this.permissions = { ...ask, busy: true, error: null, asking: false };
    this.changed();
    try {
      await this.host.track(`Changing the permissions of ${model.path}`, this.client.call("sftp_permissions_apply", { serverId, change }));
    } catch (e) {
      if (this.permissions) this.permissions = { ...this.permissions, busy: false, error: decodeError(e) };
      this.changed();
      return false;
    }
    this.permissions = null;
    this.changed();
    await this.pane()?.refresh();
    return true;
  }

  snapshot(): Record<string, unknown> {
    const m = this.permissions?.model;
    return {
      inline: this.inline && { kind: this.inline.kind, name: this.inline.name, busy: this.inline.busy, error: this.inline.error?.message ?? null, replace: this.inline.replace?.question ?? null },
      deleting: this.deleting && { paths: this.deleting.paths, text: this.deleting.question.text, word: this.deleting.question.word, error: this.deleting.error?.message ?? null, busy: this.deleting.busy },
      permissions: this.permissions && {
        loading: this.permissions.loading,
        error: this.permissions.error?.message ?? null,
        octal: m?.octal ?? null,
        ownerEnabled: m?.ownerEnabled ?? null,
        count: m ? (m.count.state === "done" ? m.count.n : m.count.state) : null,
        applyLabel: m?.applyLabel ?? null,
        asking: this.permissions.asking,
        busy: this.permissions.busy,
      },
      menu: this.menu !== null,
    };
  }
}
