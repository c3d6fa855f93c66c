#pragma once
// Which servers an organisation granted: the organisation and grant recorded on the server row.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_store {

struct ManagedBy {
    std::optional<std::string> org_id;
    std::string grant_id;
};

// The organisation and grant of a server granted by an organisation, or none for an ordinary
// (or unknown) server.
Result<std::optional<ManagedBy>> managed_by(sqlite::Connection& c, std::string_view server_id);

}  // namespace klv::team_store
