#pragma once
// The app-lock verifier: the PHC string of an Argon2 hash of the passphrase. New verifiers use
// Argon2id; checking accepts any Argon2 PHC string (argon2d, argon2i, argon2id; version 16 or 19)
// and takes every parameter from the string itself.

#include <argon2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace klv::app_lock {

// The cost of new verifiers.
inline constexpr std::uint32_t kVerifierMemoryKib = 19456;
inline constexpr std::uint32_t kVerifierIterations = 2;
inline constexpr std::uint32_t kVerifierLanes = 1;
inline constexpr std::size_t kVerifierHashLen = 32;
inline constexpr std::size_t kVerifierSaltLen = 16;

struct PhcHash {
    argon2_type type = Argon2_id;
    std::uint32_t version = ARGON2_VERSION_13;  // 19 when the string names none
    std::uint32_t memory_kib = 0;
    std::uint32_t iterations = 0;
    std::uint32_t lanes = 0;
    std::optional<std::vector<std::uint8_t>> keyid;
    std::optional<std::vector<std::uint8_t>> data;  // associated data of the hash
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
};

// Parses "$argon2<d|i|id>[$v=<16|19>]$m=<m>,t=<t>,p=<p>[,keyid=<b64>][,data=<b64>]$<salt>$<hash>"
// with salt and hash in unpadded standard Base64. Nothing when the text is not such a string.
std::optional<PhcHash> parse_phc(std::string_view text);
std::string format_phc(const PhcHash& phc);

// Hashes the passphrase with the string's variant, version, parameters and salt and compares
// the result with its hash in constant time. False on a mismatch and when the hasher refuses the
// parameters.
bool verify_passphrase(const PhcHash& phc, std::string_view passphrase);

// A new verifier: Argon2id version 19 with the cost above and a fresh salt from the OS.
Result<std::string> derive_verifier(std::string_view passphrase);

// Standard Base64 (with padding) of the SHA-256 digest of the text's bytes: 44 characters.
std::string sha256_b64(std::string_view text);

}  // namespace klv::app_lock
