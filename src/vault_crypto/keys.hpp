#pragma once
// The key types of the vault formats: a vault key and an account's X25519 key pair. Their
// secret bytes are wiped when they are dropped.

#include <span>

#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto::keys {

// One generation (key epoch) of a vault's 32-byte key.
using VaultKey = Key32;

struct AccountKeyPair {
    Key32 secret;          // X25519 private scalar (clamped when used)
    PublicKey public_key;  // its X25519 public key

    // The pair of the given secret; the caller's buffer is wiped. It cannot fail.
    static AccountKeyPair from_secret_bytes(std::span<std::uint8_t, kKeyLen> secret);
    static AccountKeyPair from_secret_bytes(Key32&& secret);
};

}  // namespace klv::vault_crypto::keys
