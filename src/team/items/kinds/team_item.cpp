#include "team/items/kinds/team_item.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "runbooks/reader.hpp"
#include "sync/items/wire_in.hpp"

namespace klv::team_items {
namespace {

constexpr std::array<std::string_view, kAllTeamKinds.size()> kTypeNames = {
    "org_server", "access_grant", "member_key",  "runbook",       "snippet",
    "incident",   "recording",    "server_note", "access_request"};

// Per kind: may it be stored in an inventory, a shared, an access vault.
struct Purposes {
    bool inventory, shared, access;
};
constexpr std::array<Purposes, kAllTeamKinds.size()> kPurposes = {{
    {true, false, true},   // org_server
    {true, false, true},   // access_grant
    {false, false, true},  // member_key
    {false, true, false},  // runbook
    {false, true, false},  // snippet
    {false, true, false},  // incident
    {false, false, true},  // recording
    {true, false, true},   // server_note
    {false, false, true},  // access_request
}};

static_assert(std::variant_size_v<TeamItemData> == kAllTeamKinds.size());

// The data as the record of alternative `index` (the kind's), with the reader's own message.
template <std::size_t I = 0>
Result<TeamItemData> decode_data(const nlohmann::json& data, std::size_t index) {
    if constexpr (I == std::variant_size_v<TeamItemData>) {
        return fail("unknown item type");
    } else {
        if (index != I) return decode_data<I + 1>(data, index);
        using R = std::variant_alternative_t<I, TeamItemData>;
        auto record = records::read<R>(data);
        if (!record) return std::unexpected(Error(record.error().message()));
        return TeamItemData(std::in_place_index<I>, std::move(*record));
    }
}

std::uint8_t version_of(const TeamItem& item) {
    const auto* runbook = item.get<sync_items::RunbookData>();
    return runbook && runbook_runner::uses_step_rules(runbook->content_yaml) ? 2 : 1;
}

}  // namespace

std::string_view type_name(TeamItemKind kind) {
    return kTypeNames[static_cast<std::size_t>(kind)];
}

std::optional<TeamItemKind> from_type_name(std::string_view name) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i)
        if (kTypeNames[i] == name) return kAllTeamKinds[i];
    return std::nullopt;
}

bool allowed_in(TeamItemKind kind, std::string_view purpose) {
    const auto& p = kPurposes[static_cast<std::size_t>(kind)];
    if (purpose == "inventory") return p.inventory;
    if (purpose == "shared") return p.shared;
    if (purpose == "access") return p.access;
    return false;
}

TeamItemKind kind_of(const TeamItemData& data) {
    return kAllTeamKinds[data.index()];
}

Result<TeamItem> TeamItem::from_json(std::string_view body) {
    auto wire = records::read<sync_items::WireIn>(body);
    if (!wire) return std::unexpected(wire.error().context("item is not valid JSON"));
    if (!(wire->v == 1 || (wire->v == 2 && wire->type == "runbook")))
        return fail(fmt::format("unsupported item format {}", wire->v));
    auto kind = from_type_name(wire->type);
    if (!kind) return fail("unknown item type");
    if (wire->deleted != !wire->data.has_value())
        return fail("item must carry data or be a tombstone");
    if (wire->deleted) return tombstone(*kind);
    auto decoded = decode_data(*wire->data, static_cast<std::size_t>(*kind));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return TeamItem{*kind, std::move(*decoded)};
}

Result<std::string> TeamItem::to_json() const {
    if (data && kind_of(*data) != kind)
        return fail(fmt::format("a {} item cannot carry the data of a {} item", type_name(kind),
                                type_name(kind_of(*data))));
    std::string out = "{\"type\":";
    records::write_to(out, type_name(kind));
    out.append(",\"v\":");
    if (!data) {
        out.append("1,\"deleted\":true}");
        return out;
    }
    records::write_to(out, version_of(*this));
    out.append(",\"data\":");
    std::visit([&](const auto& record) { records::write_to(out, record); }, *data);
    out.push_back('}');
    return out;
}

}  // namespace klv::team_items
