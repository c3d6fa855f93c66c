#pragma once
// The user's organisation access levels on shared runbooks and snippets, read from this device's
// shared vault and the signed resource-access claim, and whether this device may write into a
// team vault. The caller holds the connection's lock; nothing here reaches the network.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"
#include "team/server_access/access.hpp"

namespace klv::resource_access {

// No shared vault of the organisation here: no levels at all.
Result<AccessSet> permissions(sqlite::Connection& c, std::string_view org_id,
                              const std::optional<std::string>& resource_id);
// A policy refusal ("resource.edit" or "resource.use") unless the needed level is held.
std::expected<void, DomainError> require(sqlite::Connection& c, std::string_view org_id,
                                         const std::optional<std::string>& resource_id,
                                         Access needed);
// A "writer" may write any vault it holds; otherwise only the shared vault, with edit.
Result<bool> may_write(sqlite::Connection& c, std::string_view vault_id,
                       const std::optional<std::string>& resource_id);

}  // namespace klv::resource_access
