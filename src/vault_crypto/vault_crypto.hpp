#pragma once
// The shared building blocks of the vault formats: the error kinds, buffers that wipe
// themselves, the OS random source, the length-prefixed context, the XChaCha20-Poly1305 calls
// and the one-byte-versioned envelope. Every vault format (items, sealed vault keys, wrapped
// account keys, payloads, recovery keys, channel records) is built from these.
//
// Module klv_vault_crypto (src/vault_crypto/): the vault formats: error kinds, wiping secret
// buffers (and `WipeOnExit` for a secret in an ordinary string), passphrase keys (Argon2id), sealed
// items, sealed vault keys and wrapped account keys, sealed payloads, recovery keys and
// fingerprints, channel keys and records, the own-account proof of a Connect call
// (`channel::own_account_key`, `own_account_proof`, `own_account_proof_holds`), and the primitives
// of older backups (Ed25519, HMAC, PBKDF2, AES-256-CBC).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace klv::vault_crypto {

// The one error type of the library. The order of the kinds is part of its contract.
enum class VaultCryptoError {
    DecryptionFailed,
    UnsupportedVersion,
    InvalidKdfParameters,
    InvalidRecoveryKey,
    UnusablePublicKey,
    InvalidInput,
    ItemTooLarge,
    RandomFailure,
    KeyDerivationFailed,
};

// The display text of a kind, e.g. "decryption failed".
std::string_view message(VaultCryptoError kind);
// The kind as a klv::Error (domain "vault_crypto", code = the kind's position).
Error to_error(VaultCryptoError kind);

template <class T>
using CryptoResult = std::expected<T, VaultCryptoError>;
using CryptoStatus = std::expected<void, VaultCryptoError>;

inline std::unexpected<VaultCryptoError> crypto_fail(VaultCryptoError kind) {
    return std::unexpected(kind);
}

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
// XChaCha20-Poly1305 and ChaCha20-Poly1305 refuse plaintexts of 2^38 - 64 bytes or more.
inline constexpr std::uint64_t kMaxAeadPlaintext = (std::uint64_t{1} << 38) - 64;

// Overwrites the memory with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);

// An allocator that zeroes every block before giving it back, so that secrets do not outlive
// their container, including the old blocks a growing vector leaves behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Plaintexts, derived keys of any length and other secrets of variable size.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Wipes, when its scope ends however it ends, a secret that arrived in an ordinary string (as the
// keyring answers): for code that keeps such a value while it decides what to do with it.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::optional<std::string>& text) : text_(&text) {}
    ~WipeOnExit() {
        if (*text_) wipe((*text_)->data(), (*text_)->size());
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::optional<std::string>* text_;
};

// A fixed-size secret (keys, shared secrets, nonces while in use) that wipes itself when dropped
// and when moved from.
template <std::size_t N>
class SecretArray {
  public:
    SecretArray() = default;
    explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
    SecretArray& operator=(SecretArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.clear();
        }
        return *this;
    }
    ~SecretArray() { clear(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    auto begin() { return bytes_.begin(); }
    auto end() { return bytes_.end(); }
    auto begin() const { return bytes_.begin(); }
    auto end() const { return bytes_.end(); }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    operator std::span<const std::uint8_t, N>() const { return bytes_; }
    void clear() { wipe(bytes_.data(), N); }

  private:
    std::array<std::uint8_t, N> bytes_{};
};

using Key32 = SecretArray<32>;
using KeyView = std::span<const std::uint8_t, kKeyLen>;
using NonceView = std::span<const std::uint8_t, kNonceLen>;
using PublicKey = std::array<std::uint8_t, 32>;

// The bytes of a text, for the functions that take byte strings.
inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills the buffer from the operating system's cryptographically secure source (getrandom).
// On failure the buffer is wiped and RandomFailure returned.
CryptoStatus fill_random(std::span<std::uint8_t> out);

// N bytes from the OS random source, or RandomFailure (nothing of a partial draw remains).
template <std::size_t N>
CryptoResult<SecretArray<N>> random_bytes() {
    SecretArray<N> out;
    if (auto st = fill_random(out.span()); !st) return std::unexpected(st.error());
    return out;
}

// Each part as a 4-byte big-endian length followed by its bytes, in order, nothing else.
// InvalidInput when a part is longer than 4,294,967,295 bytes.
CryptoResult<Bytes> encode_context(std::span<const ByteView> parts);
CryptoResult<Bytes> encode_context(std::initializer_list<ByteView> parts);

// XChaCha20-Poly1305: ciphertext followed by the 16-byte tag. InvalidInput for a plaintext of
// 2^38 - 64 bytes or more.
CryptoResult<Bytes> aead_seal(KeyView key, NonceView nonce, ByteView associated_data,
                              ByteView plaintext);
// The same in place: `buffer` holds the plaintext followed by room for the tag, and comes out as
// the ciphertext followed by the tag, so that a large plaintext is neither copied nor held twice.
// InvalidInput for a buffer shorter than the tag or a plaintext aead_seal refuses.
CryptoStatus aead_seal_in_place(KeyView key, NonceView nonce, ByteView associated_data,
                                std::span<std::uint8_t> buffer);
// The plaintext, only when the tag verifies; DecryptionFailed otherwise (also for inputs shorter
// than the tag or longer than the cipher allows).
CryptoResult<SecretBytes> aead_open(KeyView key, NonceView nonce, ByteView associated_data,
                                    ByteView ciphertext);

// The version-1 envelope: 0x01 || prefix || nonce || ciphertext-and-tag.
Bytes assemble(ByteView prefix, NonceView nonce, ByteView ciphertext);

// Big-endian integer writing and reading.
void put_be32(std::uint8_t* out, std::uint32_t value);
void put_be64(std::uint8_t* out, std::uint64_t value);
std::uint32_t get_be32(const std::uint8_t* in);
std::uint64_t get_be64(const std::uint8_t* in);
std::array<std::uint8_t, 4> be32(std::uint32_t value);
std::array<std::uint8_t, 8> be64(std::uint64_t value);

// Test seam: makes every draw from the random source fail while set.
namespace testing {
void set_random_failure(bool fail);
}  // namespace testing

}  // namespace klv::vault_crypto
