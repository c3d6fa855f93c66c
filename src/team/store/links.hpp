#pragma once
// Links between an organisation's inventory servers and this device's server profiles. A server
// reference of one organisation maps to at most one local server; one local server may be linked
// from several organisations. The caller holds the connection's lock.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_store {

// Links (org, ref) to the local server; a link made again keeps the time it was first made.
Status link_inventory(sqlite::Connection& c, std::string_view org_id, std::string_view server_ref,
                      std::string_view local_server_id);
// (organisation id, server reference) of every link of a local server, in that order.
Result<std::vector<std::pair<std::string, std::string>>> links_of(sqlite::Connection& c,
                                                                  std::string_view local_server_id);
Result<std::optional<std::string>> linked_server(sqlite::Connection& c, std::string_view org_id,
                                                 std::string_view server_ref);

}  // namespace klv::team_store
