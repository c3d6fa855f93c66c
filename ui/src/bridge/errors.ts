// The error of a refused call, as the page shows it. The backend answers a command with a
// DomainError object ({code, message, retryable, correlation_id, context}); a call it could not
// read (an unknown command, an argument of the wrong shape) is answered with a plain text.

export class CommandError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly correlationId: string | null = null,
    readonly retryable = false,
    readonly context: Readonly<Record<string, string>> = {},
    readonly command: string | null = null,
  ) {
    super(message);
    this.name = "CommandError";
  }

  // The line a toast shows: the backend's message as given.
  get text(): string {
    return this.message;
  }

  // The details shown on request.
  get details(): string[] {
    const lines = [`code: ${this.code}`];
    if (this.command) lines.push(`command: ${this.command}`);
    if (this.correlationId) lines.push(`correlation id: ${this.correlationId}`);
    for (const key of Object.keys(this.context).sort()) lines.push(`${key}: ${this.context[key]}`);
    return lines;
  }
}

// Codes of errors that do not come from a DomainError.
export const CALL_REFUSED = "call.refused";
export const BRIDGE_FAILED = "bridge.failed";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Turns whatever a call was rejected with into a CommandError.
export function decodeError(raw: unknown, command: string | null = null): CommandError {
  if (raw instanceof CommandError) return raw;
  if (typeof raw === "string") return new CommandError(CALL_REFUSED, raw, null, false, {}, command);
  if (isRecord(raw) && typeof raw.message === "string") {
    const code = typeof raw.code === "string" && raw.code !== "" ? raw.code : BRIDGE_FAILED;
    const id = typeof raw.correlation_id === "string" && raw.correlation_id !== "" ? raw.correlation_id : null;
    const context: Record<string, string> = {};
    if (isRecord(raw.context))
      for (const [key, value] of Object.entries(raw.context)) if (typeof value === "string") context[key] = value;
    return new CommandError(code, raw.message, id, raw.retryable === true, context, command);
  }
  if (raw instanceof Error) return new CommandError(BRIDGE_FAILED, raw.message, null, false, {}, command);
  return new CommandError(BRIDGE_FAILED, "the call failed without an error message", null, false, {}, command);
}
