#!/usr/bin/python3
"""A plain-FTP test peer on pyftpdlib: one account with full rights over a folder, no TLS (AUTH
TLS is answered with 500, so curl's --ssl-reqd exits 64), MLSD refused on request, RNTO onto an
existing file refused with 550 as many servers do, and every command logged one a line (PASS
without its argument) so that tests can see what reached the server.

Usage: ftp_peer.py --root DIR --port-file FILE --log FILE --user U --password P
                   [--refuse-mlsd] [--refuse-rnto NAME]
The port is written to --port-file once the server listens on 127.0.0.1.
"""
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--refuse-mlsd", action="store_true")
    parser.add_argument("--refuse-rnto", action="append", default=[])
    args = parser.parse_args()

    logging.basicConfig(level=logging.CRITICAL)
    log = open(args.log, "a", buffering=1)
    refused_names = set(args.refuse_rnto)

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            log.write(("PASS" if cmd == "PASS" else line) + "\n")
            return super().pre_process_command(line, cmd, arg)

        def ftp_MLSD(self, path):
            if args.refuse_mlsd:
                self.respond("500 Command MLSD not understood.")
                return
            return super().ftp_MLSD(path)

        def ftp_RNTO(self, path):
            if os.path.basename(path.rstrip("/")) in refused_names:
                self.respond("550 Rename refused.")
                self._rnfr = None
                return
            if os.path.lexists(path):
                self.respond("550 File exists.")
                self._rnfr = None
                return
            return super().ftp_RNTO(path)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    Handler.authorizer = authorizer
    Handler.passive_ports = None
    Handler.banner = "klv test peer ready."
    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    sys.stdout.flush()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
