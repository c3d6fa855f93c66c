#pragma once
// Opening one pulled version with the vault key and reading its plaintext.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "sync/engine/engine.hpp"
#include "sync/items/item_plaintext.hpp"

namespace klv::sync_engine {

inline constexpr std::string_view kOtherEpoch = "encrypted under another key epoch";
inline constexpr std::string_view kDecryptionFailed = "decryption failed";
inline constexpr std::string_view kNoSequence = "refused: an item without a write sequence number";
inline constexpr std::string_view kUnreadable = "unreadable item";

struct Decrypted {
    sync_items::ItemPlaintext item;
    std::uint64_t seq = 0;
};

// The item and its write sequence number, or one of the four fixed messages above. The opened
// plaintext is wiped before this returns.
std::expected<Decrypted, std::string_view> decrypt(const Keys& keys, std::string_view item_id,
                                                   std::uint32_t key_epoch,
                                                   std::span<const std::uint8_t> sealed);

}  // namespace klv::sync_engine
