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

// A detail: its parts (" · " between them) each an error in words or a text with names.
export function detailPieces(detail: string, names: ReadonlyMap<string, string>): Piece[] {
  const out: Piece[] = [];
  detail.split(" · ").forEach((segment, i) => {
    if (i > 0) out.push({ text: " · " });
    const words = errorWords(segment);
    if (words !== null) out.push({ text: words, title: segment });
    else out.push(...namedPieces(segment, names));
  });
  return out;
}
