"""Reads a recording part the way other programs do.

read_back.py CAST CAT_OUT EVENTS_OUT

- `asciinema cat CAST` runs on a private pseudo-terminal (it opens /dev/tty) with its standard
  output in CAT_OUT, so that file holds exactly the output events it accepted.
- Every line is read with the json module; EVENTS_OUT receives one JSON document
  {"header": {...}, "events": [[time, code, data], ...]} where each time is Python's repr of the
  float it read (the shortest text that reads back as the same double).
Exits non-zero, with the reason on standard error, when asciinema refuses the file or a line does
not read as a header or event.
"""
import fcntl
import json
import os
import subprocess
import sys
import tempfile
import termios

cast, cat_out, events_out = sys.argv[1:4]

master, slave = os.openpty()


def take_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


# asciinema makes its configuration folder (and an install id in it) on first use: a folder of this
# run's own, so that reads running side by side never race to create the same one.
with open(cat_out, "wb") as out, tempfile.TemporaryDirectory(prefix="klv-asciinema-") as home:
    cat = subprocess.run(["asciinema", "cat", cast], stdin=slave, stdout=out,
                         stderr=subprocess.PIPE, preexec_fn=take_terminal, timeout=120,
                         env=dict(os.environ, PYTHONIOENCODING="utf-8", HOME=home,
                                  XDG_CONFIG_HOME=os.path.join(home, ".config")))
os.close(slave)
os.close(master)
if cat.returncode != 0:
    sys.exit("asciinema cat failed: " + cat.stderr.decode(errors="replace"))

with open(cast, encoding="utf-8", newline="") as f:
    lines = f.read().split("\n")
if lines[-1] != "":
    sys.exit("the file does not end with a line feed")
header = json.loads(lines[0])
if not isinstance(header, dict):
    sys.exit("the first line is not an object")
events = []
for line in lines[1:-1]:
    ev = json.loads(line)
    if not (isinstance(ev, list) and len(ev) == 3 and isinstance(ev[0], float)
            and isinstance(ev[1], str) and isinstance(ev[2], str)):
        sys.exit("not an event: " + line)
    events.append([repr(ev[0]), ev[1], ev[2]])
with open(events_out, "w", encoding="utf-8") as f:
    json.dump({"header": header, "events": events}, f)
