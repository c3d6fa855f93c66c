#pragma once
// The WireGuard tunnel-name check. It lives with the records, below the VPN module (network/), so
// that the SSH-options check can call it.

#include <optional>
#include <string>
#include <string_view>

namespace klv::vpn {

inline constexpr std::string_view kInvalidProfileMessage =
    "a WireGuard tunnel name is 1 to 32 letters, digits or _ = + . - and does not start with -";

std::optional<std::string> validate_profile(std::string_view name);

}  // namespace klv::vpn
