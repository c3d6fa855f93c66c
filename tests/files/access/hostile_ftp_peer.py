#!/usr/bin/python3
"""An FTP server on 127.0.0.1 that misbehaves in one chosen way, for the tests of what the FTP
client does with a hostile peer. It speaks just enough FTP for curl (no TLS: AUTH is answered
with 500, so a client that requires TLS must agree to plain FTP first) and any user and password
log in.

Modes (--mode):
  slow       every file is 1 GiB by SIZE and is sent 2 bytes a second, forever
  endless    a folder's listing (MLSD or LIST) never ends
  lying      SIZE answers 5 for every file, and RETR sends --bytes bytes
  badnames   the listing holds names no client may show ("a/b", "..", "x/..") beside "good.txt"

Modes may be combined with commas ("slow,badnames").

Usage: hostile_ftp_peer.py --port-file FILE --mode MODE[,MODE] [--bytes N]
The port is written to --port-file once the server listens. Stops with its process group.
"""
import argparse
import os
import socket
import threading
import time


def serve(conn, args):
    f = conn.makefile("rb")

    def say(line):
        conn.sendall((line + "\r\n").encode())

    data_listener = None
    say("220 hostile peer ready")
    while True:
        raw = f.readline()
        if not raw:
            return
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        cmd, _, arg = line.partition(" ")
        cmd = cmd.upper()
        if cmd == "AUTH":
            say("500 AUTH not understood")
        elif cmd == "USER":
            say("331 password please")
        elif cmd == "PASS":
            say("230 logged in")
        elif cmd == "PWD":
            say('257 "/" is the current folder')
        elif cmd in ("CWD", "TYPE", "MODE", "STRU"):
            say("250 ok" if cmd == "CWD" else "200 ok")
        elif cmd == "EPSV":
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            say("229 Entering Extended Passive Mode (|||%d|)" % data_listener.getsockname()[1])
        elif cmd == "PASV":
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            say("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
        elif cmd == "SIZE":
            say("213 %d" % (5 if "lying" in args.modes else 1 << 30))
        elif cmd == "MDTM":
            say("550 no time")
        elif cmd == "REST":
            say("350 ok")
        elif cmd in ("RETR", "MLSD", "LIST", "NLST"):
            if data_listener is None:
                say("425 no data connection")
                continue
            say("150 opening data connection")
            data, _ = data_listener.accept()
            data_listener.close()
            data_listener = None
            try:
                send_data(data, cmd, args)
            except OSError:
                pass
            finally:
                data.close()
            say("226 done")
        elif cmd == "QUIT":
            say("221 bye")
            return
        else:
            say("502 %s not implemented" % cmd)


def send_data(data, cmd, args):
    if cmd == "RETR":
        if "slow" in args.modes:
            while True:
                data.sendall(b"ab")
                time.sleep(1)
        left = args.bytes if "lying" in args.modes else 5
        chunk = b"x" * 65536
        while left > 0:
            n = min(left, len(chunk))
            data.sendall(chunk[:n])
            left -= n
        return
    if "endless" in args.modes:
        i = 0
        while True:
            lines = []
            for _ in range(1000):
                lines.append("type=file;size=1; name%012d\r\n" % i)
                i += 1
            data.sendall("".join(lines).encode())
    if "badnames" in args.modes:
        names = ["a/b", "..", "x/..", "good.txt"]
        if cmd == "MLSD":
            body = "".join("type=file;size=1; %s\r\n" % n for n in names)
        else:
            body = "".join("-rw-r--r-- 1 u g 1 Jan 01 10:00 %s\r\n" % n for n in names)
        data.sendall(body.encode())
        return
    if cmd == "MLSD":
        data.sendall(b"type=file;size=5; file.txt\r\n")
    else:
        data.sendall(b"-rw-r--r-- 1 u g 5 Jan 01 10:00 file.txt\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--bytes", type=int, default=3 << 20)
    args = parser.parse_args()
    args.modes = set(args.mode.split(","))
    unknown = args.modes - {"slow", "endless", "lying", "badnames"}
    if unknown:
        parser.error("unknown modes: %s" % ", ".join(sorted(unknown)))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(tmp, args.port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=lambda c=conn: handle(c, args), daemon=True).start()


def handle(conn, args):
    try:
        serve(conn, args)
    except OSError:
        pass
    finally:
        conn.close()


if __name__ == "__main__":
    main()
