#pragma once
// The runbook a run uses, by id, and the runbooks an organisation shares with the user. Shared
// runbooks come with the team vaults; until then only local runbooks are found, no runbook is
// shared and every lookup of a shared one finds nothing, so nothing is granted by default.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "models/runbook.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_shared {

// One runbook an organisation shares with the user: its organisation, the runbook (its id
// "shared:" and 16 characters), the viewer's effective permissions and the newest version the
// organisation item keeps, when it keeps any.
struct SharedRunbook {
    std::string org_id;
    models::Runbook runbook;
    std::vector<std::string> permissions;
    std::optional<std::uint32_t> latest_version_number;
    std::string latest_version_author;

    bool operator==(const SharedRunbook&) const = default;
};

// The local runbook with that id; a missing one or a store failure is an internal error. The
// caller holds the database lock.
std::expected<models::Runbook, DomainError> runbook_to_run(sqlite::Connection& c,
                                                           std::string_view id);
// The local runbook with that id, or the shared runbook of that id; fails when neither exists.
Result<models::Runbook> runbook_for_run(sqlite::Connection& c, std::string_view id);
// The runbook shared with the user under that id, or nothing.
Result<std::optional<SharedRunbook>> shared_runbook(sqlite::Connection& c, std::string_view id);
// Every runbook shared with the user, sorted.
Result<std::vector<SharedRunbook>> shared_runbooks(sqlite::Connection& c);

}  // namespace klv::team_shared

namespace klv::team_shared {

// A shared runbook as the page lists it: the organisation, the runbook's seven keys and the
// viewer's permissions.
struct SharedRunbookEntry {
    std::string org_id;
    std::string id;
    std::string name;
    std::string description;
    std::string content_yaml;
    bool builtin = false;
    std::string created_at;
    std::string updated_at;
    std::vector<std::string> permissions;

    bool operator==(const SharedRunbookEntry&) const = default;
};

SharedRunbookEntry entry_of(const SharedRunbook& shared);

}  // namespace klv::team_shared

template <>
struct klv::records::Schema<klv::team_shared::SharedRunbookEntry> {
    using R = klv::team_shared::SharedRunbookEntry;
    static constexpr std::string_view name = "SharedRunbook";
    static constexpr auto fields = std::tuple{field("org_id", &R::org_id),
                                              field("id", &R::id),
                                              field("name", &R::name),
                                              field("description", &R::description),
                                              field("content_yaml", &R::content_yaml),
                                              field("builtin", &R::builtin),
                                              field("created_at", &R::created_at),
                                              field("updated_at", &R::updated_at),
                                              field("permissions", &R::permissions)};
};
