#include "vault_crypto/wrap.hpp"

#include <cstring>

#include "base/panic.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::vault_crypto::wrap {
namespace {

constexpr std::uint8_t kVersion = 0x01;

bool id_ok(std::string_view id) {
    return !id.empty() && id.size() <= kMaxIdLen;
}

NonceView nonce_at(ByteView bytes, std::size_t offset) {
    return NonceView(bytes.data() + offset, kNonceLen);
}

}  // namespace

CryptoResult<Bytes> VaultKeyContext::encode() const {
    if (!id_ok(vault_id) || !id_ok(recipient_id) || !id_ok(sender_id))
        return crypto_fail(VaultCryptoError::InvalidInput);
    const std::uint8_t version = kVersion;
    const auto epoch = be32(key_epoch);
    return encode_context({bytes_of(kVaultKeyLabel), ByteView(&version, 1), bytes_of(vault_id),
                           bytes_of(recipient_id), bytes_of(sender_id), epoch});
}

CryptoResult<Bytes> account_context(std::string_view user_id) {
    if (!id_ok(user_id)) return crypto_fail(VaultCryptoError::InvalidInput);
    const std::uint8_t version = kVersion;
    return encode_context({bytes_of(kAccountKeyLabel), ByteView(&version, 1), bytes_of(user_id)});
}

CryptoResult<Key32> contributory_dh(KeyView own_secret, KeyView other_public,
                                    VaultCryptoError on_zero) {
    Key32 shared = x25519(own_secret, other_public);
    if (is_all_zero(shared)) return crypto_fail(on_zero);
    return shared;
}

Key32 vault_wrapping_key(KeyView ephemeral_shared, KeyView static_shared, KeyView ephemeral_public,
                         KeyView recipient_public, KeyView sender_public, ByteView context) {
    std::array<std::uint8_t, 96> salt{};
    std::memcpy(salt.data(), ephemeral_public.data(), 32);
    std::memcpy(salt.data() + 32, recipient_public.data(), 32);
    std::memcpy(salt.data() + 64, sender_public.data(), 32);
    SecretArray<64> ikm;
    std::memcpy(ikm.data(), ephemeral_shared.data(), 32);
    std::memcpy(ikm.data() + 32, static_shared.data(), 32);
    auto okm = hkdf_sha256(salt, ikm.span(), context, kKeyLen);
    // A 32-byte HKDF-SHA256 output over in-memory inputs cannot be refused.
    if (!okm) klv::panic("HKDF-SHA256 failed for the vault wrapping key");
    return Key32(std::span<const std::uint8_t, kKeyLen>(okm->data(), kKeyLen));
}

CryptoResult<Bytes> seal_vault_key(const keys::AccountKeyPair& sender, KeyView recipient_public,
                                   const VaultKeyContext& context, KeyView vault_key) {
    auto encoded = context.encode();
    if (!encoded) return std::unexpected(encoded.error());
    auto static_shared =
        contributory_dh(sender.secret, recipient_public, VaultCryptoError::UnusablePublicKey);
    if (!static_shared) return std::unexpected(static_shared.error());
    auto ephemeral_secret = random_bytes<32>();
    if (!ephemeral_secret) return std::unexpected(ephemeral_secret.error());
    const PublicKey ephemeral_public = x25519_public(*ephemeral_secret);
    auto ephemeral_shared =
        contributory_dh(*ephemeral_secret, recipient_public, VaultCryptoError::UnusablePublicKey);
    if (!ephemeral_shared) return std::unexpected(ephemeral_shared.error());
    const Key32 wrapping_key =
        vault_wrapping_key(*ephemeral_shared, *static_shared, ephemeral_public, recipient_public,
                           sender.public_key, *encoded);
    auto nonce = random_bytes<kNonceLen>();
    if (!nonce) return std::unexpected(nonce.error());
    auto ciphertext = aead_seal(wrapping_key, *nonce, *encoded, vault_key);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    return assemble(ephemeral_public, *nonce, *ciphertext);
}

CryptoResult<keys::VaultKey> open_vault_key(const keys::AccountKeyPair& recipient,
                                            KeyView sender_public, const VaultKeyContext& context,
                                            ByteView sealed) {
    if (sealed.empty()) return crypto_fail(VaultCryptoError::DecryptionFailed);
    if (sealed[0] != kVersion) return crypto_fail(VaultCryptoError::UnsupportedVersion);
    if (sealed.size() != kSealedVaultKeyLen) return crypto_fail(VaultCryptoError::DecryptionFailed);
    auto encoded = context.encode();
    if (!encoded) return std::unexpected(encoded.error());
    auto static_shared =
        contributory_dh(recipient.secret, sender_public, VaultCryptoError::UnusablePublicKey);
    if (!static_shared) return std::unexpected(static_shared.error());
    const KeyView ephemeral_public(sealed.data() + 1, 32);
    // The ephemeral key came with the blob, so a useless one is a damaged blob.
    auto ephemeral_shared =
        contributory_dh(recipient.secret, ephemeral_public, VaultCryptoError::DecryptionFailed);
    if (!ephemeral_shared) return std::unexpected(ephemeral_shared.error());
    const Key32 wrapping_key =
        vault_wrapping_key(*ephemeral_shared, *static_shared, ephemeral_public,
                           recipient.public_key, sender_public, *encoded);
    auto plain = aead_open(wrapping_key, nonce_at(sealed, 33), *encoded, sealed.subspan(57));
    if (!plain) return std::unexpected(plain.error());
    if (plain->size() != kKeyLen) return crypto_fail(VaultCryptoError::DecryptionFailed);
    return keys::VaultKey(std::span<const std::uint8_t, kKeyLen>(plain->data(), kKeyLen));
}

CryptoResult<Bytes> wrap_account_key(KeyView kek, std::string_view user_id,
                                     KeyView account_secret) {
    auto context = account_context(user_id);
    if (!context) return std::unexpected(context.error());
    auto nonce = random_bytes<kNonceLen>();
    if (!nonce) return std::unexpected(nonce.error());
    auto ciphertext = aead_seal(kek, *nonce, *context, account_secret);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    return assemble({}, *nonce, *ciphertext);
}

CryptoResult<keys::AccountKeyPair> unwrap_account_key(KeyView kek, std::string_view user_id,
                                                      ByteView wrapped) {
    if (wrapped.empty()) return crypto_fail(VaultCryptoError::DecryptionFailed);
    if (wrapped[0] != kVersion) return crypto_fail(VaultCryptoError::UnsupportedVersion);
    if (wrapped.size() != kWrappedAccountKeyLen)
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    auto context = account_context(user_id);
    if (!context) return std::unexpected(context.error());
    auto plain = aead_open(kek, nonce_at(wrapped, 1), *context, wrapped.subspan(25));
    if (!plain) return std::unexpected(plain.error());
    if (plain->size() != kKeyLen) return crypto_fail(VaultCryptoError::DecryptionFailed);
    return keys::AccountKeyPair::from_secret_bytes(
        std::span<std::uint8_t, kKeyLen>(plain->data(), kKeyLen));
}

}  // namespace klv::vault_crypto::wrap
