#pragma once
// The edit gate of every command that changes or deletes a saved server: servers an organisation
// manages are refused, the organisation's policy must allow editing, and the environment rule
// applies to the stored and to the new environment. (The server commands that share it join
// this folder with the server inventory.)

#include <expected>
#include <optional>
#include <string_view>

#include "policy/effective.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::servers {

// Refuses a server granted by an organisation: "Managed by {group}: ask an organization admin to
// change it." (policy key "servers.managed").
std::expected<void, DomainError> refuse_managed(database::Connection& c,
                                                std::string_view server_id);

// refuse_managed for a given id, then the policy "servers.edit", then the environment rule for
// the stored environment (when the server exists) and for `environment` (when given): moving a
// server out of a forbidden environment is refused as well as moving it into one.
std::expected<void, DomainError> require_server_edit(database::Connection& c,
                                                     std::optional<std::string_view> server_id,
                                                     std::optional<std::string_view> environment);
// The same under a policy the caller has read (once for many servers in one transaction).
std::expected<void, DomainError> require_server_edit(database::Connection& c,
                                                     std::optional<std::string_view> server_id,
                                                     std::optional<std::string_view> environment,
                                                     const policy::EffectivePolicy& policy);

}  // namespace klv::commands::servers
