#include "runbooks/team_shared.hpp"

#include "store/rows/rows.hpp"

namespace klv::team_shared {

std::expected<models::Runbook, DomainError> runbook_to_run(sqlite::Connection& c,
                                                           std::string_view id) {
    auto runbook = database::get_runbook(c, id);
    if (!runbook) return std::unexpected(DomainError::internal(runbook.error()));
    return std::move(*runbook);
}

}  // namespace klv::team_shared
