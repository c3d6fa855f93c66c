// How the recordings list hands a recording to the player: the one player of the window shows
// the last recording asked for, in a tab of its own.
import type { RecordingSummary } from "@klv/commands";
import type { Shell } from "../../../components/context";

export interface PlayerRequest {
  row: RecordingSummary;
  // The list the row came from, where the next part is looked for.
  rows: readonly RecordingSummary[];
  serial: number;
  // A recording shared with the organisation: its item, read from the vault copy.
  sharedItem?: string;
}

let request: PlayerRequest | null = null;
let serial = 0;
const listeners = new Set<() => void>();

// Opens the player on `row`; a recording already playing gives way to it.
export function openPlayer(shell: Shell, row: RecordingSummary, rows: readonly RecordingSummary[], sharedItem?: string): void {
  serial += 1;
  request = sharedItem ? { row, rows: [], serial, sharedItem } : { row, rows: [...rows], serial };
  for (const fn of listeners) fn();
  shell.openScreen("player");
}

export function playerRequest(): PlayerRequest | null {
  return request;
}

// The tab's title.
export function playerTitle(): string {
  return request ? `Playback: ${request.row.title}` : "Playback";
}

// The player's tab has closed: its recording goes.
export function closePlayer(): void {
  if (!request) return;
  request = null;
  for (const fn of listeners) fn();
}

export function onPlayerRequest(fn: () => void): () => void {
  listeners.add(fn);
  return () => void listeners.delete(fn);
}
