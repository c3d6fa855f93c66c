#pragma once
// The envelope of an item plaintext as read: closed, every key once, no positional form. Personal
// and team items share it, so that both refuse the same envelopes with the same messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "models/record.hpp"

namespace klv::sync_items {

struct WireIn {
    std::string type;
    std::uint8_t v = 0;
    std::optional<nlohmann::json> data;
    bool deleted = false;
};

}  // namespace klv::sync_items

template <>
struct klv::records::Schema<klv::sync_items::WireIn> {
    using R = klv::sync_items::WireIn;
    static constexpr std::string_view name = "WireIn";
    static constexpr bool deny_unknown = true;
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("type", &R::type, kRequired), field("v", &R::v, kRequired),
                   field("data", &R::data), field("deleted", &R::deleted)};
};
