// Times as the page shows them: in the operator's local time and the desktop's locale (24-hour
// where the locale uses it), on one line, with the UTC time for a hover. Two forms: the long one
// (date and time to the second) wherever a moment is named, the short one (day, month, hour and
// minute, or only the hour and minute) where room is short: chart axes, lists of runs, clocks.
// Every feature formats its dates here; none calls toLocale* or Intl.DateTimeFormat itself.
// The formatters are made on first use: making one loads the locale's date data, which takes
// longer than everything else the page's script does before its first call.
let LOCAL: Intl.DateTimeFormat | null = null;
let UTC: Intl.DateTimeFormat | null = null;
let SHORT: Intl.DateTimeFormat | null = null;
let CLOCK: Intl.DateTimeFormat | null = null;
const local = () => (LOCAL ??= new Intl.DateTimeFormat(undefined, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" }));
const utc = () => (UTC ??= new Intl.DateTimeFormat(undefined, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", timeZone: "UTC", timeZoneName: "short" }));

const short = () => (SHORT ??= new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }));
const clock = () => (CLOCK ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }));

function parsed(value: string | number | Date | null | undefined): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const d = value instanceof Date ? value : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

// The local time of an RFC 3339 text, a millisecond count or a Date; text that is no time is
// shown as it is, nothing as "—".
export function localTime(value: string | number | Date | null | undefined): string {
  const d = parsed(value);
  if (d) return local().format(d);
  return value === null || value === undefined || value === "" ? "—" : String(value);
}

// The short form: "29 Dec, 03:04" in the desktop's locale, or only "03:04" without the day.
export function shortTime(value: string | number | Date | null | undefined, withDay: boolean = true): string {
  const d = parsed(value);
  if (d) return (withDay ? short() : clock()).format(d);
  return value === null || value === undefined || value === "" ? "—" : String(value);
}

// The same moment in UTC, for a title.
export function utcTime(value: string | number | Date | null | undefined): string | undefined {
  const d = parsed(value);
  return d ? utc().format(d) : undefined;
}

// How long before `now` a moment was, in the largest whole unit: "just now", "5 minutes ago",
// "1 hour ago", "3 days ago"; beyond a month its local time. A moment ahead of `now` (another
// computer's clock) is "just now".
export function timeAgo(value: string | number | Date | null | undefined, now: number = Date.now()): string {
  const d = parsed(value);
  if (!d) return localTime(value);
  const seconds = Math.floor((now - d.getTime()) / 1000);
  if (seconds < 60) return "just now";
  const unit = (n: number, name: string) => `${n} ${name}${n === 1 ? "" : "s"} ago`;
  if (seconds < 3600) return unit(Math.floor(seconds / 60), "minute");
  if (seconds < 86400) return unit(Math.floor(seconds / 3600), "hour");
  if (seconds < 31 * 86400) return unit(Math.floor(seconds / 86400), "day");
  return local().format(d);
}
