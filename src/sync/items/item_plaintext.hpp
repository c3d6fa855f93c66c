#pragma once
// The plaintext of one personal sync item, as it is sealed before it leaves the device and
// opened after it arrives: the closed envelope {"type", "v", "data", "deleted"} and the data
// record of its kind. Only the SSH key record is decoded here yet; the other kinds keep their
// data as the JSON value it arrived as until something reads them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "models/record.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_items {

using sync_store::ItemKind;

// A synced SSH key: the private key text is a secret; holders wipe it when done.
struct SshKeyData {
    std::string label;
    std::string private_key;
    std::optional<std::string> public_key;
    bool operator==(const SshKeyData&) const = default;
};

// The data of a kind whose record nothing reads yet, as received.
struct UndecodedData {
    nlohmann::json value;
    bool operator==(const UndecodedData&) const = default;
};

using ItemData = std::variant<SshKeyData, UndecodedData>;

// A reference to a private key inside a data record: the synced ssh_key item, or a file path
// on the writing device. One JSON object with exactly one of the keys "ssh_key" and "path".
struct KeyRef {
    enum class Form { SshKey, Path };
    Form form = Form::Path;
    std::string value;
    bool operator==(const KeyRef&) const = default;

    static Result<KeyRef> from_json(const nlohmann::json& value);
    std::string to_json() const;
};

struct ItemPlaintext {
    ItemKind kind = ItemKind::SshKey;
    std::optional<ItemData> data;  // none: a tombstone

    bool tombstone() const { return !data.has_value(); }
    const SshKeyData* ssh_key() const { return data ? std::get_if<SshKeyData>(&*data) : nullptr; }

    // Reads the opened bytes; refusals in this order: "item is not valid JSON" (with the
    // reader's message as its cause), "unsupported item format {v}", "unknown item type",
    // "item must carry data or be a tombstone", then the data record's own message. Keeps no
    // reference to the input; the caller wipes it.
    static Result<ItemPlaintext> from_json(std::string_view text);
};

// Overwrites every string inside a JSON value with zeros (for values that held a secret).
void wipe_strings(nlohmann::json& value);
// Overwrites the secret of a key record.
void wipe(SshKeyData& key);

}  // namespace klv::sync_items

template <>
struct klv::records::Schema<klv::sync_items::SshKeyData> {
    using R = klv::sync_items::SshKeyData;
    static constexpr std::string_view name = "SshKeyData";
    static constexpr auto fields = std::tuple{field("label", &R::label, kRequired),
                                              field("private_key", &R::private_key, kRequired),
                                              field("public_key", &R::public_key)};
};
