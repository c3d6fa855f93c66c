// AI Control's state in the window: the status (kept current by "ai-control://status"), the
// permissions, the monitor's last snapshot and the calls that change them. One copy per client,
// so that it outlives the screen and the lock screen. The token never reaches the page.
import type { ActivityEntry, AiControlMonitor, AiControlStatus, Permissions, PermissionsState } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";
import { timeAgo } from "../../components/dates";
import { Notifier } from "../../components/page_model";

export const DEFAULT_PORT = 47821;
export const MONITOR_EVERY_MS = 5000;
export type ModeWord = Permissions["read"];
export type ModeKey = "read" | "input" | "open" | "run" | "files" | "close";

export const ROWS: readonly { key: ModeKey; label: string }[] = [
  { key: "read", label: "Read servers, sessions and screens" },
  { key: "input", label: "Type into terminals" },
  { key: "open", label: "Open sessions" },
  { key: "run", label: "Run commands" },
  { key: "files", label: "List remote files" },
  { key: "close", label: "Close sessions" },
];
export const MODES: readonly { value: ModeWord; label: string }[] = [
  { value: "allow", label: "Allow" },
  { value: "ask", label: "Ask" },
  { value: "deny", label: "Deny" },
];
export const REGENERATE_QUESTION =
  "Agents using the current token are refused from their next request. Agents registered by Kelvantrim get the new token themselves.";

export function askEverything(): Permissions {
  return { read: "ask", input: "ask", open: "ask", run: "ask", files: "ask", close: "ask", production_always_ask: true, read_operator_sessions: false };
}

// The status line.
export function statusText(s: AiControlStatus | null, starting = false): string {
  if (starting) return "Starting…";
  if (!s) return "";
  if (s.error) return s.error;
  if (!s.enabled) return "Off";
  if (s.running) return `Listening on ${s.url}`;
  return "Not listening";
}

export function movedText(s: AiControlStatus | null): string | null {
  return s?.moved_from_port != null ? `Moved from port ${s.moved_from_port}, which was busy` : null;
}

// The registration line of the panel; none while a pass runs or AI Control is off.
export function registrationText(s: AiControlStatus | null): string | null {
  const c = s?.claude_code;
  if (!c) return null;
  if (c.state === "registered") return "Registered with Claude Code";
  if (c.state === "not_found") return "Claude Code was not found; install it or run the command below in a terminal where it is installed";
  return `Registration failed: ${c.detail ?? ""}`;
}

export const CONNECTION_NOTE =
  "This command registers the endpoint with Claude Code for your user. It reads the access token from a private file that exists while AI Control is on.";

export function keyringText(error: string | null): string | null {
  return error ? `The OS keyring could not be read, so every action asks: ${error}` : null;
}

export function clientText(m: AiControlMonitor, now: number = Date.now()): string {
  const c = m.client;
  if (!c) return "No client yet";
  const ago = timeAgo(c.last_seen_ms, now);
  if (!c.name) return `An unnamed client, last request ${ago}`;
  return `${c.name} ${c.version}`.trimEnd() + `, last request ${ago}`;
}

export function refusedText(m: AiControlMonitor): string | null {
  const r = m.refused;
  if (!r) return null;
  const why = r.last === "other_user" ? "another user" : "owner unknown";
  return `Refused ${r.count} connection${r.count === 1 ? "" : "s"} from other OS users (latest: ${why})`;
}

export const MAX_ACTIVITY = 200;

// The activity list (newest first) after one more line from the backend: a repeat that the
// backend folded into its newest line (same tool and session, the count grown) replaces that
// line; anything else comes first. At most 200 lines are kept.
export function foldActivity(list: readonly ActivityEntry[], entry: ActivityEntry): ActivityEntry[] {
  const newest = list[0];
  const folded = newest !== undefined && newest.tool === entry.tool && newest.session_id === entry.session_id && entry.count > newest.count;
  const next = folded ? [entry, ...list.slice(1)] : [entry, ...list];
  return next.slice(0, MAX_ACTIVITY);
}

// A port field's text as the backend reads it, or null when it is no whole number.
export function portOf(text: string): number | null {
  return /^\s*\d{1,5}\s*$/.test(text) ? Number(text.trim()) : null;
}

export class AiControlStore extends Notifier {
  status: AiControlStatus | null = null;
  permissions: Permissions | null = null;
  keyringError: string | null = null;
  monitor: AiControlMonitor | null = null;
  starting = false;
  busy = false;
  error: CommandError | null = null;

  constructor(private readonly client: Client) {
    super();
    client.on("ai-control://status", (s) => {
      this.statusEvents++;
      this.status = s;
      this.changed();
    });
    client.on("ai-control://activity", (entry) => {
      if (!this.monitor) return;
      this.monitor = { ...this.monitor, activity: foldActivity(this.monitor.activity, entry) };
      this.changed();
    });
    // Under WebDriver the tests read what the screen shows from here.
    if (typeof window === "undefined") return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    {
      Object.defineProperty((w.__klvTest ??= {}), "aiControl", {
        configurable: true,
        get: () => ({ status: this.status, permissions: this.permissions, keyringError: this.keyringError, monitor: this.monitor }),
      });
    }
  }

  private async run<T>(work: () => Promise<T>): Promise<T | null> {
    this.busy = true;
    this.error = null;
    this.changed();
    try {
      return await work();
    } catch (e) {
      this.error = decodeError(e);
      return null;
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  async load(): Promise<void> {
    await this.run(async () => {
      this.status = await this.client.call("ai_control_status");
      this.changed();
      this.takePermissions(await this.client.call("ai_control_permissions_get"));
    });
  }

  private takePermissions(p: PermissionsState): void {
    this.permissions = p.permissions;
    this.keyringError = p.keyring_error;
  }

  // The switch; switching on may wait for the keyring (its refusal then shows as text).
  async setEnabled(enabled: boolean): Promise<boolean> {
    this.starting = enabled;
    const s = await this.configured(() => this.client.call("ai_control_configure", { enabled, port: null }));
    this.starting = false;
    this.changed();
    return s !== null;
  }

  // A reply holds the status from when the command ended; a registration pass it started may
  // have announced its outcome while the reply was on its way, and that outcome stands.
  private statusEvents = 0;
  private async configured(call: () => Promise<AiControlStatus>): Promise<AiControlStatus | null> {
    const before = this.statusEvents;
    const s = await this.run(call);
    if (s) {
      const seen = this.status;
      const newer = this.statusEvents !== before && seen !== null && seen.enabled === s.enabled && seen.port === s.port;
      this.status = newer && s.claude_code === null ? { ...s, claude_code: seen.claude_code } : s;
    }
    return s;
  }

  // The port with the current switch.
  async applyPort(port: number): Promise<boolean> {
    const enabled = this.status?.enabled ?? false;
    this.starting = enabled;
    const s = await this.configured(() => this.client.call("ai_control_configure", { enabled, port }));
    this.starting = false;
    this.changed();
    return s !== null;
  }

  async regenerate(): Promise<boolean> {
    const s = await this.configured(() => this.client.call("ai_control_regenerate_token"));
    this.changed();
    return s !== null;
  }

  async savePermissions(p: Permissions): Promise<boolean> {
    const saved = await this.run(() => this.client.call("ai_control_permissions_set", { permissions: p }));
    if (saved) {
      this.permissions = saved;
      this.keyringError = null;
    }
    this.changed();
    return saved !== null;
  }

  // The connection command, or why there is none (its refusal is shown as text).
  connection: string | null = null;
  connectionRefusal: string | null = null;

  async readConnection(): Promise<void> {
    try {
      this.connection = await this.client.call("ai_control_connection_command");
      this.connectionRefusal = null;
    } catch (e) {
      this.connection = null;
      this.connectionRefusal = decodeError(e).message;
    }
    this.changed();
  }

  async readMonitor(): Promise<void> {
    try {
      this.monitor = await this.client.call("ai_control_monitor");
      this.changed();
    } catch (e) {
      if (decodeError(e).code !== "app.locked") {
        this.error = decodeError(e);
        this.changed();
      }
    }
  }
}

const stores = new WeakMap<Client, AiControlStore>();

export function aiControlStore(client: Client): AiControlStore {
  let s = stores.get(client);
  if (!s) {
    s = new AiControlStore(client);
    stores.set(client, s);
  }
  return s;
}
