#pragma once
// The standard algorithms beneath the vault formats, each bit for bit as its standard defines
// it, for the formats of this library and for the readers of older backups: SHA-256, HMAC- and
// HKDF-SHA256, X25519, ChaCha20-Poly1305 (12-byte nonce), Ed25519, Argon2id with every
// parameter, PBKDF2-HMAC-SHA256 and AES-256-CBC decryption.

#include <array>
#include <cstdint>
#include <initializer_list>

#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of the concatenation of the parts.
Digest sha256(std::initializer_list<ByteView> parts);
Digest sha256(ByteView data);

// HMAC-SHA256 (RFC 2104).
Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869), extract then expand. An empty salt is the RFC's default (32 zero
// bytes). InvalidInput for an output longer than 255 * 32 bytes or of zero bytes.
CryptoResult<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                      std::size_t length);

// X25519 (RFC 7748): the public key of a (clamped) private scalar, and the raw exchange. The
// exchange does not judge its result; callers that need a contributory result check for zeros.
PublicKey x25519_public(KeyView secret);
Key32 x25519(KeyView secret, KeyView peer_public);
// Whether every byte is zero, in time independent of the contents.
bool is_all_zero(ByteView bytes);

// ChaCha20-Poly1305 (RFC 8439) with its 12-byte nonce; same limits as aead_seal / aead_open.
using Nonce12View = std::span<const std::uint8_t, 12>;
CryptoResult<Bytes> chacha20poly1305_seal(KeyView key, Nonce12View nonce, ByteView associated_data,
                                          ByteView plaintext);
CryptoResult<SecretBytes> chacha20poly1305_open(KeyView key, Nonce12View nonce,
                                                ByteView associated_data, ByteView ciphertext);

// Ed25519 (RFC 8032) from a 32-byte private seed. The expanded private key is wiped after use.
using Signature = std::array<std::uint8_t, 64>;
PublicKey ed25519_public_from_seed(KeyView seed);
Signature ed25519_sign(KeyView seed, ByteView message);
bool ed25519_verify(KeyView public_key, ByteView message, std::span<const std::uint8_t, 64> sig);

// Argon2id cost parameters, as stored beside what a derived key protects.
struct Argon2Cost {
    std::uint32_t memory_kib = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;
};

// The largest costs accepted from outside. Parameters arrive with backups and synced data, so a
// crafted file must not be able to ask for terabytes of memory or billions of passes.
inline constexpr std::uint32_t kArgon2MaxMemoryKib = 2u * 1024 * 1024;  // 2 GiB
inline constexpr std::uint32_t kArgon2MaxIterations = 32;
inline constexpr std::uint32_t kArgon2MaxParallelism = 16;

// InvalidKdfParameters unless iterations >= 1, memory >= 8 KiB and >= 8 KiB per lane, lanes
// >= 1, and every cost within the caps above.
CryptoStatus check_argon2_cost(const Argon2Cost& cost);

// Argon2id version 0x13 (RFC 9106) over raw password bytes (no normalisation), with optional
// secret and associated data. InvalidKdfParameters for a cost outside check_argon2_cost,
// KeyDerivationFailed when the computation itself fails (a salt under 8 bytes, an output under
// 4 bytes, no memory).
CryptoResult<SecretBytes> argon2id(ByteView password, ByteView salt, const Argon2Cost& cost,
                                   std::size_t length, ByteView secret = {},
                                   ByteView associated_data = {});

// PBKDF2-HMAC-SHA256 (RFC 8018). InvalidKdfParameters for zero iterations, InvalidInput for
// zero output bytes or a password or salt over 2 GiB;
// KeyDerivationFailed when the computation fails.
CryptoResult<SecretBytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt,
                                             std::uint32_t iterations, std::size_t length);

// AES-256-CBC decryption with PKCS#7 padding: the ciphertext must be a non-empty multiple of 16
// bytes, and the last plaintext byte b must be 1 to 16 with the last b bytes all equal to b.
// DecryptionFailed otherwise; a plaintext refused for its padding is wiped.
CryptoResult<SecretBytes> aes256_cbc_decrypt(KeyView key, std::span<const std::uint8_t, 16> iv,
                                             ByteView ciphertext);

namespace detail {
// Initialises libsodium once (thread-safe).
void sodium_ready();
}  // namespace detail

}  // namespace klv::vault_crypto
