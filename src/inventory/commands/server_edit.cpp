#include "inventory/commands/server_edit.hpp"

#include <fmt/format.h>

#include <string>

#include "policy/effective.hpp"
#include "team/store/team_store.hpp"

namespace klv::commands::servers {
namespace {

// The one text column `column` that `sql` reads from the server's row; nothing when there is no
// row or the value is null.
Result<std::optional<std::string>> server_text(database::Connection& c, std::string_view sql,
                                               std::string_view column,
                                               std::string_view server_id) {
    auto q = c.prepare(sql);
    if (!q) return std::unexpected(q.error());
    if (auto bound = q->bind(1, server_id); !bound) return std::unexpected(bound.error());
    auto found = q->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>();
    return q->row().optional_text(column);
}

}  // namespace

std::expected<void, DomainError> refuse_managed(database::Connection& c,
                                                std::string_view server_id) {
    auto managed = team_store::managed_by(c, server_id);
    if (!managed) return std::unexpected(DomainError::internal(managed.error()));
    if (!*managed) return {};
    std::string group = "your organization";
    if (auto stored =
            server_text(c, "SELECT group_name FROM servers WHERE id = ?1", "group_name", server_id);
        stored && *stored)
        group = **stored;
    return std::unexpected(DomainError::policy(
        "servers.managed",
        fmt::format("Managed by {}: ask an organization admin to change it.", group)));
}

std::expected<void, DomainError> require_server_edit(database::Connection& c,
                                                     std::optional<std::string_view> server_id,
                                                     std::optional<std::string_view> environment) {
    return require_server_edit(c, server_id, environment, policy::current(c));
}

std::expected<void, DomainError> require_server_edit(database::Connection& c,
                                                     std::optional<std::string_view> server_id,
                                                     std::optional<std::string_view> environment,
                                                     const policy::EffectivePolicy& policy) {
    std::optional<std::string> stored_environment;
    if (server_id) {
        if (auto managed = refuse_managed(c, *server_id); !managed) return managed;
        auto stored = server_text(c, "SELECT environment FROM servers WHERE id = ?1", "environment",
                                  *server_id);
        if (!stored) return std::unexpected(DomainError::internal(stored.error()));
        stored_environment = std::move(*stored);
    }
    if (auto allowed = policy.require("servers.edit"); !allowed) return allowed;
    if (stored_environment)
        if (auto allowed = policy.require_environment(*stored_environment); !allowed)
            return allowed;
    if (environment)
        if (auto allowed = policy.require_environment(*environment); !allowed) return allowed;
    return {};
}

}  // namespace klv::commands::servers
