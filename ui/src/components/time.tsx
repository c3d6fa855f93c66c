// A moment as every screen shows it: the local time in the operator's locale (dates.ts), with
// the UTC time on hover and the moment itself for assistive technology.
import { localTime, utcTime } from "./dates";

export function Time({ value, id }: { value: string | number | Date | null | undefined; id?: string }) {
  const shown = localTime(value);
  const d = value === null || value === undefined || value === "" ? null : new Date(value);
  const iso = d && !Number.isNaN(d.getTime()) ? d.toISOString() : undefined;
  return (
    <time id={id} dateTime={iso} title={utcTime(value)}>
      {shown}
    </time>
  );
}
