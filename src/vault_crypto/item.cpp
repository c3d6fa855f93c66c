#include "vault_crypto/item.hpp"

#include <cstring>

#include <sodium.h>

#include "vault_crypto/primitives.hpp"

namespace klv::vault_crypto::item {
namespace {

bool id_ok(std::string_view id) {
    return !id.empty() && id.size() <= kMaxIdLen;
}

}  // namespace

std::size_t padded_length(std::size_t data_len) {
    return (data_len + 4 + kPadBlock - 1) / kPadBlock * kPadBlock;
}

CryptoResult<Bytes> item_context_v2(std::string_view vault_id, std::string_view item_id,
                                    std::uint32_t key_epoch, std::uint64_t sequence) {
    if (!id_ok(vault_id) || !id_ok(item_id)) return crypto_fail(VaultCryptoError::InvalidInput);
    const std::uint8_t version = 0x02;
    const auto epoch = be32(key_epoch);
    const auto seq = be64(sequence);
    return encode_context({bytes_of(kItemLabelV2), ByteView(&version, 1), bytes_of(vault_id),
                           bytes_of(item_id), epoch, seq});
}

CryptoResult<Bytes> item_context_v1(std::string_view vault_id, std::string_view item_id,
                                    std::uint32_t key_epoch) {
    if (!id_ok(vault_id) || !id_ok(item_id)) return crypto_fail(VaultCryptoError::InvalidInput);
    const std::uint8_t version = 0x01;
    const auto epoch = be32(key_epoch);
    return encode_context({bytes_of(kItemLabelV1), ByteView(&version, 1), bytes_of(vault_id),
                           bytes_of(item_id), epoch});
}

CryptoResult<Bytes> seal_item(KeyView vault_key, std::string_view vault_id,
                              std::string_view item_id, std::uint32_t key_epoch,
                              std::uint64_t sequence, ByteView data) {
    auto context = item_context_v2(vault_id, item_id, key_epoch, sequence);
    if (!context) return std::unexpected(context.error());
    if (data.size() > kMaxItemData) return crypto_fail(VaultCryptoError::ItemTooLarge);

    const std::size_t padded_len = padded_length(data.size());
    SecretBytes padded(padded_len, 0);
    put_be32(padded.data(), static_cast<std::uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(padded.data() + 4, data.data(), data.size());

    auto nonce = random_bytes<kNonceLen>();
    if (!nonce) return std::unexpected(nonce.error());

    // Allocated once at its final size; the cipher writes straight behind the header.
    Bytes blob(33 + padded_len + kTagLen);
    blob[0] = 0x02;
    put_be64(blob.data() + 1, sequence);
    std::memcpy(blob.data() + 9, nonce->data(), kNonceLen);
    detail::sodium_ready();
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 33, &written, padded.data(),
                                               padded.size(), context->data(), context->size(),
                                               nullptr, nonce->data(), vault_key.data());
    return blob;
}

CryptoResult<OpenedItem> open_item(KeyView vault_key, std::string_view vault_id,
                                   std::string_view item_id, std::uint32_t key_epoch,
                                   ByteView blob) {
    if (blob.empty()) return crypto_fail(VaultCryptoError::DecryptionFailed);
    OpenedItem result;
    CryptoResult<Bytes> context = crypto_fail(VaultCryptoError::DecryptionFailed);
    std::size_t nonce_at = 0;
    if (blob[0] == 0x01) {
        if (blob.size() < kMinBlobV1 || blob.size() > kMaxBlobLen)
            return crypto_fail(VaultCryptoError::DecryptionFailed);
        context = item_context_v1(vault_id, item_id, key_epoch);
        nonce_at = 1;
    } else if (blob[0] == 0x02) {
        if (blob.size() < kMinBlobV2 || blob.size() > kMaxBlobLen)
            return crypto_fail(VaultCryptoError::DecryptionFailed);
        const std::uint64_t sequence = get_be64(blob.data() + 1);
        if (sequence == 0) return crypto_fail(VaultCryptoError::DecryptionFailed);
        context = item_context_v2(vault_id, item_id, key_epoch, sequence);
        result.sequence = sequence;
        nonce_at = 9;
    } else {
        return crypto_fail(VaultCryptoError::UnsupportedVersion);
    }
    if (!context) return std::unexpected(context.error());

    auto padded = aead_open(vault_key, NonceView(blob.data() + nonce_at, kNonceLen), *context,
                            blob.subspan(nonce_at + kNonceLen));
    if (!padded) return std::unexpected(padded.error());
    auto data = unpad(*padded);  // `padded` wipes itself on every path
    if (!data) return std::unexpected(data.error());
    result.data = std::move(*data);
    return result;
}

CryptoResult<SecretBytes> unpad(ByteView padded) {
    if (padded.empty() || padded.size() % kPadBlock != 0)
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    const std::size_t n = get_be32(padded.data());
    if (n > padded.size() - 4 || padded_length(n) != padded.size())
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    if (!is_all_zero(padded.subspan(4 + n))) return crypto_fail(VaultCryptoError::DecryptionFailed);
    return SecretBytes(padded.begin() + 4, padded.begin() + 4 + static_cast<std::ptrdiff_t>(n));
}

}  // namespace klv::vault_crypto::item
