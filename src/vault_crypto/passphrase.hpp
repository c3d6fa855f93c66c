#pragma once
// Passphrase key-encryption keys: a typed passphrase, brought to Unicode NFC, through Argon2id,
// so that the same passphrase gives the same 32-byte key on every device.

#include <array>
#include <cstdint>
#include <string_view>

#include "vault_crypto/primitives.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto::passphrase {

inline constexpr std::uint32_t kDefaultMemoryKib = 262'144;  // 256 MiB
inline constexpr std::uint32_t kDefaultIterations = 3;
inline constexpr std::uint32_t kDefaultParallelism = 1;

// Stored beside whatever the derived key protects.
struct Argon2Params {
    std::array<std::uint8_t, 16> salt{};
    std::uint32_t memory_kib = kDefaultMemoryKib;
    std::uint32_t iterations = kDefaultIterations;
    std::uint32_t parallelism = kDefaultParallelism;

    // The defaults with a fresh random salt, or RandomFailure.
    static CryptoResult<Argon2Params> generate();

    Argon2Cost cost() const { return {memory_kib, iterations, parallelism}; }
};

// InvalidKdfParameters unless iterations is 1 to 32, parallelism 1 to 16, memory 8 KiB to 2 GiB
// and at least 8 KiB per lane. Parameters come back from storage and from other devices, so
// the upper caps keep a crafted record from exhausting memory or time.
CryptoStatus validate(const Argon2Params& params);

// The passphrase (UTF-8) in Unicode normalisation form C, in a buffer wiped on release.
// InvalidInput for text that is not valid UTF-8 or too long to normalise.
CryptoResult<SecretBytes> normalize_nfc(std::string_view text);

// The 32-byte key-encryption key: InvalidInput for an empty passphrase (checked first),
// InvalidKdfParameters (see validate), KeyDerivationFailed when Argon2id fails.
CryptoResult<Key32> derive_passphrase_kek(std::string_view passphrase, const Argon2Params& params);

}  // namespace klv::vault_crypto::passphrase
