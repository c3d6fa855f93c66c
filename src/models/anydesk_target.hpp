#pragma once
// The AnyDesk target check: an ID of 9 or 10 digits, or an alias such as name@ad. It lives with
// the records because saving a server checks its AnyDesk ID; the launcher in remote_desktop/
// checks the target again before it starts the client.

#include <optional>
#include <string>
#include <string_view>

namespace klv::anydesk_adapter {

inline constexpr std::string_view kInvalidTargetMessage =
    "AnyDesk ID must be 9-10 digits, or an alias such as name@ad (lowercase letters, digits, "
    "'.', '_', '-')";

std::optional<std::string> validate_target(std::string_view target);

}  // namespace klv::anydesk_adapter
