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
// An argument the backend could not read, turned into a refusal of the field it holds.
export const ARGUMENT_REFUSED = "validation.invalid_value";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// "port" -> "Port", "group_name" -> "Group name": a field as a sentence names it.
export function fieldLabel(field: string): string {
  const words = field.replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

const INTEGER_RANGES: Record<string, [string, string]> = {
  u8: ["0", "255"],
  u16: ["0", "65535"],
  u32: ["0", "4294967295"],
  u64: ["0", "18446744073709551615"],
  i8: ["-128", "127"],
  i16: ["-32768", "32767"],
  i32: ["-2147483648", "2147483647"],
  i64: ["-9223372036854775808", "9223372036854775807"],
};

// What the reader expected, in words: "a whole number from 0 to 65535", "a text", ...
function expectedWords(expected: string): string {
  const range = INTEGER_RANGES[expected];
  if (range) return `a whole number from ${range[0]} to ${range[1]}`;
  if (expected === "a string") return "a text";
  if (expected === "a boolean") return "on or off";
  if (expected.startsWith("struct ") || expected === "a map") return "a set of values";
  if (expected.startsWith("a sequence")) return "a list";
  return "another kind of value";
}

// The paths under `value` whose leaf satisfies `match`, as member names and indices.
function pathsWhere(value: unknown, match: (leaf: unknown) => boolean, at: string[] = [], out: string[][] = []): string[][] {
  if (out.length > 1) return out;
  if (Array.isArray(value)) value.forEach((v, i) => pathsWhere(v, match, [...at, String(i)], out));
  else if (isRecord(value)) for (const [k, v] of Object.entries(value)) pathsWhere(v, match, [...at, k], out);
  else if (match(value)) out.push(at);
  return out;
}

// The found value of "invalid type: <found>, expected ..." as a test on what was sent.
function foundMatcher(found: string): ((leaf: unknown) => boolean) | null {
  if (found === "null") return (leaf) => leaf === null;
  if (found === "boolean `true`" || found === "boolean `false`") return (leaf) => leaf === (found === "boolean `true`");
  const integer = /^integer `(-?\d+)`$/.exec(found);
  if (integer) return (leaf) => typeof leaf === "number" && String(leaf) === integer[1];
  const float = /^floating point `(.+)`$/.exec(found);
  if (float) return (leaf) => typeof leaf === "number" && !Number.isInteger(leaf) && Math.abs(leaf - Number(float[1])) < 1e-9;
  const text = /^string "(.*)"$/s.exec(found);
  if (text) return (leaf) => typeof leaf === "string" && JSON.stringify(leaf) === `"${text[1]}"`;
  return null;
}

// The field of the sent arguments the reader's message is about, when exactly one leaf fits.
function fieldOf(args: unknown, argument: string, match: ((leaf: unknown) => boolean) | null): string | null {
  if (!match || !isRecord(args)) return null;
  const paths = pathsWhere(args[argument], match);
  if (paths.length !== 1) return null;
  const named = paths[0]!.filter((part) => !/^\d+$/.test(part));
  return named.length > 0 ? named[named.length - 1]! : argument;
}

const ARGUMENT_TEXT = /^invalid args `([^`]+)` for command `([^`]+)`: (.*)$/s;

// An argument the backend's reader refused, as the field it names and a sentence for the
// operator; the reader's own text stays in the details, for a report.
function argumentError(text: string, command: string | null, args: unknown): CommandError | null {
  const parts = ARGUMENT_TEXT.exec(text);
  if (!parts) return null;
  const [, argument, named, reason] = parts as unknown as [string, string, string, string];
  let field: string | null = null;
  let problem: (label: string) => string = () => "The form sent a value that could not be read.";
  const missing = /^missing field `([^`]+)`/.exec(reason);
  const outOfRange = /^invalid value: (integer `-?\d+`), expected (\w+)/.exec(reason);
  const wrongType = /^invalid type: (.+), expected (.+)$/s.exec(reason);
  const variant = /^unknown variant `([^`]*)`/.exec(reason);
  if (missing) {
    field = missing[1]!;
    problem = (label) => `${label} is required.`;
  } else if (outOfRange) {
    field = fieldOf(args, argument, foundMatcher(outOfRange[1]!));
    const words = expectedWords(outOfRange[2]!);
    problem = (label) => `${label} must be ${words}.`;
  } else if (wrongType) {
    field = fieldOf(args, argument, foundMatcher(wrongType[1]!));
    const words = expectedWords(wrongType[2]!.trim());
    problem = (label) => `${label} must be ${words}.`;
  } else if (variant) {
    const chosen = variant[1]!;
    field = fieldOf(args, argument, (leaf) => leaf === chosen);
    problem = (label) => `${label} “${chosen}” is not one of the choices.`;
  }
  const context: Record<string, string> = { argument, reader: reason };
  if (field) context.field = field;
  const message = field ? problem(fieldLabel(field)) : "The form sent a value that could not be read.";
  return new CommandError(ARGUMENT_REFUSED, message, null, false, context, command ?? named);
}

// Turns whatever a call was rejected with into a CommandError. `args` are the arguments the
// call sent: an argument the backend could not read is traced back to the field that held it.
export function decodeError(raw: unknown, command: string | null = null, args: unknown = undefined): CommandError {
  if (raw instanceof CommandError) return raw;
  if (typeof raw === "string") {
    const refused = argumentError(raw, command, args);
    if (refused) return refused;
    if (/^Command \S+ not found$/.test(raw)) return new CommandError(CALL_REFUSED, "This build of Kelvantrim cannot do that yet.", null, false, { reason: raw }, command);
    return new CommandError(CALL_REFUSED, raw, null, false, {}, command);
  }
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
