#pragma once
// One team vault item once opened: its kind and, unless it is a tombstone, its data record. The
// body is the closed envelope {"type", "v", "data", "deleted"} shared with personal items, written
// compact with the keys in a fixed order; it is exactly what is sealed into the vault and what the
// local store keeps as the item's text.
//
// Module klv_team_item_kinds (src/team/items/kinds/): the team item body (`team_items::TeamItem`
// with `from_json`/`to_json` over the envelope `sync_items::WireIn` shared with personal items; a
// runbook whose text uses step rules written with `v` 2), `TeamItemKind` (`type_name`,
// `from_type_name`, `allowed_in` over the purposes "inventory", "shared", "access") and the records
// (`records.hpp`).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "sync/items/records.hpp"
#include "team/items/incident.hpp"
#include "team/items/kinds/records.hpp"

namespace klv::team_items {

// In wire order; the order is also the index of the kind's alternative in TeamItemData.
enum class TeamItemKind {
    OrgServer,
    AccessGrant,
    MemberKey,
    Runbook,
    Snippet,
    Incident,
    Recording,
    ServerNote,
    AccessRequest,
};

inline constexpr std::array kAllTeamKinds = {
    TeamItemKind::OrgServer, TeamItemKind::AccessGrant, TeamItemKind::MemberKey,
    TeamItemKind::Runbook,   TeamItemKind::Snippet,     TeamItemKind::Incident,
    TeamItemKind::Recording, TeamItemKind::ServerNote,  TeamItemKind::AccessRequest};

// The value of `type` in the body, also the `kind` column of stored items.
std::string_view type_name(TeamItemKind kind);
// Exact match only: no trimming, no case folding.
std::optional<TeamItemKind> from_type_name(std::string_view name);
// Whether a vault of this purpose ("inventory", "shared", "access", compared exactly) may hold
// items of this kind.
bool allowed_in(TeamItemKind kind, std::string_view purpose);

using TeamItemData = std::variant<OrgServerData, AccessGrantData, MemberKeyData,
                                  sync_items::RunbookData, sync_items::SnippetData, IncidentData,
                                  RecordingData, ServerNoteData, AccessRequestData>;

TeamItemKind kind_of(const TeamItemData& data);

struct TeamItem {
    TeamItemKind kind = TeamItemKind::OrgServer;
    std::optional<TeamItemData> data;  // none: a tombstone

    static TeamItem live(TeamItemData data) {
        auto kind = kind_of(data);
        return TeamItem{kind, std::move(data)};
    }
    static TeamItem tombstone(TeamItemKind kind) { return TeamItem{kind, std::nullopt}; }

    bool is_tombstone() const { return !data.has_value(); }
    template <class R>
    const R* get() const {
        return data ? std::get_if<R>(&*data) : nullptr;
    }
    bool operator==(const TeamItem&) const = default;

    // Refusals in this order: "item is not valid JSON" (the reader's message as its cause),
    // "unsupported item format {v}" (1 for every kind, 2 only for "runbook"), "unknown item
    // type", "item must carry data or be a tombstone", then the data record's own message.
    static Result<TeamItem> from_json(std::string_view body);
    // Compact JSON: "type", "v", then "data" or "deleted": true. A runbook whose text uses step
    // rules is written with v 2 (older readers would run it without them), everything else with
    // v 1. Fails only when the data does not match the kind.
    Result<std::string> to_json() const;
};

}  // namespace klv::team_items
