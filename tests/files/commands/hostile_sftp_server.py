#!/usr/bin/env python3
"""An SFTP version 3 server that lists every folder with names no path can be made of.

Run by sshd as the sftp subsystem, over its standard input and output. Every folder holds the
folder's own "." and "..", one real file "ok.txt", and the hostile names "a/b", a second "..",
and an empty name. It answers INIT, REALPATH, OPENDIR, READDIR, CLOSE, STAT, LSTAT and FSTAT;
everything else is refused as unsupported.
"""
import struct
import sys

FXP_INIT, FXP_VERSION = 1, 2
FXP_CLOSE, FXP_LSTAT, FXP_FSTAT = 4, 7, 8
FXP_OPENDIR, FXP_READDIR = 11, 12
FXP_REALPATH, FXP_STAT = 16, 17
FXP_STATUS, FXP_HANDLE, FXP_NAME, FXP_ATTRS = 101, 102, 104, 105
OK, EOF, NO_SUCH_FILE, UNSUPPORTED = 0, 1, 2, 8
ATTR_SIZE, ATTR_PERMISSIONS, ATTR_TIMES = 0x1, 0x4, 0x8
DIR_MODE, FILE_MODE = 0o040755, 0o100644
MTIME = 1700000000

ENTRIES = [(".", DIR_MODE), ("..", DIR_MODE), ("ok.txt", FILE_MODE), ("a/b", FILE_MODE),
           ("..", FILE_MODE), ("", FILE_MODE)]

inp = sys.stdin.buffer
out = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def text(value):
    raw = value.encode() if isinstance(value, str) else value
    return struct.pack(">I", len(raw)) + raw


def attrs(mode, size=0):
    return struct.pack(">IQIII", ATTR_SIZE | ATTR_PERMISSIONS | ATTR_TIMES, size, mode, MTIME,
                       MTIME)


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def status(rid, code, message=""):
    send(FXP_STATUS, struct.pack(">II", rid, code) + text(message) + text(""))


def take_string(body, at):
    (n,) = struct.unpack_from(">I", body, at)
    return body[at + 4:at + 4 + n], at + 4 + n


def long_name(name, mode):
    kind = "d" if mode == DIR_MODE else "-"
    return f"{kind}rwxr-xr-x    1 0        0               0 Nov 14  2023 {name}"


def main():
    handles = {}
    listed = set()
    while True:
        (length,) = struct.unpack(">I", read_exact(4))
        packet = read_exact(length)
        kind, body = packet[0], packet[1:]
        if kind == FXP_INIT:
            send(FXP_VERSION, struct.pack(">I", 3))
            continue
        (rid,) = struct.unpack_from(">I", body, 0)
        if kind == FXP_REALPATH:
            path, _ = take_string(body, 4)
            resolved = b"/hostile" if path in (b"", b".") else path
            send(FXP_NAME, struct.pack(">II", rid, 1) + text(resolved) + text(resolved) +
                 attrs(DIR_MODE))
        elif kind in (FXP_STAT, FXP_LSTAT):
            path, _ = take_string(body, 4)
            mode = FILE_MODE if path.endswith(b"/ok.txt") else DIR_MODE
            send(FXP_ATTRS, struct.pack(">I", rid) + attrs(mode))
        elif kind == FXP_FSTAT:
            send(FXP_ATTRS, struct.pack(">I", rid) + attrs(DIR_MODE))
        elif kind == FXP_OPENDIR:
            handle = f"d{len(handles)}".encode()
            handles[handle] = True
            send(FXP_HANDLE, struct.pack(">I", rid) + text(handle))
        elif kind == FXP_READDIR:
            handle, _ = take_string(body, 4)
            if handle not in handles:
                status(rid, NO_SUCH_FILE, "no such handle")
            elif handle in listed:
                status(rid, EOF, "end of folder")
            else:
                listed.add(handle)
                names = b"".join(
                    text(name) + text(long_name(name, mode)) + attrs(mode) for name, mode in ENTRIES)
                send(FXP_NAME, struct.pack(">II", rid, len(ENTRIES)) + names)
        elif kind == FXP_CLOSE:
            handle, _ = take_string(body, 4)
            handles.pop(handle, None)
            status(rid, OK)
        else:
            status(rid, UNSUPPORTED, "not supported here")


if __name__ == "__main__":
    main()
