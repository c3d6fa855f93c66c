#include "vault_crypto/vault_crypto.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "base/panic.hpp"

namespace klv::vault_crypto {
namespace {

std::atomic<bool> g_random_failure{false};

// libsodium must be initialised once before its first use; sodium_init is itself thread-safe,
// the once flag only saves the repeated calls.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) klv::panic("libsodium could not be initialised");
    });
}

}  // namespace

namespace detail {
void sodium_ready() {
    ensure_sodium();
}
}  // namespace detail

std::string_view message(VaultCryptoError kind) {
    switch (kind) {
        case VaultCryptoError::DecryptionFailed:
            return "decryption failed";
        case VaultCryptoError::UnsupportedVersion:
            return "unsupported encryption format version";
        case VaultCryptoError::InvalidKdfParameters:
            return "key-derivation parameters are outside the accepted range";
        case VaultCryptoError::InvalidRecoveryKey:
            return "the recovery key is not valid";
        case VaultCryptoError::UnusablePublicKey:
            return "the public key is not usable";
        case VaultCryptoError::InvalidInput:
            return "empty or oversized input";
        case VaultCryptoError::ItemTooLarge:
            return "the item is too large to sync";
        case VaultCryptoError::RandomFailure:
            return "the system random number generator failed";
        case VaultCryptoError::KeyDerivationFailed:
            return "key derivation failed";
    }
    return "unknown vault cryptography error";
}

Error to_error(VaultCryptoError kind) {
    return Error(std::string(message(kind)), "vault_crypto", static_cast<int>(kind));
}

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) sodium_memzero(data, size);
}

CryptoStatus fill_random(std::span<std::uint8_t> out) {
    if (g_random_failure.load(std::memory_order_relaxed)) {
        wipe(out.data(), out.size());
        return crypto_fail(VaultCryptoError::RandomFailure);
    }
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            wipe(out.data(), out.size());
            return crypto_fail(VaultCryptoError::RandomFailure);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

CryptoResult<Bytes> encode_context(std::span<const ByteView> parts) {
    std::size_t total = 0;
    for (const auto& part : parts) {
        if (part.size() > 0xFFFFFFFFull) return crypto_fail(VaultCryptoError::InvalidInput);
        total += 4 + part.size();
    }
    Bytes out(total);
    std::uint8_t* p = out.data();
    for (const auto& part : parts) {
        put_be32(p, static_cast<std::uint32_t>(part.size()));
        p += 4;
        if (!part.empty()) std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
    return out;
}

CryptoResult<Bytes> encode_context(std::initializer_list<ByteView> parts) {
    return encode_context(std::span<const ByteView>(parts.begin(), parts.size()));
}

CryptoResult<Bytes> aead_seal(KeyView key, NonceView nonce, ByteView associated_data,
                              ByteView plaintext) {
    ensure_sodium();
    if (plaintext.size() >= kMaxAeadPlaintext) return crypto_fail(VaultCryptoError::InvalidInput);
    Bytes out(plaintext.size() + kTagLen);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data(), &written, plaintext.data(), plaintext.size(), associated_data.data(),
        associated_data.size(), nullptr, nonce.data(), key.data());
    return out;
}

CryptoStatus aead_seal_in_place(KeyView key, NonceView nonce, ByteView associated_data,
                                std::span<std::uint8_t> buffer) {
    ensure_sodium();
    if (buffer.size() < kTagLen || buffer.size() - kTagLen >= kMaxAeadPlaintext)
        return crypto_fail(VaultCryptoError::InvalidInput);
    const std::size_t length = buffer.size() - kTagLen;
    // libsodium encrypts before it authenticates the ciphertext, so the message and the
    // ciphertext may be the same bytes.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        buffer.data(), buffer.data() + length, nullptr, buffer.data(), length,
        associated_data.data(), associated_data.size(), nullptr, nonce.data(), key.data());
    return {};
}

CryptoResult<SecretBytes> aead_open(KeyView key, NonceView nonce, ByteView associated_data,
                                    ByteView ciphertext) {
    ensure_sodium();
    if (ciphertext.size() < kTagLen || ciphertext.size() - kTagLen >= kMaxAeadPlaintext)
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    SecretBytes out(ciphertext.size() - kTagLen);
    unsigned long long written = 0;
    // libsodium verifies the tag before it decrypts anything into the output.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
            associated_data.data(), associated_data.size(), nonce.data(), key.data()) != 0)
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    return out;
}

Bytes assemble(ByteView prefix, NonceView nonce, ByteView ciphertext) {
    Bytes out;
    out.reserve(1 + prefix.size() + nonce.size() + ciphertext.size());
    out.push_back(0x01);
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return out;
}

void put_be32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

void put_be64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

std::uint32_t get_be32(const std::uint8_t* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | in[i];
    return v;
}

std::uint64_t get_be64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | in[i];
    return v;
}

std::array<std::uint8_t, 4> be32(std::uint32_t value) {
    std::array<std::uint8_t, 4> out{};
    put_be32(out.data(), value);
    return out;
}

std::array<std::uint8_t, 8> be64(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    put_be64(out.data(), value);
    return out;
}

namespace testing {
void set_random_failure(bool fail) {
    g_random_failure.store(fail, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace klv::vault_crypto
