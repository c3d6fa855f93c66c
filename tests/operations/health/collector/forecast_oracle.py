#!/usr/bin/env python3
"""Reference disk forecasts for the tests: reads {"now": unix seconds, "samples": [[unix seconds,
{mount: percent or null}], ...]} on standard input and prints the forecasts as JSON, computed
from first principles (hourly means, least squares, day counts, confidence)."""
import json
import math
import sys


def jd(t):
    return t / 86400.0 + 2440587.5


def main():
    req = json.load(sys.stdin)
    now = req["now"]
    samples = sorted(req["samples"], key=lambda s: s[0])
    if not samples:
        print("[]")
        return
    latest = {m: v for m, v in samples[-1][1].items() if isinstance(v, (int, float))}
    buckets = {}
    for t, disks in samples:
        if t < now - 604800:
            continue
        for m, v in disks.items():
            if not isinstance(v, (int, float)):
                continue
            x = jd(t) - jd(now)
            buckets.setdefault(m, {}).setdefault(int(jd(t) * 24), []).append((x, v))
    out = []
    for m in sorted(latest):
        hours = [buckets.get(m, {})[h] for h in sorted(buckets.get(m, {}))]
        pts = [(sum(x for x, _ in b) / len(b), sum(y for _, y in b) / len(b)) for b in hours]
        span = (max(x for x, _ in hours[-1]) - min(x for x, _ in hours[0])) * 24 if hours else 0.0
        f = {"mount": m, "latest_percent": latest[m], "span_hours": span,
             "hours_sampled": len(pts), "status": "insufficient_data", "slope_per_day": None,
             "r_squared": None, "confidence": None, "days_to_90": None, "days_to_100": None}
        out.append(f)
        if len(pts) < 12 or span < 48:
            continue
        n = len(pts)
        mx = sum(x for x, _ in pts) / n
        my = sum(y for _, y in pts) / n
        sxx = sum((x - mx) ** 2 for x, _ in pts)
        sxy = sum((x - mx) * (y - my) for x, y in pts)
        syy = sum((y - my) ** 2 for _, y in pts)
        if not (sxx > 0 and math.isfinite(sxx)):
            continue
        slope = sxy / sxx
        f["slope_per_day"] = slope
        f["status"] = "not_growing"
        if not syy > 0:
            continue
        r2 = min(sxy * sxy / (sxx * syy), 1.0)
        f["r_squared"] = r2
        if not slope > 0:
            continue
        b = my - slope * mx

        def days(level):
            if latest[m] >= level:
                return 0.0
            d = max((level - b) / slope, 0.0)
            return d if d <= 365 else None

        f["days_to_90"], f["days_to_100"] = days(90), days(100)
        if f["days_to_90"] is None and f["days_to_100"] is None:
            continue
        f["status"] = "forecast"
        if r2 >= 0.9 and span >= 120:
            f["confidence"] = "high"
        elif r2 >= 0.6 and span >= 72:
            f["confidence"] = "medium"
        else:
            f["confidence"] = "low"
    print(json.dumps(out))


main()
