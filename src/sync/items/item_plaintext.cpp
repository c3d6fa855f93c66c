#include "sync/items/item_plaintext.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "vault_crypto/vault_crypto.hpp"

namespace klv::sync_items {
namespace {

// The envelope as read: closed, every key once.
struct WireIn {
    std::string type;
    std::uint8_t v = 0;
    std::optional<nlohmann::json> data;
    bool deleted = false;
};

}  // namespace
}  // namespace klv::sync_items

template <>
struct klv::records::Schema<klv::sync_items::WireIn> {
    using R = klv::sync_items::WireIn;
    static constexpr std::string_view name = "WireIn";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields =
        std::tuple{field("type", &R::type, kRequired), field("v", &R::v, kRequired),
                   field("data", &R::data), field("deleted", &R::deleted)};
};

namespace klv::sync_items {

void wipe_strings(nlohmann::json& value) {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        vault_crypto::wipe(s.data(), s.size());
    } else if (value.is_structured()) {
        for (auto& child : value)
            wipe_strings(child);
    }
}

void wipe(SshKeyData& key) {
    vault_crypto::wipe(key.private_key.data(), key.private_key.size());
}

Result<KeyRef> KeyRef::from_json(const nlohmann::json& value) {
    if (!value.is_object() || value.size() != 1)
        return fail("a key reference must be an object with exactly one of `ssh_key` or `path`");
    const auto it = value.begin();
    const std::string& name = it.key();
    const nlohmann::json& inner = it.value();
    KeyRef ref;
    if (name == "ssh_key")
        ref.form = Form::SshKey;
    else if (name == "path")
        ref.form = Form::Path;
    else
        return fail(fmt::format("unknown variant `{}`, expected `ssh_key` or `path`", name));
    if (!inner.is_string())
        return fail(fmt::format("invalid type: {}, expected a string", inner.type_name()));
    ref.value = inner.get<std::string>();
    return ref;
}

std::string KeyRef::to_json() const {
    nlohmann::json out;
    out[form == Form::SshKey ? "ssh_key" : "path"] = value;
    return out.dump();
}

Result<ItemPlaintext> ItemPlaintext::from_json(std::string_view text) {
    auto wire = records::read<WireIn>(text);
    if (!wire) return std::unexpected(wire.error().context("item is not valid JSON"));
    struct Wiper {
        WireIn* w;
        ~Wiper() {
            if (w->data) wipe_strings(*w->data);
        }
    } wiper{&*wire};
    if (!(wire->v == 1 || (wire->v == 2 && wire->type == "runbook")))
        return fail(fmt::format("unsupported item format {}", wire->v));
    auto kind = sync_store::from_type_name(wire->type);
    if (!kind) return fail("unknown item type");
    if (wire->deleted != !wire->data.has_value())
        return fail("item must carry data or be a tombstone");
    ItemPlaintext item{*kind, std::nullopt};
    if (wire->deleted) return item;
    if (*kind == ItemKind::SshKey) {
        auto key = records::read<SshKeyData>(*wire->data);
        if (!key) return std::unexpected(Error(key.error().message()));
        item.data = std::move(*key);
    } else {
        item.data = UndecodedData{*wire->data};
    }
    return item;
}

}  // namespace klv::sync_items
