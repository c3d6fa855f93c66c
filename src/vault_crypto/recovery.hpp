#pragma once
// Recovery keys (32 random bytes shown as a 69-character text that can be written down and typed
// back, with a checksum against typing mistakes) and public key fingerprints, both in the
// Crockford base32 alphabet.

#include <array>
#include <string>
#include <string_view>

#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto::recovery {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view kCheckLabel = "klv-recovery-check-v1";
inline constexpr std::string_view kKekLabel = "klv-recovery-kek-v1";
inline constexpr std::size_t kRecoveryTextLen = 69;
inline constexpr std::size_t kFingerprintLen = 39;

// Every 5 bits, most significant first, as one alphabet character. Used on inputs whose length
// is a multiple of 5 bytes; a shorter last group is padded with zero bits.
std::string base32_encode(ByteView bytes);

// The first 3 bytes of SHA-256("klv-recovery-check-v1" || secret).
std::array<std::uint8_t, 3> recovery_checksum(KeyView secret);

struct RecoveryKey {
    Key32 secret;

    // A new recovery key from the OS random source, or RandomFailure.
    static CryptoResult<RecoveryKey> generate();
    // The 69-character text: base32 of secret || checksum in 14 groups of 4 joined by "-".
    static SecretString encode(KeyView secret);
    // The inverse of encode, lenient about case, separators (white space, "-", U+2010 to
    // U+2015) and the look-alikes I, L (1) and O (0); InvalidRecoveryKey for anything else.
    static CryptoResult<RecoveryKey> parse(std::string_view text);
};

// HKDF-SHA256 without salt, info "klv-recovery-kek-v1", 32 bytes.
Key32 recovery_kek(KeyView secret);

// The first 20 bytes of SHA-256(public key), base32, 8 groups of 4 joined by "-".
std::string account_key_fingerprint(KeyView public_key);

}  // namespace klv::vault_crypto::recovery
