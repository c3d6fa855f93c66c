// Conflict copies: when a record was changed on two devices before either synced, sync keeps
// the local version as a copy whose name ends in " (conflict copy)". The screens that list such
// records mark the copy and can show the version it was copied beside.

export const CONFLICT_SUFFIX = " (conflict copy)";

export const CONFLICT_BADGE = "Conflict copy";

// `originalKept`: whether the version the copy was made beside is still here. When it is not,
// the other device deleted the record while it was changed here, and the copy is all that is left.
export function conflictNote(kind: string, originalKept = true): string {
  if (!originalKept)
    return (
      `Sync kept this copy: another device deleted this ${kind} while it was changed here. ` +
      "Keep it to go on using the change, or delete it."
    );
  return (
    "Sync kept both versions: this copy holds the change made here while another device " +
    `changed the same ${kind}. Keep the one you want and delete the other.`
  );
}

export function isConflictCopy(name: string): boolean {
  return name.endsWith(CONFLICT_SUFFIX) && name.length > CONFLICT_SUFFIX.length;
}

// The name of the version the copy was made beside; null for a name that is not a copy.
export function originalName(name: string): string | null {
  return isConflictCopy(name) ? name.slice(0, name.length - CONFLICT_SUFFIX.length) : null;
}

// The record the copy was made beside: the first whose name is the copy's without the suffix,
// preferring one for which `closer` holds (for a server: the same host, port and user).
export function originalOf<T extends { id: string }>(
  copy: T,
  records: readonly T[],
  nameOf: (r: T) => string,
  closer?: (r: T) => boolean,
): T | null {
  const wanted = originalName(nameOf(copy));
  if (wanted === null) return null;
  const named = records.filter((r) => r.id !== copy.id && nameOf(r) === wanted);
  if (named.length === 0) return null;
  if (closer) {
    const near = named.find(closer);
    if (near) return near;
  }
  return named[0] ?? null;
}

// An editor open on a record another device changed: the record's row, read again after a pass,
// no longer carries the `updated_at` the editor opened with (or is gone). A record not saved yet
// (null id or opening time) never changed underneath.
export function changedElsewhere(id: string | null, openedAt: string | null, now: readonly { id: string; updated_at: string }[]): boolean {
  if (id === null || openedAt === null) return false;
  const current = now.find((r) => r.id === id);
  return !current || current.updated_at !== openedAt;
}

export function changedElsewhereText(kind: string): string {
  return `This ${kind} changed on another device; Reload or keep editing`;
}
