#include "vault_crypto/keys.hpp"

#include "vault_crypto/primitives.hpp"

namespace klv::vault_crypto::keys {

AccountKeyPair AccountKeyPair::from_secret_bytes(std::span<std::uint8_t, kKeyLen> secret) {
    AccountKeyPair pair;
    std::copy(secret.begin(), secret.end(), pair.secret.begin());
    wipe(secret.data(), secret.size());
    pair.public_key = x25519_public(pair.secret);
    return pair;
}

AccountKeyPair AccountKeyPair::from_secret_bytes(Key32&& secret) {
    Key32 taken(std::move(secret));
    return from_secret_bytes(taken.span());
}

}  // namespace klv::vault_crypto::keys
