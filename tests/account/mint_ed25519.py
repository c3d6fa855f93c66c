# Signs account documents with OpenSSL's Ed25519 (python3-cryptography), independently of the
# program's libsodium: reads one JSON object {"typ": ..., "payloads": [...]} on standard input and
# writes {"public_key_pem": ..., "envelopes": [...]}.
import base64
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


request = json.load(sys.stdin)
key = Ed25519PrivateKey.generate()
pem = key.public_key().public_bytes(
    serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
).decode("ascii")
header = json.dumps({"alg": "EdDSA", "typ": request["typ"], "v": 1}, separators=(",", ":"))
envelopes = []
for payload in request["payloads"]:
    signed = b64url(header.encode()) + "." + b64url(payload.encode())
    envelopes.append("kvn1." + signed + "." + b64url(key.sign(signed.encode("ascii"))))
json.dump({"public_key_pem": pem, "envelopes": envelopes}, sys.stdout)
