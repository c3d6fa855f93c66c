#include "models/anydesk_target.hpp"

#include <algorithm>

namespace klv::anydesk_adapter {

namespace {

bool alias_part(std::string_view p) {
    if (p.empty() || p.size() > 25 || p.front() == '-' || p.front() == '.') return false;
    return std::all_of(p.begin(), p.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

std::optional<std::string> validate_target(std::string_view target) {
    bool digits =
        (target.size() == 9 || target.size() == 10) &&
        std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return std::nullopt;
    auto at = target.find('@');
    if (at != std::string_view::npos && target.find('@', at + 1) == std::string_view::npos &&
        alias_part(target.substr(0, at)) && alias_part(target.substr(at + 1)))
        return std::nullopt;
    return std::string(kInvalidTargetMessage);
}

}  // namespace klv::anydesk_adapter
