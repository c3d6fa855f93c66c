#include "vault_crypto/recovery.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>

#include <sodium.h>

#include "base/panic.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::vault_crypto::recovery {
namespace {

constexpr std::size_t kSymbols = 56;
constexpr std::size_t kDecodedLen = 35;

template <class Out>
void group_by_four(std::string_view text, Out& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 0 && i % 4 == 0) out.push_back('-');
        out.push_back(text[i]);
    }
}

// The 5-bit value of a code point, after the lenient readings, or -1.
int symbol_value(UChar32 c) {
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (c > 0x7F) return -1;
    const auto pos = kAlphabet.find(static_cast<char>(c));
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

bool is_separator(UChar32 c) {
    return c == '-' || (c >= 0x2010 && c <= 0x2015) || u_isUWhiteSpace(c);
}

}  // namespace

std::string base32_encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
    return out;
}

std::array<std::uint8_t, 3> recovery_checksum(KeyView secret) {
    const Digest digest = sha256({bytes_of(kCheckLabel), secret});
    return {digest[0], digest[1], digest[2]};
}

CryptoResult<RecoveryKey> RecoveryKey::generate() {
    auto secret = random_bytes<kKeyLen>();
    if (!secret) return std::unexpected(secret.error());
    return RecoveryKey{std::move(*secret)};
}

SecretString RecoveryKey::encode(KeyView secret) {
    SecretArray<kDecodedLen> raw;
    std::memcpy(raw.data(), secret.data(), kKeyLen);
    const auto check = recovery_checksum(secret);
    std::memcpy(raw.data() + kKeyLen, check.data(), check.size());

    // The base32 text is built in a wiped buffer too: it is as secret as the key.
    SecretString symbols;
    symbols.reserve(kSymbols);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : raw) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            symbols.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
        }
    }
    buffer = 0;
    SecretString out;
    out.reserve(kRecoveryTextLen);
    group_by_four(std::string_view(symbols.data(), symbols.size()), out);
    return out;
}

CryptoResult<RecoveryKey> RecoveryKey::parse(std::string_view text) {
    SecretArray<kSymbols> symbols;
    std::size_t count = 0;
    bool bad = false;
    std::int32_t i = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        return crypto_fail(VaultCryptoError::InvalidRecoveryKey);
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) {  // not UTF-8
            bad = true;
            break;
        }
        if (is_separator(c)) continue;
        if (count == kSymbols) {
            bad = true;
            break;
        }
        const int value = symbol_value(c);
        if (value < 0) {
            bad = true;
            break;
        }
        symbols[count++] = static_cast<std::uint8_t>(value);
    }
    if (bad || count != kSymbols) return crypto_fail(VaultCryptoError::InvalidRecoveryKey);

    SecretArray<kDecodedLen> raw;
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < kSymbols; ++k) {
        buffer = (buffer << 5) | symbols[k];
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            raw[at++] = static_cast<std::uint8_t>((buffer >> bits) & 0xFF);
        }
    }
    buffer = 0;
    RecoveryKey key;
    std::memcpy(key.secret.data(), raw.data(), kKeyLen);
    const auto check = recovery_checksum(key.secret);
    if (sodium_memcmp(check.data(), raw.data() + kKeyLen, check.size()) != 0)
        return crypto_fail(VaultCryptoError::InvalidRecoveryKey);  // `key` wipes itself
    return key;
}

Key32 recovery_kek(KeyView secret) {
    auto okm = hkdf_sha256({}, secret, bytes_of(kKekLabel), kKeyLen);
    if (!okm) klv::panic("HKDF-SHA256 failed for the recovery key-encryption key");
    return Key32(std::span<const std::uint8_t, kKeyLen>(okm->data(), kKeyLen));
}

std::string account_key_fingerprint(KeyView public_key) {
    const Digest digest = sha256(public_key);
    const std::string text = base32_encode(ByteView(digest.data(), 20));
    std::string out;
    out.reserve(kFingerprintLen);
    group_by_four(text, out);
    return out;
}

}  // namespace klv::vault_crypto::recovery
