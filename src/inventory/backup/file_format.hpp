#pragma once
// The encrypted workspace backup file: a 20-byte text header naming the container version, then
// the sealed document. Version 3 is written and read (Argon2id over the NFC passphrase,
// XChaCha20-Poly1305); versions 2 (an Ed25519-signed envelope around version 1 text) and 1
// (OpenSSL `enc` salted AES-256-CBC text with PBKDF2) are read only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "inventory/backup/document.hpp"
#include "vault_crypto/passphrase.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::workspace_backup {

inline constexpr std::uint64_t kMaxFileBytes = 134'217'728;  // 128 MiB, header included
inline constexpr std::size_t kHeaderLen = 20;
inline constexpr std::size_t kMinPassphraseBytes = 10;
inline constexpr std::string_view kHeaderV3 = "KELVANTRIM-BACKUP-3\n";
inline constexpr std::string_view kHeaderV2 = "KELVANTRIM-BACKUP-2\n";
inline constexpr std::string_view kHeaderV1 = "KELVANTRIM-BACKUP-1\n";

// Version 3's accepted Argon2id costs: a file asking for more is refused before deriving.
inline constexpr std::uint32_t kMinMemoryKib = 65'536;
inline constexpr std::uint32_t kMaxMemoryKib = 524'288;
inline constexpr std::uint32_t kMinIterations = 3;
inline constexpr std::uint32_t kMaxIterations = 6;
inline constexpr std::uint32_t kMinLanes = 1;
inline constexpr std::uint32_t kMaxLanes = 4;

// Version 2's fixed authentication-key costs and version 1's PBKDF2 rounds.
inline constexpr std::uint32_t kV2MemoryKib = 19'456;
inline constexpr std::uint32_t kV2Iterations = 2;
inline constexpr std::uint32_t kV2Lanes = 1;
inline constexpr std::uint32_t kV1Iterations = 250'000;
inline constexpr std::string_view kV2SignatureLabel{"Kelvantrim backup envelope v2\0", 30};

// Reads, opens and validates the file at `path`; `container`, when given, receives the file's
// container version (1 to 3) once it is known, and `plan_hashes` the runbooks' plan hashes of
// the validation (validate_backup).
Result<WorkspaceBackup> decode_encrypted(const std::filesystem::path& path,
                                         std::string_view passphrase, unsigned* container = nullptr,
                                         std::vector<std::string>* plan_hashes = nullptr);
// The document bytes of a version 2 body (what follows the header).
Result<vault_crypto::SecretBytes> decode_v2(std::string_view body, std::string_view passphrase);
// The document bytes of version 1 text (a version 1 body or a version 2 `ciphertext`).
Result<vault_crypto::SecretBytes> open_openssl_text(std::string_view text,
                                                    std::string_view passphrase);
// A cryptography failure as a backup error: a wrong key, format or parameters give the one
// "incorrect or corrupted" text; anything else "backup encryption failed: " + the kind's text.
Error crypto_error(vault_crypto::VaultCryptoError kind);

namespace testing {
using Derivation = std::function<vault_crypto::CryptoResult<vault_crypto::Key32>(
    std::string_view passphrase, const vault_crypto::passphrase::Argon2Params& params)>;
// Replaces version 3's key derivation (reading and writing) while set; empty restores it.
void set_derivation(Derivation derivation);
}  // namespace testing

}  // namespace klv::workspace_backup
