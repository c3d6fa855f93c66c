#include "sync/items/item_plaintext.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "sync/items/wire_in.hpp"
#include "vault_crypto/vault_crypto.hpp"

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

namespace {
void wipe_text(std::string& s) {
    vault_crypto::wipe(s.data(), s.size());
}
void wipe_text(std::optional<std::string>& s) {
    if (s) wipe_text(*s);
}
}  // namespace

void wipe(ItemData& data) {
    std::visit(
        [](auto& record) {
            using R = std::remove_cvref_t<decltype(record)>;
            if constexpr (std::is_same_v<R, SshKeyData>)
                wipe(record);
            else if constexpr (std::is_same_v<R, IdentityData> || std::is_same_v<R, CredentialData>)
                wipe_text(record.password);
        },
        data);
}

ItemKind kind_of(const ItemData& data) {
    return sync_store::kAllKinds[data.index()];
}

Result<KeyRef> KeyRef::from_json(const nlohmann::json& value) {
    return records::read<KeyRef>(value);
}

std::string KeyRef::to_json() const {
    return records::write(*this);
}

namespace {

// The data as the record of alternative `index` (the kind's), with the reader's own message.
template <std::size_t I = 0>
Result<ItemData> decode_data(const nlohmann::json& data, std::size_t index) {
    if constexpr (I == std::variant_size_v<ItemData>) {
        return fail("unknown item type");
    } else {
        if (index != I) return decode_data<I + 1>(data, index);
        using R = std::variant_alternative_t<I, ItemData>;
        auto record = records::read<R>(data);
        if (!record) return std::unexpected(Error(record.error().message()));
        return ItemData(std::in_place_index<I>, std::move(*record));
    }
}

}  // namespace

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
    auto decoded = decode_data(*wire->data, static_cast<std::size_t>(*kind));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    item.data = std::move(*decoded);
    return item;
}

namespace {

// Counts what a write would append, so that the real write goes into a buffer of its final size.
struct Measure {
    std::size_t n = 0;
    void push_back(char) { ++n; }
    void append(const char* text) { n += std::char_traits<char>::length(text); }
    void append(const char*, std::size_t len) { n += len; }
    std::size_t size() const { return n; }
    std::size_t capacity() const { return static_cast<std::size_t>(-1); }
    void reserve(std::size_t) {}
};

template <class Out>
void write_item(Out& out, const ItemPlaintext& item, std::uint8_t v) {
    out.append("{\"type\":");
    records::write_to(out, sync_store::type_name(item.kind));
    out.append(",\"v\":");
    if (!item.data) {
        out.append("1,\"deleted\":true}");
        return;
    }
    records::write_to(out, v);
    out.append(",\"data\":");
    std::visit([&](const auto& record) { records::write_to(out, record); }, *item.data);
    out.push_back('}');
}

}  // namespace

void write_plaintext(const ItemPlaintext& item, std::uint8_t v, vault_crypto::SecretString& out) {
    Measure measure;
    write_item(measure, item, v);
    vault_crypto::wipe(out.data(), out.size());
    out.clear();
    out.reserve(measure.n);
    write_item(out, item, v);
}

}  // namespace klv::sync_items
