#pragma once
// The runbook a run uses, by id. Runbooks shared by an organisation come with the team vaults;
// until then only local runbooks are found.

#include <expected>
#include <string_view>

#include "models/runbook.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_shared {

// The local runbook with that id; a missing one or a store failure is an internal error. The
// caller holds the database lock.
std::expected<models::Runbook, DomainError> runbook_to_run(sqlite::Connection& c,
                                                           std::string_view id);

}  // namespace klv::team_shared
