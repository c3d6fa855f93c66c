#pragma once
// The bookkeeping of proxy passwords. A proxy password lives only in the OS keyring, under
// SshProxy::secret_ref(), and servers or group defaults that name the same proxy kind, user, host
// and port share one entry. These functions read which proxy a saved server has, which references
// are still in use, and delete an entry once nothing can be using it any more.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "models/ssh_proxy.hpp"
#include "store/database.hpp"

namespace klv::proxy_tunnel {

// The proxy of the saved server, or nothing: no row, no options, a database error and options
// that do not decode all read as "no proxy", so that a caller never deletes a password it could
// not see.
std::optional<models::SshProxy> stored_proxy(database::Connection& connection,
                                             std::string_view server_id);

// The distinct keyring references of every proxy named by a server or a group default, in
// ascending byte order.
Result<std::vector<std::string>> secret_refs(database::Connection& connection);

// What the stored options say about proxy references: those in use, and how many rows mention a
// proxy but cannot be decoded (and so may still use any reference).
struct ProxyUse {
    std::vector<std::string> refs;
    std::size_t unreadable_rows = 0;
};
Result<ProxyUse> proxy_use(database::Connection& connection);

// Deletes the proxy's keyring entry when no server and no group default may still use it.
// Never fails its caller: every failure, and every entry kept because stored options could not be
// read, is logged as a warning.
void forget_if_unused(SharedDatabase& database, const std::optional<models::SshProxy>& proxy);

}  // namespace klv::proxy_tunnel
