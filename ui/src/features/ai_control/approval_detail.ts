// What a card shows of a request's detail. Typed input comes as the agent's own description, then
// (when the Enter completes text typed by earlier calls) the whole line that runs, or a warning that
// the line cannot be known; those get a paragraph of their own below the description so that the
// operator reads what really runs, not only what was typed last. A command's detail is the command
// line itself. Everything stays text.
import type { ApprovalRequest } from "@klv/commands";

export const RUNS_LINE = "This runs the line: ";
export const UNKNOWABLE_LINE = "This runs a line edited with cursor, history, completion or other control keys";

export type DetailParts =
  | { kind: "plain"; text: string }
  | { kind: "command"; line: string }
  | { kind: "input"; description: string; runs: string | null; warning: string | null };

export function detailParts(r: Pick<ApprovalRequest, "action" | "detail">): DetailParts {
  if (r.action === "run_command") return { kind: "command", line: r.detail };
  if (r.action !== "send_input") return { kind: "plain", text: r.detail };
  // Only a detail with one paragraph break is split: the description is the agent's own text, and
  // a blank line in it could otherwise pass for the paragraph Kelvantrim adds. Such a detail shows
  // whole, as given.
  const at = r.detail.indexOf("\n\n");
  if (at >= 0 && r.detail.indexOf("\n\n", at + 1) < 0) {
    const description = r.detail.slice(0, at);
    const rest = r.detail.slice(at + 2);
    if (rest.startsWith(RUNS_LINE)) return { kind: "input", description, runs: rest.slice(RUNS_LINE.length), warning: null };
    if (rest.startsWith(UNKNOWABLE_LINE)) return { kind: "input", description, runs: null, warning: rest };
  }
  return { kind: "input", description: r.detail, runs: null, warning: null };
}
