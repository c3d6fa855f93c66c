// Checked readers of the directory's replies: the service's texts are taken only where they are
// strings, so that an odd reply shows as absent rather than as something else.
import type { ConnectProfile, LookupDevice, LookupResult } from "@klv/commands";

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}
function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function readProfile(value: unknown): ConnectProfile {
  const r = record(value);
  return { handle: text(r.handle), display_name: text(r.display_name) };
}

export function readDevice(value: unknown): LookupDevice | null {
  const r = record(value);
  const id = text(r.device_id);
  if (id === null) return null;
  return { device_id: id, device_name: text(r.device_name) ?? "", platform: text(r.platform) ?? "", is_self: r.is_self === true };
}

// The devices in the service's order; entries without an id are passed over.
export function readLookup(value: unknown): LookupResult {
  const r = record(value);
  const devices = Array.isArray(r.devices) ? r.devices.map(readDevice).filter((d): d is LookupDevice => d !== null) : [];
  return { user: readProfile(r.user), devices };
}
