#pragma once
// Small kept values under text keys: app_meta (values up to 4096 characters, checked by the
// table) and commercial_state (values up to 65536 bytes, checked before writing). Each caller owns
// its keys. The operations use the caller's connection and open no transaction of their own.

#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace klv::database {

inline constexpr std::size_t kCommercialValueLimit = 65536;

Result<std::optional<std::string>> meta_get(Connection& connection, std::string_view key);
Status meta_set(Connection& connection, std::string_view key, std::string_view value);
Result<std::optional<std::string>> commercial_value_get(Connection& connection,
                                                        std::string_view key);
Status commercial_value_set(Connection& connection, std::string_view key, std::string_view value);
// Removes the key's value; an absent key counts as removed.
Status commercial_value_delete(Connection& connection, std::string_view key);

}  // namespace klv::database
