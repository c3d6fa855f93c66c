// Files edited in a program outside the application, without the page: the watches list, read at
// load and after an unlock and replaced by every "external-edits" event; what each watch offers
// by its status; the answers to a conflict or a failure with what each does; and the question
// before a watch whose copy the server lacks is stopped.
import type { Resolve, WatchInfo } from "@klv/commands";
import type { Client } from "../../../bridge/client";
import { decodeError, type CommandError } from "../../../bridge/errors";
import { Notifier } from "../../../components/page_model";

export const NO_EDITOR_FIELD = "external_editor_path";
export const STOP_WARNING = "The local copy has changes the server does not have; they are deleted.";

export const RESOLVES: readonly { action: Resolve; label: string; what: string }[] = [
  { action: "overwrite", label: "Overwrite the server copy", what: "Uploads the local copy over the server's file without checking what changed there." },
  { action: "reload", label: "Reload from the server", what: "Replaces the local copy with the server's file; the local changes are lost." },
  { action: "retry", label: "Try again", what: "Uploads the local copy again, after checking that the server's file has not changed since the last sync." },
];

export type WatchAction = "open_again" | Resolve | "stop";

// Open again and Stop watching always; the three answers only while the watch waits for one.
export function watchActions(watch: WatchInfo): WatchAction[] {
  const waiting = watch.status.kind === "conflict" || watch.status.kind === "failed";
  return waiting ? ["open_again", "overwrite", "reload", "retry", "stop"] : ["open_again", "stop"];
}

// The question before stopping, or null when the watch stops at once.
export function stopQuestion(watch: WatchInfo): string | null {
  return watch.status.kind === "conflict" || watch.status.kind === "failed" ? STOP_WARNING : null;
}

export function statusText(watch: WatchInfo): string {
  return watch.status.kind === "failed" ? `failed: ${watch.status.message ?? ""}` : watch.status.kind;
}

// An open refused for want of an editor: the page offers Settings beside the message.
export function needsEditor(error: CommandError | null): boolean {
  return error !== null && error.context.field === NO_EDITOR_FIELD;
}

export class WatchStore extends Notifier {
  watches: WatchInfo[] = [];
  error: CommandError | null = null;
  // The refusal of the last open, with the path it was for.
  openError: { path: string; error: CommandError } | null = null;
  // The watch whose stop waits for the operator's answer.
  stopping: WatchInfo | null = null;
  // Whether the dock shows this list rather than the transfers.
  shown = false;
  private started = false;

  constructor(private readonly client: Client) {
    super();
  }

  start(): () => void {
    const off = this.client.on("external-edits", (list) => Array.isArray(list) && this.replace(list));
    if (!this.started) {
      this.started = true;
      void this.load();
    }
    return off;
  }

  async load(): Promise<void> {
    try {
      this.replace(await this.client.call("external_edits_list"));
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
      this.changed();
    }
  }

  replace(list: WatchInfo[]): void {
    this.watches = list;
    if (this.stopping && !list.some((w) => w.id === this.stopping!.id)) this.stopping = null;
    this.changed();
  }

  show(on: boolean): void {
    this.shown = on;
    this.changed();
  }

  // Opens a server file outside; the watch it answers with is in the list at once.
  async open(serverId: string, path: string, withEditor: boolean): Promise<WatchInfo | null> {
    try {
      const watch = await this.client.call("sftp_external_open", { serverId, path, withEditor });
      if (!this.watches.some((w) => w.id === watch.id)) this.watches = [...this.watches, watch];
      this.openError = null;
      this.changed();
      return watch;
    } catch (e) {
      this.openError = { path, error: decodeError(e) };
      this.changed();
      return null;
    }
  }
  dismissOpenError(): void {
    this.openError = null;
    this.changed();
  }

  async openAgain(watch: WatchInfo, withEditor: boolean): Promise<void> {
    await this.open(watch.server_id, watch.path, withEditor);
  }

  async resolve(id: string, action: Resolve): Promise<void> {
    try {
      await this.client.call("external_edit_resolve", { id, action });
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    }
    this.changed();
  }

  // Stops at once, or asks first when the copy holds what the server lacks.
  askStop(watch: WatchInfo): void {
    if (stopQuestion(watch) === null) {
      void this.stop(watch.id);
      return;
    }
    this.stopping = watch;
    this.changed();
  }
  cancelStop(): void {
    this.stopping = null;
    this.changed();
  }
  async confirmStop(): Promise<void> {
    const watch = this.stopping;
    this.stopping = null;
    if (watch) await this.stop(watch.id);
    else this.changed();
  }
  private async stop(id: string): Promise<void> {
    try {
      await this.client.call("external_edit_stop", { id });
      this.watches = this.watches.filter((w) => w.id !== id);
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    }
    this.changed();
  }

  // What the window tests read.
  snapshot(): { watches: WatchInfo[]; openError: { path: string; message: string; field: string | null } | null; stopping: string | null; shown: boolean } {
    return {
      watches: this.watches,
      openError: this.openError ? { path: this.openError.path, message: this.openError.error.message, field: this.openError.error.context.field ?? null } : null,
      stopping: this.stopping?.id ?? null,
      shown: this.shown,
    };
  }
}

// One list per window, that is per client.
const stores = new WeakMap<Client, WatchStore>();
export function watchStore(client: Client): WatchStore {
  let store = stores.get(client);
  if (!store) stores.set(client, (store = new WatchStore(client)));
  return store;
}
