#include "runbooks/team_shared.hpp"

#include "store/rows/rows.hpp"

namespace klv::team_shared {

std::expected<models::Runbook, DomainError> runbook_to_run(sqlite::Connection& c,
                                                           std::string_view id) {
    auto runbook = database::get_runbook(c, id);
    if (!runbook) return std::unexpected(DomainError::internal(runbook.error()));
    return std::move(*runbook);
}

Result<models::Runbook> runbook_for_run(sqlite::Connection& c, std::string_view id) {
    return database::get_runbook(c, id);
}

Result<std::optional<SharedRunbook>> shared_runbook(sqlite::Connection&, std::string_view) {
    return std::optional<SharedRunbook>();
}

Result<std::vector<SharedRunbook>> shared_runbooks(sqlite::Connection&) {
    return std::vector<SharedRunbook>();
}

SharedRunbookEntry entry_of(const SharedRunbook& shared) {
    const auto& r = shared.runbook;
    return {shared.org_id, r.id,         r.name,       r.description,     r.content_yaml,
            r.builtin,     r.created_at, r.updated_at, shared.permissions};
}

}  // namespace klv::team_shared
