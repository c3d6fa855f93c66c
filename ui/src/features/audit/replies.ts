// Readers of the replies the backend writes as free JSON rather than as records (the audit
// log's pages, reports and exports). Each checks the shape it relies on and fails with a
// message rather than letting a wrong shape reach the screen.

export class ReplyShapeError extends Error {}

type Json = Record<string, unknown>;

function object(value: unknown, what: string): Json {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new ReplyShapeError(`${what}: expected an object`);
  return value as Json;
}
function num(o: Json, key: string, what: string): number {
  const v = o[key];
  if (typeof v !== "number") throw new ReplyShapeError(`${what}: \`${key}\` is not a number`);
  return v;
}
function bool(o: Json, key: string, what: string): boolean {
  const v = o[key];
  if (typeof v !== "boolean") throw new ReplyShapeError(`${what}: \`${key}\` is not a flag`);
  return v;
}
function str(o: Json, key: string, what: string): string {
  const v = o[key];
  if (typeof v !== "string") throw new ReplyShapeError(`${what}: \`${key}\` is not a text`);
  return v;
}
function optStr(o: Json, key: string, what: string): string | null {
  const v = o[key];
  if (v === null || v === undefined) return null;
  if (typeof v !== "string") throw new ReplyShapeError(`${what}: \`${key}\` is not a text`);
  return v;
}
function optNum(o: Json, key: string, what: string): number | null {
  const v = o[key];
  if (v === null || v === undefined) return null;
  if (typeof v !== "number") throw new ReplyShapeError(`${what}: \`${key}\` is not a number`);
  return v;
}

export interface AuditEntry {
  id: string;
  occurredAt: string;
  action: string;
  outcome: string;
  count: number;
  serverId: string | null;
  target: string | null;
  detail: string | null;
  seq: number | null;
  hash: string | null;
}

export interface AuditPage {
  entries: AuditEntry[];
  total: number;
  offset: number;
  limit: number;
}

export function readAuditPage(value: unknown): AuditPage {
  const what = "audit page";
  const o = object(value, what);
  if (!Array.isArray(o.entries)) throw new ReplyShapeError(`${what}: \`entries\` is not a list`);
  const entries = o.entries.map((raw): AuditEntry => {
    const e = object(raw, "audit entry");
    const w = "audit entry";
    return {
      id: str(e, "id", w),
      occurredAt: str(e, "occurred_at", w),
      action: str(e, "action", w),
      outcome: str(e, "outcome", w),
      count: num(e, "count", w),
      serverId: optStr(e, "server_id", w),
      target: optStr(e, "target", w),
      detail: optStr(e, "detail", w),
      seq: optNum(e, "seq", w),
      hash: optStr(e, "hash", w),
    };
  });
  return { entries, total: num(o, "total", what), offset: num(o, "offset", what), limit: num(o, "limit", what) };
}

export interface ChainPoint {
  seq: number;
  hash: string;
}
export interface BrokenRow {
  seq: number | null;
  id: string | null;
  occurredAt: string | null;
  action: string | null;
  reason: string;
}
export interface ChainReport {
  intact: boolean;
  checked: number;
  removed: number;
  scrubbed: number;
  beforeCheckpoint: number;
  head: ChainPoint;
  checkpoint: ChainPoint;
  firstBroken: BrokenRow | null;
}

function point(value: unknown, what: string): ChainPoint {
  const o = object(value, what);
  return { seq: num(o, "seq", what), hash: str(o, "hash", what) };
}

export function readChainReport(value: unknown): ChainReport {
  const what = "chain report";
  const o = object(value, what);
  let firstBroken: BrokenRow | null = null;
  if (o.first_broken !== null && o.first_broken !== undefined) {
    const b = object(o.first_broken, "broken row");
    firstBroken = {
      seq: optNum(b, "seq", what),
      id: optStr(b, "id", what),
      occurredAt: optStr(b, "occurred_at", what),
      action: optStr(b, "action", what),
      reason: str(b, "reason", what),
    };
  }
  return {
    intact: bool(o, "intact", what),
    checked: num(o, "checked", what),
    removed: num(o, "removed", what),
    scrubbed: num(o, "scrubbed", what),
    beforeCheckpoint: num(o, "before_checkpoint", what),
    head: point(o.head, "chain head"),
    checkpoint: point(o.checkpoint, "chain checkpoint"),
    firstBroken,
  };
}

export interface ExportResult {
  written: number;
  total: number;
  truncated: boolean;
}

export function readExportResult(value: unknown): ExportResult {
  const what = "export result";
  const o = object(value, what);
  return { written: num(o, "written", what), total: num(o, "total", what), truncated: bool(o, "truncated", what) };
}
