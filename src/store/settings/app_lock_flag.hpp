#pragma once
// The app lock's configured flag in the database: one row of app_lock_meta under the key
// "configured", set exactly when its value is "1". The callers hold the database lock around
// these calls, and never together with the app lock's own mutexes.

#include "base/error.hpp"
#include "store/database.hpp"

namespace klv::app_lock {

inline constexpr std::string_view kConfiguredKey = "configured";

// Creates app_lock_meta when it is missing.
Status ensure_flag_table(database::Connection& connection);
// True writes the row with the value '1'; false deletes it.
Status store_configured_flag(database::Connection& connection, bool configured);
// True exactly when the row exists with the value "1".
Result<bool> load_configured_flag(database::Connection& connection);

}  // namespace klv::app_lock
