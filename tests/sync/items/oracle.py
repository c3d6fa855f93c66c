#!/usr/bin/env python3
"""An independent writer of personal sync item plaintexts, for the C++ tests to compare with.

  oracle.py items            one item per input line (any key order, absent = none) -> the
                             compact plaintext as another device must read it, one per line
  oracle.py derive KIND ID   the item id derived for KIND of the server item ID
  oracle.py fingerprint PRIV [PUB]   the change fingerprint of a key file and its public line

Nested option records (ssh_options and the like) are passed through as given.
"""
import hashlib
import json
import sys
import uuid

ALWAYS, NULL, OMIT = "always", "null", "omit"

RECORDS = {
    "ssh_key": [("label", ALWAYS), ("private_key", ALWAYS), ("public_key", NULL)],
    "identity": [("name", ALWAYS), ("username", ALWAYS), ("auth_type", ALWAYS),
                 ("key", NULL), ("password", NULL)],
    "server": [("name", ALWAYS), ("host", ALWAYS), ("port", ALWAYS), ("ftp_port", NULL),
               ("rdp_port", NULL), ("vnc_port", NULL), ("anydesk_id", NULL),
               ("username", ALWAYS), ("protocols", []), ("auth_type", ALWAYS), ("key", NULL),
               ("tags", []), ("group_name", NULL), ("environment", ALWAYS), ("notes", NULL),
               ("ssh_options", OMIT), ("console_options", OMIT), ("appearance", OMIT),
               ("monitoring_links", OMIT), ("identity", OMIT), ("options_rev", 0)],
    "credential": [("server", ALWAYS), ("password", ALWAYS)],
    "jump_host": [("server", ALWAYS), ("host", ALWAYS), ("port", ALWAYS), ("username", ALWAYS),
                  ("key", ALWAYS)],
    "server_route": [("server", ALWAYS), ("hops", ALWAYS)],
    "snippet": [("label", ALWAYS), ("command", ALWAYS), ("tags", [])],
    "runbook": [("name", ALWAYS), ("description", ""), ("content_yaml", ALWAYS),
                ("versions", OMIT)],
}
VERSION = [("number", ALWAYS), ("author", ""), ("created_at", ""), ("plan_hash", ""),
           ("content_yaml", OMIT), ("restored_from", OMIT)]


def key_ref(value):
    (name, text), = value.items()
    return {name: text}


def ordered(table, data, kind=None):
    out = {}
    for key, mode in table:
        value = data.get(key)
        if mode == OMIT:
            if value is None or value == []:
                continue
        elif mode == NULL:
            pass
        elif mode != ALWAYS and value is None:
            value = mode  # a defaulted member
        if key == "key" and value is not None:
            value = key_ref(value)
        elif key == "identity":
            value = {"item": value.get("item")}
        elif key == "versions":
            value = [ordered(VERSION, v) for v in value]
        out[key] = value
    return out


def item(envelope):
    kind = envelope["type"]
    if envelope.get("deleted"):
        body = {"type": kind, "v": 1, "deleted": True}
    else:
        body = {"type": kind, "v": envelope["v"], "data": ordered(RECORDS[kind], envelope["data"])}
    return json.dumps(body, ensure_ascii=False, separators=(",", ":"))


def main(argv):
    if argv[1] == "items":
        for line in sys.stdin.read().splitlines():
            if line.strip():
                sys.stdout.write(item(json.loads(line)) + "\n")
    elif argv[1] == "derive":
        digest = hashlib.sha256(b"kelvantrim server item\0" + argv[2].encode() + b"\0" +
                                argv[3].encode()).digest()
        sys.stdout.write(str(uuid.UUID(bytes=digest[:16], version=4)) + "\n")
    elif argv[1] == "fingerprint":
        priv = open(argv[2], "rb").read()
        pub = open(argv[3], "rb").read() if len(argv) > 3 else b""
        sys.stdout.write("sha256:" + hashlib.sha256(priv + b"\0" + pub.strip()).hexdigest() + "\n")
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main(sys.argv)
