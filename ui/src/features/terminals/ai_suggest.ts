// AI suggestions for the line being typed in a pane: the context the page sends (only what the
// keys tell of the line, and the pane's own submitted lines of this session), the request's
// turn (an answer for a line that changed meanwhile is dropped), and what is typed when a
// suggestion is chosen (the rest after the typed line; Enter is never pressed for the operator).

export const UNKNOWN_LINE =
  "The line being typed is not known (it was edited with arrows, history or completion). Clear it with Ctrl+C, or run it with Enter, and type the next line: that one is known.";
export const LINE_CHANGED = "The line changed; ask again.";
export const SKIP_PREVIEW_KEY = "klv.ai-suggest.skip-preview";

export interface AiContext {
  line: string;
  cwd: null;
  shell: "posix" | "zsh" | null;
  os_family: "linux" | null;
  recent: string[];
}

export interface PaneFacts {
  // "local" for a shell of this computer, anything else (ssh, serial, …) for a remote one.
  kind: string;
  // The local shell's program (a path or a name), when known.
  program: string | null;
  // TypedLine's known line, null when it is not known.
  typed: string | null;
  // The pane's known submitted lines of this session, oldest first.
  submitted: readonly string[];
}

// The shell word the backend takes: bash and sh are POSIX shells; anything else is not named.
export function shellOf(facts: Pick<PaneFacts, "kind" | "program">): "posix" | "zsh" | null {
  if (facts.kind !== "local" || !facts.program) return null;
  const name = facts.program.split("/").pop() ?? "";
  if (name === "bash" || name === "sh") return "posix";
  if (name === "zsh") return "zsh";
  return null;
}

export function suggestContext(facts: PaneFacts): { context: AiContext } | { refused: string } {
  if (facts.typed === null) return { refused: UNKNOWN_LINE };
  return {
    context: {
      line: facts.typed,
      cwd: null,
      shell: shellOf(facts),
      os_family: facts.kind === "local" ? "linux" : null,
      recent: [...facts.submitted],
    },
  };
}

// What is typed for a chosen suggestion: the text after the typed line (never a line feed), or
// null when the suggestion does not continue it.
export function remainder(typed: string, suggestion: string): string | null {
  if (!suggestion.startsWith(typed) || suggestion.length <= typed.length) return null;
  const rest = suggestion.slice(typed.length);
  return /[\r\n]/.test(rest) ? null : rest;
}

// Each row: the typed part (shown dimmed) and the part the suggestion adds.
export function rowParts(typed: string, suggestion: string): { typed: string; added: string } {
  return suggestion.startsWith(typed) ? { typed, added: suggestion.slice(typed.length) } : { typed: "", added: suggestion };
}

// The answers of one pane's requests: only the answer to the latest request, for the line as it
// still is, is shown.
export class SuggestTurns {
  private turn = 0;

  // A new request for `line`; the returned function says whether its answer may still be shown,
  // given the line now.
  ask(line: string): (lineNow: string | null) => "show" | "changed" | "stale" {
    const mine = ++this.turn;
    return (lineNow) => (mine !== this.turn ? "stale" : lineNow !== line ? "changed" : "show");
  }
}

// The pane menu and the palette ask the screen to open the popup for a pane.
const askers = new Set<(sessionId: string | null) => void>();
export function requestAiSuggest(sessionId: string | null): void {
  for (const fn of askers) fn(sessionId);
}
export function onAiSuggestRequest(fn: (sessionId: string | null) => void): () => void {
  askers.add(fn);
  return () => void askers.delete(fn);
}
