#!/usr/bin/env python3
"""Time-zone answers from Python's zoneinfo, for the tests of the local-time helper and of weekly
maintenance windows. Reads one query per line on standard input and writes one answer per line:

  offset ZONE UNIX            -> the UTC offset in seconds at that instant
  local ZONE LOCAL            -> "once T", "twice T1 T2" or "never" for a wall-clock reading
                                 (LOCAL counts seconds like UNIX but on the wall clock)
  weekly ZONE DAYS HH:MM DURATION UNIX
                              -> 1 or 0: whether the weekly slot (DAYS like 1,5,7) is active;
                                 a start in a gap takes the offset before the jump, a start in a
                                 fold the earlier instant (fold 0)
"""
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

EPOCH = datetime(1970, 1, 1)
zones = {}


def zone(name):
    if name not in zones:
        zones[name] = ZoneInfo(name)
    return zones[name]


def naive(local_seconds):
    return EPOCH + timedelta(seconds=local_seconds)


def instant(dt, tz, fold):
    return int(dt.replace(tzinfo=tz, fold=fold).timestamp())


def round_trips(t, tz, dt):
    return datetime.fromtimestamp(t, tz).replace(tzinfo=None) == dt


def weekly(tz, days, hhmm, duration, now):
    hours, minutes = (int(x) for x in hhmm.split(":"))
    today = datetime.fromtimestamp(now, tz).replace(tzinfo=None).date()
    for back in range(0, duration // 1440 + 2):
        d = today - timedelta(days=back)
        if d.isoweekday() not in days:
            continue
        start = instant(datetime(d.year, d.month, d.day, hours, minutes), tz, 0)
        if start <= now < start + duration * 60:
            return 1
    return 0


out = []
for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    tz = zone(parts[1])
    if parts[0] == "offset":
        t = int(parts[2])
        out.append(str(int(datetime.fromtimestamp(t, tz).utcoffset().total_seconds())))
    elif parts[0] == "local":
        dt = naive(int(parts[2]))
        t0, t1 = instant(dt, tz, 0), instant(dt, tz, 1)
        if t0 == t1:
            out.append(f"once {t0}")
        elif round_trips(t0, tz, dt) and round_trips(t1, tz, dt):
            out.append(f"twice {min(t0, t1)} {max(t0, t1)}")
        else:
            out.append("never")
    elif parts[0] == "weekly":
        days = {int(x) for x in parts[2].split(",")}
        out.append(str(weekly(tz, days, parts[3], int(parts[4]), int(parts[5]))))
sys.stdout.write("\n".join(out) + "\n")
