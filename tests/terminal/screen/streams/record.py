#!/usr/bin/env python3
"""Records what a real program prints on a pseudo-terminal of a given size, as test data for the
screen model: record.py NAME COLS ROWS COMMAND (run by sh, TERM=xterm-256color)."""
import fcntl
import os
import pty
import struct
import sys
import termios

name, cols, rows, command = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    os.environ["TERM"] = "xterm-256color"
    os.execvp("sh", ["sh", "-c", command])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
out = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
with open(f"{name}.bin", "wb") as f:
    f.write(out)
print(f"{name} {cols} {rows}")
