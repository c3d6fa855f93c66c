#!/usr/bin/python3
"""Workspace backup files made and opened by outside tools, as the oracle of the file tests.

  seal3  PASSPHRASE DOCUMENT OUT   version 3: key from the argon2 CLI (NFC passphrase, printable
                                   salt), sealed with libsodium's XChaCha20-Poly1305 (PyNaCl)
  open3  PASSPHRASE FILE           prints the document of a version 3 file (libsodium Argon2id)
  v1     PASSPHRASE DOCUMENT OUT   version 1 through `openssl enc`
  v2     PASSPHRASE DOCUMENT OUT [version|salt15|padded|tamper]
                                   version 2: the openssl text signed with an Ed25519 key whose
                                   seed comes from the argon2 CLI (python3-cryptography signs)
"""
import base64
import json
import os
import struct
import subprocess
import sys
import unicodedata

from nacl import bindings, pwhash

LABEL = b"klv-backup-v1"


def argon2_cli(password: bytes, salt: bytes, memory_kib: int, iterations: int, lanes: int) -> bytes:
    out = subprocess.run(
        ["argon2", salt, "-id", "-k", str(memory_kib), "-t", str(iterations), "-p", str(lanes),
         "-l", "32", "-r"],
        input=password, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def context(block: bytes) -> bytes:
    parts = [LABEL, b"\x01", block]
    return b"".join(struct.pack(">I", len(p)) + p for p in parts)


def seal3(passphrase: str, document: bytes) -> bytes:
    memory, iterations, lanes = 65536, 3, 1
    salt = b"printable-salt16"
    key = argon2_cli(unicodedata.normalize("NFC", passphrase).encode(), salt, memory, iterations,
                     lanes)
    block = struct.pack(">III", memory, iterations, lanes) + salt
    nonce = os.urandom(24)
    sealed = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(document, context(block), nonce,
                                                                 key)
    return b"KELVANTRIM-BACKUP-3\n" + b"\x01" + block + nonce + sealed


def open3(passphrase: str, data: bytes) -> bytes:
    assert data[:20] == b"KELVANTRIM-BACKUP-3\n" and data[20] == 1
    block = data[21:49]
    memory, iterations, lanes = struct.unpack(">III", block[:12])
    assert lanes == 1, "libsodium's Argon2id has one lane"
    key = pwhash.argon2id.kdf(32, unicodedata.normalize("NFC", passphrase).encode(), block[12:],
                              opslimit=iterations, memlimit=memory * 1024)
    return bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(data[73:], context(block),
                                                               data[49:73], key)


def openssl_text(passphrase: str, document: bytes, one_line: bool = True) -> bytes:
    r, w = os.pipe()
    args = ["openssl", "enc", "-aes-256-cbc", "-pbkdf2", "-iter", "250000", "-md", "sha256",
            "-salt", "-a", "-pass", f"fd:{r}"]
    if one_line:
        args.append("-A")
    os.write(w, passphrase.encode())
    os.close(w)
    out = subprocess.run(args, input=document, capture_output=True, check=True, pass_fds=(r,))
    os.close(r)
    return out.stdout


def url64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def v2(passphrase: str, document: bytes, variant: str) -> bytes:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    salt = b"sixteen-byte-slt" if variant != "salt15" else b"fifteen-byte-sl"
    text = openssl_text(passphrase, document).decode().strip()
    seed = argon2_cli(passphrase.encode(), salt, 19456, 2, 1)
    signature = Ed25519PrivateKey.from_private_bytes(seed).sign(
        b"Kelvantrim backup envelope v2\x00" + salt + text.encode())
    if variant == "tamper":
        text = text[:-3] + ("A" if text[-3] != "A" else "B") + text[-2:]
    envelope = {"version": 3 if variant == "version" else 2, "auth_salt": url64(salt),
                "ciphertext": text, "signature": url64(signature), "comment": "ignored"}
    if variant == "padded":
        envelope["signature"] += "=="
    return b"KELVANTRIM-BACKUP-2\n" + json.dumps(envelope, indent=1).encode() + b"\n"


def main() -> int:
    cmd, passphrase = sys.argv[1], sys.argv[2]
    if cmd == "open3":
        with open(sys.argv[3], "rb") as f:
            sys.stdout.buffer.write(open3(passphrase, f.read()))
        return 0
    with open(sys.argv[3], "rb") as f:
        document = f.read()
    if cmd == "seal3":
        out = seal3(passphrase, document)
    elif cmd == "v1":
        one_line = len(sys.argv) <= 5 or sys.argv[5] != "wrapped"
        out = b"KELVANTRIM-BACKUP-1\n\n  " + openssl_text(passphrase, document, one_line) + b" \n\n"
    elif cmd == "v2":
        out = v2(passphrase, document, sys.argv[5] if len(sys.argv) > 5 else "")
    else:
        raise SystemExit(f"unknown command {cmd}")
    with open(sys.argv[4], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
