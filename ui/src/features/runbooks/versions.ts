// The Versions tab's logic: each version's source in words, the line diff of a version against
// the current text, and which versions may be restored.
import type { RunbookVersion } from "@klv/commands";

export function sourceText(v: RunbookVersion): string {
  switch (v.source) {
    case "save":
    case "saved":
      return "saved";
    case "restore":
    case "restored":
      return v.restored_from !== null ? `restored from version ${v.restored_from}` : "restored";
    case "sync":
      return "synced";
    case "backup":
      return "from a backup";
    case "builtin":
      return "built in";
    case "shared":
      return "shared";
    default:
      return v.source;
  }
}

export function shortHash(hash: string): string {
  return hash === "" ? "—" : hash.slice(0, 12);
}

export interface DiffLine {
  kind: "same" | "removed" | "added";
  text: string;
}

// The lines of `before` and `after` in order, each kept, removed or added: the longest common
// run of lines is kept, so a one-line change shows as one removed and one added line. Runbooks
// are at most 256 KiB, so the table stays small enough; past it the diff is every line removed
// then added.
export function lineDiff(before: string, after: string, limit = 4_000_000): DiffLine[] {
  const a = before.split("\n");
  const b = after.split("\n");
  // The common head and tail are taken out first: most changes touch a few lines.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const x = a.slice(head, a.length - tail);
  const y = b.slice(head, b.length - tail);
  const out: DiffLine[] = a.slice(0, head).map((text) => ({ kind: "same", text }));
  if (x.length * y.length > limit) {
    for (const text of x) out.push({ kind: "removed", text });
    for (const text of y) out.push({ kind: "added", text });
  } else {
    const n = x.length;
    const m = y.length;
    const lcs = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
    for (let i = n - 1; i >= 0; i--) for (let j = m - 1; j >= 0; j--) lcs[i]![j] = x[i] === y[j] ? lcs[i + 1]![j + 1]! + 1 : Math.max(lcs[i + 1]![j]!, lcs[i]![j + 1]!);
    let i = 0;
    let j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && x[i] === y[j]) {
        out.push({ kind: "same", text: x[i]! });
        i++;
        j++;
      } else if (j < m && (i === n || lcs[i]![j + 1]! > lcs[i + 1]![j]!)) out.push({ kind: "added", text: y[j++]! });
      else out.push({ kind: "removed", text: x[i++]! });
    }
  }
  for (const text of a.slice(a.length - tail)) out.push({ kind: "same", text });
  return out;
}

// Newest first.
export function newestFirst(versions: readonly RunbookVersion[]): RunbookVersion[] {
  return [...versions].sort((p, q) => q.number - p.number);
}

// A built-in runbook is never restored; nor is the newest version (it is the current text).
export function canRestore(v: RunbookVersion, versions: readonly RunbookVersion[], builtin: boolean): boolean {
  if (builtin) return false;
  const newest = versions.reduce((n, x) => Math.max(n, x.number), 0);
  if (v.number === newest) return false;
  const top = versions.find((x) => x.number === newest);
  return !(top && top.content_yaml === v.content_yaml && top.name === v.name && top.description === v.description);
}

export function restoreQuestion(v: RunbookVersion, versions: readonly RunbookVersion[]): string {
  const newest = versions.reduce((n, x) => Math.max(n, x.number), 0);
  return `Restore version ${v.number}? It is saved as version ${newest + 1}.`;
}
