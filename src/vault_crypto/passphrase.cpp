#include "vault_crypto/passphrase.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstring>
#include <vector>

namespace klv::vault_crypto::passphrase {
namespace {

using SecretU16 = std::vector<UChar, WipingAllocator<UChar>>;

}  // namespace

CryptoResult<Argon2Params> Argon2Params::generate() {
    Argon2Params params;
    if (auto st = fill_random(params.salt); !st) return std::unexpected(st.error());
    return params;
}

CryptoStatus validate(const Argon2Params& params) {
    return check_argon2_cost(params.cost());
}

CryptoResult<SecretBytes> normalize_nfc(std::string_view text) {
    // A UTF-8 text of n bytes has at most n UTF-16 units; NFC composition never lengthens it by
    // more than a small factor, which the retry below absorbs.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 4))
        return crypto_fail(VaultCryptoError::InvalidInput);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return crypto_fail(VaultCryptoError::KeyDerivationFailed);

    SecretU16 utf16(text.size() + 1);
    int32_t utf16_len = 0;
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_len, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return crypto_fail(VaultCryptoError::InvalidInput);

    SecretU16 normalized(static_cast<std::size_t>(utf16_len) * 2 + 16);
    int32_t norm_len = unorm2_normalize(nfc, utf16.data(), utf16_len, normalized.data(),
                                        static_cast<int32_t>(normalized.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        normalized = SecretU16(static_cast<std::size_t>(norm_len) + 1);
        norm_len = unorm2_normalize(nfc, utf16.data(), utf16_len, normalized.data(),
                                    static_cast<int32_t>(normalized.size()), &status);
    }
    if (U_FAILURE(status)) return crypto_fail(VaultCryptoError::InvalidInput);

    // Every UTF-16 unit becomes at most 3 UTF-8 bytes.
    SecretBytes out(static_cast<std::size_t>(norm_len) * 3 + 1);
    int32_t out_len = 0;
    u_strToUTF8(reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()), &out_len,
                normalized.data(), norm_len, &status);
    if (U_FAILURE(status)) return crypto_fail(VaultCryptoError::InvalidInput);
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

CryptoResult<Key32> derive_passphrase_kek(std::string_view passphrase, const Argon2Params& params) {
    if (passphrase.empty()) return crypto_fail(VaultCryptoError::InvalidInput);
    auto normalized = normalize_nfc(passphrase);
    if (!normalized) return std::unexpected(normalized.error());
    if (auto st = validate(params); !st) return std::unexpected(st.error());
    auto raw = argon2id(*normalized, params.salt, params.cost(), kKeyLen);
    if (!raw) return std::unexpected(raw.error());
    return Key32(std::span<const std::uint8_t, kKeyLen>(raw->data(), kKeyLen));
}

}  // namespace klv::vault_crypto::passphrase
