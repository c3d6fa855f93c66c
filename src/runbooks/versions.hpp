#pragma once
// The version history of runbooks: every change of a runbook's name, description or YAML is kept
// as a numbered, immutable row of runbook_versions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/record.hpp"
#include "models/runbook.hpp"
#include "store/database.hpp"

namespace klv::runbook_versions {

// Why a version was written; stored by its wire name.
enum class VersionSource { save, restore, sync, backup, builtin, shared };

std::string_view wire_name(VersionSource source);

struct RunbookVersion {
    std::string id;
    std::string runbook_id;
    std::uint32_t number = 0;
    std::string name;
    std::string description;
    std::string content_yaml;
    std::string author;
    std::string source;
    std::optional<std::uint32_t> restored_from;
    std::string plan_hash;
    std::string created_at;

    bool operator==(const RunbookVersion&) const = default;
};

Result<RunbookVersion> row_to_version(const sqlite::Row& row);

// The version with the highest number, or nothing.
Result<std::optional<RunbookVersion>> latest(database::Connection& c, std::string_view runbook_id);

// Writes a version of the runbook when its name, description or content differ from its newest
// version. Its number is the newest one plus 1 (1 for the first), raised to `lowest` when given;
// `restored_from` is kept only for the restore source; an empty `created_at` means now. A caller
// that read the document already passes its `plan_hash_of`, so it is not read again.
Result<std::optional<RunbookVersion>> insert_if_changed(
    database::Connection& c, const models::Runbook& runbook, VersionSource source,
    std::optional<std::uint32_t> restored_from, std::string_view author,
    std::optional<std::uint32_t> lowest, std::string_view created_at,
    std::optional<std::string> plan_hash = std::nullopt);

// Loads the runbook (a missing one is an error) and records its current content when it changed,
// with the signed-in account as author (none for built-in versions).
Result<std::optional<RunbookVersion>> record(database::Connection& c, std::string_view runbook_id,
                                             VersionSource source,
                                             std::optional<std::uint32_t> restored_from = {},
                                             std::optional<std::string> plan_hash = std::nullopt);

// Who is signed in on this device: the account module lies above the runbooks, so the
// application hands its reader in at start. Without one, versions carry no author.
using AuthorSource = std::optional<std::string> (*)(database::Connection&);
void set_author_source(AuthorSource source);

// The version with that id, or nothing.
Result<std::optional<RunbookVersion>> get(database::Connection& c, std::string_view version_id);

// The version matching the runbook's current content, written first when missing. A runbook
// known only as an organisation-shared one gets a "shared" version numbered no lower than the
// organisation's newest.
Result<RunbookVersion> ensure_current(database::Connection& c, std::string_view runbook_id);

inline constexpr std::string_view kNoSuchVersion = "that version of the runbook does not exist";

// The version a schedule or plan is bound to: the current one without a version id, else that
// version, which must be one of this runbook's.
Result<RunbookVersion> for_schedule(database::Connection& c, std::string_view runbook_id,
                                    const std::optional<std::string>& version_id);

// The run-plan hash of the YAML previewed without values; empty when it cannot be previewed.
std::string plan_hash_of(std::string_view yaml);
// The same of the YAML and the document read from it, for a caller that read it already.
std::string plan_hash_of(std::string_view yaml, models::RunbookSpec spec);

// Removes every version of the runbook.
Status delete_for(database::Connection& c, std::string_view runbook_id);

// The upgrade step "runbook versions": the table, the schedules' pinned-version column, and a
// first version of every runbook already stored (with its updated_at as creation time). Running it
// again writes nothing.
Status migrate(database::Connection& c);

}  // namespace klv::runbook_versions

template <>
struct klv::records::Schema<klv::runbook_versions::RunbookVersion> {
    using R = klv::runbook_versions::RunbookVersion;
    static constexpr std::string_view name = "RunbookVersion";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("runbook_id", &R::runbook_id),
                                              field("number", &R::number),
                                              field("name", &R::name),
                                              field("description", &R::description),
                                              field("content_yaml", &R::content_yaml),
                                              field("author", &R::author),
                                              field("source", &R::source),
                                              field("restored_from", &R::restored_from),
                                              field("plan_hash", &R::plan_hash),
                                              field("created_at", &R::created_at)};
};
