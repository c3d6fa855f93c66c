#!/usr/bin/python3
"""A real SMTP server for the alert e-mail tests, on aiosmtpd.

  smtp_peer.py --mode starttls|tls|plain --auth plain,login|login|none [--refuse ADDRESS]
               [--user NAME --password WORD] --cert PEM --key PEM --port-file FILE --log FILE

starttls requires STARTTLS before anything else and offers AUTH only inside TLS; tls speaks TLS
from the first byte; plain offers neither. --auth lists the login mechanisms offered ("none":
no AUTH line at all). Each message received and each refusal is one JSON line in the log:
{"event": "message", "mail_from", "rcpt_tos", "data" (Base64), "tls", "auth"} or
{"event": "refused", "step", "address"} or {"event": "auth_failed", "mechanism"}.
The port file is written once the server accepts connections.
"""

import argparse
import base64
import json
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, record):
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


class Handler:
    def __init__(self, log, refuse, offer_auth, implicit_tls):
        self.implicit_tls = implicit_tls
        self.log = log
        self.refuse = refuse
        self.offer_auth = offer_auth

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.offer_auth:
            return responses
        return [r for r in responses if not r.startswith("250-AUTH")]

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == self.refuse:
            self.log.write({"event": "refused", "step": "RCPT", "address": address})
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.log.write({
            "event": "message",
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": base64.b64encode(envelope.original_content).decode(),
            "tls": self.implicit_tls or session.ssl is not None,
            "auth": getattr(session, "klv_mechanism", None),
        })
        return "250 Message accepted"


class Authenticator:
    def __init__(self, log, user, password):
        self.log = log
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
              and auth_data.password == self.password)
        if ok:
            session.klv_mechanism = mechanism
        else:
            self.log.write({"event": "auth_failed", "mechanism": mechanism})
        return AuthResult(success=ok, handled=False)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["starttls", "tls", "plain"], required=True)
    p.add_argument("--auth", default="plain,login")
    p.add_argument("--refuse", default="")
    p.add_argument("--user", default="alerts")
    p.add_argument("--password", default="s3cret-pass")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()

    log = Log(a.log)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    offered = [] if a.auth == "none" else [m.strip().upper() for m in a.auth.split(",")]
    excluded = [m for m in ("PLAIN", "LOGIN") if m not in offered]
    kwargs = dict(
        hostname="127.0.0.1",
        authenticator=Authenticator(log, a.user, a.password),
        # Implicit TLS is TLS from the start; only a STARTTLS server holds AUTH back until it.
        auth_require_tls=a.mode == "starttls",
        auth_exclude_mechanism=excluded,
    )
    if a.mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True)
    elif a.mode == "tls":
        kwargs.update(ssl_context=context)
    controller = None
    for _ in range(20):
        try:
            controller = Controller(Handler(log, a.refuse, bool(offered), a.mode == "tls"), port=free_port(), **kwargs)
            controller.start()
            break
        except OSError:
            controller = None
    if controller is None:
        sys.exit("no free port")
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(controller.port))
    os.replace(tmp, a.port_file)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
