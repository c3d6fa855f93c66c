#pragma once
// The local servers an organisation shares with this member, and the reference the
// organisation knows each by.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::presence {

struct TeamServer {
    std::string server_id;
    std::string org_id;
    std::string server_ref;
    bool operator==(const TeamServer&) const = default;
};

// Granted servers and inventory-linked ones, each where its shared note would live; ascending by
// server id, at most one each.
Result<std::vector<TeamServer>> team_servers(sqlite::Connection& c, std::string_view account_id);

}  // namespace klv::presence
