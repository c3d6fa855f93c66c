#pragma once
// The account-service origin check, kept beside the HTTP client so that the machine policy reader
// (below the account client) checks a configured origin with the same rule.

#include <optional>
#include <string>
#include <string_view>

namespace klv::http {

// The origin ("https://host[:port]") of an https URL that names only an origin: white space around
// it is trimmed; plain http (loopback included), a user name or password, a query or fragment
// (also empty ones) and any path but "/" give none.
std::optional<std::string> validated_origin(std::string_view text);

}  // namespace klv::http
