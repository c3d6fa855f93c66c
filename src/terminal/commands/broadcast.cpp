#include "terminal/commands/broadcast.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "models/environment.hpp"
#include "policy/effective.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::commands::pty {

namespace {

// Every profile of the group may be used for SSH terminals across several hosts, and is covered
// by the organisation's grant where it has one; the names of the production servers, each once.
std::expected<std::vector<std::string>, DomainError> check_group(
    database::Connection& db, const policy::EffectivePolicy& policy,
    const std::vector<std::string>& server_ids) {
    std::vector<std::string> production;
    std::set<std::string_view> seen;
    for (const auto& id : server_ids) {
        if (!seen.insert(id).second) continue;
        auto server = database::get_server(db, id);
        if (!server) {
            if (auto refused = connect_server::refused_setting(server.error()))
                return std::unexpected(std::move(*refused));
            return std::unexpected(DomainError::internal(server.error()));
        }
        if (auto allowed =
                policy.require_server(*server, {"protocols.ssh", "execution.multi_host"});
            !allowed)
            return std::unexpected(std::move(allowed.error()));
        if (auto granted = policy::require_grant(db, *server, policy::GrantCapability::Terminal);
            !granted)
            return std::unexpected(std::move(granted.error()));
        if (environment::is_production(server->environment))
            production.push_back(std::move(server->name));
    }
    return production;
}

}  // namespace

std::string broadcast_detail(const std::vector<std::string>& server_ids, bool confirmed) {
    std::string detail =
        fmt::format("{} terminals · servers {}", server_ids.size(), fmt::join(server_ids, ", "));
    if (confirmed) detail += " · confirmed";
    return detail;
}

std::expected<BroadcastJoin, DomainError> join_broadcast(AppState& state,
                                                         const std::vector<std::string>& server_ids,
                                                         bool confirmed) {
    audit_log::AuditEvent event(audit_log::AuditAction::kTerminalBroadcast);
    event.detail = broadcast_detail(server_ids, confirmed);

    std::expected<std::vector<std::string>, DomainError> checked;
    bool confirm_all = false;
    {
        // The wait for the credential preload may last seconds: it comes before the database
        // lock, which nobody should hold that long.
        redaction::wait_for_preload();
        auto db = state.db.lock();
        const auto policy = policy::current(*db);
        confirm_all = policy.requires_("execution.confirm_all");
        if (server_ids.empty() || server_ids.size() > kMaxBroadcastTerminals)
            checked = std::unexpected(DomainError::validation("server_ids", kBroadcastSizeMessage));
        else
            checked = check_group(*db, policy, server_ids);
    }
    if (!checked) {
        audit_log::writer::emit(audit_log::with_result(std::move(event), checked));
        return std::unexpected(std::move(checked.error()));
    }

    if (server_ids.size() >= 2 && !confirmed && (!checked->empty() || confirm_all))
        return BroadcastJoin{.status = BroadcastStatus::confirm, .production = std::move(*checked)};

    std::expected<BroadcastJoin, DomainError> joined = BroadcastJoin{};
    return audit_log::observe(std::move(event), std::move(joined));
}

void register_broadcast(dispatch::CommandTable& table) {
    table.add("pty_broadcast_join",
              [](AppState& state, dispatch::Arg<"server_ids", std::vector<std::string>> server_ids,
                 dispatch::Arg<"confirmed", bool> confirmed)
                  -> std::expected<BroadcastJoin, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  return join_broadcast(state, *server_ids, *confirmed);
              });
}

}  // namespace klv::commands::pty
