#pragma once
// The runbooks and snippets organisations share with the user, read from this device's "shared"
// vaults with the user's access levels on each, and the runbook a run or a view resolves to.
// Everything here reads local state only; the caller holds the database lock.
//
// Module klv_team_shared (src/team/shared/): organisation-shared runbooks and snippets (namespace
// `team_shared`, which `runbooks/team_shared.hpp` shares): the version list of a shared runbook
// (`versions.hpp`); the lists and lookups over the "shared" vaults (`shared.hpp`) and `install()`,
// which start-up calls.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/runbook.hpp"
#include "runbooks/team_shared.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"
#include "team/shared/versions.hpp"

namespace klv::team_shared {

// The runbook data of a live runbook item of that vault, else "That runbook is not shared.".
Result<RunbookData> shared_runbook_data(sqlite::Connection& c, std::string_view vault_id,
                                        std::string_view item_id);

// The runbook record a shared item shows as: the item id, its texts, and "shared:" with 16 hex
// digits of its YAML's SHA-256 as the version stamp.
models::Runbook runbook_of(std::string_view item_id, const RunbookData& data);

// The team vaults' answers to the lookups of runbooks/team_shared.hpp.
namespace from_vaults {

Result<std::vector<SharedRunbook>> shared_runbooks(sqlite::Connection& c);
Result<std::optional<SharedRunbook>> shared_runbook(sqlite::Connection& c, std::string_view id);
Result<std::vector<SharedSnippet>> shared_snippets(sqlite::Connection& c);
std::expected<models::Runbook, DomainError> runbook_to_run(sqlite::Connection& c,
                                                           std::string_view id);
Result<models::Runbook> runbook_for_run(sqlite::Connection& c, std::string_view id);

}  // namespace from_vaults

// Makes the lookups of runbooks/team_shared.hpp answer from the team vaults.
void install();

}  // namespace klv::team_shared
