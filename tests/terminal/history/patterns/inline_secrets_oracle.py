#!/usr/bin/env python3
"""The second engine for the inline-secret patterns: Python's re.

Reads the patterns (one per line) and a JSON-lines corpus, and prints for every corpus line a
JSON list with each pattern's leftmost match start in UTF-8 bytes, or null."""
import json
import re
import sys

patterns_path, corpus_path = sys.argv[1], sys.argv[2]
with open(patterns_path, encoding="utf-8") as f:
    patterns = [re.compile(line.rstrip("\n")) for line in f]
with open(corpus_path, encoding="utf-8") as f:
    for raw in f:
        if not raw.strip():
            continue
        text = json.loads(raw)["line"]
        starts = []
        for p in patterns:
            m = p.search(text)
            starts.append(None if m is None else len(text[: m.start()].encode("utf-8")))
        print(json.dumps(starts))
