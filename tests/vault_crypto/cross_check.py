#!/usr/bin/python3
"""An independent implementation of the vault formats, built on the Python `cryptography`
package, used by the tests to check our output against it and theirs against us.

Usage: cross_check.py INPUT.json OUTPUT.json

It opens what the C++ side sealed (item, sealed vault key, channel records) and seals its own
(item, sealed vault key, payload, channel records) for the C++ side to open. Every byte string
travels as lower-case hex. Any mismatch raises, which makes the script exit non-zero.
"""

import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF
    s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF
    s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF
    s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF
    s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12)
        quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14)
        quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15)
        quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13)
        quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha_seal(key, nonce, ad, plaintext):
    sub = hchacha20(key, nonce[:16])
    return ChaCha20Poly1305(sub).encrypt(b"\0" * 4 + nonce[16:], plaintext, ad)


def xchacha_open(key, nonce, ad, ciphertext):
    sub = hchacha20(key, nonce[:16])
    return ChaCha20Poly1305(sub).decrypt(b"\0" * 4 + nonce[16:], ciphertext, ad)


def context(*parts):
    return b"".join(struct.pack(">I", len(p)) + p for p in parts)


def hkdf(salt, ikm, info, length):
    return HKDF(hashes.SHA256(), length, salt, info).derive(ikm)


def x25519(secret, public):
    shared = X25519PrivateKey.from_private_bytes(secret).exchange(
        X25519PublicKey.from_public_bytes(public))
    if shared == b"\0" * 32:
        raise ValueError("all-zero shared secret")
    return shared


def x25519_public(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


# Sealed items, version 2.
def item_ad(vault_id, item_id, epoch, seq):
    return context(b"klv-item-v2", b"\x02", vault_id, item_id, struct.pack(">I", epoch),
                   struct.pack(">Q", seq))


def pad(data):
    total = (len(data) + 4 + 255) // 256 * 256
    return struct.pack(">I", len(data)) + data + b"\0" * (total - 4 - len(data))


def unpad(padded):
    n = struct.unpack(">I", padded[:4])[0]
    total = (n + 4 + 255) // 256 * 256
    if len(padded) != total or any(padded[4 + n:]):
        raise ValueError("bad padding")
    return padded[4:4 + n]


def seal_item(key, vault_id, item_id, epoch, seq, data):
    nonce = os.urandom(24)
    ct = xchacha_seal(key, nonce, item_ad(vault_id, item_id, epoch, seq), pad(data))
    return b"\x02" + struct.pack(">Q", seq) + nonce + ct


def open_item(key, vault_id, item_id, epoch, blob):
    if blob[0] != 2:
        raise ValueError("not version 2")
    seq = struct.unpack(">Q", blob[1:9])[0]
    padded = xchacha_open(key, blob[9:33], item_ad(vault_id, item_id, epoch, seq), blob[33:])
    return seq, unpad(padded)


# Sealed vault keys.
def vault_key_ad(ctx):
    return context(b"klv-vault-key-v1", b"\x01", ctx["vault_id"].encode(),
                   ctx["recipient_id"].encode(), ctx["sender_id"].encode(),
                   struct.pack(">I", ctx["key_epoch"]))


def seal_vault_key(sender_secret, recipient_public, ctx, vault_key):
    ad = vault_key_ad(ctx)
    static = x25519(sender_secret, recipient_public)
    eph_secret = os.urandom(32)
    eph_public = x25519_public(eph_secret)
    eph = x25519(eph_secret, recipient_public)
    wrapping = hkdf(eph_public + recipient_public + x25519_public(sender_secret), eph + static,
                    ad, 32)
    nonce = os.urandom(24)
    return b"\x01" + eph_public + nonce + xchacha_seal(wrapping, nonce, ad, vault_key)


def open_vault_key(recipient_secret, sender_public, ctx, sealed):
    if len(sealed) != 105 or sealed[0] != 1:
        raise ValueError("not a sealed vault key")
    ad = vault_key_ad(ctx)
    static = x25519(recipient_secret, sender_public)
    eph_public = sealed[1:33]
    eph = x25519(recipient_secret, eph_public)
    wrapping = hkdf(eph_public + x25519_public(recipient_secret) + sender_public, eph + static,
                    ad, 32)
    return xchacha_open(wrapping, sealed[33:57], ad, sealed[57:])


# Channel.
def channel_derive(own_secret, peer_public, initiator, session):
    own_public = x25519_public(own_secret)
    shared = x25519(own_secret, peer_public)
    salt = hashlib.sha256(b"klv-connect/v2" + session).digest()
    first, second = (own_public, peer_public) if initiator else (peer_public, own_public)
    okm = hkdf(salt, shared, b"klv-connect/v2 keys" + first + second, 69)
    a, b = okm[:32], okm[32:64]
    code = int.from_bytes(okm[64:69], "big") % 100_000_000
    return (a, b, code) if initiator else (b, a, code)


def record_nonce(counter):
    return b"\0" * 4 + struct.pack(">Q", counter)


# Recovery keys and fingerprints.
def base32(data):
    bits = "".join(f"{b:08b}" for b in data)
    return "".join(ALPHABET[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))


def groups(text):
    return "-".join(text[i:i + 4] for i in range(0, len(text), 4))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        given = json.load(f)
    h = bytes.fromhex
    out = {}

    item = given["item"]
    key = h(item["key"])
    seq, data = open_item(key, item["vault_id"].encode(), item["item_id"].encode(),
                          item["epoch"], h(item["blob"]))
    out["item_sequence"] = seq
    out["item_data"] = data.hex()
    out["item_blob"] = seal_item(key, item["vault_id"].encode(), item["item_id"].encode(),
                                 item["epoch"], 7, b"sealed by the other side").hex()

    vk = given["vault_key"]
    ours, theirs_public, ctx = h(vk["recipient_secret"]), h(vk["sender_public"]), vk["context"]
    opened = open_vault_key(ours, theirs_public, ctx, h(vk["sealed"]))
    out["vault_key"] = opened.hex()
    back = dict(ctx, recipient_id=ctx["sender_id"], sender_id=ctx["recipient_id"])
    out["vault_key_sealed"] = seal_vault_key(ours, theirs_public, back, opened).hex()

    pl = given["payload"]
    scope = ("payload:" + pl["kind"] + ":" + pl["id"]).encode()
    content_key = os.urandom(32)
    pctx = {"vault_id": scope.decode(), "recipient_id": pl["recipient_id"],
            "sender_id": pl["sender_id"], "key_epoch": 1}
    out["payload"] = (seal_vault_key(ours, theirs_public, pctx, content_key) +
                      seal_item(content_key, scope, b"payload", 1, 1,
                                pl["message"].encode())).hex()

    ch = given["channel"]
    secret = h(ch["own_secret"])
    send_key, recv_key, code = channel_derive(secret, h(ch["peer_public"]), ch["initiator"],
                                              h(ch["session"]))
    out["channel_public"] = x25519_public(secret).hex()
    out["channel_code"] = code
    opener = ChaCha20Poly1305(recv_key)
    out["channel_opened"] = [
        opener.decrypt(record_nonce(i), h(r), b"klv-connect/v2").hex()
        for i, r in enumerate(ch["records"])
    ]
    sealer = ChaCha20Poly1305(send_key)
    out["channel_records"] = [
        sealer.encrypt(record_nonce(i), m.encode(), b"klv-connect/v2").hex()
        for i, m in enumerate(ch["send"])
    ]

    rec = h(given["recovery"]["secret"])
    check = hashlib.sha256(b"klv-recovery-check-v1" + rec).digest()[:3]
    out["recovery_text"] = groups(base32(rec + check))
    out["recovery_kek"] = hkdf(None, rec, b"klv-recovery-kek-v1", 32).hex()
    out["fingerprint"] = groups(base32(hashlib.sha256(h(given["fingerprint_of"])).digest()[:20]))

    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
