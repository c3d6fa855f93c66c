#include "team/store/team_store.hpp"

#include <atomic>

namespace klv::team_store {

Result<std::optional<ManagedBy>> managed_by(sqlite::Connection& c, std::string_view server_id) {
    auto stmt = c.prepare(
        "SELECT org_id, org_grant_id FROM servers WHERE id = ?1 AND org_grant_id IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->bind(1, server_id); !st) return std::unexpected(st.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<ManagedBy>{};
    return std::optional<ManagedBy>{ManagedBy{stmt->column_optional_text(0), stmt->column_text(1)}};
}

Result<std::vector<std::pair<std::string, std::string>>> managed_servers(sqlite::Connection& c) {
    auto stmt = c.prepare("SELECT id, org_grant_id FROM servers WHERE org_grant_id IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
    return out;
}

}  // namespace klv::team_store

namespace klv::team_inventory {

namespace {
std::atomic<EditHook> edit_hook{nullptr};
}  // namespace

void set_edit_hook(EditHook hook) {
    edit_hook.store(hook, std::memory_order_release);
}

void after_local_edit(sqlite::Connection& c, std::string_view server_id) {
    const EditedProfile edited{server_id};
    after_local_edits(c, std::span<const EditedProfile>(&edited, 1));
}

void after_local_edits(sqlite::Connection& c, std::span<const EditedProfile> edited) {
    if (edited.empty()) return;
    if (const auto hook = edit_hook.load(std::memory_order_acquire)) hook(c, edited);
}

}  // namespace klv::team_inventory
