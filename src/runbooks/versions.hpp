#pragma once
// The version history of runbooks: every change of a runbook's name, description or YAML is kept
// as a numbered, immutable row of runbook_versions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/runbook.hpp"
#include "store/rows/query.hpp"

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

Result<RunbookVersion> row_to_version(const database::Row& row);

// The version with the highest number, or nothing.
Result<std::optional<RunbookVersion>> latest(database::Connection& c, std::string_view runbook_id);

// Writes a version of the runbook when its name, description or content differ from its newest
// version. Its number is the newest one plus 1 (1 for the first), raised to `lowest` when given;
// `restored_from` is kept only for the restore source; an empty `created_at` means now.
Result<std::optional<RunbookVersion>> insert_if_changed(
    database::Connection& c, const models::Runbook& runbook, VersionSource source,
    std::optional<std::uint32_t> restored_from, std::string_view author,
    std::optional<std::uint32_t> lowest, std::string_view created_at);

// Loads the runbook (a missing one is an error) and records its current content when it changed.
Result<std::optional<RunbookVersion>> record(database::Connection& c, std::string_view runbook_id,
                                             VersionSource source,
                                             std::optional<std::uint32_t> restored_from = {});

}  // namespace klv::runbook_versions
