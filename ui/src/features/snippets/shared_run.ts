// Running a snippet an organisation shares: only when the user's permissions include "use", on
// one SSH server, streamed through snippet_run like any other command output; the end of the run
// in words.
import type { SharedSnippet, StreamSummary } from "@klv/commands";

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
