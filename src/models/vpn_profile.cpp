#include "models/vpn_profile.hpp"

#include <algorithm>

namespace klv::vpn {

std::optional<std::string> validate_profile(std::string_view name) {
    bool ok = !name.empty() && name.size() <= 32 && name.front() != '-' &&
              std::all_of(name.begin(), name.end(), [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '=' || c == '+' || c == '.' ||
                         c == '-';
              });
    if (ok) return std::nullopt;
    return std::string(kInvalidProfileMessage);
}

}  // namespace klv::vpn
