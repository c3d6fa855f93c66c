#include "runbooks/team_shared.hpp"

#include <atomic>

#include "store/rows/rows.hpp"

namespace klv::team_shared {

namespace {

// Set before the first command runs, read by lookups on any thread.
std::atomic<decltype(Lookups::runbook_to_run)> to_run{nullptr};
std::atomic<decltype(Lookups::runbook_for_run)> for_run{nullptr};
std::atomic<decltype(Lookups::shared_runbook)> one_runbook{nullptr};
std::atomic<decltype(Lookups::shared_runbooks)> all_runbooks{nullptr};
std::atomic<decltype(Lookups::shared_snippets)> all_snippets{nullptr};

}  // namespace

void set_lookups(const Lookups& lookups) {
    to_run.store(lookups.runbook_to_run);
    for_run.store(lookups.runbook_for_run);
    one_runbook.store(lookups.shared_runbook);
    all_runbooks.store(lookups.shared_runbooks);
    all_snippets.store(lookups.shared_snippets);
}

std::expected<models::Runbook, DomainError> runbook_to_run(sqlite::Connection& c,
                                                           std::string_view id) {
    if (auto f = to_run.load()) return f(c, id);
    auto runbook = database::get_runbook(c, id);
    if (!runbook) return std::unexpected(DomainError::internal(runbook.error()));
    return std::move(*runbook);
}

Result<models::Runbook> runbook_for_run(sqlite::Connection& c, std::string_view id) {
    if (auto f = for_run.load()) return f(c, id);
    return database::get_runbook(c, id);
}

Result<std::optional<SharedRunbook>> shared_runbook(sqlite::Connection& c, std::string_view id) {
    if (auto f = one_runbook.load()) return f(c, id);
    return std::optional<SharedRunbook>();
}

Result<std::vector<SharedRunbook>> shared_runbooks(sqlite::Connection& c) {
    if (auto f = all_runbooks.load()) return f(c);
    return std::vector<SharedRunbook>();
}

Result<std::vector<SharedSnippet>> shared_snippets(sqlite::Connection& c) {
    if (auto f = all_snippets.load()) return f(c);
    return std::vector<SharedSnippet>();
}

SharedRunbookEntry entry_of(const SharedRunbook& shared) {
    const auto& r = shared.runbook;
    return {shared.org_id, r.id,         r.name,       r.description,     r.content_yaml,
            r.builtin,     r.created_at, r.updated_at, shared.permissions};
}

}  // namespace klv::team_shared
