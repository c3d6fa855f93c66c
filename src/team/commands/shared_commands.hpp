#pragma once
// The organisation's shared library: listing what its "shared" vault holds with the user's levels
// on each item, publishing a local runbook or snippet into it (an administrator's first publish
// creates the vault), restoring an older version of a shared runbook, copying an item into the
// user's own library and removing an item for everybody.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"
#include "sync/items/records.hpp"
#include "team/commands/access.hpp"
#include "team/sync/orgs.hpp"

namespace klv::commands::access {

inline constexpr std::string_view kNotAMember = "You are not a member of that organization.";
inline constexpr std::string_view kItemNotShared = "That item is not shared.";
inline constexpr std::string_view kOtherKind =
    "A shared runbook is updated from a runbook, a snippet from a snippet.";
inline constexpr std::string_view kUnchanged = "The shared runbook already has this content.";
inline constexpr std::string_view kNothingShared = "Nothing is shared in this organization yet.";
inline constexpr std::string_view kNotRunbookOrSnippet =
    "That item is not a shared runbook or snippet.";

// One version of a shared runbook as the page lists it; every key is always written.
struct SharedVersion {
    std::uint32_t number = 0;
    std::string author;
    std::string created_at;
    std::string plan_hash;
    std::optional<std::string> content_yaml;
    std::optional<std::uint32_t> restored_from;
    bool operator==(const SharedVersion&) const = default;
};

struct SharedItem {
    std::string item_id;
    std::string kind;  // "runbook" or "snippet"
    std::string name;
    std::string description;
    std::string content;
    std::vector<std::string> tags;
    std::vector<SharedVersion> versions;  // newest first
    std::vector<std::string> permissions;
    bool operator==(const SharedItem&) const = default;
};

struct SharedLibrary {
    std::optional<std::string> vault_id;
    std::vector<std::string> permissions;
    bool operator==(const SharedLibrary&) const = default;
};

// Every membership of the user, when the user belongs to the organisation.
std::expected<std::vector<team_sync::OrgMembership>, DomainError> member_orgs(
    const TeamContext& ctx, std::string_view org_id);
SharedItem shared_runbook_item(std::string_view item_id, const sync_items::RunbookData& data,
                               std::vector<std::string> permissions);
// The names of the user's levels on that item; locks the database itself.
std::expected<std::vector<std::string>, DomainError> item_permissions(AppState& state,
                                                                      std::string_view org_id,
                                                                      std::string_view item_id);
// Who a new version is recorded by: the signed-in account's e-mail, else the fallback.
std::string version_author(sqlite::Connection& c, std::string_view fallback);

std::expected<std::vector<SharedItem>, DomainError> access_shared_list(AppState& state,
                                                                       std::string_view org_id);
std::expected<SharedLibrary, DomainError> access_shared_library(AppState& state,
                                                                std::string_view org_id);
std::expected<SharedItem, DomainError> access_shared_publish(
    AppState& state, std::string_view org_id, std::string_view kind, std::string_view local_id,
    const std::optional<std::string>& item_id);
std::expected<SharedItem, DomainError> access_shared_restore(AppState& state,
                                                             std::string_view org_id,
                                                             std::string_view item_id,
                                                             std::uint32_t number);
std::expected<std::string, DomainError> access_shared_duplicate(AppState& state,
                                                                std::string_view org_id,
                                                                std::string_view item_id);
std::expected<void, DomainError> access_shared_remove(AppState& state, std::string_view org_id,
                                                      std::string_view item_id);

void register_shared_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::access

template <>
struct klv::records::Schema<klv::commands::access::SharedVersion> {
    using R = klv::commands::access::SharedVersion;
    static constexpr std::string_view name = "SharedVersion";
    static constexpr auto fields = std::tuple{field("number", &R::number),
                                              field("author", &R::author),
                                              field("created_at", &R::created_at),
                                              field("plan_hash", &R::plan_hash),
                                              field("content_yaml", &R::content_yaml),
                                              field("restored_from", &R::restored_from)};
};

template <>
struct klv::records::Schema<klv::commands::access::SharedItem> {
    using R = klv::commands::access::SharedItem;
    static constexpr std::string_view name = "SharedItem";
    static constexpr auto fields =
        std::tuple{field("item_id", &R::item_id),   field("kind", &R::kind),
                   field("name", &R::name),         field("description", &R::description),
                   field("content", &R::content),   field("tags", &R::tags),
                   field("versions", &R::versions), field("permissions", &R::permissions)};
};

template <>
struct klv::records::Schema<klv::commands::access::SharedLibrary> {
    using R = klv::commands::access::SharedLibrary;
    static constexpr std::string_view name = "SharedLibrary";
    static constexpr auto fields =
        std::tuple{field("vault_id", &R::vault_id), field("permissions", &R::permissions)};
};
