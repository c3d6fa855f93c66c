// The audit log's targets and details in an operator's words. The backend records an error's
// code (never its message, which may quote what the operator typed) and the ids of what an
// action touched; the screen shows the code as a sentence and an id as the name of the saved
// server or run it belongs to, and keeps the code or id as the piece's tooltip.
import { fieldLabel } from "../../bridge/errors";

export interface Piece {
  text: string;
  // The code or id behind the words, where they replace one.
  title?: string;
}

const CODE_WORDS: Record<string, string> = {
  "validation.invalid_value": "A value was not accepted",
  "remote.operation_failed": "The server could not do it",
  "remote.pty_busy": "The terminal was busy",
  "app.locked": "Kelvantrim was locked",
  "app_lock.incorrect": "Wrong passphrase",
  "account.required": "Signing in was needed",
  "connect.busy": "Too many connections at once",
  "connect.rate_limited": "Too many connection attempts",
  "connect.offline": "The network was offline",
  "keyring.unavailable": "The keyring could not be reached",
  "internal.unexpected": "An internal error",
  "sync.offline": "Sync could not reach its service",
  "sync.keyring": "Sync could not reach the keyring",
  "sync.throttled": "Sync was asked to slow down",
};

// What a code of another kind is about, for codes without words of their own.
const AREA_WORDS: Record<string, string> = {
  validation: "Not accepted",
  remote: "Server error",
  connect: "Could not connect",
  app: "Kelvantrim",
  app_lock: "App lock",
  account: "Account",
  sync: "Sync",
  keyring: "Keyring",
  internal: "Internal error",
};

const CODE = /^([a-z_]+)\.([a-z_]+)(?: \(([^()]+)\))?$/;
const POLICY = /^policy ([a-z_.]+)$/;
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi;

function spelled(id: string): string {
  const words = id.replace(/[_.]+/g, " ").trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// An error's code, and the field it names, as a sentence; null for a text that is no such code.
export function errorWords(segment: string): string | null {
  const policy = POLICY.exec(segment);
  if (policy) return `Refused by the policy “${spelled(policy[1]!)}”`;
  const code = CODE.exec(segment);
  if (!code) return null;
  const [, area, kind, field] = code as unknown as [string, string, string, string | undefined];
  const area_words = AREA_WORDS[area];
  if (area_words === undefined) return null;
  if (area === "validation" && field) return `${fieldLabel(field)} was not accepted`;
  const words = CODE_WORDS[`${area}.${kind}`] ?? `${area_words}: ${kind.replace(/_/g, " ")}`;
  return field ? `${words} (${fieldLabel(field)})` : words;
}

// Ids in `text` as the names `names` knows them by; an id without a name stays as it is.
export function namedPieces(text: string, names: ReadonlyMap<string, string>): Piece[] {
  const out: Piece[] = [];
  let at = 0;
  for (const match of text.matchAll(UUID)) {
    const name = names.get(match[0].toLowerCase());
    if (name === undefined) continue;
    if (match.index! > at) out.push({ text: text.slice(at, match.index) });
    out.push({ text: name, title: match[0] });
    at = match.index! + match[0].length;
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at) });
  return out;
}

// AI Control's permission settings ("read=allow input=ask …") and approvals ("open_ssh",
// "new_connection,production") are recorded in the settings' own words.
const SETTING_WORDS: Record<string, string> = {
  read: "read screens",
  input: "type",
  open: "open sessions",
  run: "run commands",
  files: "list files",
  close: "close sessions",
  production_always_ask: "always ask on production",
  read_operator_sessions: "read your sessions",
};
const MODE_WORDS: Record<string, string> = { allow: "allowed", ask: "asks first", deny: "refused", true: "yes", false: "no" };
const ACTION_WORDS: Record<string, string> = {
  open_ssh: "Open an SSH session",
  open_local: "Open a local terminal",
  send_input: "Type into a terminal",
  run_command: "Run a command",
  read: "Read a screen",
  sftp_list: "List files",
  close_session: "Close a session",
};
const REASON_WORDS: Record<string, string> = {
  new_connection: "a new connection",
  destructive: "a destructive command",
  production: "a production server",
  permission: "the permission asks",
  not_opened_by_agent: "a session the agent did not open",
  local_terminal: "a local terminal",
};
const SETTINGS = /^[a-z_]+=[a-z]+( [a-z_]+=[a-z]+)*$/;

// A segment of settings, an approval's action or its reasons in words; null for any other text.
export function settingWords(segment: string): string | null {
  if (SETTINGS.test(segment)) {
    const pairs = segment.split(" ").map((pair) => pair.split("=") as [string, string]);
    if (!pairs.every(([k, v]) => SETTING_WORDS[k] !== undefined && MODE_WORDS[v] !== undefined)) return null;
    return pairs.map(([k, v]) => `${SETTING_WORDS[k]}: ${MODE_WORDS[v]}`).join(", ");
  }
  if (ACTION_WORDS[segment] !== undefined) return ACTION_WORDS[segment]!;
  const reasons = segment.split(",");
  if (reasons.every((r) => REASON_WORDS[r] !== undefined)) return `asked for ${reasons.map((r) => REASON_WORDS[r]).join(" and ")}`;
  return null;
}

// A detail: its parts (" · " between them) each an error in words or a text with names.
export function detailPieces(detail: string, names: ReadonlyMap<string, string>): Piece[] {
  const out: Piece[] = [];
  detail.split(" · ").forEach((segment, i) => {
    if (i > 0) out.push({ text: " · " });
    const words = errorWords(segment) ?? settingWords(segment);
    if (words !== null) out.push({ text: words, title: segment });
    else out.push(...namedPieces(segment, names));
  });
  return out;
}
