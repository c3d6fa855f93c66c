// Followed logs: the output frames of a logs_stream channel as lines (a piece may end inside a
// line; the rest comes with the next piece), at most `limit` lines kept, and the run's end.
export class FollowedLog {
  lines: string[] = [];
  private partial: { stdout: string; stderr: string } = { stdout: "", stderr: "" };
  finished: { cancelled: boolean; exit_code: number | null } | null = null;

  constructor(private readonly limit = 5000) {}

  // One frame's JSON value; true when it changed what is shown.
  take(value: unknown): boolean {
    if (typeof value !== "object" || value === null) return false;
    const { event, data } = value as { event?: unknown; data?: Record<string, unknown> };
    if (event === "output" && data && typeof data.text === "string") {
      const stream = data.stream === "stderr" ? "stderr" : "stdout";
      const parts = (this.partial[stream] + data.text).split("\n");
      this.partial[stream] = parts.pop()!;
      this.push(parts);
      return parts.length > 0;
    }
    if (event === "finished") {
      this.push([this.partial.stdout, this.partial.stderr].filter((p) => p !== ""));
      this.partial = { stdout: "", stderr: "" };
      const d = data ?? {};
      this.finished = { cancelled: d.cancelled === true, exit_code: typeof d.exit_code === "number" ? d.exit_code : null };
      return true;
    }
    return false;
  }

  private push(lines: string[]) {
    this.lines.push(...lines);
    if (this.lines.length > this.limit) this.lines.splice(0, this.lines.length - this.limit);
  }
}
