#pragma once
// The archive choice of a revocation: whether the member's home folder is archived before the
// account is deleted, recorded on the grant's item in the inventory vault for every admin device.

#include <string_view>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_access {

// Writes the flag onto the grant's item when it differs; nothing without an inventory vault or
// that item here. The caller holds the lock.
Status set_archive_choice(sqlite::Connection& c, std::string_view org_id, std::string_view grant_id,
                          bool archive_home);

}  // namespace klv::team_access
