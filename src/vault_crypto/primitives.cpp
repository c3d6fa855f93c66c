#include "vault_crypto/primitives.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <climits>
#include <cstring>
#include <memory>

#include "base/panic.hpp"

namespace klv::vault_crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

// OpenSSL takes a non-null pointer even for empty inputs in a few places.
const unsigned char* ptr_or_empty(ByteView v) {
    static const unsigned char empty = 0;
    return v.empty() ? &empty : v.data();
}

}  // namespace

Digest sha256(std::initializer_list<ByteView> parts) {
    Digest out{};
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    for (const auto& part : parts)
        ok = ok && EVP_DigestUpdate(ctx.get(), ptr_or_empty(part), part.size()) == 1;
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
    // Hashing fixed-size inputs in memory fails only when OpenSSL itself is broken.
    if (!ok) klv::panic("SHA-256 failed in OpenSSL");
    return out;
}

Digest sha256(ByteView data) {
    return sha256({data});
}

Digest hmac_sha256(ByteView key, ByteView data) {
    Digest out{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), ptr_or_empty(key), static_cast<int>(key.size()), ptr_or_empty(data),
             data.size(), out.data(), &len) == nullptr ||
        len != out.size())
        klv::panic("HMAC-SHA256 failed in OpenSSL");
    return out;
}

CryptoResult<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                      std::size_t length) {
    if (length == 0 || length > 255 * 32) return crypto_fail(VaultCryptoError::InvalidInput);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) return crypto_fail(VaultCryptoError::KeyDerivationFailed);
    KdfCtx ctx(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
    EVP_KDF_free(kdf);
    if (!ctx) return crypto_fail(VaultCryptoError::KeyDerivationFailed);

    // An absent salt is HashLen zero bytes (RFC 5869 section 2.2); pass it explicitly so that
    // the result does not depend on how the provider treats a missing salt.
    static const std::uint8_t zero_salt[32] = {};
    ByteView use_salt = salt.empty() ? ByteView(zero_salt, sizeof zero_salt) : salt;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr_or_empty(ikm)), ikm.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(use_salt.data()), use_salt.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(ptr_or_empty(info)), info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        return crypto_fail(VaultCryptoError::KeyDerivationFailed);
    return out;
}

PublicKey x25519_public(KeyView secret) {
    detail::sodium_ready();
    PublicKey out{};
    crypto_scalarmult_curve25519_base(out.data(), secret.data());
    return out;
}

Key32 x25519(KeyView secret, KeyView peer_public) {
    detail::sodium_ready();
    Key32 out;
    // libsodium refuses a small-order peer key (whose result would be all zeros) with -1; the
    // result is then all zeros here too, and the callers decide what that means for them.
    if (crypto_scalarmult_curve25519(out.data(), secret.data(), peer_public.data()) != 0)
        out.clear();
    return out;
}

bool is_all_zero(ByteView bytes) {
    return bytes.empty() || sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

CryptoResult<Bytes> chacha20poly1305_seal(KeyView key, Nonce12View nonce, ByteView associated_data,
                                          ByteView plaintext) {
    detail::sodium_ready();
    if (plaintext.size() >= kMaxAeadPlaintext) return crypto_fail(VaultCryptoError::InvalidInput);
    Bytes out(plaintext.size() + kTagLen);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        out.data(), &written, plaintext.data(), plaintext.size(), associated_data.data(),
        associated_data.size(), nullptr, nonce.data(), key.data());
    return out;
}

CryptoResult<SecretBytes> chacha20poly1305_open(KeyView key, Nonce12View nonce,
                                                ByteView associated_data, ByteView ciphertext) {
    detail::sodium_ready();
    if (ciphertext.size() < kTagLen || ciphertext.size() - kTagLen >= kMaxAeadPlaintext)
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    SecretBytes out(ciphertext.size() - kTagLen);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
            associated_data.data(), associated_data.size(), nonce.data(), key.data()) != 0)
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    return out;
}

PublicKey ed25519_public_from_seed(KeyView seed) {
    detail::sodium_ready();
    PublicKey pk{};
    SecretArray<crypto_sign_SECRETKEYBYTES> sk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return pk;
}

Signature ed25519_sign(KeyView seed, ByteView message) {
    detail::sodium_ready();
    PublicKey pk{};
    SecretArray<crypto_sign_SECRETKEYBYTES> sk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    return sig;
}

bool ed25519_verify(KeyView public_key, ByteView message, std::span<const std::uint8_t, 64> sig) {
    detail::sodium_ready();
    return crypto_sign_verify_detached(sig.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

CryptoStatus check_argon2_cost(const Argon2Cost& cost) {
    const bool ok = cost.iterations >= 1 && cost.iterations <= kArgon2MaxIterations &&
                    cost.parallelism >= 1 && cost.parallelism <= kArgon2MaxParallelism &&
                    cost.memory_kib >= 8 && cost.memory_kib <= kArgon2MaxMemoryKib &&
                    cost.memory_kib / 8 >= cost.parallelism;
    if (!ok) return crypto_fail(VaultCryptoError::InvalidKdfParameters);
    return {};
}

CryptoResult<SecretBytes> argon2id(ByteView password, ByteView salt, const Argon2Cost& cost,
                                   std::size_t length, ByteView secret, ByteView associated_data) {
    if (auto st = check_argon2_cost(cost); !st) return std::unexpected(st.error());
    constexpr std::size_t kMaxField = 0xFFFFFFFFu;
    if (password.size() > kMaxField || salt.size() > kMaxField || secret.size() > kMaxField ||
        associated_data.size() > kMaxField || length > kMaxField)
        return crypto_fail(VaultCryptoError::InvalidInput);

    SecretBytes out(length);
    // The common case (one lane, a 16-byte salt, nothing else mixed in) goes to libsodium, whose
    // implementation uses the processor's vector units; libargon2 covers everything else.
    if (cost.parallelism == 1 && salt.size() == crypto_pwhash_SALTBYTES && secret.empty() &&
        associated_data.empty() && length >= crypto_pwhash_BYTES_MIN) {
        detail::sodium_ready();
        if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()),
                          password.size(), salt.data(), cost.iterations,
                          std::size_t{cost.memory_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
            return crypto_fail(VaultCryptoError::KeyDerivationFailed);
        return out;
    }
    // libargon2 takes mutable pointers but only reads the inputs: the clear flags are off.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(length);
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.secret = const_cast<std::uint8_t*>(secret.data());
    ctx.secretlen = static_cast<std::uint32_t>(secret.size());
    ctx.ad = const_cast<std::uint8_t*>(associated_data.data());
    ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
    ctx.t_cost = cost.iterations;
    ctx.m_cost = cost.memory_kib;
    ctx.lanes = cost.parallelism;
    // The lanes are computed one after another on the calling thread: the result is the same,
    // and the process keeps to threads it has named itself.
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK)
        return crypto_fail(VaultCryptoError::KeyDerivationFailed);
    return out;
}

CryptoResult<SecretBytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt,
                                             std::uint32_t iterations, std::size_t length) {
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX))
        return crypto_fail(VaultCryptoError::InvalidKdfParameters);
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX) ||
        password.size() > static_cast<std::size_t>(INT_MAX) ||
        salt.size() > static_cast<std::size_t>(INT_MAX))
        return crypto_fail(VaultCryptoError::InvalidInput);
    SecretBytes out(length);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr_or_empty(password)),
                          static_cast<int>(password.size()), ptr_or_empty(salt),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(length), out.data()) != 1)
        return crypto_fail(VaultCryptoError::KeyDerivationFailed);
    return out;
}

CryptoResult<SecretBytes> aes256_cbc_decrypt(KeyView key, std::span<const std::uint8_t, 16> iv,
                                             ByteView ciphertext) {
    if (ciphertext.empty() || ciphertext.size() % 16 != 0 ||
        ciphertext.size() > static_cast<std::size_t>(INT_MAX))
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    // The padding is checked here rather than by OpenSSL, so that the rule is exactly the one
    // documented above and a refused plaintext is wiped.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    SecretBytes out(ciphertext.size());
    int len = 0;
    int tail = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
        static_cast<std::size_t>(len + tail) != ciphertext.size())
        return crypto_fail(VaultCryptoError::DecryptionFailed);

    const std::uint8_t pad = out.back();
    bool good = pad >= 1 && pad <= 16;
    if (good) {
        for (std::size_t i = out.size() - pad; i < out.size(); ++i)
            good = good && out[i] == pad;
    }
    if (!good) return crypto_fail(VaultCryptoError::DecryptionFailed);  // `out` wipes itself
    wipe(out.data() + out.size() - pad, pad);
    out.resize(out.size() - pad);
    return out;
}

}  // namespace klv::vault_crypto
