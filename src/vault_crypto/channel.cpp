#include "vault_crypto/channel.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "base/panic.hpp"

#include "vault_crypto/primitives.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::vault_crypto::channel {
namespace {

constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();

std::array<std::uint8_t, 12> record_nonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    put_be64(nonce.data() + 4, counter);
    return nonce;
}

}  // namespace

Commitment commit(KeyView public_key, KeyView nonce) {
    return sha256({bytes_of(kCommitLabel), public_key, nonce});
}

Key32 own_account_key(KeyView account_secret) {
    // 32 bytes are always within HKDF's limits: the derivation cannot fail.
    auto okm = hkdf_sha256({}, account_secret, bytes_of(kOwnAccountKeyLabel), kKeyLen);
    if (!okm || okm->size() != kKeyLen) panic("HKDF-SHA256 refused a 32-byte output");
    return Key32(std::span<const std::uint8_t, kKeyLen>(okm->data(), kKeyLen));
}

OwnAccountProof own_account_proof(KeyView own_account_key, const Commitment& commitment) {
    Bytes message(kOwnAccountProofLabel.begin(), kOwnAccountProofLabel.end());
    message.insert(message.end(), commitment.begin(), commitment.end());
    return hmac_sha256(own_account_key, message);
}

bool own_account_proof_holds(KeyView own_account_key, const Commitment& commitment,
                             const OwnAccountProof& proof) {
    const OwnAccountProof expected = own_account_proof(own_account_key, commitment);
    return sodium_memcmp(expected.data(), proof.data(), proof.size()) == 0;
}

CryptoResult<Bytes> RecordSealer::seal(ByteView plaintext) {
    if (counter == kLastCounter) return crypto_fail(VaultCryptoError::InvalidInput);
    auto record =
        chacha20poly1305_seal(key, record_nonce(counter), bytes_of(kChannelLabel), plaintext);
    if (!record) return std::unexpected(record.error());
    ++counter;
    return record;
}

CryptoResult<SecretBytes> RecordOpener::open(ByteView record) {
    if (counter == kLastCounter || record.size() < kTagLen)
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    auto plain = chacha20poly1305_open(key, record_nonce(counter), bytes_of(kChannelLabel), record);
    if (!plain) return std::unexpected(plain.error());
    ++counter;
    return plain;
}

CryptoResult<EphemeralKey> EphemeralKey::generate() {
    EphemeralKey key;
    if (auto st = fill_random(key.secret.span()); !st) return std::unexpected(st.error());
    if (auto st = fill_random(key.nonce); !st) return std::unexpected(st.error());
    key.public_key = x25519_public(key.secret);
    return key;
}

CryptoResult<ChannelKeys> EphemeralKey::derive(bool initiator, KeyView peer_public,
                                               ByteView session_context) && {
    // The key is consumed: its secret goes with `own` at the end of this call.
    Key32 own(std::move(secret));
    if (session_context.empty() || session_context.size() > kMaxSessionContext)
        return crypto_fail(VaultCryptoError::InvalidInput);
    auto shared = wrap::contributory_dh(own, peer_public, VaultCryptoError::UnusablePublicKey);
    if (!shared) return std::unexpected(shared.error());

    const Digest salt = sha256({bytes_of(kChannelLabel), session_context});
    std::array<std::uint8_t, 19 + 64> info{};
    std::memcpy(info.data(), kKeysLabel.data(), kKeysLabel.size());
    const KeyView first = initiator ? KeyView(public_key) : peer_public;
    const KeyView second = initiator ? peer_public : KeyView(public_key);
    std::memcpy(info.data() + 19, first.data(), 32);
    std::memcpy(info.data() + 51, second.data(), 32);

    auto okm = hkdf_sha256(salt, *shared, info, 69);
    if (!okm) return std::unexpected(okm.error());
    const KeyView key_a(okm->data(), 32);
    const KeyView key_b(okm->data() + 32, 32);
    std::uint64_t code = 0;
    for (int i = 64; i < 69; ++i)
        code = (code << 8) | (*okm)[static_cast<std::size_t>(i)];

    ChannelKeys keys;
    keys.sealer.key = Key32(initiator ? key_a : key_b);
    keys.opener.key = Key32(initiator ? key_b : key_a);
    keys.code = static_cast<std::uint32_t>(code % kCodeModulus);
    return keys;
}

}  // namespace klv::vault_crypto::channel
