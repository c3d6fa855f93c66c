#pragma once
// One authorised JSON call to the account service as the signed-in user, with the reply rules
// every caller of the approval and phone-notice routes relies on: a blank reply is null, a reply
// that is not JSON is a remote failure whatever its status, and a status outside 200-299 is a
// refusal on the caller's field carrying the service's code.

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/domain_error/domain_error.hpp"

namespace klv::commands::approvals {

inline constexpr std::string_view kRefusedRequest = "the account service refused the request";

std::expected<nlohmann::json, DomainError> call_as(std::string_view method, std::string_view field,
                                                   std::string_view path,
                                                   const std::optional<nlohmann::json>& body);

}  // namespace klv::commands::approvals
