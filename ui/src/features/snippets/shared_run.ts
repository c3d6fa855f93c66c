// Running a snippet an organisation shares: only when the user's permissions include "use", on
// one SSH server, streamed through snippet_run like any other command output; the end of the run
// in words.
import type { MultiHostReview, Server, SharedSnippet, StreamSummary } from "@klv/commands";
import { isProduction } from "../../components/server_filter";

export const RUN_TITLE = "Run on a server…";

export function canRun(s: SharedSnippet): boolean {
  return s.permissions.includes("use");
}

// What the finished run says under its output.
export function runEnd(s: StreamSummary): string {
  const parts = [s.cancelled ? "Stopped" : s.timed_out ? "Timed out" : s.exit_code === 0 ? "Finished" : "Failed"];
  parts.push(`exit code ${s.exit_code ?? "none"}`);
  if (s.stdout_truncated || s.stderr_truncated) parts.push("cut at the stream limit");
  return parts.join(" · ");
}

export const DESTRUCTIVE_BOX_TEXT = "This command looks destructive: run it anyway";

export function productionBoxText(serverName: string): string {
  return `Run on the production server ${serverName}`;
}

export interface RunConfirmations {
  productionNeeded: boolean;
  destructiveNeeded: boolean;
  // Every needed box is ticked, and the command has been judged.
  ready: boolean;
}

// The boxes the run asks for, as every other run does: production for a production server, the
// destructive box for a command the backend judges destructive (its review), both under the
// organisation's confirm-all. Until the review has come, the run waits.
export function runConfirmations(server: Pick<Server, "environment"> | null, review: MultiHostReview | null, ticked: { production: boolean; destructive: boolean }): RunConfirmations {
  const all = review?.confirm_all ?? false;
  const productionNeeded = server !== null && (all || isProduction(server.environment));
  const destructiveNeeded = all || (review?.destructive ?? false);
  const ready = server !== null && review !== null && (!productionNeeded || ticked.production) && (!destructiveNeeded || ticked.destructive);
  return { productionNeeded, destructiveNeeded, ready };
}
