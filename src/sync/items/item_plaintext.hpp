#pragma once
// The plaintext of one personal sync item, as it is sealed before it leaves the device and
// opened after it arrives: the closed envelope {"type", "v", "data", "deleted"} and the data
// record of its kind (records.hpp). Written compact with the keys in a fixed order: "type", "v",
// then "data" or, for a tombstone, "deleted": true.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "models/record.hpp"
#include "sync/items/records.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::sync_items {

using sync_store::ItemKind;

// One variant per kind, in kind order, so that the variant's index is the kind's.
using ItemData = std::variant<SshKeyData, IdentityData, ServerData, CredentialData, JumpHostData,
                              RouteData, SnippetData, RunbookData>;

// The kind of a record's variant.
ItemKind kind_of(const ItemData& data);

struct ItemPlaintext {
    ItemKind kind = ItemKind::SshKey;
    std::optional<ItemData> data;  // none: a tombstone

    bool tombstone() const { return !data.has_value(); }
    const SshKeyData* ssh_key() const { return data ? std::get_if<SshKeyData>(&*data) : nullptr; }
    template <class R>
    const R* get() const {
        return data ? std::get_if<R>(&*data) : nullptr;
    }

    // Reads the opened bytes; refusals in this order: "item is not valid JSON" (with the
    // reader's message as its cause), "unsupported item format {v}", "unknown item type",
    // "item must carry data or be a tombstone", then the data record's own message. Keeps no
    // reference to the input; the caller wipes it.
    static Result<ItemPlaintext> from_json(std::string_view text);
};

// Writes the item's plaintext into `out` (emptied first): compact JSON, keys in order, `v` as
// given for a live item (the caller applies the version rule, sync_local::item_version) and 1
// for a tombstone. The buffer is sized before writing, so a plaintext holding a private key or
// a password is never copied into a grown buffer; the caller wipes it after sealing.
void write_plaintext(const ItemPlaintext& item, std::uint8_t v, vault_crypto::SecretString& out);

// Overwrites every string inside a JSON value with zeros (for values that held a secret).
void wipe_strings(nlohmann::json& value);
// Overwrites the secrets a record holds (a private key, a password).
void wipe(SshKeyData& key);
void wipe(ItemData& data);

}  // namespace klv::sync_items
