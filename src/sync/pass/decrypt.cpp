#include "sync/pass/decrypt.hpp"

#include "vault_crypto/item.hpp"

namespace klv::sync_engine {

std::expected<Decrypted, std::string_view> decrypt(const Keys& keys, std::string_view item_id,
                                                   std::uint32_t key_epoch,
                                                   std::span<const std::uint8_t> sealed) {
    if (key_epoch != keys.binding.key_epoch) return std::unexpected(kOtherEpoch);
    auto opened = vault_crypto::item::open_item(keys.vault_key.span(), keys.binding.vault_id,
                                                item_id, key_epoch, sealed);
    if (!opened) return std::unexpected(kDecryptionFailed);
    // The opened bytes live in a wiping buffer: every return below releases them zeroed.
    if (!opened->sequence) return std::unexpected(kNoSequence);
    auto item = sync_items::ItemPlaintext::from_json(
        std::string_view(reinterpret_cast<const char*>(opened->data.data()), opened->data.size()));
    if (!item) return std::unexpected(kUnreadable);
    return Decrypted{std::move(*item), *opened->sequence};
}

}  // namespace klv::sync_engine
