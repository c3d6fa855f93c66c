#!/usr/bin/env python3
"""The peer of the weekly activeness benchmark: Python's zoneinfo answering whether weekly
maintenance slots cover instants, over the pairs the benchmark wrote (one per line:
DAYS HH:MM DURATION UNIX), timing its own loop. Prints "<seconds> <active count>"."""
import sys
import time
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

tz = ZoneInfo(sys.argv[2] if len(sys.argv) > 2 else "Europe/Berlin")
pairs = []
with open(sys.argv[1]) as f:
    for line in f:
        days, hhmm, duration, now = line.split()
        h, m = (int(x) for x in hhmm.split(":"))
        pairs.append(({int(d) for d in days.split(",")}, h, m, int(duration), int(now)))


def weekly(days, h, m, duration, now):
    today = datetime.fromtimestamp(now, tz).date()
    for back in range(0, duration // 1440 + 2):
        d = today - timedelta(days=back)
        if d.isoweekday() not in days:
            continue
        start = int(datetime(d.year, d.month, d.day, h, m, tzinfo=tz, fold=0).timestamp())
        if start <= now < start + duration * 60:
            return True
    return False


started = time.perf_counter()
active = sum(1 for p in pairs if weekly(*p))
print(f"{time.perf_counter() - started:.6f} {active}")
