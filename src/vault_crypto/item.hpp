#pragma once
// Sealed items: one vault record encrypted under the vault key, padded to a multiple of 256
// bytes and bound to its vault, its id, the key epoch and its sequence number. Version 2 is
// written; legacy version 1 items (no sequence number) are still opened.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto::item {

inline constexpr std::string_view kItemLabelV1 = "klv-item-v1";
inline constexpr std::string_view kItemLabelV2 = "klv-item-v2";
inline constexpr std::size_t kMaxIdLen = 256;
inline constexpr std::size_t kPadBlock = 256;
// Pads to 261,888 bytes (1,023 blocks), a blob of 261,937 bytes.
inline constexpr std::size_t kMaxItemData = 261'884;
inline constexpr std::size_t kMaxBlobLen = 262'144;
inline constexpr std::size_t kMinBlobV1 = 1 + 24 + kPadBlock + 16;      // 297
inline constexpr std::size_t kMinBlobV2 = 1 + 8 + 24 + kPadBlock + 16;  // 305

// The smallest multiple of 256 that holds the 4-byte length and `data_len` bytes.
std::size_t padded_length(std::size_t data_len);

// Associated data of version 2 and version 1 items; InvalidInput for an id that is empty or
// longer than 256 bytes.
CryptoResult<Bytes> item_context_v2(std::string_view vault_id, std::string_view item_id,
                                    std::uint32_t key_epoch, std::uint64_t sequence);
CryptoResult<Bytes> item_context_v1(std::string_view vault_id, std::string_view item_id,
                                    std::uint32_t key_epoch);

// The version-2 blob 0x02 || sequence (8 bytes BE) || nonce || ciphertext-and-tag, or
// InvalidInput, ItemTooLarge or RandomFailure. Sequence numbers start at 1; a blob sealed with 0
// never opens.
CryptoResult<Bytes> seal_item(KeyView vault_key, std::string_view vault_id,
                              std::string_view item_id, std::uint32_t key_epoch,
                              std::uint64_t sequence, ByteView data);

struct OpenedItem {
    std::optional<std::uint64_t> sequence;  // absent for a version-1 blob
    SecretBytes data;
};

// DecryptionFailed, UnsupportedVersion or InvalidInput; never a partial result.
CryptoResult<OpenedItem> open_item(KeyView vault_key, std::string_view vault_id,
                                   std::string_view item_id, std::uint32_t key_epoch,
                                   ByteView blob);

// The data of a padded plaintext; DecryptionFailed unless the length is a non-zero multiple of
// 256, the stated data length fits, the padding is no longer than needed and all zero.
CryptoResult<SecretBytes> unpad(ByteView padded);

}  // namespace klv::vault_crypto::item
