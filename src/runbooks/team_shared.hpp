#pragma once
// The runbook a run uses, by id, and the runbooks and snippets an organisation shares with the
// user. The shared ones live in team vaults, which this module cannot reach: the team side
// installs the lookups at start-up. Until then only local runbooks are found and nothing is
// shared, so nothing is granted by default.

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

// One command snippet an organisation shares with the user.
struct SharedSnippet {
    std::string item_id;
    std::string org_id;
    std::string label;
    std::string command;
    std::vector<std::string> tags;
    std::vector<std::string> permissions;

    bool operator==(const SharedSnippet&) const = default;
};

// The runbook to run or schedule under that id: the user's own, else a shared one the user may
// use (a policy refusal otherwise); a missing one or a store failure is an internal error. Every
// path that runs a runbook resolves it here. The caller holds the database lock.
std::expected<models::Runbook, DomainError> runbook_to_run(sqlite::Connection& c,
                                                           std::string_view id);
// The local runbook with that id, or the shared runbook of that id, without the "use" check:
// only for what shows a runbook. Fails when neither exists.
Result<models::Runbook> runbook_for_run(sqlite::Connection& c, std::string_view id);
// The runbook shared with the user under that id, or nothing.
Result<std::optional<SharedRunbook>> shared_runbook(sqlite::Connection& c, std::string_view id);
// Every runbook shared with the user, sorted.
Result<std::vector<SharedRunbook>> shared_runbooks(sqlite::Connection& c);
// Every snippet shared with the user, sorted.
Result<std::vector<SharedSnippet>> shared_snippets(sqlite::Connection& c);

// What the team side provides; a null member keeps the fail-closed answer above.
struct Lookups {
    std::expected<models::Runbook, DomainError> (*runbook_to_run)(sqlite::Connection&,
                                                                  std::string_view) = nullptr;
    Result<models::Runbook> (*runbook_for_run)(sqlite::Connection&, std::string_view) = nullptr;
    Result<std::optional<SharedRunbook>> (*shared_runbook)(sqlite::Connection&,
                                                           std::string_view) = nullptr;
    Result<std::vector<SharedRunbook>> (*shared_runbooks)(sqlite::Connection&) = nullptr;
    Result<std::vector<SharedSnippet>> (*shared_snippets)(sqlite::Connection&) = nullptr;
};
// Installed once before commands run (and by tests); an empty Lookups restores the defaults.
void set_lookups(const Lookups& lookups);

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
struct klv::records::Schema<klv::team_shared::SharedSnippet> {
    using R = klv::team_shared::SharedSnippet;
    static constexpr std::string_view name = "SharedSnippet";
    static constexpr auto fields =
        std::tuple{field("item_id", &R::item_id), field("org_id", &R::org_id),
                   field("label", &R::label),     field("command", &R::command),
                   field("tags", &R::tags),       field("permissions", &R::permissions)};
};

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
