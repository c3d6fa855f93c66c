// The Maintenance screen's data apart from its views: schedules in words in this computer's time
// zone (the one the backend reads weekly windows in), the editor's form as the
// `MaintenanceWindowInput` the backend reads, with local date-times sent as instants with their
// offset. The form outlives the screen and the lock screen.
import type { MaintenanceWindow, MaintenanceWindowInputIn, Server, WindowSchedule } from "@klv/commands";

const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function two(n: number): string {
  return String(n).padStart(2, "0");
}

// "+02:00" for a date in this computer's zone.
export function offsetText(date: Date): string {
  const minutes = -date.getTimezoneOffset();
  const sign = minutes < 0 ? "-" : "+";
  const m = Math.abs(minutes);
  return `${sign}${two(Math.floor(m / 60))}:${two(m % 60)}`;
}

export function zoneHeader(now: Date = new Date()): string {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone ?? "local time";
  return `Times are in this computer's time zone: ${zone} (UTC${offsetText(now)})`;
}

// "Sat 12 Apr 22:00" in local time.
export function localStamp(date: Date): string {
  const day = DAY_NAMES[(date.getDay() + 6) % 7];
  return `${day} ${date.getDate()} ${MONTHS[date.getMonth()]} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function minutesText(total: number): string {
  const days = Math.floor(total / 1440);
  const hours = Math.floor((total % 1440) / 60);
  const minutes = total % 60;
  const parts: string[] = [];
  if (days) parts.push(`${days} day${days === 1 ? "" : "s"}`);
  if (hours) parts.push(`${hours} h`);
  if (minutes) parts.push(`${minutes} min`);
  return parts.join(" ") || "0 min";
}

export function scheduleText(schedule: WindowSchedule): string {
  if (schedule.kind === "once") {
    const from = new Date(schedule.starts_at);
    const to = new Date(schedule.ends_at);
    if (Number.isNaN(from.getTime()) || Number.isNaN(to.getTime())) return `Once: ${schedule.starts_at} – ${schedule.ends_at}`;
    return `Once: ${localStamp(from)} – ${localStamp(to)}`;
  }
  const days = schedule.weekdays.map((d) => DAY_NAMES[d - 1] ?? String(d)).join(", ");
  return `Weekly: ${days} at ${schedule.start_time} for ${minutesText(schedule.duration_minutes)}`;
}

export function scopeText(w: Pick<MaintenanceWindow, "server_id" | "group_path">, servers: readonly Server[]): string {
  if (w.server_id !== null) return servers.find((s) => s.id === w.server_id)?.name ?? w.server_id;
  return `folder ${w.group_path ?? ""} and its subfolders`;
}

export interface WindowForm {
  id: string | null;
  name: string;
  scope: "server" | "folder";
  serverId: string;
  folder: string;
  kind: "once" | "weekly";
  start: string; // "YYYY-MM-DDTHH:MM" on the local clock
  end: string;
  weekdays: number[]; // 1 (Monday) to 7
  time: string; // "HH:MM"
  hours: string;
  minutes: string;
  pause: boolean;
}

function inputValue(date: Date): string {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}T${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function newWindowForm(now: Date = new Date()): WindowForm {
  const start = new Date(now.getTime());
  start.setMinutes(0, 0, 0);
  start.setHours(start.getHours() + 1);
  const end = new Date(start.getTime() + 2 * 3600_000);
  return {
    id: null,
    name: "",
    scope: "server",
    serverId: "",
    folder: "",
    kind: "once",
    start: inputValue(start),
    end: inputValue(end),
    weekdays: [],
    time: "22:00",
    hours: "2",
    minutes: "0",
    pause: false,
  };
}

export function formFromWindow(w: MaintenanceWindow): WindowForm {
  const form = newWindowForm();
  form.id = w.id;
  form.name = w.name;
  form.scope = w.server_id !== null ? "server" : "folder";
  form.serverId = w.server_id ?? "";
  form.folder = w.group_path ?? "";
  form.pause = w.pause_runbooks;
  if (w.schedule.kind === "once") {
    form.kind = "once";
    form.start = inputValue(new Date(w.schedule.starts_at));
    form.end = inputValue(new Date(w.schedule.ends_at));
  } else {
    form.kind = "weekly";
    form.weekdays = [...w.schedule.weekdays];
    form.time = w.schedule.start_time;
    form.hours = String(Math.floor(w.schedule.duration_minutes / 60));
    form.minutes = String(w.schedule.duration_minutes % 60);
  }
  return form;
}

// A local date-time as the page reads it: the instant with its offset ("2025-03-30T03:30:00+02:00"
// for 02:30 on the day the clocks jump from 02:00 to 03:00; the earlier of a repeated hour).
export function localToInstant(value: string): { instant: string; shown: string } | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(value);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), 0, 0);
  if (Number.isNaN(d.getTime())) return null;
  const shown = inputValue(d);
  return { instant: `${shown}:00${offsetText(d)}`, shown };
}

export function formToInput(form: WindowForm): MaintenanceWindowInputIn | { error: string } {
  let schedule: WindowSchedule;
  if (form.kind === "once") {
    const start = localToInstant(form.start);
    const end = localToInstant(form.end);
    if (!start || !end) return { error: "the start and end must be dates and times" };
    schedule = { kind: "once", starts_at: start.instant, ends_at: end.instant };
  } else {
    const hours = Number(form.hours || "0");
    const minutes = Number(form.minutes || "0");
    if (!Number.isInteger(hours) || !Number.isInteger(minutes) || hours < 0 || minutes < 0) return { error: "the duration must be 1 minute to 7 days" };
    schedule = { kind: "weekly", weekdays: [...form.weekdays].sort((a, b) => a - b), start_time: form.time, duration_minutes: hours * 60 + minutes };
  }
  return {
    id: form.id,
    name: form.name,
    server_id: form.scope === "server" ? form.serverId : null,
    group_path: form.scope === "folder" ? form.folder : null,
    schedule,
    pause_runbooks: form.pause,
  };
}

// A local date-time that does not exist (clocks set forward): the page shows what it will save.
export function gapNote(value: string): string | null {
  const read = localToInstant(value);
  return read && read.shown !== value ? `This time does not exist here; it is saved as ${read.shown.replace("T", " ")}.` : null;
}
