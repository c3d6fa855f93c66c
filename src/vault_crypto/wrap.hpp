#pragma once
// Sealed vault keys (a vault key encrypted to a member's X25519 key and authenticated by the
// sender's account key, bound to vault, recipient, sender and key epoch) and wrapped account
// keys (an account secret under a passphrase or recovery key-encryption key).

#include <cstdint>
#include <string>
#include <string_view>

#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto::wrap {

inline constexpr std::string_view kVaultKeyLabel = "klv-vault-key-v1";
inline constexpr std::string_view kAccountKeyLabel = "klv-account-key-v1";
inline constexpr std::size_t kMaxIdLen = 256;
inline constexpr std::size_t kSealedVaultKeyLen = 105;
inline constexpr std::size_t kWrappedAccountKeyLen = 73;

// Ids are byte strings of 1 to 256 bytes (the callers use their text identifiers).
struct VaultKeyContext {
    std::string vault_id;
    std::string recipient_id;
    std::string sender_id;
    std::uint32_t key_epoch = 0;

    // "klv-vault-key-v1", 0x01, the three ids and the epoch (4 bytes big-endian), each
    // length-prefixed; InvalidInput for an empty or over-long id.
    CryptoResult<Bytes> encode() const;
};

// "klv-account-key-v1", 0x01 and the user id, length-prefixed; InvalidInput for a user id that
// is empty or over 256 bytes.
CryptoResult<Bytes> account_context(std::string_view user_id);

// X25519 that refuses an all-zero shared secret (a small-order other key) with `on_zero`.
CryptoResult<Key32> contributory_dh(KeyView own_secret, KeyView other_public,
                                    VaultCryptoError on_zero);

// HKDF-SHA256: salt = ephemeral || recipient || sender public keys, IKM = ephemeral shared ||
// static shared secret, info = the encoded context, 32 bytes.
Key32 vault_wrapping_key(KeyView ephemeral_shared, KeyView static_shared, KeyView ephemeral_public,
                         KeyView recipient_public, KeyView sender_public, ByteView context);

// The 105-byte sealed vault key: 0x01 || ephemeral public || nonce || ciphertext-and-tag.
CryptoResult<Bytes> seal_vault_key(const keys::AccountKeyPair& sender, KeyView recipient_public,
                                   const VaultKeyContext& context, KeyView vault_key);
CryptoResult<keys::VaultKey> open_vault_key(const keys::AccountKeyPair& recipient,
                                            KeyView sender_public, const VaultKeyContext& context,
                                            ByteView sealed);

// The 73-byte wrapped account key: 0x01 || nonce || ciphertext-and-tag of the secret.
CryptoResult<Bytes> wrap_account_key(KeyView kek, std::string_view user_id, KeyView account_secret);
// The pair whose secret was wrapped (its public key recomputed); the caller compares the public
// key with the one it expects.
CryptoResult<keys::AccountKeyPair> unwrap_account_key(KeyView kek, std::string_view user_id,
                                                      ByteView wrapped);

}  // namespace klv::vault_crypto::wrap
