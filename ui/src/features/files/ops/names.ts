// The names the SFTP pane proposes and the texts its delete dialog shows: a duplicate's free
// "copy" name, the part of a name a rename selects first, and the delete question with the word
// a production server asks for.
import { isProduction } from "../../../components/server_filter";

// "{name} copy", then "{name} copy 2", "{name} copy 3", … : the first that is not listed. The
// extension stays at the end ("report copy.txt"); a leading dot is part of the name.
export function duplicateName(name: string, listed: Iterable<string>): string {
  const taken = new Set(listed);
  const dot = name.lastIndexOf(".");
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let n = 1; ; n++) {
    const candidate = `${stem} copy${n === 1 ? "" : ` ${n}`}${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// What a rename's field selects when it opens: the name before its extension (all of a folder's
// name, and all of a name whose only dot leads it).
export function renameSelection(name: string, folder: boolean): [number, number] {
  const dot = name.lastIndexOf(".");
  return [0, folder || dot <= 0 ? name.length : dot];
}

// A typed name is joined to the shown folder, which would hide a blank one from the backend's
// check: the page refuses it with the backend's words. A name holding "/" would name another
// folder.
export const NAME_REFUSAL = "a new file or folder needs a name without control characters";
export function typedNameRefusal(name: string): string | null {
  if (name.trim() === "") return NAME_REFUSAL;
  if (name.includes("/")) return 'a name cannot hold "/"';
  return null;
}

// The backend's "{T} already exists", which a rename may answer with Replace.
export function isAlreadyExists(message: string): boolean {
  return message.endsWith(" already exists");
}
export function replaceQuestion(name: string): string {
  return `Replace ${name}? Its current content is lost.`;
}

export const PRODUCTION_WORD = "DELETE";
const SHOWN_NAMES = 10;

export interface RemoteDeleteQuestion {
  text: string;
  names: string[];
  more: string | null;
  // The word the operator types first, on a production server.
  word: string | null;
  wordPrompt: string | null;
}

export function remoteDeleteQuestion(names: readonly string[], serverName: string, production: boolean): RemoteDeleteQuestion {
  const n = names.length;
  const what = n === 1 ? "1 item" : `${n} items`;
  return {
    text: `Delete ${what} from ${serverName}? Folders go with everything in them; this cannot be undone.`,
    names: names.slice(0, SHOWN_NAMES),
    more: n > SHOWN_NAMES ? `and ${n - SHOWN_NAMES} more` : null,
    word: production ? PRODUCTION_WORD : null,
    wordPrompt: production ? `This is a production server: type ${PRODUCTION_WORD} to confirm.` : null,
  };
}

export function deleteAllowed(q: RemoteDeleteQuestion, typed: string): boolean {
  return q.word === null || typed === q.word;
}
