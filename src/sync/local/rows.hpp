#pragma once
// The pairs a two-column query yields, for the sync code that reads key paths beside their rows.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::sync_local {

// (first column as text, second column as optional text) of every row of `query`.
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> rows(
    sqlite::Connection& c, std::string_view query);

}  // namespace klv::sync_local
