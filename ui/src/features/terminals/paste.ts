// Pastes into a terminal: the backend's review decides whether the text goes in at once or is
// shown first, with each finding's range marked and invisible characters drawn as markers.
import { decodeError } from "../../bridge/errors";
import type { PasteRisk, TerminalBackend } from "./terminal_backend";

export const PASTE_TOO_LARGE = "pastes larger than 1 MiB are not checked";

// What each kind of finding does, in the operator's words: a short phrase that completes "This
// paste …", and a sentence that explains it.
export const RISK_WORDS: Record<string, { says: string; explains: string }> = {
  pipeToShell: { says: "pipes a download into a shell", explains: "Runs the output of another command or a download as a script." },
  decodedScript: { says: "runs decoded hidden data as a script", explains: "Decodes hidden data and runs it as a script." },
  recursiveDelete: {
    says: "deletes files recursively",
    explains: "Deletes recursively in the root, a system or home folder, or everything a wildcard matches.",
  },
  diskWrite: { says: "writes straight to a disk", explains: "Writes straight to a disk device, which can destroy its file system." },
  recursivePermissions: {
    says: "changes owners or permissions recursively",
    explains: "Changes owners or permissions recursively on the root, a system or a home folder.",
  },
  forkBomb: { says: "starts processes without end", explains: "A fork bomb: it starts processes until the system stops responding." },
  hiddenCharacter: { says: "holds an invisible character", explains: "An invisible character: what runs is not what you see." },
  lookalikeHost: { says: "names a look-alike host", explains: "A host name that mixes alphabets, which can imitate a name you know." },
};
const UNKNOWN_RISK = { says: "holds a risk this version cannot name", explains: "The review found a risk this version of the page has no words for." };
export function riskWords(kind: string): { says: string; explains: string } {
  return Object.hasOwn(RISK_WORDS, kind) ? RISK_WORDS[kind]! : UNKNOWN_RISK;
}

// The paste on one line, so that nothing runs until Enter: each line trimmed, a line's trailing
// continuation backslash dropped, empty lines left out, the rest joined by one space.
export function oneLine(text: string): string {
  const lines = text.split(/\r\n|\r|\n/);
  const kept: string[] = [];
  lines.forEach((line, i) => {
    let piece = line.trim();
    if (i < lines.length - 1 && /(^|[^\\])(\\\\)*\\$/.test(piece)) piece = piece.slice(0, -1).trimEnd();
    if (piece !== "") kept.push(piece);
  });
  return kept.join(" ");
}

// Whether the text holds a line break, so that pasting it on one line differs from pasting it.
export function hasLineBreak(text: string): boolean {
  return /[\r\n]/.test(text);
}

// Characters that show nothing but change what the shell receives.
export function isInvisible(code: number): boolean {
  return (
    (code >= 0x200b && code <= 0x200f) ||
    (code >= 0x202a && code <= 0x202e) ||
    (code >= 0x2060 && code <= 0x2064) ||
    (code >= 0x2066 && code <= 0x2069) ||
    code === 0xfeff ||
    code === 0x00ad
  );
}

export function marker(code: number): string {
  return `⟨U+${code.toString(16).toUpperCase().padStart(4, "0")}⟩`;
}

export interface PasteSegment {
  // The text shown: the pasted characters, or a marker for an invisible one.
  text: string;
  // The kinds of the findings whose range covers it, in finding order.
  kinds: string[];
  hidden: boolean;
}

// Cuts the text into runs covered by the same findings. Ranges count UTF-16 units, as JavaScript
// strings do; a character outside the basic plane is never cut in two.
export function pasteSegments(text: string, findings: readonly PasteRisk[]): PasteSegment[] {
  const segments: PasteSegment[] = [];
  let i = 0;
  while (i < text.length) {
    const code = text.codePointAt(i)!;
    const width = code > 0xffff ? 2 : 1;
    const kinds = findings.filter((f) => f.start < i + width && f.end > i).map((f) => f.kind);
    const hidden = isInvisible(code);
    const last = segments[segments.length - 1];
    const piece = hidden ? marker(code) : text.slice(i, i + width);
    if (last && !hidden && !last.hidden && sameKinds(last.kinds, kinds)) last.text += piece;
    else segments.push({ text: piece, kinds, hidden });
    i += width;
  }
  return segments;
}

function sameKinds(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((k, i) => k === b[i]);
}

export type PasteDecision =
  | { action: "paste" }
  | { action: "review"; findings: PasteRisk[] }
  | { action: "tooLarge"; message: string }
  | { action: "failed"; message: string };

// Asks the backend about a paste. With no findings the text goes in at once.
export async function reviewPaste(backend: TerminalBackend, text: string): Promise<PasteDecision> {
  if (text === "") return { action: "paste" };
  try {
    const findings = await backend.pasteReview(text);
    return findings.length === 0 ? { action: "paste" } : { action: "review", findings };
  } catch (e) {
    const error = decodeError(e);
    if (error.context.field === "text") return { action: "tooLarge", message: error.message };
    return { action: "failed", message: error.message };
  }
}

// The distinct kinds found, in the order the review reported them.
export function foundKinds(findings: readonly PasteRisk[]): string[] {
  return [...new Set(findings.map((f) => f.kind))];
}
