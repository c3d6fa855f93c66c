// How the charts write their numbers and times: 24-hour local time, rates in B/s, KiB/s and MiB/s,
// percentages and plain numbers; and the width of an axis from its longest label.
import { shortTime } from "./dates";

// Seconds since the epoch in the short local form: "14:05", or "28 Dec, 14:05" when the span
// covers days.
export function timeLabel(secs: number, withDay: boolean): string {
  return shortTime(secs * 1000, withDay);
}

export function rateText(bytesPerSec: number | null | undefined): string {
  if (bytesPerSec === null || bytesPerSec === undefined || !Number.isFinite(bytesPerSec)) return "–";
  if (bytesPerSec < 1024) return `${bytesPerSec.toFixed(0)} B/s`;
  if (bytesPerSec < 1024 * 1024) return `${(bytesPerSec / 1024).toFixed(1)} KiB/s`;
  return `${(bytesPerSec / (1024 * 1024)).toFixed(1)} MiB/s`;
}

export function percentText(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return "–";
  // Whole values as they are; others with one decimal, so that close axis steps stay apart.
  return `${Number.isInteger(v) ? v : v.toFixed(1)} %`;
}

export function plainText(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return "–";
  return Number.isInteger(v) ? String(v) : v.toFixed(2);
}

// Pixels for an axis whose longest label has this many characters.
export function axisWidth(labels: readonly string[]): number {
  const longest = labels.reduce((n, l) => Math.max(n, l.length), 0);
  return Math.max(40, Math.ceil(longest * 7.2) + 18);
}
