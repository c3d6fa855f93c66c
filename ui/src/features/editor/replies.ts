// The editor's replies, which the backend writes as objects tagged by "kind", read with checks.
import type { TextVersion } from "@klv/commands";

export type TextOpen =
  | { kind: "text"; content: string; version: TextVersion }
  | { kind: "too_large"; size: number; limit: number }
  | { kind: "binary" }
  | { kind: "not_utf8" };
export type TextSave = { kind: "saved"; version: TextVersion } | { kind: "conflict" };

function fail(what: string): never {
  throw new Error(`unexpected reply: ${what}`);
}

function object(value: unknown): Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) fail("not an object");
  return value as Record<string, unknown>;
}

function version(value: unknown): TextVersion {
  const v = object(value);
  if (typeof v.size !== "number" || typeof v.sha256 !== "string") fail("version");
  if (v.modified !== null && typeof v.modified !== "number") fail("version time");
  return { size: v.size, modified: v.modified as number | null, sha256: v.sha256 };
}

export function readTextOpen(value: unknown): TextOpen {
  const v = object(value);
  switch (v.kind) {
    case "text":
      if (typeof v.content !== "string") fail("content");
      return { kind: "text", content: v.content, version: version(v.version) };
    case "too_large":
      if (typeof v.size !== "number" || typeof v.limit !== "number") fail("size");
      return { kind: "too_large", size: v.size, limit: v.limit };
    case "binary":
    case "not_utf8":
      return { kind: v.kind };
    default:
      return fail(`kind ${String(v.kind)}`);
  }
}

export function readTextSave(value: unknown): TextSave {
  const v = object(value);
  if (v.kind === "saved") return { kind: "saved", version: version(v.version) };
  if (v.kind === "conflict") return { kind: "conflict" };
  return fail(`kind ${String(v.kind)}`);
}
